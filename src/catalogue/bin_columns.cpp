// The bincolumn table: one record per system or custom column name.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

QVariant CustomValue(bool custom) { return kestrix::Int32Value(custom ? 1 : 0); }

}  // namespace

bool CKestrix::FindBinColumn(bool custom, const std::string& bincolumnname, int64& id) {
    if (bincolumnname.empty()) throw std::invalid_argument("CKestrix::FindBinColumn: bincolumnname not initialized!");
    id = 0;
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT id FROM bincolumn WHERE custom = ? AND name = ?"),
                      {CustomValue(custom), kestrix::FromUtf8(bincolumnname)}))
        return false;
    if (!query.next()) return false;
    id = kestrix::ReadId(query.value(0));
    return true;
}

bool CKestrix::AddBinColumn(bool custom, const std::string& bincolumnname, int64& id) {
    if (bincolumnname.empty()) throw std::invalid_argument("CKestrix::AddBinColumn: bincolumnname not initialized!");
    id = 0;
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("INSERT INTO bincolumn(custom, name) VALUES(?, ?)"),
                      {CustomValue(custom), kestrix::FromUtf8(bincolumnname)}))
        return false;
    id = kestrix::ReadId(query.lastInsertId());
    return true;
}

bool CKestrix::UpdateBinColumn(const int64& id, bool custom, const std::string& bincolumnname) {
    if (id < 0) throw std::out_of_range("CKestrix::UpdateBinColumn: type is invalid!");
    if (bincolumnname.empty()) throw std::invalid_argument("CKestrix::UpdateBinColumn: bincolumnname not initialized!");
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("UPDATE bincolumn SET custom = ?, name = ? WHERE id = ?"),
                        {CustomValue(custom), kestrix::FromUtf8(bincolumnname), kestrix::IdValue(id)});
}
