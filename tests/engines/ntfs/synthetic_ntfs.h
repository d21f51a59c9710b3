// Small NTFS volumes built byte by byte, for cases a real formatter cannot be made to produce (a
// reused parent record, attribute lists, hostile names, a chosen allocation bitmap). The layout
// follows the on-disk format: boot sector, a contiguous $MFT of 1024-byte records with update
// sequence fixups, a non-resident $Bitmap in record 6, and file data in clusters after the MFT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

inline constexpr uint32_t kRootRecord = 5;
inline constexpr uint16_t kFlagInUse = 0x0001;
inline constexpr uint16_t kFlagDirectory = 0x0002;

// One run of a non-resident attribute: `lcn` < 0 marks a sparse run.
struct SynthRun {
    uint64_t clusters = 0;
    int64_t lcn = 0;
};

// Encodes runs as a mapping-pairs array (header byte, length, signed delta), ended by 0.
std::vector<uint8_t> EncodeRunList(const std::vector<SynthRun>& runs);

// Attribute builders; each returns the whole attribute, 8-byte aligned.
std::vector<uint8_t> FileNameAttribute(uint32_t parent, const std::u16string& name, uint8_t nameSpace,
                                       uint64_t realSize, uint64_t created = 0, uint64_t modified = 0,
                                       uint64_t accessed = 0);
std::vector<uint8_t> ResidentAttribute(uint32_t type, const std::vector<uint8_t>& content,
                                       const std::u16string& name = u"");
std::vector<uint8_t> NonResidentAttribute(uint32_t type, const std::vector<SynthRun>& runs, uint64_t realSize,
                                          uint64_t allocatedSize, const std::u16string& name = u"");
// One $ATTRIBUTE_LIST entry naming the record that holds an attribute.
std::vector<uint8_t> AttributeListEntry(uint32_t type, uint64_t recordNumber, uint64_t startVcn = 0);

// A FILE record of `recordSize` bytes with fixups applied for `bytesPerSector`.
// `baseRecord` (0x20) is non-zero in an extension record.
std::vector<uint8_t> EncodeFileRecord(uint32_t number, uint16_t flags, const std::vector<std::vector<uint8_t>>& attributes,
                                      uint32_t recordSize = 1024, uint32_t bytesPerSector = 512, uint64_t baseRecord = 0);

class SyntheticNtfs {
public:
    // A volume of `totalSectors` 512-byte sectors, `sectorsPerCluster` per cluster, an MFT of
    // `mftRecords` records (at least 16) starting at cluster 4.
    SyntheticNtfs(uint64_t totalSectors, uint32_t sectorsPerCluster, uint32_t mftRecords);

    uint32_t ClusterBytes() const { return m_spc * 512; }
    uint64_t MftSector() const { return uint64_t{kMftCluster} * m_spc; }
    uint64_t TotalSectors() const { return m_totalSectors; }
    uint64_t ClusterCount() const { return m_totalSectors / m_spc; }
    uint32_t MftRecords() const { return m_mftRecords; }

    // The next free record number (from 16 on); records are handed out in order.
    uint32_t NextRecord() const { return m_nextRecord; }

    uint32_t AddFolder(uint32_t parent, const std::u16string& name, bool inUse);
    // A file whose content is resident.
    uint32_t AddResidentFile(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data, bool inUse);
    // A file whose content is stored in fresh contiguous clusters (or in `runs` when given; their
    // clusters are written with the content in run order).
    uint32_t AddFile(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data, bool inUse,
                     std::vector<SynthRun> runs = {});
    // Raw record at a number of the caller's choosing (any flags, any attributes).
    void SetRecord(uint32_t number, uint16_t flags, const std::vector<std::vector<uint8_t>>& attributes,
                   uint64_t baseRecord = 0);
    // Overwrites a record slot with bytes that do not carry "FILE".
    void WipeRecord(uint32_t number);

    // Clusters handed out for data so far end here; fresh clusters come after.
    uint64_t AllocateClusters(uint64_t count);
    void WriteClusters(uint64_t lcn, const std::vector<uint8_t>& data);
    void MarkClusters(uint64_t lcn, uint64_t count, bool used);

    // Replaces the $Bitmap content (bit per cluster) before the image is written.
    void SetBitmap(const std::vector<uint8_t>& bitmap) { m_bitmapOverride = bitmap; }

    std::vector<uint8_t> Image() const;
    void WriteImage(const std::filesystem::path& path) const;
    // The image placed `offsetSectors` sectors into a larger zero-filled file (a disk with a partition).
    void WriteDiskImage(const std::filesystem::path& path, uint64_t offsetSectors) const;

private:
    static constexpr uint32_t kMftCluster = 4;
    void SetSystemRecords();
    std::vector<uint8_t> BitmapBytes() const;

    uint64_t m_totalSectors;
    uint32_t m_spc;
    uint32_t m_mftRecords;
    uint32_t m_nextRecord = 16;
    uint64_t m_nextCluster;
    uint64_t m_bitmapCluster;
    uint64_t m_bitmapClusters;
    std::vector<uint8_t> m_data;  // the whole volume
    std::vector<bool> m_used;     // cluster allocation
    std::vector<uint8_t> m_bitmapOverride;
};

}  // namespace qm::test
