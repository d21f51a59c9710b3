// The list of disk regions a user can scan or image: every NTFS or FAT partition of every disk in the
// disk table, the unallocated stretches between and after them, and whole disks that carry none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm {

// Tag of a record that has no letter yet; numbering replaces it with the 1-based list position.
// Linux volumes have no drive letters, so after a refresh every tag is a position.
inline constexpr uint16_t kUnletteredTag = u'*';

// MBR partition types a record can carry; 0 marks unallocated space and bare whole disks.
inline constexpr uint8_t kPartitionTypeFat = 6;
inline constexpr uint8_t kPartitionTypeNtfs = 7;
inline constexpr uint8_t kPartitionTypeFat32 = 11;

// Capacities, in UTF-16 units, of the text fields (the terminator included).
inline constexpr size_t kFileSystemNameCapacity = 32;
inline constexpr size_t kRootPathCapacity = 128;
inline constexpr size_t kLabelCapacity = 128;

// One selectable disk region. A plain value: copies stay valid after the enumerator refreshes.
struct PartitionRecord {
    uint16_t tag = kUnletteredTag;
    uint8_t partitionType = 0;
    int32_t diskNumber = 0;
    int32_t partitionNumber = 0;  // 0 for unallocated space and whole disks
    uint64_t totalBytes = 0;
    uint64_t usedBytes = 0;
    uint64_t freeBytes = 0;  // free space of a mounted volume; equal to total for unallocated space
    uint64_t firstSector = 0;  // in sectors of the disk's own sector size
    uint64_t sectorCount = 0;
    std::u16string fileSystemName;  // "NTFS", "FAT32", "FAT"; empty for unallocated space and whole disks
    std::u16string rootPath;        // the partition's device ("/dev/sdb1"), or "<image>#<n>" for an image file
    std::u16string label;
    std::u16string mountPoint;      // where the volume is mounted; empty when it is not
};

class DiskEnumerator {
public:
    // Rebuilds the list from the disk table and resets the cursor. 1 on success; 0 when neither
    // QUILLMOOR_DISKS nor /sys/block is there to list disks from.
    int Refresh();
    // Every record: disks in ascending number, each disk's records by first sector. Always 1.
    int GetAll(std::vector<PartitionRecord>& out) const;
    // The record at the cursor, advancing it; false when no record is left.
    bool Next(PartitionRecord& out);
    // Refreshes, then appends to `vanished` every record of `shown` (in its order) for which the new
    // list has no record with the same disk number and first sector. Returns Refresh's result.
    int RefreshAndCompare(const std::vector<PartitionRecord>& shown, std::vector<PartitionRecord>& vanished);

    // Bytes per sector of the disk processed last (512 until a disk has been read).
    uint32_t BytesPerSector() const { return m_bytesPerSector; }

private:
    uint32_t m_bytesPerSector = 512;
    int m_cursorDisk = 0;
    size_t m_cursorIndex = 0;
    std::map<int, std::vector<PartitionRecord>> m_disks;
};

// Geometry figures the unallocated-space rule needs.
struct GapGeometry {
    uint64_t cylinderSectors = 16065;  // tracks per cylinder x sectors per track
    uint64_t firstUsableSector = 63;   // sectors per track
    uint64_t diskSectors = 0;          // the whole disk; 0 when unknown (no trailing record)
    uint32_t bytesPerSector = 512;
};

// Adds to `records` (sorted by first sector, in sectors) one unallocated record per stretch of more
// than a cylinder between, before or after them, then sorts the list again. Exposed for tests.
void AddUnallocatedRecords(int diskNumber, const GapGeometry& geometry, std::vector<PartitionRecord>& records);

}  // namespace qm
