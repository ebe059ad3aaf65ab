// The sample project of "kestrix demo": a few hundred bins of dailies with
// master clips (type 7), sub-clips (type 2) that reference them, assembly
// sequences (type 1) that reference the sub-clips, column values, and a few
// script bins. The same every time.
#pragma once

#include "bins/bin_description.h"

#include <vector>

namespace kestrix_cli {

constexpr long kDemoMasterClip = 7;
constexpr long kDemoSubClip = 2;
constexpr long kDemoSequence = 1;

std::vector<BinDescription> DemoBins();

// The bin after an edit: its first master clip and that clip's sub-clips
// are gone, a new master clip with a sub-clip came in, one sub-clip was
// renamed, and the bin's modified time is later. The removed master clip's
// SMPTE id goes to removedMasterClip.
BinDescription EditDemoBin(const BinDescription& bin, QString& removedMasterClip);

}  // namespace kestrix_cli
