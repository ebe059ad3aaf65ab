/*
 * Gives the commands their common ground: error types, UTF-8 conversion, output to stdout and
 * stderr, and option parsing around Qt's command line parser. A command sets up a CommandLine with
 * its options and positionals, calls Parse, and reads the values only if that returns true. Bad
 * input is thrown as UsageError.
 */
#include "cli.h"

#include "printable.h"

#include <QCoreApplication>

#include <cstdio>

namespace kestrix_cli {

UsageError::UsageError(const QString& sentence) : std::runtime_error(ToUtf8(sentence)) {}

CommandError::CommandError(const QString& sentence) : std::runtime_error(ToUtf8(sentence)) {}

// Passes the length along, so a zero byte inside the text does not cut it short.
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// Flushes at once, so the text is not held in the stdio buffer while the command goes on working.
void WriteOut(const QString& text) {
    const QByteArray bytes = PrintableLines(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Takes a bare sentence: the program name in front and the newline at the end are added here,
// after Printable has treated the sentence.
void WriteError(const QString& sentence) {
    const QByteArray bytes = QStringLiteral("kestrix: %1\n").arg(Printable(sentence)).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

CommandLine::CommandLine(const QString& command, const QString& description) : m_command(command) {
    m_parser.setApplicationDescription(description);
    m_parser.addHelpOption();
}

void CommandLine::AddPositional(const QString& name, const QString& description, const QString& syntax) {
    m_parser.addPositionalArgument(name, description, syntax);
}

void CommandLine::AddOption(const QCommandLineOption& option) { m_parser.addOption(option); }

namespace {

QCommandLineOption SharedOption() {
    return QCommandLineOption(QStringLiteral("shared"),
                              QStringLiteral("The database is on shared storage: take every lock through its "
                                             "\".dbsync\" marker file. Use it on every command for such a file."));
}

QCommandLineOption LockTimeoutOption() {
    return QCommandLineOption(QStringLiteral("lock-timeout"),
                              QStringLiteral("Give up waiting for a locked database after <seconds> (default 60)."),
                              QStringLiteral("seconds"), QStringLiteral("60"));
}

}  // namespace

void CommandLine::AddDatabaseOptions() {
    AddOption(SharedOption());
    AddOption(LockTimeoutOption());
}

// Returns false when help was asked for and printed, in which case the command has nothing left to
// do. A negative maximum means any number of positionals.
bool CommandLine::Parse(const QStringList& arguments, int minimum, int maximum) {
    // The parser takes the first entry for the program name, hence the extra "kestrix". parse()
    // reports errors to the caller, where process() would end the program.
    if (!m_parser.parse(QStringList{QStringLiteral("kestrix")} + arguments)) throw UsageError(m_parser.errorText());
    // Comes before the counting, so "--help" works without the required arguments.
    if (m_parser.isSet(QStringLiteral("help"))) {
        // The parser names the program by its path; name the tool and the command.
        QString help = m_parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        if (help.startsWith(usage))
            help.replace(usage.size(), help.indexOf(QLatin1Char(' '), usage.size()) - usage.size(),
                         QStringLiteral("kestrix ") + m_command);
        WriteOut(help);
        return false;
    }
    const qsizetype count = m_parser.positionalArguments().size();
    if (count < minimum) throw UsageError(QStringLiteral("%1 needs more arguments.").arg(m_command));
    // Positions count from 0, so maximum is also the index of the first surplus argument, the one
    // the message names.
    if (maximum >= 0 && count > maximum)
        throw UsageError(QStringLiteral("%1 got an unexpected argument: \"%2\".")
                             .arg(m_command, m_parser.positionalArguments().at(maximum)));
    return true;
}

bool CommandLine::IsSet(const QString& name) const { return m_parser.isSet(name); }

QString CommandLine::Value(const QString& name) const { return m_parser.value(name); }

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

long long ParseNumber(const QString& value, const QString& option, long long minimum) {
    bool ok = false;
    const long long number = value.toLongLong(&ok);
    // ok is false for empty text, trailing characters and numbers too large for long long. In the
    // message the value is filled in last, so that a "%1" typed by the user is not taken for a
    // placeholder.
    if (!ok || number < minimum)
        throw UsageError(QStringLiteral("--%1 needs a whole number of at least %2, not \"%3\".")
                             .arg(option)
                             .arg(minimum)
                             .arg(value));
    return number;
}

IndexerName ParseIndexerName(const QString& text) {
    // Empty pieces are skipped, so "studio-a/phonetic/" still gives two, while "studio-a" and
    // "a/b/c" are refused.
    const QStringList pieces = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        throw UsageError(
            QStringLiteral("--indexer needs a name of the form host/name, such as studio-a/phonetic, not \"%1\".")
                .arg(text));
    return IndexerName{pieces.at(0), pieces.at(1)};
}

}  // namespace kestrix_cli
