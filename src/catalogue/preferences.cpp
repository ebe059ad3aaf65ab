// Project preferences, among them the language of phonetic indexing.
#include "connection/internal.h"

#include <QSqlQuery>

#include <stdexcept>

namespace {

// Stored in each project's database, so with a changed key GetIndexingLanguage would no longer
// find languages saved earlier.
const std::string kIndexingLanguageKey = "com.marlix.search.phonetic.language";

}  // namespace

// An empty value is refused with the same message as an empty key, so a preference cannot be
// blanked through this method.
bool CKestrix::SetPreference(const std::string& key, const std::string& value) {
    if (key.empty() || value.empty()) throw std::invalid_argument("CKestrix::SetPreference: key not initialized!");
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    return RunStatement(query, QStringLiteral("INSERT OR REPLACE INTO preference(key, value) VALUES(?, ?)"),
                        {kestrix::FromUtf8(key), kestrix::FromUtf8(value)});
}

// When the key is not stored, the result is false, GetLastError gives 0 and value is left alone,
// so a caller can put a default in it beforehand.
bool CKestrix::GetPreference(const std::string& key, std::string& value) {
    if (key.empty()) throw std::invalid_argument("CKestrix::GetPreference: key not initialized!");
    if (!EnsureSchema()) return false;
    ClearLastError();
    QSqlQuery query(m_database);
    if (!RunStatement(query, QStringLiteral("SELECT value FROM preference WHERE key = ?"), {kestrix::FromUtf8(key)}))
        return false;
    if (!query.next()) return false;
    value = kestrix::ToUtf8(query.value(0).toString());
    return true;
}

// The language is only read, despite the non-const reference; an empty one throws in
// SetPreference.
bool CKestrix::SetIndexingLanguage(std::string& language) { return SetPreference(kIndexingLanguageKey, language); }

bool CKestrix::GetIndexingLanguage(std::string& language) { return GetPreference(kIndexingLanguageKey, language); }
