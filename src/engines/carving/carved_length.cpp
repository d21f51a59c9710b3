#include "engines/carving/carved_length.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engines/carving/carve_reading.h"
#include "engines/carving/structure_rules.h"
#include "platform/bytes.h"
#include "signatures/carve_state.h"

namespace qm {
namespace {

using carving::CarveStream;

constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;

// The first occurrence of `pattern` in [from, count), or count.
size_t FindBytes(const uint8_t* data, size_t count, size_t from, const uint8_t* pattern, size_t length) {
    if (length == 0 || count < length) return count;
    for (size_t at = from; at + length <= count; ++at) {
        const void* hit = std::memchr(data + at, pattern[0], count - length + 1 - at);
        if (hit == nullptr) return count;
        at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (std::memcmp(data + at, pattern, length) == 0) return at;
    }
    return count;
}

// The first occurrence whose end is accepted as a file's end, or count.
size_t FindAccepted(const uint8_t* data, size_t count, const uint8_t* pattern, size_t length, size_t sectorSize) {
    for (size_t at = FindBytes(data, count, 0, pattern, length); at < count;
         at = FindBytes(data, count, at + 1, pattern, length)) {
        if (MarkerAccepted(data, count, at + length, sectorSize)) return at;
    }
    return count;
}

uint64_t HeaderSectorBytes() {
    return static_cast<uint64_t>(std::max(GetCarveState().sectorSize, 0));
}

struct AheadResult {
    uint64_t length = 0;
    bool headerFound = false;
};

// The shared read-ahead loop: chunks of up to 64 KiB after the header sector, the next header (or
// file-system sector) ends the file, `step` may end it at a marker. `step(chunk, bytes, before, R)`
// answers true when it set R and the loop must end.
template <class Step>
AheadResult ReadAhead(uint64_t limit, bool foreign, Step&& step) {
    AheadResult result;
    const size_t sectorSize = carving::UsableSectorSize();
    if (sectorSize == 0) {
        result.length = static_cast<uint64_t>(std::max(GetCarveState().sectorSize, 0));
        return result;
    }
    CarveState& state = GetCarveState();
    uint64_t r = sectorSize;
    uint64_t before = sectorSize;
    const uint64_t allowed = carving::SectorsAllowed(limit);
    uint64_t left = allowed > 0 ? allowed - 1 : 0;
    const uint64_t perChunk = kCarveScratchBytes / sectorSize;
    uint64_t readSoFar = 0;
    while (left > 0) {
        const auto count = static_cast<uint32_t>(std::min(perChunk, left));
        bool failed = false;
        uint8_t* chunk = state.scratch.data();
        const uint32_t got = carving::ReadSectorsBounded(chunk, state.candidateStart + 1 + readSoFar, count, failed);
        if (got == 0) break;
        if (!carving::ReportRuleProgress(readSoFar + got)) break;
        const size_t bytes = size_t{got} * sectorSize;
        const int found = foreign ? FindNextForeignHeader(chunk, bytes, r) : FindNextHeader(chunk, bytes, r);
        if (step(chunk, bytes, before, r)) break;
        if (found != 0) {
            result.headerFound = true;
            break;
        }
        r += bytes;
        before += bytes;
        left -= got;
        readSoFar += got;
        if (failed || got < count) break;
    }
    result.length = r;
    return result;
}

auto NoMarker() {
    return [](const uint8_t*, size_t, uint64_t, uint64_t&) { return false; };
}

uint64_t PlainRule(uint64_t limit) {
    return ReadAhead(limit, false, NoMarker()).length;
}

// End markers searched in the header sector before any reading: the first accepted one ends the file.
bool MarkerInHeader(const uint8_t* header, size_t count, const uint8_t* pattern, size_t length, uint64_t& r) {
    const size_t sectorSize = carving::UsableSectorSize();
    if (sectorSize == 0) return false;
    const size_t usable = std::min(count, sectorSize);
    const size_t at = FindAccepted(header, usable, pattern, length, sectorSize);
    if (at == usable) return false;
    r = at + length;
    return true;
}

// A trailer rule: GIF (00 3B) and PNG (the IEND chunk with its CRC).
uint64_t TrailerRule(const uint8_t* header, size_t count, const uint8_t* trailer, size_t length, uint64_t limit) {
    uint64_t r = 0;
    if (MarkerInHeader(header, count, trailer, length, r)) return r;
    const size_t sectorSize = carving::UsableSectorSize();
    return ReadAhead(limit, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t& rr) {
               const size_t at = FindAccepted(chunk, bytes, trailer, length, sectorSize);
               if (at == bytes) return false;
               rr = before + at + length;
               return true;
           }).length;
}

uint64_t JpegMarkerRule(const uint8_t* header, size_t count) {
    static constexpr uint8_t kEnd[] = {0xFF, 0xD9};
    uint64_t r = 0;
    if (MarkerInHeader(header, count, kEnd, 2, r)) return r;
    const size_t sectorSize = carving::UsableSectorSize();
    uint64_t candidate = 0;
    // An Exif thumbnail's end marker comes first in the file and is rarely accepted, so the first
    // accepted marker of a chunk is taken, not merely the first marker.
    r = ReadAhead(kLimit128MiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t&) {
            const size_t at = FindAccepted(chunk, bytes, kEnd, 2, sectorSize);
            if (at != bytes) candidate = before + at + 2;
            return false;
        }).length;
    return candidate != 0 && candidate < r ? candidate : r;
}

