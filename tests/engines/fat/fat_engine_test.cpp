// The quick FAT engine on small volumes made by mkfs.fat and mtools, with byte patches where a case
// needs on-disk states that the tools do not produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "model/found_item_store.h"
#include "engines/fat/fast_fat_recovery.h"
#include "fat_image.h"
#include "fat_shapes.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

class FatEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveFatTools()) GTEST_SKIP() << "mkfs.fat or mtools is missing";
    }

    // A host file of `bytes` bytes of text.
    fs::path Text(const std::string& name, size_t bytes, int seed = 1) {
        const fs::path path = m_dir / name;
        test::MakeText(path, bytes, seed);
        return path;
    }

    std::u16string ImagePath() const { return Utf8ToUtf16(m_image.Path().string()); }

    uint16_t EntryLow(uint64_t entryOffset) const {
        const std::vector<uint8_t> bytes = m_image.Bytes();
        return LoadU16(ByteSpan(bytes), entryOffset + 26);
    }

    std::map<std::string, test::FoundEntry> Scanned(CFastFatRecovery& engine) {
        std::map<std::string, test::FoundEntry> result;
        EXPECT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
        EXPECT_EQ(engine.Scan(nullptr), 0);
        for (const test::FoundEntry& entry : test::WalkTree(engine)) {
            result[entry.FullName() + (entry.item.isFolder != 0 ? "/" : "")] = entry;
        }
        return result;
    }

    static std::set<std::string> Names(const std::map<std::string, test::FoundEntry>& found) {
        std::set<std::string> names;
        for (const auto& [name, entry] : found) names.insert(name);
        return names;
    }

    test::ScopedDataHome m_dataHome;
    test::TempDir m_dir;
    test::FatImage m_image{m_dir / "volume.img"};
};

TEST_F(FatEngine, OpenRefusesWhatIsNoUsableVolume) {
    const fs::path shortFile = m_dir / "short.img";
    test::WriteFileBytes(shortFile, std::vector<uint8_t>(3000, 0));
    const fs::path zeroSectorSize = m_dir / "zero.img";
    test::WriteFileBytes(zeroSectorSize, std::vector<uint8_t>(1 << 20, 0));
    const struct {
        const char* label;
        fs::path path;
        bool expectFailure;
    } cases[] = {
        {"missing file", m_dir / "absent.img", true},
        {"shorter than the boot area", shortFile, true},
        {"bytes per sector 0", zeroSectorSize, true},
    };
    for (const auto& c : cases) {
        CFastFatRecovery engine;
        const int rc = engine.OpenImage(Utf8ToUtf16(c.path.string()).c_str(), 0);
        EXPECT_NE(rc, 0) << c.label;
        EXPECT_FALSE(engine.IsOpen()) << c.label;
        // A refused volume can still be scanned afterwards without crashing: the scan says 87.
        EXPECT_EQ(engine.Scan(nullptr), kErrorInvalidParameter) << c.label;
        std::vector<FoundItem> items;
        EXPECT_EQ(engine.ListFolder(nullptr, 0, items), 0) << c.label;
        EXPECT_TRUE(items.empty());
    }
}

TEST_F(FatEngine, SecondOpenIsIgnored) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024));
    test::FatImage other(m_dir / "other.img");
    ASSERT_TRUE(other.Format(32, 40 * 1024, 1));
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
    EXPECT_EQ(engine.OpenImage(Utf8ToUtf16(other.Path().string()).c_str(), 0), 0);
    EXPECT_FALSE(engine.Layout().fat32) << "the first volume stays open";
}

// A deleted file's FAT entries are free: a free entry followed by a free entry continues with the next
// cluster; a free entry followed by a used one ends the chain.
TEST_F(FatEngine, NextClusterContinuesThroughFreeClustersAndStopsAtAUsedOne) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024, 4));
    const uint32_t cluster = 4 * 512;
    ASSERT_TRUE(m_image.Copy(Text("three", 3 * cluster), "THREE.BIN"));
    ASSERT_TRUE(m_image.Copy(Text("a", 100), "A.BIN"));
    ASSERT_TRUE(m_image.Copy(Text("b", 100), "B.BIN"));
    ASSERT_TRUE(m_image.Copy(Text("c", 100), "C.BIN"));
    ASSERT_TRUE(m_image.Delete("THREE.BIN") && m_image.Delete("A.BIN") && m_image.Delete("C.BIN"));
    const auto three = m_image.FindShortEntry("THREE   BIN", true);
    const auto b = m_image.FindShortEntry("B       BIN", false);
    ASSERT_TRUE(three && b);
    const uint32_t first = EntryLow(*three);
    ASSERT_EQ(EntryLow(*b), first + 4) << "mtools placed the files one after the other";

    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
    EXPECT_EQ(engine.NextCluster(first), first + 1);
    EXPECT_EQ(engine.NextCluster(first + 1), first + 2);
    EXPECT_EQ(engine.NextCluster(first + 2), first + 3) << "A's freed cluster follows";
    EXPECT_EQ(engine.NextCluster(first + 3), 0u) << "B's cluster is in use";
    EXPECT_EQ(engine.NextCluster(first + 4), 0u) << "B's chain ends with an end mark";

    // Copying out goes on past the used cluster with the next free one.
    const ClusterSuccessor next = engine.FileSuccessors()();
    EXPECT_EQ(next(first + 3), first + 5);
}

