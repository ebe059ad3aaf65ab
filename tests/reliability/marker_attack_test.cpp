// Writers on one file, some through the change-marker layer and some plain,
// while the marker is deleted, renamed or replaced (by a file, a FIFO, a
// symbolic link) every couple of milliseconds. Every commit a writer reports
// must be in the file exactly once, nothing else may be, and the file must
// stay sound; a writer may only fail with "busy" or an I/O error that names
// the marker.
//   KESTRIX_MARKER_ATTACK_SECONDS (default 3) sets a longer run.
#include "support/child.h"
#include "support/fixtures.h"

#include <kestrix/kestrix.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kestrix_test::Query;

namespace {

int AttackSeconds() {
    const char* text = std::getenv("KESTRIX_MARKER_ATTACK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

// One commit: the shared counter goes up and the writer's own entry for it
// goes in, both through the library, whose errors carry the layer's words.
bool CommitOne(CKestrix& db, int writer, int sequence, std::string* failure) {
    std::string counter = "0";
    const bool done =
        db.BeginTransaction() && (db.GetPreference("counter", counter) || db.GetLastError(nullptr) == 0) &&
        db.SetPreference("counter", std::to_string(std::stoll(counter) + 1)) &&
        db.SetPreference("commit." + std::to_string(writer) + "." + std::to_string(sequence), "1") && db.Commit();
    if (done) return true;
    std::string text;
    const long code = db.GetLastError(&text);
    *failure = std::to_string(code) + " " + text;
    if (db.InTransaction()) db.Rollback();
    return false;
}

// Is this failure one a writer may meet while its marker is attacked?
bool Expected(const std::string& failure) {
    if (failure.rfind("5 ", 0) == 0 || failure.rfind("6 ", 0) == 0) return true;
    return failure.rfind("10 ", 0) == 0 && failure.find("the change marker") != std::string::npos;
}

// Commits until the deadline (ms since the epoch); prints "<commits>
// <unexpected failures>", then every unexpected failure on stderr.
KESTRIX_CHILD(attacked_writer) {
    const std::string path = args.value(0).toStdString();
    const auto fileSystem = static_cast<CKestrix::FileSystem>(args.value(1).toInt());
    const int writer = args.value(2).toInt();
    const qint64 deadline = args.value(3).toLongLong();
    CKestrix db(path, fileSystem);
    db.SetLockWaitTimeout(2000);
    int commits = 0;
    int unexpected = 0;
    int attempt = 0;
    while (QDateTime::currentMSecsSinceEpoch() < deadline) {
        std::string failure;
        if (CommitOne(db, writer, attempt++, &failure)) {
            ++commits;
        } else if (!Expected(failure)) {
            ++unexpected;
            std::fprintf(stderr, "attacked_writer %d: %s\n", writer, failure.c_str());
        }
    }
    std::printf("%d %d\n", commits, unexpected);
    return 0;
}

}  // namespace

TEST(MarkerAttack, WritersKeepEveryReportedCommitWhateverHappensToTheMarker) {
    kestrix_test::TempProject project;
    const std::string path = project.path();
    const std::string marker = path + ".dbsync";
    {
        CKestrix db(path, CKestrix::DotFileSystem);
        ASSERT_TRUE(db.InitializeSchema());
    }
    const int seconds = AttackSeconds();
    std::printf("marker attack for %d s\n", seconds);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + seconds * 1000;
    const CKestrix::FileSystem layers[] = {CKestrix::DotFileSystem, CKestrix::DotFileSystem, CKestrix::DotFileSystem,
                                           CKestrix::DefaultFileSystem, CKestrix::DefaultFileSystem};
    std::vector<std::unique_ptr<QProcess>> writers;
    for (std::size_t i = 0; i < std::size(layers); ++i) {
        writers.push_back(std::make_unique<QProcess>());
        kestrix_test::StartChild(*writers.back(), QStringLiteral("attacked_writer"),
                                 {QString::fromStdString(path), QString::number(static_cast<int>(layers[i])),
                                  QString::number(i), QString::number(deadline)});
    }

    const std::string aside = marker + ".aside";
    const std::function<void()> attacks[] = {
        [&] { std::remove(marker.c_str()); },
        [&] { std::rename(marker.c_str(), aside.c_str()); },
        [&] {
            QFile(QString::fromStdString(aside)).open(QIODevice::WriteOnly);
            std::rename(aside.c_str(), marker.c_str());
        },
        [&] {
            std::remove(marker.c_str());
            mkfifo(marker.c_str(), 0666);
        },
        [&] {
            std::remove(marker.c_str());
            symlink(aside.c_str(), marker.c_str());
        },
    };
    long rounds = 0;
    while (QDateTime::currentMSecsSinceEpoch() < deadline) {
        attacks[rounds++ % std::size(attacks)]();
        // Bursts of attacks with short lulls, in which writers on the layer
        // can finish a commit too.
        std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 16 == 0 ? 25 : 2));
        std::remove(aside.c_str());
    }
    std::remove(marker.c_str());

    long reported = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        SCOPED_TRACE("writer " + std::to_string(i));
        QProcess& writer = *writers[i];
        if (!writer.waitForFinished(120000)) {
            writer.kill();
            writer.waitForFinished();
            ADD_FAILURE() << "the writer did not end";
            continue;
        }
        int commits = -1;
        int unexpected = -1;
        ASSERT_EQ(std::sscanf(writer.readAllStandardOutput().constData(), "%d %d", &commits, &unexpected), 2);
        EXPECT_EQ(unexpected, 0);
        std::printf("writer %zu (%s): %d commits\n", i, layers[i] == CKestrix::DotFileSystem ? "shared" : "plain",
                    commits);
        CKestrix checker(path, CKestrix::DefaultFileSystem);
        EXPECT_EQ(Query(checker, QStringLiteral("SELECT count(*) FROM preference WHERE key LIKE 'commit.%1.%'").arg(i)),
                  std::to_string(commits));
        reported += commits;
    }
    std::printf("%ld attacks on the marker, %ld commits\n", rounds, reported);
    EXPECT_GT(reported, 0);
    CKestrix checker(path, CKestrix::DotFileSystem);
    EXPECT_EQ(Query(checker, QStringLiteral("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(Query(checker, QStringLiteral("SELECT value FROM preference WHERE key = 'counter'")),
              std::to_string(reported));
    EXPECT_EQ(Query(checker, QStringLiteral("SELECT count(*) FROM preference WHERE key LIKE 'commit.%'")),
              std::to_string(reported));
}