uint64_t MpegRule(const uint8_t* header, size_t count) {
    static constexpr uint8_t kSequenceStart[] = {0, 0, 1, 0xB3};
    static constexpr uint8_t kSequenceEnd[] = {0, 0, 1, 0xB7};
    static constexpr uint8_t kProgramEnd[] = {0, 0, 1, 0xB9};
    const bool elementary = count >= 4 && std::memcmp(header, kSequenceStart, 4) == 0;
    const uint8_t* endCode = elementary ? kSequenceEnd : kProgramEnd;
    const size_t sectorSize = carving::UsableSectorSize();
    return ReadAhead(kLimit6GiB, true, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t& r) {
               const size_t at = FindAccepted(chunk, bytes, endCode, 4, sectorSize);
               if (at == bytes) return false;
               r = before + at + 4;
               return true;
           }).length;
}

uint64_t Mp4MarkerRule() {
    static constexpr std::string_view kProduced = "freeIsoMedia File Produced";
    const auto* pattern = reinterpret_cast<const uint8_t*>(kProduced.data());
    return ReadAhead(kLimit6GiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t& r) {
               const size_t at = FindBytes(chunk, bytes, 0, pattern, kProduced.size());
               if (at == bytes) return false;
               size_t end = at + kProduced.size();
               while (end < bytes && chunk[end] != 0) ++end;
               r = before + end;
               return true;
           }).length;
}

uint64_t RealMediaRule() {
    static constexpr uint8_t kEmptyIndex[] = {'I', 'N', 'D', 'X', 0, 0, 0, 0x14, 0, 0, 0, 0,
                                              0,   0,   0,   2,   0, 0, 0, 0};
    return ReadAhead(kLimit6GiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t& r) {
               const size_t at = FindBytes(chunk, bytes, 0, kEmptyIndex, sizeof kEmptyIndex);
               if (at == bytes) return false;
               r = before + at + sizeof kEmptyIndex;
               return true;
           }).length;
}

uint64_t Mp3TagRule() {
    static constexpr uint8_t kTag[] = {'T', 'A', 'G'};
    uint64_t candidate = 0;
    const uint64_t r = ReadAhead(kLimit2GiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t&) {
                           const size_t at = FindBytes(chunk, bytes, 0, kTag, 3);
                           if (at != bytes) candidate = before + at + 128;
                           return false;
                       }).length;
    return candidate != 0 && candidate < r ? candidate : r;
}

uint64_t ApeRule() {
    static constexpr uint8_t kApeTag[] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07};
    return ReadAhead(kLimit2GiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t& r) {
               const size_t at = FindBytes(chunk, bytes, 0, kApeTag, sizeof kApeTag);
               if (at == bytes) return false;
               // A tag with a header starts and ends with the same preamble; the footer is 32 bytes.
               const size_t again = FindBytes(chunk, bytes, at + sizeof kApeTag, kApeTag, sizeof kApeTag);
               r = again != bytes && again + 32 <= bytes ? before + again + 32 : before + bytes;
               return true;
           }).length;
}

