// Hostile shapes that random mutation rarely makes, each built on a fresh volume and run through every
// engine call under the watchdog: cycles in folder and attribute-list links, sparse runs that claim
// petabytes, dot names. Every crash, hang or escape a sweep finds becomes a row here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "fat_image.h"
#include "fat_shapes.h"
#include "mutation_harness.h"
#include "engines/fat/fast_fat_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "ntfs_image_builder.h"
#include "platform/text.h"
#include "platform/bytes.h"
#include "support/test_support.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr std::chrono::seconds kRowBudget{60};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t length) {
    for (size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Runs every call on the image and fails on any broken promise; `minItems` guards against a row that
// silently stopped reaching the engine.
void ExpectSurvives(const fs::path& image, const fs::path& work, size_t minItems, test::Watchdog& watchdog,
                    const std::string& what) {
    const std::vector<uint8_t> before = test::ReadFileBytes(image);
    size_t items = 0;
    watchdog.Arm(what, kRowBudget);
    const std::vector<std::string> faults = test::ExerciseImage(image, work, &items);
    watchdog.Disarm();
    EXPECT_GE(items, minItems);
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    EXPECT_EQ(test::ReadFileBytes(image), before) << "the source image changed";
}

struct NtfsRow {
    const char* what;
    std::function<void(test::SyntheticNtfs&)> build;
    size_t minItems = 2;  // the bystander and at least one item of the row
};

TEST(HostileNtfs, EveryShapeIsReadWithoutCrashHangOrEscape) {
    constexpr uint64_t kHuge = uint64_t{1} << 60;
    const NtfsRow rows[] = {
        // A copy that trusted the sizes would write an exabyte of zeros.
        {"sparse run of 2^36 clusters, size 2^60", [](test::SyntheticNtfs& v) {
             v.SetRecord(v.NextRecord(), 0,
                         {test::FileNameAttribute(test::kRootRecord, u"huge.bin", 1, kHuge),
                          test::NonResidentAttribute(0x80, {{uint64_t{1} << 36, -1}}, kHuge, kHuge)});
         }},
        // Video previews go to a file, not to the caller's buffer.
        {"sparse run of 2^36 clusters, size 2^60, video", [](test::SyntheticNtfs& v) {
             v.SetRecord(v.NextRecord(), 0,
                         {test::FileNameAttribute(test::kRootRecord, u"huge.mp4", 1, kHuge),
                          test::NonResidentAttribute(0x80, {{uint64_t{1} << 36, -1}}, kHuge, kHuge)});
         }},
        {"two deleted folders, each the other's parent", [](test::SyntheticNtfs& v) {
             const uint32_t a = v.NextRecord();
             const uint32_t b = a + 1;
             v.SetRecord(a, test::kFlagDirectory, {test::FileNameAttribute(b, u"A", 1, 0)});
             v.SetRecord(b, test::kFlagDirectory, {test::FileNameAttribute(a, u"B", 1, 0)});
             v.AddResidentFile(a, u"in-a.txt", Bytes("in a"), false);
         },
         3},
        {"deleted folder that is its own parent", [](test::SyntheticNtfs& v) {
             const uint32_t a = v.NextRecord();
             v.SetRecord(a, test::kFlagDirectory, {test::FileNameAttribute(a, u"Self", 1, 0)});
             v.AddResidentFile(a, u"in-self.txt", Bytes("in self"), false);
         },
         3},
        {"attribute lists naming each other", [](test::SyntheticNtfs& v) {
             const uint32_t base = v.NextRecord();
             const uint32_t extension = base + 1;
             std::vector<uint8_t> list = test::AttributeListEntry(0x80, extension);
             const std::vector<uint8_t> back = test::AttributeListEntry(0x20, base);
             list.insert(list.end(), back.begin(), back.end());
             v.SetRecord(base, 0, {test::FileNameAttribute(test::kRootRecord, u"listed.bin", 1, 4096),
                                   test::ResidentAttribute(0x20, list)});
             v.SetRecord(extension, 0,
                         {test::ResidentAttribute(0x20, test::AttributeListEntry(0x80, base)),
                          test::NonResidentAttribute(0x80, {{2, 40}}, 4096, 4096)},
                         base);
         }},
        {"attribute list naming a record far past the MFT", [](test::SyntheticNtfs& v) {
             v.SetRecord(v.NextRecord(), 0,
                         {test::FileNameAttribute(test::kRootRecord, u"far.bin", 1, 4096),
                          test::ResidentAttribute(0x20, test::AttributeListEntry(0x80, (uint64_t{1} << 47) - 1))});
         }},
        // A scan that read on past the volume for as long as the image went on.
        {"$MFT run claiming 2 TiB",
         [](test::SyntheticNtfs& v) {
             v.SetRecord(0, test::kFlagInUse,
                         {test::FileNameAttribute(test::kRootRecord, u"$MFT", 3, 64 * 1024),
                          test::NonResidentAttribute(0x80, {{uint64_t{1} << 30, static_cast<int64_t>(v.MftSector() / 2)}},
                                                     uint64_t{1} << 41, uint64_t{1} << 41)});
         },
         1},
        // Names that would climb out of the destination if used as path elements.
        {"deleted folder named .. holding a file named ..", [](test::SyntheticNtfs& v) {
             const uint32_t dots = v.AddFolder(test::kRootRecord, u"..", false);
             v.AddResidentFile(dots, u"..", Bytes("dots"), false);
             v.AddResidentFile(dots, u"../../escape.txt", Bytes("escape"), false);
         }},
    };
    test::Watchdog watchdog;
    for (const NtfsRow& row : rows) {
        SCOPED_TRACE(row.what);
        test::SyntheticNtfs volume(8192, 2, 64);
        volume.AddResidentFile(test::kRootRecord, u"bystander.txt", Bytes("unharmed"), false);
        row.build(volume);
        test::TempDir dir;
        volume.WriteImage(dir / "volume.img");
        ExpectSurvives(dir / "volume.img", dir / "work", row.minItems, watchdog, row.what);
    }
}

// The rows above only prove the calls end. This one checks the copy the first row is about is really
// reached: the run list decodes to its 2^36 clusters (a length cut to 32 bits once made it 0, so the
// copy never ran), and the recovered file takes no more than the volume could hold.
TEST(HostileNtfs, ASparseRunOfAnExabyteIsCopiedOnlyAsFarAsTheVolumeGoes) {
    test::ScopedDataHome home;
    constexpr uint64_t kHuge = uint64_t{1} << 60;
    constexpr uint64_t kClusters = uint64_t{1} << 36;
    test::SyntheticNtfs volume(8192, 2, 64);
    volume.SetRecord(volume.NextRecord(), 0,
                     {test::FileNameAttribute(test::kRootRecord, u"huge.bin", 1, kHuge),
                      test::NonResidentAttribute(0x80, {{kClusters, -1}}, kHuge, kHuge)});
    test::TempDir dir;
    volume.WriteImage(dir / "volume.img");
    const uint64_t volumeBytes = volume.TotalSectors() * 512;

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16((dir / "volume.img").string()).c_str(), 1), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    std::vector<FoundItem> root;
    engine.ListFolder(nullptr, 0, root);
    const auto huge = std::find_if(root.begin(), root.end(), [](const FoundItem& i) { return i.Name() == "huge.bin"; });
    ASSERT_NE(huge, root.end());
    EXPECT_EQ(huge->size, kHuge);
    std::vector<DataRun> runs;
    ASSERT_EQ(engine.GetAttributeRuns(huge->location, kNtfsAttrData, runs), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].sparse);
    EXPECT_EQ(runs[0].length, kClusters);

    test::Watchdog watchdog;
    watchdog.Arm("recovering a sparse run of 2^36 clusters", kRowBudget);
    const fs::path out = dir / "out" / "huge.bin";
    EXPECT_NE(engine.Recover(&*huge, Utf8ToUtf16(out.string()).c_str(), 0), 0) << "an exabyte is not recovered whole";
    watchdog.Disarm();
    std::error_code ec;
    if (fs::exists(out, ec)) {
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // A few blocks more for the file system's own bookkeeping of the file.
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, volumeBytes + 65536) << "disk space taken by the copy";
    }
}

