// Turning a SOURCE argument into the disk regions to scan, copy or recover from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "platform/bytes.h"
#include "storage/disk_enumerator.h"

namespace qm::cli {

// One region of a source: a record of the disk list, or an image file holding a bare file system.
struct Region {
    bool bareImage = false;
    std::string imagePath;  // bareImage: the file
    int diskNumber = -1;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;  // in sectors of bytesPerSector; 0 for a whole disk of unknown size
    uint32_t bytesPerSector = 512;
    uint16_t tag = 0;
    std::string diskPath;    // the disk table's entry (block device or image file)
    std::string name;        // "disk 0 record 2" or the image path, for messages
    std::string fileSystem;  // "NTFS", "FAT32", "FAT", or "" for unallocated space and bare disks
    std::string identity;    // for the scan index
};

struct ResolvedSource {
    std::vector<Region> regions;
    bool wholeDisk = false;  // the source is a whole disk (for `image`: copy it whole)
    int diskNumber = -1;     // the disk of a whole-disk source
};

// Resolves SOURCE. `partition` (1-based, 0 = all) picks one record of an image file with a partition
// table. 0 on success; otherwise 2 with a one-line message (missing file, a folder, an empty image,
// no permission on a device with how to get it, a disk or record that does not exist).
int ResolveSource(const SourceSpec& wanted, int partition, ResolvedSource& out, std::string& error);

// The records of one disk in list order, from a refreshed enumerator.
std::vector<PartitionRecord> RecordsOfDisk(const std::vector<PartitionRecord>& all, int diskNumber);

// The length in bytes that the boot sector at the start of `head` gives its NTFS or FAT volume; 0 when
// it is neither or the fields make no sense. Compared with an image file's length it tells a file that
// was cut short.
uint64_t VolumeBytesFromBootSector(ByteSpan head);

// How many bytes of `region` lie past the end of its source (an image file cut short, or a partition
// table that claims more than the disk holds); 0 when the source holds the region whole or its
// length cannot be told.
uint64_t MissingBytesOfRegion(const Region& region);

// The message for a source that cannot be opened (Win32 code from the open).
std::string OpenFailureMessage(const std::string& path, int code);

}  // namespace qm::cli
