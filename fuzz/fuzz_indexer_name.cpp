// SetIndexer(name, id): a name is split at every '/', empty pieces dropped,
// and must leave exactly a host and an indexer; anything else throws
// std::invalid_argument. A name that parses must find or create exactly that
// host and indexer.
#include "fuzz_support.h"

#include <kestrix/kestrix.h>

#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh database now and then keeps the lookups fast. The last one is
    // never destroyed: at exit the SQL layer's registry may already be gone.
    static CKestrix* db = nullptr;
    static unsigned runs = 0;
    if (runs++ % 512 == 0) {
        delete db;
        db = new CKestrix(":memory:", CKestrix::DefaultFileSystem);
    }
    const std::string name(reinterpret_cast<const char*>(data), size);
    // Texts are taken up to their first NUL byte.
    const QStringList pieces = QString::fromUtf8(name.c_str()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // SQLite reads the noncharacters U+FFFE and U+FFFF back as U+FFFD.
    QStringList storedPieces = pieces;
    for (QString& piece : storedPieces)
        piece.replace(QChar(0xfffe), QChar(0xfffd)).replace(QChar(0xffff), QChar(0xfffd));

    CKestrix::int64 id = 0;
    bool found = false;
    try {
        found = db->SetIndexer(name, id);
    } catch (const std::invalid_argument&) {
        if (!name.empty() && pieces.size() == 2 && name.find('\0') == std::string::npos &&
            QString::fromUtf8(name.c_str()).toUtf8() == QByteArray(name.c_str()))
            kestrix_fuzz::Fail("SetIndexer refused a well-formed name: " + name);
        return 0;
    }
    if (name.empty() || pieces.size() != 2) kestrix_fuzz::Fail("SetIndexer accepted a malformed name: " + name);
    if (!found || id <= 0) {
        std::string error;
        db->GetLastError(&error);
        kestrix_fuzz::Fail("SetIndexer failed on a well-formed name: " + error);
    }

    QSqlQuery query(db->GetDatabase());
    query.prepare(
        QStringLiteral("SELECT indexer.name, host.name, host.id FROM indexer JOIN host ON host.id = indexer.hostid "
                       "WHERE indexer.id = ?"));
    query.addBindValue(static_cast<qlonglong>(id));
    if (!query.exec() || !query.next()) kestrix_fuzz::Fail("SetIndexer reported an indexer that is not there");
    if (query.value(0).toString() != storedPieces[1] || query.value(1).toString() != storedPieces[0])
        kestrix_fuzz::Fail("SetIndexer stored " + query.value(1).toString().toUtf8().toHex().toStdString() + "/" +
                           query.value(0).toString().toUtf8().toHex().toStdString() + " for " +
                           storedPieces[0].toUtf8().toHex().toStdString() + "/" +
                           storedPieces[1].toUtf8().toHex().toStdString());
    if (query.value(2).toLongLong() != db->GetHost()) kestrix_fuzz::Fail("SetIndexer did not set the host");
    return 0;
}