// Sweep find: deleted folders whose parent references form a loop were filed under each other at
// depths that depended on where the walk entered the loop, so nothing in them was reachable from the
// root. The loop is now cut at its lowest record, which stands in the root under its own name.
TEST(HostileNtfs, FilesInFoldersWhoseParentsFormALoopAreListedAndRecovered) {
    test::ScopedDataHome home;
    test::SyntheticNtfs volume(8192, 2, 64);
    const uint32_t a = volume.NextRecord();
    const uint32_t b = a + 1;
    const uint32_t c = a + 2;
    volume.SetRecord(a, test::kFlagDirectory, {test::FileNameAttribute(c, u"A", 1, 0)});
    volume.SetRecord(b, test::kFlagDirectory, {test::FileNameAttribute(a, u"B", 1, 0)});
    volume.SetRecord(c, test::kFlagDirectory, {test::FileNameAttribute(b, u"C", 1, 0)});
    const std::vector<uint8_t> inB = test::PatternBytes(5000, 4);
    volume.AddFile(b, u"in-b.bin", inB, false);
    volume.AddResidentFile(c, u"in-c.txt", Bytes("in c"), false);
    test::TempDir dir;
    volume.WriteImage(dir / "volume.img");

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16((dir / "volume.img").string()).c_str(), 1), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    // Expected tree: A (the loop's lowest record) in the root, B in A, C in B.
    const auto childNamed = [&](const FoundItem* folder, int depth, const std::string& name) -> std::optional<FoundItem> {
        std::vector<FoundItem> children;
        engine.ListFolder(folder, depth, children);
        for (const FoundItem& child : children) {
            if (child.Name() == name) return child;
        }
        return std::nullopt;
    };
    const auto folderA = childNamed(nullptr, 0, "A");
    ASSERT_TRUE(folderA);
    const auto folderB = childNamed(&*folderA, 1, "B");
    ASSERT_TRUE(folderB);
    const auto fileB = childNamed(&*folderB, 2, "in-b.bin");
    const auto folderC = childNamed(&*folderB, 2, "C");
    ASSERT_TRUE(fileB && folderC);
    const auto fileC = childNamed(&*folderC, 3, "in-c.txt");
    ASSERT_TRUE(fileC);

    char16_t path[512] = {};
    ASSERT_EQ(engine.GetItemPath(&*fileC, path, 512), 0);
    EXPECT_NE(Utf16ToUtf8(path).find("A/B/C"), std::string::npos) << Utf16ToUtf8(path);
    const fs::path out = dir / "in-b.bin";
    ASSERT_EQ(engine.Recover(&*fileB, Utf8ToUtf16(out.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(out), inB);
}

// A FAT12 volume with a deleted folder tree and a deleted file, as mtools leaves them.
struct FatVolume {
    fs::path image;
    uint64_t boxEntry = 0;    // the deleted folder's entry in the root
    uint64_t fileEntry = 0;   // the deleted file's entry in the root
    uint64_t dataStart = 0;   // byte offset of cluster 2
    uint32_t clusterBytes = 0;
    uint64_t fatStart = 0;
};

bool BuildFat(const fs::path& folder, FatVolume& v) {
    test::FatImage image(folder / "fat12.img");
    test::MakeText(folder / "a.txt", 3000, 1);
    test::MakeText(folder / "b.txt", 700, 2);
    if (!image.Format(12, 1024) || !image.MakeDir("Box") || !image.MakeDir("Box/Sub") ||
        !image.Copy(folder / "a.txt", "Box/a.txt") || !image.Copy(folder / "b.txt", "Box/Sub/b.txt") ||
        !image.Copy(folder / "a.txt", "loop.txt") || !image.DeleteTree("Box") || !image.Delete("loop.txt")) {
        return false;
    }
    const auto box = image.FindShortEntry("BOX        ", true);
    const auto file = image.FindShortEntry("LOOP    TXT", true);
    if (!box || !file) return false;
    const std::vector<uint8_t> bytes = image.Bytes();
    const ByteSpan b(bytes);
    v.image = image.Path();
    v.boxEntry = *box;
    v.fileEntry = *file;
    v.clusterBytes = uint32_t{LoadU16(b, 11)} * b[13];
    v.fatStart = uint64_t{LoadU16(b, 14)} * LoadU16(b, 11);
    const uint64_t rootStart = v.fatStart + uint64_t{b[16]} * LoadU16(b, 22) * LoadU16(b, 11);
    v.dataStart = rootStart + uint64_t{LoadU16(b, 17)} * 32;
    return true;
}

struct FatRow {
    const char* what;
    std::function<void(const FatVolume&, std::vector<uint8_t>&)> patch;
};

TEST(HostileFat, EveryShapeIsReadWithoutCrashHangOrEscape) {
    if (!test::HaveFatTools()) GTEST_SKIP() << "mkfs.fat or mtools is missing";
    const auto clusterOf = [](const std::vector<uint8_t>& bytes, uint64_t entry) { return LoadU16(ByteSpan(bytes), entry + 26); };
    const auto clusterAt = [](const FatVolume& v, uint32_t cluster) { return v.dataStart + uint64_t{cluster - 2} * v.clusterBytes; };
    const FatRow rows[] = {
        {"deleted folder whose .. entry points at itself", [&](const FatVolume& v, std::vector<uint8_t>& bytes) {
             const uint32_t box = clusterOf(bytes, v.boxEntry);
             PutLe(bytes, clusterAt(v, box) + 32 + 26, box, 2);
         }},
        {"deleted subfolder entry pointing back at its own folder", [&](const FatVolume& v, std::vector<uint8_t>& bytes) {
             const uint32_t box = clusterOf(bytes, v.boxEntry);
             // Entries of Box: ".", "..", then Sub's long name and short entry, then a.txt's.
             for (uint64_t at = clusterAt(v, box) + 64; at < clusterAt(v, box) + v.clusterBytes; at += 32) {
                 if ((bytes[at + 11] & 0x10) != 0 && bytes[at + 11] != 0x0F) PutLe(bytes, at + 26, box, 2);
             }
         }},
        {"deleted file whose FAT entry points at itself", [&](const FatVolume& v, std::vector<uint8_t>& bytes) {
             const uint32_t c = clusterOf(bytes, v.fileEntry);
             const uint64_t at = v.fatStart + c + c / 2;
             const uint32_t pair = LoadU16(ByteSpan(bytes), at);
             PutLe(bytes, at, (c & 1) != 0 ? (pair & 0xF) | (c << 4) : (pair & 0xF000) | c, 2);
         }},
        {"deleted file of 4 GiB - 1 starting past the last cluster", [&](const FatVolume& v, std::vector<uint8_t>& bytes) {
             PutLe(bytes, v.fileEntry + 26, 0xFFF0, 2);
             PutLe(bytes, v.fileEntry + 28, 0xFFFFFFFF, 4);
         }},
        {"deleted folder renamed ..", [&](const FatVolume& v, std::vector<uint8_t>& bytes) {
             const std::string dots = "\xE5.         ";
             std::copy(dots.begin(), dots.end(), bytes.begin() + static_cast<ptrdiff_t>(v.boxEntry));
         }},
    };
    test::Watchdog watchdog;
    for (const FatRow& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir dir;
        FatVolume volume;
        ASSERT_TRUE(BuildFat(dir.Path(), volume));
        std::vector<uint8_t> bytes = test::ReadFileBytes(volume.image);
        row.patch(volume, bytes);
        test::WriteFileBytes(volume.image, bytes);
        ExpectSurvives(volume.image, dir / "work", 1, watchdog, row.what);
    }
}

// Sweep find (FAT16, root entry count 512 -> 513, so the data area starts a sector later): the walk
// still found the deleted folder Gone/Sub, but filed its files at the depth the on-disk ".." entries
// gave (0, as the shifted sector holds no dot entries), where Sub is never listed. Files are now filed
// at the depth of the chain the walk itself followed.
TEST(HostileFat, FilesOfAFolderFoundOnAShiftedDataAreaAreListedInIt) {
    test::ScopedDataHome home;
    test::TempDir dir;
    const test::BaseVolume base = test::BuildFatVolume(dir / "v", 16);
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    std::vector<uint8_t> bytes = base.bytes;
    ASSERT_EQ(LoadU16(ByteSpan(bytes), 0x11), 512u);
    PutLe(bytes, 0x11, 513, 2);
    test::WriteFileBytes(dir / "shifted.img", bytes);

    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16((dir / "shifted.img").string()).c_str(), 1), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    std::map<std::string, int> files;  // path -> depth of the folder listing it
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        if (entry.item.isFolder == 0) files[entry.FullName()] = entry.depth;
    }
    // Gone/Sub/inner.txt, its first letter lost with the deletion.
    EXPECT_EQ(files.count("Gone/Sub/!nner.txt"), 1u) << ::testing::PrintToString(files);
}

