// Running the built kestrix tool on a pseudo-terminal, for what it does only
// when it talks to a person: notices, progress bars, the terminal's width.
#pragma once

#include "tool_process.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrix_tool_test {

class TerminalProcess {
public:
    TerminalProcess() = default;
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;
    ~TerminalProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }

    // Starts the tool with args on a terminal of that width, with TERM set.
    bool start(const QStringList& args, unsigned short columns = 80, const QString& term = QStringLiteral("xterm"),
               const QString& workingDirectory = QString()) {
        std::vector<std::string> argv{ToolPath().toStdString()};
        for (const QString& arg : args) argv.push_back(arg.toStdString());
        std::vector<char*> argvPointers;
        for (std::string& arg : argv) argvPointers.push_back(arg.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "TERM=", 5) != 0 && std::strncmp(*entry, "COLUMNS=", 8) != 0) env.push_back(*entry);
        env.push_back("TERM=" + term.toStdString());
        std::vector<char*> envPointers;
        for (std::string& entry : env) envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);
        const std::string directory = workingDirectory.toStdString();

        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = columns;
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
            ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
            ::_exit(127);
        }
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        return true;
    }

    pid_t pid() const { return m_pid; }
    void signal(int signalNumber) const { ::kill(m_pid, signalNumber); }

    // Reads until the output holds text (true) or timeoutMs pass (false).
    bool waitForOutput(const QString& text, int timeoutMs = 30000) {
        QElapsedTimer clock;
        clock.start();
        while (!output().contains(text)) {
            if (clock.elapsed() >= timeoutMs || !readSome(100)) return output().contains(text);
        }
        return true;
    }

    // Reads to the end and returns the exit code; -1 when the tool did not end
    // within timeoutMs (it is then killed) or ended by a signal.
    int finish(int timeoutMs = 600000) {
        QElapsedTimer clock;
        clock.start();
        while (readSome(100) && clock.elapsed() < timeoutMs) {
        }
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        while (done == 0 && clock.elapsed() < timeoutMs) {
            ::usleep(20000);
            done = ::waitpid(m_pid, &status, WNOHANG);
        }
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_reaped = true;
            return -1;
        }
        m_reaped = true;
        readSome(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Everything the tool wrote to the terminal so far (stdout and stderr
    // together, with the terminal's CR LF line ends).
    QString output() const { return QString::fromUtf8(m_output); }

private:
    // False once the terminal is closed on the tool's side.
    bool readSome(int timeoutMs) {
        struct pollfd fd {m_master, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) < 0) return errno == EINTR;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got > 0) {
                m_output.append(buffer, static_cast<int>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            return false;  // EIO: every descriptor of the terminal's other side is closed
        }
    }

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_reaped = false;
    QByteArray m_output;
};

struct TerminalResult {
    int exitCode = -1;
    QString output;
};

// Runs the tool to its end on a terminal of that width.
inline TerminalResult RunInTerminal(const QStringList& args, unsigned short columns,
                                    const QString& term = QStringLiteral("xterm"),
                                    const QString& workingDirectory = QString()) {
    TerminalProcess terminal;
    TerminalResult result;
    if (!terminal.start(args, columns, term, workingDirectory)) return result;
    result.exitCode = terminal.finish();
    result.output = terminal.output();
    return result;
}

}  // namespace kestrix_tool_test
