/*
 * Turns an attribute list into one run list. ReadAttributeListEntries loads the list's raw
 * entries. ListedRecords picks the records that hold extents of a wanted type. IsExtensionOf
 * checks that a fetched record still belongs to the base file. CollectAttributeExtents gathers the
 * extents each record holds, and JoinAttributeExtents stitches them together in VCN order. Callers
 * read and check each listed record themselves, between ListedRecords and CollectAttributeExtents.
 */
#include "engines/ntfs/ntfs_attribute_list.h"

#include <algorithm>
#include <limits>

#include "platform/checked_math.h"
#include "platform/errors.h"

namespace qm {
int ReadAttributeListEntries(const NtfsAttribute& list, SectorReader& reader, const NtfsClusterGeometry& geometry,
                             std::vector<uint8_t>& entries) {
    entries.clear();
    if (!list.nonResident) {
        const ByteSpan resident = ResidentAttributeListEntries(list);
        entries.assign(resident.begin(), resident.end());
        return kErrorSuccess;
    }
    // A non-resident list needs its real size at 0x30; without those 8 bytes nothing would bound
    // the read.
    if (!HasBytes(list.bytes, 0x30, 8)) return kErrorInvalidParameter;
    const uint64_t realSize = LoadU64(list.bytes, 0x30);
    const uint32_t bps = geometry.bytesPerSector;
    uint64_t clusterBytes = 0;
    // Rejects before anything is allocated. Example: 8 sectors per cluster at 512 bytes per sector
    // give 4096-byte clusters; a zero or overflowing product fails here.
    if (realSize > kMaxAttributeListBytes || bps == 0 ||
        !MulU64(geometry.sectorsPerCluster, bps, clusterBytes) || clusterBytes == 0) {
        return kErrorInvalidParameter;
    }
    for (const NtfsExtent& extent : RunsToExtents(DecodeRunList(list.bytes, bps))) {
        // Each extent is capped at kMaxAttributeListBytes and this is checked before each one, so
        // the buffer stays under twice that bound before the final trim.
        if (entries.size() >= realSize) break;
        uint64_t bytes = 0;
        uint64_t sector = 0;
        if (!MulU64(extent.clusterCount, clusterBytes, bytes) || bytes > kMaxAttributeListBytes) {
            return kErrorInvalidParameter;
        }
        const size_t at = entries.size();
        // A sparse extent still grows the buffer, as zeros, so later extents land at their own
        // offset within the list.
        entries.resize(at + static_cast<size_t>(bytes), 0);
        if (extent.sparse) continue;
        // Example: cluster 100 at 8 sectors per cluster reads 3 clusters from sector volumeStart +
        // 800, which is 24 sectors of 512 bytes; the check keeps that sum inside 64 bits.
        if (!MulU64(extent.firstCluster, geometry.sectorsPerCluster, sector) ||
            sector > std::numeric_limits<uint64_t>::max() - geometry.volumeStart) {
            return kErrorInvalidParameter;
        }
        uint32_t got = 0;
        const int rc = reader.ReadSectors(entries.data() + at, static_cast<uint32_t>(bytes / bps),
                                          geometry.volumeStart + sector, static_cast<int>(bps), got);
        if (rc != kErrorSuccess) return rc;
    }
    // The last cluster's slack past the real size is dropped. A run list that ends early leaves
    // fewer bytes than realSize.
    if (entries.size() > realSize) entries.resize(static_cast<size_t>(realSize));
    return kErrorSuccess;
}

std::vector<uint64_t> ListedRecords(ByteSpan entries, uint32_t type) {
    std::vector<uint64_t> records;
    NtfsAttributeListWalker walker(entries);
    NtfsAttributeListEntry entry;
    // Entries keep list order. The walk stops once kMaxExtensionRecords numbers are kept, which
    // bounds the linear duplicate search.
    while (walker.Next(entry) && records.size() < kMaxExtensionRecords) {
        if (entry.type != type) continue;
        if (std::find(records.begin(), records.end(), entry.recordNumber) == records.end()) {
            records.push_back(entry.recordNumber);
        }
    }
    return records;
}

bool IsExtensionOf(ByteSpan record, uint64_t baseRecord) {
    // Only the low 48 bits of the reference at 0x20 are compared; the top 16 bits do not matter.
    return HasBytes(record, 0x20, 8) && (LoadU64(record, 0x20) & 0xFFFFFFFFFFFFull) == baseRecord;
}

void CollectAttributeExtents(ByteSpan record, uint32_t type, uint32_t bytesPerSector,
                             std::vector<NtfsAttributeExtent>& extents) {
    NtfsAttributeWalker attributes(record, record.size());
    NtfsAttribute attribute;
    while (attributes.Next(attribute)) {
        // Resident extents carry no runs, and a named $DATA is another stream, not the file's
        // content.
        if (attribute.type != type || !attribute.nonResident) continue;
        if (type == kNtfsAttrData && attribute.nameLength != 0) continue;
        if (!HasBytes(attribute.bytes, 0x10, 8)) continue;
        NtfsAttributeExtent extent;
        extent.lowestVcn = LoadU64(attribute.bytes, 0x10);
        extent.runs = DecodeRunList(attribute.bytes, bytesPerSector);
        // Only the extent at VCN 0 carries the real size.
        if (extent.lowestVcn == 0 && HasBytes(attribute.bytes, 0x30, 8)) {
            extent.hasSize = true;
            extent.size = LoadU64(attribute.bytes, 0x30);
        }
        extents.push_back(std::move(extent));
    }
}

std::vector<DataRun> JoinAttributeExtents(std::vector<NtfsAttributeExtent> extents) {
    std::stable_sort(extents.begin(), extents.end(),
                     [](const NtfsAttributeExtent& a, const NtfsAttributeExtent& b) { return a.lowestVcn < b.lowestVcn; });
    std::vector<DataRun> runs;
    int64_t previousStart = 0;
    for (const NtfsAttributeExtent& extent : extents) {
        // Each extent's deltas count from cluster 0 afresh, while previousStart carries across
        // extents. Example: deltas 100 and +20 at VCN 0, then 500 at VCN 50, join to 100, 20 and
        // 380.
        int64_t start = 0;
        for (const DataRun& run : extent.runs) {
            // Sparse runs pass through and move neither start.
            if (run.sparse) {
                runs.push_back(run);
                continue;
            }
            start = static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(run.delta));
            DataRun joined = run;
            joined.delta = static_cast<int64_t>(static_cast<uint64_t>(start) - static_cast<uint64_t>(previousStart));
            previousStart = start;
            runs.push_back(joined);
        }
    }
    return runs;
}

}  // namespace qm
