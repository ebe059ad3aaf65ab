/*
 * Gives the subcommands one way to read their arguments, print and fail. A command builds a
 * CommandLine, declares what it takes and calls Parse; each declared item goes both to the Qt
 * parser, which reads the arguments, and to m_declaration, from which help and error texts are
 * made. Describe reuses that path by running the command with --help and diverting the declaration
 * through g_described. Output passes through WriteOut or WriteStderrLine, which escape control
 * characters first. The first stdout error, the verbose switch and g_described are plain
 * process-wide variables without locking.
 */
#include "cli/cli.h"

#include "cli/help_text.h"
#include "cli/printable.h"
#include "cli/service_manager.h"
#include "cli/suggestion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace kestrix_cli {

// std::runtime_error holds bytes, so the sentence is stored as UTF-8; FromUtf8 on what() gives it
// back.
UsageError::UsageError(const QString& sentence) : std::runtime_error(ToUtf8(sentence)) {}

CommandError::CommandError(const QString& sentence, int exitCode)
    : std::runtime_error(ToUtf8(sentence)), m_exitCode(exitCode) {}

const std::vector<ExitCodeInfo>& ExitCodes() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // ExitCodeName takes the first row with a matching number.
    static const std::vector<ExitCodeInfo> codes = {
        {kExitSuccess, "ok", "success"},
        {kExitNegative, "negative",
         "nothing found (search), not safe (check-storage), or some bins, clips or queued files failed"},
        {kExitUsage, "usage", "wrong usage or bad input: an unknown option, a malformed value or query"},
        {kExitNoProject, "no-project", "no database at the path, or a file that is not a project's database"},
        {kExitLocked, "locked", "the database stayed locked for the whole --lock-timeout"},
        {kExitStorage, "storage",
         "the storage refused: a full disk, a read-only or failing file system, a refused change marker"},
        {kExitFailure, "failed", "any other failure"},
        {kExitInterrupted, "interrupted",
         "stopped by a signal: 128 plus its number (129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 141 SIGPIPE, 143 SIGTERM)"},
    };
    return codes;
}

QString ExitCodeName(int code) {
    // Tested before the table because only 128 has a row: 130 would otherwise fall through to
    // "failed".
    if (code >= kExitInterrupted) return QStringLiteral("interrupted");
    for (const ExitCodeInfo& info : ExitCodes())
        if (info.number == code) return QLatin1String(info.name);
    // A number without a row, such as 9, gets the same name as kExitFailure.
    return QStringLiteral("failed");
}

QString FromUtf8(const std::string& text) {
    // The size is passed along, so a zero byte inside text does not cut it short.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

namespace {

// 0 means that no write has failed so far; WriteOut sets it at most once.
int g_stdoutError = 0;

}  // namespace

void WriteOut(const QString& text) {
    const QByteArray bytes = PrintableLines(text).toUtf8();
    // fwrite may merely fill the buffer, so a full disk can first show in fflush. Flushing on each
    // call brings such a failure out here, while it can still affect the exit code.
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) !=
            static_cast<size_t>(bytes.size()) ||
        std::fflush(stdout) != 0) {
        // EIO stands in when errno is 0, since a stored 0 would read as success. Later failures
        // leave the first value alone.
        if (g_stdoutError == 0) g_stdoutError = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
    }
}

int StdoutError() { return g_stdoutError; }

QJsonObject Versioned(QJsonObject object) {
    // object is a copy, so the caller's own stays unchanged; a "version" member already in it is
    // replaced.
    object.insert(QStringLiteral("version"), kJsonVersion);
    return object;
}

void WriteJson(const QJsonValue& document) {
    // An array goes out without a version, having no place for a member. Anything else is taken as
    // an object, so a null value prints as an object holding just "version".
    const QJsonDocument json =
        document.isArray() ? QJsonDocument(document.toArray()) : QJsonDocument(Versioned(document.toObject()));
    WriteOut(QString::fromUtf8(json.toJson(QJsonDocument::Indented)));
}

