/*
 * Runs a deep scan of a disk region or an image file and merges what several engines found there.
 * Opening sets up a quick engine chosen for the region's file system (possibly none), deep FAT and
 * NTFS engines and a carving engine, and looks for a saved checkpoint of the same region. Scan
 * then runs the quick phase, opens the logs and sweeps the region sector by sector, or only the
 * free extents when the quick engine supplies a trusted map. Each sector goes to the NTFS record
 * handler, a FAT directory handler or carving, and record and directory sectors are journaled so
 * that a resumed scan can rebuild the deep engines. Results are routed to the engine named by each
 * item's origin; OpenDisk or OpenImage must succeed before Scan.
 */
#include "scan/professional_recovery.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "engines/fat/fast_fat_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "formats/ntfs_format.h"
#include "formats/region_fingerprint.h"
#include "model/categories.h"
#include "model/found_item_store.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "signatures/carve_state.h"
#include "signatures/file_types.h"

namespace qm {
namespace {

// The seconds-left estimate in ReportSweepProgress is recomputed at most once per this many
// milliseconds.
constexpr uint64_t kSweepEstimateIntervalMs = 5000;
// The attribute type whose runs FirstDataSector asks the NTFS engine for, to find where a file's
// data starts.
constexpr uint32_t kDataAttribute = 0x80;
// A journal whose entries cannot be read back: the scan starts afresh.
constexpr int kErrorJournalDamaged = 13;
// Progress during a replay of the journal is reported once per this many entries.
constexpr uint64_t kReplayReportEntries = 4096;

// A carved file that starts where a named file's data starts is that file found a second time when
// both extensions name one file type (jpg and jpeg, mov in any case), and when the named file is a
// camera's ".thm" preview, which is a JPEG.
bool SameFileAs(const std::string& namedExtension, const std::string& carvedExtension) {
    // Equal extensions match at once, so for example "jpg" against "jpg" needs no lookup in the
    // type table.
    if (namedExtension == carvedExtension) return true;
    // This is one-way: a "thm" name matches only a carved "jpg", not a carved "jpeg".
    if (namedExtension == "thm" && carvedExtension == "jpg") return true;
    // An extension with no entry in the type table gives false, so two unknown but different
    // extensions never match.
    const FileTypeEntry* named = FindFileTypeByExtension(namedExtension);
    const FileTypeEntry* carved = FindFileTypeByExtension(carvedExtension);
    return named != nullptr && carved != nullptr && named->typeId == carved->typeId;
}

// Only the FAT and NTFS quick engines keep a fast log and load an allocation bitmap. Any other
// engine from the factory is treated as having neither.
bool IsFileSystemQuickEngine(IFileRecoveryParse* engine) {
    return dynamic_cast<CFastFatRecovery*>(engine) != nullptr || dynamic_cast<CFastNtfsRecovery*>(engine) != nullptr;
}

// Removes the log and its relation and directory-info companions. The error_code overload keeps a
// missing file from throwing. An empty name returns early, so no path is ever built from the
// folder alone.
void RemoveLogFiles(const std::filesystem::path& folder, const std::u16string& logName) {
    if (logName.empty()) return;
    const std::string name = Utf16ToUtf8(logName);
    std::error_code ec;
    std::filesystem::remove(folder / name, ec);
    std::filesystem::remove(folder / (name + std::string(kRelationSuffix)), ec);
    std::filesystem::remove(folder / (name + std::string(kDirInfoSuffix)), ec);
}

}  // namespace

// Holds the sweep's position and counters for one ScanOnce run. SaveResumePoint turns it into a
// checkpoint, and ReportSweepProgress uses it for percentages and the time estimate.
struct CProfessionalRecovery::SweepContext {
    // The scan folder as a path, without trailing separators. checkpointName keeps the registry's
    // form.
    std::filesystem::path folder;
    std::u16string checkpointName;
    SweepExtent extent;
    // Sectors into `extent`. The absolute region offset is extent.offset + position.
    uint64_t position = 0;
    // Counted in the same units as `total`: free sectors in free-extent mode, otherwise all
    // sectors of the region.
    uint64_t sectorsDone = 0;
    uint64_t total = 0;
    // sectorsDone when this run's sweep began, so the rate only counts sectors swept in this run.
    uint64_t doneAtStart = 0;
    uint64_t startTick = 0;
    uint64_t lastEstimateTick = 0;
    uint64_t lastCheckpointTick = 0;
    // -1 until the first estimate has been made.
    int secondsLeft = -1;
    // Stays false until the sweep phase starts, and SaveResumePoint writes nothing before then.
    bool reachedSweep = false;
    bool printSaved = false;  // the region's fingerprint is in the scan folder
};

CProfessionalRecovery::CProfessionalRecovery() = default;

CProfessionalRecovery::~CProfessionalRecovery() = default;

// ---- Open ----

int CProfessionalRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) {
    // Cleared first so that a failed open leaves Scan answering not ready.
    m_open = false;
    m_imagePath.clear();
    m_diskNumber = diskNumber;
    m_volumeStart = firstSector;
    m_volumeTag = volumeTag;
    uint32_t sectorSize = 512;
    // Falls back to 512 when the query fails or reports zero, so later divisions by m_sectorSize
    // never divide by zero.
    if (GetDiskSectorSize(diskNumber, sectorSize) != kErrorSuccess || sectorSize == 0) sectorSize = 512;
    m_sectorSize = sectorSize;
    if (const int rc = m_reader.OpenPhysicalDisk(diskNumber); rc != kErrorSuccess) return rc;
    // The region never reaches past the end of the disk.
    const uint64_t total = m_reader.TotalSectors();
    // Example: a disk of 1000 sectors, firstSector 900 and sectorCount 500 give 100 sectors. A
    // firstSector of 1000 or more gives 0.
    m_sectorCount = firstSector >= total ? 0 : std::min(sectorCount, total - firstSector);
    m_fat.OpenDisk(diskNumber, firstSector, sectorCount, volumeTag);
    // Open reports the deep NTFS engine's result. The FAT engine's result is not kept, and
    // FinishOpen still marks the coordinator open.
    const int ntfs = m_ntfs.OpenDisk(diskNumber, firstSector, sectorCount, volumeTag);
    // deep = 0 asks the factory for the quick engine. For an unknown file system this is null, and
    // every later use checks for that.
    m_quick = CreateEngineForDisk(diskNumber, firstSector, sectorCount, volumeTag, 0);
    FinishOpen(volumeTag);
    return ntfs;
}

int CProfessionalRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    m_open = false;
    // A null or empty path is rejected before the reader is touched.
    if (imagePath == nullptr || *imagePath == u'\0') return kErrorInvalidParameter;
    if (const int rc = m_reader.OpenImageFile(imagePath); rc != kErrorSuccess) return rc;
    m_imagePath = imagePath;
    m_diskNumber = kImageDiskNumber;
    m_volumeStart = 0;
    // An image is treated as one region that starts at sector 0, with a fixed sector size.
    m_sectorSize = kImageSectorSize;
    m_sectorCount = m_reader.TotalSectors();
    m_volumeTag = volumeTag;
    m_fat.OpenImage(imagePath, volumeTag);
    const int ntfs = m_ntfs.OpenImage(imagePath, volumeTag);
    m_quick = CreateEngineForImage(imagePath, volumeTag, 0);
    FinishOpen(volumeTag);
    return ntfs;
}

int CProfessionalRecovery::FinishOpen(uint16_t volumeTag) {
    m_volumeTag = volumeTag;
    m_open = true;
    // Scratch space for one NTFS record, which HandleRecord copies or reads into.
    m_recordScratch.assign(kDeepRecordReadBytes, 0);
    DeepScanCheckpoint checkpoint{};
    SweepState state;
    // A checkpoint is taken up only when it is found and passes every check. CheckpointUsable also
    // removes a checkpoint that fails.
    m_resume = FindCheckpoint(checkpoint) && CheckpointUsable(checkpoint, state);
    // A finished scan is replayed from its logs instead of swept again.
    m_resumeFinished = m_resume && state.complete;
    if (m_resume) {
        m_checkpoint = checkpoint;
    } else {
        m_checkpoint = DeepScanCheckpoint{};
    }
    return kErrorSuccess;
}

// Disk regions are matched by tag, disk, start and length, and images by their path alone.
bool CProfessionalRecovery::FindCheckpoint(DeepScanCheckpoint& checkpoint) {
    ScanLogRegistry& registry = GetScanLogRegistry();
    return m_imagePath.empty()
               ? registry.FindCheckpointForDisk(m_volumeTag, m_diskNumber, m_volumeStart, m_sectorCount, checkpoint)
               : registry.FindCheckpointForImage(m_imagePath, checkpoint);
}

// A checkpoint is taken up only when everything it relies on is there and agrees with it; anything
// else (a damaged "config", a log or state file that was cut or removed) makes the scan start afresh.
bool CProfessionalRecovery::CheckpointUsable(const DeepScanCheckpoint& checkpoint, SweepState& state) {
    ScanLogRegistry& registry = GetScanLogRegistry();
    const std::filesystem::path folder = CheckpointFolderPath(checkpoint);
    const std::filesystem::path base = registry.BaseFolder().lexically_normal();
    const std::string leaf = folder.filename().string();
    // The folder's last component must be all digits and sit directly under the registry's base
    // folder. For example, base/17 passes, while base/x or a folder elsewhere fails and its
    // checkpoint is removed.
    const bool numbered = !leaf.empty() && std::all_of(leaf.begin(), leaf.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool usable = numbered && folder.lexically_normal().parent_path() == base && LoadSweepState(folder, state);
    if (usable) {
        const ScanResumePoint& p = state.point;
        // The range tests use subtraction to avoid overflow. Example: with 1000 sectors, offset
        // 900 and length 200 fail, because 200 > 1000 - 900.
        usable = p.extentOffset == checkpoint.extentOffset && p.extentLength == checkpoint.extentLength &&
                 p.extentPosition == checkpoint.extentPosition && p.sectorsDone == checkpoint.sectorsDone &&
                 p.itemsFound == checkpoint.itemsFound && p.extentOffset <= m_sectorCount &&
                 p.extentLength <= m_sectorCount - p.extentOffset && p.sectorsDone <= m_sectorCount &&
                 (state.freeExtentMode ? m_quick != nullptr : true);
    }
    const auto hasLog = [&](std::string_view prefix) {
        std::u16string name;
        return registry.FindLog(Utf8ToUtf16(folder.string()), prefix, name) == kErrorSuccess && !name.empty();
    };
    // The carving log is always required. A fast log is required only when the quick engine is a
    // FAT or NTFS engine, since only those write one.
    if (usable) usable = hasLog(kFileTypeLogPrefix) && (m_quick == nullptr || !IsFileSystemQuickEngine(m_quick.get()) || hasLog(kFastLogPrefix));
    // A finished scan is not replayed from the journal, so the deep FAT and NTFS logs must already
    // exist.
    if (usable && state.complete) usable = hasLog(kProFatLogPrefix) && hasLog(kProNtfsLogPrefix);
    // The saved fingerprint must equal one taken now from the region's first sector and the source
    // size. This catches a region whose contents or size changed.
    if (usable) usable = LoadRegionPrint(folder) == RegionPrint();
    if (usable && !state.complete) {
        std::error_code ec;
        const uint64_t journalBytes = std::filesystem::file_size(folder / kSweepJournalName, ec);
        // The journal must hold at least as many whole entries as the state names. Example: 10
        // entries plus a few bytes count as 10, so a state claiming 11 is refused. A state with 0
        // entries needs no journal file.
        usable = state.journalEntries == 0 || (!ec && journalBytes / kSweepJournalEntryBytes >= state.journalEntries);
    }
    // The registry path is given with a trailing separator, matching how scan folders are named
    // elsewhere in this file.
    if (!usable) registry.RemoveCheckpoint(Utf8ToUtf16(folder.string()) + u"/");
    return usable;
}

std::string CProfessionalRecovery::RegionPrint() {
    // Reads the region's first sector. An empty region or a failed read gives a fingerprint built
    // from no bytes plus the source's total size.
    std::vector<uint8_t> first(m_sectorSize);
    uint32_t got = 0;
    const bool read = m_sectorCount > 0 &&
                      m_reader.ReadSectors(first.data(), 1, m_volumeStart, static_cast<int>(m_sectorSize), got) ==
                          kErrorSuccess &&
                      got == 1;
    return RegionFingerprint(first.data(), read ? first.size() : 0, m_reader.TotalSectors() * m_sectorSize);
}

void CProfessionalRecovery::DiscardCheckpoint() {
    // Does nothing unless a resume was set up, so a fresh scan's folder is never removed here.
    if (!m_resume) return;
    ScanLogRegistry& registry = GetScanLogRegistry();
    registry.RemoveCheckpoint(Utf8ToUtf16(CheckpointFolderPath(m_checkpoint).string()) + u"/");
    m_resume = false;
    m_resumeFinished = false;
    m_checkpoint = DeepScanCheckpoint{};
}

// ---- Callbacks ----

int CProfessionalRecovery::SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress,
                                        void* context, int /*weight*/) {
    m_scanProgress = scanProgress;
    m_itemProgress = itemProgress;
    m_context = context;
    // The weight argument is ignored. The sweep and the deep engines report with kSweepWeight, and
    // the quick engine reports with kQuickPhaseWeight.
    m_weight = kSweepWeight;
    if (m_quick) m_quick->SetCallbacks(scanProgress, itemProgress, context, kQuickPhaseWeight);
    m_fat.SetCallbacks(scanProgress, itemProgress, context, kSweepWeight);
    m_ntfs.SetCallbacks(scanProgress, itemProgress, context, kSweepWeight);
    m_carving.SetCallbacks(scanProgress, itemProgress, context, kSweepWeight);
    return kErrorSuccess;
}

