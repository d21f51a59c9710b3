// Where carved files end: end markers and their acceptance, the next header, the packet chain of a
// transport stream, header size fields with their caps, the region's end, and the formats whose own
// structure says where they end.
#include <gtest/gtest.h>

#include <filesystem>

#include "carving_fixtures.h"
#include "engines/carving/carved_length.h"
#include "platform/text.h"
#include "signatures/carve_state.h"

namespace qm::test {
namespace {

constexpr size_t kS = 512;

Bytes JfifHeaderOnly() {
    // SOI and an APP0 JFIF segment, then bytes that are no marker: no structure to follow, so the
    // end-marker rule decides.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    b.resize(kS, 0x11);
    return b;
}

Bytes GifHeaderOnly() {
    Bytes b = Text("GIF89a");
    b.resize(kS, 0x22);
    return b;
}

Bytes PngHeaderOnly() {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    b.resize(kS, 0x33);
    return b;
}

// Random bytes without `avoid`, so that no marker hides in them by chance.
Bytes RandomWithout(size_t size, uint32_t seed, uint8_t avoid) {
    Bytes b = RandomBytes(size, seed);
    for (uint8_t& byte : b) {
        if (byte == avoid) byte = static_cast<uint8_t>(avoid ^ 1);
    }
    return b;
}

int CountingProgress(void* context, int, int, int, uint64_t, uint64_t, uint64_t) {
    ++*static_cast<int*>(context);
    return 0;
}

// Crafted candidates whose end is decided by a marker, by the next header, or by parts they list.
TEST(LengthRules, CraftedFilesEndAtAnAcceptedMarkerTheNextHeaderOrTheirLastPart) {
    struct Case {
        std::string label;
        Bytes file;           // from the header sector on; the image pads it with zeros
        uint64_t expected;    // carved length
    };
    std::vector<Case> cases;
    {
        // FF D9 followed by other bytes in its sector is data, not the end; the first accepted one
        // of a later chunk ends the file.
        Bytes f = JfifHeaderOnly();
        PutAt(f, 100, {0xFF, 0xD9, 0x05});
        f = Cat({f, RandomWithout(299 * kS, 41, 0xFF)});
        PutAt(f, 200 * kS + 10, {0xFF, 0xD9, 0x07});  // not accepted: 07 follows
        PutAt(f, 210 * kS + 40, {0xFF, 0xD9});
        std::fill(f.begin() + 210 * kS + 42, f.begin() + 211 * kS, 0);
        PutAt(f, 300 * kS, PngHeaderOnly());
        cases.push_back({"jpeg end marker followed by data", f, 210 * kS + 42});
    }
    {
        // The GIF trailer lies after another file's header in the same chunk: the trailer wins.
        Bytes f = Cat({GifHeaderOnly(), RandomWithout(7 * kS, 42, 0x00)});
        PutAt(f, 3 * kS, PngHeaderOnly());
        PutAt(f, 6 * kS + 17, {0x00, 0x3B});
        std::fill(f.begin() + 6 * kS + 19, f.begin() + 7 * kS, 0);
        cases.push_back({"gif trailer after a png header in the same chunk", f, 6 * kS + 19});
    }
    {
        // Without an accepted marker the next header ends the file.
        Bytes f = Cat({PngHeaderOnly(), RandomWithout(4 * kS, 43, 0x49)});
        PutAt(f, 5 * kS, GifHeaderOnly());
        cases.push_back({"png cut at the next header", f, 5 * kS});
    }
    {
        // A "TAG" before the next header ends an MP3 whose frames cannot be followed 128 bytes on.
        Bytes f = Text("ID3");
        f.resize(10, 0);
        f.resize(kS, 0x77);
        f.resize(201 * kS, 0);
        PutAt(f, 201 * kS, PngHeaderOnly());
        cases.push_back({"mp3 without frames, cut at the png after 200 zero sectors", f, 201 * kS});
        PutAt(f, 50 * kS + 10, Text("TAG"));
        cases.push_back({"mp3 without frames, ended 128 bytes after a TAG", f, 50 * kS + 10 + 128});
    }
    {
        // An MPEG program stream whose packs go on through 10 000 sectors ends at its end code.
        Bytes pack(kS, 0);
        PutAt(pack, 0, {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
        const size_t padding = kS - 14 - 6;
        PutAt(pack, 14, {0, 0, 1, 0xBE, static_cast<uint8_t>(padding >> 8), static_cast<uint8_t>(padding)});
        std::fill(pack.begin() + 20, pack.end(), 0xFF);
        Bytes f;
        f.reserve(10001 * kS);
        for (int i = 0; i < 10000; ++i) f.insert(f.end(), pack.begin(), pack.end());
        PutAt(f, 14 + 6, {0, 0, 1, 0xBB, 0, 6, 0x80, 0, 1, 0x04, 0xE1, 0xFF});  // a system header in the first pack
        PutAt(f, 10000 * kS, {0, 0, 1, 0xB9});
        cases.push_back({"mpeg packs through 10000 sectors", f, 10000 * kS + 4});
        // The same stream with its packs damaged after the first: the end code still ends it.
        for (size_t i = 1; i < 10000; ++i) f[i * kS + 4] = 0x00;
        cases.push_back({"mpeg with damaged packs, ended by its end code", f, 10000 * kS + 4});
    }

    {
        // A compressed SWF states no length of its own: it runs to the next header.
        Bytes f = Cat({Text("CWS"), {10, 0, 0, 1, 0}, RandomWithout(9 * kS - 8, 46, 0x89)});
        PutAt(f, 9 * kS, PngHeaderOnly());
        cases.push_back({"compressed swf", f, 9 * kS});
    }
    {
        // An OpenDML AVI: the "AVIX" chunks after the first RIFF chunk belong to it.
        Bytes f = Text("RIFF");
        PutLe32(f, 4, 3 * kS - 8);
        PutAt(f, 8, Text("AVI LIST"));
        f.resize(3 * kS, 0x20);
        PutAt(f, 3 * kS, Text("RIFF"));
        PutLe32(f, 3 * kS + 4, 2 * kS + 100 - 8);
        PutAt(f, 3 * kS + 8, Text("AVIXLIST"));
        f.resize(5 * kS + 100, 0x20);
        PutAt(f, 6 * kS, PngHeaderOnly());
        cases.push_back({"avi with an AVIX part", f, 5 * kS + 100});
    }

    {
        // A camcorder stream of 192-byte packets ends with its last whole packet, not at the next header.
        Bytes f;
        for (size_t i = 0; i < 300; ++i) {
            Bytes packet(192, 0xFF);
            PutBe32(packet, 0, static_cast<uint32_t>(1000 + i * 90));
            PutAt(packet, 4, {0x47, 0x41, 0x00, static_cast<uint8_t>(0x10 | (i & 0x0F))});
            f.insert(f.end(), packet.begin(), packet.end());
        }
        PutAt(f, 8, {0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00});
        const size_t end = f.size();
        f = Cat({f, RandomWithout(4 * kS, 47, 0x47)});
        PutAt(f, (end / kS + 3) * kS, PngHeaderOnly());
        cases.push_back({"mts packet chain", f, end});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageBuilder builder;
        builder.AddRandom(2, 5);
        const uint64_t start = builder.Add(c.file);
        builder.AddZeros(4);
        CarvingImage image(builder.Data());
        uint64_t step = 1, found = 0;
        const Bytes& data = image.Data();
        ASSERT_EQ(image.Engine().TryCarveAt(data.data() + start * kS, kS, start, 0, 1, -1, &image.Reader(), kS, step,
                                            found),
                  0);
        const auto items = image.Items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].size, c.expected);
        // Files measured by a size field of their header keep a step of one: files inside them count.
        const bool sizeField = items[0].Name().ends_with(".swf") || items[0].Name().ends_with(".avi");
        EXPECT_EQ(step, sizeField ? 1 : (c.expected + kS - 1) / kS);
    }
}

TEST(LengthRules, JpegEndsInsideItsHeaderSectorOn4096ByteSectors) {
    constexpr size_t k4k = 4096;
    // Crafted: the end marker at 2998 followed by zeros up to byte 4095; nothing beyond is read.
    Bytes crafted = JfifHeaderOnly();
    crafted.resize(k4k, 0x11);
    PutAt(crafted, 2998, {0xFF, 0xD9});
    std::fill(crafted.begin() + 3000, crafted.end(), 0);
    std::vector<std::pair<std::string, Bytes>> rows = {{"crafted end marker at 2998", crafted}};
    if (const CarvingMedia* jpg = FindMedia("jpg JFIF")) rows.push_back({"real jpeg", jpg->bytes});
    for (const auto& [label, file] : rows) {
        SCOPED_TRACE(label);
        ImageBuilder builder(k4k);
        builder.AddRandom(1, 3);
        const uint64_t start = builder.Add(file);
        builder.AddRandom(3, 4);
        CarvingImage image(builder.Data(), static_cast<int>(k4k));
        int reports = 0;
        image.Engine().SetCallbacks(CountingProgress, nullptr, &reports, 90);
        ASSERT_EQ(image.Sweep(), 0);
        const FoundItem* item = image.Item(std::to_string(start) + ".jpg");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->size, label == "real jpeg" ? file.size() : 3000u);
        if (file.size() <= k4k) {
            EXPECT_EQ(reports, 0) << "a file that ends in its header sector reads nothing more";
        }
        Bytes recovered;
        EXPECT_EQ(image.Recover(*item, recovered), 0);
        EXPECT_EQ(recovered, Slice(file, 0, item->size));
    }
}

Bytes TransportStream(size_t packets) {
    Bytes out(packets * 188, 0xFF);
    for (size_t i = 0; i < packets; ++i) {
        out[i * 188] = 0x47;
        out[i * 188 + 1] = 0x41;
        out[i * 188 + 2] = 0x00;
        out[i * 188 + 3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    }
    return out;
}

TEST(LengthRules, TransportStreamEndsAtTheLastGoodPacketAndIsListed) {
    struct Case {
        std::string label;
        size_t badPacket;  // its sync byte is broken
    };
    // Packet 351 starts at byte 65988 and runs over the end of the first 64 KiB read after the
    // header sector (byte 66048): its sync byte lies in one read, its tail in the next.
    const Case cases[] = {{"broken 100 packets in", 100}, {"broken in the packet that straddles two reads", 351}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes ts = TransportStream(800);
        ts[c.badPacket * 188] = 0x00;
        ImageBuilder builder;
        builder.AddRandom(2, 9);
        const uint64_t start = builder.Add(ts);
        builder.AddRandom(2, 10);
        CarvingImage image(builder.Data());
        ASSERT_EQ(image.Sweep(0, start + 1), 0);
        const FoundItem* item = image.Item(std::to_string(start) + ".ts");
        ASSERT_NE(item, nullptr);
        const uint64_t expected = c.badPacket * 188;
        EXPECT_EQ(item->size, expected);
        const auto& extents = GetCarveState().tsExtents;
        ASSERT_EQ(extents.size(), 1u);
        EXPECT_EQ(extents[0].firstSector, start);
        EXPECT_EQ(extents[0].lastSector, start + (expected + kS - 1) / kS - 1);
    }
}

TEST(LengthRules, HeaderSizeFieldsAreCappedAndBoundedByTheRegion) {
    // A sparse 300 MiB image: large enough for the caps to show, cheap to make.
    ScopedDataHome home;
    TempDir dir;
    const auto path = dir / "big.img";
    WriteFileBytes(path, Bytes(kS, 0));
    std::filesystem::resize_file(path, 300ull << 20);
    CFileTypeRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(path.string()).c_str(), 3), 0);

