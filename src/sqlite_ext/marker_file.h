// The platform services under the change-marker layer: an exclusive open of
// the marker file, the stamp of its last-write time, and a look at whether
// some other open holds it.
#ifndef KESTRIX_SQLITE_EXT_MARKER_FILE_H
#define KESTRIX_SQLITE_EXT_MARKER_FILE_H

namespace kestrix {

enum class MarkerStatus {
    kOk,    // done; for a probe: nobody holds the marker
    kBusy,  // another open holds the marker
    kError  // any other failure; the system error is stored
};

// Opens path (created empty when missing) and takes a write lock on the whole
// file. The lock belongs to this one open, not to the process, so it keeps
// out every other open, also of this process; it ends when the descriptor is
// closed or the process dies. kOk stores the descriptor in *fd; kError stores
// errno in *error.
MarkerStatus OpenMarkerExclusive(const char* path, int* fd, int* error);

// Sets the marker's last-write time to now; the access time is left as it
// is. A failure is not reported: the stamp is only a hint to other machines.
void StampMarker(int fd);

// Closes a descriptor of OpenMarkerExclusive: 0, or errno when closing
// reported an error. The descriptor is released either way.
int CloseMarker(int fd);

// Tells whether another open holds the marker at path, without creating it or
// keeping it: kOk (free, or no marker yet), kBusy (held),
// kError with errno in *error.
MarkerStatus ProbeMarker(const char* path, int* error);

}  // namespace kestrix

#endif  // KESTRIX_SQLITE_EXT_MARKER_FILE_H
