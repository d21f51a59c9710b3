/*
 * Crafts FAT volumes byte by byte on top of images that mkfs.fat formats, for shapes the tools
 * never produce. FatGeometry reads the layout fields of the boot sector so the builders can turn
 * cluster numbers into image offsets, set entries in every FAT copy, follow and free chains, and
 * read or set the first cluster a directory entry names. ShortDirEntry makes 32-byte entries,
 * which Put copies to those offsets. Each builder holds the whole image in memory, patches it
 * there and writes it back once with WriteFileBytes.
 */
#include "fat_shapes.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "fat_image.h"
#include "platform/bytes.h"
#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// 2020-05-17 12:00:00, a date every plausibility rule accepts.
constexpr uint16_t kDate = ((2020 - 1980) << 9) | (5 << 5) | 17;
constexpr uint16_t kTime = 12 << 11;

// Formats FAT16 with one sector per cluster, giving 512-byte clusters with default sectors, and
// returns the image bytes and their geometry.
bool Format16(const fs::path& image, uint32_t sizeKiB, std::vector<uint8_t>& bytes, FatGeometry& g, std::string& error) {
    if (!HaveFatTools()) {
        error = "mkfs.fat or mtools is missing";
        return false;
    }
    FatImage volume(image);
    if (!volume.Format(16, sizeKiB, 1)) {
        error = "mkfs.fat failed";
        return false;
    }
    bytes = volume.Bytes();
    g = FatGeometry(bytes, 16, bytes.size());
    return true;
}

