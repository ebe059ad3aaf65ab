/*
 * Builds sample bins by arithmetic on bin and clip numbers, without a clock or random numbers, so
 * that every run gives the same ids, names and times. DemoBins calls DailyBin for the footage,
 * which assembles master clips, sub-clips and now and then a sequence, and then adds one bin for
 * each script. Ids are hashes of seed strings, so changing a seed or a numbering formula changes
 * the ids and with them what a later run recognises. EditDemoBin derives a changed copy of one
 * bin, keeping its references consistent.
 */
#include "bins/demo_bins.h"

#include <QCryptographicHash>
#include <QStringList>

#include <algorithm>

namespace kestrix_cli {
namespace {

// With 20 bins a day, 240 bins make 12 shooting days.
constexpr int kDailyBins = 240;
constexpr int kBinsPerDay = 20;
constexpr unsigned long kShootStart = 1717232400;  // 2024-06-01 09:00 UTC

const char* const kScenes[] = {"Harbour", "Lighthouse", "Market", "Station", "Rooftop", "Kitchen", "Ferry", "Chapel"};
const char* const kComments[] = {"good take", "focus soft", "boom in shot", "print", "alt line", "wild track"};

// A basic UMID: the SMPTE universal label followed by a material number.
QString Umid(const QString& seed) {
    // The fixed part has 32 digits and the MD5 value another 32, both lower case, which gives the
    // 64 digits of the canonical form. Equal seeds give equal ids, so each seed needs its own kind
    // word and numbers.
    return QStringLiteral("060a2b340101010501010f1013000000") +
           QString::fromLatin1(QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Takes whole seconds, so the frame field is fixed at 00. For example, 3725 gives 01:02:05:00.
QString Timecode(int seconds) {
    return QStringLiteral("%1:%2:%3:00")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Everything but the modified time follows from bin and clip. Bin 21, clip 1 gives scene (63 + 1)
// % 60 + 1 = 5, the name "Kitchen 5-2", tape A012, start 10:47:00:00 and duration 40 + 160 = 200
// seconds, or 00:03:20:00.
MobDescription MasterClip(int bin, int clip, unsigned long modified) {
    const int scene = (bin * 3 + clip) % 60 + 1;
    const QString place = QLatin1String(kScenes[scene % 8]);
    MobDescription mob;
    mob.smpteid = Umid(QStringLiteral("master %1 %2").arg(bin).arg(clip));
    mob.type = kDemoMasterClip;
    mob.name = QStringLiteral("%1 %2-%3").arg(place).arg(scene).arg(clip + 1);
    mob.modified = modified;
    const int duration = 40 + (bin * 7 + clip * 13) % 200;
    mob.systemColumns = {
        {QStringLiteral("Tape"), QStringLiteral("A%1").arg(bin / kBinsPerDay * 10 + clip + 1, 3, 10, QLatin1Char('0'))},
        {QStringLiteral("Start"), Timecode(9 * 3600 + bin * 300 + clip * 120)},
        {QStringLiteral("Duration"), Timecode(duration)},
        {QStringLiteral("Video"), QStringLiteral("DNxHR HQ 1920x1080")}};
    mob.customColumns = {{QStringLiteral("Scene"), QString::number(scene)},
                         {QStringLiteral("Take"), QString::number(clip + 1)},
                         {QStringLiteral("Comments"), QLatin1String(kComments[(bin + clip) % 6])}};
    return mob;
}

// Refers to a stretch of its master, and the Duration column repeats the length of that stretch.
// Index 0 covers 2.5 to 12.5 and index 1 covers 14.5 to 29.5, both within the shortest master of
// 40 seconds; a higher index would need that checked again.
MobDescription SubClip(const MobDescription& master, int index, unsigned long modified) {
    MobDescription mob;
    mob.smpteid = Umid(QStringLiteral("sub %1 %2").arg(master.smpteid).arg(index));
    mob.type = kDemoSubClip;
    mob.name = QStringLiteral("%1.sub%2").arg(master.name).arg(index + 1);
    mob.modified = modified;
    mob.systemColumns = {{QStringLiteral("Duration"), Timecode(10 + index * 5)}};
    mob.refs = {{master.smpteid, 2.5 + index * 12.0, 10.0 + index * 5.0}};
    return mob;
}

// Index 21 becomes "Dailies/Day 02/Reel 022.bin". Bins with an even index hold one master with one
// sub-clip; those with an odd index hold two masters, with two sub-clips and one.
BinDescription DailyBin(int index) {
    const unsigned long modified = kShootStart + static_cast<unsigned long>(index) * 900;
    BinDescription bin;
    bin.name = QStringLiteral("Dailies/Day %1/Reel %2.bin")
                   .arg(index / kBinsPerDay + 1, 2, 10, QLatin1Char('0'))
                   .arg(index + 1, 3, 10, QLatin1Char('0'));
    bin.modified = modified;
    std::vector<MobDescription> subClips;
    const int masters = 1 + index % 2;
    for (int clip = 0; clip < masters; ++clip) {
        // Modified times rise from masters through sub-clips to the bin itself, 600 and 300
        // seconds before it and then equal to it.
        bin.mobs.push_back(MasterClip(index, clip, modified - 600));
        const int subs = 1 + (index + clip) % 2;
        // Sub-clips are collected apart so that bin.mobs.back() stays the master just added while
        // this loop runs.
        for (int sub = 0; sub < subs; ++sub) subClips.push_back(SubClip(bin.mobs.back(), sub, modified - 300));
    }
    // True for indexes 9, 19 and so on up to 239, which makes 24 sequences. These indexes are odd,
    // so each sequence strings together three sub-clips, at offsets 0, 8 and 16.
    if (index % 10 == 9) {
        MobDescription sequence;
        sequence.smpteid = Umid(QStringLiteral("sequence %1").arg(index));
        sequence.type = kDemoSequence;
        sequence.name = QStringLiteral("Assembly reel %1").arg(index + 1);
        sequence.modified = modified;
        double offset = 0;
        for (const MobDescription& sub : subClips) {
            sequence.refs.push_back({sub.smpteid, offset, 8.0});
            offset += 8.0;
        }
        // Added only after the loop over subClips has ended, since growing the vector inside it
        // would invalidate the iteration.
        subClips.push_back(sequence);
    }
    bin.mobs.insert(bin.mobs.end(), subClips.begin(), subClips.end());
    return bin;
}

struct Script {
    const char* title;
    const char* text;
};

// Each entry becomes a bin of its own, named after its title, so titles must differ. The word
// "harbour" occurs in the texts of episodes 1, 2, 3 and 5 but not in 4 and 6; rewording them
// changes what a text search finds.
const Script kScripts[] = {
    {"Episode 1 - The Harbour",
     "EXT. HARBOUR - NIGHT. Fog rolls over the harbour. MARA waits by the harbour wall while the ferry horn sounds. "
     "MARA: Every light in this harbour is out. TOMAS: Not the lighthouse. The harbour master keeps it burning."},
    {"Episode 2 - The Lighthouse",
     "EXT. LIGHTHOUSE - DAY. The lighthouse keeper climbs the stairs. KEEPER: Ships still come into the harbour at "
     "night. MARA: Then someone has to watch the lighthouse lamp."},
    {"Episode 3 - Market Day",
     "EXT. MARKET - MORNING. Stalls open under striped awnings. TOMAS buys bread and oranges. VENDOR: You are the "
     "one from the harbour. TOMAS: Everyone here is from somewhere."},
    {"Episode 4 - Night Train",
     "INT. STATION - NIGHT. The last train waits at the platform. MARA runs across the concourse with a suitcase. "
     "CONDUCTOR: Tickets. MARA: I will pay on board."},
    {"Episode 5 - Rooftops",
     "EXT. ROOFTOP - DUSK. The city below, the harbour beyond it. TOMAS: From up here the harbour looks small. "
     "MARA: Small places keep the biggest secrets."},
    {"Episode 6 - The Chapel",
     "INT. CHAPEL - DAY. Candles, an old organ, the keeper's daughter singing. KEEPER: She sang for the ferry crews. "
     "TOMAS: Does she still?"},
};

}  // namespace

std::vector<BinDescription> DemoBins() {
    std::vector<BinDescription> bins;
    for (int index = 0; index < kDailyBins; ++index) bins.push_back(DailyBin(index));
    unsigned long modified = kShootStart - 86400 * 30;
    for (const Script& script : kScripts) {
        BinDescription bin;
        bin.name = QStringLiteral("Scripts/%1.bin").arg(QLatin1String(script.title));
        bin.type = CKestrix::Script;
        // The time is advanced before it is assigned, so the first script is dated one hour after
        // the starting point, 30 days before the shoot, and the others follow hourly.
        bin.modified = modified += 3600;
        bin.script = QLatin1String(script.text);
        bins.push_back(bin);
    }
    return bins;
}

// Works on a copy and leaves bin as it was. Without a master clip in the bin, nothing is removed
// and removedMasterClip keeps the value the caller gave it.
BinDescription EditDemoBin(const BinDescription& bin, QString& removedMasterClip) {
    BinDescription edited = bin;
    edited.modified = bin.modified + 86400;
    const auto master = std::find_if(edited.mobs.begin(), edited.mobs.end(),
                                     [](const MobDescription& mob) { return mob.type == kDemoMasterClip; });
    if (master != edited.mobs.end()) {
        removedMasterClip = master->smpteid;
        // All ids to be removed are gathered before anything is erased, because erasing moves the
        // elements and makes the master iterator useless. refs.front() relies on every sub-clip
        // having a reference, as SubClip provides.
        QStringList removed{removedMasterClip};
        for (const MobDescription& mob : edited.mobs)
            if (mob.type == kDemoSubClip && mob.refs.front().smpteid == removedMasterClip) removed << mob.smpteid;
        edited.mobs.erase(std::remove_if(edited.mobs.begin(), edited.mobs.end(),
                                         [&](const MobDescription& mob) { return removed.contains(mob.smpteid); }),
                          edited.mobs.end());
        // A sequence may still point to a removed sub-clip, and indexing would then refuse the bin
        // if that mob were gone. The remaining references keep their offsets: in reel 10 only the
        // one at 16 is left.
        for (MobDescription& mob : edited.mobs)
            mob.refs.erase(std::remove_if(mob.refs.begin(), mob.refs.end(),
                                          [&](const MobReference& ref) { return removed.contains(ref.smpteid); }),
                           mob.refs.end());
    }
    // Renames the first sub-clip that survived, before the pickup's own sub-clip is added. A daily
    // bin with only one master has none left, so nothing is renamed there.
    for (MobDescription& mob : edited.mobs) {
        if (mob.type == kDemoSubClip) {
            mob.name += QStringLiteral(" (trimmed)");
            mob.modified = edited.modified;
            break;
        }
    }
    // Bin number 900 lies beyond the 240 daily bins, so the pickup's id seed matches none of
    // theirs. The numbers are fixed, so every edited bin receives the same pickup ids.
    MobDescription pickup = MasterClip(900, 0, edited.modified);
    // The name is replaced before SubClip is called, since the sub-clip takes its name from the
    // master: "Harbour pickup 1.sub1".
    pickup.name = QStringLiteral("Harbour pickup 1");
    edited.mobs.push_back(pickup);
    edited.mobs.push_back(SubClip(pickup, 0, edited.modified));
    return edited;
}

}  // namespace kestrix_cli
