// NTFS on-disk structures: boot sector, volume geometry, FILE records with their update sequence
// fixups, the attribute walk, $FILE_NAME / $DATA / $ATTRIBUTE_LIST fields and run lists.
//
// Everything here is a pure function over caller-supplied bytes (no I/O). The bytes come from a disk
// and may be anything: every routine checks each length before it reads, and no routine reads outside
// the span it is given, whatever the record claims. All integers on disk are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace qm {

// Attribute type codes (attribute header offset 0x00).
inline constexpr uint32_t kNtfsAttrAttributeList = 0x20;
inline constexpr uint32_t kNtfsAttrFileName = 0x30;
inline constexpr uint32_t kNtfsAttrData = 0x80;
inline constexpr uint32_t kNtfsAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kNtfsAttrEnd = 0xFFFFFFFF;

// FILE record flags (record offset 0x16). A record whose flags are exactly 0 is a deleted file.
inline constexpr uint16_t kNtfsRecordInUse = 0x0001;
inline constexpr uint16_t kNtfsRecordDirectory = 0x0002;

// $FILE_NAME namespaces (attribute offset 0x59).
inline constexpr uint8_t kNtfsNamePosix = 0;
inline constexpr uint8_t kNtfsNameWin32 = 1;
inline constexpr uint8_t kNtfsNameDos = 2;
inline constexpr uint8_t kNtfsNameWin32AndDos = 3;

// Records 0 to 11 are the volume's own system files ($MFT ... $Extend's predecessor slots).
inline constexpr uint32_t kNtfsFirstUserRecord = 12;

// ---------------------------------------------------------------------------------------------------
// Boot sector and geometry

// True when the first 512 bytes of a volume are an NTFS boot sector: "NTFS    " at 3, bytes per
// sector (0x0B) a multiple of 512, reserved sectors (0x0E) 0, sectors per cluster (0x0D) a power of
// two up to 128, total sectors (0x28) non-zero, the FAT fields at 0x10-0x14, 0x16-0x17, 0x20-0x23 all
// zero and 0x55 0xAA at 0x1FE. False when fewer than 512 bytes are given. No allocation.
bool IsNtfsBootSector(ByteSpan sector);

// Sectors per FILE record: 2 on 512-byte sectors, 1 otherwise (a record is one sector, e.g. 4096
// bytes). The record size is never taken from the boot sector's clusters-per-record byte (0x40).
uint32_t NtfsSectorsPerRecord(uint32_t bytesPerSector);
// Record size in bytes: NtfsSectorsPerRecord × bytes per sector (1024 on 512-byte sectors).
uint32_t NtfsRecordSize(uint32_t bytesPerSector);
// The record size `IsFileRecord` expects on a scan: 2 × sector size up to 512, else one sector.
uint32_t NtfsScanRecordSize(uint32_t bytesPerSector);

// Geometry of one opened NTFS volume.
struct NtfsVolume {
    uint32_t bytesPerSector = 512;    // 0x0B; 0 is replaced by 512
    uint32_t sectorsPerCluster = 0;   // 0x0D, 1..128
    uint32_t clusterBytes = 0;        // bytesPerSector × sectorsPerCluster (at most 128 × 65024)
    uint32_t sectorsPerRecord = 0;    // NtfsSectorsPerRecord
    uint32_t recordBytes = 0;         // NtfsRecordSize
    uint64_t totalSectors = 0;        // 0x28
    uint64_t mftCluster = 0;          // 0x30
    uint64_t volumeStartSector = 0;   // as given by the caller
    uint64_t mftSector = 0;           // absolute: volume start + MFT cluster × sectors per cluster
};

// Derives the geometry from a boot sector that passes IsNtfsBootSector. `bytesPerSectorOverride`,
// when not 0, replaces the boot sector's value (the deep engine uses the disk's reported sector size).
// 0 on success; kErrorInvalidParameter (87) when the sector is not an NTFS boot sector or the MFT
// sector does not fit in 64 bits.
int NtfsVolumeFromBootSector(ByteSpan bootSector, uint64_t volumeStartSector, NtfsVolume& volume,
                             uint32_t bytesPerSectorOverride = 0);

// ---------------------------------------------------------------------------------------------------
// FILE records

