// Crafted FAT volumes that damaged or unusual media produce and the tools never do: mkfs.fat makes the
// volume, and its folder clusters and FAT are then written byte by byte. Shared by the robustness sweep
// and the benchmarks that hold the engines to their time budgets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// Where the parts of a FAT volume lie, read from its boot sector.
struct FatGeometry {
    int bits = 16;
    uint32_t bytesPerSector = 512;
    uint32_t clusterBytes = 0;
    uint32_t fats = 2;
    uint64_t fatStart = 0;
    uint64_t fatBytes = 0;
    uint64_t rootStart = 0;   // FAT12/16: the fixed root area
    uint64_t dataStart = 0;
    uint32_t lastCluster = 0;

    FatGeometry() = default;
    FatGeometry(const std::vector<uint8_t>& boot, int fatBits, uint64_t imageBytes);
    uint64_t ClusterOffset(uint32_t cluster) const { return dataStart + uint64_t{cluster - 2} * clusterBytes; }
    // Sets a cluster's entry in every copy of the FAT of `bytes` (the whole image).
    void SetFatEntry(std::vector<uint8_t>& bytes, uint32_t cluster, uint32_t value) const;
    // Frees a chain in every copy of the FAT, as a deletion does.
    void FreeChain(std::vector<uint8_t>& bytes, uint32_t first) const;
    // The first cluster a directory entry at byte `entry` names (FAT32: with its high word), and its change.
    uint32_t EntryCluster(const std::vector<uint8_t>& bytes, uint64_t entry) const;
    void SetEntryCluster(std::vector<uint8_t>& bytes, uint64_t entry, uint32_t cluster) const;
};

// One 32-byte short entry with plausible stamps: `name11` the raw name bytes (0xE5 first for deleted).
std::vector<uint8_t> ShortDirEntry(const std::string& name11, uint8_t attributes, uint32_t cluster, uint32_t size);

// FAT16 of `sizeKiB` KiB with 512-byte clusters and a chain of `depth` deleted folders, each inside the
// one before and holding one deleted file, the first in the root. False (with `error`) when mkfs.fat is
// missing or the volume has too few clusters.
bool BuildNestedDeletedFolders(const std::filesystem::path& image, uint32_t sizeKiB, uint32_t depth,
                               std::string& error);

// FAT16 of `sizeKiB` KiB with 512-byte clusters: a live folder holding `folders` deleted folders whose
// first clusters are full of entries (so their next cluster is searched for), and every other cluster
// of the FAT marked bad.
bool BuildDeletedFoldersAmongBadClusters(const std::filesystem::path& image, uint32_t sizeKiB, uint32_t folders,
                                         std::string& error);

// A folder cluster named by two folder entries, the shape a Windows volume left: root -> DIR1 (deleted)
// -> DIR2 (entry left unmarked) -> FRAG3.DAT (a copy of `file`), and root -> System Volume Information
// -> _restore{4F1A} -> _P1 (deleted), whose entry names DIR2's cluster; that cluster's ".." names DIR1.
// mkfs.fat and mtools make the volume (the deleted path's folders first in the root, or the live
// path's), and the deletions are patched in with their chains freed.
bool BuildFolderClusterNamedTwice(const std::filesystem::path& image, int fatBits, uint32_t sizeKiB,
                                  int sectorsPerCluster, bool deletedPathFirst, const std::filesystem::path& file,
                                  std::string& error);

}  // namespace qm::test
