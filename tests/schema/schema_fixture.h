// Shared by the schema tests: looks at a database file's schema objects.
#pragma once

#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <string>

namespace kestrix_test {

// Every schema object of the file with its SQL, in name order: two files (or
// one file at two moments) with the same text hold the same schema.
inline std::string SchemaObjects(const std::string& path) {
    return RawQuery(path, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
}

inline long UserVersion(CKestrix& db) {
    long version = -100;
    db.GetUserVersion(version);
    return version;
}

inline long SchemaVersion(CKestrix& db) {
    long version = -100;
    db.GetSchemaVersion(version);
    return version;
}

inline bool ForeignKeysOn(CKestrix& db) {
    bool enabled = false;
    return db.ForeignKeysEnabled(enabled) && enabled;
}

}  // namespace kestrix_test
