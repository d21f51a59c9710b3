// Feeds the carving length rules a random region behind a valid header. Byte 0 picks the type (its
// signature bytes are laid over the input), byte 1 the sector size; the rest is the region, read
// through a sector reader from an in-memory file. The measured length must stay inside the region,
// and the transport stream list may only grow by one entry that lies inside it. Seeds: real files of
// each type, truncated to 8 KiB, behind their family byte (tests/fuzz/corpus/fuzz_carving_lengths).
//   FUZZ_CARVING_FAMILY=<n> restricts the run to one type (its 0-based row in Signatures()).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/carving/file_type_recovery.h"
#include "platform/text.h"
#include "signatures/carve_state.h"

namespace {

struct Patch {
    size_t offset;
    std::vector<uint8_t> bytes;
};

struct Signature {
    const char* name;
    std::vector<Patch> patches;
};

std::vector<uint8_t> Str(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

const std::vector<Signature>& Signatures() {
    static const std::vector<Signature> table = {
        {"jpg", {{0, {0xFF, 0xD8, 0xFF, 0xE0}}, {6, Str("JFIF")}}},
        {"gif", {{0, Str("GIF89a")}}},
        {"png", {{0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}}},
        {"mpeg ps", {{0, {0, 0, 1, 0xBA, 0x44}}, {14, {0, 0, 1, 0xBB}}}},
        {"mpeg es", {{0, {0, 0, 1, 0xB3}}, {12, {0, 0, 1, 0xB8}}}},
        {"mp4", {{4, Str("ftypisom")}}},
        {"mov", {{4, Str("ftypqt  ")}}},
        {"3gp", {{4, Str("ftyp3gp4")}}},
        {"m4a", {{4, Str("ftypM4A ")}}},
        {"mkv", {{0, {0x1A, 0x45, 0xDF, 0xA3}}}},
        {"ts", {}},  // built below: a packet chain through the first 4096 bytes
        {"flv", {{0, {'F', 'L', 'V', 1}}, {5, {0, 0, 0, 9}}}},
        {"tif", {{0, {'I', 'I', 0x2A, 0}}}},
        {"tif big-endian", {{0, {'M', 'M', 0, 0x2A}}}},
        {"psd", {{0, Str("8BPS")}}},
        {"asf",
         {{0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}}}},
        {"ogg", {{0, {'O', 'g', 'g', 'S', 0, 0x02}}, {18, {0, 0, 0, 0}}}},
        {"mp3", {{0, Str("ID3")}, {3, {3, 0, 0}}}},
        {"midi", {{0, Str("MThd")}, {4, {0, 0, 0, 6}}, {14, Str("MTrk")}}},
        {"avi", {{0, Str("RIFF")}, {8, Str("AVI LIST")}}},
        {"wav", {{0, Str("RIFF")}, {8, Str("WAVEfmt ")}}},
        {"bmp", {{0, Str("BM")}, {6, {0, 0, 0, 0}}, {14, {40, 0, 0, 0}}}},
        {"swf", {{0, {'F', 'W', 'S', 5}}}},
        {"ico", {{0, {0, 0, 1, 0, 1, 0}}, {9, {0}}, {18, {22, 0, 0, 0}}}},
        {"ape", {{0, Str("MAC ")}}},
        {"rm", {{0, Str(".RMF")}}},
        {"mp2", {{0, {0xFF, 0xFD, 0xE4, 0x00}}}},
        {"mxf", {{0, {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00}}}},
        {"mts", {{4, {0x47}}, {8, {0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00}}}},
    };
    return table;
}

struct Harness {
    int fd = -1;
    std::string path;
    qm::CFileTypeRecovery engine;
    int family = -1;

    Harness() {
        static char home[] = "/tmp/quill-fuzz-XXXXXX";
        if (mkdtemp(home) != nullptr) setenv("XDG_DATA_HOME", home, 1);
        fd = memfd_create("carving-region", 0);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
        if (const char* only = std::getenv("FUZZ_CARVING_FAMILY")) family = std::atoi(only);
    }
};

Harness& GetHarness() {
    static Harness harness;
    return harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    if (size < 3) return 0;
    Harness& h = GetHarness();
    const auto& signatures = Signatures();
    const size_t pick = h.family >= 0 ? static_cast<size_t>(h.family) % signatures.size() : data[0] % signatures.size();
    const int sectorSize = (data[1] & 1) != 0 ? 4096 : 512;
    // The region: one sector of slack before the candidate, then the input, whole sectors.
    std::vector<uint8_t> region(static_cast<size_t>(sectorSize), 0);
    region.insert(region.end(), data + 2, data + size);
    const size_t s = static_cast<size_t>(sectorSize);
    if (region.size() < 2 * s) region.resize(2 * s, 0);
    if (region.size() % s != 0) region.resize(region.size() + s - region.size() % s, 0);
    uint8_t* header = region.data() + s;
    for (const Patch& patch : signatures[pick].patches) std::memcpy(header + patch.offset, patch.bytes.data(), patch.bytes.size());
    if (std::strcmp(signatures[pick].name, "ts") == 0) {
        if (region.size() < s + 4096) region.resize(s + 4096 + (s - 4096 % s) % s, 0);
        header = region.data() + s;
        header[1] = 0x41;
        for (size_t at = 0; at + 188 <= 4096; at += 188) header[at] = 0x47;
    }

    if (ftruncate(h.fd, 0) != 0 || pwrite(h.fd, region.data(), region.size(), 0) != static_cast<ssize_t>(region.size()))
        std::abort();
    SectorReader& reader = h.engine.Reader();
    if (reader.OpenImageFile(Utf8ToUtf16(h.path)) != 0) std::abort();
    h.engine.SetRegion(0, reader.TotalSectors());
    ResetCarveState();
    const size_t before = GetCarveState().tsExtents.size();

    std::string name;
    FileTypeId id = FILE_TYPE_NONE;
    uint64_t length = 0;
    const uint64_t sectors = region.size() / s;
    const int rc = h.engine.MeasureCarvedFile(header, s, 1, 0, sectors, -1, 0, &reader, sectorSize, name, id, length);
    if (rc == 0) {
        if (length > region.size() - s) __builtin_trap();
        const auto& extents = GetCarveState().tsExtents;
        if (extents.size() > before + 1) __builtin_trap();
        if (extents.size() == before + 1 && (extents.back().firstSector != 1 || extents.back().lastSector >= sectors))
            __builtin_trap();
    }
    return 0;
}