int CProfessionalRecovery::SetSearchCallback(SearchProgressCallback callback, void* context) {
    m_searchCallback = callback;
    m_searchContext = context;
    if (m_quick) m_quick->SetSearchCallback(callback, context);
    m_fat.SetSearchCallback(callback, context);
    m_ntfs.SetSearchCallback(callback, context);
    m_carving.SetSearchCallback(callback, context);
    return kErrorSuccess;
}

// ---- Scan ----

int CProfessionalRecovery::Scan(const char16_t* /*logName*/) {
    // Scanning requires a successful open first.
    if (!m_open) return kErrorNotReady;
    m_unreadableSectors = 0;
    bool restartFresh = false;
    // There is at most one retry. After DiscardCheckpoint clears m_resume, the second run starts
    // fresh, and only resume paths can ask for another restart.
    int rc = ScanOnce(restartFresh);
    if (restartFresh) {
        DiscardCheckpoint();
        rc = ScanOnce(restartFresh);
    }
    return rc;
}

int CProfessionalRecovery::ScanOnce(bool& restartFresh) {
    restartFresh = false;
    ScanLogRegistry& registry = GetScanLogRegistry();
    SweepState state;
    bool resume = m_resume;
    if (resume) {
        // The registry's match may have moved to another region since the open.
        DeepScanCheckpoint again{};
        // The checkpoint is taken up only if the registry still points at the same folder found at
        // open. CheckpointUsable also loads `state`, which the phases below use.
        resume = FindCheckpoint(again) &&
                 std::equal(std::begin(again.folderPath), std::end(again.folderPath), std::begin(m_checkpoint.folderPath)) &&
                 CheckpointUsable(again, state);
        if (!resume) {
            m_resume = false;
            m_checkpoint = DeepScanCheckpoint{};
        }
    }
    // A fresh scan reserves a new numbered scan folder. giveBack releases it on an early failure.
    if (!resume) registry.BeginScanFolder();
    SweepContext sweep;
    // folderPath is a fixed-size array, so the name runs to the first NUL or to the array's end.
    sweep.checkpointName = resume ? std::u16string(m_checkpoint.folderPath,
                                                   std::find(m_checkpoint.folderPath,
                                                             m_checkpoint.folderPath + kCheckpointPathChars, u'\0'))
                                  : registry.GetScanFolder();
    {
        std::u16string folder = sweep.checkpointName;
        while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
        sweep.folder = std::filesystem::path(Utf16ToUtf8(folder));
    }

    const auto giveBack = [&] {
        if (!resume) registry.ReleaseScanFolder();
    };

    // Quick phase.
    bool freeExtentMode = false;
    if (const int rc = RunQuickPhase(resume, sweep.folder, freeExtentMode); rc != kErrorSuccess) {
        giveBack();
        return rc;
    }
    // The saved position was measured either in free sectors or in all sectors. If the mode
    // changed, the two cannot be compared, so the scan restarts fresh.
    if (resume && freeExtentMode != state.freeExtentMode) {
        // The quick engine no longer answers the map the saved position was measured in.
        restartFresh = true;
        return kErrorSuccess;
    }
    m_freeExtentMode = freeExtentMode;

    // Log phase.
    if (OpenLogs(resume, sweep.folder, state) != kErrorSuccess) {
        if (resume) {
            restartFresh = true;
            return kErrorSuccess;
        }
    }
    // The FAT deep engine is prepared, and the TS extent list is emptied before the sweep phase
    // re-adds any saved extents.
    m_fat.PrepareFatScan();
    ClearTsExtentList();

    int result = kErrorSuccess;
    // The logs of a finished scan are taken as they are. The counters are set so that the final
    // progress report shows the saved total as done.
    if (resume && state.complete) {
        // A finished scan of an unchanged region: its logs are its result.
        sweep.sectorsDone = state.point.sectorsDone;
        sweep.total = state.point.sectorsDone;
    } else {
        result = SweepPhase(resume, state, sweep);
        if (result == kErrorJournalDamaged) {
            restartFresh = true;
            return kErrorSuccess;
        }
    }

    // Stores are flushed even after a cancelled or failed sweep, so what was found so far stays on
    // disk.
    if (m_carving.Store() != nullptr) m_carving.Store()->Flush();
    if (m_fat.Store() != nullptr) m_fat.Store()->Flush();
    if (m_ntfs.Store() != nullptr) m_ntfs.Store()->Flush();

    // 100% is reported only for a run that ended successfully.
    if (result == kErrorSuccess && m_scanProgress != nullptr) {
        m_scanProgress(m_context, 100, 100, 0, sweep.sectorsDone, sweep.total, GetItemCount());
    }
    // The checkpoint is marked complete only on success, so a cancelled run can be resumed. For a
    // finished resumed scan reachedSweep stays false, and nothing is rewritten.
    SaveResumePoint(sweep, result == kErrorSuccess);
    m_journal.Close();
    // Any later Scan call starts a new scan folder.
    m_resume = false;
    return result;
}

