#include "formats/fat_format.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
namespace {

// Below this many data clusters a FAT12/16 volume is FAT12 (the FAT's own sizing rule).
constexpr uint64_t kFat12MaxClusters = 4085;

constexpr uint64_t kFileTimePerSecond = 10'000'000;
constexpr uint64_t kFileTimePerMillisecond = 10'000;

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
    static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the first day of `year` (year ≥ 1601).
uint64_t DaysBeforeYear(uint32_t year) {
    const uint64_t y = year - 1601;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

uint8_t AttributesOf(ByteSpan e) { return e[11]; }

bool HasFolderBit(uint8_t a) { return (a & kFatAttrFolder) != 0; }

// Bytes no short name holds: controls, lower-case letters (short names are stored upper-case), the
// characters file names forbid, and '.' (the dot between base and extension is not stored).
bool IsForbiddenNameByte(uint8_t b) {
    if (b <= 0x1F) return true;
    if (b >= 'a' && b <= 'z') return true;
    switch (b) {
        case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '.':
            return true;
        default:
            return false;
    }
}

bool StampsInWindow(const FatShortEntry& e) {
    uint64_t t = 0;
    if (!FatCreatedTime(e, t) || t < kFatPlausibleFirstTime || t > kFatPlausibleLastTime) return false;
    if (!FatAccessedTime(e, t) || t < kFatPlausibleFirstTime || t > kFatPlausibleLastTime) return false;
    if (!FatModifiedTime(e, t) || t < kFatPlausibleFirstTime || t > kFatPlausibleLastTime) return false;
    return true;
}

// What a short entry must look like for its sector to pass as a folder sector: a creation stamp that
// decodes (a volume label has none), name bytes from 0x20 up and never '.', spaces only as trailing
// padding of the base name and of the extension, and each double-byte lead byte (0x80 and up)
// followed by a trail byte.
bool ShortEntryFitsSector(ByteSpan e) {
    FatShortEntry entry;
    DecodeShortEntry(e, entry);
    uint64_t t = 0;
    if (!entry.IsVolumeLabel() && !FatCreatedTime(entry, t)) return false;
    for (size_t i = 0; i < 11; ++i) {
        if (e[i] < 0x20 || e[i] == '.') return false;
    }
    // Padding: once a space occurs in the base (0-7) or the extension (8-10), only spaces follow.
    auto paddedOnly = [&](size_t from, size_t to) {
        bool space = false;
        for (size_t i = from; i < to; ++i) {
            if (e[i] == ' ') {
                space = true;
            } else if (space) {
                return false;
            }
        }
        return true;
    };
    if (!paddedOnly(0, 8) || !paddedOnly(8, 11)) return false;
    // Double-byte pairs over bytes 0-9: a lead byte of 0x80 or above needs a trail byte of 0x80 or above.
    size_t i = e[0] == kFatEntryDeleted ? 1 : 0;
    while (i < 10) {
        if (e[i] >= 0x80) {
            if (e[i + 1] < 0x80) return false;
            i += 2;
        } else {
            ++i;
        }
    }
    return true;
}

}  // namespace

bool IsFat32BootSector(ByteSpan boot) {
    if (boot.size() < 90) return false;
    if (std::memcmp(boot.data() + 82, "FAT32   ", 8) == 0) return true;
    const auto powerOfTwo = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    const uint32_t bytesPerSector = LoadU16(boot, 11);
    return LoadU16(boot, 22) == 0 && LoadU32(boot, 36) != 0 && LoadU16(boot, 17) == 0 && LoadU32(boot, 44) >= 2 &&
           powerOfTwo(bytesPerSector) && bytesPerSector >= 512 && bytesPerSector <= 4096 && powerOfTwo(boot[13]) &&
           LoadU16(boot, 14) != 0 && boot[16] != 0 && LoadU32(boot, 32) != 0;
}

int FatLayoutFromBootSector(ByteSpan boot, uint64_t volumeStart, FatLayout& layout) {
    if (boot.size() < 90) return kErrorInvalidParameter;
    FatLayout l;
    l.fat32 = IsFat32BootSector(boot);
    l.bytesPerSector = LoadU16(boot, 11);
    l.sectorsPerCluster = boot[13];
    l.reservedSectors = LoadU16(boot, 14);
    l.numberOfFats = boot[16];
    l.rootEntries = LoadU16(boot, 17);
    l.sectorsPerFat = l.fat32 ? LoadU32(boot, 36) : LoadU16(boot, 22);
    const uint32_t total32 = LoadU32(boot, 32);
    l.totalSectors = total32 != 0 ? total32 : LoadU16(boot, 19);
    if (l.bytesPerSector == 0 || l.sectorsPerCluster == 0) return kErrorInvalidParameter;
    const uint64_t clusterBytes = uint64_t{l.bytesPerSector} * l.sectorsPerCluster;
    if (clusterBytes > std::numeric_limits<uint32_t>::max()) return kErrorInvalidParameter;
    l.clusterBytes = static_cast<uint32_t>(clusterBytes);
    if (volumeStart > std::numeric_limits<uint64_t>::max() - l.reservedSectors) return kErrorInvalidParameter;
    l.volumeStart = volumeStart;
    l.fatStart = volumeStart + l.reservedSectors;
    uint64_t dataStart = l.reservedSectors + uint64_t{l.numberOfFats} * l.sectorsPerFat;
    if (!l.fat32) {
        // The fixed root directory follows the FATs; its length comes from the root-entry count.
        l.rootSectors = static_cast<uint32_t>((uint64_t{l.rootEntries} * kFatDirEntryBytes + l.bytesPerSector - 1) /
                                              l.bytesPerSector);
        dataStart += l.rootSectors;
    } else {
        l.rootCluster = LoadU32(boot, 44);
    }
    if (dataStart > std::numeric_limits<uint32_t>::max()) return kErrorInvalidParameter;
    l.dataStart = static_cast<uint32_t>(dataStart);
    const uint64_t clusters = l.totalSectors > dataStart ? (l.totalSectors - dataStart) / l.sectorsPerCluster : 0;
    l.clusterCount = clusters > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                     : static_cast<uint32_t>(clusters);
    if (l.fat32) {
        l.variant = FatVariant::kFat32;
    } else {
        l.variant = clusters < kFat12MaxClusters ? FatVariant::kFat12 : FatVariant::kFat16;
    }
    layout = l;
    return kErrorSuccess;
}

bool FatClusterToSector(const FatLayout& layout, uint32_t cluster, uint64_t& sector) {
    const uint64_t base = layout.volumeStart;
    if (base > std::numeric_limits<uint64_t>::max() - layout.dataStart) return false;
    const uint64_t dataSector = base + layout.dataStart;
    if (cluster == 0) {
        if (layout.fat32) return false;
        sector = dataSector - layout.rootSectors;
        return true;
    }
    if (cluster == 1) return false;
    const uint64_t offset = uint64_t{cluster - 2} * layout.sectorsPerCluster;  // < 2^40, no overflow
    if (dataSector > std::numeric_limits<uint64_t>::max() - offset) return false;
    sector = dataSector + offset;
    return true;
}

uint64_t FatEntryOffset(FatVariant variant, uint32_t cluster) {
    switch (variant) {
        case FatVariant::kFat32: return uint64_t{cluster} * 4;
        case FatVariant::kFat16: return uint64_t{cluster} * 2;
        case FatVariant::kFat12: return uint64_t{cluster} + cluster / 2;
    }
    return 0;
}

bool ReadFatEntry(FatVariant variant, ByteSpan fat, uint32_t cluster, uint32_t& value) {
    const uint64_t offset = FatEntryOffset(variant, cluster);
    switch (variant) {
        case FatVariant::kFat32:
            if (!HasBytes(fat, offset, 4)) return false;
            value = LoadU32(fat, offset);
            return true;
        case FatVariant::kFat16:
            if (!HasBytes(fat, offset, 2)) return false;
            value = LoadU16(fat, offset);
            return true;
        case FatVariant::kFat12: {
            // Two 12-bit entries share three bytes: an even cluster takes the low 12 bits of the
            // word at its offset, an odd cluster the high 12 bits.
            if (!HasBytes(fat, offset, 2)) return false;
            const uint16_t word = LoadU16(fat, offset);
            value = (cluster & 1) != 0 ? uint32_t{word} >> 4 : uint32_t{word} & 0x0FFFu;
            return true;
        }
    }
    return false;
}

bool IsFatEndOfChain(FatVariant variant, uint32_t value) {
    switch (variant) {
        case FatVariant::kFat32: return (value & 0x0FFFFFFFu) >= 0x0FFFFFF8u;
        case FatVariant::kFat16: return value >= 0xFFF8u;
        case FatVariant::kFat12: return value >= 0x0FF8u;
    }
    return true;
}

uint32_t FatEntryCluster(FatVariant variant, uint32_t value) {
    return variant == FatVariant::kFat32 ? value & 0x0FFFFFFFu : value;
}

bool IsFatDotEntry(const FatShortEntry& entry) {
    return entry.name[0] == '.' && std::all_of(entry.name + 1, entry.name + 11, [](uint8_t b) { return b == ' '; });
}

bool IsFatDotDotEntry(const FatShortEntry& entry) {
    return entry.name[0] == '.' && entry.name[1] == '.' &&
           std::all_of(entry.name + 2, entry.name + 11, [](uint8_t b) { return b == ' '; });
}

bool BeginsWithDotPair(ByteSpan block) {
    return block.size() >= 64 && block[0] == '.' && block[1] == ' ' && block[32] == '.' && block[33] == '.';
}

bool DecodeShortEntry(ByteSpan e, FatShortEntry& s) {
    if (e.size() < kFatDirEntryBytes) return false;
    std::memcpy(s.name, e.data(), 11);
    s.attributes = e[11];
    s.createHundredths = e[13];
    s.createTime = LoadU16(e, 14);
    s.createDate = LoadU16(e, 16);
    s.accessDate = LoadU16(e, 18);
    s.clusterHigh = LoadU16(e, 20);
    s.writeTime = LoadU16(e, 22);
    s.writeDate = LoadU16(e, 24);
    s.clusterLow = LoadU16(e, 26);
    s.size = LoadU32(e, 28);
    return true;
}

bool DecodeLongEntry(ByteSpan e, FatLongEntry& l) {
    if (e.size() < kFatDirEntryBytes) return false;
    l.order = e[0];
    l.attributes = e[11];
    l.checksum = e[13];
    l.clusterLow = LoadU16(e, 26);
    static constexpr size_t kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) l.units[i] = static_cast<char16_t>(LoadU16(e, kUnitOffsets[i]));
    return true;
}

