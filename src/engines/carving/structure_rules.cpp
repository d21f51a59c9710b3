#include "engines/carving/structure_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm::carving {
namespace {

bool Is4cc(const uint8_t* t, std::string_view name) {
    return std::memcmp(t, name.data(), 4) == 0;
}

// ---- ISO base media (MP4, MOV, 3GP, M4A) ---------------------------------------------------------

bool IsTopLevelBox(const uint8_t* t) {
    // The boxes that may stand at the top level of an ISO or QuickTime file.
    static constexpr std::array<std::string_view, 19> kTypes = {
        "ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "meta", "moof",
        "mfra", "sidx", "styp", "pdin", "prft", "emsg", "ssix", "junk", "PICT"};
    for (std::string_view type : kTypes) {
        if (Is4cc(t, type)) return true;
    }
    return false;
}

// ---- Matroska -------------------------------------------------------------------------------------

// An EBML element ID (marker bits kept) at `offset`; `length` receives its width.
bool ReadEbmlId(CarveStream& s, uint64_t offset, uint32_t& id, size_t& length) {
    uint8_t first = 0;
    if (!s.Read(offset, &first, 1) || first == 0) return false;
    length = static_cast<size_t>(std::countl_zero(first)) + 1;
    if (length > 4) return false;
    uint8_t bytes[4] = {};
    if (!s.Read(offset, bytes, length)) return false;
    id = 0;
    for (size_t i = 0; i < length; ++i) id = (id << 8) | bytes[i];
    return true;
}

// An EBML size at `offset`; `unknown` when every value bit is set (size not stated).
bool ReadEbmlSize(CarveStream& s, uint64_t offset, uint64_t& size, size_t& length, bool& unknown) {
    uint8_t first = 0;
    if (!s.Read(offset, &first, 1) || first == 0) return false;
    length = static_cast<size_t>(std::countl_zero(first)) + 1;
    uint8_t bytes[8] = {};
    if (!s.Read(offset, bytes, length)) return false;
    size = bytes[0] & (0xFFu >> length);
    bool allOnes = size == (0xFFu >> length);
    for (size_t i = 1; i < length; ++i) {
        size = (size << 8) | bytes[i];
        allOnes = allOnes && bytes[i] == 0xFF;
    }
    unknown = allOnes;
    return true;
}

// ---- MPEG audio -----------------------------------------------------------------------------------

struct MpegFrame {
    int version = 0;  // header bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = 0;    // header bits: 3 layer I, 2 layer II, 1 layer III
    int sampleIndex = 0;
    uint32_t length = 0;
};

bool ParseMpegFrame(const uint8_t* h, MpegFrame& frame) {
    static constexpr uint16_t kBitrates[5][16] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2/2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2/2.5 layers II, III
    };
    static constexpr uint32_t kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000},
                                              {44100, 48000, 32000}};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    frame.version = (h[1] >> 3) & 3;
    frame.layer = (h[1] >> 1) & 3;
    const int bitrateIndex = h[2] >> 4;
    frame.sampleIndex = (h[2] >> 2) & 3;
    const uint32_t padding = (h[2] >> 1) & 1;
    if (frame.version == 1 || frame.layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || frame.sampleIndex == 3)
        return false;
    int table = 0;
    if (frame.version == 3) table = 3 - frame.layer;
    else table = frame.layer == 3 ? 3 : 4;
    const uint32_t bitrate = kBitrates[table][bitrateIndex] * 1000u;
    const uint32_t rate = kRates[frame.version][frame.sampleIndex];
    if (frame.layer == 3) frame.length = (12 * bitrate / rate + padding) * 4;
    else if (frame.layer == 1 && frame.version != 3) frame.length = 72 * bitrate / rate + padding;
    else frame.length = 144 * bitrate / rate + padding;
    return frame.length >= 4;
}

// ---- TIFF -----------------------------------------------------------------------------------------

uint64_t TiffTypeSize(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                   // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
        default: return 0;
    }
}