// Windows clears the high word of a FAT32 entry's first cluster when it deletes the entry. The header
// of the file's extension (file rule) or a "." / ".." pair (folder rule) finds the cluster again.
TEST_F(FatEngine, Fat32ClearedHighWordIsFoundAgain) {
    ASSERT_TRUE(m_image.Format(32, 40 * 1024, 1));
    const fs::path photo = m_dir / "photo.jpg";
    if (!test::MakeJpeg(photo, 160, 120, 11)) GTEST_SKIP() << "ImageMagick is missing";
    // mtools allocates from the FSInfo hint on: everything written next lands above cluster 65535.
    ASSERT_TRUE(m_image.SetNextFreeHint(70000));
    ASSERT_TRUE(m_image.Copy(photo, "Pic.jpg"));
    ASSERT_TRUE(m_image.MakeDir("Deep"));
    ASSERT_TRUE(m_image.Copy(photo, "Deep/In.jpg"));
    ASSERT_TRUE(m_image.Delete("Pic.jpg") && m_image.DeleteTree("Deep"));
    const auto pic = m_image.FindShortEntry("PIC     JPG", true);
    const auto deep = m_image.FindShortEntry("DEEP       ", true);
    ASSERT_TRUE(pic && deep);
    const std::vector<uint8_t> bytes = m_image.Bytes();
    const uint32_t picCluster = (uint32_t{LoadU16(ByteSpan(bytes), *pic + 20)} << 16) | EntryLow(*pic);
    const uint32_t deepCluster = (uint32_t{LoadU16(ByteSpan(bytes), *deep + 20)} << 16) | EntryLow(*deep);
    ASSERT_GT(picCluster, 65535u);
    ASSERT_GT(deepCluster, 65535u);
    m_image.Patch(*pic + 20, {0, 0});
    m_image.Patch(*deep + 20, {0, 0});

    CFastFatRecovery engine;
    const auto found = Scanned(engine);
    ASSERT_EQ(found.count("Pic.jpg"), 1u);
    ASSERT_EQ(found.count("Deep/In.jpg"), 1u);
    EXPECT_EQ(static_cast<uint32_t>(found.at("Pic.jpg").item.identifier), picCluster);
    EXPECT_EQ(static_cast<uint32_t>(found.at("Deep/").item.identifier), deepCluster);
    EXPECT_EQ(found.at("Pic.jpg").item.intact, 1);

    test::TempDir out;
    for (const char* name : {"Pic.jpg", "Deep/In.jpg"}) {
        const fs::path target = out / (std::string(name) == "Pic.jpg" ? "a.jpg" : "b.jpg");
        ASSERT_EQ(engine.Recover(&found.at(name).item, Utf8ToUtf16(target.string()).c_str(), 0), 0);
        EXPECT_EQ(test::Sha256OfFile(target), test::Sha256OfFile(photo)) << name;
    }
}

// Both entries stand in the folder the cluster's ".." names, so neither is preferred by it: the first
// the walk meets keeps the cluster.
TEST_F(FatEngine, TwoEntriesForOneFolderClusterReadItOnceAndTheFirstNameWins) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024));
    ASSERT_TRUE(m_image.MakeDir("ALPHA"));
    ASSERT_TRUE(m_image.Copy(Text("gone", 900), "ALPHA/GONE.TXT"));
    ASSERT_TRUE(m_image.Delete("ALPHA/GONE.TXT"));
    const auto alpha = m_image.FindShortEntry("ALPHA      ", false);
    ASSERT_TRUE(alpha);
    // A second root entry, after the first, naming the same cluster.
    std::vector<uint8_t> bytes = m_image.Bytes();
    std::vector<uint8_t> copy(bytes.begin() + static_cast<long>(*alpha), bytes.begin() + static_cast<long>(*alpha) + 32);
    std::copy_n("BETA       ", 11, copy.begin());
    uint64_t slot = *alpha + 32;
    while (bytes[slot] != 0) slot += 32;
    m_image.Patch(slot, copy);

    CFastFatRecovery engine;
    const auto found = Scanned(engine);
    EXPECT_EQ(Names(found), (std::set<std::string>{"alpha/", "alpha/!one.txt"}));
}