    Bytes swf = Text("FWS");
    swf.resize(kS, 0);
    swf[3] = 5;
    PutLe32(swf, 4, 512u << 20);
    Bytes avi = Text("RIFF");
    PutLe32(avi, 4, 10'000'000);
    PutAt(avi, 8, Text("AVI LIST"));
    avi.resize(kS, 0);
    Bytes bmp = {'B', 'M'};
    PutLe32(bmp, 2, 0xFFFFFFF0u);
    PutLe32(bmp, 14, 40);
    bmp.resize(kS, 0);
    struct Case {
        std::string label;
        Bytes header;
        uint64_t sector;
        uint64_t expected;
    };
    const uint64_t total = (300ull << 20) / kS;
    const Case cases[] = {
        {"swf of 512 MiB capped at 256 MiB", swf, 10, 268435456},
        {"swf near the end cut at the region's end", swf, total - 100, 100 * kS},
        {"avi of 10 MB recorded with its size", avi, 1000, 10'000'008},
        {"avi near the end cut at the region's end", avi, total - 8, 8 * kS},
        {"bmp size field capped at 128 MiB", bmp, 20, 134217728},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResetCarveState();
        std::string name;
        FileTypeId id = FILE_TYPE_NONE;
        uint64_t length = 0;
        ASSERT_EQ(engine.MeasureCarvedFile(c.header.data(), kS, c.sector, 0, total, -1, 0, &engine.Reader(), kS, name,
                                           id, length),
                  0);
        EXPECT_EQ(length, c.expected);
    }
}