class TiffReader {
public:
    TiffReader(CarveStream& s, bool little) : m_s(s), m_little(little) {}
    bool U16(uint64_t at, uint16_t& v) { return m_little ? m_s.ReadU16(at, v) : m_s.ReadBe16(at, v); }
    bool U32(uint64_t at, uint32_t& v) { return m_little ? m_s.ReadU32(at, v) : m_s.ReadBe32(at, v); }
    // Element `index` of an entry's SHORT or LONG values.
    bool Value(uint64_t entry, uint16_t type, uint32_t count, uint32_t index, uint32_t& v) {
        const uint64_t size = TiffTypeSize(type);
        if (type != 3 && type != 4) return false;
        uint64_t base = entry + 8;
        if (size * count > 4) {
            uint32_t offset = 0;
            if (!U32(entry + 8, offset)) return false;
            base = offset;
        }
        if (type == 3) {
            uint16_t v16 = 0;
            if (!U16(base + uint64_t{index} * 2, v16)) return false;
            v = v16;
            return true;
        }
        return U32(base + uint64_t{index} * 4, v);
    }

private:
    CarveStream& m_s;
    bool m_little;
};

struct TiffArray {
    uint64_t entry = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    bool present = false;
};

// The furthest end of the data that an offsets array and its byte-counts array describe.
bool TiffDataEnd(TiffReader& r, const TiffArray& offsets, const TiffArray& counts, uint64_t& end) {
    if (!offsets.present || !counts.present) return true;
    // A directory that pairs arrays of different lengths describes no image data we can trust.
    if (offsets.count != counts.count) return false;
    constexpr uint32_t kMaxPieces = 1u << 20;
    if (offsets.count > kMaxPieces) return false;
    for (uint32_t i = 0; i < offsets.count; ++i) {
        uint32_t at = 0, bytes = 0;
        if (!r.Value(offsets.entry, offsets.type, offsets.count, i, at)) return false;
        if (!r.Value(counts.entry, counts.type, counts.count, i, bytes)) return false;
        end = std::max(end, uint64_t{at} + bytes);
    }
    return true;
}

// ---- ASF ------------------------------------------------------------------------------------------

using Guid = std::array<uint8_t, 16>;
constexpr Guid kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kAsfSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                  0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
constexpr Guid kAsfIndex = {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                            0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
constexpr Guid kAsfMediaObjectIndex = {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C,
                                       0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C};

bool GuidIs(const uint8_t* bytes, const Guid& guid) {
    return std::memcmp(bytes, guid.data(), guid.size()) == 0;
}

}  // namespace

bool WalkIsoBoxes(CarveStream& s, uint64_t& length) {
    uint64_t offset = 0;
    bool sawMoov = false, sawMedia = false;
    constexpr int kMaxBoxes = 1 << 20;
    for (int boxes = 0; boxes < kMaxBoxes && offset < s.Bound(); ++boxes) {
        uint8_t h[16];
        if (!s.Read(offset, h, 8)) {
            if (s.Stopped()) return false;
            break;
        }
        const uint8_t* type = h + 4;
        if (boxes == 0 && !Is4cc(type, "ftyp") && !Is4cc(type, "moov")) return false;
        // A second file type box is the next file; anything that is no top-level box is past the end.
        if (boxes > 0 && (Is4cc(type, "ftyp") || !IsTopLevelBox(type))) break;
        uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        uint64_t headerBytes = 8;
        if (size == 1) {
            if (!s.ReadBe64(offset + 8, size)) return false;
            headerBytes = 16;
        } else if (size == 0) {
            // "To the end of the file": the file states no end of its own.
            return false;
        }
        if (size < headerBytes) break;
        if (size > s.Bound() - offset) return false;
        if (Is4cc(type, "moov")) sawMoov = true;
        if (Is4cc(type, "mdat") || Is4cc(type, "moof")) sawMedia = true;
        offset += size;
        length = offset;
    }
    return sawMoov && sawMedia;
}

