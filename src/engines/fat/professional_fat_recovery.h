// The deep FAT engine: rebuilds FAT folder trees from directory sectors found anywhere in a region,
// without trusting the boot sector, the FAT or any folder's chain.
//
// It never walks the volume itself. A sweep (the deep-scan coordinator, or a test) reads the region in
// ascending sector order and hands over every sector that begins a folder (DirectoryStartHandler: the
// sector starts with "." and "..") and every other sector that looks like a run of directory entries
// (DirectoryFragmentHandler). Before the sweep come OpenFatScanLog and PrepareFatScan, after it
// FinishFatScan (also after a cancelled sweep). Because the volume's layout may be unknown, the engine
// keeps a list of geometries: the boot sector's when it is still there, and ones learned from pairs of
// folder starts whose cluster and sector distances agree. Every file entry it can place is written to
// its store (origin 3), live or deleted; folders are written when something listed needs them, and a
// needed folder that was never seen becomes "LostFolder<cluster>".
//
// All sector numbers are absolute, in units of the engine's sector size (the device's: 512 for an
// image file). A volume with larger logical sectors is handled in these units too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engines/fat/fat_extract.h"
#include "engines/store_backed_recovery.h"
#include "formats/fat_format.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "platform/bytes.h"
#include "storage/sector_reader.h"

namespace qm {

// Where a volume's clusters lie. Cluster c >= 2 starts at volume start + data start + (c - 2) x sectors
// per cluster; cluster 0 (the fixed FAT12/16 root) is the root area just before the data start.
struct FatGeometry {
    uint32_t sectorsPerCluster = 0;
    uint32_t dataStart = 0;      // sectors from the volume start
    uint64_t volumeStart = 0;    // absolute
    // Length of the FAT12/16 fixed root area in the engine's sectors: the boot sector's root-entry count
    // when it is known, else the usual 512 entries (16 KiB).
    uint32_t rootSectors = 0;

    // Absolute first sector of `cluster`; false for cluster 1, for a root area that would start before
    // the volume, and on overflow.
    bool ClusterSector(uint32_t cluster, uint64_t& sector) const;
    bool operator==(const FatGeometry&) const = default;
};

class CProfessionalFatRecovery final : public CStoreBackedRecovery {
public:
    // Bytes of the boot area read by PrepareFatScan.
    static constexpr size_t kBootBytes = 4096;
    // Prefix of this engine's scan logs.
    static constexpr const char* kLogPrefix = "Pro_Fat_";

    CProfessionalFatRecovery();
    ~CProfessionalFatRecovery() override;
    CProfessionalFatRecovery(const CProfessionalFatRecovery&) = delete;
    CProfessionalFatRecovery& operator=(const CProfessionalFatRecovery&) = delete;

    // Opening reads nothing but the region's size; a second open is ignored (0).
    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    // The engine is driven by the sweep's handlers: Scan, NextFreeExtent and LoadAllocationBitmap do
    // nothing (NextFreeExtent reports no extent).
    int Scan(const char16_t* logName) override;
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int LoadAllocationBitmap() override;
    // Copies out as the quick engine does, with cluster + 1 as every cluster's successor.
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;

    // Empties every list and map of the previous sweep and binds a new store: with a null name to a
    // fresh "Pro_Fat_" log of the region, with a name to that existing log (a resumed scan keeps the
    // records written before the interruption). 0, 87 before an open, or the store's error.
    int OpenFatScanLog(const char16_t* logName);
    // Reads the region's first 4096 bytes; when they are a FAT boot sector, sets the root cluster and
    // seeds the geometry list with the boot sector's geometry. 0 also when they are not (the list stays
    // empty); the read's error when they cannot be read.
    int PrepareFatScan();
    // `sector` begins with a "." and a ".." entry (IsDotPair); `sectorNumber` is its absolute number.
    // 0, or 87 when the engine has no store or the sector is shorter than 64 bytes.
    int DirectoryStartHandler(ByteSpan sector, uint64_t sectorNumber);
    // `sector` is a plausible run of directory entries (IsPlausibleDirSector) that does not begin a
    // folder. It is parsed at once when a geometry places it, else kept until one does.
    int DirectoryFragmentHandler(ByteSpan sector, uint64_t sectorNumber);
    // Parses a block of directory entries found at absolute sector `sector` in the folder that starts
    // at `folderCluster`, with `geometry` (null when no geometry places it yet: its files then wait
    // until one does; a geometry not in the list joins it). Files are written to the store, folders
    // kept for FinishFatScan. 0, or 87 without a store.
    int ParseDirectoryBlock(ByteSpan block, uint64_t sector, uint32_t folderCluster, const FatGeometry* geometry);
    // After the sweep: parses the blocks still waiting, writes every needed folder (found or lost) and
    // every file still pending, and flushes the store. 0 or the store's error.
    int FinishFatScan();