// Formats that state their own length end there, also when other data follows in the same sector
// and the next header lies further on: the next-header rule would have added that data to the file.
TEST(LengthRules, FormatsWithAStatedStructureEndWhereTheyEnd) {
    const char* labels[] = {"jpg JFIF", "jpg Exif", "png", "gif", "mp4", "mov", "3gp", "m4a", "mkv", "webm",
                            "flv",      "tif",      "tif big-endian", "psd", "psb (large document)", "wmv", "wma", "ogg",
                            "mpg",      "mp3 with ID3"};
    int tried = 0;
    for (const char* label : labels) {
        const CarvingMedia* m = FindMedia(label);
        if (m == nullptr) continue;
        ++tried;
        SCOPED_TRACE(label);
        ImageBuilder builder;
        builder.AddRandom(2, 21);
        // The file, then random bytes straight after it, then a PNG header three sectors on.
        Bytes file = m->bytes;
        const Bytes tail = RandomBytes(3 * kS + (kS - file.size() % kS), 22);
        const uint64_t start = builder.Add(Cat({file, tail}));
        builder.Add(PngHeaderOnly());
        CarvingImage image(builder.Data());
        ASSERT_EQ(image.Sweep(0, start + 1), 0);
        const FoundItem* item = image.Item(std::to_string(start) + "." + m->extension);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->size, file.size());
    }
    if (tried == 0) GTEST_SKIP() << "no media tools";
}

