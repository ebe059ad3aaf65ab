/*
 * Converts one bin between its JSON text and a BinDescription, with limits on the size of the
 * file, its texts and its lists. ReadBinDescription opens and measures the file and passes the
 * bytes to ParseBinDescription. That runs the Qt parser first, then RawJsonCheck over the same
 * bytes, and then converts field by field through helpers that throw BinDescriptionError with the
 * path of the field. The order matters, because RawJsonCheck relies on text that the parser has
 * accepted. The first fault ends the work, so a caller gets a complete description or an
 * exception. WriteBinDescription goes the other way and applies neither the checks nor the limits.
 */
#include "bins/bin_description.h"

#include "bins/smpte_id.h"
#include "cli/printable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace kestrix_cli {
namespace {

constexpr double kMaxTime = 4294967295.0;  // modified times are unsigned 32-bit seconds
// Equal to 2^31 - 1, so the checked number fits a long of 32 bits as well as one of 64.
constexpr double kMaxMobType = 2147483647.0;

// Throws in every case, which lets callers use the value after a failed test without an else
// branch. The single arg call with two texts fills both places at once, so percent signs in a key
// from the input stay as they are.
[[noreturn]] void Reject(const QString& field, const QString& problem) {
    throw BinDescriptionError(QStringLiteral("%1 %2").arg(Printable(field), problem));
}

// An empty parent stands for the top-level object. RawJsonCheck uses this too, so both stages name
// a field in the same way, as in "mobs[0].columns.Scene".
QString Field(const QString& parent, const QString& key) {
    return parent.isEmpty() ? key : parent + QLatin1Char('.') + key;
}

// Keys that nobody looks up would otherwise vanish without a message, for example "ref" written
// for "refs". The list given by the caller has to match the keys it reads.
void CheckKeys(const QJsonObject& object, const QString& where, std::initializer_list<const char*> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : allowed) known = known || it.key() == QLatin1String(key);
        if (!known) Reject(Field(where, it.key()), QStringLiteral("is not a known field"));
    }
}

// Presence is not tested here: an undefined value fails as "must be a string", so Required or a
// test for undefined comes first. With required false an empty string is accepted.
QString Text(const QJsonValue& value, const QString& field, bool required) {
    if (!value.isString()) Reject(field, QStringLiteral("must be a string"));
    const QString text = value.toString();
    if (required && text.isEmpty()) Reject(field, QStringLiteral("must not be empty"));
    // The library takes texts up to their first NUL; refuse what it would cut.
    if (text.contains(QChar(0))) Reject(field, QStringLiteral("must not contain a NUL character"));
    return text;
}

double Number(const QJsonValue& value, const QString& field, double minimum, double maximum, bool whole) {
    // A string or null gives 0 here, which would pass the range test, so the condition below also
    // asks for isDouble.
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || number < minimum || number > maximum ||
        (whole && std::floor(number) != number))
        Reject(field, QStringLiteral("must be a %1 from %2 to %3")
                          .arg(whole ? QStringLiteral("whole number") : QStringLiteral("number"))
                          .arg(minimum, 0, 'f', 0)
                          .arg(maximum, 0, 'f', 0));
    return number;
}

// Stored in the canonical form, so that every spelling of an id names one mob.
QString SmpteId(const QJsonValue& value, const QString& field) {
    QString problem;
    // CanonicalSmpteId signals a refusal by an empty result and leaves the reason in problem.
    const QString canonical = CanonicalSmpteId(Text(value, field, true), &problem);
    if (canonical.isEmpty()) Reject(field, QStringLiteral("is not %1: %2").arg(SmpteIdRule(), problem));
    return canonical;
}

// Copies the value into holder and returns a reference to it, so the result is good only until
// holder is filled again. Null counts as present and is left to the type check that follows.
const QJsonValue& Required(const QJsonObject& object, const QString& where, const QString& key, QJsonValue& holder) {
    holder = object.value(key);
    if (holder.isUndefined()) Reject(Field(where, key), QStringLiteral("is missing"));
    return holder;
}

// A text of at most most characters.
QString Bounded(const QString& text, const QString& field, qsizetype most) {
    // size counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as two.
    // A text of exactly most units passes.
    if (text.size() > most)
        Reject(field, QStringLiteral("is %1 characters long; the most is %2").arg(text.size()).arg(most));
    return text;
}

// An array of at most most items.
void CheckCount(qsizetype count, const QString& field, qsizetype most, const char* items) {
    // The limit itself is allowed. Callers run this before their loop, so an oversized list is
    // refused before any item is converted.
    if (count > most)
        Reject(field, QStringLiteral("holds %1 %2; the most is %3").arg(count).arg(QLatin1String(items)).arg(most));
}