bool WalkMatroska(CarveStream& s, uint64_t& length) {
    constexpr uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kVoid = 0xEC;
    uint32_t id = 0;
    size_t idLength = 0, sizeLength = 0;
    uint64_t size = 0;
    bool unknown = false;
    if (!ReadEbmlId(s, 0, id, idLength) || id != kEbml) return false;
    if (!ReadEbmlSize(s, idLength, size, sizeLength, unknown) || unknown || size > 4096) return false;
    uint64_t offset = idLength + sizeLength + size;
    // Void elements may pad between the header and the segment.
    for (int pads = 0;; ++pads) {
        if (pads > 16 || !ReadEbmlId(s, offset, id, idLength)) return false;
        if (!ReadEbmlSize(s, offset + idLength, size, sizeLength, unknown) || unknown) return false;
        if (id == kSegment) break;
        if (id != kVoid) return false;
        offset += idLength + sizeLength + size;
    }
    const uint64_t dataStart = offset + idLength + sizeLength;
    if (size > s.Bound() || dataStart > s.Bound() - size) return false;
    // The segment opens with one of its top-level elements.
    static constexpr uint32_t kChildren[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1F43B675, 0x1043A770,
                                             0x1254C367, 0x1C53BB6B, 0x1941A469, 0xEC,       0xBF};
    uint32_t child = 0;
    size_t childLength = 0;
    if (!ReadEbmlId(s, dataStart, child, childLength)) return false;
    if (std::find(std::begin(kChildren), std::end(kChildren), child) == std::end(kChildren)) return false;
    length = dataStart + size;
    return true;
}

bool WalkFlv(CarveStream& s, uint64_t& length) {
    uint32_t dataOffset = 0;
    if (!s.ReadBe32(5, dataOffset) || dataOffset < 9 || dataOffset > 1024) return false;
    uint32_t previous = 0;
    if (!s.ReadBe32(dataOffset, previous) || previous != 0) return false;
    uint64_t offset = uint64_t{dataOffset} + 4;
    uint64_t tags = 0;
    while (offset < s.Bound()) {
        uint8_t h[11];
        if (!s.Read(offset, h, sizeof h)) break;
        const int type = h[0] & 0x1F;
        if ((h[0] & 0xC0) != 0 || (type != 8 && type != 9 && type != 18)) break;
        if (h[8] != 0 || h[9] != 0 || h[10] != 0) break;  // stream id is always 0
        const uint32_t dataSize = (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        uint32_t tagSize = 0;
        if (!s.ReadBe32(offset + 11 + dataSize, tagSize) || tagSize != 11 + dataSize) break;
        offset += 11 + uint64_t{dataSize} + 4;
        ++tags;
        length = offset;
    }
    if (s.Stopped()) return false;
    return tags > 0;
}

bool WalkOgg(CarveStream& s, uint64_t& length) {
    uint64_t offset = 0;
    uint64_t pages = 0;
    bool inData = false;
    while (offset < s.Bound()) {
        uint8_t h[27];
        if (!s.Read(offset, h, sizeof h)) break;
        if (!Is4cc(h, "OggS") || h[4] != 0 || (h[5] & ~0x07) != 0) break;
        const bool beginning = (h[5] & 0x02) != 0;
        // The first pages of every logical stream come first; a beginning page after data pages is a
        // new file (or the next link of a chain, which is carved on its own).
        if (beginning && inData) break;
        if (!beginning) inData = true;
        const uint8_t segments = h[26];
        uint8_t table[255];
        if (!s.Read(offset + 27, table, segments)) break;
        uint64_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += table[i];
        const uint64_t pageEnd = offset + 27 + segments + body;
        if (pageEnd > s.Bound()) break;
        offset = pageEnd;
        ++pages;
        length = offset;
    }
    if (s.Stopped()) return false;
    return pages > 0;
}

bool WalkTiff(CarveStream& s, uint64_t& length) {
    uint8_t h[8];
    if (!s.Read(0, h, sizeof h)) return false;
    const bool little = h[0] == 'I';
    TiffReader r(s, little);
    uint32_t first = 0;
    if (!r.U32(4, first) || first < 8) return false;
    uint64_t end = 8;
    std::vector<uint32_t> pending{first};
    std::unordered_set<uint32_t> visited;
    constexpr size_t kMaxDirectories = 1024;
    bool sawImage = false;
    while (!pending.empty()) {
        const uint32_t ifd = pending.back();
        pending.pop_back();
        if (ifd == 0 || !visited.insert(ifd).second) continue;
        if (visited.size() > kMaxDirectories) return false;
        uint16_t entries = 0;
        if (!r.U16(ifd, entries) || entries == 0) return false;
        const uint64_t ifdEnd = uint64_t{ifd} + 2 + 12ull * entries + 4;
        end = std::max(end, ifdEnd);
        TiffArray strips, stripBytes, tiles, tileBytes;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint64_t entry = uint64_t{ifd} + 2 + 12ull * i;
            uint16_t tag = 0, type = 0;
            uint32_t count = 0, value = 0;
            if (!r.U16(entry, tag) || !r.U16(entry + 2, type) || !r.U32(entry + 4, count) || !r.U32(entry + 8, value))
                return false;
            const uint64_t bytes = TiffTypeSize(type) * count;
            if (bytes > 4) end = std::max(end, uint64_t{value} + bytes);
            const TiffArray array{entry, type, count, true};
            switch (tag) {
                case 273: strips = array; break;
                case 279: stripBytes = array; break;
                case 324: tiles = array; break;
                case 325: tileBytes = array; break;
                case 330:    // SubIFDs
                case 34665:  // Exif
                case 34853:  // GPS
                case 40965:  // Interoperability
                    for (uint32_t k = 0; k < std::min<uint32_t>(count, 64); ++k) {
                        uint32_t child = 0;
                        if (r.Value(entry, type == 13 ? 4 : type, count, k, child)) pending.push_back(child);
                    }
                    break;
                default: break;
            }
        }
        if (!TiffDataEnd(r, strips, stripBytes, end) || !TiffDataEnd(r, tiles, tileBytes, end)) return false;
        sawImage = sawImage || (strips.present && stripBytes.present) || (tiles.present && tileBytes.present);
        uint32_t next = 0;
        if (!r.U32(uint64_t{ifd} + 2 + 12ull * entries, next)) return false;
        pending.push_back(next);
    }
    if (!sawImage || end > s.Bound()) return false;
    length = end;
    return true;
}

