// The quick FAT engine: reads a FAT12/16/32 volume's own metadata, walks its folder tree from the root
// and records every deleted file, every file inside a deleted folder, and the folders leading to them.
#pragma once

#include <cstdint>
#include <deque>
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
    // The part of the FAT kept in memory at a time.
    static constexpr uint32_t kFatWindowBytes = 0x1000000;
    // Bytes of the boot area read at open.
    static constexpr size_t kBootBytes = 4096;

    CFastFatRecovery() = default;
    ~CFastFatRecovery() override;
    CFastFatRecovery(const CFastFatRecovery&) = delete;
    CFastFatRecovery& operator=(const CFastFatRecovery&) = delete;

    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                     int weight) override;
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
    struct FolderRecord {
        FoundItem item;
        uint32_t containing = 0;  // cluster of the folder whose entries hold this folder's entry
    };

    int OpenBoot(const uint8_t* boot, uint32_t deviceSectorSize);
    int LoadFatWindow(uint64_t windowStart);
    uint64_t ClusterToSector(uint32_t cluster) const;
    bool IsEndOfChain(uint32_t entry) const;
    uint32_t RootCluster() const;

    int ReportProgress(int percent, int secondsLeft);
    void ReadFolder(uint32_t cluster);
    uint32_t FindFolderContinuation(uint32_t after, const std::unordered_set<uint32_t>& chain);
    uint32_t EntryFirstCluster(const FatShortEntry& entry, const std::string& name, bool folder);
    void FillCommon(FoundItem& item, const FatShortEntry& entry, const std::string& name, uint32_t firstCluster,
                    uint64_t entrySector) const;
    void AddFolderEntry(const FatShortEntry& entry, const std::string& name, bool inheritedDeleted,
                        uint32_t currentFolder, uint64_t entrySector);
    void AddFileEntry(const FatShortEntry& entry, const std::string& name, uint32_t currentFolder,
                      uint64_t entrySector);
    void ClimbNeededFolders(uint32_t folder);
    uint32_t FindHighWord(uint16_t low, const std::string& name, bool folder);
    int FolderDepth(uint32_t cluster);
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

    // FAT window: the bytes of the FAT from m_windowStart (sectors after the FAT start).
    std::vector<uint8_t> m_fatWindow;
    uint64_t m_windowStart = 0;
    size_t m_windowValid = 0;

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
    uint64_t m_continuationBudget = 0;            // bytes the deleted-folder searches may still read
    std::unordered_map<uint32_t, int> m_depthCache;
    uint32_t m_lastClimb = UINT32_MAX;

    // Callbacks.
    ScanProgressCallback m_scanProgress = nullptr;
    ItemProgressCallback m_itemProgress = nullptr;
    void* m_context = nullptr;
    int m_weight = 100;
    uint64_t m_lastReportTick = 0;
    int m_nextPercent = 0;
    int m_nextSeconds = 0;
};

}  // namespace qm
