// Running the built kestrix tool on a pseudo-terminal of a given width, for
// what the tool does only when it talks to a person.
#pragma once

#include "tool_process.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrix_tool_test {

struct TerminalResult {
    int exitCode = -1;  // -1: killed by a signal or timed out
    QByteArray output;  // stdout and stderr as the terminal got them
};

// environment: "NAME=value" entries set on top of this process's own.
inline TerminalResult RunInTerminal(const QStringList& args, int columns, const QStringList& environment = {},
                                    const QString& workingDirectory = QString(), int timeoutMs = 60000) {
    std::vector<std::string> argv{ToolPath().toStdString()};
    for (const QString& arg : args) argv.push_back(arg.toStdString());
    std::vector<char*> argp;
    for (std::string& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (const QString& entry : environment) env.push_back(entry.toStdString());
    const std::string dir = workingDirectory.toStdString();

    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    TerminalResult result;
    if (pid < 0) return result;
    if (pid == 0) {
        for (std::string& entry : env) putenv(entry.data());
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        execv(argp[0], argp.data());
        _exit(127);
    }
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        const int left = static_cast<int>(timeoutMs - clock.elapsed());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (poll(&ready, 1, left) <= 0) continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<qsizetype>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO: the child and every holder of the terminal are gone
    }
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace kestrix_tool_test
