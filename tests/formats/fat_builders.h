// Builders of FAT structures for tests: boot sectors and 32-byte directory entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t FatDate(unsigned year, unsigned month, unsigned day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline constexpr uint16_t FatTime(unsigned hour, unsigned minute, unsigned second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// A FAT12/16 boot sector (type text "FAT16   ") or, with `fat32`, a FAT32 one ("FAT32   ").
struct FatBootParams {
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 4;
    uint16_t reservedSectors = 4;
    uint8_t numberOfFats = 2;
    uint16_t rootEntries = 512;
    uint16_t totalSectors16 = 0;
    uint32_t totalSectors32 = 0x20000;
    uint16_t sectorsPerFat16 = 128;
    uint32_t sectorsPerFat32 = 0;
    uint32_t rootCluster = 0;
    const char* typeText = "FAT16   ";
};
Bytes FatBootSector(const FatBootParams& p);
FatBootParams Fat32Params();

// One short directory entry. `name11` is the 11 raw name bytes (base and extension, space-padded).
struct ShortEntryFields {
    std::string name11 = "FILE    TXT";
    uint8_t attributes = 0x20;
    uint8_t createHundredths = 0;
    uint16_t createTime = FatTime(12, 0, 0);
    uint16_t createDate = FatDate(2020, 5, 17);
    uint16_t accessDate = FatDate(2020, 5, 18);
    uint16_t writeTime = FatTime(13, 30, 10);
    uint16_t writeDate = FatDate(2020, 5, 17);
    uint16_t clusterHigh = 0;
    uint16_t clusterLow = 3;
    uint32_t size = 1234;
};
Bytes ShortEntry(const ShortEntryFields& fields);
Bytes ShortEntry(const std::string& name11, uint8_t attributes = 0x20, uint32_t size = 1234, uint16_t cluster = 3);

// The long-name entries of `name` for the short name `name11`, in disk order (the entry holding the
// end of the name first), with the checksum of `name11`.
std::vector<Bytes> LongEntries(const std::u16string& name, const std::string& name11);

Bytes Concat(const std::vector<Bytes>& parts);

}  // namespace qm::test