// A folder cluster named by two folder entries (BuildFolderClusterNamedTwice): the file in it must be
// listed once, under DIR1/DIR2 (the entry the cluster's ".." agrees with), whichever path the walk meets
// first, and be recovered byte-exact, alone and with its folder tree.
TEST_F(FatEngine, AFolderClusterNamedByTwoEntriesListsItsFilesUnderTheOneItsDotDotNames) {
    struct Case {
        int bits;
        uint32_t sizeKiB;
        int sectorsPerCluster;
        bool deletedPathFirst;
    };
    const Case cases[] = {
        {12, 4 * 1024, 0, true},  {12, 4 * 1024, 0, false}, {16, 16 * 1024, 0, true},
        {16, 16 * 1024, 0, false}, {32, 40 * 1024, 1, true}, {32, 40 * 1024, 1, false},
    };
    const fs::path frag = Text("frag3", 2027, 17);
    for (const Case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.bits) + (c.deletedPathFirst ? ", deleted path first" : ", live path first"));
        std::string error;
        ASSERT_TRUE(test::BuildFolderClusterNamedTwice(m_image.Path(), c.bits, c.sizeKiB, c.sectorsPerCluster,
                                                       c.deletedPathFirst, frag, error))
            << error;
        CFastFatRecovery engine;
        const auto found = Scanned(engine);
        std::vector<std::string> listed;
        for (const auto& [name, entry] : found) {
            if (entry.item.isFolder == 0 && entry.item.Name() == "frag3.dat") listed.push_back(name);
        }
        ASSERT_EQ(listed, std::vector<std::string>{"!ir1/dir2/frag3.dat"}) << ::testing::PrintToString(Names(found));

        const fs::path out = m_dir / ("out" + std::to_string(c.bits) + (c.deletedPathFirst ? "d" : "l"));
        fs::create_directories(out);
        const fs::path alone = out / "frag3.dat";
        ASSERT_EQ(engine.Recover(&found.at("!ir1/dir2/frag3.dat").item, Utf8ToUtf16(alone.string()).c_str(), 0), 0);
        EXPECT_EQ(test::Sha256OfFile(alone), test::Sha256OfFile(frag));
        // The whole tree from DIR1 down.
        const std::u16string tree = Utf8ToUtf16((out / "!ir1").string());
        ASSERT_EQ(engine.Recover(&found.at("!ir1/").item, tree.c_str(), SeparatorCount(tree) - 1), 0);
        EXPECT_EQ(test::Sha256OfFile(out / "!ir1" / "dir2" / "frag3.dat"), test::Sha256OfFile(frag));
    }
}

