// The mount table as the kernel gives it (proc(5), /proc/self/mountinfo):
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// mount ID, parent ID, device, root, mount point, mount options, optional
// fields up to "-", then the type, the source and the file system's own
// options. A FUSE client's own settings (sshfs's, MooseFS's cache times)
// are not in the table; a MooseFS client shows its own in a file at its
// mount's root, which is read too.
#include "sqlite_ext/shared_storage.h"

#include "sqlite_ext/marker_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/xattr.h>
#include <vector>

namespace kestrix {
namespace {

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string Unescaped(const std::string& field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string digits = field.substr(at + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                text += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                at += 3;
                continue;
            }
        }
        text += field[at];
    }
    return text;
}

bool Holds(const std::string& point, const std::string& path) {
    if (point == "/") return !path.empty() && path[0] == '/';
    return path == point ||
           (path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
}

std::string ReadWhole(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool ParseMountInfoLine(const std::string& line, MountEntry* entry) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) return false;
    entry->point = Unescaped(fields[4]);
    entry->options = fields[5];
    entry->type = fields[separator + 1];
    entry->source = Unescaped(fields[separator + 2]);
    entry->superOptions = separator + 3 < fields.size() ? fields[separator + 3] : std::string();
    return !entry->point.empty() && entry->point[0] == '/';
}

bool MountHolding(const std::string& mountInfo, const std::string& realPath, MountEntry* mount) {
    std::istringstream lines(mountInfo);
    bool found = false;
    // Later lines are mounted over earlier ones at the same point.
    for (std::string line; std::getline(lines, line);) {
        MountEntry entry;
        if (!ParseMountInfoLine(line, &entry) || !Holds(entry.point, realPath)) continue;
        if (found && entry.point.size() < mount->point.size()) continue;
        *mount = entry;
        found = true;
    }
    return found;
}

std::string OptionValue(const std::string& options, const std::string& name) {
    std::istringstream in(options);
    for (std::string option; std::getline(in, option, ',');) {
        if (name.back() == '=') {
            if (option.compare(0, name.size(), name) == 0) return option.substr(name.size());
        } else if (option == name) {
            return option;
        }
    }
    return std::string();
}

// mfsmount names itself in the source ("mfs#master:9421") and mounts as
// plain "fuse".
bool IsMooseFs(const MountEntry& mount) {
    return mount.type == "fuse.mfs" || mount.type == "fuse.mfsmount" ||
           (mount.type == "fuse" && mount.source.compare(0, 4, "mfs#") == 0);
}

std::string MooseFsSettingsRefusal(const std::string& params) {
    std::istringstream lines(params);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        // A flag that was not given reads "(not defined)".
        const bool set = value != "(not defined)" && value != "no" && value != "0" && !value.empty();
        if (name == "mfsnoposixlocks" && set)
            return "its client is mounted with \"mfsnoposixlocks\", so its locks stay on this machine and do not "
                   "keep out another one; mount it without that option";
        if (name == "mfsnoxattrs" && set)
            return "its client is mounted with \"mfsnoxattrs\", and the change marker carries the record of the "
                   "last commit, which every connection checks its view of the file against, as an extended "
                   "attribute; mount it without that option";
        if (name == "mfsxattrcacheto" && std::strtod(value.c_str(), nullptr) > 0)
            return "its client keeps extended attributes for " + value +
                   " s (mfsxattrcacheto), and the change marker carries the record of the last commit as one: "
                   "another machine's commit would stay unseen here for that long, and sound files be refused; "
                   "mount it with mfsxattrcacheto=0";
    }
    return std::string();
}

std::string LocksStayLocal(const MountEntry& mount) {
    const std::string& type = mount.type;
    const std::string options = mount.options + "," + mount.superOptions;
    if (type == "fuse.sshfs" || type == "sshfs")
        return "sshfs passes no locks to the server, so a lock taken here does not keep out another machine";
    if (type == "nfs" || type == "nfs4") {
        if (!OptionValue(options, "nolock").empty())
            return "it is mounted with \"nolock\", so its locks stay on this machine and do not keep out another "
                   "one; mount it with locking on";
        const std::string local = OptionValue(options, "local_lock=");
        if (!local.empty() && local != "none")
            return "it is mounted with \"local_lock=" + local +
                   "\", so its locks stay on this machine and do not keep out another one; mount it with "
                   "\"local_lock=none\"";
    }
    if ((type == "cifs" || type == "smb3") && !OptionValue(options, "nobrl").empty())
        return "it is mounted with \"nobrl\", so its byte-range locks stay on this machine and do not keep out "
               "another one; mount it without \"nobrl\"";
    return std::string();
}

std::string RealDatabasePath(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved)) return resolved;
    const std::string given(path);
    const std::size_t slash = given.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    if (!realpath(folder.c_str(), resolved)) return std::string();
    const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    const std::string real(resolved);
    return real == "/" ? "/" + name : real + "/" + name;
}

std::string StaleViewRemedy(const char* path) {
    MountEntry mount;
    if (MountOfPath(path, &mount) && IsMooseFs(mount))
        return "a MooseFS client keeps extended attributes, where the record is, for 30 s unless it is mounted "
               "with mfsxattrcacheto=0";
    return "run \"kestrix check-storage\" on this share from two machines to find the setting to change";
}

bool MountOfPath(const char* path, MountEntry* mount) {
    const std::string real = RealDatabasePath(path);
    return !real.empty() && MountHolding(ReadWhole("/proc/self/mountinfo"), real, mount);
}

std::string MountSettingsRefusal(const MountEntry& mount) {
    const std::string local = LocksStayLocal(mount);
    if (!local.empty() || !IsMooseFs(mount)) return local;
    // A MooseFS client's settings are not in the mount table, but in a file
    // that the client shows at its mount's root.
    return MooseFsSettingsRefusal(ReadWhole((mount.point + "/.params").c_str()));
}

std::string SharedStorageRefusal(const char* path, bool needsCommitRecord) {
    const std::string real = RealDatabasePath(path);
    // A folder that is not there fails the open by itself, with its own error.
    if (real.empty()) return std::string();
    MountEntry mount;
    const bool known = MountOfPath(path, &mount);
    const std::string storage = known ? "the storage of " + Quoted(real) + " (mount point " + Quoted(mount.point) +
                                            ", type " + mount.type +
                                            (IsMooseFs(mount) && mount.type == "fuse" ? ", a MooseFS client" : "") + ")"
                                      : "the storage of " + Quoted(real);
    const std::string cannot = " cannot hold a database shared between machines: ";
    if (known) {
        const std::string settings = MountSettingsRefusal(mount);
        if (!settings.empty()) return storage + cannot + settings;
    }
    if (!needsCommitRecord) return std::string();
    // The record lives on the marker; before there is one, the database or
    // its folder answers for the same file system.
    const std::string marker = real + ".dbsync";
    const std::string folder = real.substr(0, real.rfind('/') == 0 ? 1 : real.rfind('/'));
    for (const std::string& target : {marker, real, folder}) {
        if (getxattr(target.c_str(), kCommitRecordAttribute, nullptr, 0) >= 0 || errno == ENODATA || errno == ERANGE)
            return std::string();
        if (errno == ENOENT) continue;
        if (errno != ENOTSUP && errno != ENOSYS) return std::string();  // the open reports what is wrong there
        return storage + cannot +
               "it keeps no extended attributes, where the change marker carries the record of the last commit "
               "that every connection checks its view of the file against";
    }
    return std::string();
}

}  // namespace kestrix
