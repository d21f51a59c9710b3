/*
 * Checks NTFS boot sectors, derives volume geometry from them and decodes FILE records from
 * caller-supplied bytes: update-sequence fixups, the attribute walk, and the $FILE_NAME, $DATA,
 * run-list and attribute-list fields. NtfsAttributeWalker is the shared iterator: FindAttribute,
 * FindPreferredFileName and FindUnnamedDataSize each build one over a record and a bound, then
 * pass each attribute it yields to a decoder. A FILE record holds the true last word of each
 * 512-byte block in its update sequence array, so attribute bytes that cross a block end are right
 * only after ApplyFixups. Run lists decode to relative DataRun deltas, which RunsToExtents adds up
 * into cluster positions.
 */
#include "formats/ntfs_format.h"

#include <cstring>
#include <limits>

#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
namespace {

constexpr size_t kBootSectorBytes = 512;
constexpr uint64_t kFixupBlockBytes = 512;
// A 64 KiB record of 512-byte blocks; larger claims are refused rather than believed.
constexpr uint64_t kMaxFixupSlots = 128;

// Accepts exactly the eight powers of two from 1 to 128, so 0, 3 or 255 all fail.
bool IsClusterFactor(uint8_t sectorsPerCluster) {
    switch (sectorsPerCluster) {
        case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: return true;
        default: return false;
    }
}

// Any type from 0xFDFDFDFD up, the 0xFFFFFFFF end marker included, stops the walk, as does 0.
bool EndsWalk(uint32_t type) { return type == kNtfsAttrEnd || type == 0 || type >= 0xFDFDFDFDu; }

}  // namespace

bool IsNtfsBootSector(ByteSpan sector) {
    if (sector.size() < kBootSectorBytes) return false;
    if (std::memcmp(sector.data() + 3, "NTFS    ", 8) != 0) return false;
    // A value of 0 passes this test (0 % 512 == 0); NtfsVolumeFromBootSector then uses 512.
    if (LoadU16(sector, 0x0B) % 512 != 0) return false;
    if (LoadU16(sector, 0x0E) != 0) return false;
    if (!IsClusterFactor(sector[0x0D])) return false;
    if (LoadU64(sector, 0x28) == 0) return false;
    // Bytes 0x15 and 0x18-0x1F are not in this list and may hold any value.
    static constexpr size_t kZeroFields[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17, 0x20, 0x21, 0x22, 0x23};
    for (size_t offset : kZeroFields) {
        if (sector[offset] != 0) return false;
    }
    return sector[0x1FE] == 0x55 && sector[0x1FF] == 0xAA;
}

uint32_t NtfsSectorsPerRecord(uint32_t bytesPerSector) { return bytesPerSector == 512 ? 2 : 1; }

uint32_t NtfsRecordSize(uint32_t bytesPerSector) {
    return NtfsSectorsPerRecord(bytesPerSector) * bytesPerSector;
}

// Differs from NtfsRecordSize only below 512: 256-byte sectors give 512 here but 256 there.
uint32_t NtfsScanRecordSize(uint32_t bytesPerSector) {
    return bytesPerSector <= 512 ? 2 * bytesPerSector : bytesPerSector;
}

// Fills a local copy and assigns `volume` only on success, so a failed call leaves the caller's
// geometry untouched.
int NtfsVolumeFromBootSector(ByteSpan bootSector, uint64_t volumeStartSector, NtfsVolume& volume,
                             uint32_t bytesPerSectorOverride) {
    if (!IsNtfsBootSector(bootSector)) return kErrorInvalidParameter;
    NtfsVolume v;
    v.bytesPerSector = bytesPerSectorOverride != 0 ? bytesPerSectorOverride : LoadU16(bootSector, 0x0B);
    if (v.bytesPerSector == 0) v.bytesPerSector = 512;
    v.sectorsPerCluster = bootSector[0x0D];
    const uint64_t clusterBytes = uint64_t{v.bytesPerSector} * v.sectorsPerCluster;
    // The boot-sector value is at most 65535 × 128, which fits; only a large override can pass 32
    // bits.
    if (clusterBytes > std::numeric_limits<uint32_t>::max()) return kErrorInvalidParameter;
    v.clusterBytes = static_cast<uint32_t>(clusterBytes);
    v.sectorsPerRecord = NtfsSectorsPerRecord(v.bytesPerSector);
    v.recordBytes = NtfsRecordSize(v.bytesPerSector);
    v.totalSectors = LoadU64(bootSector, 0x28);
    v.mftCluster = LoadU64(bootSector, 0x30);
    v.volumeStartSector = volumeStartSector;
    const uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
    // sectorsPerCluster is non-zero here because IsClusterFactor passed. Example: MFT cluster
    // 786432, 8 sectors per cluster, volume start 2048 give mftSector 2048 + 6291456 = 6293504.
    if (v.mftCluster > maxU64 / v.sectorsPerCluster) return kErrorInvalidParameter;
    const uint64_t mftOffset = v.mftCluster * v.sectorsPerCluster;
    if (mftOffset > maxU64 - volumeStartSector) return kErrorInvalidParameter;
    v.mftSector = volumeStartSector + mftOffset;
    volume = v;
    return kErrorSuccess;
}