// The packet chain from the header sector: the file ends at the first packet whose sync byte is
// wrong, or at the next header, whichever comes first. Every packet start is checked, also those of
// packets that straddle two chunks, so a stream that breaks across a chunk boundary is not given one
// packet too many.
uint64_t TransportStreamRule(const uint8_t* header, size_t count) {
    const size_t sectorSize = carving::UsableSectorSize();
    if (sectorSize == 0) return static_cast<uint64_t>(std::max(GetCarveState().sectorSize, 0));
    uint64_t next = 0;  // file offset of the next packet start to check
    bool intact = true;
    const size_t usable = std::min(count, sectorSize);
    for (; next < usable; next += kTsPacket) {
        if (header[next] != kTsSync) {
            intact = false;
            break;
        }
    }
    if (usable < sectorSize) intact = false;
    AheadResult ahead = ReadAhead(kLimit64GiB, false, [&](const uint8_t* chunk, size_t bytes, uint64_t before, uint64_t&) {
        for (; intact && next < before + bytes; next += kTsPacket) {
            if (chunk[next - before] != kTsSync) intact = false;
            if (!intact) break;
        }
        return false;
    });
    uint64_t r = ahead.length;
    // A chain still intact at the end of the reading ends with the last packet that started in it;
    // such a packet may lack its tail only when the reading stopped in its middle.
    const uint64_t chainEnd = next;
    if (chainEnd != 0 && chainEnd < r) r = chainEnd;
    const uint64_t start = GetCarveState().candidateStart;
    AddTsExtent(start, start + (r + sectorSize - 1) / sectorSize - 1);
    return r;
}

// The chunks the header announces, but no further than the next header: a file cut by another
// file's start is not followed into it.
uint64_t MidiRule(const uint8_t* header, size_t count) {
    uint64_t walked = 0;
    {
        CarveStream stream(header, count, kLimit8MiB);
        const bool held = carving::WalkMidi(stream, walked);
        if (stream.Stopped()) return std::max(walked, HeaderSectorBytes());
        if (!held) walked = 0;
    }
    GetCarveState().cursor = GetCarveState().candidateStart;
    if (walked == 0) return PlainRule(kLimit8MiB);
    const size_t sectorSize = carving::UsableSectorSize();
    if (sectorSize == 0 || walked <= sectorSize) return walked;
    const uint64_t after = walked - sectorSize;
    const AheadResult ahead = ReadAhead((after + sectorSize - 1) / sectorSize * sectorSize, false, NoMarker());
    return ahead.headerFound && ahead.length < walked ? ahead.length : walked;
}

// ---- Header-field rules -------------------------------------------------------------------------

uint64_t RiffRule(ByteSpan b, uint64_t shortAnswer) {
    if (b.size() < 8) return shortAnswer;
    return uint64_t{LoadU32(b, 4)} + 8;
}

uint64_t BmpRule(ByteSpan b) {
    if (b.size() < 6) return 0;
    return std::min<uint64_t>(LoadU32(b, 2), kLimit128MiB);
}

uint64_t SwfRule(ByteSpan b) {
    if (b.size() >= 8 && b[0] == 'F') return std::min<uint64_t>(LoadU32(b, 4), kLimit256MiB);
    // A compressed file states only its inflated length; one sector of it would be useless, so it
    // runs to the next header like the other files without a stated end.
    return PlainRule(kLimit256MiB);
}

// An AVI longer than 1 GiB goes on in further "RIFF" chunks of form "AVIX", each with its own size.
uint64_t AviRule(const uint8_t* header, size_t count) {
    const ByteSpan b(header, count);
    uint64_t length = uint64_t{LoadU32(b, 4)} + 8;
    CarveStream stream(header, count, 0);
    for (int parts = 0; parts < 4096 && length < stream.Bound(); ++parts) {
        uint8_t h[12];
        if (!stream.Read(length, h, sizeof h)) break;
        if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "AVIX", 4) != 0) break;
        length += uint64_t{LoadU32(ByteSpan(h, sizeof h), 4)} + 8;
    }
    return length;
}