std::vector<std::pair<QString, QString>> Columns(const QJsonValue& value, const QString& field) {
    std::vector<std::pair<QString, QString>> columns;
    if (value.isUndefined()) return columns;
    if (!value.isObject()) Reject(field, QStringLiteral("must be an object of column names and string values"));
    const QJsonObject object = value.toObject();
    CheckCount(object.size(), field, kMaxColumnsPerMob, "columns");
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Tested before the path is built from the key, so an overlong name is reported by its
        // length on the parent field and is not printed in the message.
        if (it.key().size() > kMaxColumnNameLength)
            Reject(field, QStringLiteral("has a column name of %1 characters; the most is %2")
                              .arg(it.key().size())
                              .arg(kMaxColumnNameLength));
        const QString column = Field(field, it.key());
        if (it.key().isEmpty()) Reject(field, QStringLiteral("has a column without a name"));
        if (it.key().contains(QChar(0))) Reject(column, QStringLiteral("must not contain a NUL character"));
        // Text has to run first, since Bounded takes a string that is already known to be one.
        columns.emplace_back(it.key(), Bounded(Text(it.value(), column, false), column, kMaxColumnValueLength));
    }
    return columns;
}

MobReference Reference(const QJsonValue& value, const QString& where) {
    if (!value.isObject()) Reject(where, QStringLiteral("must be an object"));
    const QJsonObject object = value.toObject();
    CheckKeys(object, where, {"smpteid", "offset", "duration"});
    // Reused for all three fields; each is converted and stored before the next call overwrites
    // it.
    QJsonValue holder;
    MobReference ref;
    ref.smpteid = SmpteId(Required(object, where, QStringLiteral("smpteid"), holder), Field(where, "smpteid"));
    ref.offset =
        Number(Required(object, where, QStringLiteral("offset"), holder), Field(where, "offset"), 0, kMaxTime, false);
    ref.duration = Number(Required(object, where, QStringLiteral("duration"), holder), Field(where, "duration"), 0,
                          kMaxTime, false);
    return ref;
}

MobDescription Mob(const QJsonValue& value, const QString& where) {
    if (!value.isObject()) Reject(where, QStringLiteral("must be an object"));
    const QJsonObject object = value.toObject();
    CheckKeys(object, where, {"smpteid", "type", "name", "modified", "columns", "customColumns", "refs"});
    QJsonValue holder;
    MobDescription mob;
    mob.smpteid = SmpteId(Required(object, where, QStringLiteral("smpteid"), holder), Field(where, "smpteid"));
    // The cast relies on Number having refused fractions and values outside the range.
    mob.type = static_cast<long>(
        Number(Required(object, where, QStringLiteral("type"), holder), Field(where, "type"), 0, kMaxMobType, true));
    mob.name = Bounded(Text(Required(object, where, QStringLiteral("name"), holder), Field(where, "name"), true),
                       Field(where, "name"), kMaxMobNameLength);
    mob.modified = static_cast<unsigned long>(Number(Required(object, where, QStringLiteral("modified"), holder),
                                                     Field(where, "modified"), 0, kMaxTime, true));
    // A missing key comes through as undefined, and Columns makes an empty list of it.
    mob.systemColumns = Columns(object.value(QStringLiteral("columns")), Field(where, "columns"));
    mob.customColumns = Columns(object.value(QStringLiteral("customColumns")), Field(where, "customColumns"));
    const QJsonValue refs = object.value(QStringLiteral("refs"));
    if (!refs.isUndefined() && !refs.isArray()) Reject(Field(where, "refs"), QStringLiteral("must be an array"));
    // Gives an empty array when refs is absent; a value of another type was refused on the line
    // before.
    const QJsonArray refArray = refs.toArray();
    CheckCount(refArray.size(), Field(where, "refs"), kMaxRefsPerMob, "references");
    for (qsizetype i = 0; i < refArray.size(); ++i)
        mob.refs.push_back(Reference(refArray.at(i), QStringLiteral("%1.refs[%2]").arg(where).arg(i)));
    return mob;
}

