// kestrix init DB [--shared] [--language LANG]
#include "commands/commands.h"
#include "project/maintenance.h"

namespace kestrix_cli {

// Serves new and existing databases by the same path: Create mode accepts a missing file, and
// BringSchemaUp reports what it did through the SchemaOutcome printed at the end.
int RunInit(const QStringList& arguments) {
    CommandLine commandLine(QStringLiteral("init"),
                            QStringLiteral("Creates the search database, or upgrades it to the current schema, and "
                                           "prints its schema version."));
    commandLine.AddPositional(QStringLiteral("database"), QStringLiteral("The database file; created when missing."),
                              QStringLiteral("DB"));
    commandLine.AddDatabaseOptions();
    // Kept in a variable so that the later look-ups take the name from the option itself.
    const QCommandLineOption language(QStringLiteral("language"),
                                      QStringLiteral("Also set the project's phonetic indexing language."),
                                      QStringLiteral("language"));
    commandLine.AddOption(language);
    commandLine.AddOption(JsonOption());
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    // An empty value, as in "--language=", is refused before the Project is made, so wrong usage
    // leaves no new database file behind.
    if (commandLine.IsSet(language.names().first()) && commandLine.Value(language.names().first()).isEmpty())
        throw UsageError(QStringLiteral("--language needs a language name."));

    const DatabaseOptions options = ReadDatabaseOptions(commandLine, commandLine.Positionals().at(0));
    Project project(options, Project::Mode::Create);
    const SchemaOutcome outcome = BringSchemaUp(project);
    // Comes after the schema is up to date, as the setting is stored in the database. Without the
    // option this command leaves the language alone.
    if (commandLine.IsSet(language.names().first())) {
        std::string name = ToUtf8(commandLine.Value(language.names().first()));
        if (!project.Db().SetIndexingLanguage(name)) project.Fail(QStringLiteral("Cannot set the indexing language"));
    }
    if (commandLine.IsSet(QStringLiteral("json")))
        WriteJson(SchemaJson(options.path, outcome));
    else
        WriteOut(FormatSchemaOutcome(options.path, outcome));
    return kExitSuccess;
}

}  // namespace kestrix_cli