uint8_t LfnChecksum(const uint8_t (&name)[11]) {
    uint8_t sum = 0;
    for (uint8_t b : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
    return sum;
}

uint8_t LfnChecksum(ByteSpan name11) {
    if (name11.size() < 11) return 0;
    uint8_t name[11];
    std::memcpy(name, name11.data(), 11);
    return LfnChecksum(name);
}

std::string FatShortNameText(const FatShortEntry& entry) {
    auto trimmed = [&](size_t from, size_t to) {
        while (to > from && entry.name[to - 1] == ' ') --to;
        return to;
    };
    std::string text;
    auto append = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            uint8_t b = entry.name[i];
            if (i == 0 && b == kFatEntryDeleted) {
                text.push_back('!');
            } else if (b >= 'A' && b <= 'Z') {
                text.push_back(static_cast<char>(b - 'A' + 'a'));
            } else if (b >= 0x80) {
                text.push_back('?');  // an OEM code page byte has no fixed meaning in UTF-8
            } else {
                text.push_back(static_cast<char>(b));
            }
        }
    };
    append(0, trimmed(0, 8));
    if (!entry.IsFolder() && entry.name[8] != ' ') {
        text.push_back('.');
        append(8, trimmed(8, 11));
    }
    return text;
}

void FatLongNameAssembler::Reset() {
    std::memset(m_buffer, 0, sizeof(m_buffer));
    m_fill = kUnits - 1;
}