// No bounds check is made: `at` plus the entry's size must lie within `bytes`.
void Put(std::vector<uint8_t>& bytes, uint64_t at, const std::vector<uint8_t>& entry) {
    std::copy(entry.begin(), entry.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

FatGeometry::FatGeometry(const std::vector<uint8_t>& boot, int fatBits, uint64_t imageBytes) : bits(fatBits) {
    const ByteSpan b(boot);
    bytesPerSector = LoadU16(b, 11);
    // The byte at offset 13 is sectors per cluster, so 512-byte sectors at 1 per cluster give
    // 512-byte clusters.
    clusterBytes = bytesPerSector * b[13];
    fats = b[16];
    fatStart = uint64_t{LoadU16(b, 14)} * bytesPerSector;
    // The 16-bit FAT size at offset 22 is used when nonzero; otherwise, as on FAT32, the 32-bit
    // size at offset 36 is used.
    fatBytes = uint64_t{LoadU16(b, 22) != 0 ? LoadU16(b, 22) : LoadU32(b, 36)} * bytesPerSector;
    rootStart = fatStart + fats * fatBytes;
    // The fixed root area is rounded up to whole sectors: 512 entries * 32 = 16384 bytes, exactly
    // 32 sectors. FAT32 stores 0 here, so rootStart equals dataStart there.
    const uint64_t rootBytes = (uint64_t{LoadU16(b, 17)} * 32 + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
    dataStart = rootStart + rootBytes;
    // Data clusters are numbered from 2, so 100 whole clusters give lastCluster 101; an image no
    // larger than dataStart gives 1.
    lastCluster = imageBytes > dataStart ? static_cast<uint32_t>((imageBytes - dataStart) / clusterBytes + 1) : 1;
}

void FatGeometry::SetFatEntry(std::vector<uint8_t>& bytes, uint32_t cluster, uint32_t value) const {
    // Writes every FAT copy, each fatBytes after the previous one, so the copies stay identical.
    for (uint32_t copy = 0; copy < fats; ++copy) {
        const uint64_t fat = fatStart + copy * fatBytes;
        if (bits == 32) {
            StoreU32(bytes, fat + uint64_t{cluster} * 4, value);
        } else if (bits == 16) {
            StoreU16(bytes, fat + uint64_t{cluster} * 2, static_cast<uint16_t>(value));
        } else {
            // A FAT12 entry starts at byte cluster * 1.5. Cluster 3 lands at byte 4 and takes the
            // high 12 bits of the pair, keeping the low nibble; cluster 2 lands at byte 3 and
            // takes the low 12 bits, keeping the top nibble.
            const uint64_t at = fat + cluster + cluster / 2;
            const uint32_t pair = LoadU16(ByteSpan(bytes), at);
            const uint32_t updated = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
            StoreU16(bytes, at, static_cast<uint16_t>(updated));
        }
    }
}

void FatGeometry::FreeChain(std::vector<uint8_t>& bytes, uint32_t first) const {
    std::set<uint32_t> seen;
    uint32_t cluster = first;
    // Values at or above these end-of-chain markers stop the walk.
    const uint32_t end = bits == 32 ? 0x0FFFFFF8 : bits == 16 ? 0xFFF8 : 0xFF8;
    // Stops at cluster 0 or 1, which mark a free or reserved entry, or at a cluster already freed,
    // so a looping chain ends.
    while (cluster >= 2 && seen.insert(cluster).second) {
        uint32_t next = 0;
        if (bits == 32) {
            // Only the first FAT copy is read; the top four bits of a FAT32 entry are masked off.
            next = LoadU32(ByteSpan(bytes), fatStart + uint64_t{cluster} * 4) & 0x0FFFFFFF;
        } else if (bits == 16) {
            next = LoadU16(ByteSpan(bytes), fatStart + uint64_t{cluster} * 2);
        } else {
            const uint32_t pair = LoadU16(ByteSpan(bytes), fatStart + cluster + cluster / 2);
            next = (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
        }
        // The current cluster is freed in every copy before the walk moves to `next`, which was
        // read beforehand.
        SetFatEntry(bytes, cluster, 0);
        if (next >= end) break;
        cluster = next;
    }
}

uint32_t FatGeometry::EntryCluster(const std::vector<uint8_t>& bytes, uint64_t entry) const {
    const uint32_t low = LoadU16(ByteSpan(bytes), entry + 26);
    // Only FAT32 keeps a high word at offset 20; FAT12/16 entries name clusters by the low word at
    // 26 alone.
    return bits == 32 ? low | (uint32_t{LoadU16(ByteSpan(bytes), entry + 20)} << 16) : low;
}

void FatGeometry::SetEntryCluster(std::vector<uint8_t>& bytes, uint64_t entry, uint32_t cluster) const {
    StoreU16(bytes, entry + 26, static_cast<uint16_t>(cluster));
    if (bits == 32) StoreU16(bytes, entry + 20, static_cast<uint16_t>(cluster >> 16));
}

std::vector<uint8_t> ShortDirEntry(const std::string& name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    // Names shorter than 11 bytes are padded with spaces; longer ones are cut to 11.
    std::fill_n(e.begin(), 11, uint8_t{' '});
    std::copy_n(name11.begin(), std::min<size_t>(11, name11.size()), e.begin());
    e[11] = attributes;
    // Offsets 14 and 16 are the creation time and date, 18 the access date, 22 and 24 the write
    // time and date; all share the fixed stamp.
    StoreU16(e, 14, kTime);
    StoreU16(e, 16, kDate);
    StoreU16(e, 18, kDate);
    // The high word is written for every entry and is 0 whenever the cluster fits in 16 bits.
    StoreU16(e, 20, static_cast<uint16_t>(cluster >> 16));
    StoreU16(e, 22, kTime);
    StoreU16(e, 24, kDate);
    StoreU16(e, 26, static_cast<uint16_t>(cluster));
    StoreU32(e, 28, size);
    return e;
}

bool BuildNestedDeletedFolders(const fs::path& image, uint32_t sizeKiB, uint32_t depth, std::string& error) {
    std::vector<uint8_t> bytes;
    FatGeometry g;
    if (!Format16(image, sizeKiB, bytes, g, error)) return false;
    // Folders use clusters 2 to depth + 1, so depth 3 needs lastCluster of at least 4.
    if (depth + 1 > g.lastCluster) {
        error = "the volume has too few clusters";
        return false;
    }
    // Folder i lies in cluster 2 + i; its parent is folder i - 1, the root for the first.
    Put(bytes, g.rootStart, ShortDirEntry("\xE5" "EEP      ", 0x10, 2, 0));
    for (uint32_t i = 0; i < depth; ++i) {
        const uint32_t cluster = 2 + i;
        const uint64_t at = g.ClusterOffset(cluster);
        // Zeroing the cluster makes every slot after the written entries an end-of-directory
        // marker.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + g.clusterBytes), uint8_t{0});
        Put(bytes, at, ShortDirEntry(".          ", 0x10, cluster, 0));
        // ".." of the first folder is 0, which names the root; the FAT is left untouched, so the
        // clusters read as free, as after a deletion.
        Put(bytes, at + 32, ShortDirEntry("..         ", 0x10, i == 0 ? 0 : cluster - 1, 0));
        Put(bytes, at + 64, ShortDirEntry("\xE5" "ILE    TXT", 0x20, 0, 0));
        if (i + 1 < depth) Put(bytes, at + 96, ShortDirEntry("\xE5" "EEP      ", 0x10, cluster + 1, 0));
    }
    WriteFileBytes(image, bytes);
    return true;
}

bool BuildDeletedFoldersAmongBadClusters(const fs::path& image, uint32_t sizeKiB, uint32_t folders,
                                         std::string& error) {
    std::vector<uint8_t> bytes;
    FatGeometry g;
    if (!Format16(image, sizeKiB, bytes, g, error)) return false;
    const uint32_t entriesPerCluster = g.clusterBytes / 32;
    // The live folder: ".", "..", one entry per deleted folder and an end marker.
    const uint32_t bigClusters = (folders + 3 + entriesPerCluster - 1) / entriesPerCluster;
    const uint32_t bigFirst = 2;
    const uint32_t deletedFirst = bigFirst + bigClusters;
    if (deletedFirst + folders + 1 > g.lastCluster) {
        error = "the volume has too few clusters";
        return false;
    }
    // Limited both by the number of 16-bit entries the FAT holds and by lastCluster + 1.
    const uint32_t fatEntries = static_cast<uint32_t>(std::min<uint64_t>(g.fatBytes / 2, uint64_t{g.lastCluster} + 1));
    // Every cluster is first marked bad; the loops below then overwrite the big folder's chain and
    // each deleted folder's cluster.
    for (uint32_t cluster = 2; cluster < fatEntries; ++cluster) g.SetFatEntry(bytes, cluster, 0xFFF7);
    for (uint32_t k = 0; k < bigClusters; ++k) {
        // Links the big folder's clusters in order, ending with 0xFFFF.
        g.SetFatEntry(bytes, bigFirst + k, k + 1 < bigClusters ? bigFirst + k + 1 : 0xFFFF);
    }
    Put(bytes, g.rootStart, ShortDirEntry("BIG        ", 0x10, bigFirst, 0));
    // The big folder is built in its own zeroed buffer, so the slot after the last deleted folder
    // is an end marker.
    std::vector<uint8_t> big(size_t{bigClusters} * g.clusterBytes, 0);
    Put(big, 0, ShortDirEntry(".          ", 0x10, bigFirst, 0));
    Put(big, 32, ShortDirEntry("..         ", 0x10, 0, 0));
    for (uint32_t i = 0; i < folders; ++i) {
        char name[12];
        // One 0xE5 byte, seven digits and three spaces make 11 bytes plus the terminator; the
        // modulus keeps the digits at seven.
        std::snprintf(name, sizeof name, "\xE5%07u   ", i % 10000000);
        Put(big, 64 + size_t{i} * 32, ShortDirEntry(name, 0x10, deletedFirst + i, 0));
        // A deleted folder whose one cluster is full: ".", "..", then deleted files to its end.
        const uint32_t cluster = deletedFirst + i;
        // Freed, as a deleted folder's cluster would be.
        g.SetFatEntry(bytes, cluster, 0);
        const uint64_t at = g.ClusterOffset(cluster);
        Put(bytes, at, ShortDirEntry(".          ", 0x10, cluster, 0));
        Put(bytes, at + 32, ShortDirEntry("..         ", 0x10, bigFirst, 0));
        for (uint32_t k = 2; k < entriesPerCluster; ++k) {
            // 0xE5, four digits, two digits, a space and TXT make 11 bytes; the moduli keep the
            // widths fixed.
            std::snprintf(name, sizeof name, "\xE5%04u%02u TXT", i % 10000, k % 100);
            Put(bytes, at + uint64_t{k} * 32, ShortDirEntry(name, 0x20, 0, 0));
        }
    }
    // Copied in one piece, because the big folder's clusters are consecutive and ClusterOffset
    // places them end to end.
    std::copy(big.begin(), big.end(), bytes.begin() + static_cast<std::ptrdiff_t>(g.ClusterOffset(bigFirst)));
    WriteFileBytes(image, bytes);
    return true;
}

bool BuildFolderClusterNamedTwice(const fs::path& image, int fatBits, uint32_t sizeKiB, int sectorsPerCluster,
                                  bool deletedPathFirst, const fs::path& file, std::string& error) {
    if (!HaveFatTools()) {
        error = "mkfs.fat or mtools is missing";
        return false;
    }
    FatImage volume(image);
    const std::string restore = "System Volume Information/_restore{4F1A}";
    const auto makeDeletedPath = [&] {
        return volume.MakeDir("DIR1") && volume.MakeDir("DIR1/DIR2") && volume.Copy(file, "DIR1/DIR2/FRAG3.DAT");
    };
    const auto makeLivePath = [&] {
        return volume.MakeDir("System Volume Information") && volume.MakeDir(restore) && volume.MakeDir(restore + "/_P1");
    };
    if (!volume.Format(fatBits, sizeKiB, sectorsPerCluster) ||
        !(deletedPathFirst ? makeDeletedPath() && makeLivePath() : makeLivePath() && makeDeletedPath())) {
        error = "mkfs.fat or mtools failed";
        return false;
    }
    const auto dir1 = volume.FindShortEntry("DIR1       ", false);
    const auto dir2 = volume.FindShortEntry("DIR2       ", false);
    const auto frag = volume.FindShortEntry("FRAG3   DAT", false);
    const auto p1 = volume.FindShortEntry("_P1        ", false);
    if (!dir1 || !dir2 || !frag || !p1) {
        error = "an entry the tools made is missing";
        return false;
    }
    std::vector<uint8_t> bytes = volume.Bytes();
    const FatGeometry g(bytes, fatBits, bytes.size());
    const uint32_t dir1Cluster = g.EntryCluster(bytes, *dir1);
    const uint32_t dir2Cluster = g.EntryCluster(bytes, *dir2);
    // DIR2's second entry, 32 bytes into its cluster, is its "..".
    if (g.EntryCluster(bytes, g.ClusterOffset(dir2Cluster) + 32) != dir1Cluster) {
        error = "DIR2's .. does not name DIR1";
        return false;
    }
    // DIR1 deleted with every chain below it freed, its entries inside left as they were.
    bytes[*dir1] = 0xE5;
    g.FreeChain(bytes, dir1Cluster);
    g.FreeChain(bytes, dir2Cluster);
    // FRAG3's entry is still readable here, because FreeChain clears FAT entries but leaves
    // cluster contents as they were.
    g.FreeChain(bytes, g.EntryCluster(bytes, *frag));
    // _P1 deleted, naming DIR2's cluster.
    g.FreeChain(bytes, g.EntryCluster(bytes, *p1));
    bytes[*p1] = 0xE5;
    g.SetEntryCluster(bytes, *p1, dir2Cluster);
    WriteFileBytes(image, bytes);
    return true;
}

}  // namespace qm::test