    // The high word of a deleted FAT32 entry's first cluster whose high word was cleared: the first h
    // in 0..256 whose cluster (h << 16) | low starts with a folder's "." / ".." pair (folder) or with a
    // header of the name's extension (file). 0 when none does or the candidates leave the region.
    uint32_t FindHighWord(uint16_t low, const std::string& name, bool folder, const FatGeometry& geometry);
    // Depth of the folder starting at `cluster`: the number of parents between it and the root. The
    // parent is the folder whose entries hold its entry, else the one its ".." entry names; a folder
    // that no longer starts with "." and ".." counts once and has the root as its parent.
    int FolderDepth(uint32_t cluster, const FatGeometry& geometry);

    bool IsOpen() const { return m_reader.IsOpen(); }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint64_t VolumeStart() const { return m_volumeStart; }
    uint64_t SectorCount() const { return m_sectorCount; }
    // 2 before PrepareFatScan; then the boot sector's root cluster (FAT32) or 0.
    uint32_t RootCluster() const { return m_rootCluster; }
    // The geometries known so far, in the order found.
    const std::vector<FatGeometry>& Geometries() const { return m_geometries; }
    // What this sweep left out because too much was kept at once: blocks waiting for a geometry,
    // unfinished long names, files waiting for a geometry, geometries beyond the first 64.
    uint64_t LeftOut() const { return m_leftOut; }
    // Sectors of the region this sweep could not read (folder starts, headers, ".." entries looked up);
    // each is skipped and the sweep goes on.
    uint64_t ReadErrors() const { return m_readErrors; }

protected:
    int32_t RootFolderIdentifier() const override { return 0; }

private:
    // Geometries are named by their index in m_geometries, which only grows during a sweep.
    static constexpr int kNoGeometry = -1;

    struct FolderRecord {
        FoundItem item{};               // recordNumber holds the containing folder's cluster
        int geometry = kNoGeometry;
    };
    struct NeededFolder {
        int geometry = kNoGeometry;
        uint64_t sector = 0;            // the block whose entries led to the folder
    };
    struct PendingFile {
        bool written = false;
        uint32_t folder = 0;            // containing folder's cluster
        uint64_t blockSector = 0;       // sector the block was parsed at
        FoundItem item{};
    };
    // A file written to the store whose place in the tree is settled when the sweep is over, once
    // every folder entry that can be found has been.
    struct FilePlacement {
        int32_t recordNumber = 0;
        uint32_t folder = 0;
        uint32_t cluster = 0;
        int geometry = kNoGeometry;
        uint64_t sector = 0;
    };
    // The part of a block from the first entry of a long-name run that the block did not finish.
    struct LongNameCarry {
        uint8_t checksum = 0;
        int geometry = kNoGeometry;
        uint32_t folder = 0;
        uint64_t sector = 0;            // the block's absolute first sector
        uint64_t endSector = 0;         // the sector right after the block
        std::vector<uint8_t> bytes;
    };
    struct WaitingBlock {
        bool used = false;
        std::vector<uint8_t> bytes;
    };
    struct FragmentRun {
        int geometry = kNoGeometry;
        uint32_t cluster = 0;
        uint64_t firstSector = 0;
    };
    struct ParseState;

    // Geometry list.
    const FatGeometry* Geometry(int index) const;
    int GeometryForFolderStart(uint32_t cluster, uint64_t sector) const;
    bool LearnGeometry(uint32_t cluster, uint64_t sector);
    int GeometryForSector(uint64_t sector) const;
    int GeometryForClusterAt(uint32_t cluster, uint64_t location) const;
    bool StartsCluster(const FatGeometry& geometry, uint64_t sector, uint32_t& cluster) const;

