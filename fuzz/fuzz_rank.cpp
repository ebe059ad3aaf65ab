// rank(matchinfo, weight...) through SQL on an in-memory connection: no input
// may crash it or make it read outside the blob; a blob whose header promises
// more than it holds, or a weight count other than its column count, must end
// in a statement error, and a well-formed call must give the documented score.
#include "fuzz_support.h"

#include <kestrix/kestrix.h>

#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

enum class FirstArgument { Blob, Null, Text };

struct Call {
    FirstArgument kind = FirstArgument::Blob;
    QByteArray blob;
    std::vector<QVariant> weights;
    bool realWeights = true;
};

// Either raw bytes (for the bounds checks) or a blob built from a small P and
// C (so the arithmetic gets exercised too).
Call Decode(kestrix_fuzz::FuzzInput& input) {
    Call call;
    const std::uint8_t control = input.Byte();
    const int weightCount = control & 0x0f;
    const int kind = (control >> 4) & 0x03;
    call.kind = kind == 2 ? FirstArgument::Null : kind == 3 ? FirstArgument::Text : FirstArgument::Blob;
    call.realWeights = (control & 0x40) == 0;
    const bool built = (control & 0x80) != 0;
    if (built) {
        const std::uint32_t phrases = input.Byte() % 5;
        const std::uint32_t columns = input.Byte() % 5;
        std::vector<std::uint32_t> ints{phrases, columns};
        for (std::uint32_t i = 0; i < 3 * phrases * columns; ++i) ints.push_back(input.Byte() % 9);
        // Sometimes one integer short, to probe the end of the blob.
        if ((input.Byte() & 0x0f) == 0 && ints.size() > 2) ints.pop_back();
        call.blob = QByteArray(reinterpret_cast<const char*>(ints.data()),
                               static_cast<qsizetype>(ints.size() * sizeof(std::uint32_t)));
    }
    for (int i = 0; i < weightCount; ++i) {
        const double value = input.Double();
        const double whole = std::isfinite(value) ? std::fmod(value, 1e6) : 0.0;
        call.weights.push_back(call.realWeights ? QVariant(value) : QVariant(static_cast<qlonglong>(whole)));
    }
    if (!built) call.blob = input.Rest();
    return call;
}

std::vector<std::uint32_t> Integers(const QByteArray& blob) {
    std::vector<std::uint32_t> ints(static_cast<std::size_t>(blob.size()) / sizeof(std::uint32_t));
    if (!ints.empty()) std::memcpy(ints.data(), blob.constData(), ints.size() * sizeof(std::uint32_t));
    return ints;
}

bool SameScore(double expected, double actual) {
    if (std::isnan(expected) || std::isnan(actual)) return std::isnan(expected) && std::isnan(actual);
    if (expected == actual) return true;
    return std::fabs(expected - actual) <= 1e-9 * std::fmax(std::fabs(expected), std::fabs(actual));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CKestrix* db = new CKestrix(":memory:", CKestrix::DefaultFileSystem);
    kestrix_fuzz::FuzzInput input(data, size);
    const Call call = Decode(input);

    QSqlQuery query(db->GetDatabase());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT rank(%1)").arg(kestrix_fuzz::Placeholders(1 + int(call.weights.size())))))
        kestrix_fuzz::Fail("rank() cannot be prepared: " + query.lastError().text().toStdString());
    switch (call.kind) {
        case FirstArgument::Blob:
            query.addBindValue(call.blob);
            break;
        case FirstArgument::Null:
            query.addBindValue(QVariant(QMetaType(QMetaType::QByteArray)));
            break;
        case FirstArgument::Text:
            query.addBindValue(QString::fromLatin1(call.blob));
            break;
    }
    for (const QVariant& weight : call.weights) query.addBindValue(weight);
    const bool ran = query.exec() && query.next();
    // SQLite turns a NaN result into NULL.
    const double score = !ran ? 0.0 : query.value(0).isNull() ? std::nan("") : query.value(0).toDouble();
    query.finish();

    if (call.kind == FirstArgument::Text) return 0;  // read as a blob or refused: both are fine
    if (call.kind == FirstArgument::Null || call.blob.isEmpty()) {
        if (ran) kestrix_fuzz::Fail("rank() accepted a NULL or empty matchinfo");
        return 0;
    }

    const std::vector<std::uint32_t> ints = Integers(call.blob);
    if (ints.size() < 2) {
        if (ran) kestrix_fuzz::Fail("rank() accepted a matchinfo shorter than its header");
        return 0;
    }
    const std::uint64_t phrases = ints[0];
    const std::uint64_t columns = ints[1];
    const unsigned __int128 needed = 2 + static_cast<unsigned __int128>(3) * phrases * columns;
    if (needed * sizeof(std::uint32_t) > static_cast<unsigned __int128>(call.blob.size())) {
        if (ran) kestrix_fuzz::Fail("rank() accepted a matchinfo shorter than its header announces");
        return 0;
    }
    if (call.weights.size() != columns) {
        if (ran) kestrix_fuzz::Fail("rank() accepted a weight count other than the column count");
        return 0;
    }
    if (needed * sizeof(std::uint32_t) != static_cast<unsigned __int128>(call.blob.size())) return 0;
    if (!ran) kestrix_fuzz::Fail("rank() refused a well-formed call: " + query.lastError().text().toStdString());

    // Hit counts from 2^31 up read differently as signed or unsigned; the
    // format leaves that open, so only smaller ones are checked.
    double expected = 0.0;
    for (std::uint64_t p = 0; columns > 0 && p < phrases; ++p) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            const std::size_t at = 2 + (p * columns + c) * 3;
            const std::uint32_t hits = ints[at];
            const std::uint32_t allHits = ints[at + 1];
            if (hits >= 0x80000000u || allHits >= 0x80000000u) return 0;
            // SQLite stores a NaN as NULL, which reads back as 0.0.
            const double weight = std::isnan(call.weights[c].toDouble()) ? 0.0 : call.weights[c].toDouble();
            if (hits > 0) expected += (double(hits) / double(allHits)) * weight;
        }
    }
    if (!SameScore(expected, score))
        kestrix_fuzz::Fail("rank() gave " + std::to_string(score) + " instead of " + std::to_string(expected));
    return 0;
}
