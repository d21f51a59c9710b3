#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "storage/sector_reader.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// An image whose every byte encodes its own offset, so a read at the wrong place shows.
std::vector<uint8_t> PatternBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 512) * 7 + i);
    return bytes;
}

class SectorReaderImage : public ::testing::Test {
protected:
    void MakeImage(size_t bytes) {
        m_bytes = PatternBytes(bytes);
        test::WriteFileBytes(m_path, m_bytes);
    }
    std::u16string WidePath() const { return Utf8ToUtf16(m_path.string()); }

    test::TempDir m_dir;
    fs::path m_path = m_dir / "disk.img";
    std::vector<uint8_t> m_bytes;
};

TEST_F(SectorReaderImage, ReadsUpToTheLastSectorAndRefusesPastIt) {
    MakeImage(64 * 512);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    EXPECT_EQ(reader.TotalSectors(), 64u);

    std::vector<uint8_t> buffer(8 * 512, 0xEE);
    uint32_t got = 99;
    EXPECT_EQ(reader.ReadSectors(buffer.data(), 8, 56, 512, got), 0);
    EXPECT_EQ(got, 8u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m_bytes.begin() + 56 * 512));

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(reader.ReadSectors(buffer.data(), 8, 57, 512, got), kErrorInvalidParameter);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer[0], 0xEE) << "nothing may be read past the end";
    // A first sector so large that first + count wraps around must not pass the test.
    EXPECT_EQ(reader.ReadSectors(buffer.data(), 8, UINT64_MAX - 2, 512, got), kErrorInvalidParameter);
}

TEST_F(SectorReaderImage, PartialTrailingSectorIsNotAddressable) {
    MakeImage(1000000);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    EXPECT_EQ(reader.TotalSectors(), 1953u);
}

TEST_F(SectorReaderImage, LargeReadsCrossThe64KiBPieces) {
    MakeImage(1024 * 512);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    std::vector<uint8_t> buffer(300 * 512);
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadSectors(buffer.data(), 300, 100, 512, got), 0);
    EXPECT_EQ(got, 300u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m_bytes.begin() + 100 * 512));
}

TEST_F(SectorReaderImage, SectorSizeOf4096ScalesTheOffset) {
    MakeImage(64 * 4096);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    std::vector<uint8_t> buffer(2 * 4096);
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadSectors(buffer.data(), 2, 3, 4096, got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m_bytes.begin() + 3 * 4096));
}

TEST_F(SectorReaderImage, ShortReadReportsTheWholeSectorsDelivered) {
    MakeImage(64 * 512);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    // The source shrinks under the reader: the read stops where the data ends.
    ASSERT_EQ(::truncate(m_path.c_str(), 43 * 512 + 100), 0);
    std::vector<uint8_t> buffer(8 * 512);
    uint32_t got = 0;
    EXPECT_EQ(reader.ReadSectors(buffer.data(), 8, 40, 512, got), kErrorReadFault);
    EXPECT_EQ(got, 3u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3 * 512, m_bytes.begin() + 40 * 512));
}

TEST_F(SectorReaderImage, OpensReadOnlyAndClosesTwiceHarmlessly) {
    MakeImage(16 * 512);
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(WidePath()), 0);
    const int flags = ::fcntl(reader.Descriptor(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(reader.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    reader.Close();
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.TotalSectors(), 0u);
    uint32_t got = 0;
    uint8_t sector[512];
    EXPECT_EQ(reader.ReadSectors(sector, 1, 0, 512, got), kErrorInvalidParameter);
}

TEST_F(SectorReaderImage, OpenErrorsAreWin32Codes) {
    SectorReader reader;
    EXPECT_EQ(reader.OpenImageFile(Utf8ToUtf16((m_dir / "missing.img").string())), kErrorFileNotFound);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.OpenImageFile(Utf8ToUtf16(m_dir.Path().string())), kErrorAccessDenied);
    // A FIFO must neither block the open nor pass for an image.
    const fs::path fifo = m_dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(reader.OpenImageFile(Utf8ToUtf16(fifo.string())), kErrorInvalidParameter);
    EXPECT_EQ(reader.OpenImageFile(u"/dev/zero"), kErrorInvalidParameter);
    if (!test::IsRoot()) {
        MakeImage(512);
        ::chmod(m_path.c_str(), 0);
        EXPECT_EQ(reader.OpenImageFile(WidePath()), kErrorAccessDenied);
    }
}

TEST(SectorCount, GeometryFallbackWhenTheLengthIsUnknown) {
    DiskGeometry geometry;
    geometry.cylinders = 1024;
    geometry.tracksPerCylinder = 255;
    geometry.sectorsPerTrack = 63;
    geometry.bytesPerSector = 512;
    EXPECT_EQ(TotalSectorsOf(0, geometry), 16450560u);
    EXPECT_EQ(TotalSectorsOf(1 << 20, geometry), 2048u);
    geometry.bytesPerSector = 4096;
    EXPECT_EQ(TotalSectorsOf(1 << 20, geometry), 256u);
}