// A legal name of 248-255 characters takes 20 long-name entries. Its file is listed under that name,
// and so is every deleted file after it in the folder; a run of long entries longer than any legal name
// loses only its own file's long name.
TEST_F(FatEngine, TheLongestLegalNamesAreListedAndAnOverlongRunEndsNothing) {
    const std::string longName = std::string(251, 'n') + ".txt";
    struct Case {
        const char* what;
        bool overlong;  // the long file's short entry turned into a 21st long entry
    };
    for (const Case& c : {Case{"255 characters", false}, Case{"21 long entries in a row", true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_image.Format(16, 16 * 1024));
        ASSERT_TRUE(m_image.MakeDir("PICS"));
        ASSERT_TRUE(m_image.Copy(Text("long", 3000, 1), "PICS/" + longName));
        ASSERT_TRUE(m_image.Copy(Text("after", 1500, 2), "PICS/After the long one.txt"));
        ASSERT_TRUE(m_image.Copy(Text("last", 700, 3), "PICS/LAST.TXT"));
        for (const std::string& name : {longName, std::string("After the long one.txt"), std::string("LAST.TXT")}) {
            ASSERT_TRUE(m_image.Delete("PICS/" + name));
        }
        const auto shortEntry = m_image.FindShortEntry("NNNNNN~1TXT", true);
        ASSERT_TRUE(shortEntry);
        if (c.overlong) {
            std::vector<uint8_t> bytes = m_image.Bytes();
            ASSERT_EQ(bytes[*shortEntry - 32 * 20], 0xE5) << "20 long entries precede the short entry";
            // Live long entries in a run of 21, the first holding the end of the name.
            for (uint64_t k = 1; k <= 20; ++k) bytes[*shortEntry - 32 * k] = static_cast<uint8_t>(k == 20 ? 0x40 | 20 : k);
            bytes[*shortEntry] = 0x01;
            bytes[*shortEntry + 11] = 0x0F;
            bytes[*shortEntry + 13] = bytes[*shortEntry - 32 + 13];
            StoreU16(bytes, *shortEntry + 26, 0);
            test::WriteFileBytes(m_image.Path(), bytes);
        }
        CFastFatRecovery engine;
        const auto found = Scanned(engine);
        std::set<std::string> expected = {"pics/", "pics/After the long one.txt", "pics/!ast.txt"};
        if (!c.overlong) expected.insert("pics/" + longName);
        EXPECT_EQ(Names(found), expected);
    }
}

// The deleted mark of a folder reaches everything inside it, live entries included; a live folder is
// listed only on the way to a deleted file, and a deleted folder with nothing listed inside is not.
TEST_F(FatEngine, DeletedFolderMarksItsLiveFilesAndLiveFoldersLeadToDeletedFiles) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024));
    for (const char* dir : {"KEPT", "KEPT/INNER", "CRUDE", "EMPTY", "PLAIN"}) ASSERT_TRUE(m_image.MakeDir(dir));
    ASSERT_TRUE(m_image.Copy(Text("old", 1200, 2), "KEPT/INNER/OLD.TXT"));
    ASSERT_TRUE(m_image.Copy(Text("stay", 1200, 3), "KEPT/STAY.TXT"));
    ASSERT_TRUE(m_image.Copy(Text("alive", 1200, 4), "CRUDE/ALIVE.TXT"));
    ASSERT_TRUE(m_image.Copy(Text("live", 1200, 5), "PLAIN/LIVE.TXT"));
    ASSERT_TRUE(m_image.Delete("KEPT/INNER/OLD.TXT"));
    ASSERT_TRUE(m_image.DeleteTree("EMPTY"));
    // A folder entry marked deleted while its own entries stay as they were.
    const auto crude = m_image.FindShortEntry("CRUDE      ", false);
    ASSERT_TRUE(crude);
    m_image.Patch(*crude, {0xE5});

    CFastFatRecovery engine;
    const auto found = Scanned(engine);
    EXPECT_EQ(Names(found), (std::set<std::string>{"kept/", "kept/inner/", "kept/inner/!ld.txt", "!rude/",
                                                   "!rude/alive.txt"}));
    EXPECT_EQ(found.at("kept/").item.enginePrivate, 0);
    EXPECT_EQ(found.at("!rude/").item.enginePrivate, 1);
    EXPECT_EQ(found.at("kept/inner/!ld.txt").depth, 2);

    std::vector<FoundItem> none;
    EXPECT_EQ(engine.ListFolder(nullptr, 3, none), kErrorInvalidParameter);
    int count = -1;
    EXPECT_EQ(engine.CountFiles(nullptr, 0, count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(engine.CountFiles(nullptr, 3, count), kErrorInvalidParameter);
    char16_t path[64] = {};
    ASSERT_EQ(engine.GetItemPath(&found.at("kept/inner/!ld.txt").item, path, 64), 0);
    EXPECT_EQ(Utf16ToUtf8(path), "kept/inner/");

    const fs::path target = m_dir / "old.txt";
    ASSERT_EQ(engine.Recover(&found.at("kept/inner/!ld.txt").item, Utf8ToUtf16(target.string()).c_str(), 0), 0);
    EXPECT_EQ(test::Sha256OfFile(target), test::Sha256OfFile(m_dir / "old"));
}

// The FAT12/16 root area is as long as its entry count says: with 1024 entries it has 64 sectors, and
// an entry in its second half is read like any other.
TEST_F(FatEngine, RootAreaIsReadToItsFullLength) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024, 4, 1024));
    std::vector<fs::path> files;
    for (int i = 0; i < 600; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "R%03d.TXT", i);
        files.push_back(Text(name, 40, i));
    }
    ASSERT_TRUE(m_image.CopyMany(files, ""));
    ASSERT_TRUE(m_image.Delete("R007.TXT") && m_image.Delete("R590.TXT"));
    CFastFatRecovery engine;
    const auto found = Scanned(engine);
    EXPECT_EQ(engine.Layout().rootSectors, 64u);
    ASSERT_EQ(Names(found), (std::set<std::string>{"!007.txt", "!590.txt"}));
    const fs::path target = m_dir / "590.txt";
    ASSERT_EQ(engine.Recover(&found.at("!590.txt").item, Utf8ToUtf16(target.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(target), test::ReadFileBytes(m_dir / "R590.TXT"));
}

// Folders longer than one cluster: a live one is read along its chain to its last cluster; a deleted
// one has lost its chain, and its later clusters lie past the data written while it grew.
TEST_F(FatEngine, FoldersSpanningSeveralClustersAreReadWhole) {
    ASSERT_TRUE(m_image.Format(32, 40 * 1024, 1));
    ASSERT_TRUE(m_image.MakeDir("Many") && m_image.MakeDir("Gone"));
    std::map<std::string, fs::path> originals;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "Holiday photo number " + std::to_string(i) + ".txt";
        const fs::path host = Text("h" + std::to_string(i), 900 + 37 * static_cast<size_t>(i), i);
        ASSERT_TRUE(m_image.Copy(host, "Many/" + name));
        ASSERT_TRUE(m_image.Copy(host, "Gone/" + name));
        if (i % 2 == 0) originals["Many/" + name] = host;
        originals["Gone/" + name] = host;
    }
    for (int i = 0; i < 30; i += 2) ASSERT_TRUE(m_image.Delete("Many/Holiday photo number " + std::to_string(i) + ".txt"));
    ASSERT_TRUE(m_image.DeleteTree("Gone"));

    CFastFatRecovery engine;
    const auto found = Scanned(engine);
    std::set<std::string> expected = {"Many/", "Gone/"};
    for (const auto& [name, host] : originals) expected.insert(name);
    ASSERT_EQ(Names(found), expected);
    test::TempDir out;
    int n = 0;
    for (const auto& [name, host] : originals) {
        const fs::path target = out / std::to_string(n++);
        ASSERT_EQ(engine.Recover(&found.at(name).item, Utf8ToUtf16(target.string()).c_str(), 0), 0) << name;
        EXPECT_EQ(test::ReadFileBytes(target), test::ReadFileBytes(host)) << name;
    }
}

