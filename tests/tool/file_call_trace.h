// The file system calls that a program's main thread makes on the paths
// under a folder, as "strace -y" would show them, seen through ptrace by
// this test program itself. Its children and other threads are not traced:
// an engine's own writes are not the tool's.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrix_tool_test {

struct FileCall {
    // The kind of call: "open", "stat", "access" and "mkdir" for each of
    // the kernel's calls of that kind, else its name ("write", "close").
    std::string kind;
    std::string path;  // relative to the folder; empty: the folder itself
};

namespace file_call_trace {

// Where a call's path is: a path argument (relative to a directory
// descriptor, or to the working directory) or a descriptor. A rename is
// seen by the path it takes away.
struct CallShape {
    long number;
    const char* kind;
    int dirfd;  // argument index, -1: none (a path is then relative to the working directory)
    int path;   // argument index, -1: none
    int fd;     // argument index, -1: none
};

inline const std::vector<CallShape>& Shapes() {
    static const std::vector<CallShape> shapes{
#ifdef SYS_open  // the calls that only older architectures have
        {SYS_open, "open", -1, 0, -1},           {SYS_creat, "open", -1, 0, -1},
        {SYS_stat, "stat", -1, 0, -1},           {SYS_lstat, "stat", -1, 0, -1},
        {SYS_access, "access", -1, 0, -1},       {SYS_mkdir, "mkdir", -1, 0, -1},
        {SYS_rmdir, "rmdir", -1, 0, -1},         {SYS_unlink, "unlink", -1, 0, -1},
        {SYS_rename, "rename", -1, 0, -1},       {SYS_readlink, "readlink", -1, 0, -1},
#endif
        {SYS_openat, "open", 0, 1, -1},
#ifdef SYS_openat2
        {SYS_openat2, "open", 0, 1, -1},
#endif
        {SYS_newfstatat, "stat", 0, 1, -1},      {SYS_statx, "stat", 0, 1, -1},
        {SYS_faccessat, "access", 0, 1, -1},
#ifdef SYS_faccessat2
        {SYS_faccessat2, "access", 0, 1, -1},
#endif
        {SYS_mkdirat, "mkdir", 0, 1, -1},        {SYS_unlinkat, "unlink", 0, 1, -1},
#ifdef SYS_renameat
        {SYS_renameat, "rename", 0, 1, -1},
#endif
        {SYS_renameat2, "rename", 0, 1, -1},     {SYS_readlinkat, "readlink", 0, 1, -1},
        {SYS_read, "read", -1, -1, 0},           {SYS_write, "write", -1, -1, 0},
        {SYS_pread64, "pread64", -1, -1, 0},     {SYS_pwrite64, "pwrite64", -1, -1, 0},
        {SYS_fsync, "fsync", -1, -1, 0},         {SYS_fdatasync, "fdatasync", -1, -1, 0},
        {SYS_close, "close", -1, -1, 0},         {SYS_fstat, "stat", -1, -1, 0},
        {SYS_fstatfs, "fstatfs", -1, -1, 0},     {SYS_lseek, "lseek", -1, -1, 0},
        {SYS_ftruncate, "ftruncate", -1, -1, 0}, {SYS_fcntl, "fcntl", -1, -1, 0},
        {SYS_flock, "flock", -1, -1, 0},
    };
    return shapes;
}

inline std::string Link(pid_t pid, const std::string& what) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/" + what;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A NUL-terminated string in the tracee, at most a page of it.
inline std::string PeekString(pid_t pid, unsigned long address) {
    std::string text;
    while (text.size() < 4096) {
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
        if (errno != 0) break;
        const char* bytes = reinterpret_cast<const char*>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return text;
            text += bytes[i];
        }
    }
    return text;
}

// The path a call at its entry names, or empty when it names none.
inline std::string CallPath(pid_t pid, const CallShape& shape, const std::uint64_t* args) {
    if (shape.fd >= 0) return Link(pid, "fd/" + std::to_string(static_cast<int>(args[shape.fd])));
    const std::string path = PeekString(pid, args[shape.path]);
    if (!path.empty() && path.front() == '/') return path;
    const int dirfd = shape.dirfd >= 0 ? static_cast<int>(args[shape.dirfd]) : AT_FDCWD;
    const std::string base = dirfd == AT_FDCWD ? Link(pid, "cwd") : Link(pid, "fd/" + std::to_string(dirfd));
    // An empty path with AT_EMPTY_PATH: the call is on the descriptor.
    return path.empty() ? base : base + "/" + path;
}

}  // namespace file_call_trace

// Runs command to its end under ptrace and returns the file system calls of
// its main thread on the existing folder or what is under it, in order;
// stdout and stderr go to outputFile. nullopt, with *why set, when the
// kernel does not let this program trace (a sandbox without ptrace);
// *exitCode is the program's, -1 when it did not exit by itself. The
// program is killed if this one dies first.
inline std::optional<std::vector<FileCall>> TraceFileCalls(const QStringList& command, const QString& folder,
                                                           const QString& outputFile, int* exitCode, std::string* why) {
    using namespace file_call_trace;
    std::vector<QByteArray> words;
    for (const QString& word : command) words.push_back(QFile::encodeName(word));
    std::vector<char*> argv;
    for (QByteArray& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // LeakSanitizer stops the program's threads through ptrace of its own,
    // which a traced program cannot have: it is off in the traced one.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0) variables.emplace_back(*variable);
    const char* asan = std::getenv("ASAN_OPTIONS");
    variables.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                        "detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int output =
        ::open(QFile::encodeName(outputFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        *why = "cannot open " + outputFile.toStdString() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only what is safe between fork and exec in a program with threads.
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::raise(SIGSTOP);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    if (child < 0) {
        *why = std::string("cannot fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    int status = 0;
    *exitCode = -1;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                 reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)) != 0) {
        *why = WIFEXITED(status) && WEXITSTATUS(status) == 126 ? "ptrace is not permitted here"
                                                               : std::string("cannot trace: ") + std::strerror(errno);
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return std::nullopt;
    }
    // The tool names the folder as it was given; a descriptor's link says
    // where it really is.
    std::vector<std::string> names{folder.toStdString()};
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != folder) names.push_back(canonical.toStdString());
    const auto relative = [&](const std::string& path) -> std::optional<std::string> {
        for (const std::string& name : names) {
            if (path == name) return std::string();
            if (path.size() > name.size() && path.compare(0, name.size(), name) == 0 && path[name.size()] == '/')
                return path.substr(name.size() + 1);
        }
        return std::nullopt;
    };
    std::vector<FileCall> calls;
    int deliver = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        pid_t stopped;
        do stopped = ::waitpid(child, &status, 0);
        while (stopped < 0 && errno == EINTR);
        if (stopped != child || WIFSIGNALED(status)) break;
        if (WIFEXITED(status)) {
            *exitCode = WEXITSTATUS(status);
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A ptrace event stop is passed over; a signal goes on to the program.
            if ((status >> 16) == 0) deliver = WSTOPSIG(status);
            continue;
        }
        // At a call's entry: its descriptor still names its file.
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        for (const CallShape& shape : Shapes()) {
            if (static_cast<long>(info.entry.nr) != shape.number) continue;
            if (const auto path = relative(CallPath(child, shape, info.entry.args)))
                calls.push_back(FileCall{shape.kind, *path});
            break;
        }
    }
    return calls;
}

}  // namespace kestrix_tool_test