int ApplyFixups(std::span<uint8_t> record, uint32_t sectorsPerRecord, uint32_t bytesPerSector) {
    if (record.empty() || record[0] == 0) return -1;
    // When the stride falls back to the sector size, the block-end offset stride − 2 needs a
    // stride of at least 2.
    if (bytesPerSector < 2) return -1;
    // Computed in 64 bits so the product of two 32-bit values cannot wrap. With sectorsPerRecord 0
    // it is 0, giving zero slots: nothing is written and 0 is returned.
    const uint64_t recordBytes = uint64_t{sectorsPerRecord} * bytesPerSector;
    // NTFS protects every 512-byte block of a record, whatever the sector size: a 4096-byte record
    // carries eight slots. Only a record smaller than a block falls back to its sector size.
    const uint64_t stride = recordBytes >= kFixupBlockBytes && recordBytes % kFixupBlockBytes == 0
                                ? kFixupBlockBytes
                                : bytesPerSector;
    // 2 × 512 = 1024 gives stride 512 and 2 slots; 1 × 4096 gives stride 512 and 8 slots; 1 × 256
    // gives stride 256 and 1 slot.
    const uint64_t slots = recordBytes / stride;
    // Every slot (0x32 + 2i) and every block end ((i + 1) × stride − 2) must lie in the span.
    if (0x32 + 2 * slots > record.size() || recordBytes > record.size()) return -1;
    // A slot can sit inside a block end only on absurdly small strides; read each before any write.
    uint16_t values[kMaxFixupSlots];
    // This check follows the array but comes before any read into it, so no more than 128 entries
    // are ever stored.
    if (slots > kMaxFixupSlots) return -1;
    // Slots start at 0x32, so the update sequence number at 0x30 is never copied.
    for (size_t i = 0; i < slots; ++i) values[i] = LoadU16(record, 0x32 + 2 * i);
    for (size_t i = 0; i < slots; ++i) StoreU16(record, (i + 1) * stride - 2, values[i]);
    return 0;
}

// Needs 512 bytes even when recordSize is smaller. The 0x30-to-0x1FE comparison holds on bytes as
// read from disk; after ApplyFixups the word at 0x1FE holds the value copied from 0x32.
bool IsFileRecord(ByteSpan record, uint32_t recordSize) {
    if (record.size() < 0x200) return false;
    if (std::memcmp(record.data(), "FILE", 4) != 0) return false;
    if (LoadU32(record, 0x18) > recordSize) return false;
    if (LoadU32(record, 0x1C) != recordSize) return false;
    return LoadU16(record, 0x30) == LoadU16(record, 0x1FE);
}

// Copies the fields without judging them; `header` is untouched when false is returned.
bool ReadNtfsRecordHeader(ByteSpan record, NtfsRecordHeader& header) {
    if (record.size() < 0x32 || std::memcmp(record.data(), "FILE", 4) != 0) return false;
    header.firstAttributeOffset = LoadU16(record, 0x14);
    header.flags = LoadU16(record, 0x16);
    header.bytesInUse = LoadU32(record, 0x18);
    header.bytesAllocated = LoadU32(record, 0x1C);
    header.recordNumber = LoadU32(record, 0x2C);
    header.updateSequenceNumber = LoadU16(record, 0x30);
    return true;
}

// A span too short for the offset at 0x14 ends the walk at once; the offset read here is checked
// by Next.
NtfsAttributeWalker::NtfsAttributeWalker(ByteSpan record, size_t endBound)
    : m_record(record), m_end(endBound < record.size() ? endBound : record.size()) {
    if (!HasBytes(record, 0x14, 2)) {
        m_done = true;
        return;
    }
    m_position = LoadU16(record, 0x14);
}