// FAT16 below 32 MiB keeps its sector count in the 16-bit field. Bit k of the map is cluster k + 2;
// the free extents are exactly the free clusters, as sectors from the volume start.
TEST_F(FatEngine, AllocationBitmapAndFreeExtentsFollowTheFat) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024, 4));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(m_image.Copy(Text("f" + std::to_string(i), 3000 + 2500 * static_cast<size_t>(i)),
                                 "F" + std::to_string(i) + ".BIN"));
    }
    ASSERT_TRUE(m_image.Delete("F1.BIN") && m_image.Delete("F4.BIN"));
    const std::vector<uint8_t> boot = m_image.Bytes();
    ASSERT_EQ(LoadU32(ByteSpan(boot), 32), 0u);
    const uint32_t total16 = LoadU16(ByteSpan(boot), 19);

    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
    ASSERT_EQ(engine.LoadAllocationBitmap(), 0);
    const uint32_t dataStart = engine.Layout().dataStart;
    const uint32_t perCluster = engine.Layout().sectorsPerCluster;
    const uint64_t clusters = (total16 - dataStart) / perCluster;
    EXPECT_EQ(engine.AllocationBitmap().size(), (clusters + 7) / 8);

    std::set<uint64_t> freeSectors, extentSectors;
    for (uint32_t k = 0; k < clusters; ++k) {
        uint32_t entry = 0;
        ASSERT_EQ(engine.ReadFatEntry(k + 2, entry), 0);
        const bool set = (engine.AllocationBitmap()[k / 8] >> (k % 8) & 1) != 0;
        EXPECT_EQ(set, entry != 0) << "cluster " << k + 2;
        if (entry == 0) {
            for (uint32_t s = 0; s < perCluster; ++s) freeSectors.insert(dataStart + uint64_t{k} * perCluster + s);
        }
    }
    uint64_t offset = 0, length = 0;
    int extents = 0;
    do {
        ASSERT_EQ(engine.NextFreeExtent(offset, length), 1);
        for (uint64_t s = offset; s < offset + length; ++s) extentSectors.insert(s);
        if (length != 0) ++extents;
        offset += length;
    } while (length != 0 && extents < 100);
    EXPECT_EQ(extentSectors, freeSectors);
    EXPECT_EQ(extents, 3) << "two holes and the free space after the last file";

    offset = engine.SectorCount() + 5;
    EXPECT_EQ(engine.NextFreeExtent(offset, length), 1);
    EXPECT_EQ(offset, engine.SectorCount());
    EXPECT_EQ(length, 0u);
}

