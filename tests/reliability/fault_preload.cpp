// The fault layer inside a program that a test starts, such as the kestrix
// tool: loaded with LD_PRELOAD, it becomes the default layer before main
// runs, so that every connection the program opens without a layer name
// goes through it. KESTRIX_FAULT_KIND ("sync", "write", ...) and
// KESTRIX_FAULT_WHEN (a path) arm it: from the moment a file exists at that
// path, every call of that kind fails.
#include "reliability/fault_vfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void InstallFromEnvironment() {
    const char* kind = std::getenv("KESTRIX_FAULT_KIND");
    const char* when = std::getenv("KESTRIX_FAULT_WHEN");
    if (!kind || !when || !*when) return;
    for (int i = 0; i < kestrix_test::kFaultKindCount; ++i) {
        const auto candidate = static_cast<kestrix_test::FaultKind>(i);
        if (std::strcmp(kestrix_test::FaultKindName(candidate), kind) != 0) continue;
        if (!kestrix_test::InstallFaultVfs("unix")) break;
        kestrix_test::ArmFaultOnceFileExists(candidate, when);
        return;
    }
    std::fprintf(stderr, "fault layer: cannot arm \"%s\"\n", kind);
    std::_Exit(99);
}

}  // namespace
