// The found-item record: identical in memory, in result lists and in the scan log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

enum ItemOrigin : int32_t {
    kOriginQuickNtfs = 0,
    kOriginQuickFat = 1,
    kOriginDeepNtfs = 2,
    kOriginDeepFat = 3,
    kOriginCarving = 4,
};

inline constexpr size_t kItemNameBytes = 260;

#pragma pack(push, 1)
struct FoundItem {
    uint16_t volumeTag;      // 0: drive letter, or the region's position in the disk list
    int32_t origin;          // 2: ItemOrigin; item operations are routed by it
    int32_t isFolder;        // 6: 1 folder, 0 file
    int32_t enginePrivate;   // 10: no shared meaning (the quick FAT engine's deleted mark)
    int32_t intact;          // 14: 1 when the first data carries the promised signature or was not checked
    int32_t recordNumber;    // 18: 1-based position in the engine's store
    int32_t identifier;      // 22: MFT record number, FAT first cluster, 0 for carved files
    int32_t clusterBytes;    // 26: bytes per cluster, -1 where it does not apply
    uint64_t created;        // 30: FILETIME
    uint64_t accessed;       // 38: FILETIME
    uint64_t modified;       // 46: FILETIME
    uint64_t size;           // 54: bytes
    uint64_t dataStart;      // 62: FAT: first sector of the data area from the volume start; else 0
    uint64_t location;       // 70: MFT record position, directory-entry sector, or first carved sector
    uint64_t volumeStart;    // 78: first sector of the scanned region on the disk
    char name[kItemNameBytes];  // 86: zero-terminated, UTF-8, no path

    std::string_view Name() const;
    void SetName(std::string_view text);
};
#pragma pack(pop)

static_assert(sizeof(FoundItem) == 346);
static_assert(offsetof(FoundItem, origin) == 2);
static_assert(offsetof(FoundItem, recordNumber) == 18);
static_assert(offsetof(FoundItem, created) == 30);
static_assert(offsetof(FoundItem, size) == 54);
static_assert(offsetof(FoundItem, volumeStart) == 78);
static_assert(offsetof(FoundItem, name) == 86);

// A folder is addressed by (depth << 32) | identifier. A negative identifier (the FAT12/16 root) is
// sign-extended first, so it fills the high half.
constexpr uint64_t FolderKey(int32_t depth, int32_t identifier) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(depth)) << 32) |
           static_cast<uint64_t>(static_cast<int64_t>(identifier));
}

constexpr int32_t FolderKeyIdentifier(uint64_t key) { return static_cast<int32_t>(static_cast<uint32_t>(key)); }

// Files before folders, then names in ascending order ignoring case.
bool ListingLess(const FoundItem& a, const FoundItem& b);

}  // namespace qm