TEST_F(FatEngine, ScanWithALogNameReloadsItWithoutTheDevice) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024));
    ASSERT_TRUE(m_image.MakeDir("Photos"));
    ASSERT_TRUE(m_image.Copy(Text("x", 5000), "Photos/Lost file.txt"));
    ASSERT_TRUE(m_image.Delete("Photos/Lost file.txt"));
    std::set<std::string> first;
    std::u16string logName;
    {
        CFastFatRecovery engine;
        first = Names(Scanned(engine));
        logName = Utf8ToUtf16(engine.Store()->RecordFilePath().filename().string());
        EXPECT_EQ(logName.rfind(u"Fast_0_", 0), 0u);
    }
    ASSERT_EQ(first, (std::set<std::string>{"Photos/", "Photos/Lost file.txt"}));
    {
        // A second fresh scan (usually in the same minute, so under the same log name) lists
        // everything once.
        CFastFatRecovery again;
        EXPECT_EQ(Names(Scanned(again)), first);
        EXPECT_EQ(again.GetItemCount(), 2u);
    }
    CFastFatRecovery reloaded;  // never opened: a reload must not need the device
    ASSERT_EQ(reloaded.Scan(logName.c_str()), 0);
    std::set<std::string> second;
    for (const test::FoundEntry& entry : test::WalkTree(reloaded)) {
        second.insert(entry.FullName() + (entry.item.isFolder != 0 ? "/" : ""));
    }
    EXPECT_EQ(second, first);
    EXPECT_EQ(reloaded.GetItemCount(), 2u);
}

struct ProgressLog {
    std::vector<std::array<int, 3>> calls;  // percent, weight, seconds left
    int cancelAt = -1;                      // answer RECOVERY_CANCELLED at this call
    static int Callback(void* context, int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                        uint64_t found) {
        auto* log = static_cast<ProgressLog*>(context);
        EXPECT_EQ(done + total + found, 0u);
        log->calls.push_back({percent, weight, secondsLeft});
        return static_cast<int>(log->calls.size()) - 1 == log->cancelAt ? RECOVERY_CANCELLED : 0;
    }
};

TEST_F(FatEngine, ProgressStartsAndEndsAsTheWeightSaysAndACancelStopsTheScan) {
    ASSERT_TRUE(m_image.Format(16, 16 * 1024));
    ASSERT_TRUE(m_image.MakeDir("Dir"));
    ASSERT_TRUE(m_image.Copy(Text("x", 5000), "Dir/GONE.TXT"));
    ASSERT_TRUE(m_image.Delete("Dir/GONE.TXT"));
    for (const int weight : {100, 9}) {
        CFastFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
        ProgressLog log;
        engine.SetCallbacks(&ProgressLog::Callback, nullptr, &log, weight);
        ASSERT_EQ(engine.Scan(nullptr), 0);
        ASSERT_GE(log.calls.size(), 3u);
        EXPECT_EQ(log.calls.front(), (std::array<int, 3>{1, weight, -1}));
        EXPECT_EQ(log.calls[log.calls.size() - 2], (std::array<int, 3>{80, weight, 10}));
        EXPECT_EQ(log.calls.back(), (std::array<int, 3>{100, weight, 0}));
    }
    for (const int cancelAt : {0, 1}) {
        CFastFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
        ProgressLog log;
        log.cancelAt = cancelAt;
        engine.SetCallbacks(&ProgressLog::Callback, nullptr, &log, 100);
        EXPECT_EQ(engine.Scan(nullptr), RECOVERY_CANCELLED) << "cancel at call " << cancelAt;
        EXPECT_EQ(log.calls.size(), static_cast<size_t>(cancelAt + 1)) << "no report after the cancel";
    }
}

