#include "fat_shapes.h"

#include <algorithm>
#include <cstdio>

#include "fat_image.h"
#include "platform/bytes.h"
#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// 2020-05-17 12:00:00, a date every plausibility rule accepts.
constexpr uint16_t kDate = ((2020 - 1980) << 9) | (5 << 5) | 17;
constexpr uint16_t kTime = 12 << 11;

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

void Put(std::vector<uint8_t>& bytes, uint64_t at, const std::vector<uint8_t>& entry) {
    std::copy(entry.begin(), entry.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

FatGeometry::FatGeometry(const std::vector<uint8_t>& boot, int fatBits, uint64_t imageBytes) : bits(fatBits) {
    const ByteSpan b(boot);
    bytesPerSector = LoadU16(b, 11);
    clusterBytes = bytesPerSector * b[13];
    fats = b[16];
    fatStart = uint64_t{LoadU16(b, 14)} * bytesPerSector;
    fatBytes = uint64_t{LoadU16(b, 22) != 0 ? LoadU16(b, 22) : LoadU32(b, 36)} * bytesPerSector;
    rootStart = fatStart + fats * fatBytes;
    const uint64_t rootBytes = (uint64_t{LoadU16(b, 17)} * 32 + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
    dataStart = rootStart + rootBytes;
    lastCluster = imageBytes > dataStart ? static_cast<uint32_t>((imageBytes - dataStart) / clusterBytes + 1) : 1;
}

void FatGeometry::SetFatEntry(std::vector<uint8_t>& bytes, uint32_t cluster, uint32_t value) const {
    for (uint32_t copy = 0; copy < fats; ++copy) {
        const uint64_t fat = fatStart + copy * fatBytes;
        if (bits == 32) {
            StoreU32(bytes, fat + uint64_t{cluster} * 4, value);
        } else if (bits == 16) {
            StoreU16(bytes, fat + uint64_t{cluster} * 2, static_cast<uint16_t>(value));
        } else {
            const uint64_t at = fat + cluster + cluster / 2;
            const uint32_t pair = LoadU16(ByteSpan(bytes), at);
            const uint32_t updated = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
            StoreU16(bytes, at, static_cast<uint16_t>(updated));
        }
    }
}

std::vector<uint8_t> ShortDirEntry(const std::string& name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::fill_n(e.begin(), 11, uint8_t{' '});
    std::copy_n(name11.begin(), std::min<size_t>(11, name11.size()), e.begin());
    e[11] = attributes;
    StoreU16(e, 14, kTime);
    StoreU16(e, 16, kDate);
    StoreU16(e, 18, kDate);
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
    if (depth + 1 > g.lastCluster) {
        error = "the volume has too few clusters";
        return false;
    }
    // Folder i lies in cluster 2 + i; its parent is folder i - 1, the root for the first.
    Put(bytes, g.rootStart, ShortDirEntry("\xE5" "EEP      ", 0x10, 2, 0));
    for (uint32_t i = 0; i < depth; ++i) {
        const uint32_t cluster = 2 + i;
        const uint64_t at = g.ClusterOffset(cluster);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + g.clusterBytes), uint8_t{0});
        Put(bytes, at, ShortDirEntry(".          ", 0x10, cluster, 0));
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
    const uint32_t fatEntries = static_cast<uint32_t>(std::min<uint64_t>(g.fatBytes / 2, uint64_t{g.lastCluster} + 1));
    for (uint32_t cluster = 2; cluster < fatEntries; ++cluster) g.SetFatEntry(bytes, cluster, 0xFFF7);
    for (uint32_t k = 0; k < bigClusters; ++k) {
        g.SetFatEntry(bytes, bigFirst + k, k + 1 < bigClusters ? bigFirst + k + 1 : 0xFFFF);
    }
    Put(bytes, g.rootStart, ShortDirEntry("BIG        ", 0x10, bigFirst, 0));
    std::vector<uint8_t> big(size_t{bigClusters} * g.clusterBytes, 0);
    Put(big, 0, ShortDirEntry(".          ", 0x10, bigFirst, 0));
    Put(big, 32, ShortDirEntry("..         ", 0x10, 0, 0));
    for (uint32_t i = 0; i < folders; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "\xE5%07u   ", i % 10000000);
        Put(big, 64 + size_t{i} * 32, ShortDirEntry(name, 0x10, deletedFirst + i, 0));
        // A deleted folder whose one cluster is full: ".", "..", then deleted files to its end.
        const uint32_t cluster = deletedFirst + i;
        g.SetFatEntry(bytes, cluster, 0);
        const uint64_t at = g.ClusterOffset(cluster);
        Put(bytes, at, ShortDirEntry(".          ", 0x10, cluster, 0));
        Put(bytes, at + 32, ShortDirEntry("..         ", 0x10, bigFirst, 0));
        for (uint32_t k = 2; k < entriesPerCluster; ++k) {
            std::snprintf(name, sizeof name, "\xE5%04u%02u TXT", i % 10000, k % 100);
            Put(bytes, at + uint64_t{k} * 32, ShortDirEntry(name, 0x20, 0, 0));
        }
    }
    std::copy(big.begin(), big.end(), bytes.begin() + static_cast<std::ptrdiff_t>(g.ClusterOffset(bigFirst)));
    WriteFileBytes(image, bytes);
    return true;
}

}  // namespace qm::test
