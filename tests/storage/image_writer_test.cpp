/*
 * Tests the disk image writer, which copies a sector range of a listed disk into a file in chunks
 * of kImageChunkBytes and calls a progress callback after each chunk. The fixture writes
 * source.img and names it in QUILLMOOR_DISKS, so disk 0 is the source, and Create runs CreateImage
 * on it with the Progress recorder. The tests compare results with slices of a seeded noise
 * source. They also cover holes kept in the output, stopping by the callback's answer, read
 * errors, refused and full destinations, and the time estimate DiskImageWriter derives from an
 * injected tick source.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <filesystem>
#include <random>
#include <vector>

#include "disk_images.h"
#include "model/recovery_parse.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "storage/image_writer.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Bytes that differ in every sector, so a chunk written at the wrong place shows in the hash.
std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // A fixed seed gives the same bytes on every run, and each test uses its own seed, so sources
    // differ between tests.
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

struct Progress {
    struct Call {
        int percent;
        uint64_t copied;
        uint64_t total;
        int secondsLeft;
    };
    std::vector<Call> calls;
    size_t stopAfter = SIZE_MAX;
    int answer = 0;

    // Records each report and answers 0, which lets the copy go on, until the stopAfter-th call.
    // From then on it answers `answer`; a nonzero answer ends the copy and is what CreateImage
    // returns.
    static int Callback(void* context, int percent, uint64_t copied, uint64_t total, int secondsLeft) {
        auto* self = static_cast<Progress*>(context);
        self->calls.push_back({percent, copied, total, secondsLeft});
        return self->calls.size() >= self->stopAfter ? self->answer : 0;
    }
};

class ImageWriter : public ::testing::Test {
protected:
    void UseSource(const std::vector<uint8_t>& bytes) {
        m_source = bytes;
        test::WriteFileBytes(m_sourcePath, bytes);
    }
    // Copies from disk 0, the source; without a Progress no callback is passed.
    int Create(uint64_t first, uint64_t count, Progress* progress = nullptr) {
        return CreateImage(0, first, count, Utf8ToUtf16(m_imagePath.string()),
                           progress != nullptr ? &Progress::Callback : nullptr, progress);
    }

    test::TempDir m_dir;
    fs::path m_sourcePath = m_dir / "source.img";
    fs::path m_imagePath = m_dir / "copy.img";
    std::vector<uint8_t> m_source;
    // Declared after the path it names, since members are built in declaration order.
    test::ScopedEnv m_disks{"QUILLMOOR_DISKS", m_sourcePath.string()};
};

TEST_F(ImageWriter, MillionSectorRegionIs512000000BytesIn7813Chunks) {
    // Sparse source, with data at both ends of the region so that the copy is checked at its edges.
    const uint64_t first = 100, count = 1000000;
    test::WriteFileBytes(m_sourcePath, {});
    // Resizing an empty file gives a sparse source of 1000150 sectors, with data only where it is
    // written below.
    fs::resize_file(m_sourcePath, (first + count + 50) * 512);
    const auto head = NoiseBytes(512, 1), tail = NoiseBytes(512, 2);
    {
        std::fstream out(m_sourcePath, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(first * 512));
        out.write(reinterpret_cast<const char*>(head.data()), 512);
        out.seekp(static_cast<std::streamoff>((first + count - 1) * 512));
        out.write(reinterpret_cast<const char*>(tail.data()), 512);
    }
    Progress progress;
    ASSERT_EQ(Create(first, count, &progress), 0);
    EXPECT_EQ(fs::file_size(m_imagePath), 512000000u);
    // 1000000 sectors in chunks of 128 sectors (65536 bytes) make 7812 full chunks plus one of 64
    // sectors, so there are 7813 reports.
    ASSERT_EQ(progress.calls.size(), 7813u);
    EXPECT_EQ(progress.calls[0].copied, 128u);
    // The next-to-last report has copied 7812 * 128 = 999936 sectors.
    EXPECT_EQ(progress.calls[7811].copied, 7812u * 128);
    EXPECT_EQ(progress.calls.back().copied, count) << "the last chunk holds 32768 bytes (64 sectors)";
    EXPECT_EQ(progress.calls.back().percent, 100);
    EXPECT_EQ(progress.calls.back().total, count);
    EXPECT_EQ(test::ReadRange(m_imagePath, 0, 512), head);
    EXPECT_EQ(test::ReadRange(m_imagePath, (count - 1) * 512, 512), tail);
    // Empty chunks stay holes: the image takes the room of its data, not of its length.
    struct stat st {};
    ASSERT_EQ(::stat(m_imagePath.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so a 512000000-byte image must occupy less than 16 MiB on
    // disk.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{16} << 20);
}

TEST_F(ImageWriter, PartitionImageHoldsItsBootSectorAtOffsetZero) {
    if (!test::HaveImageTools({"sfdisk", "mkfs.fat"})) GTEST_SKIP() << "sfdisk or mkfs.fat missing";
    std::string error;
    // The source is itself a partitioned image, with FAT16 at sector 2048 for 60000 sectors.
    ASSERT_TRUE(test::BuildPartitionedImage(m_sourcePath, 80000, {{2048, 60000, "6", test::kMkFat16}}, error)) << error;
    ASSERT_EQ(Create(2048, 60000), 0);
    EXPECT_EQ(fs::file_size(m_imagePath), 60000u * 512);
    const auto partition = test::ReadRange(m_sourcePath, 2048 * 512, 60000 * 512);
    // The image is the partition byte for byte, so its first sector is the volume's boot sector.
    EXPECT_EQ(test::Sha256OfFile(m_imagePath), test::Sha256OfBytes(partition));
    const auto boot = test::ReadRange(m_imagePath, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
}

TEST_F(ImageWriter, WholeDiskCopiesEveryWholeSector) {
    // Count 0 means the whole disk; the trailing 100 bytes are not a sector and are not copied.
    UseSource(NoiseBytes(300 * 512 + 100, 3));
    Progress progress;
    ASSERT_EQ(Create(0, 0, &progress), 0);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), Slice(m_source, 0, 300 * 512));
    // 300 sectors make chunks of 128, 128 and 44 sectors.
    ASSERT_EQ(progress.calls.size(), 3u);
    EXPECT_EQ(progress.calls[0].total, 300u);
    // The percentage is truncated, not rounded: 128 * 100 / 300 = 42.67 gives 42.
    EXPECT_EQ(progress.calls[0].percent, 42);  // 128 of 300 sectors
}

TEST_F(ImageWriter, CallbackAnswerStopsTheCopyAndTheChunksSoFarStay) {
    UseSource(NoiseBytes(1000 * 512, 4));
    Progress progress;
    progress.stopAfter = 3;
    progress.answer = RECOVERY_CANCELLED;
    // The third report answers RECOVERY_CANCELLED, and that becomes the result.
    EXPECT_EQ(Create(10, 900, &progress), RECOVERY_CANCELLED);
    EXPECT_EQ(progress.calls.size(), 3u);
    // The three chunks from sector 10 written before the stop stay in the file.
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), Slice(m_source, 10 * 512, 3 * kImageChunkBytes));
}

TEST_F(ImageWriter, LongerExistingDestinationIsCutToTheImage) {
    UseSource(NoiseBytes(200 * 512, 5));
    // 1 MiB of 0xEE, much longer than the 51200-byte image that replaces it.
    test::WriteFileBytes(m_imagePath, std::vector<uint8_t>(1 << 20, 0xEE));
    ASSERT_EQ(Create(50, 100), 0);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), Slice(m_source, 50 * 512, 100 * 512));

    // A stopped copy does not leave the old tail behind either.
    test::WriteFileBytes(m_imagePath, std::vector<uint8_t>(1 << 20, 0xEE));
    Progress progress;
    progress.stopAfter = 1;
    progress.answer = 7;
    UseSource(NoiseBytes(1000 * 512, 6));
    // The first report's answer of 7 stops the copy and is returned unchanged.
    EXPECT_EQ(Create(0, 1000, &progress), 7);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), Slice(m_source, 0, kImageChunkBytes));
}

TEST_F(ImageWriter, ReadPastTheDiskEndStopsWith30AndKeepsWhatArrived) {
    UseSource(NoiseBytes(300 * 512, 7));
    Progress progress;
    // Sectors 100 to 600 are asked of a 300-sector source, so only 200 sectors exist.
    EXPECT_EQ(Create(100, 500, &progress), kErrorReadFault);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), Slice(m_source, 100 * 512, 200 * 512));
    ASSERT_FALSE(progress.calls.empty());
    // The last report counts all 200 sectors that arrived, so the part of the short second chunk
    // is included.
    EXPECT_EQ(progress.calls.back().copied, 200u);
}

TEST_F(ImageWriter, RefusedRequestsWriteNothing) {
    UseSource(NoiseBytes(64 * 512, 8));
    // Kept to prove afterwards that no case wrote to the source.
    const auto source = m_source;
    const fs::path folder = m_dir / "folder";
    fs::create_directory(folder);
    // A link planted at the image's name: what it names must not be truncated and overwritten.
    const std::vector<uint8_t> victim = NoiseBytes(1000, 9);
    test::WriteFileBytes(m_dir / "victim", victim);
    fs::create_symlink(m_dir / "victim", m_dir / "link.img");
    const struct {
        const char* name;
        int disk;
        fs::path destination;
        int want;
    } cases[] = {
        {"no such disk", 5, m_imagePath, kErrorFileNotFound},
        {"destination folder missing", 0, m_dir / "nowhere" / "copy.img", kErrorFileNotFound},
        {"destination is a folder", 0, folder, kErrorDirectory},
        {"destination is the source", 0, m_sourcePath, kErrorInvalidParameter},
        {"destination is a device", 0, "/dev/null", kErrorInvalidParameter},
        {"destination is a link", 0, m_dir / "link.img", kErrorInvalidParameter},
        {"empty destination", 0, "", kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Progress progress;
        // Each case copies 64 sectors from sector 0 of a 64-sector disk, so only the disk number
        // or the destination can cause the refusal.
        EXPECT_EQ(CreateImage(c.disk, 0, 64, Utf8ToUtf16(c.destination.string()), &Progress::Callback, &progress), c.want);
        EXPECT_TRUE(progress.calls.empty());
        EXPECT_FALSE(fs::exists(m_imagePath));
    }
    EXPECT_EQ(test::ReadFileBytes(m_sourcePath), source) << "the source is never written";
    EXPECT_EQ(test::ReadFileBytes(m_dir / "victim"), victim);
    // A region whose byte offset does not fit a file offset is refused before anything is read.
    EXPECT_EQ(Create(UINT64_MAX / 256, 1), kErrorInvalidParameter);
}

TEST_F(ImageWriter, FullDestinationByFileSizeLimitGivesDiskFullAndKeepsThePart) {
    UseSource(NoiseBytes(2000 * 512, 9));
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    auto* const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 300000;  // not a multiple of the chunk: the last write is cut short
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // 300000 bytes hold 4 chunks of 65536 (262144 bytes); the fifth write is cut short and
    // reported as disk full.
    const int rc = Create(0, 2000);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(rc, kErrorDiskFull);
    const auto written = test::ReadFileBytes(m_imagePath);
    EXPECT_EQ(written.size(), 4 * kImageChunkBytes) << "whole chunks written before the failing one stay";
    EXPECT_EQ(written, Slice(m_source, 0, written.size()));
}

TEST_F(ImageWriter, FullDestinationOnASmallTmpfsGivesDiskFull) {
    if (!test::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
    test::TempDir mountDir;
    // A 256 KiB tmpfs fills partway through the 1024000-byte copy.
    if (test::Run("mount -t tmpfs -o size=256k tmpfs '" + mountDir.Path().string() + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "mount is not allowed here";
    }
    UseSource(NoiseBytes(2000 * 512, 10));
    const fs::path image = mountDir / "copy.img";
    const int rc = CreateImage(0, 0, 2000, Utf8ToUtf16(image.string()), nullptr, nullptr);
    const auto written = test::ReadFileBytes(image);
    test::Run("umount '" + mountDir.Path().string() + "'");
    EXPECT_EQ(rc, kErrorDiskFull);
    EXPECT_GT(written.size(), 0u);
    // Whatever fitted stays, as an exact prefix of the source.
    EXPECT_LE(written.size(), 256u * 1024);
    EXPECT_EQ(written, Slice(m_source, 0, written.size()));
}

// An image written into a file system of the disk being copied would overwrite the free space that
// holds the deleted files.
TEST(ImageWriterOnDevice, DestinationOnTheSourceDiskIsRefused) {
    if (!test::HaveImageTools({"mkfs.ext4"})) GTEST_SKIP() << "mkfs.ext4 missing";
    test::TempDir dir;
    const fs::path image = dir / "disk.img";
    std::string error;
    // A bare ext4 image, mounted through a loop device that becomes disk 0.
    ASSERT_TRUE(test::BuildBareImage(image, 20000, "mkfs.ext4 -q -F \"$1\"", error)) << error;
    test::MountedImage mounted(image, "ext4");
    if (!mounted.SkipReason().empty()) GTEST_SKIP() << mounted.SkipReason();
    test::ScopedEnv disks("QUILLMOOR_DISKS", mounted.Device());
    const fs::path inside = mounted.MountPoint() / "copy.img";
    // A count of 0 copies the whole device, and this destination lies in the file system on that
    // same device.
    const int refused = CreateImage(0, 0, 0, Utf8ToUtf16(inside.string()), nullptr, nullptr);
    const bool created = fs::exists(inside);
    const int allowed = CreateImage(0, 0, 0, Utf8ToUtf16((dir / "copy.img").string()), nullptr, nullptr);
    // Unmounted before the checks, so a failing assertion cannot leave the mount in place.
    mounted.Unmount();
    EXPECT_EQ(refused, kErrorInvalidParameter);
    EXPECT_FALSE(created) << "nothing may be created on the source";
    EXPECT_EQ(allowed, 0);
    // The same copy to a path off the device succeeds and holds all 20000 sectors.
    EXPECT_EQ(fs::file_size(dir / "copy.img"), 20000u * 512);
}

// Each call advances the count by 1000, which the test below reads as one second per chunk; it is
// reset before use.
uint64_t g_ticks = 0;
uint64_t SteppingTicks() {
    g_ticks += 1000;
    return g_ticks;
}

TEST_F(ImageWriter, EstimateAppearsOnceMoreThanFiveSecondsHavePassed) {
    UseSource(NoiseBytes(40 * kImageChunkBytes, 11));
    g_ticks = 0;
    DiskImageWriter writer;
    // The writer reads time from SteppingTicks instead of the clock, so the estimate is exact.
    writer.SetTickSource(&SteppingTicks);
    Progress progress;
    ASSERT_EQ(writer.CreateImage(0, 0, 0, Utf8ToUtf16(m_imagePath.string()), &Progress::Callback, &progress), 0);
    ASSERT_EQ(progress.calls.size(), 40u);
    // One second per chunk: chunks 1-4 come before any estimate, chunk 5 is 5000 ms after the start.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(progress.calls[i].secondsLeft, -1) << i;
    EXPECT_EQ(progress.calls[4].secondsLeft, 35);  // 35 chunks left at one chunk per second
    EXPECT_EQ(progress.calls[8].secondsLeft, 35) << "kept until the next refresh";
    // The estimate is refreshed every five chunks: at the tenth report 30 chunks are left.
    EXPECT_EQ(progress.calls[9].secondsLeft, 30);
    // The last report has no chunks left, so its estimate is 0.
    EXPECT_EQ(progress.calls.back().secondsLeft, 0);
}

}  // namespace
}  // namespace qm