    // Parsing.
    bool InFragmentRun(uint64_t sector) const;
    int Parse(ByteSpan block, uint64_t sector, uint32_t folder, int geometry);
    void ParseOnce(ParseState& state, ByteSpan block, uint64_t sector, uint32_t folder, int geometry);
    std::vector<uint8_t>* TakeWaitingContinuation(const LongNameCarry& carry);
    void KeepCarry(LongNameCarry carry);
    bool TakeCarryFor(ByteSpan block, uint64_t sector, LongNameCarry& carry);
    bool ContinuesCarry(const LongNameCarry& carry, ByteSpan block, uint64_t sector) const;
    int ParseJoined(const LongNameCarry& carry, ByteSpan block);
    uint32_t FindBlockFolder(ByteSpan block, uint32_t folder, int geometry);
    void WalkEntries(ParseState& state);
    void AddFolderEntry(ParseState& state, const FatShortEntry& entry, const std::string& name);
    void AddFileEntry(ParseState& state, const FatShortEntry& entry, const std::string& name);
    uint32_t EntryFirstCluster(const FatShortEntry& entry, const std::string& name, bool folder, int geometry);
    void WriteFile(const FoundItem& item, uint32_t folder, int geometry, uint64_t sector);
    void PlacePendingFiles(bool anyGeometry);
    void ParseWaitingBlocks();
    void PlaceFiles();
    void ClimbNeededFolders(uint32_t folder, int geometry, uint64_t sector);
    void WriteNeededFolders();

    // The tree.
    bool IsRootFolder(uint32_t cluster, const FatGeometry* geometry);
    uint32_t FolderIdentifier(uint32_t cluster, const FatGeometry* geometry);
    uint32_t DiskParent(uint32_t cluster, const FatGeometry& geometry);
    uint32_t RawParent(uint32_t cluster, const FatGeometry& geometry);
    uint32_t TreeParent(uint32_t cluster, const FatGeometry& geometry);
    int GeometryIndex(const FatGeometry& geometry) const;

    // Reading.
    bool ReadClusterStart(const FatGeometry& geometry, uint32_t cluster, std::vector<uint8_t>& out);
    bool ReadSector(uint64_t sector, std::vector<uint8_t>& out, bool probe = true);
    int32_t CheckIntact(uint32_t firstCluster, const std::string& name, const FatGeometry& geometry);
    uint64_t RegionEnd() const { return m_volumeStart + m_sectorCount; }
    FatExtractSource ExtractSource();
    void ResetSweep();

    // Region.
    uint64_t m_volumeStart = 0;
    uint64_t m_sectorCount = 0;
    uint16_t m_volumeTag = 0;
    uint32_t m_sectorSize = 512;
    SectorReader m_reader;

    // One sweep.
    uint32_t m_rootCluster = 2;
    bool m_bootSaysFat32 = false;
    std::vector<FatGeometry> m_geometries;
    bool m_bootGeometry = false;
    std::vector<std::pair<uint32_t, uint64_t>> m_geometryCandidates;  // (cluster, absolute sector)
    std::unordered_map<uint32_t, FolderRecord> m_folderTable;
    std::map<uint32_t, NeededFolder> m_neededFolders;
    std::vector<PendingFile> m_pendingFiles;
    std::vector<FilePlacement> m_placements;
    std::vector<LongNameCarry> m_carries;
    std::map<uint64_t, WaitingBlock> m_waitingBlocks;
    uint64_t m_waitingBytes = 0;
    FragmentRun m_fragmentRun{};
    bool m_hasFragmentRun = false;
    uint64_t m_probeReads = 0;          // sectors read to find folders and high words in this sweep
    uint64_t m_leftOut = 0;
    uint64_t m_readErrors = 0;
    std::map<std::pair<int, uint32_t>, int> m_depthCache;
    std::map<std::pair<int, uint32_t>, uint32_t> m_parentCache;
    std::map<std::pair<int, uint32_t>, bool> m_rootCache;
};

}  // namespace qm
