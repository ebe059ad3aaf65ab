/*
 * Converts one bin between its JSON text and a BinDescription. Reading runs from the file bytes
 * through the JSON parser into ParseBinDescription, which passes values down to small helpers that
 * either return a converted value or throw BinDescriptionError with the path of the field. The
 * first fault therefore ends the parse, and a caller gets a complete description or an exception.
 * Writing goes the other way and builds the same keys without checking the values. The functions
 * share no state; the path strings handed down are the only context.
 */
#include "bin_description.h"

#include "printable.h"
#include "smpte_id.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <cmath>

namespace kestrix_cli {
namespace {

constexpr double kMaxTime = 4294967295.0;  // modified times are unsigned 32-bit seconds
// The largest signed 32-bit value, so that the cast to long in Mob fits even where long has 32
// bits.
constexpr double kMaxMobType = 2147483647.0;

// Does not return, so callers carry on after it without an else. The path can hold keys taken from
// the input, hence Printable. Both texts go into one arg call, which fills them in a single pass,
// so a "%2" inside a key is not replaced.
[[noreturn]] void Reject(const QString& field, const QString& problem) {
    throw BinDescriptionError(QStringLiteral("%1 %2").arg(Printable(field), problem));
}

// Builds the path shown in messages: "mobs[2]" and "name" give "mobs[2].name". The top-level
// object has an empty parent, and its keys stand alone.
QString Field(const QString& parent, const QString& key) {
    return parent.isEmpty() ? key : parent + QLatin1Char('.') + key;
}

// Only keys that are looked up by name get read, so without this check a misspelt optional key
// such as "colums" would be dropped in silence. A new field must be added to the allowed list as
// well as to the code that reads it.
void CheckKeys(const QJsonObject& object, const QString& where, std::initializer_list<const char*> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* key : allowed) known = known || it.key() == QLatin1String(key);
        if (!known) Reject(Field(where, it.key()), QStringLiteral("is not a known field"));
    }
}

// An undefined value is not a string and is refused too, so callers with an optional field test
// for undefined first. Required here means not empty, not merely present.
QString Text(const QJsonValue& value, const QString& field, bool required) {
    if (!value.isString()) Reject(field, QStringLiteral("must be a string"));
    const QString text = value.toString();
    if (required && text.isEmpty()) Reject(field, QStringLiteral("must not be empty"));
    // The library takes texts up to their first NUL; refuse what it would cut.
    if (text.contains(QChar(0))) Reject(field, QStringLiteral("must not contain a NUL character"));
    return text;
}

double Number(const QJsonValue& value, const QString& field, double minimum, double maximum, bool whole) {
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
    // An empty result means that the id was not accepted; the reason is then taken from problem.
    const QString canonical = CanonicalSmpteId(Text(value, field, true), &problem);
    if (canonical.isEmpty()) Reject(field, QStringLiteral("is not %1: %2").arg(SmpteIdRule(), problem));
    return canonical;
}

// The result refers to holder, not to the object, and changes with the next call that uses the
// same holder. A JSON null is not undefined: it passes here and fails in the type check of the
// caller.
const QJsonValue& Required(const QJsonObject& object, const QString& where, const QString& key, QJsonValue& holder) {
    holder = object.value(key);
    if (holder.isUndefined()) Reject(Field(where, key), QStringLiteral("is missing"));
    return holder;
}

std::vector<std::pair<QString, QString>> Columns(const QJsonValue& value, const QString& field) {
    std::vector<std::pair<QString, QString>> columns;
    // An absent field and an empty object both end as an empty list.
    if (value.isUndefined()) return columns;
    if (!value.isObject()) Reject(field, QStringLiteral("must be an object of column names and string values"));
    const QJsonObject object = value.toObject();
    // QJsonObject iterates in key order, so the columns come out sorted by name rather than in the
    // order of the text.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString column = Field(field, it.key());
        // Reported on the parent, because the path of a nameless column would just end in a dot.
        if (it.key().isEmpty()) Reject(field, QStringLiteral("has a column without a name"));
        if (it.key().contains(QChar(0))) Reject(column, QStringLiteral("must not contain a NUL character"));
        columns.emplace_back(it.key(), Text(it.value(), column, false));
    }
    return columns;
}