namespace {

void WriteStderrLine(Priority priority, const QString& sentence) {
    // Printable escapes line breaks too, which keeps the message on one line whatever file name or
    // value it quotes. The prefix and the final newline are added outside it and so stay intact.
    const QByteArray bytes =
        PriorityPrefix(priority) + QStringLiteral("kestrix: %1\n").arg(Printable(sentence)).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

void WriteError(const QString& sentence) { WriteStderrLine(Priority::Error, sentence); }

void WriteWarning(const QString& sentence) { WriteStderrLine(Priority::Warning, QStringLiteral("warning: ") + sentence); }

namespace {

bool g_verbose = false;
// While CommandLine::Describe runs a command: where its declaration goes.
CommandDeclaration* g_described = nullptr;

// Parse adds this option itself, so commands do not declare it. The long name comes last, as in
// every option with two names here.
QCommandLineOption HelpOption() {
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
}

}  // namespace

void SetVerbose(bool verbose) { g_verbose = verbose; }

bool Verbose() { return g_verbose; }

void Trace(const QString& step) {
    if (g_verbose) WriteStderrLine(Priority::Info, step);
}

// The texts go to m_declaration alone: CommandHelp lays out the help, and the Qt parser's own help
// is not used.
CommandLine::CommandLine(const QString& command, const QString& description) {
    m_declaration.command = command;
    m_declaration.description = description;
}

// The order of the calls matters: Parse names missing arguments by their index in this list.
void CommandLine::AddPositional(const QString& name, const QString& description, const QString& syntax) {
    m_parser.addPositionalArgument(name, description, syntax);
    m_declaration.arguments.push_back(ArgumentDeclaration{name, description, syntax.isEmpty() ? name : syntax});
}

void CommandLine::AddOption(const QCommandLineOption& option) {
    m_parser.addOption(option);
    // Only the first default value is kept; an option without one gets an empty string.
    m_declaration.options.push_back(OptionDeclaration{option.names(), option.valueName(), option.description(),
                                                      option.defaultValues().value(0), false});
}

void CommandLine::AddRequiredOption(const QCommandLineOption& option) {
    // AddOption has just appended the declaration, so back() is this option. Parse and UsageLine
    // print its value name in angle brackets, so it should take a value.
    AddOption(option);
    m_declaration.options.back().required = true;
}

namespace {

QCommandLineOption SharedOption() {
    return QCommandLineOption(QStringLiteral("shared"),
                              QStringLiteral("The database is on shared storage: take every lock through its "
                                             "\".dbsync\" marker file. \"init --shared\" creates the marker; a database with a marker beside it is "
                                             "opened so without the option, and the tool says so once on stderr."));
}

// The default stands twice, in the description and as the value; change both together.
QCommandLineOption LockTimeoutOption() {
    return QCommandLineOption(QStringLiteral("lock-timeout"),
                              QStringLiteral("Give up waiting for a locked database after <seconds> (default 60)."),
                              QStringLiteral("seconds"), QStringLiteral("60"));
}

QCommandLineOption VerboseOption() {
    return QCommandLineOption(
        QStringLiteral("verbose"),
        QStringLiteral("Say on stderr each step the tool takes: files read, bins, clips, programs run, waits."));
}

}  // namespace

void CommandLine::AddDatabaseOptions() {
    AddOption(SharedOption());
    AddOption(LockTimeoutOption());
    AddOption(VerboseOption());
}

CommandDeclaration CommandLine::Describe(int (*run)(const QStringList& arguments)) {
    CommandDeclaration declared;
    // Points at a local variable, so it must be reset on both ways out; a later --help would
    // otherwise write to a dead object. Calls cannot be nested, as there is one pointer.
    g_described = &declared;
    try {
        // The command has to reach Parse without doing any work first, and must stop when Parse
        // returns false. If it never gets there, the returned declaration is empty.
        run(QStringList{QStringLiteral("--help")});
    } catch (...) {
        g_described = nullptr;
        throw;
    }
    g_described = nullptr;
    return declared;
}

bool CommandLine::Parse(const QStringList& arguments, int minimum, int maximum) {
    const QCommandLineOption help = HelpOption();
    // Added here so that --help ends the option list. Call Parse once per object, as a second call
    // would declare it again.
    m_parser.addOption(help);
    m_declaration.options.push_back(OptionDeclaration{help.names(), QString(), help.description(), QString(), false});
    // The Qt parser skips the first entry as the program's name, hence "kestrix" in front. Unlike
    // process(), parse() returns on errors instead of ending the program. An unknown option is
    // refused here even when --help is also given.
    if (!m_parser.parse(QStringList{QStringLiteral("kestrix")} + arguments)) {
        const QStringList unknown = m_parser.unknownOptionNames();
        // Other errors, such as an option lacking its value, carry no unknown name, so Qt's own
        // text is used.
        if (unknown.isEmpty()) throw UsageError(m_parser.errorText());
        QStringList known;
        for (const OptionDeclaration& option : m_declaration.options)
            for (const QString& name : option.names)
                if (name.size() > 1) known << name;
        const QString given = unknown.first();
        const QString dashes = given.size() == 1 ? QStringLiteral("-") : QStringLiteral("--");
        throw UsageError(
            QStringLiteral("%1 has no option \"%2%3\".%4")
                .arg(m_declaration.command, dashes, given, DidYouMean(given, known, QStringLiteral("--"))));
    }
    // Comes before the checks for required options and arguments, so --help works alone; Describe
    // depends on that.
    if (m_parser.isSet(help)) {
        if (g_described)
            *g_described = m_declaration;
        else
            WriteOut(CommandHelp(m_declaration, TerminalColumns(STDOUT_FILENO)));
        return false;
    }
    for (const OptionDeclaration& option : m_declaration.options)
        if (option.required && !m_parser.isSet(option.names.last()))
            throw UsageError(QStringLiteral("%1 needs --%2 <%3>.")
                                 .arg(m_declaration.command, option.names.last(), option.valueName));
    const qsizetype count = m_parser.positionalArguments().size();
    if (count < minimum) {
        QStringList missing;
        // Lists only the arguments not given: with a minimum of 2 and one present, it starts at
        // index 1. The second bound covers a minimum above the number declared.
        for (qsizetype i = count; i < minimum && i < qsizetype(m_declaration.arguments.size()); ++i)
            missing << m_declaration.arguments.at(i).syntax;
        const QString needed = missing.join(QStringLiteral(" and "));
        // A syntax such as "FILE..." already ends in a dot, so no further one is added.
        throw UsageError(QStringLiteral("%1 needs %2%3")
                             .arg(m_declaration.command, needed,
                                  needed.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
    }
    // Index maximum is the first surplus argument: with a maximum of 1, "a b" reports "b".
    if (maximum >= 0 && count > maximum)
        throw UsageError(QStringLiteral("%1 got an unexpected argument: \"%2\".")
                             .arg(m_declaration.command, m_parser.positionalArguments().at(maximum)));
    return true;
}

// This and the next three read what Parse left in m_parser, so call them after it.
bool CommandLine::IsSet(const QString& name) const { return m_parser.isSet(name); }

// The last value when the option was repeated, and its default when it was not given.
QString CommandLine::Value(const QString& name) const { return m_parser.value(name); }

QStringList CommandLine::Values(const QString& name) const { return m_parser.values(name); }

QStringList CommandLine::Positionals() const { return m_parser.positionalArguments(); }

QCommandLineOption QuietOption() {
    return QCommandLineOption({QStringLiteral("q"), QStringLiteral("quiet")},
                              QStringLiteral("No progress bar and no per-item lines."));
}

QCommandLineOption JsonOption() {
    return QCommandLineOption(QStringLiteral("json"), QStringLiteral("Print the result as one JSON document."));
}

QCommandLineOption IndexerOption() {
    return QCommandLineOption(QStringLiteral("indexer"),
                              QStringLiteral("Work as the indexer <host/name>, for example studio-a/phonetic."),
                              QStringLiteral("host/name"));
}

QString Count(long long number, const QString& one, const QString& many) {
    return QStringLiteral("%1 %2").arg(number).arg(number == 1 ? one : many);
}

long long ParseNumber(const QString& value, const QString& option, long long minimum) {
    bool ok = false;
    const long long number = value.toLongLong(&ok);
    // ok is false for empty text, for "5x" and for numbers beyond 64 bits. The user's value is
    // filled in last, so a "%1" inside it is not taken for a placeholder.
    if (!ok || number < minimum)
        throw UsageError(QStringLiteral("--%1 needs a whole number of at least %2, not \"%3\".")
                             .arg(option)
                             .arg(minimum)
                             .arg(value));
    return number;
}

qint64 ParseDuration(const QString& value, const QString& option, bool zeroAllowed) {
    static const QRegularExpression form(QStringLiteral("^\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(s|min|m|h)?\\s*$"));
    const QRegularExpressionMatch match = form.match(value);
    // Up to a year: anything longer is a typing error, and would overflow.
    constexpr double kLongestSeconds = 366.0 * 24 * 3600;
    // -1 marks text that does not match; its unit is then empty, so the value stays negative and
    // is refused below. "1.5h" becomes 5400 seconds, then 5400000 milliseconds.
    double seconds = match.hasMatch() ? match.captured(1).toDouble() : -1;
    const QString unit = match.captured(2);
    if (unit == QLatin1String("h")) seconds *= 3600;
    if (unit == QLatin1String("min") || unit == QLatin1String("m")) seconds *= 60;
    const qint64 milliseconds = seconds < 0 ? -1 : static_cast<qint64>(seconds * 1000 + 0.5);
    // The last condition refuses a value that rounds down to nothing: "0.0001" gives 0
    // milliseconds and must not pass for "none", even where zero is allowed.
    if (milliseconds < 0 || seconds > kLongestSeconds || (milliseconds == 0 && !zeroAllowed) ||
        (milliseconds == 0 && seconds != 0))
        throw UsageError(QStringLiteral("--%1 needs a duration such as 90s, 15min or 4h%2, not \"%3\".")
                             .arg(option, zeroAllowed ? QStringLiteral(" (0 for none)") : QString(), value));
    return milliseconds;
}

IndexerName ParseIndexerName(const QString& text) {
    // Extra slashes are harmless: "/studio-a//phonetic/" gives the same two pieces as
    // "studio-a/phonetic", while "a/b/c" gives three and is refused.
    const QStringList pieces = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        throw UsageError(
            QStringLiteral("--indexer needs a name of the form host/name, such as studio-a/phonetic, not \"%1\".")
                .arg(text));
    return IndexerName{pieces.at(0), pieces.at(1)};
}

}  // namespace kestrix_cli