TEST(LengthRules, AFileThatRunsPastTheRegionEndsWithIt) {
    const CarvingMedia* mp4 = FindMedia("mp4");
    const CarvingMedia* mkv = FindMedia("mkv");
    if (mp4 == nullptr || mkv == nullptr) GTEST_SKIP() << "no ffmpeg";
    for (const CarvingMedia* m : {mp4, mkv}) {
        SCOPED_TRACE(m->label);
        ImageBuilder builder;
        builder.AddRandom(3, 31);
        const uint64_t start = builder.Add(Slice(m->bytes, 0, m->bytes.size() / 2));
        CarvingImage image(builder.Data());
        ASSERT_EQ(image.Sweep(), 0);
        const FoundItem* item = image.Item(std::to_string(start) + "." + m->extension);
        ASSERT_NE(item, nullptr);
        const uint64_t available = image.Data().size() - start * kS;
        EXPECT_EQ(item->size, available);
        Bytes recovered;
        EXPECT_EQ(image.Recover(*item, recovered), 0);
        EXPECT_EQ(recovered, Slice(image.Data(), start * kS, available));
    }
    // A region narrower than the image: nothing is measured past its end.
    ImageBuilder builder;
    builder.AddRandom(3, 32);
    const uint64_t start = builder.Add(mp4->bytes);
    builder.AddRandom(4, 33);
    CarvingImage image(builder.Data());
    image.Engine().SetRegion(0, start + 2);
    ASSERT_EQ(image.Sweep(0, start + 1), 0);
    const FoundItem* item = image.Item(std::to_string(start) + ".mp4");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->size, 2 * kS);
    // A header offered from outside the region is not carved.
    uint64_t step = 1, found = 0;
    EXPECT_EQ(image.Engine().TryCarveAt(mp4->bytes.data(), kS, start + 2, 0, 1, -1, &image.Reader(), kS, step, found),
              87);
    EXPECT_EQ(found, 0u);
}

