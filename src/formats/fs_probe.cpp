#include "formats/fs_probe.h"

#include <cstring>

#include "formats/fat_format.h"

namespace qm {
namespace {

bool IsClusterFactor(uint8_t sectorsPerCluster) {
    switch (sectorsPerCluster) {
        case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: return true;
        default: return false;
    }
}

bool HasBootSignature(ByteSpan s) { return s[0x1FE] == 0x55 && s[0x1FF] == 0xAA; }

bool IsBitLocker(ByteSpan s) {
    if (std::memcmp(s.data() + 3, "-FVE-FS-", 8) == 0) return true;
    // Offset 480: eight 'x', nineteen 0xFF, then 0x00 0x1F 0x2C.
    for (size_t i = 0; i < 8; ++i) {
        if (s[480 + i] != 0x78) return false;
    }
    for (size_t i = 8; i < 27; ++i) {
        if (s[480 + i] != 0xFF) return false;
    }
    return s[507] == 0x00 && s[508] == 0x1F && s[509] == 0x2C;
}

bool Fat1216Rule(ByteSpan s) {
    return s[0x10] != 0 && (LoadU16(s, 0x13) != 0 || LoadU32(s, 0x20) != 0) && IsClusterFactor(s[0x0D]) &&
           LoadU16(s, 0x16) >= 1 && HasBootSignature(s);
}

// The type text "FAT32   " at 0x52, or (other text) the FAT32 structure IsFat32BootSector describes.
bool Fat32Rule(ByteSpan s) {
    return IsFat32BootSector(s) && s[0x10] != 0 && LoadU32(s, 0x20) != 0 &&
           IsClusterFactor(s[0x0D]) && LoadU32(s, 0x24) != 0 && HasBootSignature(s);
}

}  // namespace

bool IsFatBootSector(ByteSpan s) {
    if (s.size() < 512) return false;
    if (IsBitLocker(s)) return false;
    const uint16_t fat16Size = LoadU16(s, 0x16);
    const uint32_t fatSize = fat16Size != 0 ? fat16Size : LoadU32(s, 0x24);
    const uint32_t total32 = LoadU32(s, 0x20);
    const uint32_t totalSectors = total32 != 0 ? total32 : LoadU16(s, 0x13);
    const uint16_t bytesPerSector = LoadU16(s, 0x0B);
    const uint8_t sectorsPerCluster = s[0x0D];
    if (bytesPerSector == 0 || sectorsPerCluster == 0 || bytesPerSector % 512 != 0) return false;
    // Two's-complement 32-bit arithmetic, wrapping like the signed sum would; the division is unsigned,
    // so a negative data-sector count becomes a huge cluster count.
    const uint32_t rootSectors = (uint32_t{LoadU16(s, 0x11)} * 32u) / bytesPerSector;
    const uint32_t dataSectors = totalSectors - LoadU16(s, 0x0E) - uint32_t{s[0x10]} * fatSize - rootSectors;
    const uint32_t clusters = dataSectors / sectorsPerCluster;
    if (clusters >= 0x0FFFFFF0u) return false;
    if (clusters < 0xFFF5u) return Fat1216Rule(s) || Fat32Rule(s);
    return Fat32Rule(s) || Fat1216Rule(s);
}

bool IsExtSuperblock(ByteSpan sb) {
    if (sb.size() < 0x58) return false;
    if (LoadU16(sb, 0x38) != 0xEF53) return false;
    const uint32_t inodes = LoadU32(sb, 0x00);
    const uint32_t blocks = LoadU32(sb, 0x04);
    const uint32_t firstDataBlock = LoadU32(sb, 0x14);
    const uint32_t logBlockSize = LoadU32(sb, 0x18);
    const uint32_t blocksPerGroup = LoadU32(sb, 0x20);
    const uint32_t inodesPerGroup = LoadU32(sb, 0x28);
    const uint32_t firstInode = LoadU32(sb, 0x54);
    if (inodes == 0 || blocks == 0 || blocksPerGroup == 0 || inodesPerGroup == 0 || firstInode <= 2) return false;
    const uint32_t groupsByBlocks = (blocks - firstDataBlock - 1) / blocksPerGroup + 1;
    const uint32_t groupsByInodes = (inodes - 1) / inodesPerGroup + 1;
    if (groupsByBlocks != groupsByInodes) return false;
    // 1024 << log: a shift of 22 or more leaves 1024-byte blocks impossible, so only log 0 means 1024.
    const bool kiloBlocks = logBlockSize == 0;
    if (firstDataBlock != (kiloBlocks ? 1u : 0u)) return false;
    return inodes > firstInode;
}

}  // namespace qm
