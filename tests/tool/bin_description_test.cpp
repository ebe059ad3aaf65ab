// The bin-description reader: what it accepts, and where it says a fault is.
#include "bins/bin_description.h"

#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

using kestrix_cli::BinDescription;
using kestrix_cli::BinDescriptionError;
using kestrix_cli::ParseBinDescription;

// Two valid SMPTE ids, written <M> and <X> in the cases below.
const QString kM = QStringLiteral("060a2b340101010501010f10130000000000000000000000000000000000004d");
// The ids differ only in the last byte: kM ends in 0x4d, the ASCII code of M, and kX in 0x58, that
// of X. Both are already in the form the reader stores, so results can be compared with them
// directly.
const QString kX = QStringLiteral("060a2b340101010501010f101300000000000000000000000000000000000058");

QByteArray WithIds(const char* text) {
    return QString::fromUtf8(text).replace(QStringLiteral("<M>"), kM).replace(QStringLiteral("<X>"), kX).toUtf8();
}

// Turns the outcome into text that the cases can search. A bad input that is read after all shows
// up as "accepted"; an exception of another type is not caught and fails the test.
std::string ErrorOf(const QByteArray& json) {
    try {
        ParseBinDescription(json);
    } catch (const BinDescriptionError& error) {
        return error.what();
    }
    return "accepted";
}

// 4294967295 is 2^32 - 1, the largest modified the reader takes. The duration 4 has no decimal
// point but must still arrive as the double 4.0, and the custom column with an empty value still
// counts as a column.
TEST(BinDescriptionTest, ReadsEveryField) {
    const BinDescription bin = ParseBinDescription(WithIds(R"({
        "name": "Reels/Day 1.bin", "type": "bin", "modified": 4294967295,
        "mobs": [
          {"smpteid": "<M>", "type": 7, "name": "Harbour", "modified": 1700000000,
           "columns": {"Tape": "A001"}, "customColumns": {"Scene": "12", "Note": ""}},
          {"smpteid": "<X>", "type": 2, "name": "Harbour.sub", "modified": 1700000001,
           "refs": [{"smpteid": "<M>", "offset": 12.5, "duration": 4}]}
        ]})"));
    EXPECT_EQ(bin.name, QStringLiteral("Reels/Day 1.bin"));
    EXPECT_EQ(bin.type, CKestrix::Bin);
    EXPECT_EQ(bin.modified, 4294967295UL);
    ASSERT_EQ(bin.mobs.size(), 2u);
    EXPECT_EQ(bin.mobs[0].type, 7);
    ASSERT_EQ(bin.mobs[0].systemColumns.size(), 1u);
    EXPECT_EQ(bin.mobs[0].systemColumns[0].second, QStringLiteral("A001"));
    EXPECT_EQ(bin.mobs[0].customColumns.size(), 2u);
    ASSERT_EQ(bin.mobs[1].refs.size(), 1u);
    EXPECT_EQ(bin.mobs[1].refs[0].smpteid, kM);
    EXPECT_DOUBLE_EQ(bin.mobs[1].refs[0].offset, 12.5);
    EXPECT_DOUBLE_EQ(bin.mobs[1].refs[0].duration, 4.0);
}

TEST(BinDescriptionTest, WriterAndReaderAgree) {
    BinDescription bin;
    bin.name = QStringLiteral("Scripts/Ep 1.bin");
    bin.type = CKestrix::Script;
    // Above 2147483647, so it comes back unchanged only if no step on the way holds it in a signed
    // 32-bit integer.
    bin.modified = 3000000000UL;
    bin.script = QStringLiteral("INT. HARBOUR - NIGHT. \u00c9t\u00e9.");
    kestrix_cli::MobDescription mob;
    mob.smpteid = kX;
    mob.type = 2;
    mob.name = QStringLiteral("sub");
    mob.modified = 5;
    mob.systemColumns = {{QStringLiteral("Duration"), QStringLiteral("00:00:10:00")}};
    // The reference names kM, which is not a mob of this bin; the reader accepts that.
    mob.refs = {{kM, 0.25, 10}};
    bin.mobs = {mob};

    const BinDescription back = ParseBinDescription(kestrix_cli::WriteBinDescription(bin));
    EXPECT_EQ(back.name, bin.name);
    EXPECT_EQ(back.type, bin.type);
    EXPECT_EQ(back.modified, bin.modified);
    EXPECT_EQ(back.script, bin.script);
    ASSERT_EQ(back.mobs.size(), 1u);
    EXPECT_EQ(back.mobs[0].smpteid, mob.smpteid);
    EXPECT_EQ(back.mobs[0].systemColumns, mob.systemColumns);
    ASSERT_EQ(back.mobs[0].refs.size(), 1u);
    EXPECT_DOUBLE_EQ(back.mobs[0].refs[0].offset, 0.25);
}

