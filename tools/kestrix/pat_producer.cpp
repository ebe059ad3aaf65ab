/*
 * Makes the .pat file of one job, either by running an outside program or by writing a small text
 * file itself; both report through a PatResult, which carries the reason when something went
 * wrong. The program gets the job's values in its arguments and runs in a process group of its
 * own. A stop request is looked for between short waits and ends that whole group.
 */
#include "pat_producer.h"

#include "stop_signal.h"

#include <QProcess>
#include <QSaveFile>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr int kPollMilliseconds = 50;
constexpr int kGraceMilliseconds = 3000;

// The negative number addresses the whole group that the child leads. Without the check, a process
// that no longer runs has id 0, and the signal would go to the tool's own group.
void SignalGroup(const QProcess& process, int signalNumber) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), signalNumber);
}

}  // namespace

QStringList ExpandPlaceholders(const QStringList& arguments, const PatJob& job) {
    static const QString kSmpteid = QStringLiteral("{smpteid}");
    static const QString kPat = QStringLiteral("{pat}");
    QStringList expanded;
    for (const QString& argument : arguments) {
        QString out;
        // One pass from left to right, so inserted text is not searched again: a path that
        // contains {smpteid} stays as it is.
        for (qsizetype i = 0; i < argument.size();) {
            if (argument.mid(i, kSmpteid.size()) == kSmpteid) {
                out += job.smpteid;
                i += kSmpteid.size();
            } else if (argument.mid(i, kPat.size()) == kPat) {
                out += job.patPath;
                i += kPat.size();
            } else {
                out += argument.at(i++);
            }
        }
        expanded << out;
    }
    return expanded;
}

PatResult RunPatProgram(const QStringList& command, const PatJob& job) {
    QProcess process;
    process.setProgram(command.first());
    process.setArguments(ExpandPlaceholders(command.mid(1), job));
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs in the child before the program starts; SignalGroup relies on the child's pid being the
    // id of its group.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted(-1))
        return {PatResult::NotStarted,
                QStringLiteral("cannot start \"%1\": %2").arg(command.first(), process.errorString())};
    process.closeWriteChannel();

    while (process.state() != QProcess::NotRunning) {
        if (process.waitForFinished(kPollMilliseconds)) break;
        if (!StopRequested()) continue;
        SignalGroup(process, SIGTERM);
        if (!process.waitForFinished(kGraceMilliseconds)) {
            SignalGroup(process, SIGKILL);
            process.waitForFinished(-1);
        }
        // Stopped is the result even when the program exits with status 0 after SIGTERM.
        return {PatResult::Stopped, QStringLiteral("\"%1\" was ended by the stop request").arg(command.first())};
    }
    // The exit code has a meaning only after a normal exit, so this case is tested first.
    if (process.exitStatus() == QProcess::CrashExit)
        return {PatResult::Failed,
                QStringLiteral("\"%1\" ended abnormally (%2)").arg(command.first(), process.errorString())};
    if (process.exitCode() != 0)
        return {PatResult::Failed,
                QStringLiteral("\"%1\" exited with status %2").arg(command.first()).arg(process.exitCode())};
    return {PatResult::Completed, QString()};
}

PatResult WriteStandInPat(const PatJob& job, const QString& language) {
    QSaveFile file(job.patPath);
    if (!file.open(QIODevice::WriteOnly))
        return {PatResult::Failed, QStringLiteral("cannot write \"%1\": %2").arg(job.patPath, file.errorString())};
    QString phonemes;
    // The name "Bob 2" gives "b o b": digits and spaces are dropped, and trimmed() below takes off
    // the last space.
    for (const QChar letter : job.mobName.toLower())
        if (letter.isLetter()) phonemes += letter + QLatin1Char(' ');
    const QString content = QStringLiteral(
                                "KESTRIX-PAT 1\nengine: stand-in\nlanguage: %1\nsmpteid: %2\nbin: %3\n"
                                "phonemes: %4\n")
                                .arg(language, job.smpteid, job.binName, phonemes.trimmed());
    file.write(content.toUtf8());
    // QSaveFile puts the file in place only here, so a reader does not find half of one; an
    // earlier failed write makes commit fail too.
    if (!file.commit())
        return {PatResult::Failed, QStringLiteral("cannot write \"%1\": %2").arg(job.patPath, file.errorString())};
    return {PatResult::Completed, QString()};
}

}  // namespace kestrix_cli