bool WalkPsd(CarveStream& s, uint64_t& length) {
    uint16_t version = 0, channels = 0, depth = 0;
    uint32_t height = 0, width = 0;
    if (!s.ReadBe16(4, version) || (version != 1 && version != 2)) return false;
    if (!s.ReadBe16(12, channels) || !s.ReadBe32(14, height) || !s.ReadBe32(18, width) || !s.ReadBe16(22, depth))
        return false;
    const uint32_t maxSide = version == 1 ? 30000 : 300000;
    if (channels == 0 || channels > 56 || height == 0 || width == 0 || height > maxSide || width > maxSide)
        return false;
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
    uint64_t offset = 26;
    // Colour mode data and image resources: a 4-byte length each.
    for (int section = 0; section < 2; ++section) {
        uint32_t bytes = 0;
        if (!s.ReadBe32(offset, bytes)) return false;
        offset += 4 + uint64_t{bytes};
    }
    // Layer and mask information: 4 bytes of length in PSD, 8 in PSB.
    uint64_t layers = 0;
    if (version == 1) {
        uint32_t bytes = 0;
        if (!s.ReadBe32(offset, bytes)) return false;
        layers = bytes;
        offset += 4;
    } else {
        if (!s.ReadBe64(offset, layers)) return false;
        offset += 8;
    }
    if (layers > s.Bound()) return false;
    offset += layers;
    uint16_t compression = 0;
    if (!s.ReadBe16(offset, compression)) return false;
    offset += 2;
    const uint64_t rows = uint64_t{channels} * height;
    if (compression == 0) {
        const uint64_t rowBytes = (uint64_t{width} * depth + 7) / 8;
        offset += rows * rowBytes;
    } else if (compression == 1) {
        // PackBits rows: a table of each row's byte count, then the rows.
        const uint64_t entryBytes = version == 1 ? 2 : 4;
        const uint64_t table = offset;
        uint64_t packed = 0;
        for (uint64_t row = 0; row < rows; ++row) {
            if (version == 1) {
                uint16_t count = 0;
                if (!s.ReadBe16(table + row * 2, count)) return false;
                packed += count;
            } else {
                uint32_t count = 0;
                if (!s.ReadBe32(table + row * 4, count)) return false;
                packed += count;
            }
        }
        offset = table + rows * entryBytes + packed;
    } else {
        return false;
    }
    if (offset > s.Bound()) return false;
    length = offset;
    return true;
}