int CProfessionalRecovery::SweepPhase(bool resume, const SweepState& state, SweepContext& sweep) {
    int result = kErrorSuccess;
    // Example: in free-extent mode with free extents of 300 and 200 sectors, total is 500 even on
    // a larger region.
    sweep.total = m_freeExtentMode ? FreeSectorTotal() : m_sectorCount;
    if (resume) {
        CarveState& carve = GetCarveState();
        // The carving state's TS extents and continuation flags are restored before the replay and
        // the sweep read any sectors.
        for (const TsExtent& extent : state.tsExtents) AddTsExtent(extent.firstSector, extent.lastSector);
        carve.tsContinuation = state.tsContinuation;
        carve.mtsContinuation = state.mtsContinuation;
        sweep.extent = {state.point.extentOffset, state.point.extentLength};
        sweep.position = state.point.extentPosition;
        sweep.sectorsDone = state.point.sectorsDone;
        // The replay rebuilds the deep engines' memory and logs, which OpenLogs removed, from the
        // journaled sectors.
        result = ReplayJournal(sweep.folder, state);
        if (result == kErrorJournalDamaged) return result;
    } else {
        // A fresh scan starts at the first free extent from offset 0, or treats the whole region
        // as one extent.
        sweep.extent = m_freeExtentMode ? NextExtent(0) : SweepExtent{0, m_sectorCount};
    }
    sweep.reachedSweep = true;
    // If the replay was stopped by the progress callback, the sweep is skipped, but the folder
    // passes below still run.
    if (result == kErrorSuccess) result = Sweep(sweep);
    // A cancelled sweep finishes its folders too, so that what it found so far can be browsed.
    m_fat.FinishFatScan();
    m_ntfs.RunFolderPass();
    return result;
}

int CProfessionalRecovery::RunQuickPhase(bool resume, const std::filesystem::path& folder, bool& freeExtentMode) {
    freeExtentMode = false;
    if (!m_quick) return kErrorSuccess;
    // No item callback is passed during the quick phase; only scan progress is reported.
    m_quick->SetCallbacks(m_scanProgress, nullptr, m_context, kQuickPhaseWeight);
    const bool fileSystem = IsFileSystemQuickEngine(m_quick.get());
    // The bitmap is loaded before Scan, and only by the FAT and NTFS quick engines.
    const bool bitmap = fileSystem && m_quick->LoadAllocationBitmap() == kErrorSuccess;
    std::u16string logName;
    // On resume the quick engine is given its earlier fast log to take up.
    if (resume && fileSystem) GetScanLogRegistry().FindLog(Utf8ToUtf16(folder.string()), kFastLogPrefix, logName);
    const int rc = m_quick->Scan(logName.empty() ? nullptr : logName.c_str());
    // Only cancelling stops the whole scan here; any other quick failure just disables free-extent
    // mode.
    if (rc == RECOVERY_CANCELLED) return rc;
    // A quick engine that fails on a damaged volume is the case a deep scan is for: its free-cluster
    // map is not trusted then, and the whole region is swept.
    freeExtentMode = bitmap && rc == kErrorSuccess;
    return kErrorSuccess;
}

int CProfessionalRecovery::OpenLogs(bool resume, const std::filesystem::path& folder, const SweepState& state) {
    ScanLogRegistry& registry = GetScanLogRegistry();
    const std::u16string folderText = Utf8ToUtf16(folder.string());
    std::u16string carvingName, fatName, ntfsName;
    if (resume) {
        registry.FindLog(folderText, kFileTypeLogPrefix, carvingName);
        registry.FindLog(folderText, kProFatLogPrefix, fatName);
        registry.FindLog(folderText, kProNtfsLogPrefix, ntfsName);
    }
    // A null log name opens a new log instead of continuing one.
    const char16_t* carvingLog = carvingName.empty() ? nullptr : carvingName.c_str();
    int rc = m_imagePath.empty()
                 ? m_carving.OpenDeepScanDisk(carvingLog, m_volumeTag, m_diskNumber, static_cast<int>(m_sectorSize))
                 : m_carving.OpenDeepScanImage(carvingLog, m_volumeTag, m_imagePath.c_str(),
                                               static_cast<int>(m_sectorSize));
    // Limits carving to this region's sectors.
    m_carving.SetRegion(m_volumeStart, m_sectorCount);
    m_carving.SetCallbacks(m_scanProgress, m_itemProgress, m_context, kSweepWeight);
    if (resume && rc == kErrorSuccess && !state.complete) {
        // The carved store is cut back to its size at the checkpoint, so that sectors swept again
        // do not add items twice. Example: a saved count of 120 with 135 on file trims 15 records.
        rc = m_carving.Store() == nullptr ? kErrorInvalidParameter : m_carving.Store()->TruncateTo(state.carvedRecords);
    }

    // The logs are removed, then reopened below under the same names.
    if (resume && !state.complete) {
        // The deep engines' logs are rebuilt from the journal, together with what those engines keep
        // in memory.
        RemoveLogFiles(folder, fatName);
        RemoveLogFiles(folder, ntfsName);
    }
    const int fat = m_fat.OpenFatScanLog(fatName.empty() ? nullptr : fatName.c_str());
    const int ntfs = m_ntfs.StartDeepLog(ntfsName.empty() ? nullptr : ntfsName.c_str());
    // When continuing, the journal is opened at the saved entry count, so entries past the
    // checkpoint are dropped. A fresh or finished scan passes 0.
    const int journal = m_journal.Open(folder, resume && !state.complete ? state.journalEntries : 0);
    // The first failure among carving, FAT, NTFS and journal is reported. The journal's result is
    // ignored for a finished scan, which does not use it.
    if (rc == kErrorSuccess) rc = fat;
    if (rc == kErrorSuccess) rc = ntfs;
    if (rc == kErrorSuccess && !(resume && state.complete)) rc = journal;
    return rc;
}

