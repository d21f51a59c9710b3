// FAT12/16/32 on-disk structures: the layout derived from the boot sector, FAT entries, short and long
// directory entries, FAT date/time stamps and the plausibility tests used on sectors found anywhere.
//
// Pure functions over caller-supplied bytes (no I/O). Every length is checked before a read; nothing
// reads outside the span it is given. All integers on disk are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace qm {

inline constexpr size_t kFatDirEntryBytes = 32;

// Short-entry attribute bits (entry offset 11).
inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolumeLabel = 0x08;
inline constexpr uint8_t kFatAttrFolder = 0x10;
inline constexpr uint8_t kFatAttrArchive = 0x20;
inline constexpr uint8_t kFatAttrLongName = 0x0F;

inline constexpr uint8_t kFatEntryEnd = 0x00;       // byte 0: no entry here or after
inline constexpr uint8_t kFatEntryDeleted = 0xE5;   // byte 0: deleted entry
inline constexpr uint8_t kFatLfnLastFlag = 0x40;    // long-entry order: holds the end of the name

// ---------------------------------------------------------------------------------------------------
// Layout

enum class FatVariant : uint8_t { kFat12, kFat16, kFat32 };

// Derived once per volume. Sector values are relative to the volume start unless said otherwise.
struct FatLayout {
    bool fat32 = false;              // exactly when the 8 bytes at 82 are "FAT32   "
    FatVariant variant = FatVariant::kFat16;   // FAT32 by the flag; else FAT12 below 4085 clusters
    uint32_t bytesPerSector = 0;     // 11
    uint32_t sectorsPerCluster = 0;  // 13, never 0 in a layout that was built
    uint32_t reservedSectors = 0;    // 14
    uint32_t numberOfFats = 0;       // 16
    uint32_t rootEntries = 0;        // 17 (FAT12/16)
    uint32_t sectorsPerFat = 0;      // 22 (FAT12/16) or 36 (FAT32)
    uint64_t totalSectors = 0;       // 32 when not 0, else 19
    uint64_t volumeStart = 0;        // absolute sector of the boot sector
    uint64_t fatStart = 0;           // absolute: volume start + reserved sectors
    // Relative to the volume start. FAT32: reserved + FATs × FAT size. FAT12/16: reserved + FATs × FAT
    // size + the root directory's sectors, which follow the FATs.
    uint32_t dataStart = 0;
    // FAT12/16: the fixed root directory area of ceil(root entries × 32 / bytes per sector) sectors that
    // ends at the data start (32 sectors for the usual 512 entries of 512 bytes). 0 for FAT32.
    uint32_t rootSectors = 0;
    uint32_t rootCluster = 0;        // FAT32: offset 44. Otherwise 0, which stands for the fixed root area
    uint32_t clusterCount = 0;       // data clusters: (total − data start) / sectors per cluster
    uint32_t clusterBytes = 0;       // sectors per cluster × bytes per sector
};

// Builds the layout from a volume's boot sector (at least 90 bytes; the engines read 4096).
// 0 on success; kErrorInvalidParameter (87) when the span is short, bytes per sector or sectors per
// cluster is 0, or the data start or the cluster size does not fit in 32 bits.
int FatLayoutFromBootSector(ByteSpan bootSector, uint64_t volumeStart, FatLayout& layout);

// Absolute first sector of a cluster: volume start + data start + (cluster − 2) × sectors per cluster;
// cluster 0 on FAT12/16 is the root area (volume start + data start − root sectors). False for
// cluster 1, for cluster 0 on FAT32 and when the sum does not fit in 64 bits.
bool FatClusterToSector(const FatLayout& layout, uint32_t cluster, uint64_t& sector);

// ---------------------------------------------------------------------------------------------------
// FAT entries

// Byte offset of a cluster's entry from the FAT start: cluster × 4 (FAT32), × 2 (FAT16),
// cluster × 3 / 2 (FAT12, 12-bit entries packed in pairs).
uint64_t FatEntryOffset(FatVariant variant, uint32_t cluster);

// Reads a cluster's entry from `fat`, which holds the FAT from its first byte. FAT32 entries keep
// their upper four bits (use FatEntryCluster for the successor); FAT12 entries are 12-bit values.
// False when the entry lies beyond the span.
bool ReadFatEntry(FatVariant variant, ByteSpan fat, uint32_t cluster, uint32_t& value);

// End of chain: FAT32 when the low 28 bits are 0x0FFFFFF8 or more; FAT16 at 0xFFF8 or more; FAT12 at
// 0xFF8 or more. Nothing else is special (bad-cluster marks are ordinary successors).
bool IsFatEndOfChain(FatVariant variant, uint32_t value);
// The successor cluster an entry names (FAT32: its low 28 bits).
uint32_t FatEntryCluster(FatVariant variant, uint32_t value);
inline constexpr bool IsFatFreeEntry(uint32_t value) { return value == 0; }

// ---------------------------------------------------------------------------------------------------
// Directory entries

struct FatShortEntry {
    uint8_t name[11] = {};            // 0: base (8) and extension (3), space-padded
    uint8_t attributes = 0;           // 11
    uint8_t createHundredths = 0;     // 13
    uint16_t createTime = 0;          // 14
    uint16_t createDate = 0;          // 16
    uint16_t accessDate = 0;          // 18
    uint16_t clusterHigh = 0;         // 20 (FAT32 only)
    uint16_t writeTime = 0;           // 22
    uint16_t writeDate = 0;           // 24
    uint16_t clusterLow = 0;          // 26
    uint32_t size = 0;                // 28