// What the JSON parser lets through without a word, checked on the text that
// it has accepted: a key twice in one object (the parser keeps the last, so
// "mobs" given twice would index the second list alone) and an escaped
// surrogate without its pair (the parser makes it a replacement character,
// so two different names would become one bin).
class RawJsonCheck {
public:
    // Keeps a reference to the text, not a copy, so the text must outlive the check.
    explicit RawJsonCheck(const QByteArray& json) : m_json(json) {}
    // Walks the whole text once from the start. The position is not set back, so one object serves
    // for one run. The top-level value has an empty path.
    void Run() { Value(QString()); }

private:
    void Space() {
        while (m_at < m_json.size() &&
               (m_json[m_at] == ' ' || m_json[m_at] == '\t' || m_json[m_at] == '\n' || m_json[m_at] == '\r'))
            ++m_at;
    }
    // Moves past white space and returns the next byte without consuming it, or NUL at the end of
    // the text.
    char Peek() {
        Space();
        return m_at < m_json.size() ? m_json[m_at] : '\0';
    }
    // Recurses through Object and Array, as deep as the accepted text is nested. Literals are
    // skipped unread, because the parser has already judged them.
    void Value(const QString& where) {
        const char c = Peek();
        if (c == '{') return Object(where);
        if (c == '[') return Array(where);
        if (c == '"') {
            // Only the surrogate check matters for a value, so the decoded text is dropped; Object
            // needs it for keys.
            String(where);
            return;
        }
        // A number, true, false or null: up to the next delimiter.
        while (m_at < m_json.size() && !strchr(",]} \t\n\r", m_json[m_at])) ++m_at;
    }
    void Object(const QString& where) {
        ++m_at;  // {
        // One set for each object, so "name" may appear in the bin and again in each mob.
        QSet<QString> keys;
        // Peek has to come first, as it moves to the closing brace or to the opening quote that
        // String expects. The size test ends the loop at the end of the text.
        while (Peek() != '}' && m_at < m_json.size()) {
            const QString key =
                String(where.isEmpty() ? QStringLiteral("a field name") : QStringLiteral("a field name in ") + where);
            const QString field = Field(where, key);
            if (keys.contains(key)) Reject(field, QStringLiteral("appears twice in one object"));
            keys.insert(key);
            // Called only to skip white space, so that the next step lands on the colon.
            Peek();
            ++m_at;  // :
            Value(field);
            if (Peek() == ',') ++m_at;
        }
        ++m_at;  // }
    }
    void Array(const QString& where) {
        ++m_at;  // [
        for (qsizetype i = 0; Peek() != ']' && m_at < m_json.size(); ++i) {
            // Extends the path by the index, so the first item of "mobs" is "mobs[0]" and a key
            // inside it becomes "mobs[0].name".
            Value(QStringLiteral("%1[%2]").arg(where).arg(i));
            if (Peek() == ',') ++m_at;
        }
        ++m_at;  // ]
    }
    // The string's text, its escapes decoded.
    QString String(const QString& where) {
        ++m_at;  // "
        QString text;
        // Collects plain bytes until an escape or the end, so that a UTF-8 character of several
        // bytes is decoded whole. A backslash is never part of such a character, so the cut falls
        // between characters.
        QByteArray raw;
        while (m_at < m_json.size() && m_json[m_at] != '"') {
            if (m_json[m_at] != '\\') {
                raw += m_json[m_at++];
                continue;
            }
            text += QString::fromUtf8(raw);
            raw.clear();
            const char escaped = m_json[m_at + 1];
            m_at += 2;
            if (escaped != 'u') {
                // Pairs of an escape letter and the character it stands for: strchr finds "n", and
                // the byte after it is the newline. A quote, backslash or slash is not in the list
                // and stands for itself.
                static const char kEscapes[] = "b\bf\fn\nr\rt\t";
                const char* known = strchr(kEscapes, escaped);
                text += QLatin1Char(known && escaped != '\0' ? known[1] : escaped);  // ", \\ and /
                continue;
            }
            const char16_t unit = Hex4();
            if (QChar::isHighSurrogate(unit)) {
                if (m_json.mid(m_at, 2) != "\\u" || !QChar::isLowSurrogate(HexAt(m_at + 2)))
                    Reject(where, LoneSurrogate(unit));
                // Skips the backslash and the u of the second escape, so that Hex4 reads its
                // digits.
                m_at += 2;
                text += QChar(unit);
                text += QChar(Hex4());
            } else if (QChar::isLowSurrogate(unit)) {
                // A low half that follows its high half is consumed in the branch above, so one
                // met here stands alone.
                Reject(where, LoneSurrogate(unit));
            } else {
                text += QChar(unit);
            }
        }
        text += QString::fromUtf8(raw);
        ++m_at;  // "
        return text;
    }
    // Reads without moving. Near the end of the text mid returns fewer bytes, and digits that do
    // not convert give 0, which is not a low surrogate.
    char16_t HexAt(qsizetype at) const { return static_cast<char16_t>(m_json.mid(at, 4).toUShort(nullptr, 16)); }
    char16_t Hex4() {
        const char16_t unit = HexAt(m_at);
        m_at += 4;
        return unit;
    }
    static QString LoneSurrogate(char16_t unit) {
        return QStringLiteral("holds \\u%1, half of a surrogate pair without the other half")
            .arg(unit, 4, 16, QLatin1Char('0'));
    }