int CProfessionalRecovery::ReplayJournal(const std::filesystem::path& folder, const SweepState& state) {
    int result = kErrorSuccess;
    uint64_t replayed = 0;
    std::vector<uint8_t> sector(m_sectorSize);
    // The percent of the saved position is held fixed during the replay. Example: 250 of 1000
    // sectors done gives 25.
    const int percent = state.point.sectorsDone > 0 && m_sectorCount > 0
                            ? static_cast<int>(std::min<uint64_t>(100, state.point.sectorsDone * 100 / m_sectorCount))
                            : 0;
    // If ForEach does not report reading the whole journal, the result is kErrorJournalDamaged,
    // which makes ScanOnce restart fresh.
    const bool whole = SweepJournal::ForEach(folder, state.journalEntries, [&](JournalKind kind, uint64_t at) {
        if (kind == JournalKind::kNtfsRecord) {
            // A null byte pointer makes HandleRecord read the record from the source again.
            HandleRecord(nullptr, 0, at);
        } else {
            uint32_t got = 0;
            // Sectors past the source's end or that cannot be read are skipped without ending the
            // replay.
            if (at < m_reader.TotalSectors() &&
                m_reader.ReadSectors(sector.data(), 1, at, static_cast<int>(m_sectorSize), got) == kErrorSuccess &&
                got == 1) {
                if (kind == JournalKind::kDirStart) {
                    m_fat.DirectoryStartHandler(ByteSpan(sector), at);
                } else {
                    m_fat.DirectoryFragmentHandler(ByteSpan(sector), at);
                }
            }
        }
        // Progress is reported every kReplayReportEntries entries with no time estimate (-1). A
        // nonzero answer stops the replay.
        if (++replayed % kReplayReportEntries == 0 && m_scanProgress != nullptr) {
            result = m_scanProgress(m_context, kSweepPercentBase + percent, kSweepWeight, -1, state.point.sectorsDone,
                                    m_sectorCount, GetItemCount());
            if (result != 0) return false;
        }
        return true;
    });
    return whole ? result : kErrorJournalDamaged;
}

// A hole of an image file reads as zero sectors. They pass none of the file-system tests; when no
// header test answers for them either, the sweep may step over a hole without reading it.
bool CProfessionalRecovery::ZeroSectorsYieldNothing() const {
    const std::vector<uint8_t> zeros(m_sectorSize, 0);
    // Uses the same record size that the sweep classifies with.
    if (ClassifySectorBytes(zeros.data(), m_sectorSize, NtfsScanRecordSize(m_sectorSize)) != kSectorCarve) return false;
    size_t row = 0;
    return IdentifyFileTypeRow(ByteSpan(zeros), row) == FILE_TYPE_NONE;
}

SweepExtent CProfessionalRecovery::NextExtent(uint64_t offset) {
    // {m_sectorCount, 0} is the end marker. Its zero length ends every walk over the extents.
    if (!m_freeExtentMode || !m_quick || offset >= m_sectorCount) return {m_sectorCount, 0};
    uint64_t at = offset;
    uint64_t length = 0;
    m_quick->NextFreeExtent(at, length);
    // The map comes from the disk: an extent before the asked offset or past the region ends the walk
    // or is cut to the region.
    if (at < offset || at >= m_sectorCount || length == 0) return {m_sectorCount, 0};
    // Example: with 1000 sectors, a free extent at 950 of length 100 is cut to {950, 50}.
    return {at, std::min(length, m_sectorCount - at)};
}

uint64_t CProfessionalRecovery::FreeSectorTotal() {
    uint64_t total = 0;
    // Each step asks from the end of the previous extent. Since every accepted extent has a
    // nonzero length and starts at or after the asked offset, the offsets only grow.
    for (SweepExtent extent = NextExtent(0); extent.length != 0; extent = NextExtent(extent.offset + extent.length)) {
        total += extent.length;
    }
    return total;
}

int CProfessionalRecovery::Sweep(SweepContext& sweep) {
    // The sweep reads through its own reader. m_reader stays free for carving and record reads.
    SweepReader reader;
    if (const int rc = reader.Open(m_imagePath, m_diskNumber); rc != kErrorSuccess) return rc;
    SweepReader::Options options;
    options.volumeStart = m_volumeStart;
    options.sectorSize = m_sectorSize;
    options.recordSize = NtfsScanRecordSize(m_sectorSize);
    // A block is always at least one sector long.
    options.blockBytes = std::max(m_options.readBytes, m_sectorSize);
    options.depth = m_options.readAhead;
    options.threaded = m_options.readAheadThread;
    options.skipHoles = ZeroSectorsYieldNothing();
    options.classify = m_options.classifyInReader;
    m_recordSize = options.recordSize;
    // The reader starts at extent + position and asks NextExtent for each following extent.
    reader.Start(options, sweep.extent, sweep.position, [this](uint64_t offset) { return NextExtent(offset); });

    sweep.startTick = TickMs();
    sweep.lastEstimateTick = sweep.startTick;
    sweep.lastCheckpointTick = sweep.startTick;
    sweep.doneAtStart = sweep.sectorsDone;
    // A scan killed from now on can be taken up again from here.
    SaveResumePoint(sweep, false);

    int result = kErrorSuccess;
    // The region offset the sweep should continue from. Carving may move it past the current
    // block.
    uint64_t want = sweep.extent.offset + sweep.position;
    while (const SweepBlock* block = reader.Next(want)) {
        // A block from a new extent resets the position, which is counted within that extent.
        if (block->extent.offset != sweep.extent.offset || block->extent.length != sweep.extent.length) {
            sweep.extent = block->extent;
            sweep.position = 0;
        }
        const uint64_t blockStart = block->extent.offset + block->position;
        // Sectors of the block that lie before `want` are skipped, because a carved file already
        // covered them. Example: a block at 100 with `want` at 110 skips its first 10 sectors.
        const auto first = static_cast<uint32_t>(want > blockStart ? want - blockStart : 0);
        sweep.position = block->position + first;
        // `remaining` is taken before the step, so sectorsDone never counts past the extent's end.
        // Example: length 100, position 90 and a step of 30 add only 10.
        const uint64_t remaining = sweep.extent.length - std::min(sweep.position, sweep.extent.length);
        int64_t extra = 0;
        const int classified = ClassifyBlock(sweep, *block, first, extra);
        // On cancellation `extra` rewinds the step to the sectors actually handled, so the step
        // can be 0 but never negative.
        const int64_t step = static_cast<int64_t>(block->sectors - first) + extra;
        if (step > 0) {
            sweep.position += static_cast<uint64_t>(step);
            sweep.sectorsDone += std::min<uint64_t>(static_cast<uint64_t>(step), remaining);
        }
        m_unreadableSectors += block->unreadable;
        // `want` is clamped to the extent's end, so the reader goes on to the next extent.
        want = sweep.extent.offset + std::min(sweep.position, sweep.extent.length);
        if (classified == RECOVERY_CANCELLED) {
            result = RECOVERY_CANCELLED;
            break;
        }
        const uint64_t now = TickMs();
        // Checkpoints are written at the interval set in the options, not after every block.
        if (now - sweep.lastCheckpointTick >= m_options.checkpointIntervalMs) {
            SaveResumePoint(sweep, false);
            sweep.lastCheckpointTick = now;
        }
        // A nonzero answer from the progress callback ends the sweep with that value.
        if (const int rc = ReportSweepProgress(sweep); rc != 0) {
            result = rc;
            break;
        }
    }
    reader.Stop();
    return result;
}