bool WalkAsf(CarveStream& s, uint64_t& length) {
    uint8_t h[24];
    if (!s.Read(0, h, sizeof h) || !GuidIs(h, kAsfHeader)) return false;
    uint64_t headerSize = 0;
    if (!s.ReadU64(16, headerSize) || headerSize < 30 || headerSize > s.Bound()) return false;
    uint64_t offset = headerSize;
    if (!s.Read(offset, h, sizeof h) || !GuidIs(h, kAsfData)) return false;
    uint64_t dataSize = 0;
    // A data object of unknown size (0: a broadcast being written) states no end.
    if (!s.ReadU64(offset + 16, dataSize) || dataSize < 50 || dataSize > s.Bound() - offset) return false;
    offset += dataSize;
    length = offset;
    // Index objects follow the data.
    for (int objects = 0; objects < 64 && offset < s.Bound(); ++objects) {
        if (!s.Read(offset, h, sizeof h)) break;
        if (!GuidIs(h, kAsfSimpleIndex) && !GuidIs(h, kAsfIndex) && !GuidIs(h, kAsfMediaObjectIndex)) break;
        uint64_t size = 0;
        if (!s.ReadU64(offset + 16, size) || size < 24 || size > s.Bound() - offset) break;
        offset += size;
        length = offset;
    }
    return !s.Stopped();
}

namespace {

// One JPEG image from its SOI at `start`: `end` receives the offset after its EOI; `multiPicture` is set
// when an APP2 "MPF" segment says further images are stored after this one.
bool WalkJpegImage(CarveStream& s, uint64_t start, uint64_t& end, bool& multiPicture) {
    uint64_t pos = start + 2;
    bool sawScan = false;
    constexpr int kMaxSegments = 1 << 16;
    for (int segments = 0; segments < kMaxSegments; ++segments) {
        uint8_t byte = 0;
        if (!s.Read(pos, &byte, 1) || byte != 0xFF) return false;
        // Fill bytes may precede a marker.
        do {
            ++pos;
            if (!s.Read(pos, &byte, 1)) return false;
        } while (byte == 0xFF);
        const uint8_t marker = byte;
        if (marker == 0xD9) {
            if (!sawScan) return false;
            end = pos + 1;
            return true;
        }
        if (marker == 0x00 || marker == 0xD8) return false;
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            ++pos;
            continue;
        }
        uint16_t segment = 0;
        if (!s.ReadBe16(pos + 1, segment) || segment < 2) return false;
        if (marker == 0xE2 && segment >= 6) {
            uint8_t id[4];
            if (s.Read(pos + 3, id, sizeof id) && std::memcmp(id, "MPF\0", 4) == 0) multiPicture = true;
        }
        pos += 1 + uint64_t{segment};
        if (marker != 0xDA) continue;
        sawScan = true;
        // Entropy-coded data: FF is followed by 00 (a stuffed byte) or a restart marker; anything else
        // is the next marker.
        for (;;) {
            const uint8_t* data = nullptr;
            size_t available = 0;
            if (!s.Peek(pos, data, available)) return false;
            const void* hit = std::memchr(data, 0xFF, available);
            if (hit == nullptr) {
                pos += available;
                continue;
            }
            pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
            uint8_t next = 0;
            if (!s.Read(pos + 1, &next, 1)) return false;
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (next == 0xFF) {
                ++pos;
                continue;
            }
            break;  // pos is at the FF of the next marker
        }
    }
    return false;
}

}  // namespace

