// Running the built kestrix tool as a process, and writing the bin
// descriptions it reads.
#pragma once

#include "bins/bin_description.h"
#include "command_table.h"
#include "support/fixtures.h"
#include "support/progress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrix_tool_test {

struct ToolResult {
    int exitCode = -1;  // -1: crashed or timed out
    QString out;
    QString err;
};

inline QString ToolPath() { return QStringLiteral(KESTRIX_TOOL_PATH); }

// The names in the tool's command table.
inline QStringList CommandNames() {
    QStringList names;
    for (const kestrix_cli::Command& command : kestrix_cli::Commands()) names << QLatin1String(command.name);
    return names;
}

// This test program, started with --child NAME: a program for "work --".
inline QStringList ChildProgram(const QString& name, const QStringList& args = {}) {
    return QStringList{QCoreApplication::applicationFilePath(), QStringLiteral("--child"), name} + args;
}

inline void StartTool(QProcess& process, const QStringList& args, const QString& workingDirectory = QString()) {
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(ToolPath(), args);
    process.waitForStarted(30000);
}

// The default limit catches a hung tool only: a sanitized build on a loaded
// machine takes minutes for what takes seconds on a quiet one.
constexpr int kToolHangMilliseconds = 600000;

inline ToolResult FinishTool(QProcess& process, int timeoutMs = kToolHangMilliseconds) {
    ToolResult result;
    // Qt's wait is false for a process that has already ended.
    const bool ended = process.state() == QProcess::NotRunning ? process.error() != QProcess::FailedToStart
                                                               : process.waitForFinished(timeoutMs);
    if (ended && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Waits until every process has ended, however long that takes, as long as
// they move on: progress() says how far they are, and each new answer is
// reported as progress, so that only a run that stops moving counts as hung.
inline void WaitWhileProgressing(const std::vector<QProcess*>& processes, const std::function<std::string()>& progress) {
    std::string said;
    for (;;) {
        bool running = false;
        for (QProcess* process : processes) {
            if (process->state() == QProcess::NotRunning) continue;
            running = true;
            process->waitForFinished(1000);
        }
        if (!running) return;
        const std::string now = progress();
        if (now != said) kestrix_test::ReportProgress(now);
        said = now;
    }
}

inline ToolResult RunTool(const QStringList& args, const QString& workingDirectory = QString(),
                          int timeoutMs = kToolHangMilliseconds) {
    QProcess process;
    StartTool(process, args, workingDirectory);
    return FinishTool(process, timeoutMs);
}

// A temporary project with an initialised database.
class ToolProject : public kestrix_test::TempProject {
public:
    ToolProject() {
        const ToolResult init = RunTool({QStringLiteral("init"), db()});
        EXPECT_EQ(init.exitCode, 0) << init.err.toStdString();
    }
    QString db() const { return QString::fromStdString(path()); }
    std::string raw(const std::string& sql) const { return kestrix_test::RawQuery(path(), sql); }

    QString writeBin(const QString& file, const kestrix_cli::BinDescription& bin) const {
        return writeFile(file, kestrix_cli::WriteBinDescription(bin));
    }
};

// A canonical SMPTE id made from a short label ("M0"): a UMID's universal
// label, then the label's bytes as the material number, zero-padded.
inline QString TestIdPrefix() { return QStringLiteral("060a2b340101010501010f1013000000"); }
inline QString TestId(const QString& label) {
    return TestIdPrefix() + QString::fromLatin1(label.toUtf8().toHex()).rightJustified(32, QLatin1Char('0'));
}
// Text with every TestId turned back into its label, for readable assertions
// on what the database holds. Only canonical ids turn back.
inline std::string Labels(const std::string& text) {
    static const QRegularExpression id(TestIdPrefix() + QStringLiteral("([0-9a-f]{32})(?![0-9a-f])"));
    QString result = QString::fromStdString(text);
    for (QRegularExpressionMatch match = id.match(result); match.hasMatch(); match = id.match(result)) {
        QByteArray label = QByteArray::fromHex(match.captured(1).toLatin1());
        while (label.startsWith('\0')) label.remove(0, 1);
        result.replace(match.capturedStart(), match.capturedLength(), QString::fromUtf8(label));
    }
    return result.toStdString();
}

// A mob named by TestId(label).
inline kestrix_cli::MobDescription Mob(const QString& label, long type, const QString& name = QString()) {
    kestrix_cli::MobDescription mob;
    mob.smpteid = TestId(label);
    mob.type = type;
    mob.name = name.isEmpty() ? QStringLiteral("clip ") + label : name;
    mob.modified = 1700000000;
    return mob;
}

inline kestrix_cli::BinDescription Bin(const QString& name, std::vector<kestrix_cli::MobDescription> mobs) {
    kestrix_cli::BinDescription bin;
    bin.name = name;
    bin.modified = 1700000000;
    bin.mobs = std::move(mobs);
    return bin;
}

// A bin of count master clips labelled <prefix>0, <prefix>1, ...
inline kestrix_cli::BinDescription MasterClipBin(const QString& name, const QString& prefix, int count) {
    std::vector<kestrix_cli::MobDescription> mobs;
    for (int i = 0; i < count; ++i) mobs.push_back(Mob(prefix + QString::number(i), 7));
    return Bin(name, mobs);
}

inline kestrix_cli::BinDescription ScriptBin(const QString& name, const QString& text) {
    kestrix_cli::BinDescription bin = Bin(name, {});
    bin.type = CKestrix::Script;
    bin.script = text;
    return bin;
}

}  // namespace kestrix_tool_test