// Crafted volumes that made the quick FAT engine lose files or run slowly (quadratic in the folder
// depth, a FAT scan per deleted folder), the slow ones at sizes that run quickly here; their full sizes
// are held to time budgets in bench/engines/fat. Every file must be listed at its folder's depth.
TEST(HostileFat, CraftedShapesAreListedWholeAndSurvive) {
    struct Row {
        const char* what;
        std::function<bool(const fs::path&, std::string&)> build;
        size_t files;
        int deepest;   // depth of the folder listing the deepest file
        bool exercise; // every call on every item (a tree thousands deep makes that quadratic by itself)
    };
    constexpr uint32_t kDepth = 2000;
    constexpr uint32_t kFolders = 300;
    const Row rows[] = {
        // Its one file was listed under neither entry (sweep find of a Windows volume's shape).
        {"a folder cluster named by a deleted and by a live folder's entry",
         [](const fs::path& image, std::string& error) {
             test::MakeText(image.parent_path() / "frag3.dat", 2027, 3);
             return test::BuildFolderClusterNamedTwice(image, 16, 16 * 1024, 0, true, image.parent_path() / "frag3.dat",
                                                       error);
         },
         1, 2, true},
        {"2,000 nested deleted folders",
         [](const fs::path& image, std::string& error) {
             return test::BuildNestedDeletedFolders(image, 4 * 1024, kDepth, error);
         },
         kDepth, static_cast<int>(kDepth), false},
        {"300 full deleted folders among bad clusters",
         [](const fs::path& image, std::string& error) {
             return test::BuildDeletedFoldersAmongBadClusters(image, 4 * 1024, kFolders, error);
         },
         kFolders * 14, 2, true},
    };
    test::Watchdog watchdog;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::ScopedDataHome home;
        test::TempDir dir;
        std::string error;
        if (!row.build(dir / "volume.img", error)) GTEST_SKIP() << error;
        CFastFatRecovery engine;
        ASSERT_EQ(engine.OpenImage(Utf8ToUtf16((dir / "volume.img").string()).c_str(), 1), 0);
        watchdog.Arm(row.what, kRowBudget);
        ASSERT_EQ(engine.Scan(nullptr), 0);
        size_t files = 0;
        int deepest = 0;
        for (const test::FoundEntry& entry : test::WalkTree(engine)) {
            if (entry.item.isFolder != 0) continue;
            ++files;
            deepest = std::max(deepest, entry.depth);
        }
        watchdog.Disarm();
        EXPECT_EQ(files, row.files);
        EXPECT_EQ(deepest, row.deepest);
        if (row.exercise) ExpectSurvives(dir / "volume.img", dir / "work", row.files, watchdog, row.what);
    }
}

}  // namespace
}  // namespace qm