bool NtfsAttributeWalker::Next(NtfsAttribute& attribute) {
    if (m_done) return false;
    // Type and length must both lie inside the bound before either is believed.
    if (m_position > m_end || m_end - m_position < 8) {
        m_done = true;
        return false;
    }
    const uint32_t type = LoadU32(m_record, m_position);
    const uint32_t length = LoadU32(m_record, m_position + 4);
    // Example: bound 0x1A0, position 0x198, length 0x10: only 8 bytes remain, so the walk stops.
    if (EndsWalk(type) || length == 0 || length > m_end - m_position) {
        m_done = true;
        return false;
    }
    attribute.type = type;
    attribute.length = length;
    attribute.offset = m_position;
    attribute.bytes = m_record.subspan(m_position, length);
    // The flag byte and the name-length byte are read only when the stated length covers them.
    attribute.nonResident = length > 0x08 && attribute.bytes[0x08] != 0;
    attribute.nameLength = length > 0x09 ? attribute.bytes[0x09] : 0;
    // The length is non-zero here, so every call moves forward and the walk ends.
    m_position += length;
    return true;
}

bool FindAttribute(ByteSpan record, size_t endBound, uint32_t type, NtfsAttribute& attribute) {
    NtfsAttributeWalker walker(record, endBound);
    NtfsAttribute candidate;
    while (walker.Next(candidate)) {
        if (candidate.type == type) {
            attribute = candidate;
            return true;
        }
    }
    return false;
}

bool DecodeFileName(const NtfsAttribute& attribute, NtfsFileName& fileName) {
    const ByteSpan a = attribute.bytes;
    if (attribute.type != kNtfsAttrFileName || attribute.nonResident) return false;
    if (!HasBytes(a, 0x18, 0x42)) return false;  // fixed fields 0x18-0x59
    // A uint8_t, so at most 255 units, which the 255-unit text buffer below always holds.
    const uint8_t units = a[0x58];
    if (!HasBytes(a, 0x5A, size_t{units} * 2)) return false;
    fileName.parentReference = LoadU64(a, 0x18);
    fileName.parentRecord = static_cast<uint32_t>(fileName.parentReference);
    fileName.created = LoadU64(a, 0x20);
    fileName.modified = LoadU64(a, 0x28);
    fileName.changed = LoadU64(a, 0x30);
    fileName.accessed = LoadU64(a, 0x38);
    fileName.allocatedSize = LoadU64(a, 0x40);
    fileName.realSize = LoadU64(a, 0x48);
    fileName.nameLength = units;
    fileName.nameSpace = a[0x59];
    char16_t text[255];
    for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(LoadU16(a, 0x5A + 2 * i));
    std::string utf8 = Utf16ToUtf8(std::u16string_view(text, units));
    // Cuts the UTF-8 name to 259 bytes, the field size less its terminator.
    fileName.name = CutNameKeepingExtension(utf8, kNtfsNameFieldBytes - 1);
    return true;
}

// A Win32 name replaces the first name at most once; namespace 3 (Win32 and DOS) never replaces an
// earlier name.
bool FindPreferredFileName(ByteSpan record, size_t endBound, NtfsFileName& fileName) {
    NtfsAttributeWalker walker(record, endBound);
    NtfsAttribute attribute;
    NtfsFileName candidate;
    bool found = false;
    while (walker.Next(attribute)) {
        if (attribute.type != kNtfsAttrFileName || !DecodeFileName(attribute, candidate)) continue;
        if (!found) {
            fileName = std::move(candidate);
            found = true;
        } else if (candidate.nameSpace == kNtfsNameWin32 && fileName.nameSpace != kNtfsNameWin32) {
            fileName = std::move(candidate);
        }
        // Resets the moved-from candidate so each decode starts from default fields.
        candidate = NtfsFileName{};
    }
    return found;
}

bool DecodeDataAttribute(const NtfsAttribute& attribute, NtfsDataAttribute& data) {
    const ByteSpan a = attribute.bytes;
    if (attribute.type != kNtfsAttrData || !HasBytes(a, 0, 0x10)) return false;
    NtfsDataAttribute d;
    d.nonResident = attribute.nonResident;
    d.nameLength = attribute.nameLength;
    if (!d.nonResident) {
        // Six bytes from 0x10 cover both the u32 size and the u16 content offset.
        if (!HasBytes(a, 0x10, 6)) return false;
        d.size = LoadU32(a, 0x10);
        d.hasSize = true;
        const uint16_t contentOffset = LoadU16(a, 0x14);
        // An offset equal to the attribute's size gives an empty span; a larger one leaves
        // residentContent empty.
        if (contentOffset <= a.size()) d.residentContent = a.subspan(contentOffset);
    } else {
        if (HasBytes(a, 0x28, 8)) d.allocatedSize = LoadU64(a, 0x28);
        // The real size is read only from an attribute longer than 48 bytes that holds all of it.
        if (attribute.length > 48 && HasBytes(a, 0x30, 8)) {
            d.size = LoadU64(a, 0x30);
            d.hasSize = true;
        }
    }
    // `data` is assigned only on success.
    data = d;
    return true;
}

