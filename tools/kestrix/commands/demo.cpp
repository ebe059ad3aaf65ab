// kestrix demo [DIR]
#include "bins/bin_indexing.h"
#include "bins/demo_bins.h"
#include "cli/output_file.h"
#include "cli/stop_signal.h"
#include "commands/commands.h"
#include "project/maintenance.h"
#include "reports/script_search.h"
#include "reports/status_report.h"
#include "service/work_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>

namespace kestrix_cli {
namespace {

// Two minutes for each service, counted from the moment its own wait begins. The second service
// can therefore run for up to four minutes in all when the first uses up its share.
constexpr int kServiceMilliseconds = 120000;
// The longest a wait goes on before the stop signals are looked at again.
constexpr int kStopCheckMilliseconds = 50;
const char* const kSearchQuery = "harbour";

// Picks the project's directory as an absolute path without creating it. A named directory may be
// missing or empty; without a name, the first free default name in the current directory is taken.
QString ChooseDirectory(const QStringList& positionals) {
    if (!positionals.isEmpty()) {
        const QDir dir(positionals.first());
        if (dir.exists() && !dir.isEmpty())
            throw CommandError(QStringLiteral("\"%1\" is not empty; name a new directory for the demo project.")
                                   .arg(positionals.first()),
                               kExitUsage);
        return QDir(positionals.first()).absolutePath();
    }
    QString name = QStringLiteral("kestrix-demo");
    // With kestrix-demo and kestrix-demo-2 present, n = 2 gives the second name, n = 3 gives
    // kestrix-demo-3, and the loop ends there because that name is free.
    for (int n = 2; QFileInfo::exists(name); ++n) name = QStringLiteral("kestrix-demo-%1").arg(n);
    return QDir(name).absolutePath();
}

// Writes one file per bin and returns the paths in the order of the bins, so files[i] describes
// bins[i]. RunDemo relies on this when it rewrites the file of a single bin.
QStringList WriteBinFiles(const QString& dir, const std::vector<BinDescription>& bins) {
    QStringList files;
    // mkpath also creates missing parents, so this call makes the project directory itself, which
    // must exist before SQLite can create project.db in it.
    QDir().mkpath(dir);
    for (size_t i = 0; i < bins.size(); ++i) {
        // Numbers start at 1 and are padded to three digits: bins[0] goes to 001.json and bins[4]
        // to 005.json.
        const QString path = QStringLiteral("%1/%2.json").arg(dir).arg(i + 1, 3, 10, QLatin1Char('0'));
        WriteOutputFile(path, WriteBinDescription(bins[i]));
        files << path;
    }
    return files;
}

// The story of the demo: on stdout, or on stderr when stdout carries --json.
bool g_storyOnStderr = false;

// With --json, stdout has to hold a single JSON document, so the story must go through here and
// not straight to WriteOut.
void Say(const QString& text) {
    if (g_storyOnStderr) {
        const QByteArray bytes = text.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    } else {
        WriteOut(text);
    }
}

// Two index services of two hosts, each a process of this tool, sharing the file.
void RunTwoServices(const QString& database) {
    // If an error is thrown while the second service still runs, the QProcess destructor kills it
    // and waits for its end, so no service outlives this function.
    QProcess services[2];
    const QString indexers[2] = {QStringLiteral("demo-host-a/phonetic"), QStringLiteral("demo-host-b/phonetic")};
    for (int i = 0; i < 2; ++i) {
        // A service's errors appear at once on the demo's own stderr; its stdout is kept in the
        // QProcess and told after it has ended.
        services[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The modifier runs in the child between fork and exec, so it has to be set before start.
        services[i].setChildProcessModifier(UnblockStopSignals);
        // Both services are started before either is waited for; otherwise they would work one
        // after the other and never share the queue.
        services[i].start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("work"), database, QStringLiteral("--indexer"), indexers[i], QStringLiteral("--quiet")});
    }
    for (int i = 0; i < 2; ++i) {
        // In slices: a second stop signal, read between them, ends the demo at once.
        QElapsedTimer clock;
        clock.start();
        // waitForFinished returns false after each 50 ms slice, which leads to the StopRequested
        // call. Its result is dropped: the call is there to read signals, and a first stop does
        // not leave this loop.
        while (services[i].state() != QProcess::NotRunning && !services[i].waitForFinished(kStopCheckMilliseconds) &&
               clock.elapsed() < kServiceMilliseconds)
            StopRequested();
        // A service past its time is killed. It then counts as crashed, so the exit status check
        // below turns the timeout into an error.
        if (services[i].state() != QProcess::NotRunning) services[i].kill();
        // Without a limit, since the process has ended or was just killed; exit status and output
        // are complete only afterwards.
        services[i].waitForFinished(-1);
        Say(QStringLiteral("   ") + QString::fromUtf8(services[i].readAllStandardOutput()));
        if (services[i].exitStatus() != QProcess::NormalExit || services[i].exitCode() != 0)
            throw CommandError(QStringLiteral("The index service %1 did not finish its work.").arg(indexers[i]));
    }
}

// Finds the .pat file through the clip's mob row, so it must be called while that row exists,
// before the changed bin is indexed again.
QString RemovedClipPatFile(Project& project, const QString& smpteid) {
    QSqlQuery pat = project.Query(
        QStringLiteral("SELECT mobindexer.patfile FROM mob JOIN mobindexer ON mobindexer.id = mob.mobindexerid "
                       "WHERE mob.smpteid = ?"),
        {smpteid});
    if (!pat.next()) throw CommandError(QStringLiteral("Master clip \"%1\" has no .pat file.").arg(smpteid));
    return project.PatFilePath(pat.value(0).toString());
}

// The text is inserted last, so a percent sign in it is not read as a placeholder. The line end is
// added here, which is why callers trim the summaries they pass.
void Step(int number, const QString& text) { Say(QStringLiteral("%1. %2\n").arg(number).arg(text)); }

}  // namespace

