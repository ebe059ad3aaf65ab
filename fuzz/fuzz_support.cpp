#include "fuzz_support.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

// The library logs its SQL-function failures; at fuzzing speed that is noise.
void DropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Qt finds its SQLite driver plugin through the application object.
    static QCoreApplication application(*argc, *argv);
    qInstallMessageHandler(DropMessage);
    return 0;
}

namespace kestrix_fuzz {

QString Placeholders(int count) {
    QStringList marks;
    for (int i = 0; i < count; ++i) marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

void Fail(const std::string& message) {
    std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
    std::abort();
}

}  // namespace kestrix_fuzz
