// The library's own version, fixed when it is built, so that a program can
// compare it with the version of the headers it was compiled with.
#include <kestrix/kestrix.h>

const char* CKestrix::GetLibraryVersion() { return KESTRIX_VERSION_STRING; }

long CKestrix::GetLibraryVersionNumber() { return KESTRIX_VERSION_NUMBER; }
