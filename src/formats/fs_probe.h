// File-system identification tests on the first bytes of a volume (no I/O, no allocation).
// IsNtfsBootSector lives with the NTFS structures (ntfs/ntfs_format.h).
#pragma once

#include "platform/bytes.h"

namespace qm {

// The first 512 bytes of a volume. False for BitLocker volumes ("-FVE-FS-" at 3, or the 30-byte
// marker at 480), for bytes per sector 0 or not a multiple of 512, for sectors per cluster 0, for a
// cluster count of 0x0FFFFFF0 or more; otherwise true when the FAT12/16 rule or the FAT32 rule holds.
// False when fewer than 512 bytes are given.
bool IsFatBootSector(ByteSpan sector);

// The 1024 bytes that start 1024 bytes into a volume: an ext2/3/4 superblock (magic 0xEF53 at 0x38,
// non-zero counts, matching group counts from blocks and from inodes, first data block 1 exactly for
// 1024-byte blocks). False when fewer than 0x58 bytes are given.
bool IsExtSuperblock(ByteSpan superblock);

}  // namespace qm