int CProfessionalRecovery::ClassifyBlock(SweepContext& sweep, const SweepBlock& block, uint32_t first, int64_t& extra) {
    extra = 0;
    if (block.hole) {
        // Every zero sector would have been offered to carving and found nothing; what that leaves
        // in the carving state is set once for the whole hole.
        if (first < block.sectors) {
            CarveState& carve = GetCarveState();
            carve.tsContinuation = 1;
            carve.mtsContinuation = 0;
        }
        return kErrorSuccess;
    }
    // Absolute source sector: the region's start plus the block's offset within the region.
    const uint64_t blockSector = m_volumeStart + block.extent.offset + block.position;
    // `found` is passed to carving, which updates it as it finds items.
    uint64_t found = GetItemCount();
    uint64_t i = first;
    while (i < block.sectors) {
        const uint8_t* bytes = block.bytes.data() + i * m_sectorSize;
        const uint64_t sector = blockSector + i;
        uint64_t step = 1;
        uint8_t sectorClass = block.classes[i];
        // When the reader has not classified the block, each readable sector is classified here.
        // Unreadable sectors keep that class.
        if (!block.classified && sectorClass != kSectorUnreadable) {
            sectorClass = ClassifySectorBytes(bytes, m_sectorSize, m_recordSize);
        }
        switch (sectorClass) {
            case kSectorUnreadable: break;
            case kSectorNtfsRecord:
                // The bytes up to the block's end are offered, so a record that spans sectors can
                // be copied without another read.
                HandleRecord(bytes, (block.sectors - i) * m_sectorSize, sector);
                // The sector is journaled so that a replay can hand the same record to the NTFS
                // engine again.
                m_journal.Append(JournalKind::kNtfsRecord, sector);
                break;
            case kSectorDirStart:
                m_fat.DirectoryStartHandler(ByteSpan(bytes, m_sectorSize), sector);
                m_journal.Append(JournalKind::kDirStart, sector);
                break;
            case kSectorDirFragment:
                m_fat.DirectoryFragmentHandler(ByteSpan(bytes, m_sectorSize), sector);
                m_journal.Append(JournalKind::kDirFragment, sector);
                break;
            default: {
                // Carving receives the progress figures for its own reports and returns in `step`
                // how many sectors it consumed. This may reach past the block.
                const int rc = m_carving.TryCarveAt(bytes, m_sectorSize, sector, sweep.sectorsDone + (i - first),
                                                    sweep.total, sweep.secondsLeft, &m_reader,
                                                    static_cast<int>(m_sectorSize), step, found);
                if (rc == RECOVERY_CANCELLED) {
                    // The sector being measured is not done: a resumed scan starts with it.
                    extra = -static_cast<int64_t>(block.sectors - i);
                    return RECOVERY_CANCELLED;
                }
                // A zero step is raised to 1 so the loop always moves forward.
                if (step == 0) step = 1;
                break;
            }
        }
        // The cap keeps i + step from overflowing.
        i += std::min<uint64_t>(step, UINT64_MAX / 4);
    }
    // A step never reaches past the region, so this fits; the cap only keeps a step forward.
    if (i > block.sectors) extra = static_cast<int64_t>(std::min<uint64_t>(i - block.sectors, INT64_MAX / 2));
    return kErrorSuccess;
}

// The record is handed over in a copy: the engine applies its fixups in place, and the sweep's buffer
// must keep the disk's bytes so that the next sectors are judged on what the disk holds, wherever a
// read happened to end.
void CProfessionalRecovery::HandleRecord(const uint8_t* sectorBytes, size_t available, uint64_t sector) {
    const uint32_t recordSize = NtfsScanRecordSize(m_sectorSize);
    // A record larger than the scratch buffer is skipped.
    if (recordSize > m_recordScratch.size()) return;
    // The record is copied from the block when enough bytes follow the sector. Otherwise it is
    // read from the source, as during a replay or when the record crosses the block's end.
    if (sectorBytes != nullptr && available >= recordSize) {
        std::memcpy(m_recordScratch.data(), sectorBytes, recordSize);
    } else {
        if (sector >= m_reader.TotalSectors()) return;
        // Reads up to kDeepRecordReadBytes, clipped at the source's end.
        const auto count = static_cast<uint32_t>(
            std::min<uint64_t>(kDeepRecordReadBytes / m_sectorSize, m_reader.TotalSectors() - sector));
        uint32_t got = 0;
        m_reader.ReadSectors(m_recordScratch.data(), count, sector, static_cast<int>(m_sectorSize), got);
        // A read too short for a whole record hands nothing to the engine.
        if (uint64_t{got} * m_sectorSize < recordSize) return;
    }
    m_ntfs.ProcessFoundRecord(std::span<uint8_t>(m_recordScratch.data(), recordSize), sector);
}