    const QByteArray& m_json;
    // Index of the next unread byte, shared by all the methods; each moves it past what it has
    // consumed.
    qsizetype m_at = 0;
};

QString Position(const QByteArray& json, int offset) {
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < json.size(); ++i) {
        if (json.at(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2 (byte %3)").arg(line).arg(column).arg(offset);
}

QJsonObject ColumnsObject(const std::vector<std::pair<QString, QString>>& columns) {
    QJsonObject object;
    // The object sorts its keys, so the order of the vector is not kept in the output.
    for (const auto& column : columns) object.insert(column.first, column.second);
    return object;
}

}  // namespace

// Each arg call fills the lowest place number still open, so the calls must stay in the order of
// %1 to %8. The script limit is divided down to MiB: 16 * 1024 * 1024 is shown as 16.
QString BinDescriptionLimits() {
    return QStringLiteral(
               "Limits: a bin name of %1 characters, a mob name of %2, a column name of %3 and its value of %4, a "
               "script of %5 MiB of text; %6 mobs in a bin, %7 columns and %8 references in a mob.")
        .arg(kMaxBinNameLength)
        .arg(kMaxMobNameLength)
        .arg(kMaxColumnNameLength)
        .arg(kMaxColumnValueLength)
        .arg(kMaxScriptLength / (1024 * 1024))
        .arg(kMaxMobsPerBin)
        .arg(kMaxColumnsPerMob)
        .arg(kMaxRefsPerMob);
}

BinDescriptionError::BinDescriptionError(const QString& message) : std::runtime_error(message.toStdString()) {}

BinDescription ParseBinDescription(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw BinDescriptionError(
            QStringLiteral("bad JSON at %1: %2").arg(Position(json, parseError.offset), parseError.errorString()));
    if (!document.isObject()) throw BinDescriptionError(QStringLiteral("the JSON document must be an object"));
    // Needs the raw bytes, as the document has already dropped repeated keys and replaced lone
    // surrogates. It runs before CheckKeys, so a repeated unknown key is reported as repeated.
    RawJsonCheck(json).Run();
    const QJsonObject object = document.object();
    CheckKeys(object, QString(), {"name", "type", "modified", "script", "mobs"});

    QJsonValue holder;
    BinDescription bin;
    bin.name = Bounded(Text(Required(object, QString(), QStringLiteral("name"), holder), QStringLiteral("name"), true),
                       QStringLiteral("name"), kMaxBinNameLength);
    const QJsonValue type = object.value(QStringLiteral("type"));
    // Without the field the bin stays CKestrix::Bin, the default of the struct. This has to be
    // settled before the script is checked.
    if (!type.isUndefined()) {
        const QString kind = Text(type, QStringLiteral("type"), true);
        if (kind == QLatin1String("script"))
            bin.type = CKestrix::Script;
        else if (kind != QLatin1String("bin"))
            Reject(QStringLiteral("type"), QStringLiteral("must be \"bin\" or \"script\""));
    }
    bin.modified = static_cast<unsigned long>(Number(Required(object, QString(), QStringLiteral("modified"), holder),
                                                     QStringLiteral("modified"), 0, kMaxTime, true));
    const QJsonValue script = object.value(QStringLiteral("script"));
    if (!script.isUndefined()) {
        if (bin.type != CKestrix::Script)
            Reject(QStringLiteral("script"), QStringLiteral("is allowed only in a bin of type \"script\""));
        bin.script = Bounded(Text(script, QStringLiteral("script"), false), QStringLiteral("script"), kMaxScriptLength);
    }
    const QJsonValue mobs = object.value(QStringLiteral("mobs"));
    if (!mobs.isUndefined() && !mobs.isArray()) Reject(QStringLiteral("mobs"), QStringLiteral("must be an array"));
    const QJsonArray mobArray = mobs.toArray();
    // Comes before the loop, so that a list over the limit costs no conversion of its mobs.
    CheckCount(mobArray.size(), QStringLiteral("mobs"), kMaxMobsPerBin, "mobs");
    QSet<QString> seen;
    for (qsizetype i = 0; i < mobArray.size(); ++i) {
        const QString where = QStringLiteral("mobs[%1]").arg(i);
        bin.mobs.push_back(Mob(mobArray.at(i), where));
        // Compares canonical ids, so a second spelling of the same id is caught. The message names
        // the later of the two mobs.
        if (seen.contains(bin.mobs.back().smpteid))
            Reject(Field(where, "smpteid"),
                   QStringLiteral("repeats \"%1\"; a bin holds each mob once").arg(bin.mobs.back().smpteid));
        seen.insert(bin.mobs.back().smpteid);
    }
    return bin;
}

// The descriptor is closed by hand on each failure until QFile has taken it over; from then on the
// destructor of QFile closes it, also when an exception is thrown. A new early exit before that
// point needs its own close.
BinDescription ReadBinDescription(const QString& path) {
    // Opened without waiting (a FIFO would block the open) and checked on the
    // open file, so that nothing can be swapped in between.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        throw BinDescriptionError(QStringLiteral("cannot read it: ") + QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status;
    // A directory can be opened for reading and is turned away here, as are devices and FIFOs. A
    // failing fstat ends with the same message.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw BinDescriptionError(QStringLiteral("it is not a regular file"));
    }
    // Built once for the two size tests, the one before reading and the one after.
    const QString tooLarge = QStringLiteral("it is larger than %1 MiB, the most a bin description may hold")
                                 .arg(kMaxBinDescriptionBytes / (1024 * 1024));
    // Refuses a file already known to be too large before any of it is read; exactly 256 MiB is
    // still allowed.
    if (status.st_size > kMaxBinDescriptionBytes) {
        ::close(descriptor);
        throw BinDescriptionError(tooLarge);
    }
    QFile file;
    // AutoCloseHandle hands the descriptor to QFile, but only if the open succeeds, hence the
    // close in the failure branch.
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw BinDescriptionError(QStringLiteral("cannot read it: ") + file.errorString());
    }
    // Read one byte past the limit: a file that grows meanwhile is caught too.
    const QByteArray json = file.read(kMaxBinDescriptionBytes + 1);
    if (json.size() > kMaxBinDescriptionBytes) throw BinDescriptionError(tooLarge);
    // read reports a failure only by returning fewer bytes, so the error state is asked for
    // separately. Otherwise a partly read file would be reported as bad JSON.
    if (file.error() != QFileDevice::NoError)
        throw BinDescriptionError(QStringLiteral("cannot read it: ") + file.errorString());
    return ParseBinDescription(json);
}

