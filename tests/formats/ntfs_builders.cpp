/*
 * Builds NTFS bytes for tests: a boot sector, MFT records and the attributes that go in them.
 * NtfsRecordBuilder collects flags, record number, update sequence number and attribute blobs
 * through chained setters. Plain() lays out the header, the update sequence array, the attributes
 * and the end marker; OnDisk() then applies fixups to that result. The attribute helpers return
 * ready-aligned blobs meant for Add().
 */
#include "ntfs_builders.h"

#include <cstring>

#include "platform/bytes.h"

namespace qm::test {
namespace {

void Put16(Bytes& b, size_t at, uint16_t v) { StoreU16(b, at, v); }
void Put32(Bytes& b, size_t at, uint32_t v) { StoreU32(b, at, v); }
void Put64(Bytes& b, size_t at, uint64_t v) { StoreU64(b, at, v); }

// Rounds up to a multiple of 8; e.g. 0x4B becomes 0x50 and 0x50 stays 0x50.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

Bytes NtfsBootSector(uint16_t bytesPerSector, uint8_t sectorsPerCluster, uint64_t totalSectors, uint64_t mftCluster) {
    Bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    Put16(b, 0x0B, bytesPerSector);
    b[0x0D] = sectorsPerCluster;
    b[0x15] = 0xF8;  // media descriptor: not among the fields that must be 0
    Put64(b, 0x28, totalSectors);
    Put64(b, 0x30, mftCluster);
    Put64(b, 0x38, 2);
    b[0x40] = 0xF6;  // clusters per record: 2^10 bytes
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    return b;
}

NtfsRecordBuilder::NtfsRecordBuilder(uint32_t recordSize, uint32_t bytesPerSector)
    : m_recordSize(recordSize) {
    (void)bytesPerSector;  // the fixup stride is 512 bytes whatever the sector size
}

NtfsRecordBuilder& NtfsRecordBuilder::Flags(uint16_t flags) {
    m_flags = flags;
    return *this;
}
NtfsRecordBuilder& NtfsRecordBuilder::RecordNumber(uint32_t number) {
    m_number = number;
    return *this;
}
NtfsRecordBuilder& NtfsRecordBuilder::Usn(uint16_t usn) {
    m_usn = usn;
    return *this;
}
NtfsRecordBuilder& NtfsRecordBuilder::Add(const Bytes& attribute) {
    m_attributes.push_back(attribute);
    return *this;
}

// Bytes past the used size stay zero except for the block-end tags written below.
Bytes NtfsRecordBuilder::Plain() const {
    Bytes r(m_recordSize, 0);
    std::memcpy(r.data(), "FILE", 4);
    const uint32_t blocks = Blocks();
    Put16(r, 0x04, 0x30);
    // The update sequence array holds one USN slot plus one slot per 512-byte block, hence blocks
    // + 1.
    Put16(r, 0x06, static_cast<uint16_t>(blocks + 1));
    Put16(r, 0x10, 1);
    Put16(r, 0x12, 1);
    // Attributes start after the array, rounded to 8; with 2 blocks, 0x32 + 4 = 0x36 becomes 0x38.
    size_t at = Align8(0x32 + 2 * size_t{blocks});
    Put16(r, 0x14, static_cast<uint16_t>(at));
    Put16(r, 0x16, m_flags);
    Put32(r, 0x1C, m_recordSize);
    Put32(r, 0x2C, m_number);
    Put16(r, 0x30, m_usn);
    for (const Bytes& a : m_attributes) {
        std::memcpy(r.data() + at, a.data(), a.size());
        at += a.size();
    }
    // The end marker takes 8 bytes, and the used size stored at 0x18 counts them.
    Put32(r, at, 0xFFFFFFFF);
    at += 8;
    Put32(r, 0x18, static_cast<uint32_t>(at));
    // Give every block end distinct bytes so a fixup that restores the wrong slot shows.
    for (uint32_t i = 0; i < Blocks(); ++i) {
        const size_t end = (size_t{i} + 1) * 512 - 2;
        // Only block ends past the used area are tagged, so attribute bytes are never overwritten.
        if (end >= at) Put16(r, end, static_cast<uint16_t>(0xA000 + i));
    }
    return r;
}

// Each block's last two bytes move to array slot i and are replaced by the USN, so a reader must
// restore slot i into block i to get Plain() back.
Bytes NtfsRecordBuilder::OnDisk() const {
    Bytes r = Plain();
    for (uint32_t i = 0; i < Blocks(); ++i) {
        const size_t end = (size_t{i} + 1) * 512 - 2;
        Put16(r, 0x32 + 2 * size_t{i}, LoadU16(r, end));
        Put16(r, end, m_usn);
    }
    return r;
}

// A resident attribute of type 0x30 whose content is 0x42 fixed bytes followed by the UTF-16 name;
// the allocated size rounds up to 4096, e.g. 5000 becomes 8192.
Bytes FileNameAttribute(const std::u16string& name, uint8_t nameSpace, uint64_t parentReference, uint64_t realSize) {
    const size_t contentLength = 0x42 + 2 * name.size();
    Bytes a(Align8(0x18 + contentLength), 0);
    Put32(a, 0x00, 0x30);
    Put32(a, 0x04, static_cast<uint32_t>(a.size()));
    Put32(a, 0x10, static_cast<uint32_t>(contentLength));
    Put16(a, 0x14, 0x18);
    Put64(a, 0x18, parentReference);
    Put64(a, 0x20, 0x01D0000000000001);  // created
    Put64(a, 0x28, 0x01D0000000000002);  // modified
    Put64(a, 0x30, 0x01D0000000000003);  // changed
    Put64(a, 0x38, 0x01D0000000000004);  // accessed
    Put64(a, 0x40, (realSize + 4095) & ~uint64_t{4095});
    Put64(a, 0x48, realSize);
    a[0x58] = static_cast<uint8_t>(name.size());
    a[0x59] = nameSpace;
    for (size_t i = 0; i < name.size(); ++i) Put16(a, 0x5A + 2 * i, static_cast<uint16_t>(name[i]));
    return a;
}

// A 0x18-byte header followed by the content, with the total length rounded up to 8.
Bytes ResidentAttribute(uint32_t type, const Bytes& content) {
    Bytes a(Align8(0x18 + content.size()), 0);
    Put32(a, 0x00, type);
    Put32(a, 0x04, static_cast<uint32_t>(a.size()));
    Put32(a, 0x10, static_cast<uint32_t>(content.size()));
    Put16(a, 0x14, 0x18);
    if (!content.empty()) std::memcpy(a.data() + 0x18, content.data(), content.size());
    return a;
}

// Byte 0x08 = 1 marks it non-resident; the run list starts at 0x40, and the extra zero byte after
// it ends the list.
Bytes NonResidentAttribute(uint32_t type, const Bytes& runList, uint64_t realSize, uint8_t nameLength) {
    Bytes a(Align8(0x40 + runList.size() + 1), 0);
    Put32(a, 0x00, type);
    Put32(a, 0x04, static_cast<uint32_t>(a.size()));
    a[0x08] = 1;
    a[0x09] = nameLength;
    Put16(a, 0x20, 0x40);
    Put64(a, 0x28, (realSize + 4095) & ~uint64_t{4095});
    Put64(a, 0x30, realSize);
    Put64(a, 0x38, realSize);
    if (!runList.empty()) std::memcpy(a.data() + 0x40, runList.data(), runList.size());
    return a;
}

// A 0x20-byte entry whose own length is stored at 0x04 and whose record reference is at 0x10.
Bytes AttributeListEntry(uint32_t type, uint64_t reference) {
    Bytes e(0x20, 0);
    Put32(e, 0x00, type);
    Put16(e, 0x04, 0x20);
    Put64(e, 0x10, reference);
    return e;
}

}  // namespace qm::test
