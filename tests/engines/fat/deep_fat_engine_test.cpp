// The deep FAT engine on small regions built sector by sector: what it learns from folder starts, how
// it joins long names across sectors, and how it answers calls made out of order.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "deep_fat_sweep.h"
#include "engines/fat/professional_fat_recovery.h"
#include "formats/fat_builders.h"
#include "fat_image.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::Bytes;
using test::Concat;
using test::ShortEntry;

constexpr size_t kSector = 512;

// The first sector of a folder that starts at `cluster` inside the folder at `parent`.
Bytes DotPair(uint32_t cluster, uint32_t parent = 0) {
    test::ShortEntryFields dot;
    dot.name11 = ".          ";
    dot.attributes = 0x10;
    dot.size = 0;
    dot.clusterLow = static_cast<uint16_t>(cluster);
    dot.clusterHigh = static_cast<uint16_t>(cluster >> 16);
    test::ShortEntryFields dotDot = dot;
    dotDot.name11 = "..         ";
    dotDot.clusterLow = static_cast<uint16_t>(parent);
    dotDot.clusterHigh = static_cast<uint16_t>(parent >> 16);
    return Concat({ShortEntry(dot), ShortEntry(dotDot)});
}

// A FAT16 boot sector: 4 reserved sectors, 2 FATs of 16 sectors, a root of 512 entries at sector 36,
// data at sector 68, 4 sectors per cluster, 4096 sectors.
Bytes SmallFat16Boot() {
    test::FatBootParams boot;
    boot.sectorsPerCluster = 4;
    boot.reservedSectors = 4;
    boot.sectorsPerFat16 = 16;
    boot.totalSectors16 = 4096;
    boot.totalSectors32 = 0;
    return test::FatBootSector(boot);
}

// A region of zero sectors with chosen sectors filled in, written to an image file.
// The image is sparse: regions reach past cluster 65535.
class Region {
public:
    explicit Region(uint64_t sectors) : m_sectors(sectors) {}
    void Put(uint64_t sector, const Bytes& bytes) { m_puts[sector] = bytes; }
    std::u16string Write(const fs::path& path) const {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& [sector, bytes] : m_puts) {
                out.seekp(static_cast<std::streamoff>(sector * kSector));
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
        }
        fs::resize_file(path, m_sectors * kSector);
        return Utf8ToUtf16(path.string());
    }

private:
    uint64_t m_sectors;
    std::map<uint64_t, Bytes> m_puts;
};

class DeepFatEngine : public ::testing::Test {
protected:
    // Every item listed from the root, by path ("split/Name.txt"; folders end in '/').
    static std::map<std::string, FoundItem> Listed(CProfessionalFatRecovery& engine) {
        std::map<std::string, FoundItem> listed;
        for (const test::FoundEntry& entry : test::WalkTree(engine)) {
            listed[entry.FullName() + (entry.item.isFolder != 0 ? "/" : "")] = entry.item;
        }
        return listed;
    }

    test::ScopedDataHome m_dataHome;
    test::TempDir m_dir;
};

// Two folder starts of one volume lie (cluster distance) x (sectors per cluster) apart; the data area
// is where cluster 2 would start.
TEST_F(DeepFatEngine, LearnsGeometryOnlyFromPairsThatOneVolumeCanHold) {
    struct Start {
        uint32_t cluster;
        uint64_t sector;
    };
    const struct {
        const char* label;
        std::vector<Start> starts;
        std::vector<FatGeometry> expected;  // sectors per cluster and data start (from the region start)
    } cases[] = {
        {"clusters 10 and 20 at sectors 10000 and 10080", {{10, 10000}, {20, 10080}}, {{8, 9936, 0, 32}}},
        {"the same pair met in the other order", {{20, 10080}, {10, 10000}}, {{8, 9936, 0, 32}}},
        {"a third start explained by the learned geometry", {{10, 10000}, {20, 10080}, {15, 10040}},
         {{8, 9936, 0, 32}}},
        {"clusters 10 and 13 thirty sectors apart", {{10, 10000}, {13, 10030}}, {}},
        {"the larger cluster at the smaller sector", {{10, 10080}, {20, 10000}}, {}},
        {"one cluster at two places", {{10, 10000}, {10, 10080}}, {}},
        {"256 sectors per cluster", {{10, 8000}, {11, 8256}}, {}},
        {"a data area that would begin before the region", {{1000, 100}, {1001, 108}}, {}},
        {"a later start pairs with the first earlier one that fits", {{10, 10000}, {13, 10030}, {14, 10032}},
         {{8, 9936, 0, 32}}},
        {"a start beside an unpaired one", {{13, 10030}, {14, 10032}}, {{2, 10008, 0, 32}}},
    };
    for (const auto& c : cases) {
        Region region(10200);
        for (const Start& start : c.starts) region.Put(start.sector, DotPair(start.cluster));
        CProfessionalFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(region.Write(m_dir / "region.img").c_str(), 0), 0) << c.label;
        ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16((m_dir / "region.img").string())), 0) << c.label;
        EXPECT_EQ(engine.Geometries(), c.expected) << c.label;
    }
}