TEST_F(SectorReaderImage, DiskTableFromEnvironmentServesImageFilesAsDisks) {
    MakeImage(200 * 512);
    const fs::path second = m_dir / "second.img";
    test::WriteFileBytes(second, PatternBytes(10 * 512));
    test::ScopedEnv disks("QUILLMOOR_DISKS", m_path.string() + ":" + second.string());
    ASSERT_EQ(DiskTable().size(), 2u);

    SectorReader reader;
    ASSERT_EQ(reader.OpenPhysicalDisk(1), 0);
    EXPECT_EQ(reader.TotalSectors(), 10u);
    ASSERT_EQ(reader.OpenPhysicalDisk(0), 0);
    EXPECT_EQ(reader.TotalSectors(), 200u);
    EXPECT_EQ(reader.OpenPhysicalDisk(2), kErrorFileNotFound);

    uint64_t length = 0;
    EXPECT_EQ(GetDiskLength(0, length), 0);
    EXPECT_EQ(length, 200u * 512);
    EXPECT_EQ(IsRemovableDisk(0), 0);
    uint64_t freeBytes = 1;
    EXPECT_EQ(GetVolumeFreeBytes(0, 2048, freeBytes), 0);
    EXPECT_EQ(freeBytes, 0u) << "an image file is never a mounted volume";

    std::vector<uint8_t> start(4096);
    uint32_t sectorSize = 0;
    ASSERT_EQ(ReadDiskRegionStart(0, 16, start.data(), start.size(), sectorSize), 0);
    EXPECT_EQ(sectorSize, 512u);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), m_bytes.begin() + 16 * 512));
    EXPECT_EQ(ReadDiskRegionStart(1, 4, start.data(), start.size(), sectorSize), kErrorReadFault)
        << "a first read counts as failed unless every byte arrives";
}

TEST_F(SectorReaderImage, ReadsARealLoopDeviceThroughTheDiskTable) {
    MakeImage(2048 * 512);
    test::LoopDevice loop(m_path);
    if (loop.Device().empty()) GTEST_SKIP() << "loop devices are not available here";
    test::ScopedEnv disks("QUILLMOOR_DISKS", loop.Device());
    SectorReader reader;
    ASSERT_EQ(reader.OpenPhysicalDisk(0), 0);
    EXPECT_EQ(reader.TotalSectors(), 2048u);
    EXPECT_TRUE(IsBlockDevice(reader.Descriptor()));
    EXPECT_EQ(::fcntl(reader.Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    std::vector<uint8_t> buffer(16 * 512);
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadSectors(buffer.data(), 16, 2032, 512, got), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m_bytes.begin() + 2032 * 512));
    EXPECT_EQ(reader.ReadSectors(buffer.data(), 16, 2033, 512, got), kErrorInvalidParameter);
    uint32_t sectorSize = 0;
    EXPECT_EQ(GetDiskSectorSize(0, sectorSize), 0);
    EXPECT_EQ(sectorSize, 512u);
}

TEST_F(SectorReaderImage, ADiskKeepsItsNumberWhenAnotherIsDetached) {
    MakeImage(2048 * 512);
    const std::filesystem::path other = m_path.parent_path() / "other.img";
    test::WriteFileBytes(other, std::vector<uint8_t>(1024 * 512, 0x5A));
    auto first = std::make_unique<test::LoopDevice>(other);
    test::LoopDevice second(m_path);
    if (first->Device().empty() || second.Device().empty()) GTEST_SKIP() << "loop devices are not available here";
    // The machine's own disk table, as a user without QUILLMOOR_DISKS has it; the numbers it keeps go
    // into a data folder of the test's own.
    test::ScopedDataHome dataHome;
    test::ScopedEnv disks("QUILLMOOR_DISKS", "");
    const std::vector<std::string> before = DiskTable();
    const auto at = std::find(before.begin(), before.end(), second.Device());
    ASSERT_NE(at, before.end()) << second.Device() << " is not in the disk table";
    const int number = static_cast<int>(at - before.begin());
    const auto gone = std::find(before.begin(), before.end(), first->Device());
    ASSERT_NE(gone, before.end());
    const int goneNumber = static_cast<int>(gone - before.begin());

    first.reset();
    EXPECT_EQ(DiskPath(number), second.Device());
    EXPECT_EQ(DiskPath(goneNumber), std::nullopt) << "a detached disk has no path";
    SectorReader reader;
    ASSERT_EQ(reader.OpenPhysicalDisk(number), 0);
    EXPECT_EQ(reader.TotalSectors(), 2048u) << "the disk number still reads the same disk";
    SectorReader absent;
    EXPECT_NE(absent.OpenPhysicalDisk(goneNumber), 0);
}

}  // namespace
}  // namespace qm