int CProfessionalRecovery::ReportSweepProgress(SweepContext& sweep) {
    const uint64_t now = TickMs();
    // The estimate is made only once m_weight has reached kSweepWeight.
    if (m_weight >= kSweepWeight && now - sweep.lastEstimateTick >= kSweepEstimateIntervalMs) {
        sweep.lastEstimateTick = now;
        // Measured on what this run swept, so a resumed scan does not count the earlier run's sectors
        // as swept in no time.
        const uint64_t elapsed = std::max<uint64_t>(1, (now - sweep.startTick) / 1000);
        // Example: 2,000,000 sectors of 512 bytes swept in 100 s give 10,240,000 B/s. 8,000,000
        // sectors left then give 400 s.
        const uint64_t rate = std::max<uint64_t>(1, (sweep.sectorsDone - sweep.doneAtStart) * m_sectorSize / elapsed);
        const uint64_t left = sweep.total > sweep.sectorsDone ? (sweep.total - sweep.sectorsDone) * m_sectorSize / rate : 0;
        sweep.secondsLeft = static_cast<int>(std::min<uint64_t>(left, INT32_MAX));
    }
    if (m_scanProgress == nullptr) return 0;
    const uint64_t done = std::min(sweep.sectorsDone, sweep.total);
    // An empty total, such as no free extents, reports the sweep as fully done.
    const int percent = sweep.total == 0 ? kSweepPercentBase + 100
                                         : static_cast<int>(done * 100 / sweep.total) + kSweepPercentBase;
    return m_scanProgress(m_context, percent, kSweepWeight, sweep.secondsLeft, done, sweep.total, GetItemCount());
}

int CProfessionalRecovery::SaveResumePoint(SweepContext& sweep, bool complete) {
    if (!sweep.reachedSweep) return kErrorSuccess;
    // A journal that lost entries cannot rebuild the deep engines: the last checkpoint stays.
    if (m_journal.Flush() != kErrorSuccess || (m_journal.Failed() && !complete)) return kErrorWriteFault;
    // The carving store is flushed so that the saved record count matches what is on disk.
    if (m_carving.Store() == nullptr || m_carving.Store()->Flush() != kErrorSuccess) return kErrorWriteFault;

    SweepState state;
    state.point.extentOffset = sweep.extent.offset;
    state.point.extentLength = sweep.extent.length;
    state.point.extentPosition = sweep.position;
    state.point.sectorsDone = sweep.sectorsDone;
    state.point.itemsFound = GetItemCount();
    state.freeExtentMode = m_freeExtentMode;
    state.complete = complete;
    state.carvedRecords = m_carving.Store()->GetCount();
    state.journalEntries = m_journal.Entries();
    const CarveState& carve = GetCarveState();
    state.tsContinuation = carve.tsContinuation;
    state.mtsContinuation = carve.mtsContinuation;
    state.tsExtents = carve.tsExtents;
    // The fingerprint goes first: a checkpoint without it is never taken up.
    if (!sweep.printSaved) {
        if (const int rc = SaveRegionPrint(sweep.folder, RegionPrint()); rc != kErrorSuccess) return rc;
        sweep.printSaved = true;
    }
    // The state file is written before the registry entry that points at it.
    if (const int rc = SaveSweepState(sweep.folder, state); rc != kErrorSuccess) return rc;
    return GetScanLogRegistry().SaveCheckpoint(m_volumeTag, m_diskNumber, m_volumeStart, m_sectorCount, state.point,
                                               sweep.checkpointName, m_imagePath);
}

// ---- Results ----

IFileRecoveryParse* CProfessionalRecovery::EngineOf(const FoundItem& item) {
    // Quick origins go to m_quick, which may be null. An unknown origin gives null, and callers
    // answer invalid parameter.
    switch (item.origin) {
        case kOriginQuickNtfs:
        case kOriginQuickFat: return m_quick.get();
        case kOriginDeepNtfs: return &m_ntfs;
        case kOriginDeepFat: return &m_fat;
        case kOriginCarving: return &m_carving;
        default: return nullptr;
    }
}

int CProfessionalRecovery::ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) {
    if (folder != nullptr) {
        IFileRecoveryParse* engine = EngineOf(*folder);
        return engine == nullptr ? kErrorInvalidParameter : engine->ListFolder(folder, depth, out);
    }
    // Only the root, at depth 0, is merged across engines.
    if (depth != 0) return kErrorInvalidParameter;
    std::vector<FoundItem> merged;
    int result = kErrorSuccess;
    // The engines are listed in this order, and a null quick engine is skipped. The first error is
    // kept while the other engines are still listed.
    IFileRecoveryParse* engines[] = {m_quick.get(), &m_fat, &m_ntfs, &m_carving};
    for (IFileRecoveryParse* engine : engines) {
        if (engine == nullptr) continue;
        const int rc = engine->ListFolder(nullptr, 0, merged);
        if (rc != kErrorSuccess && result == kErrorSuccess) result = rc;
    }
    // The stable sort keeps the engine order among items that compare equal.
    std::stable_sort(merged.begin(), merged.end(), ListingLess);
    out.insert(out.end(), merged.begin(), merged.end());
    return result;
}

int CProfessionalRecovery::CountFiles(const FoundItem* folder, int depth, int& count) {
    if (folder != nullptr) {
        IFileRecoveryParse* engine = EngineOf(*folder);
        return engine == nullptr ? kErrorInvalidParameter : engine->CountFiles(folder, depth, count);
    }
    if (depth != 0) return kErrorInvalidParameter;
    // The root count is the sum over all engines. An engine that fails still adds whatever it set
    // in `one`.
    count = 0;
    int result = kErrorSuccess;
    IFileRecoveryParse* engines[] = {m_quick.get(), &m_fat, &m_ntfs, &m_carving};
    for (IFileRecoveryParse* engine : engines) {
        if (engine == nullptr) continue;
        int one = 0;
        const int rc = engine->CountFiles(nullptr, 0, one);
        if (rc != kErrorSuccess && result == kErrorSuccess) result = rc;
        count += one;
    }
    return result;
}

uint64_t CProfessionalRecovery::GetItemCount() {
    return (m_quick ? m_quick->GetItemCount() : 0) + m_fat.GetItemCount() + m_ntfs.GetItemCount() +
           m_carving.GetItemCount();
}

