// The deep-scan coordinator: the engine every deep scan gets, whatever the region holds. It runs the
// quick engine of the region's file system, then reads the region (only its free clusters when the
// quick engine knows them) once from start to end and hands every sector to the deep NTFS engine, the
// deep FAT engine or the carving engine. Afterwards it merges their listings and searches and routes
// every item operation to the engine that made the item.
//
// A deep scan is resumable: while it sweeps, and when it ends or is cancelled, it saves a checkpoint
// in the scan log registry; opening the same region again (a disk region with the same free space, or
// an image file with the same modification time) takes the scan up where it stopped, with the same
// result as a scan that was never interrupted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/carving/file_type_recovery.h"
#include "engines/fat/professional_fat_recovery.h"
#include "engines/ntfs/professional_ntfs_recovery.h"
#include "model/recovery_parse.h"
#include "model/scan_log_registry.h"
#include "scan/sweep_reader.h"
#include "scan/sweep_state.h"
#include "storage/sector_reader.h"

namespace qm {

// The disk number an image file is known by.
inline constexpr int kImageDiskNumber = 128;
// Weights of the two phases: the quick engine's map of free clusters, and the sweep.
inline constexpr int kQuickPhaseWeight = 9;
inline constexpr int kSweepWeight = 90;
// The sweep's percent runs from this value to this value + 100.
inline constexpr int kSweepPercentBase = 10;

class CProfessionalRecovery final : public IFileRecoveryParse {
public:
    struct SweepOptions {
        uint32_t readBytes = 1u << 20;        // bytes per read of the sweep
        uint32_t readAhead = 3;               // reads kept ahead of the engines
        bool readAheadThread = true;          // false: every read is made when the sweep needs it
        uint64_t checkpointIntervalMs = 2000; // how often a sweep in progress saves its checkpoint
        // The file-system tests run on the reader's thread. Off by default: the reader's copying from
        // the page cache already costs more than the sweep's carving, so the tests balance the two
        // threads better on the sweep's side.
        bool classifyInReader = false;
    };

    CProfessionalRecovery();
    ~CProfessionalRecovery() override;
    CProfessionalRecovery(const CProfessionalRecovery&) = delete;
    CProfessionalRecovery& operator=(const CProfessionalRecovery&) = delete;

    // Both opens look up a saved checkpoint of the region, open the deep engines on it and make the
    // quick engine of its file system. 0, or the error of opening the source.
    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    // The quick engine reports with weight 9, the sweep and the engines it feeds with 90.
    int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                     int weight) override;
    // The deep scan (the log name is not used). 0, an error of the quick engine's phase, or the
    // value a progress callback stopped it with.
    int Scan(const char16_t* logName) override;
    // The root merges the four engines' roots; a folder is listed by the engine that found it.
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override;
    int CountFiles(const FoundItem* folder, int depth, int& count) override;
    uint64_t GetItemCount() override;
    // A carved file has no folder: 0 and an empty text.
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override;
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    // The coordinator keeps no allocation map of its own: 0, with a length of 0.
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int SetSearchCallback(SearchProgressCallback callback, void* context) override;
    // The quick, deep FAT and deep NTFS engines' hits, then the carved files that do not start where
    // one of those files' data starts with the same type. 0, 87 for a null pattern, or
    // RECOVERY_CANCELLED.
    int Search(const char16_t* pattern, std::vector<FoundItem>& out) override;
    int LoadAllocationBitmap() override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;

    void SetSweepOptions(const SweepOptions& options) { m_options = options; }