// Restores the true last two bytes of each 512-byte block of a record from the update sequence array
// at 0x32: slot i (the word at 0x32 + 2i) goes to offset (i + 1) × 512 − 2. The record is
// sectorsPerRecord × bytesPerSector bytes, so on 512-byte sectors the words at 510 and 1022 come from
// 0x32 and 0x34, and a 4096-byte record on 4096-byte sectors gets all eight of its block ends restored
// (NTFS strides its fixups by 512 bytes whatever the sector size; the last sector word alone would
// leave seven corrupt words). A record smaller than 512 bytes is fixed up per sector.
// The update sequence number at 0x30 is not compared (a torn record is repaired blindly).
// 0 on success; −1 (nothing restored) when the record is empty, its first byte is 0, bytesPerSector
// is below 2, or the span is too short to hold every slot and every block end it would write.
int ApplyFixups(std::span<uint8_t> record, uint32_t sectorsPerRecord, uint32_t bytesPerSector);

// Used on every sector of a deep scan; no allocation. True when: the span holds at least 512 bytes,
// the signature is "FILE", bytes in use (0x18) ≤ recordSize, bytes allocated (0x1C) = recordSize, and
// the update sequence number (0x30) equals the word at 0x1FE (the end of the first 512 bytes).
bool IsFileRecord(ByteSpan record, uint32_t recordSize);

// FILE record header fields (offsets within the record).
struct NtfsRecordHeader {
    uint16_t firstAttributeOffset = 0;   // 0x14
    uint16_t flags = 0;                  // 0x16
    uint32_t bytesInUse = 0;             // 0x18
    uint32_t bytesAllocated = 0;         // 0x1C
    uint32_t recordNumber = 0;           // 0x2C
    uint16_t updateSequenceNumber = 0;   // 0x30

    bool InUse() const { return (flags & kNtfsRecordInUse) != 0; }
    bool IsDirectory() const { return (flags & kNtfsRecordDirectory) != 0; }
    bool IsDeletedFile() const { return flags == 0; }
};

// Reads the header of a record that starts with "FILE". False when the signature differs or the span
// is shorter than 0x32 bytes. Does not judge the values (see IsFileRecord).
bool ReadNtfsRecordHeader(ByteSpan record, NtfsRecordHeader& header);

// ---------------------------------------------------------------------------------------------------
// Attribute walk

// One attribute found by the walk. `bytes` spans exactly the attribute's `length` bytes and always
// lies inside the record span handed to the walker.
struct NtfsAttribute {
    uint32_t type = 0;        // 0x00
    uint32_t length = 0;      // 0x04
    bool nonResident = false; // 0x08 non-zero
    uint8_t nameLength = 0;   // 0x09, UTF-16 units; 0 for the unnamed stream
    size_t offset = 0;        // position of the attribute within the record
    ByteSpan bytes;
};

// Walks the attributes of a record from the first-attribute offset (0x14). The walk stops at a type of
// 0xFFFFFFFF, 0 or 0xFDFDFDFD and above, at a length of 0, and at an attribute whose header (8 bytes)
// or whose stated length would reach past `endBound` or past the span. `endBound` is the caller's
// bound: bytes in use, the record size, or the read buffer's size; it is clamped to the span.
// Every position advances by a non-zero length, so the walk always ends.
class NtfsAttributeWalker {
public:
    NtfsAttributeWalker(ByteSpan record, size_t endBound);
    // Next attribute, or false when the walk has ended.
    bool Next(NtfsAttribute& attribute);

private:
    ByteSpan m_record;
    size_t m_end = 0;
    size_t m_position = 0;
    bool m_done = false;
};

// First attribute of `type` within the bound (any name), or false.
bool FindAttribute(ByteSpan record, size_t endBound, uint32_t type, NtfsAttribute& attribute);

// ---------------------------------------------------------------------------------------------------
// $FILE_NAME (0x30). Content is taken at attribute offset 0x18 whatever the resident content offset says.

// Longest name in the name field: 259 bytes plus the terminator.
inline constexpr size_t kNtfsNameFieldBytes = 260;

struct NtfsFileName {
    uint64_t parentReference = 0;   // 0x18, raw 64-bit reference
    uint32_t parentRecord = 0;      // its low 32 bits; the sequence number is ignored
    uint64_t created = 0;           // 0x20, FILETIME as stored
    uint64_t modified = 0;          // 0x28
    uint64_t changed = 0;           // 0x30 (not used by the engines)
    uint64_t accessed = 0;          // 0x38
    uint64_t allocatedSize = 0;     // 0x40
    uint64_t realSize = 0;          // 0x48
    uint8_t nameLength = 0;         // 0x58, UTF-16 units
    uint8_t nameSpace = 0;          // 0x59
    std::string name;               // 0x5A, converted to UTF-8, at most 259 bytes, cut at a character boundary
};

