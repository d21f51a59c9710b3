// Following a $ATTRIBUTE_LIST: a file whose attributes do not fit in one FILE record keeps them in
// extension records, and the list in the base record names the record of every attribute extent.
// Both NTFS engines join the extents of one attribute into a single run list with these helpers; they
// differ only in how they find an extension record on the disk.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/ntfs_format.h"
#include "storage/sector_reader.h"

namespace qm {

// An attribute list holds at most 256 KiB of entries; anything claiming more is damage.
inline constexpr uint64_t kMaxAttributeListBytes = 256 * 1024;
// Distinct extension records followed for one attribute.
inline constexpr size_t kMaxExtensionRecords = 4096;

// Where a volume's clusters lie: cluster c starts at volumeStart + c × sectorsPerCluster.
struct NtfsClusterGeometry {
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerCluster = 0;
    uint64_t volumeStart = 0;
};

// The list's entries: a resident list's content, or a non-resident list's clusters read up to its real
// size (0x30). 0; 87 for a list larger than kMaxAttributeListBytes or clusters outside 64-bit sector
// numbers; or the read error.
int ReadAttributeListEntries(const NtfsAttribute& list, SectorReader& reader, const NtfsClusterGeometry& geometry,
                             std::vector<uint8_t>& entries);

// The distinct records (in list order, at most kMaxExtensionRecords) that hold an extent of `type`.
std::vector<uint64_t> ListedRecords(ByteSpan entries, uint32_t type);

// True when `record` is an extension record of `baseRecord` (its base reference at 0x20 names it);
// a slot reused by another file does not.
bool IsExtensionOf(ByteSpan record, uint64_t baseRecord);

// One extent of a non-resident attribute: its run list (deltas from cluster 0) covers the clusters
// from its lowest VCN (0x10) on.
struct NtfsAttributeExtent {
    uint64_t lowestVcn = 0;
    std::vector<DataRun> runs;
    // The real size (0x30) when this is the extent that starts at VCN 0, which alone carries it.
    bool hasSize = false;
    uint64_t size = 0;
};

// Appends the non-resident extents of `type` held in one record (fixups applied); for $DATA only
// the unnamed stream's.
void CollectAttributeExtents(ByteSpan record, uint32_t type, uint32_t bytesPerSector,
                             std::vector<NtfsAttributeExtent>& extents);

// Orders the extents by lowest VCN and joins their run lists into one whose deltas run on from the
// previous extent's last run.
std::vector<DataRun> JoinAttributeExtents(std::vector<NtfsAttributeExtent> extents);

}  // namespace qm