// Plays the whole life of a project and checks it on the way: a step whose result is not as
// expected throws, so reaching the end means that the checks held. The steps build on each other
// and cannot be reordered.
int RunDemo(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("demo"),
        QStringLiteral("Builds a sample project in DIR (a new directory kestrix-demo by default): writes a few hundred "
                       "bin descriptions, indexes them, runs two index services of two hosts until every master clip "
                       "is indexed, changes and re-indexes a bin, cleans up, and shows the status and a ranked "
                       "search. The project stays for the other commands."));
    commandLine.AddPositional(QStringLiteral("dir"), QStringLiteral("A new or empty directory."),
                              QStringLiteral("[DIR]"));
    commandLine.AddOption(JsonOption());
    if (!commandLine.Parse(arguments, 0, 1)) return kExitSuccess;
    const bool json = commandLine.IsSet(QStringLiteral("json"));
    // Set before the first Say, or the opening line would land on stdout in front of the JSON.
    g_storyOnStderr = json;
    QElapsedTimer clock;
    clock.start();

    const QString dir = ChooseDirectory(commandLine.Positionals());
    const QString database = dir + QStringLiteral("/project.db");
    Say(QStringLiteral("Kestrix demo project in %1\n").arg(dir));

    // Not const: one bin is replaced later, and its file is written again from the changed entry.
    std::vector<BinDescription> bins = DemoBins();
    const QStringList files = WriteBinFiles(dir + QStringLiteral("/bins"), bins);
    int masterClips = 0;
    // The comparison adds 1 for a master clip and 0 for any other mob.
    for (const BinDescription& bin : bins)
        for (const MobDescription& mob : bin.mobs) masterClips += mob.type == kDemoMasterClip;
    Step(1, QStringLiteral("Wrote %1 bin descriptions to bins/ (%2 master clips with sub-clips and sequences, "
                           "%3 script bins).")
                .arg(files.size())
                .arg(masterClips)
                .arg(std::count_if(bins.begin(), bins.end(),
                                   [](const BinDescription& bin) { return bin.type == CKestrix::Script; })));

    DatabaseOptions options;
    options.path = database;
    Project project(options, Project::Mode::Create);
    const SchemaOutcome schema = BringSchemaUp(project);
    std::string language = "en";
    if (!project.Db().SetIndexingLanguage(language)) project.Fail(QStringLiteral("Cannot set the indexing language"));
    Step(2, QStringLiteral("Created schema version %1 in project.db, indexing language \"en\".").arg(schema.after));

    // Names the editor's side of the work; the services below run under other names.
    project.SetIndexer(IndexerName{QStringLiteral("demo-editor"), QStringLiteral("bin-indexer")});
    const IndexOutput silent{false, false};
    // The false means no forced indexing. It matters little for a new database, but the second
    // pass below needs it to skip unchanged bins.
    IndexSummary indexed = IndexBinFiles(project, files, false, silent);
    Step(3, QStringLiteral("Indexed as demo-editor/bin-indexer: ") + FormatIndexSummary(indexed).trimmed());
    if (indexed.failed > 0 || indexed.stopped)
        throw CommandError(QStringLiteral("The demo bins were not all indexed."));

    Step(4, QStringLiteral("Two index services of two hosts share the file until every master clip is done:"));
    RunTwoServices(database);
    // The database has the last word: even if both services ended well, a clip still unindexed
    // fails the demo.
    unsigned long left = 0;
    if (!project.Db().GetNumUnindexedMobs(left)) project.Fail(QStringLiteral("Cannot count the clips left"));
    if (left != 0) throw CommandError(QStringLiteral("%1 master clips were left unindexed.").arg(left));
    Say(QStringLiteral("   Every master clip is indexed.\n"));

    QString removed;
    const int edited = 4;
    bins[edited] = EditDemoBin(bins[edited], removed);
    // Looked up now because the next pass removes the clip's row, and with it the way to its file
    // name.
    const QString removedPat = RemovedClipPatFile(project, removed);
    WriteOutputFile(files.at(edited), WriteBinDescription(bins[edited]));
    indexed = IndexBinFiles(project, files, false, silent);
    Step(5, QStringLiteral("Changed \"%1\" (one master clip out, a pickup in) and indexed all bins again: %2")
                .arg(bins[edited].name, FormatIndexSummary(indexed).trimmed()));
    // All files were passed again, yet exactly one may count as indexed: bins[4], the one
    // rewritten. A higher count would mean that unchanged bins were not recognised.
    if (indexed.indexed != 1 || indexed.failed > 0)
        throw CommandError(QStringLiteral("The changed bin was not indexed."));
    if (QFileInfo::exists(removedPat))
        throw CommandError(QStringLiteral("The .pat file of the removed clip is still there: %1").arg(removedPat));
    Say(QStringLiteral("   The removed master clip left the database, and its .pat file %1 is gone.\n")
                 .arg(QDir(dir).relativeFilePath(removedPat)));
    // A second Project on the same file, under the name of a service, works off the pickup clip
    // inside this process. The editor's project keeps its own indexer name.
    Project service(options, Project::Mode::Existing);
    service.SetIndexer(IndexerName{QStringLiteral("demo-host-a"), QStringLiteral("phonetic")});
    WorkOptions work;
    work.quiet = true;
    Say(QStringLiteral("   ") +
        FormatWorkSummary(QStringLiteral("demo-host-a/phonetic"), RunWorkLoop(service, work)));

    Step(6, QStringLiteral("Clean-up: ") + FormatCleanup(RunCleanup(project)).trimmed());
    Step(7, QStringLiteral("Planner statistics: %1 rows (kestrix optimize).").arg(GatherPlannerStatistics(project)));
    Step(8, QStringLiteral("Status:"));
    Project viewer(options, Project::Mode::Existing);
    const StatusReport status = CollectStatus(viewer, 5);
    Say(FormatStatus(status));
    Step(9, QStringLiteral("Ranked search:"));
    const std::vector<SearchHit> hits = SearchScripts(project, QLatin1String(kSearchQuery), 5);
    Say(FormatSearch(QLatin1String(kSearchQuery), hits));

    // The time is filled in first, 12345 ms as "12.3"; the three strings then replace %2 to %4 in
    // one pass. bins[9] requires at least ten demo bins, the tenth with a mob in it.
    Say(QStringLiteral("\nDone in %1 s. Explore the project:\n"
                            "  kestrix status %2\n"
                            "  kestrix search %2 'lighthouse OR ferry'\n"
                            "  kestrix refs %2 %3\n"
                            "  kestrix index %2 %4/bins/*.json\n")
                 .arg(clock.elapsed() / 1000.0, 0, 'f', 1)
                 .arg(database, bins[9].mobs.front().smpteid, dir));
    if (json)
        WriteJson(QJsonObject{{QStringLiteral("directory"), dir},
                              {QStringLiteral("database"), database},
                              {QStringLiteral("binFiles"), static_cast<double>(files.size())},
                              {QStringLiteral("masterClips"), masterClips},
                              {QStringLiteral("status"), StatusJson(status)},
                              {QStringLiteral("search"), SearchJson(hits)}});
    // Checked last, after story and JSON are out. Dispatch would return the stop code anyway; the
    // throw adds the sentence that says why.
    if (StopRequested()) throw CommandError(QStringLiteral("Stopped by %1.").arg(StopSignalName()));
    return kExitSuccess;
}

}  // namespace kestrix_cli
