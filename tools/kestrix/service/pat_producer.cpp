#include "service/pat_producer.h"

#include "bins/smpte_id.h"
#include "cli/printable.h"
#include "cli/stop_signal.h"
#include "project/attempt_notes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr int kPollMilliseconds = 50;
constexpr const char* kSmpteidPlaceholder = "{smpteid}";
constexpr int kGraceMilliseconds = 3000;
// A line longer than this is passed on in pieces.
constexpr qsizetype kLongestLine = 4096;
constexpr qsizetype kLongestReasonLine = 200;

void SignalGroup(const QProcess& process, int signalNumber) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), signalNumber);
}

// Asks the program's group to end, then makes sure it has.
void EndGroup(QProcess& process) {
    SignalGroup(process, SIGTERM);
    // In slices: a second stop signal, read between them, ends it all at once.
    QElapsedTimer grace;
    grace.start();
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(kPollMilliseconds) &&
           grace.elapsed() < kGraceMilliseconds)
        StopRequested();
    if (process.state() != QProcess::NotRunning) {
        SignalGroup(process, SIGKILL);
        process.waitForFinished(-1);
    }
}

QString LineText(const QByteArray& bytes) {
    QString line = QString::fromUtf8(bytes);
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    return Printable(line);
}

// Splits one of the program's streams into lines.
class LineSplitter {
public:
    LineSplitter(const ProgramOutput& output, bool toStderr) : m_output(output), m_toStderr(toStderr) {}
    void Add(const QByteArray& bytes) {
        m_pending += bytes;
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0 || m_pending.size() >= kLongestLine) {
            const qsizetype length = end >= 0 ? end : kLongestLine;
            Emit(m_pending.left(length));
            m_pending.remove(0, end >= 0 ? length + 1 : length);
        }
    }
    void Flush() {
        if (!m_pending.isEmpty()) Emit(m_pending);
        m_pending.clear();
    }
    const QString& LastLine() const { return m_last; }
    // The last lines that said something, as the failure's note keeps them.
    QString Tail() const { return StderrTail(m_tail); }

private:
    void Emit(const QByteArray& bytes) {
        const QString line = LineText(bytes);
        if (!line.trimmed().isEmpty()) {
            m_last = line.trimmed();
            m_tail << line;
            if (m_tail.size() > kKeptStderrLines) m_tail.removeFirst();
        }
        if (m_output) m_output(line, m_toStderr);
    }
    const ProgramOutput& m_output;
    bool m_toStderr;
    QByteArray m_pending;
    QString m_last;
    QStringList m_tail;
};

}  // namespace

