// Statement texts of the schema that its creation code shares.
#ifndef KESTRIX_SCHEMA_SCHEMA_STATEMENTS_H
#define KESTRIX_SCHEMA_SCHEMA_STATEMENTS_H

#include <QStringList>

namespace kestrix {

// The opening comment and pragmas of the creation of schema version 1, 2 or
// 3, split into statements; empty for any other version.
QStringList SchemaPreamble(long version);

}  // namespace kestrix

#endif  // KESTRIX_SCHEMA_SCHEMA_STATEMENTS_H
