/*
 * Checks the scan-log registry. It numbers scan folders under the data home's ScanLog base and
 * keeps deep-scan checkpoints in a 'config' file: an 8-byte counter followed by 1120-byte entries.
 * It also decides whether a saved checkpoint still matches a disk region or an image, and a stale
 * checkpoint costs both its numbered folder and its entry. Helpers build checkpoints and config
 * bytes, and the fixture resets the process-wide registry around each test. The last test uses the
 * registry together with FoundItemStore to resume a scan from its logs.
 */
#include "model/scan_log_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/found_item_store.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// The fixed extentOffset of 100 and sectorsDone of 50 let a match be checked by value.
DeepScanCheckpoint MakeCheckpoint(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                  uint64_t freeBytes, std::u16string_view folder,
                                  std::u16string_view image = u"", uint64_t time = 0) {
    DeepScanCheckpoint c{};
    c.diskNumber = diskNumber;
    c.firstSector = firstSector;
    c.sectorCount = sectorCount;
    c.extentOffset = 100;
    c.sectorsDone = 50;
    c.freeBytes = freeBytes;
    c.imageWriteTime = time;
    CopyToField(image, c.imagePath, kCheckpointPathChars);
    CopyToField(folder, c.folderPath, kCheckpointPathChars);
    return c;
}

std::vector<uint8_t> ConfigBytes(uint64_t counter, const std::vector<DeepScanCheckpoint>& checkpoints) {
    std::vector<uint8_t> bytes(8 + checkpoints.size() * sizeof(DeepScanCheckpoint));
    std::memcpy(bytes.data(), &counter, 8);
    // Checkpoints are copied raw, 1120 bytes each.
    if (!checkpoints.empty()) std::memcpy(bytes.data() + 8, checkpoints.data(), checkpoints.size() * 1120);
    return bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScanLogRegistryForTests();
        fs::create_directories(base);
    }
    void TearDown() override { ResetScanLogRegistryForTests(); }

    std::u16string Folder(int number) const {
        // Scan folder strings end in '/', the form the registry compares with.
        return Utf8ToUtf16(base.string() + "/" + std::to_string(number) + "/");
    }
    // A scan folder holding one log file, as a deep scan leaves it.
    fs::path MakeScanFolder(int number) const {
        const fs::path folder = base / std::to_string(number);
        fs::create_directories(folder);
        // One 346-byte record file is enough to tell whether the folder was kept or deleted.
        test::WriteFileBytes(folder / "Pro_Ntfs_0_x", std::vector<uint8_t>(346, 1));
        return folder;
    }
    void WriteConfig(uint64_t counter, const std::vector<DeepScanCheckpoint>& checkpoints) const {
        test::WriteFileBytes(base / "config", ConfigBytes(counter, checkpoints));
    }

    test::ScopedDataHome home;
    fs::path base = home.Path() / "ZelmoQuillmoor" / "ScanLog";
};

TEST_F(RegistryTest, ScanFoldersAreNumberedUnderTheDataHome) {
    ScanLogRegistry& registry = GetScanLogRegistry();
    EXPECT_EQ(registry.BaseFolder(), base);
    EXPECT_EQ(registry.Counter(), 0u);
    EXPECT_EQ(registry.GetScanFolder(), Folder(0));
    // BeginScanFolder raises the counter to pick the next folder, and ReleaseScanFolder takes the
    // last number back: 1, then 2, then 1 again.
    registry.BeginScanFolder();
    EXPECT_EQ(registry.GetScanFolder(), Folder(1));
    registry.BeginScanFolder();
    registry.ReleaseScanFolder();
    EXPECT_EQ(registry.GetScanFolder(), Folder(1));
    EXPECT_FALSE(fs::exists(base / "config"));  // nothing is saved by numbering alone

    // A store opens its log in the current folder.
    FoundItemStore store;
    ASSERT_EQ(store.Open(u"Fast_0_a"), kErrorSuccess);
    EXPECT_EQ(store.RecordFilePath(), base / "1" / "Fast_0_a");
}

