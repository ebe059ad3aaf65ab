/*
 * Maps child names to functions and starts this same executable again with --child NAME, so that
 * the second process finds and runs the function while the first waits for it or goes on beside
 * it.
 */
#include "support/child.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>

namespace kestrix_test {
namespace {

// Registrations run as static initializers in other source files, in no fixed order; a
// function-local static is built on first use, so the map exists for whichever comes first.
std::map<std::string, ChildMain>& Registry() {
    static std::map<std::string, ChildMain> registry;
    return registry;
}

}  // namespace

ChildRegistration::ChildRegistration(const char* name, ChildMain main) { Registry()[name] = std::move(main); }

int RunChildIfRequested(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--child") return -1;
    auto found = Registry().find(argv[2]);
    if (found == Registry().end()) {
        std::fprintf(stderr, "unknown child %s\n", argv[2]);
        return 127;
    }
    QStringList args;
    for (int i = 3; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return found->second(args);
}

void StartChild(QProcess& process, const QString& name, const QStringList& args) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), name} + args);
    process.waitForStarted(30000);
}

int RunChild(const QString& name, const QStringList& args, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child"), name} + args);
    // A child past its time is killed and then waited for, so that it does not outlive the call.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace kestrix_test
