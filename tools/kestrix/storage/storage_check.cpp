#include "storage/storage_check.h"

#include "cli/cli.h"
#include "storage/pairing.h"
#include "storage/probes.h"

#include <QDir>
#include <QFileInfo>

namespace kestrix_cli {
namespace {

class StorageCheck {
public:
    explicit StorageCheck(const StorageCheckOptions& options)
        : m_options(options), m_pair(QDir(options.dir).absolutePath(), options.waitSeconds), m_probes(m_pair) {}
    // Here rather than in the pair's destructor: the files are removed while
    // the run still holds them open, and its join file stays locked to the end.
    ~StorageCheck() { m_pair.Leave(); }

    StorageCheckReport Run() {
        if (!QFileInfo(m_pair.Dir()).isDir())
            throw CommandError(QStringLiteral("\"%1\" is not a folder.").arg(m_options.dir), kExitUsage);
        m_pair.Meet();
        if (!m_pair.LocksReach()) {
            storage::ProbeResults unlocked;
            unlocked.announceLocked = false;
            return storage::Judge(m_pair.Dir(), storage::Pairing::Describe(m_pair.Self()),
                                  storage::Pairing::Describe(m_pair.Other()), unlocked);
        }
        m_probes.SetUp();
        m_probes.CheckExclusion();
        m_probes.CheckReleaseAfterKill();
        for (int round = 0; round < m_options.rounds; ++round) m_probes.RunRound(round);
        if (m_options.cutOff) m_probes.CheckCutOffHolder(m_options.waitSeconds);
        m_pair.Finish();
        return storage::Judge(m_pair.Dir(), storage::Pairing::Describe(m_pair.Self()),
                              storage::Pairing::Describe(m_pair.Other()), m_probes.Results());
    }

private:
    StorageCheckOptions m_options;
    storage::Pairing m_pair;
    storage::Probes m_probes;  // after m_pair, which it uses
};

}  // namespace

StorageCheckReport RunStorageCheck(const StorageCheckOptions& options) {
    StorageCheck check(options);
    return check.Run();
}

}  // namespace kestrix_cli