TEST(BinDescriptionTest, NamesTheFaultAndWhereItIs) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {"{\n  \"name\": \"a.bin\",\n  \"modified\": 1,,\n}",
         "bad JSON at line 3, column 18 (byte 38): unterminated object"},
        {"", "bad JSON at line 1, column 1 (byte 0)"},
        {"[1, 2]", "the JSON document must be an object"},
        {R"({"modified": 1})", "name is missing"},
        {R"({"name": "a", "modified": 1, "\u0000x": 1})", "\\u0000x is not a known field"},
        {R"({"name": "", "modified": 1})", "name must not be empty"},
        {R"({"name": 5, "modified": 1})", "name must be a string"},
        {R"({"name": "a\u0000b", "modified": 1})", "name must not contain a NUL character"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "customColumns": {"x\u0000y": "v"}}]})",
         "mobs[0].customColumns.x\\u0000y must not contain a NUL character"},
        {R"({"name": "a", "modified": -1})", "modified must be a whole number from 0 to 4294967295"},
        {R"({"name": "a", "modified": 4294967296})", "modified must be a whole number from 0 to 4294967295"},
        {R"({"name": "a", "modified": 1.5})", "modified must be a whole number"},
        {R"({"name": "a", "modified": "1"})", "modified must be a whole number"},
        {R"({"name": "a", "modified": 1, "type": "folder"})", "type must be \"bin\" or \"script\""},
        {R"({"name": "a", "modified": 1, "script": "text"})", "script is allowed only in a bin of type \"script\""},
        {R"({"name": "a", "modified": 1, "colour": "red"})", "colour is not a known field"},
        // The parser alone would keep the last of two keys, and turn half a
        // surrogate pair into a replacement character.
        {R"({"name": "a", "modified": 1, "mobs": [], "mobs": []})", "mobs appears twice in one object"},
        {R"({"name": "a", "n\u0061me": "b", "modified": 1})", "name appears twice in one object"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "name": "o",
             "modified": 1}]})",
         "mobs[0].name appears twice in one object"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "columns": {"Tape": "A", "Tape": "B"}}]})",
         "mobs[0].columns.Tape appears twice in one object"},
        {R"({"name": "Dailies/Reel \ud800.bin", "modified": 1})",
         "name holds \\ud800, half of a surrogate pair without the other half"},
        {R"({"name": "\udc00x", "modified": 1})", "name holds \\udc00, half of a surrogate pair"},
        {R"({"name": "\ud800\u0041", "modified": 1})", "name holds \\ud800, half of a surrogate pair"},
        {R"({"name": "\ud800\ud800", "modified": 1})", "name holds \\ud800, half of a surrogate pair"},
        {R"({"name": "a", "modified": 1, "\udbff": 1})", "a field name holds \\udbff, half of a surrogate pair"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "customColumns": {"Take": "\udfff"}}]})",
         "mobs[0].customColumns.Take holds \\udfff, half of a surrogate pair"},
        {R"({"name": "a", "modified": 1, "mobs": {}})", "mobs must be an array"},
        {R"({"name": "a", "modified": 1, "mobs": [7]})", "mobs[0] must be an object"},
        {R"({"name": "a", "modified": 1, "mobs": [{"type": 7, "name": "n", "modified": 1}]})",
         "mobs[0].smpteid is missing"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": -7, "name": "n", "modified": 1}]})",
         "mobs[0].type must be a whole number from 0 to 2147483647"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "columns": {"Tape": 12}}]})",
         "mobs[0].columns.Tape must be a string"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "refs": [{"smpteid": "<X>", "offset": -1, "duration": 1}]}]})",
         "mobs[0].refs[0].offset must be a number from 0"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "refs": [{"smpteid": "<X>", "offset": 1}]}]})",
         "mobs[0].refs[0].duration is missing"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1},
                                                 {"smpteid": "<M>", "type": 7, "name": "o", "modified": 1}]})",
         "mobs[1].smpteid repeats \"060a2b340101010501010f10130000000000000000000000000000000000004d\""},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1},
             {"smpteid": "060A2B34.01010105.01010F10.13000000.00000000.00000000.00000000.0000004D", "type": 7,
              "name": "o", "modified": 1}]})",
         "mobs[1].smpteid repeats \"060a2b340101010501010f10130000000000000000000000000000000000004d\""},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "abc", "type": 7, "name": "n", "modified": 1}]})",
         "mobs[0].smpteid is not an SMPTE id (64 hexadecimal digits, a UMID's 32 bytes, optionally with \"-\", "
         "\".\", \":\", \"_\" or spaces between bytes): it has 3 hexadecimal digits, not 64"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "refs": [{"smpteid": "<X>0", "offset": 1, "duration": 1}]}]})",
         "mobs[0].refs[0].smpteid is not an SMPTE id (64 hexadecimal digits"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "", "type": 7, "name": "n", "modified": 1}]})",
         "mobs[0].smpteid must not be empty"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": 7, "type": 7, "name": "n", "modified": 1}]})",
         "mobs[0].smpteid must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_NE(ErrorOf(WithIds(c.json)).find(c.message), std::string::npos) << ErrorOf(WithIds(c.json));
    }
}

