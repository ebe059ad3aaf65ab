// A test-only SQLite file layer that breaks I/O on request. It is stacked on
// another layer ("unix", or the change-marker layer "winDotFile") and, once
// installed, is SQLite's default layer: every connection opened without a
// layer name goes through it, the library's DefaultFileSystem connections
// included. Counts are kept per kind of call over all files of the layer.
// Syncs are counted (and failed on request) but not passed down.
#pragma once

#include <string>

namespace kestrix_test {

enum class FaultKind { Read, Write, Sync, Truncate, Lock, Open };
constexpr int kFaultKindCount = 6;
const char* FaultKindName(FaultKind kind);

enum class FaultMode {
    Once,       // only the nth call fails
    Persistent  // the nth call and every later one of its kind fail
};

// Registers the layer over baseLayer (once per base) and makes it SQLite's
// default. False when baseLayer is not registered.
bool InstallFaultVfs(const std::string& baseLayer);
// Makes "unix" the default layer again; the fault layer stays registered.
void RestoreDefaultVfs();

// Resets every count; from now on the nth call of kind (counted from 1)
// fails, with SQLite's I/O error code of that kind (SQLITE_CANTOPEN for
// opens). nth 0 only counts.
void ArmFault(FaultKind kind, long long nth, FaultMode mode);
// Resets every count; from the first call of kind made while a file exists
// at path (made by another process, such as a program the test runs), that
// call and every later one of its kind fail.
void ArmFaultOnceFileExists(FaultKind kind, const std::string& path);
// No call fails any more; the counts go on.
void LiftFault();
// Calls of kind since the last ArmFault.
long long FaultCallCount(FaultKind kind);
// Calls failed since the last ArmFault.
long long FaultsInjected();

}  // namespace kestrix_test
