// The deep NTFS engine: rebuilds files and folder paths from NTFS FILE records found anywhere in a
// region, without trusting a boot sector or a single $MFT run list. It has no scan loop of its own:
// the deep-scan sweep hands it every sector that passes IsFileRecord (ProcessFoundRecord), in
// ascending order, between StartDeepLog and RunFolderPass.
//
// Every non-directory record counts, live or deleted. The cluster size is learnt from the records
// themselves; the MFTs of several volumes (or old copies of one) are told apart by the sectors where
// their record 0 ("$MFT") was met; a record of an MFT not seen yet is placed by taking its MFT as
// contiguous inside the opened region.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/ntfs/ntfs_extract.h"
#include "engines/store_backed_recovery.h"
#include "formats/ntfs_format.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "storage/sector_reader.h"

namespace qm {

// What a record read needs at most: the sweep re-reads this many bytes when a record straddles the
// end of its buffer. A FILE record is never larger (1024 bytes on 512-byte sectors, one sector of at
// most 4096 bytes otherwise).
inline constexpr uint32_t kDeepRecordReadBytes = 8192;

// Default sectors per cluster for a region of `sectorCount` sectors of `bytesPerSector` bytes, by the
// region's size in MiB with d = bytesPerSector / 512: 8 up to 7d MiB, 1 up to 512d, 2 up to 1024d,
// 4 up to 2048d, 8 above. A sector size below 512 counts as 512.
uint32_t DefaultClusterSectors(uint64_t sectorCount, uint32_t bytesPerSector);

// One MFT met on the disk: the run list of its record 0's $DATA, and the sectors per cluster that
// record states (its allocated size over its clusters; 0 when it does not say). A record 0 met in
// $MFTMirr also registers the MFT where it would lie if that copy is the mirror.
struct MftMapEntry {
    std::vector<DataRun> runs;
    uint32_t sectorsPerCluster = 0;
};
// Keyed by the absolute sector of the MFT's record 0.
using MftMap = std::map<uint64_t, MftMapEntry>;

// A folder met on the way from a found file to its volume's root. `mftRuns` is the MFT run list the
// folder's record is looked up through: an MFT of the map, or one zero-length run whose delta is the
// MFT's first cluster (relative to `volumeStart`) when the MFT is taken as contiguous.
struct FolderEntry {
    uint32_t recordNumber = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t volumeStart = 0;
    std::vector<DataRun> mftRuns;
    // Folders from this one up to its volume's root, itself included: its files are filed at this depth.
    int depth = 0;
};

class CProfessionalNtfsRecovery final : public CStoreBackedRecovery {
public:
    CProfessionalNtfsRecovery();
    ~CProfessionalNtfsRecovery() override;
    CProfessionalNtfsRecovery(const CProfessionalNtfsRecovery&) = delete;
    CProfessionalNtfsRecovery& operator=(const CProfessionalNtfsRecovery&) = delete;

    // Opening a region learns the sector size (the disk's, 512 for an image), the default cluster size,
    // and the MFT named by an NTFS boot sector at the region's start when there is one. A region
    // without a boot sector opens too: its MFTs are found by the sweep. 0 or the open/read error.
    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    // The sweep drives this engine; Scan itself does nothing and answers 0.
    int Scan(const char16_t* logName) override;
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    // This engine keeps no allocation bitmap: both answer 0 and change nothing.
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int LoadAllocationBitmap() override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;

    // ---- Called by the deep-scan sweep ----

    // Starts a deep scan: forgets the folders of an earlier one and opens a fresh "Pro_Ntfs_" log for
    // the region, or reopens the named log of an earlier deep scan. 0 or the store's error.
    int StartDeepLog(const char16_t* logName);
    // One record that passed IsFileRecord, at absolute `sector`. `record` is the caller's buffer of at
    // least RecordSize() bytes (only RecordSize() bytes are used); its fixups are applied in place.
    // 0 for a directory (nothing is created) and for a record that became an item or registered an
    // MFT; kNtfsNoFileRecord without "FILE"; 87 for a record that fails its bounds checks, a span
    // shorter than a record, or a call before StartDeepLog; 8 when the store cannot grow.
    int ProcessFoundRecord(std::span<uint8_t> record, uint64_t sector);
    // After the sweep: reads every folder met on the found files' paths and files it as a folder item
    // (or a "LostFolder<n>" when its record no longer is that folder). A folder that cannot be read is
    // skipped and the pass goes on; the result is the first read error, else 0.
    int RunFolderPass();
    // Runs of the first attribute of `type` in the record at `sector`. 0; a read error; kNtfsNoFileRecord;
    // kNtfsNoAttribute; 87 when the record fails its bounds checks, or when a $ATTRIBUTE_LIST comes
    // before the attribute and the records it names cannot be found through an MFT met by this scan.
    int GetAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs);

    // ---- Steps of the record handling, public for the sweep's tests ----

