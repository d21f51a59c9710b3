// The quick FAT engine: reads a FAT12/16/32 volume's own metadata, walks its folder tree from the root
// and records every deleted file, every file inside a deleted folder, and the folders leading to them.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/found_item.h"
#include "model/found_item_store.h"
#include "engines/store_backed_recovery.h"
#include "model/recovery_parse.h"
#include "engines/fat/fat_extract.h"
#include "formats/fat_format.h"
#include "storage/sector_reader.h"

namespace qm {

class CFastFatRecovery final : public CStoreBackedRecovery {
public:
    // The FAT is read and kept in pages of this size: whole sectors of every sector size, and whole
    // entries of every variant (a multiple of 3 bytes keeps FAT12's entry pairs whole). A lookup far
    // from the last one costs one page, not a rewrite of everything held.
    static constexpr uint32_t kFatPageBytes = 196608;
    // Pages held at a time, the least recently used dropped first: about 16 MiB.
    static constexpr size_t kFatPagesHeld = 85;
    // Bytes of the boot area read at open.
    static constexpr size_t kBootBytes = 4096;

    CFastFatRecovery() = default;
    ~CFastFatRecovery() override;
    CFastFatRecovery(const CFastFatRecovery&) = delete;
    CFastFatRecovery& operator=(const CFastFatRecovery&) = delete;

    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    int Scan(const char16_t* logName) override;
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int LoadAllocationBitmap() override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;
    uint64_t UnreadableSectorCount() const override { return m_reader.Unreadable().Count(); }

    // The FAT entry of `cluster` (16-bit variants: the entry widened). 30 when its part of the FAT
    // cannot be read, 87 for a cluster outside the FAT.
    int ReadFatEntry(uint32_t cluster, uint32_t& entry);
    // Successor of `cluster` in a chain; 0 ends it. A free entry followed by a free entry continues
    // with cluster + 1 (a deleted file is taken to be contiguous).
    uint32_t NextCluster(uint32_t cluster);
    // The successor used when copying a file out: NextCluster, and after the chain ends (or turns back
    // onto a cluster already read) the next clusters the FAT marks free, in ascending order.
    ClusterSuccessorFactory FileSuccessors();

    bool IsOpen() const { return m_reader.IsOpen(); }
    const FatLayout& Layout() const { return m_layout; }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint64_t VolumeStart() const { return m_volumeStart; }
    uint64_t SectorCount() const { return m_sectorCount; }
    // Highest cluster number the volume has (clusters run from 2 to this).
    uint32_t LastCluster() const { return m_lastCluster; }
    const std::vector<uint8_t>& AllocationBitmap() const { return m_bitmap; }

protected:
    int32_t RootFolderIdentifier() const override { return static_cast<int32_t>(RootCluster()); }

private:
    // A set of cluster numbers, one bit each, that finds its next member without visiting every clear
    // word: one summary bit per 64-bit word tells the words that hold a member.
    class ClusterBits {
    public:
        // 8 when the bits cannot be had.
        int Assign(uint64_t count);
        bool IsEmpty() const { return m_words.empty(); }
        void Set(uint64_t k);
        void Clear(uint64_t k);
        bool Test(uint64_t k) const;
        // The first member at or after `from`, or UINT64_MAX.
        uint64_t Next(uint64_t from) const;

    private:
        std::vector<uint64_t> m_words;
        std::vector<uint64_t> m_summary;
    };

    struct FatPage {
        std::vector<uint8_t> bytes;
        size_t valid = 0;
        std::list<uint64_t>::iterator recent;
    };

    struct FolderRecord {
        FoundItem item;
        uint32_t containing = 0;  // cluster of the folder whose entries hold this folder's entry
        uint64_t entryByte = 0;   // absolute byte position of that entry: tells one entry met twice
    };
    // A file found by the walk, filed under its folder once the walk knows every folder's place.
    struct PendingFile {
        uint32_t folder = 0;
        int32_t recordNumber = 0;
        int32_t identifier = 0;
    };
    // How a folder cluster is read: first for everything the walk wants from it; again, only for its
    // live entries, when it turns out to lie in a deleted folder after its first read.
    enum class FolderPass { kFirst, kLiveEntries };
    // The long-name entries met since the last short entry; a folder's blocks share one.
    struct LongNameRun {
        FatLongNameAssembler assembler;
        bool dropped = false;   // longer than any legal name: its short entry keeps its short name
        int checksum = -1;      // the checksum the run's entries carry, -1 before the first

        void Reset() {
            assembler.Reset();
            dropped = false;
            checksum = -1;
        }
    };

