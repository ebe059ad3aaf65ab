// SMPTE ids: the spellings that name one mob, and what is refused.
#include "bins/smpte_id.h"

#include <gtest/gtest.h>

namespace {

using kestrix_cli::CanonicalSmpteId;
using kestrix_cli::IsCanonicalSmpteId;

const QString kId = QStringLiteral("060a2b340101010501010f1013000000b7ab8323c4e1f2a3b4c5d6e7f8091a2b");

TEST(SmpteIdTest, EverySpellingOfOneIdGivesTheSameCanonicalForm) {
    const char* const spellings[] = {
        "060a2b340101010501010f1013000000b7ab8323c4e1f2a3b4c5d6e7f8091a2b",
        "060A2B340101010501010F1013000000B7AB8323C4E1F2A3B4C5D6E7F8091A2B",
        "060a2B340101010501010F1013000000b7Ab8323c4E1f2a3b4c5D6e7f8091a2b",
        "urn:smpte:umid:060a2b34.01010105.01010f10.13000000.b7ab8323.c4e1f2a3.b4c5d6e7.f8091a2b",
        "URN:SMPTE:UMID:060A2B34.01010105.01010F10.13000000.B7AB8323.C4E1F2A3.B4C5D6E7.F8091A2B",
        "06:0a:2b:34:01:01:01:05:01:01:0f:10:13:00:00:00:b7:ab:83:23:c4:e1:f2:a3:b4:c5:d6:e7:f8:09:1a:2b",
        "060a2b34-0101-0105-0101-0f1013000000-b7ab8323-c4e1f2a3b4c5d6e7f8091a2b",
        "060a2b34 01010105 01010f10 13000000 b7ab8323 c4e1f2a3 b4c5d6e7 f8091a2b",
        "060a2b34_01010105.01010f10:13000000-b7ab8323 c4e1f2a3b4c5d6e7f8091a2b",
    };
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        QString problem = QStringLiteral("untouched");
        EXPECT_EQ(CanonicalSmpteId(QString::fromLatin1(spelling), &problem), kId);
        EXPECT_EQ(problem, QStringLiteral("untouched"));
    }
    EXPECT_TRUE(IsCanonicalSmpteId(kId));
}

TEST(SmpteIdTest, RefusesWhatIsNoIdAndSaysWhy) {
    const struct {
        QString text;
        const char* problem;
    } cases[] = {
        {QString(), "it has 0 hexadecimal digits, not 64"},
        {QStringLiteral("abc"), "it has 3 hexadecimal digits, not 64"},
        {QStringLiteral("a"), "it has 1 hexadecimal digit, not 64"},
        {kId.left(62), "it has 62 hexadecimal digits, not 64"},
        {kId + QStringLiteral("00"), "it has 66 hexadecimal digits, not 64"},
        {kId.left(10) + QLatin1Char('g') + kId.mid(11), "character 11 is neither a hexadecimal digit nor a separator"},
        {QStringLiteral("0x") + kId.mid(2), "character 2 is neither a hexadecimal digit nor a separator"},
        {kId.left(5) + QLatin1Char('-') + kId.mid(5), "character 6 is a separator that does not stand between two bytes"},
        {QLatin1Char(' ') + kId, "character 1 is a separator that does not stand between two bytes"},
        {kId + QLatin1Char('\n'), "character 65 is neither a hexadecimal digit nor a separator"},
        {kId + QLatin1Char(' '), "character 65 is a separator that does not stand between two bytes"},
        {kId.left(8) + QStringLiteral("--") + kId.mid(8), "character 9 is a separator that does not stand"},
        {QStringLiteral("urn:smpte:umid:"), "it has 0 hexadecimal digits"},
        {QStringLiteral("urn:smpte:umid:.") + kId, "character 16 is a separator that does not stand"},
        {QStringLiteral("urn:smpte:") + kId, "character 1 is neither"},  // 'u' is no hexadecimal digit
        {kId.left(32) + QChar(0) + kId.mid(32), "character 33 is neither"},
        {kId.left(32) + QChar(0xff10) + kId.mid(33), "character 33 is neither"},  // a full-width digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QString problem;
        EXPECT_TRUE(CanonicalSmpteId(c.text, &problem).isEmpty());
        EXPECT_TRUE(problem.startsWith(QLatin1String(c.problem))) << problem.toStdString();
        EXPECT_FALSE(IsCanonicalSmpteId(c.text));
    }
    EXPECT_TRUE(CanonicalSmpteId(QStringLiteral("xyz")).isEmpty()) << "no problem text asked for";
    EXPECT_FALSE(IsCanonicalSmpteId(kId.toUpper()));
    EXPECT_FALSE(IsCanonicalSmpteId(QStringLiteral("urn:smpte:umid:") + kId));
}

}  // namespace