TEST_F(RegistryTest, AnotherDataHomeGetsItsOwnRegistry) {
    GetScanLogRegistry().BeginScanFolder();
    test::ScopedDataHome other;
    // Changing the data home gives a registry under the new base with counter 0; the earlier
    // BeginScanFolder does not carry over.
    EXPECT_EQ(GetScanLogRegistry().BaseFolder(), other.Path() / "ZelmoQuillmoor" / "ScanLog");
    EXPECT_EQ(GetScanLogRegistry().Counter(), 0u);
}

TEST_F(RegistryTest, CheckpointsSurviveSaveAndLoadByteForByte) {
    const fs::path image = home.Path() / "card.img";
    test::WriteFileBytes(image, std::vector<uint8_t>(4096, 0));
    {
        ScanLogRegistry registry(base);
        registry.BeginScanFolder();
        registry.BeginScanFolder();
        ScanResumePoint resume{1, 2, 3, 4, 5};
        ASSERT_EQ(registry.SaveCheckpoint(0, 2, 2048, 4096, resume, Folder(1), u""), kErrorSuccess);
        resume.itemsFound = 9;
        ASSERT_EQ(registry.SaveCheckpoint(0, 0, 0, 8, resume, Folder(2), Utf8ToUtf16(image.string())),
                  kErrorSuccess);
    }
    // No config.tmp remains after a save.
    EXPECT_FALSE(fs::exists(base / "config.tmp"));
    const std::vector<uint8_t> bytes = test::ReadFileBytes(base / "config");
    ASSERT_EQ(bytes.size(), 8u + 2u * 1120u);
    EXPECT_EQ(LoadU64(bytes, 0), 2u);
    EXPECT_EQ(LoadU32(bytes, 8 + 0), 2u);      // disk number
    EXPECT_EQ(LoadU64(bytes, 8 + 8), 2048u);   // first sector
    EXPECT_EQ(LoadU64(bytes, 8 + 16), 4096u);  // sector count
    EXPECT_EQ(LoadU64(bytes, 8 + 24), 1u);     // extent offset
    EXPECT_EQ(LoadU64(bytes, 8 + 56), 5u);     // items found
    // The second entry has 9 items found and, at byte 72, the image's write time; in each entry
    // the image path starts at byte 80 and the folder path at byte 600.
    EXPECT_EQ(LoadU64(bytes, 8 + 1120 + 56), 9u);
    EXPECT_NE(LoadU64(bytes, 8 + 1120 + 72), 0u);  // the image's write time
    uint64_t time = 0;
    ASSERT_EQ(FileWriteTime(Utf8ToUtf16(image.string()), time), kErrorSuccess);
    EXPECT_EQ(LoadU64(bytes, 8 + 1120 + 72), time);
    std::u16string folder(reinterpret_cast<const char16_t*>(bytes.data() + 8 + 600));
    EXPECT_EQ(folder, Folder(1));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 8 + 1120 + 80)),
              Utf8ToUtf16(image.string()));

    ScanLogRegistry loaded(base);
    EXPECT_EQ(loaded.Counter(), 2u);
    ASSERT_EQ(loaded.Checkpoints().size(), 2u);
    // Loading returns the entries byte for byte.
    EXPECT_EQ(std::memcmp(loaded.Checkpoints().data(), bytes.data() + 8, 2 * 1120), 0);
}

