// The bin-indexing pass as the benchmarks run it through the library: a bin
// of made-up mobs with 8 system and 4 custom column values and 2 references
// each.
#pragma once

#include "support.h"

#include <array>
#include <string>
#include <vector>

namespace bench {

struct MobRecord {
    int64 id = 0;  // the id the mob gets (or has) in the database
    std::string smpteid;
    long type = 7;
    std::string name;
    unsigned long modified = 0;
    std::array<std::string, 12> values;  // system columns, then custom ones
    std::array<int64, 2> refs{};
};

struct BinRecord {
    std::string name;
    std::vector<MobRecord> mobs;
};

// A bin of mobCount mobs (every fourth a sub-clip, the others master clips).
// The mobs get ids firstId + 1, firstId + 2, ... in a file whose largest mob
// id is firstId (so in a new file from 1); each refers to the two mobs before
// it (the first ones to themselves), which exist, as foreign keys are
// enforced inside a transaction.
BinRecord MakeBin(const std::string& name, int mobCount, int64 firstId = 0);

// One pass of the bin through the library, in a transaction of its own when
// transaction is true, else in the caller's transaction or in autocommit.
void LibraryPass(CKestrix& kestrix, const BinRecord& bin, unsigned long modified, bool transaction);

}  // namespace bench
