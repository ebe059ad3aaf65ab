/// @file version.h
/// @brief The version of the Kestrix headers, to compare with the library's.
///
/// These macros give the version of the headers a program was compiled with;
/// CKestrix::GetLibraryVersion() and CKestrix::GetLibraryVersionNumber() give
/// the version of the library it loaded at run time. A program built against
/// one release runs with any later library of the same major version (the
/// major version is the SONAME's number, libkestrix.so.1), so a check at start
/// is:
/// @code
/// if (CKestrix::GetLibraryVersionNumber() < KESTRIX_VERSION_NUMBER)
///     qWarning("built with Kestrix %s, running with the older %s", KESTRIX_VERSION_STRING,
///              CKestrix::GetLibraryVersion());
/// @endcode
///
/// This file holds nothing but the macros, so that a build script may read
/// it; the build of Kestrix takes its own version from here.
#ifndef KESTRIX_VERSION_H
#define KESTRIX_VERSION_H

/// Major version: changes when the library's binary interface does (a new SONAME).
#define KESTRIX_VERSION_MAJOR 1
/// Minor version: changes when the interface grows, compatibly.
#define KESTRIX_VERSION_MINOR 0
/// Patch version: changes with fixes that leave the interface as it was.
#define KESTRIX_VERSION_PATCH 0
/// The version as text, "major.minor.patch".
#define KESTRIX_VERSION_STRING "1.0.0"

/// A version as one number that grows with every release: 0x010203 for 1.2.3.
#define KESTRIX_VERSION_ENCODE(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/// The version of these headers as one number (see KESTRIX_VERSION_ENCODE).
#define KESTRIX_VERSION_NUMBER \
    KESTRIX_VERSION_ENCODE(KESTRIX_VERSION_MAJOR, KESTRIX_VERSION_MINOR, KESTRIX_VERSION_PATCH)

#endif  // KESTRIX_VERSION_H