    // From the record's first $DATA: allocated size ÷ sector size ÷ clusters in its runs, when that is
    // a whole power of two up to 128 sectors per cluster, replaces `sectorsPerCluster`. Resident data,
    // no $DATA, a $ATTRIBUTE_LIST first, or runs without clusters leave it. 87 without "FILE" or with a
    // first-attribute offset past the record; else 0. Applies the fixups in place.
    int InferClusterSize(std::span<uint8_t> record, uint32_t& sectorsPerCluster);
    // The key of the first MFT of the map (ascending) through whose runs record `recordNumber` lies
    // exactly at `sector`, with that MFT's runs copied to `runs`; 0 (runs untouched) when none does.
    uint64_t FindOwningMft(uint32_t recordNumber, uint64_t sector, uint32_t sectorsPerCluster,
                           std::vector<DataRun>& runs) const;
    // The start sector of the volume the record at `sector` belongs to, and in `runs` the run list to
    // find that volume's other records: the owning MFT's (whose own cluster size, when it states one,
    // replaces `sectorsPerCluster`), or one zero-length run placing a contiguous MFT so that record
    // `recordNumber` lies exactly at `sector` (volume start: the opened region's, moved forward by less
    // than a cluster when the record does not lie on a cluster boundary from it). Empty runs when the
    // record number puts the MFT's start before the region.
    uint64_t LocateVolume(uint64_t sector, uint32_t recordNumber, uint32_t& sectorsPerCluster,
                          std::vector<DataRun>& runs) const;
    // Absolute sector of record `recordNumber` through an MFT run list (a zero-length run means the
    // MFT is contiguous from that run's start); false when the runs do not hold it or the sector
    // would not fit in 64 bits.
    bool MapRecordSector(uint32_t recordNumber, std::span<const DataRun> mftRuns, uint32_t sectorsPerCluster,
                         uint64_t volumeStart, uint64_t& sector) const;
    // Copies one item to `path` (a folder item only creates the folder).
    int ExtractOne(const FoundItem& item, const std::u16string& path);

    uint32_t BytesPerSector() const { return m_bytesPerSector; }
    uint32_t SectorsPerRecord() const { return m_sectorsPerRecord; }
    uint32_t RecordSize() const { return m_recordSize; }
    uint32_t CurrentClusterSectors() const { return m_sectorsPerCluster; }
    uint64_t VolumeStart() const { return m_volumeStart; }
    uint64_t VolumeSectors() const { return m_volumeSectors; }
    const MftMap& GetMftMap() const { return m_mftMap; }
    const std::vector<FolderEntry>& FolderList() const { return m_folderList; }

protected:
    int32_t RootFolderIdentifier() const override;

private:
    // What a folder record at a given sector says about the way to its root; records do not change
    // during a scan, so each one is read once however many files lie below it.
    struct ParentLink {
        bool isFolder = false;  // "FILE", the directory bit, sound bounds and a decodable name
        uint32_t number = 0;    // the record's own number (0x2C)
        uint32_t parent = 0;    // its first $FILE_NAME's parent
    };

    int OpenRegion(uint64_t firstSector, uint64_t sectorCount, uint32_t bytesPerSector, uint16_t volumeTag);
    void ReadBootMft();
    NtfsExtractSource ExtractSource();
    // Turns one record into items: the main pass (no folder) lists files; the folder pass files the
    // folder `folder` read from where its volume's MFT puts it.
    int ProcessRecord(std::span<uint8_t> record, uint64_t sector, const FolderEntry* folder);
    int AddItem(std::span<uint8_t> record, const NtfsRecordHeader& header, const NtfsFileName& fileName,
                uint64_t sector, const FolderEntry* folder);
    void RegisterMft(std::span<uint8_t> record, uint64_t sector);
    void RegisterMftOfMirror(const std::vector<DataRun>& runs, uint32_t sectorsPerCluster, uint64_t sector);
    // Walks from `folder` towards its volume's root, listing every folder met, and sets `depth` to the
    // number of folders between a file in `folder` and the root. A folder listed already ends the walk
    // with the depth it was listed at, so every file of one folder is filed under the same key, also
    // when later files were found in a part of the MFT the first one's run list does not place.
    void CollectParents(uint32_t folder, uint64_t volumeStart, uint32_t sectorsPerCluster,
                        const std::vector<DataRun>& mftRuns, int& depth);
    const ParentLink& LinkOf(uint64_t sector);
    // The identifier a folder of the volume at `volumeStart` is filed under: its record number, tagged
    // with the volume's position when it is not the opened region's volume, so that equal record
    // numbers of two volumes never share a folder.
    int32_t FolderIdentifier(uint32_t recordNumber, uint64_t volumeStart);
    FoundItem* NewItem(bool folder);
    FoundItem* AddLostFolder(const FolderEntry& folder);
    // Runs of the first attribute of `type` in a record already in memory (fixups applied) found at
    // `sector`; `size` receives the attribute's real size when an attribute list supplied the runs.
    int RunsOfRecord(std::span<const uint8_t> record, uint64_t sector, uint32_t type, std::vector<DataRun>& runs,
                     uint64_t* size = nullptr);
    int ExpandAttributeList(const NtfsAttribute& list, uint32_t type, std::span<const uint8_t> base,
                            uint32_t baseRecord, uint64_t sector, std::vector<DataRun>& runs, uint64_t* size);
    // One record of RecordSize() bytes at `sector` with fixups applied and its bounds checked: 0, the
    // read error, kNtfsNoFileRecord, or 87.
    int ReadCheckedRecord(uint64_t sector, std::vector<uint8_t>& record, NtfsRecordHeader& header);
    bool RecordBoundsHold(const NtfsRecordHeader& header) const;

    SectorReader m_reader;
    bool m_open = false;
    uint64_t m_volumeStart = 0;
    uint64_t m_volumeSectors = 0;
    uint16_t m_volumeTag = 0;
    uint32_t m_bytesPerSector = 512;
    uint32_t m_sectorsPerRecord = 2;
    uint32_t m_recordSize = 1024;
    uint32_t m_sectorsPerCluster = 8;

    MftMap m_mftMap;
    std::vector<FolderEntry> m_folderList;
    // (volume start, record number) of every folder in the list → its depth.
    std::map<std::pair<uint64_t, uint32_t>, int> m_folderListed;
    std::unordered_map<uint64_t, ParentLink> m_links;
    // Folders (volume start, record number) at which a loop of parent references is cut: each stands
    // in the root with its own name.
    std::set<std::pair<uint64_t, uint32_t>> m_loopBreaks;
};

}  // namespace qm