    bool IsEnd() const { return name[0] == kFatEntryEnd; }
    bool IsDeleted() const { return name[0] == kFatEntryDeleted; }
    bool IsLongName() const { return attributes == kFatAttrLongName; }
    bool IsFolder() const { return (attributes & kFatAttrFolder) != 0; }
    bool IsVolumeLabel() const { return attributes == kFatAttrVolumeLabel; }
    // FAT32: (high << 16) | low; the other variants: low only.
    uint32_t FirstCluster(bool fat32) const {
        return fat32 ? (static_cast<uint32_t>(clusterHigh) << 16) | clusterLow : clusterLow;
    }
};

// False when fewer than 32 bytes are given.
bool DecodeShortEntry(ByteSpan entry, FatShortEntry& shortEntry);

// The "." and ".." entries are recognised by their short-name bytes, never by a long name, so a long
// name that reads "." or ".." is only a (hostile) name.
bool IsFatDotEntry(const FatShortEntry& entry);
bool IsFatDotDotEntry(const FatShortEntry& entry);
// Bytes 0-1 ". " and bytes 32-33 "..": how a folder's first sector begins. False on fewer than 64 bytes.
bool BeginsWithDotPair(ByteSpan block);

struct FatLongEntry {
    uint8_t order = 0;          // 0: sequence number, 0x40 on the entry holding the name's end, 0xE5 deleted
    uint8_t attributes = 0;     // 11, 0x0F
    uint8_t checksum = 0;       // 13
    uint16_t clusterLow = 0;    // 26, must be 0
    char16_t units[13] = {};    // 1-10, 14-25, 28-31 in that order
};

bool DecodeLongEntry(ByteSpan entry, FatLongEntry& longEntry);

// Checksum of the 11 name bytes: rotate the sum right by one bit, add the next byte.
uint8_t LfnChecksum(const uint8_t (&name)[11]);
uint8_t LfnChecksum(ByteSpan name11);   // 0 when fewer than 11 bytes are given

// The short name as text: base without trailing spaces; for files, '.' and the extension without
// trailing spaces when its first byte is not a space (folders take the base only). 'A'-'Z' become
// lower case; a leading 0xE5 becomes '!'; other bytes of 0x80 and above (OEM code page) become '?'.
std::string FatShortNameText(const FatShortEntry& entry);

// Assembles a long name from its entries, which stand before their short entry with the one holding
// the end of the name first. A buffer of 261 UTF-16 units, zero-filled, is filled backwards 13 units
// at a time from position 260. Checksums and order numbers are not compared here.
class FatLongNameAssembler {
public:
    static constexpr size_t kUnits = 261;
    static constexpr size_t kUnitsPerEntry = 13;

    FatLongNameAssembler() { Reset(); }
    void Reset();
    // Adds one long-name entry. False (nothing added) when the buffer is full: a 20th entry in a row.
    bool Add(const FatLongEntry& entry);
    // True when at least one entry was added and the name it starts is not empty (a first unit of
    // 0x0000 leaves no name, and the caller falls back to the short name).
    bool HasName() const { return m_fill < kUnits - 1 && m_buffer[m_fill] != 0; }
    // The name from the fill position to the first 0x0000 unit.
    std::u16string_view Units() const;
    // The name as UTF-8 of at most 259 bytes (cut at a character boundary); a leading U+00E5 (the
    // 0xE5 byte of a Western code page) becomes '!'. Resets the assembler.
    std::string TakeName();

private:
    char16_t m_buffer[kUnits];
    size_t m_fill = kUnits - 1;
};

// ---------------------------------------------------------------------------------------------------
// Dates and times

// Date word: day bits 0-4, month 5-8, year − 1980 9-15. Time word: seconds / 2 bits 0-4, minutes
// 5-10, hours 11-15. `hundredths` (0..199) adds hundredths / 100 seconds and (hundredths mod 100) × 10
// milliseconds. Converted without any time-zone change. False when the fields do not form a valid
// calendar date and time (for example a date word of 0).
bool FatStampToFileTime(uint16_t date, uint16_t time, uint8_t hundredths, uint64_t& fileTime);

bool FatCreatedTime(const FatShortEntry& entry, uint64_t& fileTime);    // 16, 14, 13
bool FatAccessedTime(const FatShortEntry& entry, uint64_t& fileTime);   // 18, 00:00:00
bool FatModifiedTime(const FatShortEntry& entry, uint64_t& fileTime);   // 24, 22

// 1990-01-01 00:00:00 and 2050-01-01 00:00:00 as FILETIMEs: the window a live file's stamps must lie in.
inline constexpr uint64_t kFatPlausibleFirstTime = 0x01B41E2A18D64000ULL;
inline constexpr uint64_t kFatPlausibleLastTime = 0x01F7630BE39D8000ULL;

// ---------------------------------------------------------------------------------------------------
// Plausibility tests (run on every sector of a deep scan; no allocation)

// 64 bytes: entry 0 is "." and entry 1 is "..", both folders of size 0. False on fewer than 64 bytes.
bool IsDotPair(ByteSpan bytes);

// Judges the 32-byte entry at the start of `bytes`; the bytes after it (when present) let rule 1 see
// a "." / ".." pair. False on fewer than 32 bytes.
bool IsPlausibleDirEntry(ByteSpan bytes);

// Judges a run of bytes.size() / 32 directory entries (a sector or a cluster).
bool IsPlausibleDirSector(ByteSpan bytes);

}  // namespace qm
