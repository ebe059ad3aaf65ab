// kestrix search DB QUERY [--limit N] [--json]
#include "commands/commands.h"
#include "reports/script_search.h"


namespace kestrix_cli {

// Control runs in one pass: declare, parse, check the arguments, open the database, search, print.
// The limit and the query are checked before the Project is built, so a bad limit or a blank query
// is refused without touching the database.
int RunSearch(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("search"),
        QStringLiteral("Searches the text of the script bins (SQLite full-text query syntax: words, \"phrases\", "
                       "OR, prefix*) and lists the matching bins best first, with score and snippet. Case is folded for ASCII "
                       "letters only (the stored table's simple tokenizer): HARBOUR finds harbour, but an accented "
                       "capital letter does not find its small letter. "
                       "Exits with 1 when nothing matches, 2 for a malformed query."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file."), QStringLiteral("DB"));
    commandLine.AddPositional(QStringLiteral("query"), QStringLiteral("The full-text query."), QStringLiteral("QUERY"));
    commandLine.AddOption(QCommandLineOption(QStringLiteral("limit"),
                                             QStringLiteral("Show at most <n> bins (default 10)."), QStringLiteral("n"),
                                             QStringLiteral("10")));
    commandLine.AddOption(JsonOption());
    commandLine.AddDatabaseOptions();
    // A false return ends the command before the reads below, which index positionals 0 and 1
    // unchecked and so rely on both being there.
    if (!commandLine.Parse(arguments, 2, 2)) return kExitSuccess;
    const long long limit = ParseNumber(commandLine.Value(QStringLiteral("limit")), QStringLiteral("limit"), 1);
    const QString query = commandLine.Positionals().at(1);
    // Trimming serves this test alone: a query of blanks is refused, while any other goes to the
    // search with its spaces as typed.
    if (query.trimmed().isEmpty()) throw UsageError(QStringLiteral("The search query is empty."));

    Project project(ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0)), Project::Mode::Existing);
    std::vector<SearchHit> hits;
    try {
        // Only code 1 is turned into a usage error below; any other, such as SQLite's 5 for a busy
        // database, reaches the caller unchanged.
        hits = SearchScripts(project, query, limit);
    } catch (const DatabaseError& error) {
        // SQLite's plain error here is the full-text parser's: the query is
        // bad input, not a failure of the database.
        if (error.Code() != 1) throw;
        throw CommandError(FromUtf8(error.what()), kExitUsage);
    }
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(SearchJson(hits));
    else
        WriteOut(FormatSearch(query, hits));
    // Like grep: a script can tell "nothing found" from a match.
    return hits.empty() ? kExitNegative : kExitSuccess;
}

}  // namespace kestrix_cli