bool FatLongNameAssembler::Add(const FatLongEntry& entry) {
    if (m_fill < kUnitsPerEntry) return false;
    m_fill -= kUnitsPerEntry;
    std::memcpy(m_buffer + m_fill, entry.units, sizeof(entry.units));
    return true;
}

std::u16string_view FatLongNameAssembler::Units() const {
    size_t end = m_fill;
    while (end < kUnits && m_buffer[end] != 0) ++end;
    return std::u16string_view(m_buffer + m_fill, end - m_fill);
}

std::string FatLongNameAssembler::TakeName() {
    std::u16string_view units = Units();
    std::string name = Utf16ToUtf8(units);
    // U+00E5 is two bytes of UTF-8; the '!' takes its place.
    if (!units.empty() && units[0] == u'\u00E5') name.replace(0, 2, 1, '!');
    name = CutNameKeepingExtension(name, kMaxNameBytes);
    Reset();
    return name;
}

bool FatStampToFileTime(uint16_t date, uint16_t time, uint8_t hundredths, uint64_t& fileTime) {
    const uint32_t day = date & 0x1F;
    const uint32_t month = (date >> 5) & 0x0F;
    const uint32_t year = 1980 + (date >> 9);
    const uint32_t second = (time & 0x1F) * 2u + hundredths / 100u;
    const uint32_t minute = (time >> 5) & 0x3F;
    const uint32_t hour = time >> 11;
    const uint32_t millisecond = (hundredths % 100u) * 10u;
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    uint64_t days = DaysBeforeYear(year);
    for (uint32_t m = 1; m < month; ++m) days += DaysInMonth(year, m);
    days += day - 1;
    const uint64_t seconds = days * 86400 + hour * 3600ull + minute * 60ull + second;
    fileTime = seconds * kFileTimePerSecond + millisecond * kFileTimePerMillisecond;
    return true;
}

bool FatCreatedTime(const FatShortEntry& e, uint64_t& fileTime) {
    return FatStampToFileTime(e.createDate, e.createTime, e.createHundredths, fileTime);
}

