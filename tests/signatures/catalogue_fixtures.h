// Fixtures of the catalogue suites: images read through SectorReader, compound files, zip packages
// and transport streams built in code, and real media made by ffmpeg, ImageMagick, zip and friends.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/carve_state.h"
#include "signatures/file_types.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace qm::test {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kSector = 512;

// Restores the process-start carving state before and after a test.
class ScopedCarveState {
public:
    ScopedCarveState() { ResetCarveState(); }
    ~ScopedCarveState() { ResetCarveState(); }
    ScopedCarveState(const ScopedCarveState&) = delete;
    ScopedCarveState& operator=(const ScopedCarveState&) = delete;
};

// An image file of whole 512-byte sectors opened through SectorReader.
class SectorImage {
public:
    // `bytes` is padded with zeros to whole sectors.
    explicit SectorImage(Bytes bytes);
    SectorReader& Reader() { return m_reader; }
    const Bytes& Data() const { return m_bytes; }
    // The bytes of one sector (a copy of exactly kSector bytes).
    Bytes Sector(uint64_t sector) const;
    // Points CarveState at this image with the cursor and candidate start at `sector`, as the carving
    // engine does before identifying a candidate.
    void AimAt(uint64_t sector, int tsContinuation = 1, int mtsContinuation = 0);

private:
    TempDir m_dir;
    Bytes m_bytes;
    SectorReader m_reader;
};

// Little builders.
void Put(Bytes& b, size_t offset, std::string_view text);
void Put(Bytes& b, size_t offset, std::initializer_list<uint8_t> bytes);
void PutU16(Bytes& b, size_t offset, uint16_t value);
void PutU32(Bytes& b, size_t offset, uint32_t value);
void PutBe16(Bytes& b, size_t offset, uint16_t value);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes PadToSectors(Bytes b);

// A minimal, structurally valid compound file (512-byte sectors): the header, then the stream's
// sectors (its first sector is the one after the header), one FAT sector and one directory sector
// holding the root entry (with `rootClassId`) and the stream entry.
struct CompoundFileLayout {
    std::u16string streamName;
    Bytes streamData;  // padded to at least 4096 bytes (no mini stream)
    std::array<uint8_t, 16> rootClassId{};
};
Bytes BuildCompoundFile(const CompoundFileLayout& layout);

// A zip archive of stored entries, with central directory and end record.
struct ZipEntry {
    std::string name;
    Bytes data;
};
Bytes BuildZip(const std::vector<ZipEntry>& entries);
// The pieces, for archives whose parts disagree or are cut.
Bytes ZipLocalHeader(std::string_view name, const Bytes& data);
Bytes ZipCentralHeader(std::string_view name, const Bytes& data, uint32_t localOffset);
Bytes ZipEndRecord(uint16_t entries, uint32_t centralSize, uint32_t centralOffset);

// `count` transport stream packets of 188 bytes: 47, PID 0x100 with the payload flag, a running
// continuity counter, 0xFF filler.
Bytes BuildTransportStream(size_t count);

// A real media file for the identification table.
struct MediaSample {
    std::string label;      // what made it
    std::string extension;  // the extension CheckFileHeader is asked about
    FileTypeId expected;    // IdentifyFileType of its first sector
    Bytes bytes;            // the whole file
};
// Makes the samples once per process; `skipped` lists those a missing tool or codec prevented.
const std::vector<MediaSample>& MediaSamples(std::vector<std::string>* skipped = nullptr);

// Crafted first sectors for every header test: the smallest bytes that carry each signature.
struct CraftedHeader {
    std::string label;
    FileTypeId expected;
    size_t minimum;  // the test's smallest accepted byte count
    Bytes sector;    // kSector bytes
};
std::vector<CraftedHeader> CraftedHeaders();

}  // namespace qm::test
