// Builders of NTFS structures for tests: boot sectors, FILE records, attributes and run lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<uint8_t>;

// A boot sector that passes every recognition rule: 512-byte sectors, 8 sectors per cluster.
Bytes NtfsBootSector(uint16_t bytesPerSector = 512, uint8_t sectorsPerCluster = 8, uint64_t totalSectors = 0x100000,
                     uint64_t mftCluster = 4);

// A FILE record of `recordSize` bytes laid out the way NTFS writes it: header, update sequence array at
// 0x30 with `usn` and one slot per 512-byte block, attributes after it, the end marker, then bytes in use / allocated set, and the true
// block ends moved into the array (so ApplyFixups must restore them).
class NtfsRecordBuilder {
public:
    NtfsRecordBuilder(uint32_t recordSize, uint32_t bytesPerSector);
    NtfsRecordBuilder& Flags(uint16_t flags);
    NtfsRecordBuilder& RecordNumber(uint32_t number);
    NtfsRecordBuilder& Usn(uint16_t usn);
    NtfsRecordBuilder& Add(const Bytes& attribute);
    // The record before the sector ends are swapped into the array (what ApplyFixups restores).
    Bytes Plain() const;
    // The record as stored on disk.
    Bytes OnDisk() const;

private:
    // NTFS protects each 512-byte block of a record with one update sequence slot.
    uint32_t Blocks() const { return m_recordSize / 512; }
    uint32_t m_recordSize;
    uint16_t m_flags = 1, m_usn = 0x0102;
    uint32_t m_number = 40;
    std::vector<Bytes> m_attributes;
};

// A resident $FILE_NAME attribute (type 0x30).
Bytes FileNameAttribute(const std::u16string& name, uint8_t nameSpace, uint64_t parentReference = 5,
                        uint64_t realSize = 0);
// A resident attribute of `type` with `content` at offset 0x18 (name length 0).
Bytes ResidentAttribute(uint32_t type, const Bytes& content);
// A non-resident attribute of `type` carrying `runList` at 0x40 and the sizes at 0x28 / 0x30.
Bytes NonResidentAttribute(uint32_t type, const Bytes& runList, uint64_t realSize, uint8_t nameLength = 0);
// One $ATTRIBUTE_LIST entry (0x20 bytes).
Bytes AttributeListEntry(uint32_t type, uint64_t reference);

}  // namespace qm::test