bool WalkJpeg(CarveStream& s, uint64_t& length) {
    bool multiPicture = false;
    uint64_t end = 0;
    if (!WalkJpegImage(s, 0, end, multiPicture)) return false;
    length = end;
    // A multi-picture file (camera previews, stereo pairs) stores its further images right after the
    // first one's end; without that segment a JPEG after this one is another file.
    for (int images = 1; multiPicture && images < 64; ++images) {
        uint8_t soi[3];
        if (!s.Read(end, soi, sizeof soi) || soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF) break;
        bool ignored = false;
        uint64_t next = 0;
        if (!WalkJpegImage(s, end, next, ignored)) break;
        end = next;
        length = end;
    }
    return !s.Stopped();
}

bool WalkMp3(CarveStream& s, uint64_t& length) {
    uint64_t pos = 0;
    uint8_t h[10];
    if (!s.Read(0, h, sizeof h)) return false;
    if (std::memcmp(h, "ID3", 3) == 0) {
        const uint64_t tagSize = (uint64_t{h[6] & 0x7Fu} << 21) | (uint64_t{h[7] & 0x7Fu} << 14) |
                                 (uint64_t{h[8] & 0x7Fu} << 7) | (h[9] & 0x7Fu);
        pos = 10 + tagSize + ((h[5] & 0x10) != 0 ? 10 : 0);
    }
    MpegFrame first;
    uint64_t frames = 0;
    while (pos < s.Bound()) {
        uint8_t f[4];
        if (!s.Read(pos, f, sizeof f)) break;
        MpegFrame frame;
        if (!ParseMpegFrame(f, frame)) break;
        if (frames == 0) first = frame;
        else if (frame.version != first.version || frame.layer != first.layer || frame.sampleIndex != first.sampleIndex)
            break;
        if (frame.length > s.Bound() - pos) break;
        pos += frame.length;
        ++frames;
    }
    if (s.Stopped()) return false;
    // A lone frame header is too weak a proof that the rest is audio.
    if (frames < 2) return false;
    uint8_t tag[3];
    if (pos + 128 <= s.Bound() && s.Read(pos, tag, 3) && std::memcmp(tag, "TAG", 3) == 0) pos += 128;
    length = pos;
    return true;
}

bool WalkMpegProgramStream(CarveStream& s, uint64_t& length) {
    uint64_t pos = 0;
    uint64_t packs = 0;
    const auto endsHere = [&](uint64_t at) {
        // Where the packs stop, the file ends only if what follows looks like the end of a file: a
        // sector boundary, or zero fill to the end of the sector. Anything else is damage inside the
        // stream, which the plain rule reads through.
        const uint64_t sectorSize = UsableSectorSize();
        if (sectorSize == 0 || at % sectorSize == 0) return true;
        for (uint64_t i = at; i < (at / sectorSize + 1) * sectorSize; ++i) {
            uint8_t byte = 0;
            if (!s.Read(i, &byte, 1) || byte != 0) return false;
        }
        return true;
    };
    while (pos < s.Bound()) {
        uint8_t h[6];
        if (!s.Read(pos, h, 4)) return false;
        if (h[0] != 0 || h[1] != 0 || h[2] != 1) break;
        const uint8_t code = h[3];
        uint64_t size = 0;
        if (code == 0xB9) {
            length = pos + 4;
            return packs > 0;
        }
        if (code == 0xBA) {
            uint8_t mode = 0;
            if (!s.Read(pos + 4, &mode, 1)) return false;
            if ((mode & 0xC0) == 0x40) {
                // MPEG-2 pack header: 14 bytes and up to 7 stuffing bytes.
                uint8_t stuffing = 0;
                if (!s.Read(pos + 13, &stuffing, 1)) return false;
                size = 14 + (stuffing & 0x07u);
            } else if ((mode & 0xF0) == 0x20) {
                size = 12;  // MPEG-1 pack header
            } else {
                // A pack start code with a broken header is damage inside the stream, not its end.
                return false;
            }
            ++packs;
        } else if (code >= 0xBB) {
            // System header and PES packets: a 16-bit length after the start code.
            if (!s.Read(pos + 4, h + 4, 2)) return false;
            size = 6 + ((uint64_t{h[4]} << 8) | h[5]);
        } else {
            break;
        }
        if (size > s.Bound() - pos) return false;
        pos += size;
        length = pos;
    }
    if (s.Stopped() || packs == 0) return false;
    return endsHere(pos);
}