// Volumes whose geometry differs from the common case: a FAT16 root of 112 entries (7 sectors, not
// 32), FAT12 and FAT32 with 4096-byte clusters. Tiny files come out at their exact size.
TEST_F(FatEngine, TinyFilesAndUnusualGeometriesRecoverExactly) {
    const struct {
        const char* label;
        int bits;
        uint32_t sizeKiB;
        int sectorsPerCluster;
        int rootEntries;
        const char* typeText;  // replaces the text at 82 of both boot sectors when not null
    } volumes[] = {
        {"fat16 small root", 16, 16 * 1024, 4, 112, nullptr},
        {"fat12 4k clusters", 12, 8 * 1024, 8, 0, nullptr},
        {"fat32 4k clusters", 32, 300 * 1024, 8, 0, nullptr},
        // Cameras and other formatters write their own text there; the structure still says FAT32.
        {"fat32 with another type text", 32, 40 * 1024, 1, 0, "MSWIN4.1"},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.label);
        ASSERT_TRUE(m_image.Format(v.bits, v.sizeKiB, v.sectorsPerCluster, v.rootEntries));
        ASSERT_TRUE(m_image.Copy(Text("ten", 10, 1), "Ten bytes.txt"));
        ASSERT_TRUE(m_image.Copy(Text("zero", 0, 2), "Zero bytes.txt"));
        ASSERT_TRUE(m_image.Copy(Text("many", 5 * 4096 + 1, 3), "Many clusters.txt"));
        ASSERT_TRUE(m_image.Delete("Ten bytes.txt") && m_image.Delete("Zero bytes.txt") &&
                    m_image.Delete("Many clusters.txt"));
        if (v.typeText != nullptr) {
            const std::vector<uint8_t> text(v.typeText, v.typeText + 8);
            m_image.Patch(82, text);
            m_image.Patch(6 * 512 + 82, text);  // the backup boot sector
        }
        CFastFatRecovery engine;
        const auto found = Scanned(engine);
        ASSERT_EQ(Names(found), (std::set<std::string>{"Many clusters.txt", "Ten bytes.txt", "Zero bytes.txt"}));
        for (const auto& [name, host] : std::map<std::string, std::string>{
                 {"Ten bytes.txt", "ten"}, {"Zero bytes.txt", "zero"}, {"Many clusters.txt", "many"}}) {
            const fs::path target = m_dir / ("out-" + host);
            ASSERT_EQ(engine.Recover(&found.at(name).item, Utf8ToUtf16(target.string()).c_str(), 0), 0) << name;
            EXPECT_EQ(test::ReadFileBytes(target), test::ReadFileBytes(m_dir / host)) << name;
        }
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Damaged volumes: loops in FAT chains and in the folder tree, entries naming clusters that do not
// exist, a FAT of garbage. Every operation must end, and nothing may read or write out of bounds.
TEST_F(FatEngine, DamagedVolumesEndEveryWalk) {
    ASSERT_TRUE(m_image.Format(32, 40 * 1024, 1));
    ASSERT_TRUE(m_image.MakeDir("A") && m_image.MakeDir("A/B"));
    // Thirty long names need more than one 512-byte folder cluster.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(m_image.Copy(Text("t" + std::to_string(i), 700, i), "A/Some longer name " + std::to_string(i) + ".txt"));
    }
    ASSERT_TRUE(m_image.Copy(Text("deep", 3000, 99), "A/B/Deep file.txt"));
    for (int i = 0; i < 30; i += 2) ASSERT_TRUE(m_image.Delete("A/Some longer name " + std::to_string(i) + ".txt"));
    ASSERT_TRUE(m_image.Delete("A/B/Deep file.txt"));
    const std::vector<uint8_t> pristine = m_image.Bytes();
    const ByteSpan boot(pristine);
    const uint64_t fatStart = uint64_t{LoadU16(boot, 14)} * 512;
    const uint64_t dataStart = (LoadU16(boot, 14) + uint64_t{boot[16]} * LoadU32(boot, 36)) * 512;
    const auto a = m_image.FindShortEntry("A          ", false);
    const auto b = m_image.FindShortEntry("B          ", false);
    ASSERT_TRUE(a && b);
    const uint32_t aFirst = (uint32_t{LoadU16(boot, *a + 20)} << 16) | LoadU16(boot, *a + 26);
    const uint32_t aSecond = LoadU32(boot, fatStart + 4 * aFirst) & 0x0FFFFFFF;
    ASSERT_GE(aSecond, 2u);
    ASSERT_LT(aSecond, 0x0FFFFFF8u) << "folder A spans two clusters";
    const uint64_t aBlock = dataStart + uint64_t{aFirst - 2} * 512;
    const uint32_t bFirst = (uint32_t{LoadU16(boot, *b + 20)} << 16) | LoadU16(boot, *b + 26);
    const uint64_t bBlock = dataStart + uint64_t{bFirst - 2} * 512;
    const auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 24)};
    };
    const auto le16 = [](uint32_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };

    // What each damage leaves findable: the deleted "Some longer name N.txt" of A that the walk still
    // reaches (A's first cluster holds 0 and 2, its first two clusters 0 to 8), and B's deleted file.
    const std::vector<int> firstCluster = {0, 2};
    const std::vector<int> twoClusters = {0, 2, 4, 6, 8};
    std::vector<int> everyOne;
    for (int i = 0; i < 30; i += 2) everyOne.push_back(i);
    const struct {
        const char* label;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches;
        int open;                  // OpenImage's answer; the rest applies when it is 0
        std::vector<int> inA;      // deleted files of A that are listed
        bool deep;                 // "A/B/Deep file.txt" is listed
        bool contentKnown = true;  // the listed files recover to their original bytes
    } cases[] = {
        {"folder chain loops back to its first cluster", {{fatStart + 4 * aSecond, le32(aFirst)}}, 0, twoClusters, true},
        {"folder chain names itself", {{fatStart + 4 * aFirst, le32(aFirst)}}, 0, firstCluster, true},
        // B's cluster is now the root's (or A's): B's own entries are gone from the walk.
        {"sub-folder entry names the root", {{*b + 20, le16(0)}, {*b + 26, le16(2)}}, 0, everyOne, false},
        {"sub-folder entry names its parent", {{*b + 20, le16(aFirst >> 16)}, {*b + 26, le16(aFirst & 0xFFFF)}}, 0,
         everyOne, false},
        {"parent entries form a loop", {{aBlock + 32 + 26, le16(bFirst & 0xFFFF)}, {bBlock + 32 + 26, le16(aFirst & 0xFFFF)}},
         0, everyOne, true},
        {"entry names a cluster past the volume", {{*a + 20, le16(0x0FFF)}, {*a + 26, le16(0xFFF0)}}, 0, {}, false},
        {"chain runs past the volume", {{fatStart + 4 * aFirst, le32(0x0FFFFFF0)}}, 0, firstCluster, true},
        // The volume opens (its FAT and data area are sound) but has no folder tree to walk.
        {"root cluster past the volume", {{44, le32(0x0FFFFFF0)}}, 0, {}, false},
        // A FAT of noise says nothing true about where deleted files went on, so their bytes are not
        // compared; the walk reads what A's first cluster holds and stops.
        {"FAT of 0x5A bytes", {{fatStart + 8, std::vector<uint8_t>(64 * 1024, 0x5A)}}, 0, firstCluster, true, false},
        {"sectors per FAT beyond the volume", {{36, le32(0x00FFFFFF)}}, kErrorInvalidParameter, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::WriteFileBytes(m_image.Path(), pristine);
        for (const auto& [offset, bytes] : c.patches) m_image.Patch(offset, bytes);
        CFastFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), c.open);
        if (c.open != 0) continue;
        ASSERT_EQ(engine.Scan(nullptr), 0);
        std::map<std::string, fs::path> expected;  // listed path -> the host file it came from
        for (const int i : c.inA) {
            expected["A/Some longer name " + std::to_string(i) + ".txt"] = m_dir / ("t" + std::to_string(i));
        }
        if (c.deep) expected["A/B/Deep file.txt"] = m_dir / "deep";
        // Keyed by path with the folder part in upper case: "A" and "B" have short names only, which
        // mtools stored with the lower-case flag.
        std::map<std::string, FoundItem> files;
        for (const test::FoundEntry& entry : test::WalkTree(engine)) {
            if (entry.item.isFolder != 0) continue;
            std::string folder = entry.path;
            for (char& ch : folder) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            files[folder + std::string(entry.item.Name())] = entry.item;
        }
        std::set<std::string> names, wanted;
        for (const auto& [name, item] : files) names.insert(name);
        for (const auto& [name, host] : expected) wanted.insert(name);
        EXPECT_EQ(names, wanted);

        ASSERT_EQ(engine.LoadAllocationBitmap(), 0);
        uint64_t offset = 0, length = 0;
        int extents = 0;
        do {
            engine.NextFreeExtent(offset, length);
            offset += length;
        } while (length != 0 && ++extents < 100000);
        EXPECT_LT(extents, 100000);
        test::TempDir out;
        int n = 0;
        for (const auto& [name, item] : files) {
            const fs::path target = out / std::to_string(n++);
            const int rc = engine.Recover(&item, Utf8ToUtf16(target.string()).c_str(), 0);
            if (!c.contentKnown || expected.count(name) == 0) continue;
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(test::ReadFileBytes(target), test::ReadFileBytes(expected[name])) << name;
        }
    }
}

}  // namespace
}  // namespace qm