int CProfessionalRecovery::GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) {
    if (item == nullptr) return kErrorInvalidParameter;
    // Carved files have no folder path, so they get an empty string. The buffer must hold at least
    // the terminator.
    if (item->origin == kOriginCarving) {
        if (buffer == nullptr || capacity < 1) return kErrorInvalidParameter;
        buffer[0] = u'\0';
        return kErrorSuccess;
    }
    IFileRecoveryParse* engine = EngineOf(*item);
    return engine == nullptr ? kErrorInvalidParameter : engine->GetItemPath(item, buffer, capacity);
}

int CProfessionalRecovery::Recover(const FoundItem* item, const char16_t* destination, int baseDepth) {
    if (item == nullptr) return kErrorInvalidParameter;
    IFileRecoveryParse* engine = EngineOf(*item);
    return engine == nullptr ? kErrorInvalidParameter : engine->Recover(item, destination, baseDepth);
}

int CProfessionalRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                                          PreviewProgressCallback callback, void* context) {
    if (item == nullptr) return kErrorInvalidParameter;
    IFileRecoveryParse* engine = EngineOf(*item);
    if (engine == nullptr) return kErrorInvalidParameter;
    return engine->ExtractPreview(item, path, buffer, byteCount, callback, context);
}

int CProfessionalRecovery::NextFreeExtent(uint64_t& /*offset*/, uint64_t& length) {
    // The coordinator itself offers no free extents: a zero length ends any walk over them.
    length = 0;
    return kErrorSuccess;
}

int CProfessionalRecovery::LoadAllocationBitmap() {
    return kErrorSuccess;
}

bool CProfessionalRecovery::FirstDataSector(const FoundItem& item, uint64_t& sector) {
    // The cluster size must be positive and a whole number of sectors.
    if (item.clusterBytes <= 0 || static_cast<uint32_t>(item.clusterBytes) % m_sectorSize != 0) return false;
    const uint64_t clusterSectors = static_cast<uint32_t>(item.clusterBytes) / m_sectorSize;
    if (item.origin == kOriginQuickFat || item.origin == kOriginDeepFat) {
        // A file without a first cluster has no data to be found twice.
        if (item.identifier < 2) return false;
        // FAT numbers data clusters from 2. Example: volumeStart 2048, dataStart 1000, cluster 5
        // and 8 sectors per cluster give 2048 + 1000 + 3 × 8 = 3072.
        const uint64_t index = static_cast<uint32_t>(item.identifier) - 2u;
        // The range test keeps the sector sum from overflowing.
        if (index > (UINT64_MAX - item.volumeStart - item.dataStart) / clusterSectors) return false;
        sector = item.volumeStart + item.dataStart + index * clusterSectors;
        return item.volumeStart <= UINT64_MAX - item.dataStart;
    }
    if (item.origin == kOriginQuickNtfs || item.origin == kOriginDeepNtfs) {
        std::vector<DataRun> runs;
        // The file's data runs come from the deep NTFS engine for both quick and deep NTFS items.
        if (m_ntfs.GetAttributeRuns(item.location, kDataAttribute, runs) != kErrorSuccess || runs.empty()) return false;
        const DataRun& run = runs.front();
        // A sparse, empty or negative first run has no sector on disk to compare.
        if (run.sparse || run.length == 0 || run.delta < 0) return false;
        const auto cluster = static_cast<uint64_t>(run.delta);
        if (cluster > (UINT64_MAX - item.volumeStart) / clusterSectors) return false;
        // Example: a first run at cluster 100 with 8 sectors per cluster on a volume at 2048
        // starts at sector 2848.
        sector = cluster * clusterSectors + item.volumeStart;
        return true;
    }
    return false;
}

int CProfessionalRecovery::Search(const char16_t* pattern, std::vector<FoundItem>& out) {
    if (pattern == nullptr) return kErrorInvalidParameter;
    std::vector<FoundItem> named;
    // Named items come from the file-system engines, and carved items are gathered separately so
    // they can be checked against them.
    IFileRecoveryParse* fileSystemEngines[] = {m_quick.get(), &m_fat, &m_ntfs};
    for (IFileRecoveryParse* engine : fileSystemEngines) {
        if (engine == nullptr) continue;
        if (engine->Search(pattern, named) == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
    }
    std::vector<FoundItem> carved;
    if (m_carving.Search(pattern, carved) == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;

    // A file that both the quick engine and a deep engine found (a deleted folder's entries lie in
    // free clusters, which the sweep reads) starts at the same sector with the same name and size:
    // it is listed once, as the first engine found it.
    struct NamedStart {
        std::string extension;
        std::string name;
        uint64_t size = 0;
    };
    // Maps a first data sector to the named file last recorded there.
    std::unordered_map<uint64_t, NamedStart> firstSectors;
    std::vector<FoundItem> merged;
    merged.reserve(named.size() + carved.size());
    for (const FoundItem& item : named) {
        uint64_t sector = 0;
        if (item.isFolder || !FirstDataSector(item, sector)) {
            merged.push_back(item);
            continue;
        }
        // Names are compared in lowercase, so "A.JPG" and "a.jpg" count as one name.
        NamedStart start{ExtensionOf(item.Name()), AsciiLower(item.Name()), item.size};
        const auto hit = firstSectors.find(sector);
        // A named item is skipped only when its sector, name and size all match. A different name
        // at the same sector replaces the remembered entry.
        if (hit != firstSectors.end() && hit->second.name == start.name && hit->second.size == start.size) continue;
        firstSectors[sector] = std::move(start);
        merged.push_back(item);
    }
    for (const FoundItem& item : carved) {
        const auto hit = firstSectors.find(item.location);
        // A carved item's location is compared with the named files' first sectors. A match of the
        // same file type drops the carved copy.
        if (hit != firstSectors.end() && SameFileAs(hit->second.extension, ExtensionOf(item.Name()))) continue;
        merged.push_back(item);
    }
    // Named and carved items are sorted together, with ties kept in the order they were gathered.
    std::stable_sort(merged.begin(), merged.end(), ListingLess);
    out.insert(out.end(), merged.begin(), merged.end());
    return kErrorSuccess;
}

}  // namespace qm
