/*
 * Checks DiskEnumerator against disk images built by the real partitioning and formatting tools.
 * Each test sets the disk list through the QUILLMOOR_DISKS variable with a ScopedEnv. Refresh
 * builds the list of records; Next walks it one record at a time, GetAll copies it out whole, and
 * RefreshAndCompare rebuilds it and reports which earlier records are gone. ExpectRecords is the
 * shared check for every record, including the rule that used and free bytes add up to the total.
 * AddUnallocatedRecords, the gap rule on its own, is driven with hand-made volume lists, and tests
 * skip when their tools, loop devices or mounts are missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "disk_images.h"
#include "platform/text.h"
#include "storage/disk_enumerator.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// The layout the partitioned-disk tests share: NTFS at 2048, a gap of 20480 sectors, FAT32, and 20480
// unpartitioned sectors at the end.
constexpr uint64_t kNtfsStart = 2048, kNtfsSize = 32768;
// Traced: NTFS ends at 2048 + 32768 = 34816, so the gap before FAT32 is 55296 - 34816 = 20480
// sectors; FAT32 ends at 55296 + 81920 = 137216, which leaves 157696 - 137216 = 20480 sectors at
// the end.
constexpr uint64_t kFatStart = 55296, kFatSize = 81920;
constexpr uint64_t kDiskSectors = 157696;

// One wanted record, field by field as ExpectRecords compares it with a PartitionRecord; extents
// are in 512-byte sectors, and type 0 marks unallocated space.
struct Expected {
    uint16_t tag;
    uint8_t type;
    int32_t disk;
    int32_t partitionNumber;
    uint64_t first;
    uint64_t count;
    const char16_t* fileSystem;
    const char16_t* label;
};

// Compares in order, so the enumerator's order is checked as well as its content; a size mismatch
// stops before any indexing. The byte checks for type 0 assume 512-byte sectors.
void ExpectRecords(const std::vector<PartitionRecord>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const PartitionRecord& r = got[i];
        const Expected& w = want[i];
        EXPECT_EQ(r.tag, w.tag);
        EXPECT_EQ(r.partitionType, w.type);
        EXPECT_EQ(r.diskNumber, w.disk);
        EXPECT_EQ(r.partitionNumber, w.partitionNumber);
        EXPECT_EQ(r.firstSector, w.first);
        EXPECT_EQ(r.sectorCount, w.count);
        EXPECT_EQ(r.fileSystemName, std::u16string(w.fileSystem));
        EXPECT_EQ(r.label, std::u16string(w.label));
        // Holds for every record, volume or gap.
        EXPECT_EQ(r.usedBytes + r.freeBytes, r.totalBytes);
        if (w.type == 0) {
            EXPECT_EQ(r.totalBytes, w.count * 512);
            EXPECT_EQ(r.freeBytes, r.totalBytes) << "unallocated space is all free";
        }
    }
}

// Builds the shared NTFS and FAT32 image once for the whole suite; the tests only read it.
class PartitionedDisk : public ::testing::Test {
protected:
    // Missing tools leave s_built false with no error, so SetUp skips each test instead of failing
    // it; s_error is reported only when the tools were present but a build step failed.
    static void SetUpTestSuite() {
        // Allocated so the directory, and the image inside it, lives from here until
        // TearDownTestSuite deletes it.
        s_dir = new test::TempDir;
        s_image = *s_dir / "disk.img";
        if (!test::HaveImageTools({"sfdisk", "mkntfs", "mkfs.fat"})) return;
        const std::vector<test::PartitionSpec> parts = {
            {kNtfsStart, kNtfsSize, "7", test::kMkNtfs},
            {kFatStart, kFatSize, "c", test::kMkFat32},
        };
        s_built = test::BuildPartitionedImage(s_image, kDiskSectors, parts, s_error);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (!test::HaveImageTools({"sfdisk", "mkntfs", "mkfs.fat"})) GTEST_SKIP() << "sfdisk, mkntfs or mkfs.fat missing";
        // An assertion here ends the test and shows the step that failed to build the image.
        ASSERT_TRUE(s_built) << s_error;
    }

    static inline test::TempDir* s_dir = nullptr;
    static inline fs::path s_image;
    static inline bool s_built = false;
    static inline std::string s_error;
};

// Tags count from 1 in disk order. Gaps have type 0 and partition number 0, while the volumes keep
// their table numbers 1 and 2.
const std::vector<Expected> kPartitionedDiskRecords = {
    {1, kPartitionTypeNtfs, 0, 1, kNtfsStart, kNtfsSize, u"NTFS", u"NtfsVol"},
    {2, 0, 0, 0, kNtfsStart + kNtfsSize, kFatStart - kNtfsStart - kNtfsSize, u"", u""},
    {3, kPartitionTypeFat32, 0, 2, kFatStart, kFatSize, u"FAT32", u"FATVOL"},
    {4, 0, 0, 0, kFatStart + kFatSize, kDiskSectors - kFatStart - kFatSize, u"", u""},
};

TEST_F(PartitionedDisk, ImageFileListsVolumesGapsAndTrailingSpace) {
    // The image is the only listed disk, so it is disk 0.
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    DiskEnumerator enumerator;
    // Refresh answers 1 on success, including when some listed disks give nothing.
    ASSERT_EQ(enumerator.Refresh(), 1);
    // Starting with a stale record checks that GetAll replaces the vector's content instead of
    // appending to it.
    std::vector<PartitionRecord> all{PartitionRecord{}};
    EXPECT_EQ(enumerator.GetAll(all), 1);
    ExpectRecords(all, kPartitionedDiskRecords);
    // A partition read from an image file is named by the file path, '#' and its partition number.
    EXPECT_EQ(all[0].rootPath, Utf8ToUtf16(s_image.string() + "#1"));
    EXPECT_TRUE(all[0].mountPoint.empty());
    // An unmounted volume has no free-space answer: all of it counts as used.
    EXPECT_EQ(all[0].totalBytes, kNtfsSize * 512);
    EXPECT_EQ(all[0].freeBytes, 0u);
}

TEST_F(PartitionedDisk, NextWalksTheListAcrossDisksAndTagsKeepCounting) {
    test::TempDir dir;
    const fs::path blank = dir / "blank.img";
    test::WriteFileBytes(blank, {});
    // Resizing an empty file gives a sparse disk of 40000 zero sectors, with no partition table.
    fs::resize_file(blank, 40000 * 512);
    // Disk 1 cannot be opened and contributes nothing; disk 2 has no partition table.
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string() + ":" + (dir / "missing.img").string() + ":" + blank.string());
    DiskEnumerator enumerator;
    ASSERT_EQ(enumerator.Refresh(), 1);
    std::vector<PartitionRecord> walked;
    PartitionRecord record;
    while (enumerator.Next(record)) walked.push_back(record);
    // Once the walk has ended, Next keeps answering false.
    EXPECT_FALSE(enumerator.Next(record));

    std::vector<Expected> want = kPartitionedDiskRecords;
    // Disk numbers follow the position in the list, so the blank disk is 2 even though disk 1 gave
    // nothing. Its tag 5 carries on from the image's 4, and without a table it is one unallocated
    // record over all 40000 sectors from sector 0.
    want.push_back({5, 0, 2, 0, 0, 40000, u"", u""});
    ExpectRecords(walked, want);
    std::vector<PartitionRecord> all;
    // The list is still whole after the walk: Next does not consume it.
    enumerator.GetAll(all);
    ExpectRecords(all, want);

    // A refresh starts the walk again.
    ASSERT_EQ(enumerator.Refresh(), 1);
    ASSERT_TRUE(enumerator.Next(record));
    EXPECT_EQ(record.tag, 1);
}

TEST_F(PartitionedDisk, RefreshAndCompareReportsVanishedRegionsInShownOrder) {
    test::TempDir dir;
    const fs::path blank = dir / "blank.img";
    // 20000 zero sectors with no table: one whole-disk record with disk number 1, making five
    // records with the image's four.
    test::WriteFileBytes(blank, std::vector<uint8_t>(20000 * 512));
    std::vector<PartitionRecord> shown;
    {
        // The inner scope restores the variable before the second disk list is set.
        test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string() + ":" + blank.string());
        DiskEnumerator enumerator;
        ASSERT_EQ(enumerator.Refresh(), 1);
        enumerator.GetAll(shown);
        ASSERT_EQ(shown.size(), 5u);
    }
    // A record the new list cannot match by disk number and first sector vanishes too.
    PartitionRecord moved = shown[0];
    moved.firstSector = 4096;
    // Inserted second, so the test can check that vanished records come out in the order they were
    // shown.
    shown.insert(shown.begin() + 1, moved);

    // The new list has only the image, so the blank disk's record can no longer be matched.
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    DiskEnumerator enumerator;
    std::vector<PartitionRecord> vanished;
    EXPECT_EQ(enumerator.RefreshAndCompare(shown, vanished), 1);
    // The moved copy comes first because it stood second in shown, and the blank disk's record,
    // which stood last, comes second. The four records still on the image match and do not vanish.
    ASSERT_EQ(vanished.size(), 2u);
    EXPECT_EQ(vanished[0].firstSector, 4096u);
    EXPECT_EQ(vanished[1].diskNumber, 1);
    std::vector<PartitionRecord> now;
    enumerator.GetAll(now);
    EXPECT_EQ(now.size(), 4u) << "the compare refreshes the list";
}

TEST_F(PartitionedDisk, LoopDeviceGivesTheSameRecordsAsTheImageFile) {
    test::LoopDevice loop(s_image, true);
    if (loop.Device().empty()) GTEST_SKIP() << "loop devices are not available here";
    test::ScopedEnv disks("QUILLMOOR_DISKS", loop.Device());
    DiskEnumerator enumerator;
    ASSERT_EQ(enumerator.Refresh(), 1);
    std::vector<PartitionRecord> all;
    enumerator.GetAll(all);
    ExpectRecords(all, kPartitionedDiskRecords);
    // With partition devices the kernel's positions are used; without them (a container that does
    // not scan loop partitions) the table is read from the device itself.
    const bool kernelPartitions = fs::exists(loop.Device() + "p2");
    // Record 2 is the FAT32 volume, partition 2 of the table.
    EXPECT_EQ(all[2].rootPath, Utf8ToUtf16(loop.Device() + (kernelPartitions ? "p2" : "#2")));
    if (!kernelPartitions) GTEST_SKIP() << "no partition devices to mount";

    // Mounted, a volume reports its mount point and the file system's own free space.
    test::TempDir mountDir;
    // Mounted read-only, so the shared image stays as the other tests expect it.
    if (test::Run("mount -o ro -t vfat " + loop.Device() + "p2 '" + mountDir.Path().string() + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "mount is not allowed here";
    }
    DiskEnumerator mounted;
    // A fresh enumerator builds its list after the mount, so the mount point can be found.
    mounted.Refresh();
    std::vector<PartitionRecord> withMount;
    mounted.GetAll(withMount);
    // Unmounted before any assertion, so a failing check cannot leave the mount behind.
    test::Run("umount '" + mountDir.Path().string() + "'");
    ASSERT_EQ(withMount.size(), 4u);
    EXPECT_EQ(withMount[2].mountPoint, Utf8ToUtf16(mountDir.Path().string()));
    // Free space now comes from the mounted file system, unlike the unmounted NTFS volume, whose
    // free bytes are 0.
    EXPECT_GT(withMount[2].freeBytes, 0u);
    EXPECT_LT(withMount[2].totalBytes, kFatSize * 512) << "total is the file system's data area";
    EXPECT_EQ(withMount[2].usedBytes, withMount[2].totalBytes - withMount[2].freeBytes);
}

TEST(BareLoopDevice, MountedWholeDeviceFileSystemReportsItsMount) {
    if (!test::HaveImageTools({"mkntfs", "ntfs-3g"})) GTEST_SKIP() << "mkntfs or ntfs-3g missing";
    test::TempDir dir;
    const fs::path image = dir / "bare.img";
    std::string error;
    // 50000 sectors of NTFS with no partition table around it.
    ASSERT_TRUE(test::BuildBareImage(image, 50000, test::kMkNtfs, error)) << error;
    test::LoopDevice loop(image);
    if (loop.Device().empty()) GTEST_SKIP() << "loop devices are not available here";
    test::TempDir mountDir;
    if (test::Run("ntfs-3g " + loop.Device() + " '" + mountDir.Path().string() + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "FUSE mounts are not allowed here";
    }
    test::ScopedEnv disks("QUILLMOOR_DISKS", loop.Device());
    DiskEnumerator enumerator;
    // The result and the list are taken while the device is mounted; rc is asserted only after
    // umount, so a failure cannot leave the FUSE mount in place.
    const int rc = enumerator.Refresh();
    std::vector<PartitionRecord> all;
    enumerator.GetAll(all);
    test::Run("umount '" + mountDir.Path().string() + "'");
    ASSERT_EQ(rc, 1);
    // A bare file system is one volume over the whole device: partition number 0, first sector 0,
    // all 50000 sectors.
    ExpectRecords(all, {{1, kPartitionTypeNtfs, 0, 0, 0, 50000, u"NTFS", u"NtfsVol"}});
    // With no table, the root path is the device itself, with no '#' suffix.
    EXPECT_EQ(all[0].rootPath, Utf8ToUtf16(loop.Device()));
    EXPECT_EQ(all[0].mountPoint, Utf8ToUtf16(mountDir.Path().string()));
    EXPECT_GT(all[0].freeBytes, 0u);
    EXPECT_LE(all[0].totalBytes, 50000u * 512);
}

// Whole-disk layouts made by the real tools: where the list starts, what is left out, and bare disks.
struct LayoutCase {
    const char* name;
    uint64_t diskSectors;
    std::vector<test::PartitionSpec> parts;  // empty: `bare` decides the content
    const char* bare;                        // mkfs command for a disk without partition table, or null
    std::vector<Expected> want;
    // Partition table type passed to sfdisk: "dos" for MBR unless a case asks for "gpt".
    const char* label = "dos";
};

TEST(DiskLayouts, ListsVolumesGapsAndWholeDisks) {
    if (!test::HaveImageTools({"sfdisk", "mkfs.fat", "mkfs.exfat", "mkfs.ext4", "mkntfs"})) {
        GTEST_SKIP() << "sfdisk, mkfs.fat, mkfs.exfat, mkfs.ext4 or mkntfs missing";
    }
    // Worked gaps, with a cylinder of 16065 sectors and the leading gap counted from sector 63. A
    // leading 2048 - 63 = 1985 is too small to list, but 20000 - 63 = 19937 is listed. A trailing
    // 80000 - 62048 = 17952 is listed, but exactly 16065 is not. exFAT and ext4 give no volume
    // record, so in the fourth case 63 to 42048 (41985) and ext4's 37952 sectors become gaps. With
    // only ext4 there is one record from sector 0. In the GPT case the trailing 17952 sectors
    // include the backup table.
    const std::vector<LayoutCase> cases = {
        {"starts at 2048: no leading gap (2048 - 63 is under a cylinder)", 80000,
         {{2048, 60000, "6", test::kMkFat16}}, nullptr,
         {{1, kPartitionTypeFat, 0, 1, 2048, 60000, u"FAT", u"SMALLFAT"},
          {2, 0, 0, 0, 62048, 17952, u"", u""}}},
        {"starts at 20000: a gap from 63 of 19937 sectors", 80000,
         {{20000, 60000, "6", test::kMkFat16}}, nullptr,
         {{1, 0, 0, 0, 63, 19937, u"", u""},
          {2, kPartitionTypeFat, 0, 1, 20000, 60000, u"FAT", u"SMALLFAT"}}},
        {"ends within a cylinder of the disk end: no trailing gap", 2048 + 60000 + 16065,
         {{2048, 60000, "6", test::kMkFat16}}, nullptr,
         {{1, kPartitionTypeFat, 0, 1, 2048, 60000, u"FAT", u"SMALLFAT"}}},
        {"exFAT and ext4 are left out; their space reads as unallocated", 120000,
         {{2048, 40000, "7", test::kMkExfat}, {42048, 40000, "6", test::kMkFat16}, {82048, 37952, "83", test::kMkExt4}},
         nullptr,
         {{1, 0, 0, 0, 63, 41985, u"", u""},
          {2, kPartitionTypeFat, 0, 2, 42048, 40000, u"FAT", u"SMALLFAT"},
          {3, 0, 0, 0, 82048, 37952, u"", u""}}},
        {"only an ext4 partition: listed as the whole disk", 60000,
         {{2048, 57952, "83", test::kMkExt4}}, nullptr,
         {{1, 0, 0, 0, 0, 60000, u"", u""}}},
        {"no partition table, nothing on it: one whole-disk record", 50000, {}, "true",
         {{1, 0, 0, 0, 0, 50000, u"", u""}}},
        {"a FAT file system without partition table is one volume over the whole disk", 50000, {}, test::kMkFat16,
         {{1, kPartitionTypeFat, 0, 0, 0, 50000, u"FAT", u"SMALLFAT"}}},
        {"GPT: partitions by their entries, the backup table's sectors inside the trailing gap", 100000,
         {{2048, 30000, test::kGptBasicData, test::kMkFat16}, {52048, 30000, test::kGptBasicData, test::kMkNtfs}},
         nullptr,
         {{1, kPartitionTypeFat, 0, 1, 2048, 30000, u"FAT", u"SMALLFAT"},
          {2, 0, 0, 0, 32048, 20000, u"", u""},
          {3, kPartitionTypeNtfs, 0, 2, 52048, 30000, u"NTFS", u"NtfsVol"},
          {4, 0, 0, 0, 82048, 17952, u"", u""}},
         "gpt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = dir / "layout.img";
        std::string error;
        // Cases without partitions format the whole file with their own command; "true" does
        // nothing, so that disk stays all zeros.
        const bool built = c.parts.empty() ? test::BuildBareImage(image, c.diskSectors, c.bare, error)
                                           : test::BuildPartitionedImage(image, c.diskSectors, c.parts, error, c.label);
        ASSERT_TRUE(built) << error;
        test::ScopedEnv disks("QUILLMOOR_DISKS", image.string());
        DiskEnumerator enumerator;
        ASSERT_EQ(enumerator.Refresh(), 1);
        std::vector<PartitionRecord> all;
        enumerator.GetAll(all);
        ExpectRecords(all, c.want);
    }
}

TEST(DiskLayouts, HostilePartitionEntriesAreDroppedOrCutAtTheFileEnd) {
    if (!test::HaveImageTools({"mkfs.fat"})) GTEST_SKIP() << "mkfs.fat missing";
    test::TempDir dir;
    const fs::path piece = dir / "fat.img";
    std::string error;
    ASSERT_TRUE(test::BuildBareImage(piece, 30000, test::kMkFat16, error)) << error;
    // 2048 zero sectors hold the MBR and the space before the volume.
    std::vector<uint8_t> disk(2048 * 512, 0);
    const auto fat = test::ReadFileBytes(piece);
    disk.insert(disk.end(), fat.begin(), fat.end());  // the file ends at sector 32048
    // MBR entries at 0x1BE: FAT16 at 2048 claiming 4,000,000 sectors, and one starting past the file.
    const auto entry = [&](size_t index, uint8_t type, uint32_t start, uint32_t size) {
        // Each 16-byte MBR entry keeps its type at byte 4 and its start and size as little-endian
        // 32-bit values at bytes 8 and 12.
        uint8_t* e = disk.data() + 0x1BE + index * 16;
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
            e[12 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
    };
    // Claims 4000000 sectors, but the file ends at 32048, so the entry is cut to 32048 - 2048 =
    // 30000 sectors.
    entry(0, 6, 2048, 4000000);
    // Starts past the end of the file and is dropped.
    entry(1, 6, 0x7FFFFFF0, 100);
    // Without the boot signature the table would not be read as one.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const fs::path image = dir / "hostile.img";
    test::WriteFileBytes(image, disk);

    test::ScopedEnv disks("QUILLMOOR_DISKS", image.string());
    DiskEnumerator enumerator;
    ASSERT_EQ(enumerator.Refresh(), 1);
    std::vector<PartitionRecord> all;
    enumerator.GetAll(all);
    // Only the cut volume is listed: it reaches the file end, so there is no trailing gap, and the
    // 1985 sectors before it are under a cylinder.
    ExpectRecords(all, {{1, kPartitionTypeFat, 0, 1, 2048, 30000, u"FAT", u"SMALLFAT"}});
}

// The unallocated-space rule on its own, for layouts the tools do not make.
struct GapCase {
    const char* name;
    GapGeometry geometry;
    std::vector<std::pair<uint64_t, uint64_t>> volumes;  // first sector, count
    std::vector<std::pair<uint64_t, uint64_t>> want;     // every record after the rule, in order
};

TEST(UnallocatedRecords, FollowTheCylinderRule) {
    // With this geometry a gap is listed only when it is longer than 16065 sectors, and the
    // leading gap is measured from sector 63.
    const GapGeometry standard{16065, 63, 1000000, 512};
    // Worked: in the first case both gaps are exactly 16065 and are dropped, leaving only the
    // trailing 1000000 - 34193 = 965807 sectors; one sector more gives a leading record of 16066.
    // The nested entry ends inside the first one, so the trailing gap starts at 52048 and runs
    // 947952 sectors. A disk size of 0 gives no trailing record. With a 512-sector cylinder
    // starting at 32, 1000 - 32 = 968 is listed.
    const std::vector<GapCase> cases = {
        {"gap of exactly a cylinder is not listed", standard, {{63 + 16065, 1000}, {17128 + 16065, 1000}},
         {{16128, 1000}, {33193, 1000}, {34193, 965807}}},
        {"one sector more than a cylinder is", standard, {{63 + 16066, 1000}},
         {{63, 16066}, {16129, 1000}, {17129, 982871}}},
        {"an entry inside an earlier one neither makes a gap nor moves the next one back", standard,
         {{2048, 50000}, {30000, 10000}}, {{2048, 50000}, {30000, 10000}, {52048, 947952}}},
        {"unknown disk size: no trailing record", {16065, 63, 0, 512}, {{2048, 1000}}, {{2048, 1000}}},
        {"a smaller cylinder lists smaller gaps", {16 * 32, 32, 100000, 4096}, {{1000, 1000}},
         {{32, 968}, {1000, 1000}, {2000, 98000}}},
        {"a volume running past the disk end", standard, {{2048, 2000000}}, {{2048, 2000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartitionRecord> records;
        for (const auto& [first, count] : c.volumes) {
            // Volumes are typed NTFS and keep disk number 0, so the check below can tell them
            // apart from the added gaps, which get the disk number passed in.
            PartitionRecord r;
            r.partitionType = kPartitionTypeNtfs;
            r.firstSector = first;
            r.sectorCount = count;
            records.push_back(r);
        }
        // Inserts the gap records for disk 3 among the volumes, in sector order.
        AddUnallocatedRecords(3, c.geometry, records);
        ASSERT_EQ(records.size(), c.want.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].firstSector, c.want[i].first) << i;
            EXPECT_EQ(records[i].sectorCount, c.want[i].second) << i;
            EXPECT_EQ(records[i].diskNumber, records[i].partitionType == 0 ? 3 : 0);
            if (records[i].partitionType == 0) {
                // Gap bytes use the geometry's sector size, for example 98000 * 4096 in the
                // small-cylinder case.
                EXPECT_EQ(records[i].totalBytes, records[i].sectorCount * c.geometry.bytesPerSector);
                EXPECT_EQ(records[i].freeBytes, records[i].totalBytes);
            }
        }
    }
}

TEST(DiskEnumeratorEmpty, NoListedDiskGivesAnEmptyList) {
    test::TempDir dir;
    // The only listed disk does not exist, yet Refresh still succeeds with an empty list.
    test::ScopedEnv disks("QUILLMOOR_DISKS", (dir / "absent.img").string());
    DiskEnumerator enumerator;
    EXPECT_EQ(enumerator.Refresh(), 1);
    // The stale record must be cleared by GetAll.
    std::vector<PartitionRecord> all{PartitionRecord{}};
    enumerator.GetAll(all);
    EXPECT_TRUE(all.empty());
    PartitionRecord record;
    EXPECT_FALSE(enumerator.Next(record));
}

}  // namespace
}  // namespace qm