    // Set at open when a usable checkpoint of this region was found; the next Scan continues it.
    bool IsResuming() const { return m_resume; }
    // The checkpoint found at open is that of a scan that ran to its end: the next Scan reloads its
    // result without sweeping. Otherwise a resuming scan takes up an interrupted one.
    bool ResumesFinishedScan() const { return m_resume && m_resumeFinished; }
    // The user chose a new scan over resuming: the checkpoint and its scan folder are removed, and
    // the next Scan starts afresh.
    void DiscardCheckpoint();
    // The sweep read only the free clusters that the quick engine reported.
    bool FreeExtentMode() const { return m_freeExtentMode; }
    // Sectors of the region that could not be read in the last sweep; they were skipped.
    uint64_t UnreadableSectors() const { return m_unreadableSectors; }
    // Those of the sweep and those the quick engine met while scanning, copying or previewing, so that
    // a caller sees a file copied through this engine come out incomplete.
    uint64_t UnreadableSectorCount() const override {
        return m_unreadableSectors + (m_quick ? m_quick->UnreadableSectorCount() : 0);
    }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint64_t VolumeStart() const { return m_volumeStart; }
    uint64_t SectorCount() const { return m_sectorCount; }
    // The quick engine of the region's file system; null when none was recognised.
    IFileRecoveryParse* QuickEngine() { return m_quick.get(); }
    CProfessionalFatRecovery& DeepFat() { return m_fat; }
    CProfessionalNtfsRecovery& DeepNtfs() { return m_ntfs; }
    CFileTypeRecovery& Carving() { return m_carving; }

private:
    struct SweepContext;

    int FinishOpen(uint16_t volumeTag);
    bool FindCheckpoint(DeepScanCheckpoint& checkpoint);
    bool CheckpointUsable(const DeepScanCheckpoint& checkpoint, SweepState& state);
    // The fingerprint of what the region holds now.
    std::string RegionPrint();

    int ScanOnce(bool& restartFresh);
    int RunQuickPhase(bool resume, const std::filesystem::path& folder, bool& freeExtentMode);
    int OpenLogs(bool resume, const std::filesystem::path& folder, const SweepState& state);
    int SweepPhase(bool resume, const SweepState& state, SweepContext& sweep);
    int ReplayJournal(const std::filesystem::path& folder, const SweepState& state);
    SweepExtent NextExtent(uint64_t offset);
    bool ZeroSectorsYieldNothing() const;
    uint64_t FreeSectorTotal();
    int Sweep(SweepContext& sweep);
    int ClassifyBlock(SweepContext& sweep, const SweepBlock& block, uint32_t first, int64_t& extra);
    void HandleRecord(const uint8_t* sectorBytes, size_t available, uint64_t sector);
    int ReportSweepProgress(SweepContext& sweep);
    int SaveResumePoint(SweepContext& sweep, bool complete);

    IFileRecoveryParse* EngineOf(const FoundItem& item);
    bool FirstDataSector(const FoundItem& item, uint64_t& sector);

    // Region.
    std::u16string m_imagePath;
    int m_diskNumber = -1;
    uint64_t m_volumeStart = 0;
    uint64_t m_sectorCount = 0;
    uint32_t m_sectorSize = 512;
    uint16_t m_volumeTag = 0;
    SectorReader m_reader;
    bool m_open = false;

    // Engines.
    std::unique_ptr<IFileRecoveryParse> m_quick;
    CProfessionalFatRecovery m_fat;
    CProfessionalNtfsRecovery m_ntfs;
    CFileTypeRecovery m_carving;

    // Callbacks.
    ScanProgressCallback m_scanProgress = nullptr;
    ItemProgressCallback m_itemProgress = nullptr;
    void* m_context = nullptr;
    int m_weight = kSweepWeight;
    SearchProgressCallback m_searchCallback = nullptr;
    void* m_searchContext = nullptr;

    // Resume.
    bool m_resume = false;
    bool m_resumeFinished = false;
    DeepScanCheckpoint m_checkpoint{};
    SweepJournal m_journal;

    // Sweep.
    SweepOptions m_options;
    bool m_freeExtentMode = false;
    uint64_t m_unreadableSectors = 0;
    std::vector<uint8_t> m_recordScratch;
    uint32_t m_recordSize = 1024;
};

}  // namespace qm