// Wherever a message names text of the input (a field, a column), its
// control characters appear escaped as JSON writes them, so that none reaches
// the terminal or the log raw.
TEST(BinDescriptionTest, MessagesShowControlCharactersEscaped) {
    // %1 stands for the control character, written as a JSON escape; the
    // message shows it in the same form.
    const struct {
        const char* json;
        const char* message;
    } places[] = {
        {R"({"name": "a", "modified": 1, "x%1y": 1})", "x%1y is not a known field"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "x%1y": 1}]})",
         "mobs[0].x%1y is not a known field"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "refs": [{"smpteid": "<X>", "offset": 1, "duration": 1, "x%1y": 1}]}]})",
         "mobs[0].refs[0].x%1y is not a known field"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "columns": {"x%1y": 5}}]})",
         "mobs[0].columns.x%1y must be a string"},
        {R"({"name": "a", "modified": 1, "mobs": [{"smpteid": "<M>", "type": 7, "name": "n", "modified": 1,
             "customColumns": {"x%1y": [1]}}]})",
         "mobs[0].customColumns.x%1y must be a string"},
    };
    for (const ushort character : {0x01, 0x07, 0x08, 0x09, 0x0a, 0x0d, 0x1b, 0x1f, 0x7f, 0x85, 0x9b}) {
        const QString escape = QStringLiteral("\\u%1").arg(character, 4, 16, QLatin1Char('0'));
        for (const auto& place : places) {
            // The escape goes in as six plain characters. The control character first exists once
            // the reader has resolved it, so a message that quotes the field has to escape it
            // again.
            const QByteArray json = WithIds(QString::fromUtf8(place.json).arg(escape).toUtf8().constData());
            SCOPED_TRACE(json.toStdString());
            const QString message = QString::fromStdString(ErrorOf(json));
            EXPECT_TRUE(message.contains(QString::fromUtf8(place.message).arg(escape))) << message.toStdString();
            // The whole message is checked, not just the expected part, so a raw copy of the name
            // elsewhere in it would be found too.
            for (const QChar c : message)
                EXPECT_NE(c.category(), QChar::Other_Control)
                    << "raw U+" << std::hex << c.unicode() << " in " << message.toStdString();
        }
    }
}

// Texts are taken as they are, control characters and all; only a NUL, which
// the library would cut the text at, is refused.
TEST(BinDescriptionTest, TextsKeepTheirControlCharacters) {
    const BinDescription bin = ParseBinDescription(WithIds(R"({
        "name": "Reels\tA\u001b[1m.bin", "type": "script", "modified": 1, "script": "INT.\nEXT.\r\n\u007f",
        "mobs": [{"smpteid": "<M>", "type": 7, "name": "line\nbreak", "modified": 2,
                  "columns": {"Ta\u009bpe": "A\u0007"}, "customColumns": {"Note\t": "\u001b]0;x\u0007"}}]})"));
    EXPECT_EQ(bin.name, QStringLiteral("Reels\tA\x1b[1m.bin"));
    EXPECT_EQ(bin.script, QStringLiteral("INT.\nEXT.\r\n\x7f"));
    ASSERT_EQ(bin.mobs.size(), 1u);
    const kestrix_cli::MobDescription& mob = bin.mobs[0];
    EXPECT_EQ(mob.name, QStringLiteral("line\nbreak"));
    EXPECT_EQ(mob.systemColumns,
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("Ta\u009bpe"), QStringLiteral("A\a")}}));
    EXPECT_EQ(mob.customColumns,
              (std::vector<std::pair<QString, QString>>{{QStringLiteral("Note\t"), QStringLiteral("\x1b]0;x\a")}}));
}

