// Producing the ".pat" file of one master clip: by running the caller's
// program, or by the built-in stand-in engine.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace kestrix_cli {

struct PatJob {
    QString smpteid;
    QString mobName;
    QString binName;
    QString patPath;  // native path of the file to write
};

struct PatResult {
    enum Kind {
        Completed,
        Failed,      // the program said so, or the file could not be written
        NotStarted,  // the program could not be started at all
        Stopped      // a stop was requested; the program was ended
    };
    PatResult(Kind kind_ = Failed, QString message_ = QString(), std::optional<int> exitStatus_ = std::nullopt,
              QString stderrTail_ = QString())
        : kind(kind_), message(std::move(message_)), exitStatus(exitStatus_), stderrTail(std::move(stderrTail_)) {}
    Kind kind;
    QString message;
    std::optional<int> exitStatus;  // the program's, when it exited by itself
    QString stderrTail;             // its last lines on stderr (StderrTail), made printable
};

// Replaces {smpteid} and {pat} inside each argument, in one pass, so that a
// value that itself contains a placeholder stays as it is.
QStringList ExpandPlaceholders(const QStringList& arguments, const PatJob& job);

// One line the program wrote, without its line end and with control
// characters made visible, so that nothing it prints can steer the terminal.
using ProgramOutput = std::function<void(const QString& line, bool toStderr)>;

// Runs command (program, then arguments) without a shell, in a process group
// of its own so that a stop request ends it together with its children. Its
// stdout and stderr come to output line by line, never straight to the
// tool's own streams. Completed only when it exits with 0 (the caller checks
// the file); a failure's message ends with the last line it wrote to stderr.
// {smpteid} gets the canonical form of the stored id; an id that has none is
// a failure, and the program is not started.
// whileRunning, when given, is called every few milliseconds while the
// program runs. A program still running after timeoutMilliseconds (0: no
// limit) has its group ended and fails "timed out after ...". The program
// asks the kernel to end it when the tool dies, even by SIGKILL.
PatResult RunPatProgram(const QStringList& command, const PatJob& job, const ProgramOutput& output,
                        const std::function<void()>& whileRunning = {}, qint64 timeoutMilliseconds = 0);

// "90 s", "15 min", "2 h": a time limit as the service's messages give it.
QString DurationText(qint64 milliseconds);

// Whether the folder of patPath is there, made with its parents when it is
// not: one stat when it is already a folder.
bool PatFolderReady(const QString& patPath);

// Completed stays completed only when the ".pat" file, a link followed, is a
// regular file that is not empty; otherwise (or when it cannot be looked at)
// the result becomes a failure saying why. One stat of the file.
PatResult CheckPatFile(const PatResult& result, const PatJob& job, const QString& producer);

// The built-in stand-in engine: a small text ".pat" file, created under its
// own new name, written and synced; nothing is left of a failed write. Its
// folder is made, with its parents, only when the create finds it missing.
// Completed means the file is there in full: it needs no CheckPatFile.
PatResult WriteStandInPat(const PatJob& job, const QString& language);

}  // namespace kestrix_cli