uint64_t AsfHeaderRule(ByteSpan b, uint64_t sectorSize) {
    static constexpr uint8_t kFileProperties[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    if (b.size() <= 30) return sectorSize;
    const size_t at = FindBytes(b.data(), b.size(), 30, kFileProperties, sizeof kFileProperties);
    if (at == b.size() || !HasBytes(b, at, 92)) return sectorSize;
    if ((LoadU32(b, at + 88) & 1) != 0) return sectorSize;
    const uint64_t size = LoadU64(b, at + 40);
    return size >= kLimit256MiB ? kLimit256MiB : size;
}

uint64_t IcoRule(ByteSpan b) {
    const size_t sectorSize = carving::UsableSectorSize();
    if (b.size() < 6) return sectorSize;
    const size_t images = LoadU16(b, 4);
    if (images == 0) return sectorSize;
    const size_t lastEntry = 6 + 16 * (images - 1);
    ByteSpan directory = b;
    if (b.size() < lastEntry + 16) {
        // The directory runs on past the header sector: 64 KiB from the header sector on.
        if (sectorSize == 0) return HeaderSectorBytes();
        CarveState& state = GetCarveState();
        const uint64_t allowed = carving::SectorsAllowed(0);
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kCarveScratchBytes / sectorSize, allowed));
        bool failed = false;
        const uint32_t got = carving::ReadSectorsBounded(state.scratch.data(), state.candidateStart, count, failed);
        if (got == 0) return sectorSize;
        directory = ByteSpan(state.scratch.data(), size_t{got} * sectorSize);
        if (directory.size() < lastEntry + 16) return sectorSize;
    }
    return uint64_t{LoadU32(directory, lastEntry + 12)} + LoadU32(directory, lastEntry + 8);
}

// A structure rule with its fallback. `fallback` runs only when the structure did not hold and the
// walk was not stopped by the callback.
template <class Walk, class Fallback>
uint64_t WithStructure(const uint8_t* header, size_t count, uint64_t limit, Walk walk, Fallback fallback) {
    uint64_t length = 0;
    {
        CarveStream stream(header, count, limit);
        if (walk(stream, length)) return length;
        if (stream.Stopped()) {
            const uint64_t sectorSize = static_cast<uint64_t>(std::max(GetCarveState().sectorSize, 0));
            return std::max(length, sectorSize);
        }
    }
    // The walk may have moved the cursor's view of the file; the plain rules count from the header.
    GetCarveState().cursor = GetCarveState().candidateStart;
    return fallback();
}

