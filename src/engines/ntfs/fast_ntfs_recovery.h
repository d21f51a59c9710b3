// The quick NTFS engine: reads the volume's MFT in order, turns every deleted file record into a found
// item filed under its folder path (rebuilt from $FILE_NAME parent references), and copies found files
// back out. It also answers the volume's free clusters for the deep scan.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/found_item.h"
#include "model/found_item_store.h"
#include "model/recovery_parse.h"
#include "engines/ntfs/ntfs_attribute_list.h"
#include "engines/ntfs/ntfs_extract.h"
#include "engines/store_backed_recovery.h"
#include "formats/ntfs_format.h"
#include "storage/sector_reader.h"

namespace qm {

// The root folder's MFT record; a file directly in the root is filed under (5, depth 0).
inline constexpr uint32_t kNtfsRootRecord = 5;
// The $Bitmap's MFT record.
inline constexpr uint32_t kNtfsBitmapRecord = 6;
// Records read per MFT request in the main pass.
inline constexpr uint32_t kMftRecordsPerRead = 1024;
// The remaining-time estimate is recomputed at most this often.
inline constexpr uint64_t kEstimateIntervalMs = 5000;

// Moves `offset` (sectors from the volume start) to the next run of clear bits of an allocation
// bitmap (bit i of byte j = cluster 8j + i) and sets `length` to that run's sectors, clipped to the
// volume. Past the end: offset = volumeSectors, length 0. With no free cluster after a used offset the
// offset stays and the length is 0.
void NextFreeExtentIn(std::span<const uint8_t> bitmap, uint32_t sectorsPerCluster, uint64_t volumeSectors,
                      uint64_t& offset, uint64_t& length);

class CFastNtfsRecovery final : public CStoreBackedRecovery {
public:
    CFastNtfsRecovery();
    ~CFastNtfsRecovery() override;
    CFastNtfsRecovery(const CFastNtfsRecovery&) = delete;
    CFastNtfsRecovery& operator=(const CFastNtfsRecovery&) = delete;

    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    int Scan(const char16_t* logName) override;
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int LoadAllocationBitmap() override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;
    uint64_t UnreadableSectorCount() const override { return m_reader.Unreadable().Count(); }

    // Absolute sector of MFT record n through the $MFT's run list; the volume start (which carries no
    // "FILE") when no run holds it.
    uint64_t RecordSector(uint64_t recordNumber) const;
    // One record (fixups applied): 0, a read error, or kNtfsNoFileRecord.
    int ReadRecord(uint64_t recordNumber, std::vector<uint8_t>& record);
    // Runs of the first attribute of `type` of the record at `sector`, following a $ATTRIBUTE_LIST
    // when the record itself has none: 0, a read error, kNtfsNoFileRecord or kNtfsNoAttribute.
    int GetAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs);
    // Copies one item to `path` (a folder item only creates the folder).
    int ExtractOne(const FoundItem& item, const std::u16string& path);

    const NtfsVolume& Volume() const { return m_volume; }
    uint64_t VolumeSectors() const { return m_volumeSectors; }
    const std::vector<DataRun>& MftRuns() const { return m_mftRuns; }
    const std::vector<uint32_t>& FolderList() const { return m_folderList; }
    std::span<const uint8_t> AllocationBitmap() const { return {m_bitmap.data(), m_bitmapSize}; }

protected:
    int32_t RootFolderIdentifier() const override { return static_cast<int32_t>(kNtfsRootRecord); }

private:
    // What a folder record says about the way to the root; records do not change during a scan, so
    // each folder is read once however many files lie below it.
    struct ParentLink {
        bool isFolder = false;   // carries "FILE" and the directory bit
        bool hasName = false;    // and a decodable $FILE_NAME
        uint32_t parent = 0;     // its first $FILE_NAME's parent record
    };

    int OpenVolume(const uint8_t* boot, size_t bootBytes, uint64_t volumeStart, uint16_t volumeTag);
    uint64_t BoundByBootSector(uint64_t regionSectors) const;
    NtfsExtractSource ExtractSource();
    void ResetScanState();
    int ScanMft();
    int RunFolderPass();
    int ReportProgress(uint64_t done, uint64_t total, uint64_t startTick, uint64_t& lastEstimateTick,
                       int& secondsLeft);
    // Turns one record into items. `number` is the record's MFT number, `sector` where it lies.
    int ProcessRecord(std::span<uint8_t> record, bool folderPass, uint32_t number, uint64_t sector);
    void CollectParents(uint32_t folder, int& depth, std::unordered_set<uint32_t>& visited);
    const ParentLink& LinkOf(uint32_t folder);
    FoundItem* BuildItem(const NtfsFileName& fileName, bool folder);
    FoundItem* AddLostFolder(uint32_t identifier);
    int CheckContent(const FoundItem& item, std::span<const uint8_t> record);
    int RunsOfRecord(std::span<const uint8_t> record, uint32_t type, std::vector<DataRun>& runs, int nesting);
    int ExpandAttributeList(const NtfsAttribute& list, uint32_t type, std::span<const uint8_t> base,
                            uint32_t baseRecord, std::vector<DataRun>& runs);
    uint64_t ExtensionRecordSector(uint64_t recordNumber) const;
    bool ClusterToSector(uint64_t cluster, uint64_t& sector) const;

    NtfsVolume m_volume;
    uint64_t m_volumeSectors = 0;
    uint16_t m_volumeTag = 0;
    bool m_open = false;
    SectorReader m_reader;
    std::vector<uint8_t> m_chunk;
    std::vector<DataRun> m_mftRuns;
    std::vector<uint8_t> m_bitmap;
    size_t m_bitmapSize = 0;

    std::vector<uint32_t> m_folderList;
    std::unordered_set<uint32_t> m_folderListed;
    std::unordered_map<uint32_t, ParentLink> m_links;
    // Folders at which a loop of parent references is cut: each stands in the root with its own name.
    std::unordered_set<uint32_t> m_loopBreaks;
};

}  // namespace qm