// The small FAT16 volume: folder "SPLIT" at cluster 5 (sectors 80-83) holds short-named files and one
// long name whose entries run from one of its sectors into the next sector, or, when the run ends with
// the cluster, into the folder's next cluster elsewhere.
struct SplitCase {
    const char* label;
    size_t entriesBefore;   // long-name entries in the first sector (the rest and the short entry follow)
    bool deleted;           // the file was deleted: its entries carry 0xE5
    bool bootSector;        // false: the boot sector is gone and folder starts teach the geometry
    uint64_t firstSector;   // where the name begins (80: the folder's first sector)
    uint64_t nextSector;    // where it goes on
};

TEST_F(DeepFatEngine, JoinsALongNameSplitAcrossTwoSectors) {
    const std::u16string longName = u"A long name that crosses a sector end.txt";
    const std::string shortName = "ALONGN~1TXT";
    const SplitCase cases[] = {
        {"short entry opens the next sector", 4, false, true, 80, 81},
        {"deleted short entry opens the next sector", 4, true, true, 80, 81},
        {"long-name entries on both sides", 2, false, true, 80, 81},
        {"deleted, long-name entries on both sides", 2, true, true, 80, 81},
        {"geometry learned, short entry opens the next sector", 4, false, false, 80, 81},
        {"short entry opens the folder's next cluster", 4, false, true, 83, 200},
        {"deleted short entry opens the folder's next cluster", 4, true, true, 83, 200},
    };
    for (const SplitCase& c : cases) {
        Region region(4096);
        if (c.bootSector) region.Put(0, SmallFat16Boot());
        region.Put(36, Concat({ShortEntry("SPLIT      ", 0x10, 0, 5), ShortEntry("OTHER      ", 0x10, 0, 9)}));
        // A second folder start lets the geometry be learned when the boot sector is gone.
        region.Put(96, Concat({DotPair(9), ShortEntry("KEEP    TXT", 0x20, 100, 12)}));

        std::vector<Bytes> entries;
        if (c.firstSector == 80) {
            entries.push_back(DotPair(5));
        } else {
            region.Put(80, Concat({DotPair(5), ShortEntry("FIRST   TXT", 0x20, 10, 19)}));
            entries.push_back(ShortEntry("PAD1    TXT", 0x20, 10, 17));
            entries.push_back(ShortEntry("PAD2    TXT", 0x20, 10, 18));
        }
        for (int i = 0; i < 14 - static_cast<int>(c.entriesBefore); ++i) {
            char name[12];
            std::snprintf(name, sizeof name, "FILE%02d  TXT", i);
            entries.push_back(ShortEntry(name, 0x20, 100 + i, static_cast<uint16_t>(20 + i)));
        }
        std::vector<Bytes> run = test::LongEntries(longName, shortName);
        ASSERT_EQ(run.size(), 4u);
        Bytes shortEntry = ShortEntry(shortName, 0x20, 4321, 40);
        if (c.deleted) {
            for (Bytes& part : run) part[0] = 0xE5;
            shortEntry[0] = 0xE5;
        }
        for (size_t i = 0; i < c.entriesBefore; ++i) entries.push_back(run[i]);
        region.Put(c.firstSector, Concat(entries));
        std::vector<Bytes> next(run.begin() + static_cast<std::ptrdiff_t>(c.entriesBefore), run.end());
        next.push_back(shortEntry);
        next.push_back(ShortEntry("AFTER   TXT", 0x20, 10, 50));
        region.Put(c.nextSector, Concat(next));

        const fs::path path = m_dir / "split.img";
        CProfessionalFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(region.Write(path).c_str(), 0), 0) << c.label;
        ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16(path.string())), 0) << c.label;
        const std::map<std::string, FoundItem> listed = Listed(engine);
        const auto joined = listed.find("split/" + Utf16ToUtf8(longName));
        ASSERT_NE(joined, listed.end()) << c.label;
        EXPECT_EQ(joined->second.size, 4321u) << c.label;
        EXPECT_EQ(joined->second.identifier, 40) << c.label;
        EXPECT_EQ(joined->second.dataStart, 68u) << c.label;
        EXPECT_EQ(joined->second.clusterBytes, 4 * 512) << c.label;
        EXPECT_EQ(listed.count("split/file00.txt"), 1u) << c.label;
        EXPECT_EQ(listed.count("split/after.txt"), 1u) << c.label << ": the rest of the next block stays in the folder";
        EXPECT_EQ(listed.count("other/keep.txt"), 1u) << c.label;
        for (const auto& [name, item] : listed) {
            EXPECT_EQ(name.find("~1"), std::string::npos) << c.label << ": short name of a split long name: " << name;
        }
    }
}