    int OpenBoot(const uint8_t* boot, uint32_t deviceSectorSize);
    // The page of the FAT with this index, read when it is not held; nullptr when nothing of it reads.
    const FatPage* FatPageAt(uint64_t index);
    // Clusters whose FAT entry is 0, built by one pass over the FAT the first time it is needed.
    const ClusterBits* FreeClusters();
    // The free clusters that may still continue a deleted folder: those not read as folder blocks and
    // not already looked at and refused.
    ClusterBits* ContinuationCandidates();
    uint64_t ClusterToSector(uint32_t cluster) const;
    bool IsEndOfChain(uint32_t entry) const;
    uint32_t RootCluster() const;

    int ReportProgress(int percent, int secondsLeft);
    void ReadFolder(uint32_t cluster, FolderPass pass);
    bool ReadFolderBlock(uint32_t current, uint32_t blockSectors, std::vector<uint8_t>& block, uint32_t& unreadable);
    // Returns false at the folder's end marker.
    bool ReadFolderEntries(ByteSpan bytes, uint64_t firstSector, FolderPass pass, bool inheritedDeleted,
                           uint32_t& currentFolder, LongNameRun& longName);
    uint32_t FindFolderContinuation(uint32_t after, const std::unordered_set<uint32_t>& chain);
    // The folder a cluster's ".." entry names (the root for 0); UINT32_MAX when its first sector holds
    // no "." / ".." pair or cannot be read.
    uint32_t DotDotOf(uint32_t cluster);
    void MarkFolderDeleted(uint32_t cluster);
    void FileFoundItems();
    uint32_t EntryFirstCluster(const FatShortEntry& entry, const std::string& name, bool folder);
    void FillCommon(FoundItem& item, const FatShortEntry& entry, const std::string& name, uint32_t firstCluster,
                    uint64_t entrySector) const;
    void AddFolderEntry(const FatShortEntry& entry, const std::string& name, bool inheritedDeleted,
                        uint32_t currentFolder, uint64_t entrySector, uint64_t entryByte);
    void AddFileEntry(const FatShortEntry& entry, const std::string& name, uint32_t currentFolder,
                      uint64_t entrySector);
    void ClimbNeededFolders(uint32_t folder);
    uint32_t FindHighWord(uint16_t low, const std::string& name, bool folder);
    int FolderDepth(uint32_t cluster);
    int DiskDepth(uint32_t cluster);
    int32_t CheckIntact(uint32_t firstCluster, const std::string& name);
    FatExtractSource ExtractSource();

    // Volume.
    uint64_t m_volumeStart = 0;
    uint64_t m_sectorCount = 0;
    uint16_t m_volumeTag = 0;
    uint32_t m_sectorSize = 512;
    std::vector<uint8_t> m_boot;
    FatLayout m_layout{};
    uint64_t m_fatBytes = 0;
    uint32_t m_lastCluster = 1;
    SectorReader m_reader;

    // Pages of the FAT by index, and their indices from the most to the least recently used.
    std::unordered_map<uint64_t, FatPage> m_fatPages;
    std::list<uint64_t> m_fatRecent;
    ClusterBits m_freeClusters;
    bool m_freeClustersBuilt = false;
    ClusterBits m_continuationCandidates;
    bool m_continuationCandidatesBuilt = false;

    // Bit k stands for cluster k + 2.
    std::vector<uint8_t> m_bitmap;
    uint64_t m_bitmapClusters = 0;


    // State of one walk.
    std::deque<uint32_t> m_pendingFolderQueue;
    std::unordered_map<uint32_t, FolderRecord> m_folderTable;
    std::vector<uint32_t> m_neededFolders;
    std::unordered_set<uint32_t> m_needed;
    std::unordered_set<uint32_t> m_foldersRead;
    std::unordered_set<uint32_t> m_folderBlocks;  // clusters read as folder blocks in this walk
    // The blocks each folder's first read went through, for a second read of its live entries.
    std::unordered_map<uint32_t, std::vector<uint32_t>> m_folderChains;
    std::deque<uint32_t> m_liveEntriesQueue;
    std::unordered_map<uint32_t, uint32_t> m_dotDotCache;
    std::vector<PendingFile> m_pendingFiles;
    uint64_t m_continuationBudget = 0;            // bytes the deleted-folder searches may still read
    std::unordered_map<uint32_t, int> m_depthCache;
    uint32_t m_lastClimb = UINT32_MAX;

    uint64_t m_lastReportTick = 0;
    int m_nextPercent = 0;
    int m_nextSeconds = 0;
};

}  // namespace qm
