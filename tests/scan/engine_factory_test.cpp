/*
 * Checks that the engine factory and IdentifyFileSystem pick the right recovery engine for volumes
 * made by the real formatting tools. Some tests read bare images, some read partitions of an MBR
 * disk image, and one reads a mounted volume. The disk tests set QUILLMOOR_DISKS to an image file
 * so that disk index 0 opens that file. The factory's answer is reduced to an Engine value by
 * KindOf, so a test only compares which engine class came back. Fixtures build their images once
 * per suite and skip their tests when a tool is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "disk_images.h"
#include "engines/fat/fast_fat_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "scan/professional_recovery.h"
#include "engines/ext/fast_ext_recovery.h"
#include "storage/image_writer.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Which concrete quick-engine class the factory returned; kNone stands for a null engine.
enum class Engine { kNone, kNtfs, kFat, kExt };

// Tries each known engine class in turn with dynamic_cast; any other class adds a non-fatal
// failure and still returns kNone, so the calling test fails but goes on.
Engine KindOf(const IFileRecoveryParse* engine) {
    if (engine == nullptr) return Engine::kNone;
    if (dynamic_cast<const CFastNtfsRecovery*>(engine) != nullptr) return Engine::kNtfs;
    if (dynamic_cast<const CFastFatRecovery*>(engine) != nullptr) return Engine::kFat;
    if (dynamic_cast<const CFastExtRecovery*>(engine) != nullptr) return Engine::kExt;
    ADD_FAILURE() << "an engine of an unexpected class";
    return Engine::kNone;
}

// The factory takes UTF-16 paths, so the path's narrow string is converted from UTF-8.
std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

// Volumes made by the real tools, identified through the factory's image path.
TEST(FactoryOnImages, IdentifiesWhatTheToolsMake) {
    if (!test::HaveImageTools({"mkntfs", "mkfs.fat", "mkfs.exfat", "mkfs.ext4"})) {
        GTEST_SKIP() << "mkntfs, mkfs.fat, mkfs.exfat or mkfs.ext4 missing";
    }
    // Each mkfs string is a shell command with the image path as $1; "true" formats nothing, so
    // that image holds no file system.
    const struct {
        const char* name;
        uint64_t sectors;
        const char* mkfs;
        FileSystemKind kind;
        Engine engine;
    } cases[] = {
        {"NTFS", 40000, test::kMkNtfs, FileSystemKind::kNtfs, Engine::kNtfs},
        {"FAT12", 4000, "mkfs.fat -F 12 \"$1\"", FileSystemKind::kFat, Engine::kFat},
        {"FAT16", 40000, test::kMkFat16, FileSystemKind::kFat, Engine::kFat},
        {"FAT32", 80000, test::kMkFat32, FileSystemKind::kFat, Engine::kFat},
        {"exFAT (bytes per sector field 0)", 40000, test::kMkExfat, FileSystemKind::kOther, Engine::kNone},
        {"ext4, 1024-byte blocks", 40000, "mkfs.ext4 -q -F -b 1024 \"$1\"", FileSystemKind::kExt, Engine::kExt},
        {"ext4, 4096-byte blocks", 40000, "mkfs.ext4 -q -F -b 4096 \"$1\"", FileSystemKind::kExt, Engine::kExt},
        {"ext2", 40000, "mkfs.ext2 -q -F \"$1\"", FileSystemKind::kExt, Engine::kExt},
        {"nothing at all", 40000, "true", FileSystemKind::kOther, Engine::kNone},
    };
    test::TempDir dir;
    // Every case builds its volume at the same path, volume.img.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = dir / "volume.img";
        std::string error;
        ASSERT_TRUE(test::BuildBareImage(image, c.sectors, c.mkfs, error)) << error;
        // The first 0x4000 bytes (16 KiB) are classified directly, and the factory must reach the
        // same engine when it opens the whole image.
        const auto start = test::ReadRange(image, 0, 0x4000);
        EXPECT_EQ(IdentifyFileSystem(start), c.kind);
        // The last argument picks the scan: 0 gives a bare quick engine here, 1 below gives the
        // deep coordinator.
        auto engine = CreateEngineForImage(Wide(image).c_str(), 1, 0);
        EXPECT_EQ(KindOf(engine.get()), c.engine);
        // A deep scan gets the coordinator for every kind, with the same quick engine inside.
        test::ScopedDataHome home;
        auto deep = CreateEngineForImage(Wide(image).c_str(), 1, 1);
        auto* coordinator = dynamic_cast<CProfessionalRecovery*>(deep.get());
        // Asserted for every case, including exFAT and the empty image, where QuickEngine() is
        // expected to give no engine and KindOf returns kNone.
        ASSERT_NE(coordinator, nullptr);
        EXPECT_EQ(KindOf(coordinator->QuickEngine()), c.engine);
    }
}

// Bytes of real volumes, combined to show the order of the tests.
class IdentifyOrder : public ::testing::Test {
protected:
    // Builds the four volumes once and keeps 16 KiB of each; missing tools or any failed build
    // leaves s_ready false. The && chain stops at the first failure.
    static void SetUpTestSuite() {
        if (!test::HaveImageTools({"mkntfs", "mkfs.fat", "mkfs.ext4"})) return;
        test::TempDir dir;
        std::string error;
        // False if the build fails or the image yields fewer than 0x4000 bytes.
        const auto take = [&](uint64_t sectors, const char* mkfs, std::vector<uint8_t>& out) {
            const fs::path image = dir / "v.img";
            if (!test::BuildBareImage(image, sectors, mkfs, error)) return false;
            out = test::ReadRange(image, 0, 0x4000);
            return out.size() == 0x4000;
        };
        s_ready = take(40000, test::kMkNtfs, s_ntfs) && take(40000, test::kMkFat16, s_fat16) &&
                  take(80000, test::kMkFat32, s_fat32) && take(40000, "mkfs.ext4 -q -F -b 4096 \"$1\"", s_ext4);
    }
    // Every test skips when the suite setup did not produce all four captures.
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "mkntfs, mkfs.fat or mkfs.ext4 missing or failing";
    }
    // `base` with the ext superblock of the ext4 volume laid over bytes 1024-2047.
    static std::vector<uint8_t> WithExtSuperblock(std::vector<uint8_t> base) {
        // Bytes 1024-2047 are where the ext superblock sits; base is taken by value, so the stored
        // captures stay unchanged.
        std::copy(s_ext4.begin() + 1024, s_ext4.begin() + 2048, base.begin() + 1024);
        return base;
    }

    static inline bool s_ready = false;
    static inline std::vector<uint8_t> s_ntfs, s_fat16, s_fat32, s_ext4;
};

// The boot-sector tests run before the ext test, so a region carrying both a valid boot sector and
// an ext superblock is named by its boot sector.
TEST_F(IdentifyOrder, FirstTestThatHoldsWins) {
    EXPECT_EQ(IdentifyFileSystem(WithExtSuperblock(s_ntfs)), FileSystemKind::kNtfs);
    EXPECT_EQ(IdentifyFileSystem(WithExtSuperblock(s_fat16)), FileSystemKind::kFat);
    EXPECT_EQ(IdentifyFileSystem(WithExtSuperblock(s_fat32)), FileSystemKind::kFat);
}

TEST_F(IdentifyOrder, RejectedBootSectorFallsToTheExtTestThenToOther) {
    // FAT16 whose sector 0 ends in 0x55 0x00.
    auto fat = s_fat16;
    // Byte 0x1FF is the second boot signature byte; once it is broken, the FAT test fails, and the
    // result depends on whether an ext superblock is present.
    fat[0x1FF] = 0x00;
    EXPECT_EQ(IdentifyFileSystem(fat), FileSystemKind::kOther);
    EXPECT_EQ(IdentifyFileSystem(WithExtSuperblock(fat)), FileSystemKind::kExt);

    // A BitLocker volume keeps FAT fields in its boot sector but is never FAT.
    auto locked = s_fat32;
    // Overwrites the 8-byte OEM name field at bytes 3-10, which is enough for the boot sector to
    // be refused.
    std::memcpy(locked.data() + 3, "-FVE-FS-", 8);
    EXPECT_EQ(IdentifyFileSystem(locked), FileSystemKind::kOther);

    // ext4 with 4096-byte blocks must have first data block 0; the same superblock claiming 1 is not ext.
    auto ext = s_ext4;
    // Superblock offset 0x18 holds the log of block size over 1024: 1024 << 2 = 4096. Offset 0x14
    // holds the first data block.
    ASSERT_EQ(LoadU32(ext, 1024 + 0x18), 2u) << "log block size of a 4096-byte-block volume";
    ASSERT_EQ(LoadU32(ext, 1024 + 0x14), 0u);
    EXPECT_EQ(IdentifyFileSystem(ext), FileSystemKind::kExt);
    StoreU32(ext, 1024 + 0x14, 1);
    EXPECT_EQ(IdentifyFileSystem(ext), FileSystemKind::kOther);
}

// NTFS needs one full 512-byte sector; ext needs every byte up to 2047, the end of the superblock.
TEST_F(IdentifyOrder, ShortRegionsAreJudgedOnWhatTheyHold) {
    const std::vector<uint8_t> empty;
    EXPECT_EQ(IdentifyFileSystem(empty), FileSystemKind::kOther);
    EXPECT_EQ(IdentifyFileSystem(ByteSpan(s_ntfs).first(511)), FileSystemKind::kOther);
    EXPECT_EQ(IdentifyFileSystem(ByteSpan(s_ntfs).first(512)), FileSystemKind::kNtfs);
    EXPECT_EQ(IdentifyFileSystem(ByteSpan(s_ext4).first(2047)), FileSystemKind::kOther);
    EXPECT_EQ(IdentifyFileSystem(ByteSpan(s_ext4).first(2048)), FileSystemKind::kExt);
}

// The partitioned disk of the enumeration suite: NTFS at 2048, FAT32 after a gap, an ext4 partition.
class FactoryOnDisk : public ::testing::Test {
protected:
    // Sector numbers (512 bytes each): NTFS covers 2048-34815, FAT32 covers 55296-137215 after a
    // 20480-sector gap, ext4 covers 137216-178175, and 1824 sectors are left before the end.
    static constexpr uint64_t kNtfsStart = 2048, kNtfsSize = 32768;
    static constexpr uint64_t kFatStart = 55296, kFatSize = 81920;
    static constexpr uint64_t kExtStart = 137216, kExtSize = 40960;
    static constexpr uint64_t kDiskSectors = 180000;

    static void SetUpTestSuite() {
        // The directory is heap-allocated so it outlives every test and is removed only in
        // TearDownTestSuite. s_image is set even when the tools are missing.
        s_dir = new test::TempDir;
        s_image = *s_dir / "disk.img";
        if (!test::HaveImageTools({"sfdisk", "mkntfs", "mkfs.fat", "mkfs.ext4"})) return;
        // "7", "c" and "83" are the MBR partition type codes written for each partition.
        s_built = test::BuildPartitionedImage(s_image, kDiskSectors,
                                              {{kNtfsStart, kNtfsSize, "7", test::kMkNtfs},
                                               {kFatStart, kFatSize, "c", test::kMkFat32},
                                               {kExtStart, kExtSize, "83", test::kMkExt4}},
                                              s_error);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        // Skips on missing tools before the assert, so that a build that never ran is not reported
        // as a failure.
        if (!test::HaveImageTools({"sfdisk", "mkntfs", "mkfs.fat", "mkfs.ext4"})) GTEST_SKIP() << "tools missing";
        ASSERT_TRUE(s_built) << s_error;
    }

    static inline test::TempDir* s_dir = nullptr;
    static inline fs::path s_image;
    static inline bool s_built = false;
    static inline std::string s_error;
};

TEST_F(FactoryOnDisk, QuickEngineFollowsTheRegionsFileSystem) {
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    const struct {
        const char* name;
        uint64_t first;
        uint64_t count;
        Engine engine;
    } cases[] = {
        {"NTFS partition", kNtfsStart, kNtfsSize, Engine::kNtfs},
        {"FAT32 partition", kFatStart, kFatSize, Engine::kFat},
        {"ext4 partition", kExtStart, kExtSize, Engine::kExt},
        {"the gap between them", kNtfsStart + kNtfsSize, kFatStart - kNtfsStart - kNtfsSize, Engine::kNone},
        {"the whole disk (an MBR is no file system)", 0, kDiskSectors, Engine::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = CreateEngineForDisk(0, c.first, c.count, 3, 0);
        EXPECT_EQ(KindOf(engine.get()), c.engine);
    }
    // The ext placeholder is opened on the region it was asked for.
    auto ext = CreateEngineForDisk(0, kExtStart, kExtSize, 3, 0);
    auto* placeholder = dynamic_cast<CFastExtRecovery*>(ext.get());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->IsOpen());
    EXPECT_EQ(placeholder->FirstSector(), kExtStart);
    EXPECT_EQ(placeholder->SectorCount(), kExtSize);
}

TEST_F(FactoryOnDisk, ImageOfAPartitionIsIdentifiedLikeThePartition) {
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    test::TempDir dir;
    for (const auto& [first, count] : {std::pair{kNtfsStart, kNtfsSize}, std::pair{kFatStart, kFatSize}}) {
        const fs::path copy = dir / "partition.img";
        // Copies the partition's sectors into a file; 0 means success.
        ASSERT_EQ(CreateImage(0, first, count, Wide(copy), nullptr, nullptr), 0);
        auto fromDisk = CreateEngineForDisk(0, first, count, 1, 0);
        auto fromImage = CreateEngineForImage(Wide(copy).c_str(), 1, 0);
        // Guards against both sides being kNone, which would make the equality pass trivially.
        EXPECT_NE(KindOf(fromDisk.get()), Engine::kNone);
        EXPECT_EQ(KindOf(fromImage.get()), KindOf(fromDisk.get())) << first;
    }
}

TEST_F(FactoryOnDisk, UnreadableSourcesGiveNoEngine) {
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    test::TempDir dir;
    const fs::path tiny = dir / "tiny.img";
    // 0x4000 - 1 = 16383 bytes from the NTFS partition start, one byte short of what the factory
    // reads.
    test::WriteFileBytes(tiny, test::ReadRange(s_image, kNtfsStart * 512, 0x4000 - 1));
    EXPECT_EQ(CreateEngineForDisk(1, kNtfsStart, kNtfsSize, 1, 0), nullptr) << "no disk 1";
    EXPECT_EQ(CreateEngineForDisk(-1, kNtfsStart, kNtfsSize, 1, 0), nullptr);
    // The last 8 sectors give only 4096 bytes.
    EXPECT_EQ(CreateEngineForDisk(0, kDiskSectors - 8, 8, 1, 0), nullptr) << "fewer than 16 KiB before the end";
    // An offset of UINT64_MAX / 2 sectors lies past the end of any file.
    EXPECT_EQ(CreateEngineForDisk(0, UINT64_MAX / 2, 8, 1, 0), nullptr) << "offset past any file";
    EXPECT_EQ(CreateEngineForImage(Wide(tiny).c_str(), 1, 0), nullptr) << "an image shorter than 16 KiB";
    EXPECT_EQ(CreateEngineForImage(Wide(dir / "absent.img").c_str(), 1, 0), nullptr);
    EXPECT_EQ(CreateEngineForImage(Wide(dir.Path()).c_str(), 1, 0), nullptr) << "a folder";
    EXPECT_EQ(CreateEngineForImage(nullptr, 1, 0), nullptr);
}

// A deleted file on a FAT16 partition at sector 2048: the engine the factory opens on the partition,
// and the one it opens on an image of that partition, both bring the file back byte for byte.
TEST(FactoryEndToEnd, QuickEngineOnAPartitionAndOnItsImageRecoversTheDeletedFile) {
    if (!test::HaveImageTools({"sfdisk", "mkfs.fat", "mcopy", "mdel", "convert"})) {
        GTEST_SKIP() << "sfdisk, mkfs.fat, mtools or ImageMagick missing";
    }
    test::ScopedDataHome dataHome;
    test::TempDir dir;
    const fs::path original = dir / "holiday.jpg";
    // A fixed seed produces a real JPEG to recover.
    ASSERT_EQ(test::Run("convert -size 400x300 plasma:fractal -seed 7 '" + original.string() + "'"), 0);
    const uint64_t originalSize = fs::file_size(original);
    // Formats the partition, copies the file in with mtools, then deletes it, all inside the build
    // command where $1 is the partition's image.
    const std::string mkfs = std::string(test::kMkFat16) +
                             " && export MTOOLS_SKIP_CHECK=1 && mcopy -i \"$1\" " + original.string() +
                             " ::HOLIDAY.JPG && mdel -i \"$1\" ::HOLIDAY.JPG";
    const fs::path disk = dir / "disk.img";
    std::string error;
    // Type "6" marks a FAT16 partition of 60000 sectors at 2048.
    ASSERT_TRUE(test::BuildPartitionedImage(disk, 80000, {{2048, 60000, "6", mkfs}}, error)) << error;
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());
    const fs::path image = dir / "partition.img";
    ASSERT_EQ(CreateImage(0, 2048, 60000, Wide(image), nullptr, nullptr), 0);

    // Same partition opened two ways, once directly on the disk and once through its image copy.
    std::unique_ptr<IFileRecoveryParse> engines[] = {CreateEngineForDisk(0, 2048, 60000, 1, 0),
                                                     CreateEngineForImage(Wide(image).c_str(), 2, 0)};
    int index = 0;
    for (auto& engine : engines) {
        SCOPED_TRACE(index == 0 ? "partition" : "image");
        ASSERT_EQ(KindOf(engine.get()), Engine::kFat);
        ASSERT_EQ(engine->Scan(nullptr), 0);
        std::vector<FoundItem> roots;
        ASSERT_EQ(engine->ListFolder(nullptr, 0, roots), 0);
        // Matched by size rather than name, since the root listing is searched for a deleted
        // entry.
        const auto found = std::find_if(roots.begin(), roots.end(),
                                         [&](const FoundItem& item) { return item.size == originalSize; });
        ASSERT_NE(found, roots.end()) << "the deleted file is not listed";
        const fs::path recovered = dir / ("recovered" + std::to_string(index++) + ".jpg");
        ASSERT_EQ(engine->Recover(&*found, Wide(recovered).c_str(), 0), 0);
        // The recovered bytes must hash equal to the original file.
        EXPECT_EQ(test::Sha256OfFile(recovered), test::Sha256OfFile(original));
    }
}

// What a mounted volume holds only in its cache must reach the disk before the factory reads it raw.
TEST(FactoryOnMountedVolume, FlushesTheVolumeBeforeReading) {
    if (!test::HaveImageTools({"mkfs.ext4"})) GTEST_SKIP() << "mkfs.ext4 missing";
    test::TempDir dir;
    const fs::path image = dir / "disk.img";
    std::string error;
    ASSERT_TRUE(test::BuildBareImage(image, 20000, "mkfs.ext4 -q -F \"$1\"", error)) << error;
    test::MountedImage mounted(image, "ext4");
    if (!mounted.SkipReason().empty()) GTEST_SKIP() << mounted.SkipReason();
    // Delayed allocation keeps a fresh file's data in memory for many seconds unless the volume is synced.
    const std::string marker = "quillmoor-flush-marker-5f1c2a9e";
    std::vector<uint8_t> content;
    for (int i = 0; i < 64; ++i) content.insert(content.end(), marker.begin(), marker.end());
    test::WriteFileBytes(mounted.MountPoint() / "fresh.bin", content);

    test::ScopedEnv disks("QUILLMOOR_DISKS", mounted.Device());
    // The image is read after the factory and before unmounting, so the content can only be on
    // disk if the factory flushed the volume.
    auto engine = CreateEngineForDisk(0, 0, 20000, 1, 0);
    const auto raw = test::ReadFileBytes(image);
    mounted.Unmount();
    EXPECT_EQ(KindOf(engine.get()), Engine::kExt);
    const auto found = std::search(raw.begin(), raw.end(), content.begin(), content.end());
    EXPECT_NE(found, raw.end()) << "the file written through the mount is not on the disk";
}

TEST(FastExtRecovery, OpensTheDiskAndFindsNothing) {
    test::TempDir dir;
    const fs::path image = dir / "disk.img";
    // 64 zero sectors hold no file system, so nothing can be found.
    test::WriteFileBytes(image, std::vector<uint8_t>(64 * 512, 0));
    test::ScopedEnv disks("QUILLMOOR_DISKS", image.string());

    CFastExtRecovery missing;
    // Only disk 0 is configured, so disk 4 is not found and the engine stays closed.
    EXPECT_EQ(missing.OpenDisk(4, 0, 64, 1), kErrorFileNotFound);
    EXPECT_FALSE(missing.IsOpen());

    CFastExtRecovery engine;
    // Opens sectors 8-47 of disk 0.
    ASSERT_EQ(engine.OpenDisk(0, 8, 40, 1), 0);
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_EQ(engine.Scan(nullptr), 0);
    EXPECT_EQ(engine.GetItemCount(), 0u);
    std::vector<FoundItem> items;
    EXPECT_EQ(engine.ListFolder(nullptr, 0, items), 0);
    EXPECT_EQ(engine.Search(u"*", items), 0);
    EXPECT_TRUE(items.empty());
    // Starts at 7 to show CountFiles overwrites the count rather than adding to it.
    int count = 7;
    EXPECT_EQ(engine.CountFiles(nullptr, 0, count), 0);
    EXPECT_EQ(count, 0);
    // No allocation map: the bitmap is reported missing and every extent query answers "end of region".
    EXPECT_NE(engine.LoadAllocationBitmap(), 0);
    uint64_t offset = 0, length = 99;
    // Returns 1 with offset 40, the region's sector count, and length 0, which marks the end of
    // the region.
    EXPECT_EQ(engine.NextFreeExtent(offset, length), 1);
    EXPECT_EQ(offset, 40u);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace qm