// A sector that continues no long name is never glued to one: a deleted short entry joins only the
// block right before it, a live one only the run its checksum names.
TEST_F(DeepFatEngine, KeepsUnrelatedSectorsApartFromAnOpenLongName) {
    Region region(4096);
    region.Put(0, SmallFat16Boot());
    region.Put(36, ShortEntry("SPLIT      ", 0x10, 0, 5));
    std::vector<Bytes> entries = {DotPair(5)};
    for (int i = 0; i < 11; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "FILE%02d  TXT", i);
        entries.push_back(ShortEntry(name, 0x20, 100, static_cast<uint16_t>(20 + i)));
    }
    for (const Bytes& part : test::LongEntries(u"Nobody finishes this long name.txt", "NOBODY~1TXT")) entries.push_back(part);
    region.Put(80, Concat(entries));
    // Two sectors further on: a deleted entry and a live one of another name.
    Bytes deleted = ShortEntry("XOTHER  TXT", 0x20, 55, 60);
    deleted[0] = 0xE5;
    region.Put(83, Concat({deleted, ShortEntry("LIVE    TXT", 0x20, 66, 61)}));

    const fs::path path = m_dir / "apart.img";
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(region.Write(path).c_str(), 0), 0);
    ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16(path.string())), 0);
    const std::map<std::string, FoundItem> listed = Listed(engine);
    EXPECT_EQ(listed.count("split/!other.txt"), 1u);
    EXPECT_EQ(listed.count("split/live.txt"), 1u);
    for (const auto& [name, item] : listed) EXPECT_EQ(name.find("Nobody"), std::string::npos) << name;
}

// Damaged or reused clusters can make folders lead back to themselves. Each loop is cut once, so
// every folder and file in it is still reached from the root, one level below its parent.
TEST_F(DeepFatEngine, FoldersThatLeadBackToThemselvesAreStillReachedFromTheRoot) {
    const struct {
        const char* label;
        std::vector<std::pair<uint64_t, Bytes>> sectors;
        std::set<std::string> expected;
    } cases[] = {
        {"two folders that hold each other",
         {{80, Concat({DotPair(5, 9), ShortEntry("B          ", 0x10, 0, 9), ShortEntry("A       TXT", 0x20, 10, 30)})},
          {96, Concat({DotPair(9, 5), ShortEntry("A          ", 0x10, 0, 5), ShortEntry("B       TXT", 0x20, 10, 31)})}},
         {"a/", "a/a.txt", "a/b/", "a/b/b.txt"}},
        {"a folder that holds itself",
         {{80, Concat({DotPair(5, 5), ShortEntry("SELF       ", 0x10, 0, 5), ShortEntry("S       TXT", 0x20, 10, 30)})}},
         {"LostFolder5/", "LostFolder5/s.txt"}},
        {"a lost folder whose parent names it back",
         {{80, Concat({DotPair(5, 9), ShortEntry("C       TXT", 0x20, 10, 30)})},
          {96, Concat({DotPair(9, 5), ShortEntry("D       TXT", 0x20, 10, 31)})}},
         {"LostFolder5/", "LostFolder5/c.txt", "LostFolder5/LostFolder9/", "LostFolder5/LostFolder9/d.txt"}},
    };
    for (const auto& c : cases) {
        Region region(4096);
        region.Put(0, SmallFat16Boot());
        for (const auto& [sector, bytes] : c.sectors) region.Put(sector, bytes);
        const fs::path path = m_dir / "loop.img";
        CProfessionalFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(region.Write(path).c_str(), 0), 0) << c.label;
        ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16(path.string())), 0) << c.label;
        std::set<std::string> listed;
        for (const auto& [name, item] : Listed(engine)) listed.insert(name);
        EXPECT_EQ(listed, c.expected) << c.label;
    }
}