// Uses the keys that ParseBinDescription accepts. Values go out as they are, so a caller that
// wants to read the result back must keep within the limits and the rules for ids and texts.
QByteArray WriteBinDescription(const BinDescription& bin) {
    QJsonObject object;
    object.insert(QStringLiteral("name"), bin.name);
    object.insert(QStringLiteral("type"),
                  bin.type == CKestrix::Script ? QStringLiteral("script") : QStringLiteral("bin"));
    // A double holds integers up to 2^53 exactly, so a 32-bit time survives the way through JSON
    // unchanged.
    object.insert(QStringLiteral("modified"), static_cast<double>(bin.modified));
    // The parser refuses this key outside script bins, so a script text in another bin is not
    // written.
    if (bin.type == CKestrix::Script) object.insert(QStringLiteral("script"), bin.script);
    QJsonArray mobs;
    for (const MobDescription& mob : bin.mobs) {
        QJsonObject mobObject;
        mobObject.insert(QStringLiteral("smpteid"), mob.smpteid);
        mobObject.insert(QStringLiteral("type"), static_cast<double>(mob.type));
        mobObject.insert(QStringLiteral("name"), mob.name);
        mobObject.insert(QStringLiteral("modified"), static_cast<double>(mob.modified));
        if (!mob.systemColumns.empty()) mobObject.insert(QStringLiteral("columns"), ColumnsObject(mob.systemColumns));
        if (!mob.customColumns.empty())
            mobObject.insert(QStringLiteral("customColumns"), ColumnsObject(mob.customColumns));
        // An empty list is omitted, which the parser reads back as no references. The "mobs"
        // array, in contrast, is written even when empty.
        if (!mob.refs.empty()) {
            QJsonArray refs;
            for (const MobReference& ref : mob.refs)
                refs.append(QJsonObject{{QStringLiteral("smpteid"), ref.smpteid},
                                        {QStringLiteral("offset"), ref.offset},
                                        {QStringLiteral("duration"), ref.duration}});
            mobObject.insert(QStringLiteral("refs"), refs);
        }
        mobs.append(mobObject);
    }
    object.insert(QStringLiteral("mobs"), mobs);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

}  // namespace kestrix_cli