bool FatAccessedTime(const FatShortEntry& e, uint64_t& fileTime) {
    return FatStampToFileTime(e.accessDate, 0, 0, fileTime);
}

bool FatModifiedTime(const FatShortEntry& e, uint64_t& fileTime) {
    return FatStampToFileTime(e.writeDate, e.writeTime, 0, fileTime);
}

bool IsDotPair(ByteSpan bytes) {
    if (bytes.size() < 2 * kFatDirEntryBytes) return false;
    auto folderOfSizeZero = [&](size_t at) {
        return HasFolderBit(bytes[at + 11]) && LoadU32(bytes, at + 28) == 0;
    };
    return bytes[0] == '.' && folderOfSizeZero(0) && bytes[32] == '.' && bytes[33] == '.' && folderOfSizeZero(32);
}

bool IsPlausibleDirEntry(ByteSpan bytes) {
    if (bytes.size() < kFatDirEntryBytes) return false;
    // A "." / ".." pair.
    if (IsDotPair(bytes)) return true;
    FatShortEntry e;
    DecodeShortEntry(bytes, e);
    const uint8_t a = e.attributes;
    const uint8_t f = e.name[0];
    const bool deleted = f == kFatEntryDeleted;
    // An empty file owns no cluster.
    if (!HasFolderBit(a) && e.size == 0 && (e.clusterHigh != 0 || e.clusterLow != 0)) return false;
    // A volume label has no size or cluster; no other entry but a long-name one has bit 0x08.
    if (a == kFatAttrVolumeLabel) {
        if (e.size != 0 || e.clusterHigh != 0 || e.clusterLow != 0) return false;
    } else if (a != kFatAttrLongName && (a & kFatAttrVolumeLabel) != 0) {
        return false;
    }
    // A read-only folder is not made by any system.
    if ((a & kFatAttrFolder) != 0 && (a & kFatAttrReadOnly) != 0) return false;
    // Attribute bits 0x40 and 0x80 are reserved: no entry sets them.
    if ((a & 0xC0) != 0) return false;
    const bool longName = a == kFatAttrLongName;
    if (longName) {
        // No long entry orders above 20: a name of 255 units takes 20 of them.
        if (!deleted && (f & ~kFatLfnLastFlag) > FatLongNameAssembler::kMaxEntries) return false;
    } else {
        // A live file's creation, access and modification stamps lie in the plausible window.
        if (!deleted && !HasFolderBit(a) && !StampsInWindow(e)) return false;
        // No name byte is one that names forbid.
        if (a != kFatAttrVolumeLabel) {
            for (size_t i = 0; i < 11; ++i) {
                if (IsForbiddenNameByte(e.name[i])) return false;
            }
        }
    }
    // A live folder has size 0.
    if (!deleted && HasFolderBit(a) && e.size != 0) return false;
    // A long-name entry's cluster word is 0.
    if (longName && e.clusterLow != 0) return false;
    // A plain entry carries the folder or the archive bit.
    if (a != kFatAttrVolumeLabel && a != kFatAttrLongName && (a & (kFatAttrFolder | kFatAttrArchive)) == 0) {
        return false;
    }
    return true;
}

bool IsPlausibleDirSector(ByteSpan bytes) {
    const size_t count = bytes.size() / kFatDirEntryBytes;
    if (count == 0) return false;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * kFatDirEntryBytes;
        const ByteSpan e = bytes.subspan(at);
        // The end marker: everything after it must be zero, and a first entry cannot be one.
        if (e[0] == kFatEntryEnd) {
            if (i == 0) return false;
            for (size_t j = at; j < bytes.size(); ++j) {
                if (bytes[j] != 0) return false;
            }
            return true;
        }
        if (!IsPlausibleDirEntry(e)) return false;
        // Filler patterns repeat bytes 1-14 at 17-30.
        if (std::memcmp(e.data() + 1, e.data() + 17, 14) == 0) return false;
        if (AttributesOf(e) == kFatAttrLongName) {
            // A long-name run: the long-name entries that follow carry the same checksum and end at their short
            // entry, deleted or matching.
            const uint8_t checksum = e[13];
            for (size_t k = 1; k <= FatLongNameAssembler::kMaxEntries; ++k) {
                const size_t next = at + k * kFatDirEntryBytes;
                if (next + kFatDirEntryBytes > bytes.size()) break;
                const ByteSpan n = bytes.subspan(next);
                if (!IsPlausibleDirEntry(n)) return false;
                if (n[11] == kFatAttrLongName) {
                    if (n[13] != checksum) return false;
                    continue;
                }
                if (n[0] == kFatEntryDeleted || LfnChecksum(n.first(11)) == checksum) break;
                return false;
            }
        } else if (!ShortEntryFitsSector(e)) {
            return false;
        }
    }
    return true;
}

}  // namespace qm