// Some systems clear the high word of a FAT32 entry's first cluster on deletion. The deep engine
// looks for it: a file's by the header its extension promises, a folder's by its "." and ".." pair.
TEST_F(DeepFatEngine, FindsTheClearedHighWordOfDeletedFat32Entries) {
    const fs::path jpeg = m_dir / "photo.jpg";
    if (!test::MakeJpeg(jpeg, 64, 48, 3)) GTEST_SKIP() << "ImageMagick is missing";
    const Bytes photo = test::ReadFileBytes(jpeg);
    test::FatBootParams params = test::Fat32Params();
    params.sectorsPerCluster = 1;
    params.totalSectors32 = 70000;
    const uint64_t dataStart = params.reservedSectors + 2ull * params.sectorsPerFat32;
    const auto at = [&](uint32_t cluster) { return dataStart + cluster - 2; };
    Bytes deletedPhoto = ShortEntry("XPHOTO  JPG", 0x20, static_cast<uint32_t>(photo.size()), 10);
    Bytes deletedFolder = ShortEntry("XOLD       ", 0x10, 0, 20);
    deletedPhoto[0] = deletedFolder[0] = 0xE5;
    Region region(70000);
    region.Put(0, test::FatBootSector(params));
    region.Put(at(2), ShortEntry("ALBUM      ", 0x10, 0, 5));
    region.Put(at(5), Concat({DotPair(5), deletedPhoto, deletedFolder}));
    region.Put(at(0x10000 + 10), photo);
    region.Put(at(0x10000 + 20), Concat({DotPair(0x10000 + 20, 5), ShortEntry("INSIDE  TXT", 0x20, 10, 40)}));

    const fs::path path = m_dir / "high.img";
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(region.Write(path).c_str(), 0), 0);
    ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16(path.string())), 0);
    const std::map<std::string, FoundItem> listed = Listed(engine);
    ASSERT_EQ(listed.count("album/!photo.jpg"), 1u);
    EXPECT_EQ(listed.at("album/!photo.jpg").identifier, 0x10000 + 10);
    EXPECT_EQ(listed.at("album/!photo.jpg").intact, 1);
    EXPECT_EQ(listed.count("album/!old/inside.txt"), 1u) << "the deleted folder is found at its whole cluster number";
}

// A card that fails while it is read: the sectors the engine looks up on its own (file headers,
// folder starts) are gone, and what was handed over is still listed, with the failures counted.
TEST_F(DeepFatEngine, UnreadableSectorsAreCountedAndSkipped) {
    Region region(4096);
    region.Put(0, SmallFat16Boot());
    region.Put(36, ShortEntry("CARD       ", 0x10, 0, 5));
    region.Put(80, Concat({DotPair(5), ShortEntry("PHOTO   JPG", 0x20, 5000, 400), ShortEntry("SUB        ", 0x10, 0, 300)}));
    const fs::path path = m_dir / "failing.img";
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(region.Write(path).c_str(), 0), 0);
    ASSERT_EQ(engine.OpenFatScanLog(nullptr), 0);
    ASSERT_EQ(engine.PrepareFatScan(), 0);
    ASSERT_EQ(engine.Geometries().size(), 1u);
    std::vector<uint8_t> root(512), start(512);
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(36 * 512);
        in.read(reinterpret_cast<char*>(root.data()), 512);
        in.seekg(80 * 512);
        in.read(reinterpret_cast<char*>(start.data()), 512);
    }
    // Everything past sector 100 disappears after the engine was opened.
    fs::resize_file(path, 100 * 512);
    EXPECT_EQ(engine.DirectoryFragmentHandler(root, 36), 0);
    EXPECT_EQ(engine.DirectoryStartHandler(start, 80), 0);
    EXPECT_EQ(engine.FinishFatScan(), 0);
    EXPECT_GT(engine.ReadErrors(), 0u);
    const std::map<std::string, FoundItem> listed = Listed(engine);
    ASSERT_EQ(listed.count("card/photo.jpg"), 1u);
    EXPECT_EQ(listed.at("card/photo.jpg").intact, 1) << "an unread header is no proof of damage";
}