bool WalkPng(CarveStream& s, uint64_t& length) {
    uint64_t offset = 8;
    for (int chunks = 0; chunks < (1 << 20) && offset < s.Bound(); ++chunks) {
        uint8_t h[8];
        if (!s.Read(offset, h, sizeof h)) return false;
        const uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        // Chunk lengths stop at 2^31 - 1; chunk types are four ASCII letters.
        if (size > 0x7FFFFFFF) return false;
        for (int i = 4; i < 8; ++i) {
            const uint8_t c = h[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        }
        if (chunks == 0 && !Is4cc(h + 4, "IHDR")) return false;
        const uint64_t end = offset + 12 + size;  // length, type, data, CRC
        if (end > s.Bound()) return false;
        offset = end;
        if (Is4cc(h + 4, "IEND")) {
            length = offset;
            return true;
        }
    }
    return false;
}

bool WalkGif(CarveStream& s, uint64_t& length) {
    uint8_t screen[7];
    if (!s.Read(6, screen, sizeof screen)) return false;
    uint64_t offset = 13;
    // A colour table holds 2^(n+1) entries of 3 bytes, n the low three bits of its flags.
    const auto colourTable = [](uint8_t flags) { return (flags & 0x80) != 0 ? 3ull << ((flags & 0x07) + 1) : 0ull; };
    offset += colourTable(screen[4]);
    const auto skipSubBlocks = [&]() {
        for (;;) {
            uint8_t size = 0;
            if (!s.Read(offset, &size, 1)) return false;
            ++offset;
            if (size == 0) return true;
            offset += size;
        }
    };
    for (int blocks = 0; blocks < (1 << 24); ++blocks) {
        uint8_t introducer = 0;
        if (!s.Read(offset, &introducer, 1)) return false;
        ++offset;
        if (introducer == 0x3B) {
            length = offset;
            return true;
        }
        if (introducer == 0x21) {
            ++offset;  // the extension's label
            if (!skipSubBlocks()) return false;
        } else if (introducer == 0x2C) {
            uint8_t descriptor[9];
            if (!s.Read(offset, descriptor, sizeof descriptor)) return false;
            offset += sizeof descriptor + colourTable(descriptor[8]) + 1;  // + the LZW minimum code size
            if (!skipSubBlocks()) return false;
        } else {
            return false;
        }
    }
    return false;
}

bool WalkTimestampedPackets(CarveStream& s, uint64_t& length) {
    constexpr uint64_t kPacket = 192;
    uint64_t packets = 0;
    uint64_t offset = 0;
    while (kPacket <= s.Bound() - offset) {
        uint8_t sync = 0;
        if (!s.Read(offset + 4, &sync, 1)) break;
        if (sync != 0x47) break;
        offset += kPacket;
        ++packets;
    }
    if (s.Stopped() || packets < 2) return false;
    length = offset;
    return true;
}

bool WalkMidi(CarveStream& s, uint64_t& length) {
    uint32_t headerLength = 0;
    uint16_t tracks = 0;
    if (!s.ReadBe32(4, headerLength) || headerLength < 6 || !s.ReadBe16(10, tracks) || tracks == 0) return false;
    uint64_t offset = 8 + uint64_t{headerLength};
    uint32_t found = 0;
    // Unknown chunk types may stand between tracks; a few, not an unbounded run.
    for (int chunks = 0; found < tracks && chunks < 65536 + 64; ++chunks) {
        uint8_t h[8];
        if (!s.Read(offset, h, sizeof h)) return false;
        for (int i = 0; i < 4; ++i) {
            if (h[i] < 0x20 || h[i] > 0x7E) return false;
        }
        const uint64_t size = (uint64_t{h[4]} << 24) | (uint64_t{h[5]} << 16) | (uint64_t{h[6]} << 8) | h[7];
        if (size > s.Bound() - offset - 8) return false;
        offset += 8 + size;
        if (Is4cc(h, "MTrk")) ++found;
    }
    if (found < tracks) return false;
    length = offset;
    return true;
}

}  // namespace qm::carving