MobReference Reference(const QJsonValue& value, const QString& where) {
    if (!value.isObject()) Reject(where, QStringLiteral("must be an object"));
    const QJsonObject object = value.toObject();
    CheckKeys(object, where, {"smpteid", "offset", "duration"});
    // One holder is enough: each value is converted into its member before the next statement
    // fills the holder again.
    QJsonValue holder;
    MobReference ref;
    ref.smpteid = SmpteId(Required(object, where, QStringLiteral("smpteid"), holder), Field(where, "smpteid"));
    // Offset and duration may have fractions, unlike the modified times, so whole is false.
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
    // Number has confirmed range and wholeness before the cast; converting a double that does not
    // fit the integer type would be undefined behaviour.
    mob.type = static_cast<long>(
        Number(Required(object, where, QStringLiteral("type"), holder), Field(where, "type"), 0, kMaxMobType, true));
    mob.name = Text(Required(object, where, QStringLiteral("name"), holder), Field(where, "name"), true);
    mob.modified = static_cast<unsigned long>(Number(Required(object, where, QStringLiteral("modified"), holder),
                                                     Field(where, "modified"), 0, kMaxTime, true));
    // Both column fields are optional: a missing key gives an undefined value, which Columns turns
    // into an empty list.
    mob.systemColumns = Columns(object.value(QStringLiteral("columns")), Field(where, "columns"));
    mob.customColumns = Columns(object.value(QStringLiteral("customColumns")), Field(where, "customColumns"));
    const QJsonValue refs = object.value(QStringLiteral("refs"));
    if (!refs.isUndefined() && !refs.isArray()) Reject(Field(where, "refs"), QStringLiteral("must be an array"));
    // For an undefined value toArray gives an empty array, so a mob without refs skips the loop.
    const QJsonArray refArray = refs.toArray();
    for (qsizetype i = 0; i < refArray.size(); ++i)
        mob.refs.push_back(Reference(refArray.at(i), QStringLiteral("%1.refs[%2]").arg(where).arg(i)));
    return mob;
}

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
    for (const auto& column : columns) object.insert(column.first, column.second);
    return object;
}

}  // namespace

// toStdString encodes as UTF-8, so what() has to be read as UTF-8.
BinDescriptionError::BinDescriptionError(const QString& message) : std::runtime_error(message.toStdString()) {}

BinDescription ParseBinDescription(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw BinDescriptionError(
            QStringLiteral("bad JSON at %1: %2").arg(Position(json, parseError.offset), parseError.errorString()));
    // Without this test an array at the top would become an empty object and be reported as a
    // missing name.
    if (!document.isObject()) throw BinDescriptionError(QStringLiteral("the JSON document must be an object"));
    const QJsonObject object = document.object();
    CheckKeys(object, QString(), {"name", "type", "modified", "script", "mobs"});

    QJsonValue holder;
    BinDescription bin;
    bin.name = Text(Required(object, QString(), QStringLiteral("name"), holder), QStringLiteral("name"), true);
    // The type is settled before the script is looked at, because the script check depends on it.
    // An absent type keeps the default of the struct.
    const QJsonValue type = object.value(QStringLiteral("type"));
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
    // Presence alone counts: even an empty script is refused in a bin that is not a script bin.
    if (!script.isUndefined()) {
        if (bin.type != CKestrix::Script)
            Reject(QStringLiteral("script"), QStringLiteral("is allowed only in a bin of type \"script\""));
        bin.script = Text(script, QStringLiteral("script"), false);
    }
    const QJsonValue mobs = object.value(QStringLiteral("mobs"));
    if (!mobs.isUndefined() && !mobs.isArray()) Reject(QStringLiteral("mobs"), QStringLiteral("must be an array"));
    const QJsonArray mobArray = mobs.toArray();
    // Holds canonical ids, so two spellings of one id within a bin are found to be the same mob.
    QSet<QString> seen;
    for (qsizetype i = 0; i < mobArray.size(); ++i) {
        const QString where = QStringLiteral("mobs[%1]").arg(i);
        bin.mobs.push_back(Mob(mobArray.at(i), where));
        if (seen.contains(bin.mobs.back().smpteid))
            Reject(Field(where, "smpteid"),
                   QStringLiteral("repeats \"%1\"; a bin holds each mob once").arg(bin.mobs.back().smpteid));
        seen.insert(bin.mobs.back().smpteid);
    }
    return bin;
}

// The messages say "it" and do not give the path, so the caller has to name the file.
BinDescription ReadBinDescription(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BinDescriptionError(QStringLiteral("cannot read it: ") + file.errorString());
    return ParseBinDescription(file.readAll());
}

// The inverse of ParseBinDescription. It checks nothing, so a description built in code must
// already keep the parser's rules if it is to be read back.
QByteArray WriteBinDescription(const BinDescription& bin) {
    QJsonObject object;
    object.insert(QStringLiteral("name"), bin.name);
    object.insert(QStringLiteral("type"),
                  bin.type == CKestrix::Script ? QStringLiteral("script") : QStringLiteral("bin"));
    object.insert(QStringLiteral("modified"), static_cast<double>(bin.modified));
    // Written for script bins only, since the parser refuses the key in any other bin.
    if (bin.type == CKestrix::Script) object.insert(QStringLiteral("script"), bin.script);
    QJsonArray mobs;
    for (const MobDescription& mob : bin.mobs) {
        QJsonObject mobObject;
        mobObject.insert(QStringLiteral("smpteid"), mob.smpteid);
        mobObject.insert(QStringLiteral("type"), static_cast<double>(mob.type));
        mobObject.insert(QStringLiteral("name"), mob.name);
        mobObject.insert(QStringLiteral("modified"), static_cast<double>(mob.modified));
        // Empty lists are left out; the parser reads an absent key as an empty list, so nothing is
        // lost.
        if (!mob.systemColumns.empty()) mobObject.insert(QStringLiteral("columns"), ColumnsObject(mob.systemColumns));
        if (!mob.customColumns.empty())
            mobObject.insert(QStringLiteral("customColumns"), ColumnsObject(mob.customColumns));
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
    // The keys appear in sorted order, whatever the order of the inserts above.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

}  // namespace kestrix_cli