// A JFIF file with one more segment after its APP0 segment.
Bytes WithSegment(const Bytes& jpeg, uint8_t marker, const Bytes& body) {
    const size_t app0End = 4 + ((size_t{jpeg[4]} << 8) | jpeg[5]);
    const size_t length = body.size() + 2;
    const Bytes segment = Cat({{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, body});
    return Cat({Slice(jpeg, 0, app0End), segment, Slice(jpeg, app0End, jpeg.size() - app0End)});
}

TEST(LengthRules, JpegKeepsItsMultiPictureImagesButNotTheNextFile) {
    const CarvingMedia* main = FindMedia("jpg JFIF");
    const CarvingMedia* exif = FindMedia("jpg Exif");
    if (main == nullptr || exif == nullptr) GTEST_SKIP() << "no ImageMagick";
    // A camera file: the APP2 "MPF" segment announces a preview image stored right after the first.
    const Bytes mpf = WithSegment(main->bytes, 0xE2, Cat({Text(std::string("MPF\0", 4)), Bytes(16, 0)}));
    const Bytes camera = Cat({mpf, exif->bytes});
    // Two separate photos, the first ending exactly at a sector boundary, the second in the next sector.
    // (a comment segment pads it: 4 bytes of marker and length, then the text)
    const Bytes first = WithSegment(main->bytes, 0xFE, Bytes((kS - (main->bytes.size() + 4) % kS) % kS, 'c'));
    ASSERT_EQ(first.size() % kS, 0u);
    struct Case {
        std::string label;
        Bytes file;
        uint64_t expected;
    };
    const Case cases[] = {
        {"multi-picture file", camera, camera.size()},
        {"a photo followed by another in the next sector", Cat({first, exif->bytes}), first.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageBuilder builder;
        builder.AddRandom(2, 51);
        const uint64_t start = builder.Add(Cat({c.file, RandomWithout(kS, 52, 0xFF)}));
        builder.AddRandom(2, 53);
        CarvingImage image(builder.Data());
        ASSERT_EQ(image.Sweep(0, start + 1), 0);
        const FoundItem* item = image.Item(std::to_string(start) + ".jpg");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->size, c.expected);
    }
}

TEST(LengthRules, OggEndsWhereTheNextStreamBegins) {
    const CarvingMedia* ogg = FindMedia("ogg");
    if (ogg == nullptr) GTEST_SKIP() << "no ffmpeg";
    // A second stream straight after the first, with no gap: its first page begins a new file.
    ImageBuilder builder;
    builder.AddRandom(2, 61);
    const uint64_t start = builder.Add(Cat({ogg->bytes, ogg->bytes}));
    builder.AddRandom(2, 62);
    CarvingImage image(builder.Data());
    ASSERT_EQ(image.Sweep(0, start + 1), 0);
    const FoundItem* item = image.Item(std::to_string(start) + ".ogg");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->size, ogg->bytes.size());
}

Bytes MidiFile(uint32_t firstTrack, uint32_t secondTrack) {
    Bytes b = Text("MThd");
    PutBe32(b, 4, 6);
    PutAt(b, 8, {0, 1, 0, 2, 0, 96});
    for (uint32_t length : {firstTrack, secondTrack}) {
        const size_t at = b.size();
        PutAt(b, at, Text("MTrk"));
        PutBe32(b, at + 4, length);
        const Bytes body = RandomBytes(length, length);
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

TEST(LengthRules, MidiSumsItsTrackChunksButEndsAtTheNextHeader) {
    struct Case {
        std::string label;
        Bytes file;
        size_t cutAt;       // a PNG header replaces the sector from here on (0: none)
        uint64_t expected;
    };
    const Bytes midi = MidiFile(700, 1500);
    const Case cases[] = {
        {"two tracks, random data after them", midi, 0, midi.size()},
        {"tracks longer than the room before the next header", MidiFile(700, 60000), 20 * kS, 20 * kS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes file = Cat({c.file, RandomWithout(kS, 44, 0x89)});
        if (c.cutAt != 0) PutAt(file, c.cutAt, PngHeaderOnly());
        ImageBuilder builder;
        builder.AddRandom(2, 45);
        const uint64_t start = builder.Add(file);
        builder.Add(PngHeaderOnly());
        CarvingImage image(builder.Data());
        ASSERT_EQ(image.Sweep(0, start + 1), 0);
        const FoundItem* item = image.Item(std::to_string(start) + ".mid");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->size, c.expected);
    }
}

TEST(LengthRules, MarkerAcceptance) {
    Bytes chunk(2 * kS, 0);
    PutAt(chunk, 2 * kS - 2, {0xFF, 0xD9});
    EXPECT_TRUE(MarkerAccepted(chunk.data(), chunk.size(), 2 * kS, kS)) << "ends at a sector boundary";
    PutAt(chunk, 100, {0xFF, 0xD9});
    EXPECT_TRUE(MarkerAccepted(chunk.data(), chunk.size(), 102, kS)) << "zeros to the end of its sector";
    chunk[kS - 1] = 1;
    EXPECT_FALSE(MarkerAccepted(chunk.data(), chunk.size(), 102, kS)) << "a non-zero byte before the sector ends";
    EXPECT_FALSE(MarkerAccepted(chunk.data(), chunk.size(), chunk.size() + 1, kS)) << "past the buffer";
}

}  // namespace
}  // namespace qm::test
