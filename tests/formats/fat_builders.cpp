/*
 * Builds raw FAT structures byte by byte for format tests: a boot sector from FatBootParams,
 * 32-byte short directory entries, and the long-name entries that go before them. LongEntries
 * computes its own checksum over the 11-byte short name, so its entries belong directly before the
 * matching ShortEntry, joined with Concat.
 */
#include "fat_builders.h"

#include <cstring>

#include "platform/bytes.h"

namespace qm::test {

// Fields go at their fixed offsets. A zero sectorsPerFat16 selects the FAT32 layout, with the FAT
// size at 36, the root cluster at 44 and the extended signature at 66. Otherwise the signature
// sits at 38 and the type text at 54. In both layouts the type text is also copied to 82.
Bytes FatBootSector(const FatBootParams& p) {
    Bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "mkfs.fat", 8);
    StoreU16(b, 11, p.bytesPerSector);
    b[13] = p.sectorsPerCluster;
    StoreU16(b, 14, p.reservedSectors);
    b[16] = p.numberOfFats;
    StoreU16(b, 17, p.rootEntries);
    StoreU16(b, 19, p.totalSectors16);
    b[21] = 0xF8;
    StoreU16(b, 22, p.sectorsPerFat16);
    StoreU32(b, 32, p.totalSectors32);
    const bool fat32 = p.sectorsPerFat16 == 0;
    if (fat32) {
        StoreU32(b, 36, p.sectorsPerFat32);
        StoreU32(b, 44, p.rootCluster);
        b[66] = 0x29;
    } else {
        b[38] = 0x29;
        std::memcpy(b.data() + 54, p.typeText, 8);
    }
    std::memcpy(b.data() + 82, p.typeText, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// Fields not set here keep the defaults of FatBootParams.
FatBootParams Fat32Params() {
    FatBootParams p;
    p.sectorsPerCluster = 8;
    p.reservedSectors = 32;
    p.rootEntries = 0;
    p.totalSectors32 = 0x100000;
    p.sectorsPerFat16 = 0;
    p.sectorsPerFat32 = 0x3C1;
    p.rootCluster = 2;
    p.typeText = "FAT32   ";
    return p;
}

Bytes ShortEntry(const ShortEntryFields& s) {
    Bytes e(32, 0);
    // Names longer than 11 bytes are cut to 11, and shorter ones are padded with spaces.
    std::memcpy(e.data(), s.name11.data(), s.name11.size() < 11 ? s.name11.size() : 11);
    for (size_t i = s.name11.size(); i < 11; ++i) e[i] = ' ';
    e[11] = s.attributes;
    e[13] = s.createHundredths;
    StoreU16(e, 14, s.createTime);
    StoreU16(e, 16, s.createDate);
    StoreU16(e, 18, s.accessDate);
    StoreU16(e, 20, s.clusterHigh);
    StoreU16(e, 22, s.writeTime);
    StoreU16(e, 24, s.writeDate);
    StoreU16(e, 26, s.clusterLow);
    StoreU32(e, 28, s.size);
    return e;
}

// Only the low cluster word is set, so this form cannot express clusters above 0xFFFF.
Bytes ShortEntry(const std::string& name11, uint8_t attributes, uint32_t size, uint16_t cluster) {
    ShortEntryFields s;
    s.name11 = name11;
    s.attributes = attributes;
    s.size = size;
    s.clusterLow = cluster;
    return ShortEntry(s);
}

// name11 must hold at least 11 bytes, because indices 0 to 10 are read.
std::vector<Bytes> LongEntries(const std::u16string& name, const std::string& name11) {
    // The standard checksum, written out independently of the code under test.
    uint8_t sum = 0;
    for (size_t i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>((sum >> 1) | (sum << 7));
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(name11[i]));
    }
    std::u16string units = name;
    // A name that does not fill whole entries gets a 0 terminator and then 0xFFFF padding. For
    // example, a 5-unit name becomes 5 units, a 0 and seven 0xFFFF, which is one entry. A 13-unit
    // name gets no terminator.
    if (units.size() % 13 != 0) {
        units.push_back(0);
        while (units.size() % 13 != 0) units.push_back(0xFFFF);
    }
    const size_t count = units.size() / 13;
    // Byte offsets of the 13 UTF-16 units within an entry, skipping the ordinal, attribute, type,
    // checksum and cluster fields.
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<Bytes> entries;
    // Entries are emitted from the highest ordinal down, with 0x40 on the first one, which is the
    // order they lie in before the short entry.
    for (size_t k = count; k >= 1; --k) {
        Bytes e(32, 0);
        e[0] = static_cast<uint8_t>(k | (k == count ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = sum;
        for (size_t i = 0; i < 13; ++i) StoreU16(e, kOffsets[i], static_cast<uint16_t>(units[(k - 1) * 13 + i]));
        entries.push_back(e);
    }
    return entries;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace qm::test
