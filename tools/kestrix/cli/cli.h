// What every subcommand of the kestrix tool shares: its exit codes, the two
// kinds of error, the output streams and the options that several commands
// take.
#pragma once

#include "cli/command_declaration.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix_cli {

// The exit codes, for scripts to tell the outcomes apart; ExitCodes() lists
// them with their stable names, for the help, the manual page and --json.
constexpr int kExitSuccess = 0;
constexpr int kExitNegative = 1;   // nothing found, not safe, some items failed
constexpr int kExitUsage = 2;      // wrong usage or bad input
constexpr int kExitNoProject = 3;  // no database, or not a project's
constexpr int kExitLocked = 4;     // still locked after the wait
constexpr int kExitStorage = 5;    // the storage refused a read or a write
constexpr int kExitFailure = 6;    // any other failure
// Interrupted: 128 plus the signal's number.
constexpr int kExitInterrupted = 128;

struct ExitCodeInfo {
    int number;
    const char* name;     // stable, for --json
    const char* meaning;  // for the help and the manual page
};
const std::vector<ExitCodeInfo>& ExitCodes();
// The stable name of an exit code ("interrupted" for 128 and above).
QString ExitCodeName(int code);

// Wrong usage (exit code 2): an unknown option, a missing argument, a
// malformed value. The message is one sentence without the program name.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& sentence);
};

// A failure, described by one sentence that carries the library's own text
// where the library reported the failure, with the exit code it ends with.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const QString& sentence, int exitCode = kExitFailure);
    int ExitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

QString FromUtf8(const std::string& text);
std::string ToUtf8(const QString& text);

// --verbose: Trace writes "kestrix: <step>" on stderr for each step the
// tool takes (files, bins, clips, waits) once verbose output is switched on.
void SetVerbose(bool verbose);
bool Verbose();
void Trace(const QString& step);

// stdout, as given, UTF-8. A failed write does not end the command, which
// may have an outcome to record first; StdoutError() keeps the errno of the
// first one for its exit code.
void WriteOut(const QString& text);
int StdoutError();
// The form of every JSON object the tool prints, on stdout and from its
// dashboard alike, under the member "version" at its top level (docs/json.md
// lists the members). A reader checks it first: a member that changes its
// meaning or form raises it, a member added does not.
constexpr int kJsonVersion = 1;
QJsonObject Versioned(QJsonObject object);
// The one JSON document of --json on stdout, indented, with a final newline;
// an object carries "version".
void WriteJson(const QJsonValue& document);
// One line "kestrix: <sentence>" on stderr, in the journal an error.
void WriteError(const QString& sentence);
// One line "kestrix: warning: <sentence>", in the journal a warning.
void WriteWarning(const QString& sentence);

// The parser of one subcommand: its options, positional arguments, --help.
class CommandLine {
public:
    CommandLine(const QString& command, const QString& description);
    void AddPositional(const QString& name, const QString& description, const QString& syntax = QString());
    void AddOption(const QCommandLineOption& option);
    // An option without which the command cannot run; marked in the help.
    void AddRequiredOption(const QCommandLineOption& option);
    // --shared, --lock-timeout and --verbose, which ReadDatabaseOptions reads back.
    void AddDatabaseOptions();
    // Parses arguments (the command name first). False when --help was asked
    // for and printed. Throws UsageError for unknown options (with the
    // nearest known one), a missing required option and a count of
    // positional arguments outside [minimum, maximum] (-1: no maximum).
    bool Parse(const QStringList& arguments, int minimum, int maximum);
    bool IsSet(const QString& name) const;
    QString Value(const QString& name) const;
    // Every value of an option given more than once.
    QStringList Values(const QString& name) const;
    QStringList Positionals() const;
    QString Command() const { return m_declaration.command; }
    const CommandDeclaration& Declaration() const { return m_declaration; }

    // The declaration of the command that run parses: run is called with
    // --help while the declaration is captured instead of printed.
    static CommandDeclaration Describe(int (*run)(const QStringList& arguments));

private:
    CommandDeclaration m_declaration;
    QCommandLineParser m_parser;
};

// Options shared by several commands.
QCommandLineOption QuietOption();
QCommandLineOption JsonOption();
QCommandLineOption IndexerOption();

// "1 bin file", "3 bin files".
QString Count(long long number, const QString& one, const QString& many);

// A whole number of at least minimum given to an option; UsageError otherwise.
long long ParseNumber(const QString& value, const QString& option, long long minimum);

// A duration given to an option: a number with "s", "min" or "h" after it
// (seconds when bare), such as "90s", "15min", "4h"; 0 when zero is allowed.
// In milliseconds; UsageError for anything else.
qint64 ParseDuration(const QString& value, const QString& option, bool zeroAllowed);

// 'hostName/indexerName', split as the library splits it: at every '/',
// empty pieces dropped, exactly two left.
struct IndexerName {
    QString host;
    QString indexer;
    QString Text() const { return host + QLatin1Char('/') + indexer; }
};
IndexerName ParseIndexerName(const QString& text);

}  // namespace kestrix_cli