TEST_F(RegistryTest, ConfigLoadingTable) {
    const DeepScanCheckpoint one = MakeCheckpoint(1, 63, 1000, 0, Folder(3));
    struct Case {
        const char* what;
        std::vector<uint8_t> config;  // empty: no "config"
        std::vector<uint8_t> tmp;     // empty: no "config.tmp"
        uint64_t counter;
        size_t checkpoints;
    };
    std::vector<uint8_t> torn = ConfigBytes(4, {one});
    torn.resize(8 + 1000);
    // A lone config.tmp is taken and renamed to config; when config exists, it wins. Fewer than 8
    // bytes give counter 0, and an entry cut off at 1000 of its 1120 bytes is dropped while the
    // counter is kept.
    const Case cases[] = {
        {"nothing", {}, {}, 0, 0},
        {"config", ConfigBytes(3, {one, one}), {}, 3, 2},
        {"lone config.tmp", {}, ConfigBytes(7, {one}), 7, 1},
        {"config wins over an unfinished config.tmp", ConfigBytes(3, {}), ConfigBytes(7, {one}), 3, 0},
        {"too short for a counter", {1, 2, 3, 4, 5}, {}, 0, 0},
        {"torn last entry", torn, {}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(base / "config");
        fs::remove(base / "config.tmp");
        if (!c.config.empty()) test::WriteFileBytes(base / "config", c.config);
        if (!c.tmp.empty()) test::WriteFileBytes(base / "config.tmp", c.tmp);
        ScanLogRegistry registry(base);
        EXPECT_EQ(registry.Counter(), c.counter);
        EXPECT_EQ(registry.Checkpoints().size(), c.checkpoints);
        // For the lone config.tmp case, checks that the file was promoted to config.
        if (c.config.empty() && !c.tmp.empty()) {
            EXPECT_FALSE(fs::exists(base / "config.tmp"));
            EXPECT_EQ(test::ReadFileBytes(base / "config"), c.tmp);
        }
    }
}

TEST_F(RegistryTest, DiskCheckpointMatchesOnlyWhileFreeSpaceIsUnchanged) {
    // An image file listed as disk 0 is not mounted: its free bytes read 0.
    const fs::path disk = home.Path() / "disk.img";
    test::WriteFileBytes(disk, std::vector<uint8_t>(8192, 0));
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());
    const fs::path kept = MakeScanFolder(1);
    const fs::path stale = MakeScanFolder(2);
    // Folder 1's checkpoint recorded 0 free bytes, which matches the unmounted image; folder 2's
    // recorded 123456, so it is stale.
    WriteConfig(2, {MakeCheckpoint(0, 0, 16, 0, Folder(1)), MakeCheckpoint(0, 8, 8, 123456, Folder(2))});

    ScanLogRegistry registry(base);
    DeepScanCheckpoint out{};
    // A match returns the saved entry and makes its folder the current one.
    EXPECT_TRUE(registry.FindCheckpointForDisk(0, 0, 0, 16, out));
    EXPECT_TRUE(registry.IsMatched());
    EXPECT_EQ(registry.GetScanFolder(), Folder(1));
    EXPECT_EQ(out.extentOffset, 100u);
    EXPECT_EQ(out.sectorsDone, 50u);

    // The stale match still makes folder 2 current, but deletes it and its entry, and leaves
    // folder 1 alone.
    EXPECT_FALSE(registry.FindCheckpointForDisk(0, 0, 8, 8, out));
    EXPECT_FALSE(registry.IsMatched());
    EXPECT_EQ(registry.GetScanFolder(), Folder(2));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(kept / "Pro_Ntfs_0_x"));
    EXPECT_EQ(registry.Checkpoints().size(), 1u);

    // Disk number 1 matches no entry, and nothing is removed.
    EXPECT_FALSE(registry.FindCheckpointForDisk(0, 1, 0, 16, out));  // another disk
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(RegistryTest, SavingARegionWhoseFreeSpaceMovedKeepsItsFolder) {
    const fs::path disk = home.Path() / "disk.img";
    test::WriteFileBytes(disk, std::vector<uint8_t>(8192, 0));
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());
    const fs::path folder = MakeScanFolder(1);
    WriteConfig(1, {MakeCheckpoint(0, 0, 16, 777, Folder(1))});

    ScanLogRegistry registry(base);
    ScanResumePoint resume{10, 20, 30, 40, 50};
    // Saving the same region again replaces its entry, so its free bytes become the current 0 and
    // the folder stays.
    ASSERT_EQ(registry.SaveCheckpoint(0, 0, 0, 16, resume, Folder(1), u""), kErrorSuccess);
    EXPECT_TRUE(fs::exists(folder / "Pro_Ntfs_0_x"));
    ASSERT_EQ(registry.Checkpoints().size(), 1u);
    EXPECT_EQ(registry.Checkpoints()[0].freeBytes, 0u);
    EXPECT_EQ(registry.Checkpoints()[0].itemsFound, 50u);

    ScanLogRegistry reloaded(base);
    DeepScanCheckpoint out{};
    EXPECT_TRUE(reloaded.FindCheckpointForDisk(0, 0, 0, 16, out));
    // The resume point {10, 20, 30, 40, 50} stores 30 as extentPosition.
    EXPECT_EQ(out.extentPosition, 30u);
}