QStringList ExpandPlaceholders(const QStringList& arguments, const PatJob& job) {
    static const QString kSmpteid = QLatin1String(kSmpteidPlaceholder);
    static const QString kPat = QStringLiteral("{pat}");
    QStringList expanded;
    for (const QString& argument : arguments) {
        QString out;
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

PatResult RunPatProgram(const QStringList& command, const PatJob& job, const ProgramOutput& output,
                        const std::function<void()>& whileRunning, qint64 timeoutMilliseconds) {
    // Any machine of the project writes the database: an id stored there
    // must not become an option of the program ("--output=/x") nor anything
    // else but the 64 digits that the program expects.
    PatJob canonical = job;
    if (std::any_of(command.begin() + 1, command.end(),
                    [](const QString& argument) { return argument.contains(QLatin1String(kSmpteidPlaceholder)); })) {
        QString problem;
        canonical.smpteid = CanonicalSmpteId(job.smpteid, &problem);
        if (canonical.smpteid.isEmpty())
            return {PatResult::Failed, QStringLiteral("\"%1\" was not started: the stored id is not %2 (%3)")
                                           .arg(command.first(), SmpteIdRule(), problem)};
    }
    QProcess process;
    process.setProgram(command.first());
    process.setArguments(ExpandPlaceholders(command.mid(1), canonical));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // In the child, before the program starts: a group of its own, so that a
    // stop ends its children too; and the kernel's SIGKILL when the tool
    // dies, however it dies, so that no program runs on to write a file
    // that nothing records. A tool that died before the request was made
    // is seen by its changed parent.
    const pid_t tool = ::getpid();
    process.setChildProcessModifier([tool] {
        ::setpgid(0, 0);
        UnblockStopSignals();
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != tool) ::_exit(127);
    });
    process.start();
    if (!process.waitForStarted(-1))
        return {PatResult::NotStarted,
                QStringLiteral("cannot start \"%1\": %2").arg(command.first(), process.errorString())};
    process.closeWriteChannel();
    // The child made itself the leader of its group, whose id is its pid.
    const struct GroupRegistration {
        explicit GroupRegistration(qint64 pid) { SetRunningProgramGroup(static_cast<pid_t>(pid)); }
        ~GroupRegistration() { SetRunningProgramGroup(0); }
    } registration(process.processId());

    LineSplitter out(output, false);
    LineSplitter err(output, true);
    const auto pass = [&] {
        out.Add(process.readAllStandardOutput());
        err.Add(process.readAllStandardError());
    };
    QElapsedTimer running;
    running.start();
    while (process.state() != QProcess::NotRunning) {
        const bool finished = process.waitForFinished(kPollMilliseconds);
        pass();
        if (finished) break;
        if (whileRunning) whileRunning();
        if (timeoutMilliseconds > 0 && running.elapsed() >= timeoutMilliseconds && !StopRequested()) {
            EndGroup(process);
            pass();
            out.Flush();
            err.Flush();
            return {PatResult::Failed,
                    QStringLiteral("\"%1\" timed out after %2 and was ended")
                        .arg(command.first(), DurationText(timeoutMilliseconds)),
                    std::nullopt, err.Tail()};
        }
        if (!StopRequested()) continue;
        EndGroup(process);
        pass();
        out.Flush();
        err.Flush();
        return {PatResult::Stopped, QStringLiteral("\"%1\" was ended by the stop request").arg(command.first()),
                std::nullopt, err.Tail()};
    }
    pass();
    out.Flush();
    err.Flush();
    const QString said =
        err.LastLine().isEmpty() ? QString() : QStringLiteral(": %1").arg(err.LastLine().left(kLongestReasonLine));
    if (process.exitStatus() == QProcess::CrashExit)
        return {PatResult::Failed,
                QStringLiteral("\"%1\" ended abnormally (%2)%3").arg(command.first(), process.errorString(), said),
                std::nullopt, err.Tail()};
    if (process.exitCode() != 0)
        return {PatResult::Failed,
                QStringLiteral("\"%1\" exited with status %2%3")
                    .arg(command.first(), QString::number(process.exitCode()), said),
                process.exitCode(), err.Tail()};
    // CheckPatFile may still fail it (no file written): what it said then counts.
    return {PatResult::Completed, QString(), 0, err.Tail()};
}

QString DurationText(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    if (milliseconds % 1000 != 0) return QStringLiteral("%1 s").arg(double(milliseconds) / 1000);
    if (seconds != 0 && seconds % 3600 == 0) return QStringLiteral("%1 h").arg(seconds / 3600);
    if (seconds != 0 && seconds % 60 == 0) return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

bool PatFolderReady(const QString& patPath) {
    const QString folder = QFileInfo(patPath).absolutePath();
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    return QDir().mkpath(folder);
}

PatResult CheckPatFile(const PatResult& result, const PatJob& job, const QString& producer) {
    if (result.kind != PatResult::Completed) return result;
    // One stat, following a link as the reader of the file will.
    struct stat file;
    if (::stat(QFile::encodeName(job.patPath).constData(), &file) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return {PatResult::Failed, QStringLiteral("%1 reported success but wrote no .pat file").arg(producer),
                    result.exitStatus, result.stderrTail};
        return {PatResult::Failed,
                QStringLiteral("%1 reported success but its .pat file cannot be checked: %2")
                    .arg(producer, QString::fromLocal8Bit(std::strerror(error))),
                result.exitStatus, result.stderrTail};
    }
    if (!S_ISREG(file.st_mode))
        return {PatResult::Failed, QStringLiteral("%1 reported success but the .pat path is not a file").arg(producer),
                result.exitStatus, result.stderrTail};
    if (file.st_size == 0)
        return {PatResult::Failed, QStringLiteral("%1 reported success but left the .pat file empty").arg(producer),
                result.exitStatus, result.stderrTail};
    return result;
}

PatResult WriteStandInPat(const PatJob& job, const QString& language) {
    QString phonemes;
    for (const QChar letter : job.mobName.toLower())
        if (letter.isLetter()) phonemes += letter + QLatin1Char(' ');
    const QByteArray content = QStringLiteral(
                                   "KESTRIX-PAT 1\nengine: stand-in\nlanguage: %1\nsmpteid: %2\nbin: %3\n"
                                   "phonemes: %4\n")
                                   .arg(language, job.smpteid, job.binName, phonemes.trimmed())
                                   .toUtf8();
    // Every attempt has a new name of its own, and an entry names the file
    // only once it is complete and synced: an exclusive create under that
    // name, with no temporary file and rename, is enough (on network
    // storage each of those is a round trip). A crash leaves a file that no
    // completed entry names.
    const QByteArray path = QFile::encodeName(job.patPath);
    const auto failed = [&](int error) {
        return PatResult{PatResult::Failed,
                         QStringLiteral("cannot write \"%1\": %2").arg(job.patPath, QString::fromLocal8Bit(std::strerror(error)))};
    };
    // The folder is there for every clip but the first of a new project:
    // it is made only when the create says it is missing.
    const auto create = [&] {
        return ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    };
    int fd = create();
    int error = fd < 0 ? errno : 0;
    if (error == ENOENT && PatFolderReady(job.patPath)) {
        fd = create();
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) return failed(error);
    qsizetype written = 0;
    while (written < content.size() && error == 0) {
        const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0) return {PatResult::Completed, QString()};
    ::unlink(path.constData());
    return failed(error);
}

}  // namespace kestrix_cli