// The pair stands for 0x10000 + (0xd83c - 0xd800) * 0x400 + (0xdfac - 0xdc00) = 0x10000 + 0xf000 +
// 0x3ac = 0x1f3ac. A QString holds it as two UTF-16 units, so a check that looked at one unit at a
// time would refuse it wrongly.
TEST(BinDescriptionTest, AWholeSurrogatePairIsOneCharacter) {
    const BinDescription bin =
        ParseBinDescription(R"({"name": "Reel \ud83c\udfac.bin", "modified": 1, "mobs": [], "type": "bin"})");
    EXPECT_EQ(bin.name, QStringLiteral("Reel \U0001F3AC.bin"));
}

// Only a regular file of a bounded size is read, and a file that would block
// the open (a FIFO) or never end (a device) is refused at once.
TEST(BinDescriptionTest, ReadsOnlyRegularFilesOfBoundedSize) {
    kestrix_test::TempProject dir;
    const QString fifo = QDir(dir.dir()).filePath(QStringLiteral("fifo.json"));
    // With no writer, a plain blocking open of a FIFO for reading does not return, so a reader
    // that opened it that way would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString large = dir.writeFile(QStringLiteral("large.json"), "{}");
    // One byte past the limit is the smallest size that must be refused. Only the message shows
    // that the size was the reason, since this content is no valid bin either.
    ASSERT_TRUE(QFile(large).resize(kestrix_cli::kMaxBinDescriptionBytes + 1));  // sparse: no disk used
    const struct {
        const char* name;
        QString path;
        const char* message;
    } cases[] = {
        {"missing", QStringLiteral("/nonexistent/bin.json"), "cannot read it: No such file or directory"},
        {"a directory", dir.dir(), "it is not a regular file"},
        {"a FIFO", fifo, "it is not a regular file"},
        {"a device without end", QStringLiteral("/dev/zero"), "it is not a regular file"},
        {"one byte too large", large, "it is larger than 256 MiB, the most a bin description may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            kestrix_cli::ReadBinDescription(c.path);
            // Recorded without leaving the loop, so the remaining kinds of file are still tried.
            ADD_FAILURE() << "it was read";
        } catch (const BinDescriptionError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace

// The reader takes ids in upper case, with colons or dots, or with the prefix urn:smpte:umid:, and
// reduces them to 64 lower-case digits. Repeats are found on that form: in the table of faults
// above, the dotted upper-case spelling of kM counts as a repeat of it. References are reduced
// too, so they can be matched with mobs as plain strings.
TEST(BinDescriptionTest, StoresEveryIdInTheCanonicalForm) {
    const BinDescription bin = ParseBinDescription(R"({"name": "a", "modified": 1, "mobs": [
        {"smpteid": "06:0A:2B:34:01:01:01:05:01:01:0F:10:13:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:4D",
         "type": 7, "name": "n", "modified": 1},
        {"smpteid": "urn:smpte:umid:060a2b34.01010105.01010f10.13000000.00000000.00000000.00000000.00000058",
         "type": 2, "name": "s", "modified": 1,
         "refs": [{"smpteid": "060A2B340101010501010F10130000000000000000000000000000000000004D",
                   "offset": 0, "duration": 1}]}]})");
    ASSERT_EQ(bin.mobs.size(), 2u);
    EXPECT_EQ(bin.mobs[0].smpteid, kM);
    EXPECT_EQ(bin.mobs[1].smpteid, kX);
    ASSERT_EQ(bin.mobs[1].refs.size(), 1u);
    EXPECT_EQ(bin.mobs[1].refs[0].smpteid, kM);
}

namespace {

// The prefix holds 32 digits and the number is padded to 32 more, which makes the 64 an id needs.
// Different numbers give different ids: 10 ends in 0a and 26 in 1a.
QString LimitTestId(int number) {
    return QStringLiteral("060a2b340101010501010f1013000000") + QString::number(number, 16).rightJustified(32, '0');
}

// A valid mob without columns or references, so that a refusal can come only from what a case's
// fill adds or changes.
kestrix_cli::MobDescription LimitTestMob(int number) {
    kestrix_cli::MobDescription mob;
    mob.smpteid = LimitTestId(number);
    mob.type = 7;
    mob.name = QStringLiteral("clip");
    mob.modified = 1;
    return mob;
}

}  // namespace

// Each field and each list has a limit: at it a bin is read, one past it the
// bin is refused with the field and the limit named.
TEST(BinDescriptionTest, EachLimitIsReadAtItAndRefusedPastIt) {
    using namespace kestrix_cli;
    const struct {
        const char* name;
        qsizetype limit;
        std::function<void(BinDescription&, qsizetype)> fill;
        // The texts hold the limits as numbers, so changing one of the constants means changing
        // its message here as well.
        const char* message;
    } cases[] = {
        {"bin name", kMaxBinNameLength, [](BinDescription& bin, qsizetype n) { bin.name = QString(n, 'b'); },
         "name is 4097 characters long; the most is 4096"},
        {"mob name", kMaxMobNameLength,
         [](BinDescription& bin, qsizetype n) { bin.mobs[0].name = QString(n, 'm'); },
         "mobs[0].name is 1025 characters long; the most is 1024"},
        {"column name", kMaxColumnNameLength,
         [](BinDescription& bin, qsizetype n) { bin.mobs[0].systemColumns.emplace_back(QString(n, 'c'), "v"); },
         "mobs[0].columns has a column name of 257 characters; the most is 256"},
        {"column value", kMaxColumnValueLength,
         [](BinDescription& bin, qsizetype n) { bin.mobs[0].customColumns.emplace_back("Notes", QString(n, 'v')); },
         "mobs[0].customColumns.Notes is 65537 characters long; the most is 65536"},
        {"script", kMaxScriptLength,
         [](BinDescription& bin, qsizetype n) {
             // A script is refused in a bin of another type, which would fail the case at the
             // limit for the wrong reason.
             bin.type = CKestrix::Script;
             bin.script = QString(n, 's');
         },
         "script is 16777217 characters long; the most is 16777216"},
        {"columns of a mob", kMaxColumnsPerMob,
         [](BinDescription& bin, qsizetype n) {
             // The names have to differ, because a name that appears twice in one object is
             // refused; the index gives 0 to 999 at the limit of 1000.
             for (qsizetype i = 0; i < n; ++i) bin.mobs[0].systemColumns.emplace_back(QString::number(i), "v");
         },
         "mobs[0].columns holds 1001 columns; the most is 1000"},
        {"references of a mob", kMaxRefsPerMob,
         [](BinDescription& bin, qsizetype n) {
             // Every reference names the same id, and no mob of the bin has it. The limit counts
             // entries; neither the repeats nor the absent mob is a fault.
             for (qsizetype i = 0; i < n; ++i) bin.mobs[0].refs.push_back({LimitTestId(2), 0.0, 1.0});
         },
         "mobs[0].refs holds 10001 references; the most is 10000"},
        {"mobs of a bin", kMaxMobsPerBin,
         [](BinDescription& bin, qsizetype n) {
             // Starts at 1 because the bin already holds a mob, so n = 100000 adds 99999 and
             // reaches the limit exactly. The ids count up from 11 and so miss the first mob's 1;
             // a repeated id would be a fault of its own.
             for (qsizetype i = 1; i < n; ++i) bin.mobs.push_back(LimitTestMob(static_cast<int>(i) + 10));
         },
         "mobs holds 100001 mobs; the most is 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qsizetype size : {c.limit, c.limit + 1}) {
            // A new bin for each size, since several fills append, and a bin already filled to the
            // limit would end up far past it.
            BinDescription bin;
            bin.name = QStringLiteral("a.bin");
            bin.modified = 1;
            bin.mobs.push_back(LimitTestMob(1));
            c.fill(bin, size);
            // Outside the try block below: the writer has to write a bin past the limit without
            // complaint, so that the refusal comes from the reader.
            const QByteArray json = kestrix_cli::WriteBinDescription(bin);
            if (size == c.limit) {
                EXPECT_NO_THROW(ParseBinDescription(json));
                continue;
            }
            try {
                ParseBinDescription(json);
                ADD_FAILURE() << "accepted past the limit";
            } catch (const BinDescriptionError& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
        }
    }
    // indexOf gives -1 when the text is not found, so this checks that the description of the
    // limits names the one for mobs.
    EXPECT_NE(kestrix_cli::BinDescriptionLimits().indexOf("100000 mobs"), -1);
}