int FindHeaderIn(const uint8_t* chunk, size_t count, uint64_t& length, bool foreign) {
    CarveState& state = GetCarveState();
    const int sectorSize = state.sectorSize;
    if (chunk == nullptr || sectorSize <= 0) return 0;
    const size_t s = static_cast<size_t>(sectorSize);
    const size_t sectors = count / s;
    for (size_t i = 0; i < sectors; ++i) {
        ++state.cursor;
        const ByteSpan sector(chunk + i * s, s);
        FileTypeId id = IdentifyFileType(sector);
        if (foreign && id == FILE_TYPE_MPEG) id = FILE_TYPE_NONE;
        if (id != FILE_TYPE_NONE || IsFileSystemSector(sector) != 0) {
            length += uint64_t{i} * s;
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool MarkerAccepted(const uint8_t* buffer, size_t count, size_t after, size_t sectorSize) {
    if (sectorSize == 0 || after > count) return false;
    if (after % sectorSize == 0) return true;
    const size_t sectorEnd = std::min(count, (after / sectorSize + 1) * sectorSize);
    for (size_t i = after; i < sectorEnd; ++i) {
        if (buffer[i] != 0) return false;
    }
    return true;
}

int FindNextHeader(const uint8_t* chunk, size_t count, uint64_t& length) {
    return FindHeaderIn(chunk, count, length, false);
}

int FindNextForeignHeader(const uint8_t* chunk, size_t count, uint64_t& length) {
    return FindHeaderIn(chunk, count, length, true);
}

uint64_t CarveLimit(FileTypeId id) {
    switch (id) {
        case FILE_TYPE_MID: return kLimit8MiB;
        case FILE_TYPE_JPG:
        case FILE_TYPE_GIF:
        case FILE_TYPE_PNG:
        case FILE_TYPE_PSD:
        case FILE_TYPE_TIF: return kLimit128MiB;
        case FILE_TYPE_MP2:
        case FILE_TYPE_MMF:
        case FILE_TYPE_FLA: return kLimit256MiB;
        case FILE_TYPE_MP3:
        case FILE_TYPE_APE:
        case FILE_TYPE_M4A:
        case FILE_TYPE_OGG: return kLimit2GiB;
        case FILE_TYPE_MPEG:
        case FILE_TYPE_MP4:
        case FILE_TYPE_MOV:
        case FILE_TYPE_3GP:
        case FILE_TYPE_FLV:
        case FILE_TYPE_MTS:
        case FILE_TYPE_MXF:
        case FILE_TYPE_RMVB:
        case FILE_TYPE_WMV: return kLimit6GiB;
        case FILE_TYPE_MKV:
        case FILE_TYPE_TS: return kLimit64GiB;
        default: return 0;
    }
}

uint64_t MeasureCarvedLength(FileTypeId id, const uint8_t* header, size_t count) {
    const ByteSpan bytes = header == nullptr ? ByteSpan{} : ByteSpan(header, count);
    const uint64_t sectorSize = static_cast<uint64_t>(std::max(GetCarveState().sectorSize, 0));
    const uint64_t limit = CarveLimit(id);
    switch (id) {
        case FILE_TYPE_JPG:
            return WithStructure(header, count, limit, carving::WalkJpeg, [&] { return JpegMarkerRule(header, count); });
        case FILE_TYPE_GIF: {
            static constexpr uint8_t kTrailer[] = {0x00, 0x3B};
            return WithStructure(header, count, limit, carving::WalkGif,
                                 [&] { return TrailerRule(header, count, kTrailer, 2, limit); });
        }
        case FILE_TYPE_PNG: {
            static constexpr uint8_t kIend[] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
            return WithStructure(header, count, limit, carving::WalkPng,
                                 [&] { return TrailerRule(header, count, kIend, 8, limit); });
        }
        case FILE_TYPE_MPEG:
            // A program stream states the length of each pack and packet; an elementary stream does not.
            if (count >= 4 && header[3] == 0xBA)
                return WithStructure(header, count, limit, carving::WalkMpegProgramStream,
                                     [&] { return MpegRule(header, count); });
            return MpegRule(header, count);
        case FILE_TYPE_MP4:
            return WithStructure(header, count, limit, carving::WalkIsoBoxes, [] { return Mp4MarkerRule(); });
        case FILE_TYPE_MOV:
        case FILE_TYPE_3GP:
        case FILE_TYPE_M4A:
            return WithStructure(header, count, limit, carving::WalkIsoBoxes, [&] { return PlainRule(limit); });
        case FILE_TYPE_RMVB: return RealMediaRule();
        case FILE_TYPE_MP3:
            return WithStructure(header, count, limit, carving::WalkMp3, [] { return Mp3TagRule(); });
        case FILE_TYPE_APE: return ApeRule();
        case FILE_TYPE_TS: return TransportStreamRule(header, count);
        case FILE_TYPE_MKV:
            return WithStructure(header, count, limit, carving::WalkMatroska, [&] { return PlainRule(limit); });
        case FILE_TYPE_FLV:
            return WithStructure(header, count, limit, carving::WalkFlv, [&] { return PlainRule(limit); });
        case FILE_TYPE_TIF:
            return WithStructure(header, count, limit, carving::WalkTiff, [&] { return PlainRule(limit); });
        case FILE_TYPE_PSD:
            return WithStructure(header, count, limit, carving::WalkPsd, [&] { return PlainRule(limit); });
        case FILE_TYPE_OGG:
            // An Ogg stream is nothing but its pages: where the chain breaks, the file has ended.
            return WithStructure(header, count, limit, carving::WalkOgg, [&] { return PlainRule(limit); });
        case FILE_TYPE_MID: return MidiRule(header, count);
        case FILE_TYPE_MTS:
            return WithStructure(header, count, limit, carving::WalkTimestampedPackets, [&] { return PlainRule(limit); });
        case FILE_TYPE_MXF:
        case FILE_TYPE_MP2:
        case FILE_TYPE_MMF:
        case FILE_TYPE_FLA: return PlainRule(limit);
        case FILE_TYPE_AVI: return count < 16 ? sectorSize : AviRule(header, count);
        case FILE_TYPE_WAV: return RiffRule(bytes, sectorSize);
        case FILE_TYPE_BMP: return BmpRule(bytes);
        case FILE_TYPE_SWF: return SwfRule(bytes);
        case FILE_TYPE_WMV:
            return WithStructure(header, count, limit, carving::WalkAsf, [&] { return AsfHeaderRule(bytes, sectorSize); });
        case FILE_TYPE_ICO: return IcoRule(bytes);
        default: return 0;
    }
}

}  // namespace qm