TEST_F(RegistryTest, ImageCheckpointFollowsTheImagesWriteTime) {
    const fs::path image = home.Path() / "camera.img";
    test::WriteFileBytes(image, std::vector<uint8_t>(4096, 0));
    const std::u16string imagePath = Utf8ToUtf16(image.string());
    fs::path folder;
    {
        ScanLogRegistry registry(base);
        registry.BeginScanFolder();
        folder = MakeScanFolder(1);
        ASSERT_EQ(registry.SaveCheckpoint(0, -1, 0, 8, ScanResumePoint{}, Folder(1), imagePath),
                  kErrorSuccess);
    }
    ScanLogRegistry registry(base);
    DeepScanCheckpoint out{};
    // A different image path finds nothing and deletes nothing.
    EXPECT_FALSE(registry.FindCheckpointForImage(imagePath + u"x", out));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(registry.FindCheckpointForImage(imagePath, out));
    EXPECT_EQ(registry.GetScanFolder(), Folder(1));

    // Moving the write time by 5 seconds makes the checkpoint stale, so both its folder and its
    // entry are removed.
    fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
    EXPECT_FALSE(registry.FindCheckpointForImage(imagePath, out));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(registry.Checkpoints().empty());
}

TEST_F(RegistryTest, OnlyNumberedFoldersOfTheBaseFolderAreDeleted) {
    test::TempDir outside;
    test::WriteFileBytes(outside / "precious.jpg", {1, 2, 3});
    fs::create_directories(base / "keep");
    const std::u16string outsidePath = Utf8ToUtf16(outside.Path().string() + "/");
    const std::u16string namedPath = Utf8ToUtf16((base / "keep").string() + "/");
    // None of these is a numbered folder of the base: one path is outside it, one is a named
    // subfolder, and one climbs out with '..'.
    const std::u16string dotted = Utf8ToUtf16((base / "1" / ".." / "..").string() + "/");
    WriteConfig(1, {MakeCheckpoint(99, 0, 1, 5, outsidePath), MakeCheckpoint(99, 0, 2, 5, namedPath),
                    MakeCheckpoint(99, 0, 3, 5, dotted)});
    ScanLogRegistry registry(base);
    DeepScanCheckpoint out{};
    for (uint64_t count : {1u, 2u, 3u}) EXPECT_FALSE(registry.FindCheckpointForDisk(0, 99, 0, count, out));
    // Disk 99 does not exist; its free bytes read 0, so all three were stale and are gone.
    EXPECT_TRUE(registry.Checkpoints().empty());
    EXPECT_TRUE(fs::exists(outside / "precious.jpg"));
    EXPECT_TRUE(fs::exists(base / "keep"));
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(RegistryTest, RemoveCheckpointComparesFoldersIgnoringCase) {
    WriteConfig(1, {MakeCheckpoint(0, 0, 1, 5, u"/Data/ScanLog/1/"), MakeCheckpoint(0, 0, 2, 5, Folder(1))});
    ScanLogRegistry registry(base);
    // Lower-case folder text removes the entry that was saved as '/Data/ScanLog/1/'.
    registry.RemoveCheckpoint(u"/data/scanlog/1/");
    ASSERT_EQ(registry.Checkpoints().size(), 1u);
    EXPECT_EQ(registry.Checkpoints()[0].sectorCount, 2u);
}

TEST_F(RegistryTest, BeginningAScanFolderClearsAStaleOneOfThatNumber) {
    const fs::path stale = MakeScanFolder(4);
    WriteConfig(3, {MakeCheckpoint(0, 0, 1, 5, Folder(4)), MakeCheckpoint(0, 0, 2, 5, Folder(2))});
    ScanLogRegistry registry(base);
    // Counter 3 becomes 4, and the leftover folder 4 and its entry are cleared first.
    registry.BeginScanFolder();
    EXPECT_EQ(registry.GetScanFolder(), Folder(4));
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_EQ(registry.Checkpoints().size(), 1u);
    EXPECT_EQ(registry.Checkpoints()[0].sectorCount, 2u);
}

TEST_F(RegistryTest, SaveCheckpointRefusesPathsThatDoNotFit) {
    ScanLogRegistry registry(base);
    const std::u16string longPath(300, u'a');
    // 300 units do not fit the checkpoint path field, an empty folder is invalid, and a missing
    // image is not found; none of these calls adds an entry.
    EXPECT_EQ(registry.SaveCheckpoint(0, 0, 0, 1, ScanResumePoint{}, longPath, u""), kErrorFilenameTooLong);
    EXPECT_EQ(registry.SaveCheckpoint(0, 0, 0, 1, ScanResumePoint{}, u"", u""), kErrorInvalidParameter);
    EXPECT_EQ(registry.SaveCheckpoint(0, 0, 0, 1, ScanResumePoint{}, Folder(1), u"/no/such/image.img"),
              kErrorFileNotFound);
    EXPECT_TRUE(registry.Checkpoints().empty());
}

TEST_F(RegistryTest, FindLogTakesTheRecordFileOfThePrefix) {
    const fs::path folder = base / "1";
    fs::create_directories(folder / "Fast_dir");
    // Hidden files, directories and the _Relation and _DirInfo side files are skipped; of the two
    // Fast record files, the one expected here sorts first by name.
    for (const char* name : {".Fast_hidden", "Fast_0_20261273 5_Relation", "Fast_0_20261273 5_DirInfo",
                             "Fast_0_20261273 5", "Fast_9_202612731", "Pro_Fat_0_1"}) {
        test::WriteFileBytes(folder / name, {0});
    }
    ScanLogRegistry registry(base);
    std::u16string name;
    EXPECT_EQ(registry.FindLog(Folder(1), kFastLogPrefix, name), kErrorSuccess);
    EXPECT_EQ(name, u"Fast_0_20261273 5");
    EXPECT_EQ(registry.FindLog(Folder(1), kProFatLogPrefix, name), kErrorSuccess);
    EXPECT_EQ(name, u"Pro_Fat_0_1");
    // With no file of the prefix the call succeeds with an empty name; a missing folder is an
    // error.
    EXPECT_EQ(registry.FindLog(Folder(1), kProNtfsLogPrefix, name), kErrorSuccess);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(registry.FindLog(Folder(9), kFastLogPrefix, name), kErrorPathNotFound);
}

TEST_F(RegistryTest, AResumedScanReopensItsLogs) {
    const fs::path image = home.Path() / "card.img";
    test::WriteFileBytes(image, std::vector<uint8_t>(4096, 0));
    const std::u16string imagePath = Utf8ToUtf16(image.string());
    std::u16string logName = MakeScanLogName(kFileTypeLogPrefix, 0);
    {
        ScanLogRegistry& registry = GetScanLogRegistry();
        registry.BeginScanFolder();
        FoundItemStore store;
        ASSERT_EQ(store.Open(logName), kErrorSuccess);
        FoundItem* record = store.AppendRecord();
        ASSERT_NE(record, nullptr);
        record->SetName("found.jpg");
        record->intact = 1;
        record->recordNumber = 1;
        // Filed under FolderKey(0, 0) = 0, which ListFolder(0) later reaches as the first key.
        store.AddToFolder(0, 0, 1, 0, nullptr);
        ASSERT_EQ(
            registry.SaveCheckpoint(0, -1, 0, 8, ScanResumePoint{}, registry.GetScanFolder(), imagePath),
            kErrorSuccess);
    }
    // Resetting drops the in-memory registry, so the resume starts from the saved config alone.
    ResetScanLogRegistryForTests();
    ScanLogRegistry& registry = GetScanLogRegistry();
    DeepScanCheckpoint out{};
    // The match makes the saved folder current, and FindLog finds the same log name there.
    ASSERT_TRUE(registry.FindCheckpointForImage(imagePath, out));
    std::u16string found;
    ASSERT_EQ(registry.FindLog(registry.GetScanFolder(), kFileTypeLogPrefix, found), kErrorSuccess);
    EXPECT_EQ(found, logName);
    FoundItemStore store;
    ASSERT_EQ(store.Open(found), kErrorSuccess);
    std::vector<FoundItem> listed;
    ASSERT_EQ(store.ListFolder(0, listed), kErrorSuccess);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name(), "found.jpg");
}

}  // namespace
}  // namespace qm
