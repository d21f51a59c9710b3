/*
 * Generates real media files once per process and builds raw disk images and byte buffers for the
 * carving tests. The media set runs each recipe's shell command in one shared temporary folder and
 * reads the output back. For one recipe it also grafts an Exif segment into the result.
 * ImageBuilder appends pieces that each start on a sector boundary. CarvingImage writes the
 * finished bytes to disk and opens the engine on that file. Its Sweep offers the in-memory sectors
 * to TryCarveAt, and Items, Item and Recover query the engine for what was carved.
 */
#include "carving_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "signatures/carve_state.h"

namespace qm::test {
namespace {

// One generated file: `label` is the key FindMedia matches and the name reported when skipped,
// `extension` is what carving is expected to name the result, and `tool` is probed before the
// command runs.
struct Recipe {
    std::string label;
    std::string extension;
    std::string tool;
    std::string command;  // run in the media folder; writes `output`
    std::string output;
};

// Commands share prefixes: ffmpeg renders one second of synthetic video or tone, and convert
// renders a 48x32 gradient. The Exif recipe writes two files, but only `exif_main.jpg` is its
// output; the thumbnail is read later by name.
std::vector<Recipe> Recipes() {
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string video = ff + "-f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
    const std::string tone = ff + "-f lavfi -i sine=duration=1:sample_rate=8000 ";
    const std::string convert = "convert -size 48x32 gradient:red-blue ";
    return {
        {"jpg JFIF", "jpg", "convert", convert + "-quality 80 out.jpg", "out.jpg"},
        // A camera's photo: an Exif segment whose thumbnail carries its own end marker.
        {"jpg Exif", "jpg", "convert",
         convert + "exif_main.jpg && convert -size 16x12 plasma:fractal -seed 3 exif_thumb.jpg", "exif_main.jpg"},
        {"png", "png", "convert", convert + "out.png", "out.png"},
        {"gif", "gif", "convert", convert + "out.gif", "out.gif"},
        {"bmp", "bmp", "convert", convert + "BMP3:out.bmp", "out.bmp"},
        {"tif", "tif", "convert", convert + "out.tif", "out.tif"},
        {"tif big-endian", "tif", "convert", convert + "-define tiff:endian=msb out_be.tif", "out_be.tif"},
        {"psd", "psd", "convert", convert + "out.psd", "out.psd"},
        {"psb (large document)", "psd", "convert", convert + "out.psb", "out.psb"},
        {"ico", "ico", "convert", convert + "-define icon:auto-resize=16,32 out.ico", "out.ico"},
        {"mp4", "mp4", "ffmpeg", video + "-pix_fmt yuv420p out.mp4", "out.mp4"},
        {"mp4 of an action camera (brand mp41)", "mp4", "ffmpeg", video + "-pix_fmt yuv420p -brand mp41 out41.mp4",
         "out41.mp4"},
        {"m4v (brand M4V)", "mp4", "ffmpeg", video + "-pix_fmt yuv420p -brand M4V out.m4v", "out.m4v"},
        {"mov", "mov", "ffmpeg", video + "out.mov", "out.mov"},
        {"3gp", "3gp", "ffmpeg",
         ff + "-f lavfi -i testsrc=duration=1:size=176x144:rate=5 -f lavfi -i sine=duration=1:sample_rate=8000 "
              "-ac 1 -c:a aac -shortest out.3gp",
         "out.3gp"},
        {"m4a", "m4a", "ffmpeg", tone + "-c:a aac out.m4a", "out.m4a"},
        {"avi", "avi", "ffmpeg", video + "out.avi", "out.avi"},
        {"wav", "wav", "ffmpeg", tone + "out.wav", "out.wav"},
        {"mkv", "mkv", "ffmpeg", video + "out.mkv", "out.mkv"},
        {"webm", "mkv", "ffmpeg", video + "-c:v libvpx -b:v 50k -deadline realtime out.webm", "out.webm"},
        {"flv", "flv", "ffmpeg", video + "out.flv", "out.flv"},
        {"mpg", "mpeg", "ffmpeg",
         ff + "-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -c:v mpeg2video -f vob out.mpg", "out.mpg"},
        {"ts", "ts", "ffmpeg", ff + "-f lavfi -i testsrc=duration=1:size=64x48:rate=25 out.ts", "out.ts"},
        {"wmv", "wmv", "ffmpeg", video + "out.wmv", "out.wmv"},
        // Windows Media audio is an ASF file; carving names every ASF file by its first row, wmv.
        {"wma", "wmv", "ffmpeg", tone + "out.wma", "out.wma"},
        {"ogg", "ogg", "ffmpeg", tone + "-c:a libvorbis out.ogg", "out.ogg"},
        {"mp3 with ID3", "mp3", "ffmpeg", tone + "-c:a libmp3lame -metadata title=carving out.mp3", "out.mp3"},
    };
}

// Replaces the APP0 segment of a JFIF file with an APP1 Exif segment that holds a small TIFF header
// and, after it, a whole second JPEG as its thumbnail.
Bytes MakeExif(const Bytes& main, const Bytes& thumbnail) {
    // Bytes 4 and 5 must exist to read the APP0 length. An empty result is reported by the caller
    // as "could not be assembled".
    if (main.size() < 20 || thumbnail.empty()) return {};
    // The big-endian length counts its own two bytes but not the marker; for 0x0010 the APP0
    // segment ends at byte 4 + 16 = 20.
    const size_t app0Length = (size_t{main[4]} << 8) | main[5];
    // Little-endian TIFF header with first-IFD offset 8, then an IFD of zero entries and a zero
    // next-IFD offset: 14 bytes.
    Bytes tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The explicit length 6 keeps both NUL bytes; a plain literal would stop at the first one.
    Bytes body = Cat({Text(std::string("Exif\0\0", 6)), tiff, thumbnail});
    // The 16-bit length field counts itself, so a body over 65533 bytes cannot be encoded.
    const size_t length = body.size() + 2;
    if (length > 0xFFFF) return {};
    Bytes app1 = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // SOI, the new APP1, then everything after APP0; the original APP0 is dropped.
    return Cat({{0xFF, 0xD8}, app1, body, Slice(main, 4 + app0Length, main.size() - 4 - app0Length)});
}

}  // namespace

// The folder and both vectors are function statics: the lambda runs only on the first call, and
// the outputs stay on disk for the whole process. A failing recipe is recorded and skipped rather
// than failing a test.
const std::vector<CarvingMedia>& CarvingMediaSet(std::vector<std::string>* skipped) {
    static TempDir folder;
    static std::vector<std::string> missing;
    static const std::vector<CarvingMedia> media = [] {
        std::vector<CarvingMedia> made;
        for (const Recipe& recipe : Recipes()) {
            if (!HaveTool(recipe.tool)) {
                missing.push_back(recipe.label + " (no " + recipe.tool + ")");
                continue;
            }
            const auto path = folder / recipe.output;
            // The cd keeps relative output names inside the folder; the parentheses keep a `&&`
            // chain such as the Exif recipe's inside that folder too.
            const std::string command = "cd '" + folder.Path().string() + "' && (" + recipe.command + ")";
            // A zero exit status alone is not trusted; the output must also exist and be
            // non-empty.
            if (Run(command) != 0 || !std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
                missing.push_back(recipe.label + " (the tool failed)");
                continue;
            }
            Bytes bytes = ReadFileBytes(path);
            if (recipe.label == "jpg Exif") bytes = MakeExif(bytes, ReadFileBytes(folder / "exif_thumb.jpg"));
            if (bytes.empty()) {
                missing.push_back(recipe.label + " (could not be assembled)");
                continue;
            }
            made.push_back(CarvingMedia{recipe.label, recipe.extension, std::move(bytes)});
        }
        return made;
    }();
    // Every call copies the skip list, not just the first.
    if (skipped != nullptr) *skipped = missing;
    return media;
}

// The pointer refers into the static vector, which is never modified after it is built, so it
// stays valid.
const CarvingMedia* FindMedia(const std::string& label) {
    for (const CarvingMedia& m : CarvingMediaSet()) {
        if (m.label == label) return &m;
    }
    return nullptr;
}

// The first sector is counted before appending. With 512-byte sectors, a 700-byte piece at sector
// N leaves a tail of 188 and gets 324 zero bytes, so the next piece starts at N+2.
uint64_t ImageBuilder::Add(const Bytes& bytes) {
    const uint64_t first = NextSector();
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    const size_t tail = m_bytes.size() % m_sectorSize;
    if (tail != 0) m_bytes.resize(m_bytes.size() + m_sectorSize - tail, 0);
    return first;
}

uint64_t ImageBuilder::AddRandom(size_t sectors, uint32_t seed) {
    return Add(RandomBytes(sectors * m_sectorSize, seed));
}

uint64_t ImageBuilder::AddZeros(size_t sectors) {
    return Add(Bytes(sectors * m_sectorSize, 0));
}

// Global carve state is reset before the engine opens so earlier tests do not leak into this one.
// The bytes are padded to whole sectors because Sweep divides the size by the sector size. EXPECT
// lets the test continue if opening fails.
CarvingImage::CarvingImage(Bytes bytes, int sectorSize) : m_bytes(std::move(bytes)), m_sectorSize(sectorSize) {
    ResetCarveState();
    const size_t size = static_cast<size_t>(sectorSize);
    if (m_bytes.size() % size != 0) m_bytes.resize(m_bytes.size() + size - m_bytes.size() % size, 0);
    m_path = m_dir / "card.img";
    WriteFileBytes(m_path, m_bytes);
    EXPECT_EQ(m_engine.OpenImage(Utf8ToUtf16(m_path.string()).c_str(), 7), 0);
}

// `end` is clamped to the sector count. Transport-stream extents are cleared so only this sweep's
// extents are seen. Sectors come from the in-memory copy, not the reader. The engine's `step` lets
// the sweep jump over a carved file; `max` guards against a zero step looping forever. `m_found`
// accumulates across sweeps.
int CarvingImage::Sweep(uint64_t first, uint64_t end) {
    const size_t size = static_cast<size_t>(m_sectorSize);
    const uint64_t total = m_bytes.size() / size;
    if (end == 0 || end > total) end = total;
    ClearTsExtentList();
    for (uint64_t sector = first; sector < end;) {
        uint64_t step = 1;
        const int rc = m_engine.TryCarveAt(m_bytes.data() + sector * size, size, sector, sector, total, -1,
                                           &m_engine.Reader(), m_sectorSize, step, m_found);
        if (rc != 0 && rc != 87) return rc;
        sector += std::max<uint64_t>(step, 1);
    }
    return 0;
}

std::vector<FoundItem> CarvingImage::Items() {
    std::vector<FoundItem> items;
    EXPECT_EQ(m_engine.ListFolder(nullptr, 0, items), 0);
    return items;
}

// The list is kept in `m_items` so the returned pointer lives until the next Item or destruction.
const FoundItem* CarvingImage::Item(const std::string& name) {
    m_items = Items();
    for (const FoundItem& item : m_items) {
        if (item.Name() == name) return &item;
    }
    return nullptr;
}

// Whatever file exists is read back even when `rc` is non-zero; a missing file gives empty bytes.
int CarvingImage::Recover(const FoundItem& item, Bytes& out) {
    const auto path = m_dir / "out" / std::string(item.Name());
    const int rc = m_engine.Recover(&item, Utf8ToUtf16(path.string()).c_str(), 0);
    out = std::filesystem::exists(path) ? ReadFileBytes(path) : Bytes{};
    return rc;
}

// Both bounds are clamped: for size 10, from 8 and count 5, two bytes are returned; a `from` past
// the end gives an empty result.
Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
    from = std::min(from, bytes.size());
    count = std::min(count, bytes.size() - from);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Writing past the end grows the buffer, leaving zero bytes in any gap.
void PutAt(Bytes& b, size_t offset, const Bytes& bytes) {
    if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

// For example, 0x01020304 is written as 01 02 03 04; PutLe32 writes 04 03 02 01.
void PutBe32(Bytes& b, size_t offset, uint32_t value) {
    PutAt(b, offset, {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

void PutLe32(Bytes& b, size_t offset, uint32_t value) {
    PutAt(b, offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

}  // namespace qm::test
