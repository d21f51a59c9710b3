// Copying found FAT items out: recovery of a file or a folder tree, and preview extraction. The quick
// and the deep FAT engine share this code and differ only in how a cluster's successor is found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "formats/fat_format.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "storage/sector_reader.h"

namespace qm {

// The cluster that follows `cluster` in a file's data; 0 when there is none.
using ClusterSuccessor = std::function<uint32_t(uint32_t cluster)>;
// A fresh successor for one file: a successor may keep state while it walks one file's clusters.
using ClusterSuccessorFactory = std::function<ClusterSuccessor()>;

// A cluster larger than this is refused with 29 rather than buffered.
inline constexpr int64_t kMaxFatClusterBytes = 0x6400000;

// Where a FAT item's data is read from. Cluster positions come from the item itself (volume start,
// data start, cluster bytes). The quick engine's successors follow the FAT; a deep engine that knows
// no FAT passes `[] { return ClusterSuccessor([](uint32_t c) { return c + 1; }); }`.
struct FatExtractSource {
    SectorReader* reader = nullptr;
    uint32_t sectorSize = 512;
    ClusterSuccessorFactory successors;
    // Bytes of the volume from its boot sector, 0 when unknown. A file whose clusters run out before its
    // recorded size is padded with zeros (holes) to that size; of a file that claims more than the
    // volume holds, at most this many bytes are written and the copy ends with 223.
    uint64_t volumeBytes = 0;
};

// The created, accessed and modified stamps of a directory entry into a found item; a stamp that is no
// valid date stays 0 (unknown). The item is packed: its stamps are written through copies.
void SetFatStamps(FoundItem& item, const FatShortEntry& entry);

// Absolute sector of `cluster` of the item's volume: volume start + data start + (cluster - 2) x
// sectors per cluster. False for clusters 0 and 1, which hold no file data.
bool FatClusterSector(const FoundItem& item, uint32_t sectorsPerCluster, uint32_t cluster, uint64_t& sector);

// Writes one found file to a new file at `path` (numbered when the name is taken). The output is
// exactly the item's size unless a read or a write fails (the part written so far stays) or the
// callback stops the copy. Errors (> 0) are reported once more through the callback with percent 100,
// with the path actually written.
int CopyFatFile(const FatExtractSource& source, const FoundItem& item, const std::u16string& path,
                ItemProgressCallback callback, void* context);

// Recover: a file item goes to `destination` (its folder is created); a folder item becomes the
// folder `destination` with its whole found subtree, listed through `engine`.
int RecoverFatItem(IFileRecoveryParse& engine, const FatExtractSource& source, const FoundItem* item,
                   const char16_t* destination, int baseDepth, ItemProgressCallback callback, void* context);

// ExtractPreview: audio and video into "tmp.avi", photos into "tmp.jpg" in the scan-log folder (the
// path is returned in `path`, 260 units), anything else into `buffer` (at most `byteCount` bytes;
// `byteCount` becomes the number copied). A failed or stopped file extraction deletes the file and
// empties `path`.
int ExtractFatPreview(const FatExtractSource& source, const FoundItem* item, char16_t* path, uint8_t* buffer,
                      int& byteCount, PreviewProgressCallback callback, void* context);

}  // namespace qm
