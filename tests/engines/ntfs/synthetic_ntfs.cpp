/*
 * Builds NTFS volume images in memory, byte by byte, for the engine tests. Free functions encode
 * run lists, $FILE_NAME, resident and non-resident attributes, attribute-list entries and whole
 * file records with update sequence fixups. SyntheticNtfs places those records in a contiguous MFT
 * inside its sector buffer. The constructor lays out the boot sector, the MFT, a $Bitmap and
 * records 0-15; after that the Add methods take the next free record number and a bump allocator
 * hands out clusters. A per-cluster used map is kept apart from the buffer and only turned into
 * bitmap bytes by Image(), so an image reflects every MarkClusters call made before it is taken.
 */
#include "synthetic_ntfs.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace qm::test {
namespace {

// Every MFT record here is 1 KiB and every sector 512 bytes; the constructor, SetRecord and
// WipeRecord all rely on these sizes.
constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kSectorSize = 512;

// Little-endian stores of the low 2, 4 or 8 bytes of v; the bytes must fit inside b.
void Put16(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up to a multiple of 8, e.g. 27 to 32 and 32 to 32.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Smallest number of bytes that hold `v` as an unsigned (or, when `isSigned`, two's-complement) value.
size_t FieldBytes(int64_t v, bool isSigned) {
    // Tries 1 to 7 bytes. Unsigned 255 needs 1 byte and 256 needs 2; signed 127 and -128 need 1
    // byte and 128 needs 2. Anything wider falls through to 8.
    for (size_t n = 1; n < 8; ++n) {
        if (isSigned) {
            const int64_t lo = -(int64_t{1} << (8 * n - 1));
            const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
            if (v >= lo && v <= hi) return n;
        } else if (static_cast<uint64_t>(v) < (uint64_t{1} << (8 * n))) {
            return n;
        }
    }
    return 8;
}

// UTF-16LE code units, low byte first, with no terminator.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

}  // namespace

// Per run, a header byte holds the length's byte count in the low nibble and the offset's in the
// high nibble, followed by the length and then the LCN as a signed delta from the previous real
// run. Example: {2,100},{3,300} gives 11 02 64, then 21 03 C8 00, then the closing 00.
std::vector<uint8_t> EncodeRunList(const std::vector<SynthRun>& runs) {
    std::vector<uint8_t> out;
    int64_t previous = 0;
    for (const SynthRun& run : runs) {
        const size_t n = FieldBytes(static_cast<int64_t>(run.clusters), false);
        size_t m = 0;
        int64_t delta = 0;
        // A negative lcn marks a sparse run: no offset bytes (high nibble 0), and previous stays,
        // so the next delta skips over it.
        if (run.lcn >= 0) {
            delta = run.lcn - previous;
            m = FieldBytes(delta, true);
            previous = run.lcn;
        }
        out.push_back(static_cast<uint8_t>((m << 4) | n));
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(run.clusters >> (8 * i)));
        for (size_t i = 0; i < m; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    }
    out.push_back(0);
    return out;
}

// $FILE_NAME content holds the parent reference, four times, allocated and real size, name length
// and namespace, then the name; it is wrapped as a resident type 0x30 attribute.
std::vector<uint8_t> FileNameAttribute(uint32_t parent, const std::u16string& name, uint8_t nameSpace,
                                       uint64_t realSize, uint64_t created, uint64_t modified, uint64_t accessed) {
    std::vector<uint8_t> content(0x42 + 2 * name.size(), 0);
    // Record number, with sequence 1 in the top 16 bits.
    Put64(content, 0x00, parent | (uint64_t{1} << 48));
    Put64(content, 0x08, created);
    Put64(content, 0x10, modified);
    // The timestamps at 0x10 and 0x18 both take modified.
    Put64(content, 0x18, modified);
    Put64(content, 0x20, accessed);
    // The allocated size is the real size rounded up to 4096, e.g. 5000 becomes 8192.
    Put64(content, 0x28, (realSize + 4095) & ~uint64_t{4095});
    Put64(content, 0x30, realSize);
    content[0x40] = static_cast<uint8_t>(name.size());
    content[0x41] = nameSpace;
    const std::vector<uint8_t> units = Utf16Bytes(name);
    std::copy(units.begin(), units.end(), content.begin() + 0x42);
    return ResidentAttribute(0x30, content);
}

// Resident layout: a 0x18-byte header, the name right after it, the content at the next 8-byte
// boundary, and the whole attribute padded to 8. For example, no name and 3 bytes of content give
// offset 0x18 and length 32.
std::vector<uint8_t> ResidentAttribute(uint32_t type, const std::vector<uint8_t>& content, const std::u16string& name) {
    const std::vector<uint8_t> nameBytes = Utf16Bytes(name);
    const size_t contentOffset = Align8(0x18 + nameBytes.size());
    std::vector<uint8_t> attr(Align8(contentOffset + content.size()), 0);
    Put32(attr, 0x00, type);
    Put32(attr, 0x04, attr.size());
    attr[0x08] = 0;
    attr[0x09] = static_cast<uint8_t>(name.size());
    Put16(attr, 0x0A, 0x18);
    Put32(attr, 0x10, content.size());
    Put16(attr, 0x14, contentOffset);
    std::copy(nameBytes.begin(), nameBytes.end(), attr.begin() + 0x18);
    std::copy(content.begin(), content.end(), attr.begin() + static_cast<std::ptrdiff_t>(contentOffset));
    return attr;
}

// Non-resident layout: a 0x40-byte header, the name, then the run list at an 8-aligned offset. The
// VCN range runs from 0 to the sum of all run lengths minus one, sparse runs included, and the
// initialized size equals the real size.
std::vector<uint8_t> NonResidentAttribute(uint32_t type, const std::vector<SynthRun>& runs, uint64_t realSize,
                                          uint64_t allocatedSize, const std::u16string& name) {
    const std::vector<uint8_t> nameBytes = Utf16Bytes(name);
    const std::vector<uint8_t> runList = EncodeRunList(runs);
    const size_t runOffset = Align8(0x40 + nameBytes.size());
    std::vector<uint8_t> attr(Align8(runOffset + runList.size()), 0);
    uint64_t clusters = 0;
    for (const SynthRun& run : runs) clusters += run.clusters;
    Put32(attr, 0x00, type);
    Put32(attr, 0x04, attr.size());
    attr[0x08] = 1;
    attr[0x09] = static_cast<uint8_t>(name.size());
    Put16(attr, 0x0A, 0x40);
    Put64(attr, 0x10, 0);
    // With no clusters the last VCN is 0, not -1.
    Put64(attr, 0x18, clusters == 0 ? 0 : clusters - 1);
    Put16(attr, 0x20, runOffset);
    Put64(attr, 0x28, allocatedSize);
    Put64(attr, 0x30, realSize);
    Put64(attr, 0x38, realSize);
    std::copy(nameBytes.begin(), nameBytes.end(), attr.begin() + 0x40);
    std::copy(runList.begin(), runList.end(), attr.begin() + static_cast<std::ptrdiff_t>(runOffset));
    return attr;
}

// A fixed 0x20-byte entry with no name; the name offset 0x1A is still written although the name
// length is 0. The record reference carries sequence 1.
std::vector<uint8_t> AttributeListEntry(uint32_t type, uint64_t recordNumber, uint64_t startVcn) {
    std::vector<uint8_t> entry(0x20, 0);
    Put32(entry, 0x00, type);
    Put16(entry, 0x04, entry.size());
    entry[0x06] = 0;
    entry[0x07] = 0x1A;
    Put64(entry, 0x08, startVcn);
    Put64(entry, 0x10, recordNumber | (uint64_t{1} << 48));
    return entry;
}

// Attributes are packed from the first attribute offset and followed by the 0xFFFFFFFF end marker,
// and the 8 bytes of that marker count toward bytes in use. The last two bytes of each sector are
// then saved into the update sequence array and replaced by the sequence number 7, so a reader
// must undo that before parsing.
std::vector<uint8_t> EncodeFileRecord(uint32_t number, uint16_t flags, const std::vector<std::vector<uint8_t>>& attributes,
                                      uint32_t recordSize, uint32_t bytesPerSector, uint64_t baseRecord) {
    // Rejects sizes under 0x100, and a zero sector size, which would divide by zero on the next
    // line.
    if (recordSize < 0x100 || bytesPerSector == 0) throw std::runtime_error("record too small");
    std::vector<uint8_t> rec(recordSize, 0);
    const uint32_t sectors = recordSize / bytesPerSector;
    const char signature[] = "FILE";
    std::copy(signature, signature + 4, rec.begin());
    Put16(rec, 0x04, 0x30);
    // The array holds the sequence number plus one entry per sector.
    Put16(rec, 0x06, sectors + 1);
    Put16(rec, 0x10, 1);
    Put16(rec, 0x12, 1);
    // For a 1024-byte record with 512-byte sectors: 0x30 + 2*3 = 0x36, aligned up to 0x38.
    const size_t firstAttribute = Align8(0x30 + 2 * (sectors + 1));
    Put16(rec, 0x14, firstAttribute);
    Put16(rec, 0x16, flags);
    Put32(rec, 0x1C, recordSize);
    if (baseRecord != 0) Put64(rec, 0x20, baseRecord | (uint64_t{1} << 48));
    Put32(rec, 0x2C, number);
    size_t at = firstAttribute;
    for (const auto& attr : attributes) {
        // The +8 keeps room for the end marker after the last attribute; going past it throws.
        if (at + attr.size() + 8 > recordSize) throw std::runtime_error("attributes do not fit the record");
        std::copy(attr.begin(), attr.end(), rec.begin() + static_cast<std::ptrdiff_t>(at));
        at += attr.size();
    }
    Put32(rec, at, 0xFFFFFFFF);
    at += 8;
    Put32(rec, 0x18, at);
    // 0x28 receives the attribute count.
    Put16(rec, 0x28, attributes.size());
    const uint16_t usn = 0x0007;
    Put16(rec, 0x30, usn);
    // This must run last: the saved bytes are the final content, including attributes that reach a
    // sector's end.
    for (uint32_t i = 0; i < sectors; ++i) {
        const size_t end = (i + 1) * size_t{bytesPerSector} - 2;
        rec[0x32 + 2 * i] = rec[end];
        rec[0x33 + 2 * i] = rec[end + 1];
        Put16(rec, end, usn);
    }
    return rec;
}

// At least 16 records are kept, so system records 0-15 always fit. Clusters from 0 to the end of
// the MFT are marked used, and the bitmap is allocated right after the MFT and marked too, because
// AllocateClusters marks nothing.
SyntheticNtfs::SyntheticNtfs(uint64_t totalSectors, uint32_t sectorsPerCluster, uint32_t mftRecords)
    : m_totalSectors(totalSectors), m_spc(sectorsPerCluster), m_mftRecords(std::max<uint32_t>(mftRecords, 16)) {
    m_data.assign(totalSectors * kSectorSize, 0);
    m_used.assign(ClusterCount(), false);
    const uint64_t mftClusters = (uint64_t{m_mftRecords} * kRecordSize + ClusterBytes() - 1) / ClusterBytes();
    MarkClusters(0, kMftCluster + mftClusters, true);
    m_nextCluster = kMftCluster + mftClusters;
    // One bit per cluster, rounded up to bytes and then to clusters: 16384 sectors at 2 per
    // cluster give 8192 clusters, 1024 bytes and one cluster.
    m_bitmapClusters = ((ClusterCount() + 7) / 8 + ClusterBytes() - 1) / ClusterBytes();
    m_bitmapCluster = AllocateClusters(m_bitmapClusters);
    MarkClusters(m_bitmapCluster, m_bitmapClusters, true);

    // Boot sector.
    std::vector<uint8_t>& d = m_data;
    d[0] = 0xEB;
    d[1] = 0x52;
    d[2] = 0x90;
    const char oem[] = "NTFS    ";
    std::copy(oem, oem + 8, d.begin() + 3);
    // Fills the sector size, sectors per cluster, total sectors minus one and the MFT cluster; the
    // sector ends with the 0x55AA signature.
    Put16(d, 0x0B, kSectorSize);
    d[0x0D] = static_cast<uint8_t>(m_spc);
    d[0x15] = 0xF8;
    Put16(d, 0x18, 63);
    Put16(d, 0x1A, 255);
    Put64(d, 0x28, totalSectors - 1);
    Put64(d, 0x30, kMftCluster);
    Put64(d, 0x38, 2);
    d[0x40] = 0xF6;
    d[0x44] = 0x01;
    Put64(d, 0x48, 0x1234567890ABCDEFull);
    d[0x1FE] = 0x55;
    d[0x1FF] = 0xAA;
    // Written after the boot sector; it also raises the next free record number to 16.
    SetSystemRecords();
}

void SyntheticNtfs::SetSystemRecords() {
    const uint64_t mftBytes = uint64_t{m_mftRecords} * kRecordSize;
    const uint64_t mftClusters = (mftBytes + ClusterBytes() - 1) / ClusterBytes();
    // Record 0 is $MFT, with one run covering the whole contiguous MFT.
    SetRecord(0, kFlagInUse,
              {FileNameAttribute(kRootRecord, u"$MFT", 3, mftBytes),
               NonResidentAttribute(0x80, {{mftClusters, kMftCluster}}, mftBytes, mftClusters * ClusterBytes())});
    const char16_t* names[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                               u"$Bitmap",  u"$Boot",    u"$BadClus", u"$Secure", u"$UpCase",  u"$Extend"};
    for (uint32_t n = 1; n < 12; ++n) {
        // Record 6 is written after the loop, with a real run pointing at the bitmap clusters.
        if (n == 6) continue;
        // The root record and record 11 are directories; every record here is in use.
        const uint16_t flags = (n == kRootRecord || n == 11) ? (kFlagInUse | kFlagDirectory) : kFlagInUse;
        SetRecord(n, flags, {FileNameAttribute(kRootRecord, names[n], 3, 0), ResidentAttribute(0x80, {})});
    }
    const uint64_t bitmapBytes = (ClusterCount() + 7) / 8;
    SetRecord(6, kFlagInUse,
              {FileNameAttribute(kRootRecord, u"$Bitmap", 3, bitmapBytes),
               NonResidentAttribute(0x80, {{m_bitmapClusters, static_cast<int64_t>(m_bitmapCluster)}}, bitmapBytes,
                                    m_bitmapClusters * ClusterBytes())});
    // Records 12-15 are in use with no attributes, so user records start at 16.
    for (uint32_t n = 12; n < 16; ++n) SetRecord(n, kFlagInUse, {});
}

void SyntheticNtfs::SetRecord(uint32_t number, uint16_t flags, const std::vector<std::vector<uint8_t>>& attributes,
                              uint64_t baseRecord) {
    if (number >= m_mftRecords) throw std::runtime_error("record number beyond the MFT");
    const std::vector<uint8_t> rec = EncodeFileRecord(number, flags, attributes, kRecordSize, kSectorSize, baseRecord);
    std::copy(rec.begin(), rec.end(), m_data.begin() + static_cast<std::ptrdiff_t>(MftSector() * kSectorSize + uint64_t{number} * kRecordSize));
    // Only ever raises the next free number, so rewriting a low record leaves it alone, while
    // writing record 40 makes the next Add call use 41.
    if (number >= m_nextRecord) m_nextRecord = number + 1;
}

// Filling with 0xAB destroys the FILE signature; the next free number is unchanged.
void SyntheticNtfs::WipeRecord(uint32_t number) {
    const auto at = static_cast<std::ptrdiff_t>(MftSector() * kSectorSize + uint64_t{number} * kRecordSize);
    std::fill(m_data.begin() + at, m_data.begin() + at + kRecordSize, uint8_t{0xAB});
}

uint32_t SyntheticNtfs::AddFolder(uint32_t parent, const std::u16string& name, bool inUse) {
    const uint32_t number = m_nextRecord;
    const uint16_t flags = inUse ? (kFlagInUse | kFlagDirectory) : kFlagDirectory;
    // Namespace 1, size 0 and no $DATA.
    SetRecord(number, flags, {FileNameAttribute(parent, name, 1, 0)});
    return number;
}

uint32_t SyntheticNtfs::AddResidentFile(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data,
                                        bool inUse) {
    const uint32_t number = m_nextRecord;
    SetRecord(number, inUse ? kFlagInUse : 0,
              {FileNameAttribute(parent, name, 1, data.size()), ResidentAttribute(0x80, data)});
    return number;
}

uint32_t SyntheticNtfs::AddFile(uint32_t parent, const std::u16string& name, const std::vector<uint8_t>& data,
                                bool inUse, std::vector<SynthRun> runs) {
    const uint64_t cb = ClusterBytes();
    const uint64_t clusters = (data.size() + cb - 1) / cb;
    // Without explicit runs the file gets one contiguous run from the bump allocator; an empty
    // file gets no run.
    if (runs.empty() && clusters > 0) runs.push_back({clusters, static_cast<int64_t>(AllocateClusters(clusters))});
    uint64_t offset = 0;
    uint64_t allocated = 0;
    for (const SynthRun& run : runs) {
        allocated += run.clusters * cb;
        // Sparse runs write and mark nothing but still advance the file offset and count toward
        // the allocated size.
        if (run.lcn >= 0) {
            // With 1 KiB clusters and runs of 2 and 3, a 4196-byte file puts bytes 0-2047 in the
            // first run and 2048-4195 in the second.
            const uint64_t end = std::min<uint64_t>(data.size(), offset + run.clusters * cb);
            if (offset < end) {
                WriteClusters(static_cast<uint64_t>(run.lcn),
                              std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   data.begin() + static_cast<std::ptrdiff_t>(end)));
            }
            // Deleted files leave their clusters clear in the bitmap; their data is written either
            // way.
            MarkClusters(static_cast<uint64_t>(run.lcn), run.clusters, inUse);
        }
        offset += run.clusters * cb;
    }
    const uint32_t number = m_nextRecord;
    SetRecord(number, inUse ? kFlagInUse : 0,
              {FileNameAttribute(parent, name, 1, data.size()), NonResidentAttribute(0x80, runs, data.size(), allocated)});
    return number;
}

// Bump allocator: never reuses clusters and marks nothing used; throws once the volume is full.
uint64_t SyntheticNtfs::AllocateClusters(uint64_t count) {
    const uint64_t lcn = m_nextCluster;
    if (lcn + count > ClusterCount()) throw std::runtime_error("synthetic volume is full");
    m_nextCluster += count;
    return lcn;
}

// Raw byte write starting at a cluster; it may span several clusters and does not touch the used
// map.
void SyntheticNtfs::WriteClusters(uint64_t lcn, const std::vector<uint8_t>& data) {
    const uint64_t at = lcn * ClusterBytes();
    if (at + data.size() > m_data.size()) throw std::runtime_error("write beyond the synthetic volume");
    std::copy(data.begin(), data.end(), m_data.begin() + static_cast<std::ptrdiff_t>(at));
}

void SyntheticNtfs::MarkClusters(uint64_t lcn, uint64_t count, bool used) {
    // Clamped to the used map, so a range past its end is cut short.
    for (uint64_t c = lcn; c < lcn + count && c < m_used.size(); ++c) m_used[c] = used;
}

// A set override replaces the computed bitmap; otherwise cluster c is bit c%8 of byte c/8.
std::vector<uint8_t> SyntheticNtfs::BitmapBytes() const {
    if (!m_bitmapOverride.empty()) return m_bitmapOverride;
    std::vector<uint8_t> bits((m_used.size() + 7) / 8, 0);
    for (size_t c = 0; c < m_used.size(); ++c) {
        if (m_used[c]) bits[c / 8] = static_cast<uint8_t>(bits[c / 8] | (1u << (c % 8)));
    }
    return bits;
}

// The bitmap is built at call time, so MarkClusters calls made after construction still appear;
// the copy is cut to the bitmap clusters.
std::vector<uint8_t> SyntheticNtfs::Image() const {
    std::vector<uint8_t> image = m_data;
    const std::vector<uint8_t> bits = BitmapBytes();
    const uint64_t at = m_bitmapCluster * ClusterBytes();
    const size_t n = std::min<size_t>(bits.size(), m_bitmapClusters * ClusterBytes());
    std::copy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(n), image.begin() + static_cast<std::ptrdiff_t>(at));
    return image;
}

void SyntheticNtfs::WriteImage(const std::filesystem::path& path) const { WriteDiskImage(path, 0); }

// Prefixes offsetSectors zero sectors, placing the volume that many sectors into the file;
// WriteImage uses 0.
void SyntheticNtfs::WriteDiskImage(const std::filesystem::path& path, uint64_t offsetSectors) const {
    const std::vector<uint8_t> image = Image();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::vector<char> pad(offsetSectors * kSectorSize, 0);
    out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("cannot write the synthetic image");
}

}  // namespace qm::test