// Decodes a $FILE_NAME attribute. False when it is not type 0x30, is non-resident, or its fixed fields
// or its 2 × nameLength name bytes would lie beyond the attribute.
bool DecodeFileName(const NtfsAttribute& attribute, NtfsFileName& fileName);

// The record's name: the first decodable $FILE_NAME, replaced by a later Win32 (namespace 1) name when
// the first is not Win32 already. False when the record carries no decodable $FILE_NAME.
bool FindPreferredFileName(ByteSpan record, size_t endBound, NtfsFileName& fileName);

// ---------------------------------------------------------------------------------------------------
// $DATA (0x80)

struct NtfsDataAttribute {
    bool nonResident = false;
    uint8_t nameLength = 0;
    // Resident: content length (0x10, u32). Non-resident: real size (0x30, u64), read only when the
    // attribute is long enough to hold it (hasSize is false otherwise).
    uint64_t size = 0;
    bool hasSize = false;
    uint64_t allocatedSize = 0;   // non-resident 0x28 (when present)
    // Resident: bytes from the content offset (0x14) to the attribute's end, alignment padding
    // included; `size` bounds what is meaningful. Empty when the content offset lies past the end.
    ByteSpan residentContent;
};

// Decodes a $DATA attribute's header. False when it is not type 0x80 or its header fields lie beyond it.
bool DecodeDataAttribute(const NtfsAttribute& attribute, NtfsDataAttribute& data);

// The size of the file from the unnamed $DATA attribute; false when there is none with a size.
bool FindUnnamedDataSize(ByteSpan record, size_t endBound, uint64_t& size);

// ---------------------------------------------------------------------------------------------------
// Run lists

// One decoded run: `length` clusters starting `delta` clusters from the previous run's start (from
// cluster 0 for the first run). `sparse` is set when the run had no offset field (m = 0): its delta is
// 0 and NTFS stores no clusters for it, so a reader that copies file contents should write zeros for
// it rather than read the previous run's clusters again. Lengths are taken whole (up to 56 bits); the
// callers bound them by the file's size and the volume.
struct DataRun {
    uint64_t length = 0;
    int64_t delta = 0;
    bool sparse = false;

    bool operator==(const DataRun&) const = default;
};

// Decodes the run list of a non-resident attribute whose header starts at `attribute[0]`, appending
// to `runs`. With L = attribute length (0x04) and p = run-list offset (0x20), runs are read from p up
// to L within the span (a long list in a 1024- or 4096-byte record is read whole); decoding stops at a
// header byte of 0, at a field size above 7 (0x81, 0x18 ...), and at a run whose bytes would lie
// beyond L or beyond the span. The offset field is sign-extended.
void DecodeRunList(ByteSpan attribute, std::vector<DataRun>& runs);
std::vector<DataRun> DecodeRunList(ByteSpan attribute);

// One run placed on the volume: `firstCluster` accumulates the deltas (wrapping like the signed sum
// would; callers check it against the volume's cluster count).
struct NtfsExtent {
    uint64_t firstCluster = 0;
    uint64_t clusterCount = 0;
    bool sparse = false;
};
std::vector<NtfsExtent> RunsToExtents(std::span<const DataRun> runs);

// ---------------------------------------------------------------------------------------------------
// $ATTRIBUTE_LIST (0x20)

struct NtfsAttributeListEntry {
    uint32_t type = 0;            // 0x00 type of the listed attribute
    uint16_t length = 0;          // 0x04 entry length
    uint64_t reference = 0;       // 0x10 raw reference of the record holding the attribute
    uint64_t recordNumber = 0;    // its bits 0-47; the sequence (48-63) is ignored
};

// The entries of a resident list: attribute offset 0x18 up to the attribute's length. Empty for a
// non-resident list (its entries fill the list's clusters, which the caller reads) or a short attribute.
ByteSpan ResidentAttributeListEntries(const NtfsAttribute& attribute);

// Walks list entries in `entries` (a resident list's content or a non-resident list's clusters). Stops
// at type 0xFFFFFFFF or 0, at an entry length of 0 or below the 0x18 bytes an entry's fields need, and
// at an entry whose fields would lie beyond the span.
class NtfsAttributeListWalker {
public:
    explicit NtfsAttributeListWalker(ByteSpan entries) : m_entries(entries) {}
    bool Next(NtfsAttributeListEntry& entry);

private:
    ByteSpan m_entries;
    size_t m_position = 0;
    bool m_done = false;
};

}  // namespace qm