TEST_F(DeepFatEngine, AnImageThatCannotBeOpenedIsRefusedAndLeavesNoRegion) {
    CProfessionalFatRecovery engine;
    EXPECT_EQ(engine.OpenImage(nullptr, 0), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenImage(u"", 0), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenImage(Utf8ToUtf16((m_dir / "missing.img").string()).c_str(), 0), kErrorFileNotFound);
    EXPECT_EQ(engine.OpenFatScanLog(nullptr), kErrorInvalidParameter) << "no region open";
    EXPECT_EQ(engine.GetItemCount(), 0u);
}

TEST_F(DeepFatEngine, CallsOutOfOrderAreRefusedNotFollowed) {
    const Bytes start = DotPair(5);
    CProfessionalFatRecovery engine;
    EXPECT_EQ(engine.OpenFatScanLog(nullptr), kErrorInvalidParameter) << "no region open";
    EXPECT_EQ(engine.PrepareFatScan(), kErrorInvalidParameter);
    EXPECT_EQ(engine.DirectoryStartHandler(start, 80), kErrorInvalidParameter) << "no log";
    EXPECT_EQ(engine.DirectoryFragmentHandler(start, 80), kErrorInvalidParameter);
    EXPECT_EQ(engine.FinishFatScan(), kErrorInvalidParameter);
    EXPECT_EQ(engine.GetItemCount(), 0u);

    Region region(256);
    ASSERT_EQ(engine.OpenImage(region.Write(m_dir / "small.img").c_str(), 0), 0);
    ASSERT_EQ(engine.OpenFatScanLog(nullptr), 0);
    EXPECT_EQ(engine.PrepareFatScan(), 0) << "a region without a boot sector is no error";
    EXPECT_TRUE(engine.Geometries().empty());
    EXPECT_EQ(engine.RootCluster(), 2u);
    EXPECT_EQ(engine.DirectoryStartHandler(ByteSpan(start).first(40), 80), kErrorInvalidParameter) << "short sector";
    EXPECT_EQ(engine.DirectoryStartHandler(Bytes(512, 0), 80), kErrorInvalidParameter) << "no folder start";
    EXPECT_EQ(engine.FinishFatScan(), 0);
    uint64_t offset = 0, length = 99;
    EXPECT_EQ(engine.NextFreeExtent(offset, length), 0);
    EXPECT_EQ(length, 0u);
}

// A resumed scan binds the log it was writing; what was written before stays listed.
TEST_F(DeepFatEngine, ReopenedLogKeepsTheRecordsWrittenBefore) {
    Region region(4096);
    region.Put(0, SmallFat16Boot());
    region.Put(36, ShortEntry("ROOTFILETXT", 0x20, 10, 30));
    const fs::path path = m_dir / "resume.img";
    const std::u16string image = region.Write(path);
    std::u16string log;
    {
        CProfessionalFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(image.c_str(), 0), 0);
        ASSERT_EQ(test::SweepDeepFat(engine, image), 0);
        ASSERT_EQ(engine.GetItemCount(), 1u);
        log = engine.LogName();
    }
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(image.c_str(), 0), 0);
    ASSERT_EQ(engine.OpenFatScanLog(log.c_str()), 0);
    EXPECT_EQ(engine.GetItemCount(), 1u);
    EXPECT_EQ(Listed(engine).count("rootfile.txt"), 1u);
}

}  // namespace
}  // namespace qm
