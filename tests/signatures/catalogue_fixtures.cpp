/*
 * Builds inputs for the signature catalogue tests: sector images read through a real reader,
 * byte-writing helpers, and synthetic containers such as compound files, zip archives and
 * transport streams. SectorImage writes its padded bytes to an image file in its own temporary
 * folder and opens it. AimAt then points the shared carve state at that reader and a chosen
 * sector, so the image has to outlive any carving that uses it. MediaSamples builds real files
 * once per process, by running external tools or reading installed sample files, and records each
 * sample it could not obtain. CraftedHeaders returns one-sector buffers, each holding only the
 * leading bytes of one format together with the type it should be recognised as.
 */
#include "catalogue_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/text.h"

namespace qm::test {

// The bytes are padded to whole kSector-sized sectors before anything else, so the file on disk
// and the copy kept for Sector() have the same length.
SectorImage::SectorImage(Bytes bytes) : m_bytes(PadToSectors(std::move(bytes))) {
    const auto path = m_dir / "source.img";
    WriteFileBytes(path, m_bytes);
    const int rc = m_reader.OpenImageFile(Utf8ToUtf16(path.string()));
    // A failed open is recorded as a non-fatal test failure, and construction still completes.
    EXPECT_EQ(rc, 0) << "cannot open " << path;
}

Bytes SectorImage::Sector(uint64_t sector) const {
    const size_t at = static_cast<size_t>(sector) * kSector;
    // Because the image is padded to whole sectors, a sector can never be partly inside it. Any
    // sector number at or past the sector count reads as a zero-filled sector rather than failing;
    // for example, Sector(3) on a three-sector image gives zeros.
    if (at + kSector > m_bytes.size()) return Bytes(kSector, 0);
    return Bytes(m_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 m_bytes.begin() + static_cast<std::ptrdiff_t>(at + kSector));
}

// Only the listed fields of the shared carve state are rewritten, and every other field keeps
// whatever an earlier caller left there. source stores the address of this object's reader, and
// both the candidate start and the cursor begin at the requested sector.
void SectorImage::AimAt(uint64_t sector, int tsContinuation, int mtsContinuation) {
    CarveState& state = GetCarveState();
    state.sectorSize = static_cast<int>(kSector);
    state.source = &m_reader;
    state.candidateStart = sector;
    state.cursor = sector;
    state.tsContinuation = tsContinuation;
    state.mtsContinuation = mtsContinuation;
}

void Put(Bytes& b, size_t offset, std::string_view text) {
    // The buffer grows with zero bytes when the write would run past its end, so writers can
    // target any offset in a short or empty buffer. Bytes already in range are overwritten, not
    // shifted.
    if (b.size() < offset + text.size()) b.resize(offset + text.size(), 0);
    std::memcpy(b.data() + offset, text.data(), text.size());
}

void Put(Bytes& b, size_t offset, std::initializer_list<uint8_t> bytes) {
    // Same growth rule as the text overload, for a literal byte list.
    if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

void PutU16(Bytes& b, size_t offset, uint16_t value) {
    // Little-endian, low byte first: 0x003E is stored as 3E 00.
    Put(b, offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

void PutU32(Bytes& b, size_t offset, uint32_t value) {
    Put(b, offset,
        {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
         static_cast<uint8_t>(value >> 24)});
}

void PutBe16(Bytes& b, size_t offset, uint16_t value) {
    // Big-endian counterpart: 0x1234 is stored as 12 34.
    Put(b, offset, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    // Parts are joined in the order given.
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes PadToSectors(Bytes b) {
    // Rounds the size up to a multiple of kSector and never returns less than one sector. With
    // 512-byte sectors, 700 bytes become 1024 and 1024 stays 1024. An empty input rounds to 0, and
    // max then yields one zero-filled sector.
    const size_t whole = (b.size() + kSector - 1) / kSector * kSector;
    b.resize(std::max(whole, kSector), 0);
    return b;
}

// The file is laid out as the header, then the stream sectors, then one FAT sector, then one
// directory sector. Sector numbers count from the sector after the header, so sector i starts at
// byte (i + 1) * kSector.
Bytes BuildCompoundFile(const CompoundFileLayout& layout) {
    constexpr uint32_t kEndOfChain = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
    Bytes stream = layout.streamData;
    // The stream is padded to at least 4096 bytes, the mini stream cutoff written at offset 56.
    // The stream therefore never falls below the cutoff, and it is reached through the regular FAT
    // chain rather than a mini stream. For example, 100 bytes become 4096 (8 sectors), and 5000
    // bytes become 5120 (10 sectors).
    stream.resize(std::max<size_t>(4096, (stream.size() + kSector - 1) / kSector * kSector), 0);
    const auto streamSectors = static_cast<uint32_t>(stream.size() / kSector);
    // The FAT sector follows the stream directly and the directory follows the FAT: with 8 stream
    // sectors the FAT is sector 8 and the directory is sector 9.
    const uint32_t fatAt = streamSectors;
    const uint32_t directoryAt = streamSectors + 1;

    Bytes header(kSector, 0);
    Put(header, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    PutU16(header, 24, 0x003E);  // minor version
    PutU16(header, 26, 0x0003);  // major version 3: 512-byte sectors
    PutU16(header, 28, 0xFFFE);  // byte order
    PutU16(header, 30, 9);       // sector shift
    PutU16(header, 32, 6);       // mini sector shift
    // There is only one FAT sector, and it maps kSector / 4 sectors. The stream sectors plus the
    // FAT and directory sectors must fit within that count.
    PutU32(header, 44, 1);       // FAT sectors
    PutU32(header, 48, directoryAt);
    PutU32(header, 56, 4096);  // mini stream cutoff
    // Offsets 60 and 68 start the mini FAT and DIFAT chains, and end-of-chain says the file has
    // neither.
    PutU32(header, 60, kEndOfChain);
    PutU32(header, 68, kEndOfChain);
    // Of the header's 109 FAT-location slots, only the first is used, pointing at fatAt; the rest
    // are marked free.
    for (size_t i = 0; i < 109; ++i) PutU32(header, 76 + 4 * i, i == 0 ? fatAt : kFree);

    Bytes fat(kSector, 0);
    for (uint32_t i = 0; i < kSector / 4; ++i) {
        uint32_t value = kFree;
        // The branch order matters. The stream tests come first, and because fatAt equals
        // streamSectors, the FAT and directory indices can never match them. Traced with 8 stream
        // sectors: entries 0 to 6 point to the next sector, 7 ends the chain, 8 is marked as a FAT
        // sector, 9 is a one-sector directory chain, and everything after that is free.
        if (i + 1 < streamSectors)
            value = i + 1;
        else if (i + 1 == streamSectors)
            value = kEndOfChain;
        else if (i == fatAt)
            value = kFatSector;
        else if (i == directoryAt)
            value = kEndOfChain;
        PutU32(fat, 4 * i, value);
    }

    // The directory sector holds four 128-byte entries: the root, the single stream and two empty
    // entries, which together fill the sector.
    Bytes directory(kSector, 0);
    auto entry = [&](size_t index, std::u16string_view name, uint8_t type, uint32_t child, uint32_t start,
                     uint64_t size) {
        const size_t at = index * 128;
        // Names are written as UTF-16 and capped at 31 code units. The length at offset 64 counts
        // bytes including the terminator, so "Root Entry" with 10 units gives 22. For an empty
        // name the length stays zero.
        for (size_t i = 0; i < name.size() && i < 31; ++i) PutU16(directory, at + 2 * i, name[i]);
        if (!name.empty()) PutU16(directory, at + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
        directory[at + 66] = type;
        directory[at + 67] = 1;  // black
        // Neither entry has left or right siblings, so the tree is just the root with its one
        // child.
        PutU32(directory, at + 68, kFree);
        PutU32(directory, at + 72, kFree);
        PutU32(directory, at + 76, child);
        PutU32(directory, at + 116, start);
        // Only the low 32 bits of the size are stored at offset 120.
        PutU32(directory, at + 120, static_cast<uint32_t>(size));
    };
    // The root entry, of type 5, has entry 1 as its only child. Its start of end-of-chain and size
    // of 0 mean no mini stream exists.
    entry(0, u"Root Entry", 5, 1, kEndOfChain, 0);
    // Entry 0 begins at byte 0 of the directory, so offset 80 is the root entry's class id field.
    std::copy(layout.rootClassId.begin(), layout.rootClassId.end(), directory.begin() + 80);
    // The stream entry starts at sector 0 and records the unpadded data size, so a reader sees the
    // exact length while the FAT chain covers the padded sectors.
    entry(1, layout.streamName, 2, kFree, 0, layout.streamData.size());
    entry(2, u"", 0, kFree, 0, 0);
    entry(3, u"", 0, kFree, 0, 0);

    // The concatenation order is exactly the sector numbering assumed above.
    return Concat({header, stream, fat, directory});
}

namespace {

// Standard reflected CRC-32 as zip stores it: polynomial 0xEDB88320, an all-ones start value and a
// final inversion. The expression 0 - (crc & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is XORed in without a branch.
uint32_t Crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

}  // namespace

// The header is 30 fixed bytes followed by the name and then the data. The compression method at
// offset 8 stays zero (stored), which is why the compressed and uncompressed sizes at offsets 18
// and 22 are both the data length.
Bytes ZipLocalHeader(std::string_view name, const Bytes& data) {
    const auto size = static_cast<uint32_t>(data.size());
    Bytes local(30, 0);
    Put(local, 0, {'P', 'K', 3, 4});
    PutU16(local, 4, 20);
    PutU32(local, 14, Crc32(data));
    PutU32(local, 18, size);
    PutU32(local, 22, size);
    PutU16(local, 26, static_cast<uint16_t>(name.size()));
    Put(local, 30, name);
    local.insert(local.end(), data.begin(), data.end());
    return local;
}

// The record is 46 fixed bytes followed by the name. Offset 42 holds the local header's position,
// which BuildZip passes in, and the CRC and sizes match the local header.
Bytes ZipCentralHeader(std::string_view name, const Bytes& data, uint32_t localOffset) {
    const auto size = static_cast<uint32_t>(data.size());
    Bytes record(46, 0);
    Put(record, 0, {'P', 'K', 1, 2});
    PutU16(record, 4, 20);
    PutU16(record, 6, 20);
    PutU32(record, 16, Crc32(data));
    PutU32(record, 20, size);
    PutU32(record, 24, size);
    PutU16(record, 28, static_cast<uint16_t>(name.size()));
    PutU32(record, 42, localOffset);
    Put(record, 46, name);
    return record;
}

// The entry count goes into both the this-disk and total fields, so the archive reads as a
// single-disk archive.
Bytes ZipEndRecord(uint16_t entries, uint32_t centralSize, uint32_t centralOffset) {
    Bytes end(22, 0);
    Put(end, 0, {'P', 'K', 5, 6});
    PutU16(end, 8, entries);
    PutU16(end, 10, entries);
    PutU32(end, 12, centralSize);
    PutU32(end, 16, centralOffset);
    return end;
}

// Each local header is placed at the current end of the output, and that position becomes its
// central record's offset. The central directory follows all the local entries, and the end record
// comes last. For entries "a" (3 bytes) and "b" (4 bytes): a starts at 0 and takes 34 bytes, b
// starts at 34 and takes 35, and the central directory starts at 69.
Bytes BuildZip(const std::vector<ZipEntry>& entries) {
    Bytes out;
    Bytes central;
    for (const ZipEntry& e : entries) {
        const auto offset = static_cast<uint32_t>(out.size());
        const Bytes local = ZipLocalHeader(e.name, e.data);
        out.insert(out.end(), local.begin(), local.end());
        const Bytes record = ZipCentralHeader(e.name, e.data, offset);
        central.insert(central.end(), record.begin(), record.end());
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    // The entry count is narrowed to 16 bits, the width of the end record's fields.
    const Bytes end = ZipEndRecord(static_cast<uint16_t>(entries.size()),
                                   static_cast<uint32_t>(central.size()), centralOffset);
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Builds count 188-byte packets filled with 0xFF apart from each 4-byte header, and a count of
// zero gives an empty buffer. Byte 0 is the 0x47 sync byte. Byte 3 has 0x10 in its high nibble and
// a continuity counter in its low nibble that wraps after 15, so packet 17 gets 0x11.
Bytes BuildTransportStream(size_t count) {
    Bytes out(count * 188, 0xFF);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * 188;
        out[at] = 0x47;
        out[at + 1] = 0x41;  // payload unit start, PID 0x100
        out[at + 2] = 0x00;
        out[at + 3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    }
    return out;
}

namespace {

struct Recipe {
    std::string label;
    std::string extension;
    FileTypeId expected;
    std::string tool;     // must be on PATH ("" for files already present)
    std::string command;  // run in the sample folder, writes `output`; "" when `output` exists already
    std::string output;
};

// A one-second 64x48 test pattern at 5 frames per second, shared by most of the video recipes.
constexpr const char* kLavfiVideo = "-f lavfi -i testsrc=duration=1:size=64x48:rate=5";
// Recipes with an empty command read their output path directly from under this folder.
constexpr const char* kOriginals = "/usr/share/forensics-samples/original-files/";

std::vector<Recipe> Recipes() {
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string video = ff + kLavfiVideo;
    const std::string convert = "convert -size 40x30 gradient:red-blue ";
    const std::string originals = kOriginals;
    // The single quotes around [Content_Types].xml stop the shell from treating the brackets as a
    // glob. The package recipes cd into their folder first so the archive paths have no folder
    // prefix.
    return {
        {"ffmpeg mp4", "mp4", FILE_TYPE_MP4, "ffmpeg", video + " -pix_fmt yuv420p out.mp4", "out.mp4"},
        {"ffmpeg mp4 brand mp41", "mp4", FILE_TYPE_MP4, "ffmpeg", video + " -pix_fmt yuv420p -brand mp41 out41.mp4",
         "out41.mp4"},
        {"ffmpeg m4v", "mp4", FILE_TYPE_MP4, "ffmpeg", video + " -pix_fmt yuv420p -brand M4V out.m4v", "out.m4v"},
        {"ffmpeg mov", "mov", FILE_TYPE_MOV, "ffmpeg", video + " out.mov", "out.mov"},
        {"ffmpeg 3gp", "3gp", FILE_TYPE_3GP, "ffmpeg",
         ff + "-f lavfi -i testsrc=duration=1:size=176x144:rate=5 -f lavfi -i "
              "sine=duration=1:sample_rate=8000 "
              "-ac 1 -c:a aac -shortest out.3gp",
         "out.3gp"},
        {"ffmpeg avi", "avi", FILE_TYPE_AVI, "ffmpeg", video + " out.avi", "out.avi"},
        {"ffmpeg wav", "wav", FILE_TYPE_WAV, "ffmpeg", ff + "-f lavfi -i sine=duration=1 out.wav", "out.wav"},
        {"ffmpeg mkv", "mkv", FILE_TYPE_MKV, "ffmpeg", video + " out.mkv", "out.mkv"},
        {"ffmpeg flv", "flv", FILE_TYPE_FLV, "ffmpeg", video + " out.flv", "out.flv"},
        {"ffmpeg mpeg program stream", "mpg", FILE_TYPE_MPEG, "ffmpeg",
         ff + "-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -c:v mpeg2video -f vob out.mpg", "out.mpg"},
        {"ffmpeg transport stream", "ts", FILE_TYPE_TS, "ffmpeg",
         ff + "-f lavfi -i testsrc=duration=2:size=64x48:rate=25 out.ts", "out.ts"},
        {"ffmpeg wmv", "wmv", FILE_TYPE_WMV, "ffmpeg", video + " out.wmv", "out.wmv"},
        {"ffmpeg asf audio", "asf", FILE_TYPE_WMV, "ffmpeg",
         ff + "-f lavfi -i sine=duration=1 -f asf out.asf", "out.asf"},
        {"ffmpeg m4a", "m4a", FILE_TYPE_M4A, "ffmpeg", ff + "-f lavfi -i sine=duration=1 -c:a aac out.m4a", "out.m4a"},
        {"ffmpeg ogg vorbis", "ogg", FILE_TYPE_OGG, "ffmpeg",
         ff + "-f lavfi -i sine=duration=1 -c:a libvorbis out.ogg", "out.ogg"},
        {"ffmpeg mp3 with ID3", "mp3", FILE_TYPE_MP3, "ffmpeg", ff + "-f lavfi -i sine=duration=1 out.mp3",
         "out.mp3"},
        {"ImageMagick jpg (JFIF)", "jpg", FILE_TYPE_JPG, "convert", convert + "out.jpg", "out.jpg"},
        {"ImageMagick png", "png", FILE_TYPE_PNG, "convert", convert + "out.png", "out.png"},
        {"ImageMagick gif", "gif", FILE_TYPE_GIF, "convert", convert + "out.gif", "out.gif"},
        {"ImageMagick bmp (BITMAPINFOHEADER)", "bmp", FILE_TYPE_BMP, "convert", convert + "BMP3:out.bmp",
         "out.bmp"},
        {"ImageMagick tif", "tif", FILE_TYPE_TIF, "convert", convert + "out.tif", "out.tif"},
        {"ImageMagick psd", "psd", FILE_TYPE_PSD, "convert", convert + "out.psd", "out.psd"},
        {"ImageMagick ico (two images)", "ico", FILE_TYPE_ICO, "convert",
         convert + "-define icon:auto-resize=16,32 out.ico", "out.ico"},
        {"zip of text files", "zip", FILE_TYPE_ZIP, "zip",
         "mkdir -p plain && printf 'alpha\\n' > plain/a.txt && printf 'beta\\n' > plain/b.txt && "
         "zip -q -X plain.zip plain/a.txt plain/b.txt",
         "plain.zip"},
        {"zip package with word/", "docx", FILE_TYPE_DOCX, "zip",
         "mkdir -p w/word && printf '<Types/>' > 'w/[Content_Types].xml' && printf '<doc/>' > "
         "w/word/document.xml "
         "&& cd w && zip -q -X ../w.docx '[Content_Types].xml' word/document.xml",
         "w.docx"},
        {"zip package with xl/", "xlsx", FILE_TYPE_XLSX, "zip",
         "mkdir -p x/xl && printf '<Types/>' > 'x/[Content_Types].xml' && printf '<wb/>' > x/xl/workbook.xml "
         "&& cd x && zip -q -X ../x.xlsx '[Content_Types].xml' xl/workbook.xml",
         "x.xlsx"},
        {"zip package with ppt/", "pptx", FILE_TYPE_PPTX, "zip",
         "mkdir -p p/ppt && printf '<Types/>' > 'p/[Content_Types].xml' && printf '<p/>' > "
         "p/ppt/presentation.xml "
         "&& cd p && zip -q -X ../p.pptx '[Content_Types].xml' ppt/presentation.xml",
         "p.pptx"},
        {"gzip -9", "gz", FILE_TYPE_GZ, "gzip", "printf 'some text\\n' > g.txt && gzip -9 -c g.txt > g.gz",
         "g.gz"},
        {"sqlite3 database", "db", FILE_TYPE_DB, "sqlite3",
         "sqlite3 s.db 'create table t(x); insert into t values(1);'", "s.db"},
        {"forensics Exif jpg", "jpg", FILE_TYPE_JPG, "", "", originals + "pic1/IMG_20200827_231612.jpg"},
        {"forensics JFIF JPG (upper-case extension)", "JPG", FILE_TYPE_JPG, "", "",
         originals + "pic1/IMG_1054.JPG"},
        {"forensics png", "png", FILE_TYPE_PNG, "", "", originals + "pic1/debian.png"},
        {"forensics mp3 (ID3 flags 40)", "mp3", FILE_TYPE_MP3, "", "", originals + "audio1/debian.mp3"},
        {"forensics wav", "wav", FILE_TYPE_WAV, "", "", originals + "audio1/debian.wav"},
        {"forensics avi", "avi", FILE_TYPE_AVI, "", "", originals + "movie2/movie-hello.avi"},
        {"forensics mp4 (isom)", "mp4", FILE_TYPE_MP4, "", "", originals + "movie2/movie-hello.mp4"},
        {"forensics mp4 (mp42)", "mp4", FILE_TYPE_MP4, "", "", originals + "movie1/VID_20191220_170832.mp4"},
        {"forensics mpeg", "mpeg", FILE_TYPE_MPEG, "", "", originals + "movie2/movie-hello.mpeg"},
        {"forensics docx", "docx", FILE_TYPE_DOCX, "", "", originals + "text1/a-text.docx"},
        {"forensics odt (a plain zip here)", "zip", FILE_TYPE_ZIP, "", "", originals + "text1/a-text.odt"},
        {"forensics pdf", "pdf", FILE_TYPE_PDF, "", "", originals + "text1/a-text.pdf"},
    };
}

}  // namespace

// The samples are built on the first call only, through the static lambda. folder and missing are
// declared before samples, so they already exist while the lambda runs, and the generated files
// stay on disk until the program exits.
const std::vector<MediaSample>& MediaSamples(std::vector<std::string>* skipped) {
    static TempDir folder;
    static std::vector<std::string> missing;
    static const std::vector<MediaSample> samples = [] {
        std::vector<MediaSample> made;
        for (const Recipe& recipe : Recipes()) {
            // A recipe is skipped with a reason when its tool is absent, and recipes with an empty
            // tool are never checked.
            if (!recipe.tool.empty() && !HaveTool(recipe.tool)) {
                missing.push_back(recipe.label + " (no " + recipe.tool + ")");
                continue;
            }
            // For installed files, the output is already a full path and is used as it is.
            std::filesystem::path path = recipe.output;
            if (!recipe.command.empty()) {
                path = folder / recipe.output;
                // Run() sends the command's output away, so the recipe's own redirections go in a subshell.
                const std::string command = "cd '" + folder.Path().string() + "' && (" + recipe.command + ")";
                // A generated sample counts only if the command exits with zero and leaves a
                // non-empty output file.
                if (Run(command) != 0 || !std::filesystem::exists(path) ||
                    std::filesystem::file_size(path) == 0) {
                    missing.push_back(recipe.label + " (the tool failed)");
                    continue;
                }
            } else if (!std::filesystem::exists(path)) {
                missing.push_back(recipe.label + " (not installed)");
                continue;
            }
            made.push_back(MediaSample{recipe.label, recipe.extension, recipe.expected, ReadFileBytes(path)});
        }
        // No tool writes compound documents here; this one is built field by field.
        CompoundFileLayout word;
        // The 4096-byte stream is exactly the minimum BuildCompoundFile pads to, so it fills 8
        // sectors with no padding. Only its first two bytes are set, and rootClassId keeps its
        // default.
        word.streamName = u"WordDocument";
        word.streamData = Bytes(4096, 0);
        word.streamData[0] = 0xEC;
        word.streamData[1] = 0xA5;
        // This entry is appended whatever tools are present, so the sample list is never empty.
        made.push_back(MediaSample{"compound file with a WordDocument stream", "doc", FILE_TYPE_FLA,
                                   BuildCompoundFile(word)});
        return made;
    }();
    // The caller's vector is replaced on every call, not appended to.
    if (skipped != nullptr) *skipped = missing;
    return samples;
}

// Builds a fresh list on each call. Every writer runs on a zero-filled sector, and minimum is
// passed through unchanged into the result.
std::vector<CraftedHeader> CraftedHeaders() {
    struct HeaderRecipe {
        std::string label;
        FileTypeId expected;
        size_t minimum;
        std::function<void(Bytes&)> write;
    };
    const std::vector<HeaderRecipe> headerRecipes = {
        {"mpeg pack + system header", FILE_TYPE_MPEG, 16,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0xBA, 0, 0, 1, 0xBB});
         }},
        {"mpeg sequence + GOP header", FILE_TYPE_MPEG, 16,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0xB3});
             Put(b, 12, {0, 0, 1, 0xB8});
         }},
        {"mp4 isom", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypisom"); }},
        {"mp4 mp42", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypmp42"); }},
        {"mp4 mp41 (action camera)", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypmp41"); }},
        {"mp4 avc1", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypavc1"); }},
        {"mp4 M4V (iTunes video)", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypM4V "); }},
        {"mp4 XAVC (Sony camera)", FILE_TYPE_MP4, 32, [](Bytes& b) { Put(b, 4, "ftypXAVC"); }},
        {"rmvb", FILE_TYPE_RMVB, 4, [](Bytes& b) { Put(b, 0, ".RMF"); }},
        {"asf", FILE_TYPE_WMV, 24,
         [](Bytes& b) {
             Put(b, 0,
                 {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE,
                  0x6C});
         }},
        {"swf compressed v10", FILE_TYPE_SWF, 8,
         [](Bytes& b) {
             Put(b, 0, {'C', 'W', 'S', 10});
         }},
        {"swf plain v5", FILE_TYPE_SWF, 8,
         [](Bytes& b) {
             Put(b, 0, {'F', 'W', 'S', 5});
         }},
        {"avi", FILE_TYPE_AVI, 16,
         [](Bytes& b) {
             Put(b, 0, "RIFF");
             Put(b, 8, "AVI LIST");
         }},
        {"flv", FILE_TYPE_FLV, 16,
         [](Bytes& b) {
             Put(b, 0, {'F', 'L', 'V', 1, 5, 0, 0, 0, 9});
         }},
        {"3gp", FILE_TYPE_3GP, 32, [](Bytes& b) { Put(b, 4, "ftyp3gp5"); }},
        {"mkv", FILE_TYPE_MKV, 16,
         [](Bytes& b) {
             Put(b, 0, {0x1A, 0x45, 0xDF, 0xA3});
         }},
        {"mts PAT packet", FILE_TYPE_MTS, 16,
         [](Bytes& b) {
             Put(b, 0,
                 {0x12, 0x34, 0x56, 0x78, 0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1,
                  0x00});
         }},
        {"mxf", FILE_TYPE_MXF, 16,
         [](Bytes& b) {
             Put(b, 0,
                 {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04,
                  0x00});
         }},
        {"mp3 ID3v2.3", FILE_TYPE_MP3, 10,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0, 0, 0, 0, 0x10, 0x7F});
         }},
        {"mp3 ID3 experimental flag 20", FILE_TYPE_MP3, 10,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0, 0x20, 0, 0, 1, 0});
         }},
        {"midi", FILE_TYPE_MID, 18,
         [](Bytes& b) {
             Put(b, 0, {'M', 'T', 'h', 'd', 0, 0, 0, 6});
             Put(b, 14, "MTrk");
         }},
        {"ape", FILE_TYPE_APE, 4, [](Bytes& b) { Put(b, 0, "MAC "); }},
        {"wav", FILE_TYPE_WAV, 16,
         [](Bytes& b) {
             Put(b, 0, "RIFF");
             Put(b, 8, "WAVEfmt ");
         }},
        {"mov moov", FILE_TYPE_MOV, 16, [](Bytes& b) { Put(b, 0, "moov"); }},
        {"mov ftyp qt", FILE_TYPE_MOV, 16, [](Bytes& b) { Put(b, 4, "ftypqt  "); }},
        {"mp2", FILE_TYPE_MP2, 4,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xFD, 0xE4, 0x00});
         }},
        {"mmf", FILE_TYPE_MMF, 4, [](Bytes& b) { Put(b, 0, "MMMD"); }},
        {"compound file (fla)", FILE_TYPE_FLA, 16,
         [](Bytes& b) {
             Put(b, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
         }},
        {"gif87a", FILE_TYPE_GIF, 8, [](Bytes& b) { Put(b, 0, "GIF87a"); }},
        {"bmp", FILE_TYPE_BMP, 40,
         [](Bytes& b) {
             Put(b, 0, "BM");
             PutU32(b, 14, 40);
         }},
        {"bmp BA", FILE_TYPE_BMP, 40,
         [](Bytes& b) {
             Put(b, 0, "BA");
             PutU32(b, 14, 40);
         }},
        {"jpg JFIF", FILE_TYPE_JPG, 16,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16});
             Put(b, 6, "JFIF");
         }},
        {"jpg Exif", FILE_TYPE_JPG, 16,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xE1, 0, 16});
             Put(b, 6, "Exif");
         }},
        {"png", FILE_TYPE_PNG, 8,
         [](Bytes& b) {
             Put(b, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
         }},
        {"psd", FILE_TYPE_PSD, 40, [](Bytes& b) { Put(b, 0, "8BPS"); }},
        {"tif big-endian", FILE_TYPE_TIF, 4,
         [](Bytes& b) {
             Put(b, 0, {'M', 'M', 0, 0x2A});
         }},
        {"tif little-endian", FILE_TYPE_TIF, 4,
         [](Bytes& b) {
             Put(b, 0, {'I', 'I', 0x2A, 0});
         }},
        {"ico one image", FILE_TYPE_ICO, 22,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0, 1, 0, 16, 16});
             PutU32(b, 14, 0x468);
             PutU32(b, 18, 22);
         }},
        {"pdf", FILE_TYPE_PDF, 5, [](Bytes& b) { Put(b, 0, "%PDF-1.7"); }},
        {"gz", FILE_TYPE_GZ, 16,
         [](Bytes& b) {
             Put(b, 0, {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03});
         }},
        {"gz OS unknown (FF)", FILE_TYPE_GZ, 16,
         [](Bytes& b) {
             Put(b, 0, {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0x04, 0xFF});
         }},
        {"7z", FILE_TYPE_7Z, 5,
         [](Bytes& b) {
             Put(b, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C});
         }},
        {"zip (no sector source behind it)", FILE_TYPE_ZIP, 48,
         [](Bytes& b) {
             Put(b, 0, {'P', 'K', 3, 4});
         }},
        {"rar", FILE_TYPE_RAR, 7,
         [](Bytes& b) {
             Put(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00});
         }},
        {"cab", FILE_TYPE_CAB, 36, [](Bytes& b) { Put(b, 0, "MSCF"); }},
        {"exe", FILE_TYPE_EXE, 512,
         [](Bytes& b) {
             Put(b, 0, "MZ");
             // The value at offset 60 points to the PE signature at 128. The 16-bit field written
             // 22 bytes past the signature, at 150, carries the flags that separate the exe, dll
             // and sys cases.
             PutU32(b, 60, 128);
             Put(b, 128, {'P', 'E', 0, 0});
             PutU16(b, 150, 0x0102);
         }},
        {"dll", FILE_TYPE_DLL, 512,
         [](Bytes& b) {
             Put(b, 0, "MZ");
             // Same layout as the exe case with the signature at 200, so the flags field sits at
             // 222.
             PutU32(b, 60, 200);
             Put(b, 200, {'P', 'E', 0, 0});
             PutU16(b, 222, 0x2102);
         }},
        {"sys (system bit wins over dll)", FILE_TYPE_SYS, 512,
         [](Bytes& b) {
             Put(b, 0, "MZ");
             // With the signature at 487, the flags field lands at 509 and its second byte is byte
             // 511, the last one in the sector.
             PutU32(b, 60, 487);
             Put(b, 487, {'P', 'E', 0, 0});
             PutU16(b, 509, 0x3002);
         }},
        {"gho", FILE_TYPE_GHO, 4,
         [](Bytes& b) {
             Put(b, 0, {0xFE, 0xEF, 0, 0});
         }},
        {"sqlite", FILE_TYPE_DB, 16, [](Bytes& b) { Put(b, 0, std::string_view("SQLite format 3\0", 16)); }},
        {"dbx", FILE_TYPE_DBX, 16,
         [](Bytes& b) {
             Put(b, 0, {0xCF, 0xAD, 0x12, 0xFE});
         }},
        {"pst", FILE_TYPE_PST, 16,
         [](Bytes& b) {
             Put(b, 0, "!BDN");
             Put(b, 8, "SM");
         }},
        {"ttf one table", FILE_TYPE_TTF, 32,
         [](Bytes& b) {
             Put(b, 0, {0, 1, 0, 0, 0, 1, 0, 16, 0, 1, 0, 1});
             Put(b, 12, "head");
             Put(b, 28, {0, 1, 0, 0});
         }},
        {"m4a", FILE_TYPE_M4A, 32, [](Bytes& b) { Put(b, 4, "ftypM4A "); }},
        {"ogg first page", FILE_TYPE_OGG, 28,
         [](Bytes& b) {
             Put(b, 0, {'O', 'g', 'g', 'S', 0, 0x02});
             Put(b, 26, {1, 30});
         }},
    };
    std::vector<CraftedHeader> out;
    for (const HeaderRecipe& recipe : headerRecipes) {
        Bytes sector(kSector, 0);
        recipe.write(sector);
        // Cuts off anything a writer put past the sector and keeps the buffer at exactly kSector
        // bytes. Every writer here stays inside, the last byte reached being 511 in the sys case.
        sector.resize(kSector);
        out.push_back(CraftedHeader{recipe.label, recipe.expected, recipe.minimum, sector});
    }
    return out;
}

}  // namespace qm::test
