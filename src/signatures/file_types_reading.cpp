#include "signatures/file_types_reading.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "signatures/carve_state.h"
#include "storage/sector_reader.h"

namespace qm::detail {
namespace {

constexpr uint8_t kTsSync = 0x47;
constexpr size_t kTsPacket = 188;
// Sector sizes the tests will read with; anything else makes the read count as failed.
constexpr int kMinSectorSize = 128;
constexpr int kMaxSectorSize = 0x10000;

bool UsableSectorSize(int sectorSize) {
    return sectorSize >= kMinSectorSize && sectorSize <= kMaxSectorSize;
}

// Reads `sectorCount` whole sectors at `first` through the CarveState source into `out`; false when
// there is no source, the sector size is unusable, the buffer cannot be had, or not every sector
// arrived. The tests never touch the CarveState scratch: a length rule may hold data in it.
bool ReadWhole(std::vector<uint8_t>& out, uint64_t first, uint32_t sectorCount) {
    const CarveState& state = GetCarveState();
    if (state.source == nullptr || !UsableSectorSize(state.sectorSize) || sectorCount == 0) return false;
    const size_t bytes = static_cast<size_t>(sectorCount) * static_cast<size_t>(state.sectorSize);
    try {
        out.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t got = 0;
    const int result = state.source->ReadSectors(out.data(), sectorCount, first, state.sectorSize, got);
    return result == 0 && got == sectorCount;
}

bool IsAsciiLetter(uint16_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint16_t FoldAscii(uint16_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint16_t>(c + ('a' - 'A')) : c;
}

// The UTF-16 text at `offset` begins with `name` (ASCII), letters compared without case.
bool Utf16StartsWith(ByteSpan data, size_t offset, std::string_view name) {
    if (!HasBytes(data, offset, 2 * name.size())) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const uint16_t unit = LoadU16(data, offset + 2 * i);
        const auto expected = static_cast<uint16_t>(static_cast<unsigned char>(name[i]));
        if (IsAsciiLetter(expected) ? FoldAscii(unit) != FoldAscii(expected) : unit != expected) return false;
    }
    return true;
}

bool AsciiStartsWithNoCase(ByteSpan data, size_t offset, size_t available, std::string_view prefix) {
    if (available < prefix.size() || !HasBytes(data, offset, prefix.size())) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        auto c = data[offset + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + ('a' - 'A'));
        if (c != static_cast<uint8_t>(prefix[i])) return false;
    }
    return true;
}

// Root directory entry class ids (offset 80 of the first directory sector), in their on-disk byte
// order: the first three GUID fields are little-endian.
struct ClassIdAnswer {
    std::array<uint8_t, 16> id;
    FileTypeId answer;
};
constexpr ClassIdAnswer kClassIds[] = {
    // {00020906-0000-0000-C000-000000000046} Word document
    {{0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
     FILE_TYPE_DOC},
    // {00020820-0000-0000-C000-000000000046} Excel workbook (BIFF8)
    {{0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
     FILE_TYPE_XLS},
    // {00020810-0000-0000-C000-000000000046} Excel workbook (BIFF5)
    {{0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
     FILE_TYPE_XLS},
    // {64818D10-4F9B-11CF-86EA-00AA00B929E8} PowerPoint presentation
    {{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8},
     FILE_TYPE_PPT},
};

// Stream names of a directory entry (UTF-16 at the entry's start), in the order they are tried.
// Excel's workbook stream is "Workbook"; "Wordbook" is accepted as well.
struct StreamAnswer {
    std::string_view name;
    FileTypeId answer;
};
constexpr StreamAnswer kStreamNames[] = {
    {"WordDocument", FILE_TYPE_DOC},
    {"Wordbook", FILE_TYPE_XLS},
    {"Workbook", FILE_TYPE_XLS},
    {"PowerPoint Document", FILE_TYPE_PPT},
};

constexpr uint8_t kLocalHeader[] = {'P', 'K', 3, 4};
constexpr uint8_t kCentralHeader[] = {'P', 'K', 1, 2};
constexpr uint8_t kEndOfCentralDirectory[] = {'P', 'K', 5, 6};

size_t FindSignature(ByteSpan data, size_t from, size_t limit, const uint8_t (&signature)[4]) {
    if (limit > data.size()) limit = data.size();
    if (limit < 4) return std::numeric_limits<size_t>::max();
    const uint8_t* begin = data.data();
    for (size_t at = from; at + 4 <= limit; ++at) {
        const void* hit = std::memchr(begin + at, 'P', limit - 3 - at);
        if (hit == nullptr) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - begin);
        if (std::memcmp(begin + at, signature, 4) == 0) return at;
    }
    return std::numeric_limits<size_t>::max();
}

// A zip entry name at `nameOffset` of `nameLength` bytes decides the package kind by its start.
FileTypeId PackageNameAnswer(ByteSpan data, size_t nameOffset, size_t nameLength) {
    if (AsciiStartsWithNoCase(data, nameOffset, nameLength, "word")) return FILE_TYPE_DOCX;
    if (AsciiStartsWithNoCase(data, nameOffset, nameLength, "ppt")) return FILE_TYPE_PPTX;
    if (AsciiStartsWithNoCase(data, nameOffset, nameLength, "xl")) return FILE_TYPE_XLSX;
    return FILE_TYPE_NONE;
}

// One pass over the buffered sectors: local headers (name length at +26, name at +30) and central
// headers (name length at +28, name at +46) in turn, one of each, ahead of the first end of central
// directory record.
FileTypeId ScanPackagePass(ByteSpan data) {
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    const size_t endRecord = FindSignature(data, 0, data.size(), kEndOfCentralDirectory);
    const size_t limit = endRecord == kNone ? data.size() : endRecord;
    size_t nextLocal = 0;
    size_t nextCentral = 0;
    bool localsDone = false;
    bool centralsDone = false;
    while (!localsDone || !centralsDone) {
        if (!localsDone) {
            const size_t at = FindSignature(data, nextLocal, limit, kLocalHeader);
            if (at == kNone) {
                localsDone = true;
            } else {
                nextLocal = at + 4;
                if (HasBytes(data, at + 26, 2)) {
                    const FileTypeId answer = PackageNameAnswer(data, at + 30, LoadU16(data, at + 26));
                    if (answer != FILE_TYPE_NONE) return answer;
                }
            }
        }
        if (!centralsDone) {
            const size_t at = FindSignature(data, nextCentral, limit, kCentralHeader);
            if (at == kNone) {
                centralsDone = true;
            } else {
                nextCentral = at + 4;
                if (HasBytes(data, at + 28, 2)) {
                    const FileTypeId answer = PackageNameAnswer(data, at + 46, LoadU16(data, at + 28));
                    if (answer != FILE_TYPE_NONE) return answer;
                }
            }
        }
    }
    return FILE_TYPE_NONE;
}

}  // namespace

FileTypeId TransportStreamTest(ByteSpan bytes) {
    if (bytes.size() < kTsPacket) return FILE_TYPE_NONE;
    if (bytes[0] != kTsSync || (bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0)) return FILE_TYPE_NONE;
    // Every packet start inside the given bytes carries the sync byte.
    for (size_t at = 0; at < bytes.size(); at += kTsPacket) {
        if (bytes[at] != kTsSync) return FILE_TYPE_NONE;
    }

    const CarveState& state = GetCarveState();
    if (!UsableSectorSize(state.sectorSize)) return FILE_TYPE_NONE;
    const auto sectorSize = static_cast<uint32_t>(state.sectorSize);
    // 22 packets must start in the first 4096 bytes at the cursor (the last at 21 * 188 = 3948).
    constexpr uint32_t kChainBytes = 4096;
    const uint32_t chainSectors = (kChainBytes + sectorSize - 1) / sectorSize;
    std::vector<uint8_t> chain;
    if (!ReadWhole(chain, state.cursor, chainSectors)) return FILE_TYPE_NONE;
    for (size_t k = 0; k <= 21; ++k) {
        if (chain[k * kTsPacket] != kTsSync) return FILE_TYPE_NONE;
    }

    if (state.tsContinuation != 0) {
        // A stream that runs on from the previous sector is the middle of a file, not a start. The
        // first sector of the source has no previous sector to run on from.
        if (state.cursor > 0) {
            std::vector<uint8_t> previous;
            if (!ReadWhole(previous, state.cursor - 1, 1)) return FILE_TYPE_NONE;
            for (size_t j = 1; j * kTsPacket <= sectorSize; ++j) {
                if (previous[sectorSize - j * kTsPacket] == kTsSync) return FILE_TYPE_NONE;
            }
        }
        if (TsExtentListContains(state.candidateStart)) return FILE_TYPE_NONE;
    }
    return FILE_TYPE_TS;
}

FileTypeId OleContentCheck(ByteSpan header) {
    const CarveState& state = GetCarveState();
    if (state.cursor == std::numeric_limits<uint64_t>::max()) return FILE_TYPE_OLE;
    std::vector<uint8_t> sector;
    if (!ReadWhole(sector, state.cursor + 1, 1)) return FILE_TYPE_OLE;
    // The sector after the header is the compound file's sector 0, where Word's FIB (0xA5EC) or
    // Excel's BIFF8 BOF record (type 0809, length 0010, version 0600) usually begins.
    if (LoadU16(sector, 0) == 0xA5EC) return FILE_TYPE_DOC;
    if (LoadU16(sector, 0) == 0x0809 && LoadU16(sector, 2) == 0x0010 && LoadU16(sector, 4) == 0x0600) {
        return FILE_TYPE_XLS;
    }

    // Header offset 48: the first sector of the directory chain.
    if (!HasBytes(header, 48, 4)) return FILE_TYPE_OLE;
    const uint64_t directoryOffset = 1 + static_cast<uint64_t>(LoadU32(header, 48));
    if (state.cursor > std::numeric_limits<uint64_t>::max() - directoryOffset) return FILE_TYPE_OLE;
    if (!ReadWhole(sector, state.cursor + directoryOffset, 1)) return FILE_TYPE_OLE;

    // The root entry is directory entry 0; its class id is at +80.
    for (const ClassIdAnswer& known : kClassIds) {
        if (std::memcmp(sector.data() + 80, known.id.data(), known.id.size()) == 0) return known.answer;
    }
    for (const StreamAnswer& stream : kStreamNames) {
        for (size_t entry = 0; entry + 128 <= sector.size(); entry += 128) {
            if (Utf16StartsWith(sector, entry, stream.name)) return stream.answer;
        }
    }
    return FILE_TYPE_OLE;
}

FileTypeId PackageContentCheck() {
    const CarveState& state = GetCarveState();
    if (state.source == nullptr || !UsableSectorSize(state.sectorSize)) return FILE_TYPE_NONE;
    constexpr uint32_t kPassSectors = 4;
    constexpr int kPasses = 5;
    constexpr size_t kCarry = 4;
    const auto sectorSize = static_cast<size_t>(state.sectorSize);
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(kCarry + kPassSectors * sectorSize, 0);
    } catch (const std::bad_alloc&) {
        return FILE_TYPE_NONE;
    }
    const uint64_t total = state.source->TotalSectors();
    uint64_t next = state.cursor;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (next >= total) break;
        // A package near the end of the source is read up to its last sector.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kPassSectors, total - next));
        uint32_t got = 0;
        const int result =
            state.source->ReadSectors(buffer.data() + kCarry, want, next, state.sectorSize, got);
        if (got == 0) break;
        const size_t filled = kCarry + std::min(got, want) * sectorSize;
        const FileTypeId answer = ScanPackagePass(ByteSpan(buffer.data(), filled));
        if (answer != FILE_TYPE_NONE) return answer;
        if (result != 0 || got < kPassSectors) break;
        // The last four bytes go in front of the next pass, so that a signature split across the
        // two reads is still seen.
        std::memmove(buffer.data(), buffer.data() + filled - kCarry, kCarry);
        next += kPassSectors;
    }
    return FILE_TYPE_NONE;
}

}  // namespace qm::detail
