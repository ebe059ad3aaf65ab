// The text of script bins, kept in the full-text table under the bin's id.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

// Both writers report their argument errors under AddScript's name.
void CheckScriptArguments(CKestrix::int64 binid, const std::string& text) {
    if (binid <= 0) throw std::out_of_range("CKestrix::AddScript: binid is invalid!");
    if (text.empty()) throw std::invalid_argument("CKestrix::AddScript: text was not initialized!");
    // Catches a text such as a lone NUL, whose size is 1 and which empty() lets through. A NUL
    // further on is refused later, by FromUtf8.
    if (text[0] == '\0') throw std::invalid_argument("CKestrix::AddScript: text is empty!");
}

}  // namespace

bool CKestrix::AddScript(const int64& binid, const std::string& text) {
    CheckScriptArguments(binid, text);
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    // The bin's id becomes the rowid, which is unique in the table: a second script for the same
    // bin fails here, and a changed text has to go through UpdateScript.
    return RunStatement(query, QStringLiteral("INSERT INTO script(rowid, content) VALUES(?, ?)"),
                        {kestrix::IdValue(binid), kestrix::FromUtf8(text)});
}

bool CKestrix::UpdateScript(const int64& binid, const std::string& text) {
    CheckScriptArguments(binid, text);
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    // For a bin without a script this changes no row and still returns true; it does not insert
    // one.
    return RunStatement(query, QStringLiteral("UPDATE script SET content = ? WHERE rowid = ?"),
                        {kestrix::FromUtf8(text), kestrix::IdValue(binid)});
}