bool FindUnnamedDataSize(ByteSpan record, size_t endBound, uint64_t& size) {
    NtfsAttributeWalker walker(record, endBound);
    NtfsAttribute attribute;
    NtfsDataAttribute data;
    while (walker.Next(attribute)) {
        // Named streams are skipped; an unnamed stream without a size does not end the search, so
        // a later unnamed one can still supply it.
        if (attribute.type != kNtfsAttrData || attribute.nameLength != 0) continue;
        if (DecodeDataAttribute(attribute, data) && data.hasSize) {
            size = data.size;
            return true;
        }
    }
    return false;
}

void DecodeRunList(ByteSpan attribute, std::vector<DataRun>& runs) {
    if (!HasBytes(attribute, 0, 0x22)) return;
    const uint64_t length = LoadU32(attribute, 0x04);
    uint64_t p = LoadU16(attribute, 0x20);
    // Runs never come from past the attribute, nor from past the buffer whatever the length claims.
    const uint64_t end = length < attribute.size() ? length : attribute.size();
    while (p < end) {
        const uint8_t header = attribute[p];
        if (header == 0) return;
        // Low nibble n is the byte count of the length field, high nibble m that of the offset
        // field.
        const unsigned n = header & 0x0F;
        const unsigned m = header >> 4;
        if (n > 7 || m > 7) return;
        // p < end holds here, so end − p cannot wrap.
        if (1 + n + m > end - p) return;
        uint64_t runLength = 0;
        // Example: bytes 0x31 0x20 0x00 0x10 0x00 give n 1, m 3, length 0x20 = 32 clusters and
        // delta 0x001000 = 4096; p then advances by 5.
        for (unsigned i = 0; i < n; ++i) runLength |= uint64_t{attribute[p + 1 + i]} << (8 * i);
        uint64_t rawDelta = 0;
        for (unsigned i = 0; i < m; ++i) rawDelta |= uint64_t{attribute[p + 1 + n + i]} << (8 * i);
        // attribute[p + n + m] is the offset field's last, most significant byte. Example: m 1
        // with byte 0xF0 gives delta −16.
        if (m > 0 && (attribute[p + n + m] & 0x80) != 0) rawDelta |= ~uint64_t{0} << (8 * m);
        DataRun run;
        run.length = runLength;
        run.delta = static_cast<int64_t>(rawDelta);
        run.sparse = m == 0;
        runs.push_back(run);
        p += 1 + n + m;
    }
}

std::vector<DataRun> DecodeRunList(ByteSpan attribute) {
    std::vector<DataRun> runs;
    DecodeRunList(attribute, runs);
    return runs;
}

// A sparse run has delta 0, so its extent repeats the previous run's start. Example: deltas 4096
// then −16 give extents at 4096 and 4080.
std::vector<NtfsExtent> RunsToExtents(std::span<const DataRun> runs) {
    std::vector<NtfsExtent> extents;
    extents.reserve(runs.size());
    uint64_t start = 0;
    for (const DataRun& run : runs) {
        start += static_cast<uint64_t>(run.delta);  // modular: a negative delta steps back
        extents.push_back({start, run.length, run.sparse});
    }
    return extents;
}

ByteSpan ResidentAttributeListEntries(const NtfsAttribute& attribute) {
    if (attribute.type != kNtfsAttrAttributeList || attribute.nonResident) return {};
    // Entries are taken from fixed offset 0x18, not from the content offset field; 0x18 bytes or
    // fewer yield an empty span.
    if (attribute.bytes.size() <= 0x18) return {};
    return attribute.bytes.subspan(0x18);
}

bool NtfsAttributeListWalker::Next(NtfsAttributeListEntry& entry) {
    constexpr size_t kEntryFieldBytes = 0x18;
    if (m_done || !HasBytes(m_entries, m_position, kEntryFieldBytes)) {
        m_done = true;
        return false;
    }
    const uint32_t type = LoadU32(m_entries, m_position);
    const uint16_t length = LoadU16(m_entries, m_position + 4);
    // A length of at least 0x18 keeps every step moving forward. Only the fixed 0x18 bytes are
    // checked; an entry whose length runs past the span ends the walk on the next call.
    if (type == kNtfsAttrEnd || type == 0 || length < kEntryFieldBytes) {
        m_done = true;
        return false;
    }
    entry.type = type;
    entry.length = length;
    entry.reference = LoadU64(m_entries, m_position + 0x10);
    // Keeps bits 0-47 and drops the 16-bit sequence number.
    entry.recordNumber = entry.reference & 0x0000FFFFFFFFFFFFull;
    m_position += length;
    return true;
}

}  // namespace qm
