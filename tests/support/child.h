// Tests that need several processes start the test program again as a child:
//   kestrix_tests --child NAME ARG...
// A child is a function registered under NAME with KESTRIX_CHILD; its return
// value is the process's exit code.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

namespace kestrix_test {

using ChildMain = std::function<int(const QStringList& args)>;

struct ChildRegistration {
    ChildRegistration(const char* name, ChildMain main);
};

// Runs the registered child NAME when argv asks for one; -1 when it does not.
int RunChildIfRequested(int argc, char** argv);

// Starts the child NAME with args; the process's output goes to the test's
// stderr unless captured by the caller. Waits until it has started.
void StartChild(QProcess& process, const QString& name, const QStringList& args = {});

// Runs the child NAME to its end (up to timeoutMs) and returns its exit code,
// or -1 when it crashed or timed out.
int RunChild(const QString& name, const QStringList& args = {}, int timeoutMs = 60000);

}  // namespace kestrix_test

#define KESTRIX_CHILD_CONCAT2(a, b) a##b
#define KESTRIX_CHILD_CONCAT(a, b) KESTRIX_CHILD_CONCAT2(a, b)
// KESTRIX_CHILD(name) { ... return 0; }  -- args is a QStringList
#define KESTRIX_CHILD(name)                                                                           \
    static int KESTRIX_CHILD_CONCAT(kestrixChild_, name)(const QStringList& args);                   \
    static ::kestrix_test::ChildRegistration KESTRIX_CHILD_CONCAT(kestrixChildReg_, name)(           \
        #name, &KESTRIX_CHILD_CONCAT(kestrixChild_, name));                                           \
    static int KESTRIX_CHILD_CONCAT(kestrixChild_, name)([[maybe_unused]] const QStringList& args)
