// Reading past unreadable sectors: the run list that remembers them, the salvaging read of the sector
// reader, and the image writer's zeros and map. Unreadable sectors come from the storage seam, and from
// a device-mapper error target where the machine allows one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/recovery_parse.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "storage/image_writer.h"
#include "storage/sector_reader.h"
#include "storage/unreadable_sectors.h"
#include "support/test_support.h"
#include "support/unreadable_sectors_fixture.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() | 1);  // never a zero byte
    return bytes;
}

// `bytes` with the 512-byte sectors of `runs` (counted from `firstSector`) set to zero.
std::vector<uint8_t> WithZeros(std::vector<uint8_t> bytes, const std::vector<SectorRun>& runs, uint64_t firstSector = 0) {
    for (const SectorRun& run : runs) {
        for (uint64_t s = run.firstSector; s < run.firstSector + run.sectorCount; ++s) {
            if (s < firstSector || (s - firstSector + 1) * 512 > bytes.size()) continue;
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((s - firstSector) * 512), 512, uint8_t{0});
        }
    }
    return bytes;
}

TEST(UnreadableSectorList, MergesRunsAndCountsEverySectorOnce) {
    struct Case {
        const char* what;
        std::vector<SectorRun> added;
        std::vector<SectorRun> runs;
        uint64_t count;
    };
    const Case cases[] = {
        {"separate runs stay apart, in order", {{90, 2}, {10, 1}, {50, 3}}, {{10, 1}, {50, 3}, {90, 2}}, 6},
        {"touching runs join", {{10, 2}, {12, 3}, {8, 2}}, {{8, 7}}, 7},
        {"a sector read twice counts once", {{10, 4}, {11, 1}, {10, 4}}, {{10, 4}}, 4},
        {"a run bridging two others", {{10, 2}, {20, 2}, {11, 10}}, {{10, 12}}, 12},
        {"a run at the very end of the sector space", {{UINT64_MAX - 2, 2}, {UINT64_MAX - 1, 9}}, {{UINT64_MAX - 2, 2}}, 2},
        {"an empty run adds nothing", {{7, 0}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnreadableSectors list;
        for (const SectorRun& run : c.added) list.Add(run.firstSector, run.sectorCount);
        EXPECT_EQ(list.Runs(), c.runs);
        EXPECT_EQ(list.Count(), c.count);
    }

    UnreadableSectors list;
    list.Add(100, 4);
    const struct {
        uint64_t first, count;
        bool overlaps;
    } probes[] = {{99, 1, false}, {99, 2, true}, {103, 1, true}, {104, 10, false}, {0, 1000, true}, {100, 0, false}};
    for (const auto& p : probes) EXPECT_EQ(list.Overlaps(p.first, p.count), p.overlaps) << p.first << "+" << p.count;
}

TEST(UnreadableSectorList, StaysBoundedOnADiskThatFailsEverywhere) {
    UnreadableSectors list;
    const uint64_t runs = UnreadableSectors::kMaxRuns + 1000;
    for (uint64_t i = 0; i < runs; ++i) list.Add(i * 2, 1);
    EXPECT_LE(list.Runs().size(), UnreadableSectors::kMaxRuns);
    EXPECT_EQ(list.Count(), runs);
    // Joined runs may cover readable sectors in between, never leave an unreadable one out.
    for (uint64_t i = 0; i < runs; i += 997) EXPECT_TRUE(list.Overlaps(i * 2, 1)) << i;
}

class SalvagingRead : public ::testing::Test {
protected:
    void SetUp() override {
        m_bytes = NoiseBytes(256 * 512, 11);
        test::WriteFileBytes(m_path, m_bytes);
    }
    test::TempDir m_dir;
    fs::path m_path = m_dir / "disk.img";
    std::vector<uint8_t> m_bytes;
};

TEST_F(SalvagingRead, ReadsAroundUnreadableSectorsAndZeroFillsThem) {
    struct Case {
        const char* what;
        std::vector<SectorRun> bad;
        uint64_t first;
        uint32_t count;
        std::vector<SectorRun> expected;  // what the read meets
    };
    const Case cases[] = {
        {"one sector in the middle", {{70, 1}}, 0, 200, {{70, 1}}},
        {"the first sector of the request", {{10, 1}}, 10, 100, {{10, 1}}},
        {"the last sector of the request", {{109, 1}}, 10, 100, {{109, 1}}},
        {"two runs", {{3, 2}, {150, 5}}, 0, 256, {{3, 2}, {150, 5}}},
        {"the whole request", {{0, 256}}, 20, 30, {{20, 30}}},
        {"a run reaching into the request", {{0, 15}}, 10, 20, {{10, 5}}},
        {"a one-sector request", {{5, 1}}, 5, 1, {{5, 1}}},
        {"nothing unreadable here", {{200, 4}}, 0, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedUnreadableSectors bad(m_path, c.bad);
        SectorReader reader;
        ASSERT_EQ(reader.OpenImageFile(Utf8ToUtf16(m_path.string())), 0);
        std::vector<uint8_t> buffer(size_t{c.count} * 512, 0xEE);
        uint32_t unreadable = 99;
        ASSERT_EQ(reader.ReadSectorsSalvaging(buffer.data(), c.count, c.first, 512, unreadable), 0);
        const std::vector<uint8_t> wanted(m_bytes.begin() + static_cast<std::ptrdiff_t>(c.first * 512),
                                          m_bytes.begin() + static_cast<std::ptrdiff_t>((c.first + c.count) * 512));
        EXPECT_EQ(buffer, WithZeros(wanted, c.expected, c.first));
        EXPECT_EQ(reader.Unreadable().Runs(), c.expected);
        uint64_t expectedCount = 0;
        for (const SectorRun& run : c.expected) expectedCount += run.sectorCount;
        EXPECT_EQ(unreadable, expectedCount);
        EXPECT_EQ(reader.Unreadable().Count(), expectedCount);
        // The plain read keeps its contract: it stops at the failure and says so.
        uint32_t got = 0;
        if (!c.expected.empty()) {
            EXPECT_EQ(reader.ReadSectors(buffer.data(), c.count, c.first, 512, got), kErrorReadFault);
        }
    }
}

TEST_F(SalvagingRead, SectorsFoundUnreadableAreNotTriedAgain) {
    test::ScopedUnreadableSectors bad(m_path, {{40, 3}});
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(Utf8ToUtf16(m_path.string())), 0);
    std::vector<uint8_t> buffer(128 * 512);
    uint32_t unreadable = 0;
    ASSERT_EQ(reader.ReadSectorsSalvaging(buffer.data(), 128, 0, 512, unreadable), 0);
    const uint64_t firstPass = SimulatedFailedReads();
    EXPECT_GE(firstPass, 3u);
    std::fill(buffer.begin(), buffer.end(), uint8_t{0xEE});
    ASSERT_EQ(reader.ReadSectorsSalvaging(buffer.data(), 128, 0, 512, unreadable), 0);
    EXPECT_EQ(unreadable, 3u) << "the request still says what it could not read";
    EXPECT_EQ(SimulatedFailedReads(), firstPass) << "no read went to the known bad sectors";
    EXPECT_EQ(buffer, WithZeros(std::vector<uint8_t>(m_bytes.begin(), m_bytes.begin() + 128 * 512), {{40, 3}}));
    EXPECT_EQ(reader.Unreadable().Count(), 3u);
}

TEST_F(SalvagingRead, TheStartOfAVolumeNeedsOnlyItsBootSector) {
    const struct {
        const char* what;
        std::vector<SectorRun> bad;
        int result;
    } cases[] = {
        {"bad sectors right after the boot sector", {{1, 2}, {6, 1}}, 0},
        {"an unreadable boot sector", {{0, 1}}, kErrorReadFault},
        {"nothing unreadable", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedUnreadableSectors bad(m_path, c.bad);
        std::vector<uint8_t> start(4096, 0xEE);
        ASSERT_EQ(ReadImageStart(Utf8ToUtf16(m_path.string()), start.data(), start.size()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(start, WithZeros(std::vector<uint8_t>(m_bytes.begin(), m_bytes.begin() + 4096), c.bad));
        }
    }
    // A source shorter than the start asked for is refused as before, not padded.
    const fs::path tiny = m_dir / "tiny.img";
    test::WriteFileBytes(tiny, std::vector<uint8_t>(3000, 1));
    std::vector<uint8_t> start(4096);
    EXPECT_NE(ReadImageStart(Utf8ToUtf16(tiny.string()), start.data(), start.size()), 0);
}

TEST_F(SalvagingRead, RangePastTheEndIsRefusedAndReopeningForgetsTheList) {
    test::ScopedUnreadableSectors bad(m_path, {{0, 1}});
    SectorReader reader;
    ASSERT_EQ(reader.OpenImageFile(Utf8ToUtf16(m_path.string())), 0);
    std::vector<uint8_t> buffer(8 * 512);
    uint32_t unreadable = 0;
    EXPECT_EQ(reader.ReadSectorsSalvaging(buffer.data(), 8, 250, 512, unreadable), kErrorInvalidParameter);
    ASSERT_EQ(reader.ReadSectorsSalvaging(buffer.data(), 8, 0, 512, unreadable), 0);
    EXPECT_EQ(reader.Unreadable().Count(), 1u);
    ASSERT_EQ(reader.OpenImageFile(Utf8ToUtf16(m_path.string())), 0);
    EXPECT_EQ(reader.Unreadable().Count(), 0u);
}

// One block line of a ddrescue map: position, size, status.
struct MapBlock {
    uint64_t position = 0;
    uint64_t size = 0;
    char status = 0;
    bool operator==(const MapBlock&) const = default;
};

// The map's status line (current position and status) and its blocks; comment lines are skipped.
bool ParseMap(const fs::path& path, MapBlock& current, std::vector<MapBlock>& blocks) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        MapBlock block;
        std::string position, size;
        if (first) {
            int pass = 0;
            if (!(fields >> position >> current.status >> pass)) return false;
            current.position = std::stoull(position, nullptr, 16);
            first = false;
            continue;
        }
        if (!(fields >> position >> size >> block.status)) return false;
        block.position = std::stoull(position, nullptr, 16);
        block.size = std::stoull(size, nullptr, 16);
        blocks.push_back(block);
    }
    return !first;
}

class ImageOfAFailingDisk : public ::testing::Test {
protected:
    void SetUp() override {
        m_source = NoiseBytes(300 * 512, 5);
        test::WriteFileBytes(m_sourcePath, m_source);
    }
    int Create(uint64_t first, uint64_t count, ImageDamage* damage, int (*callback)(void*, int, uint64_t, uint64_t, int) = nullptr) {
        return CreateImage(0, first, count, Utf8ToUtf16(m_imagePath.string()), callback, nullptr, damage);
    }
    fs::path MapPath() const { return m_imagePath.string() + ".map"; }

    test::TempDir m_dir;
    fs::path m_sourcePath = m_dir / "source.img";
    fs::path m_imagePath = m_dir / "copy.img";
    std::vector<uint8_t> m_source;
    test::ScopedEnv m_disks{"QUILLMOOR_DISKS", m_sourcePath.string()};
};

TEST_F(ImageOfAFailingDisk, UnreadableSectorsBecomeZerosAndAMapBesideTheImageListsThem) {
    const std::vector<SectorRun> bad = {{5, 1}, {130, 3}, {299, 1}};
    test::ScopedUnreadableSectors unreadable(m_sourcePath, bad);
    ImageDamage damage;
    EXPECT_EQ(Create(0, 0, &damage), kErrorReadFault);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), WithZeros(m_source, bad)) << "full length, zeros where unreadable";
    EXPECT_EQ(damage.unreadableSectors, 5u);
    EXPECT_EQ(fs::path(Utf16ToUtf8(damage.mapPath)), MapPath());
    MapBlock current;
    std::vector<MapBlock> blocks;
    ASSERT_TRUE(ParseMap(MapPath(), current, blocks));
    EXPECT_EQ(current, (MapBlock{300 * 512, 0, '+'}));
    const std::vector<MapBlock> expected = {{0, 5 * 512, '+'},         {5 * 512, 512, '-'},   {6 * 512, 124 * 512, '+'},
                                            {130 * 512, 3 * 512, '-'}, {133 * 512, 166 * 512, '+'}, {299 * 512, 512, '-'}};
    EXPECT_EQ(blocks, expected);
}

TEST_F(ImageOfAFailingDisk, MapOfARegionCountsFromTheRegionStartAndNamesWhatWasNotReached) {
    test::ScopedUnreadableSectors unreadable(m_sourcePath, {{110, 2}});
    const auto stopAfterFirstChunk = [](void*, int, uint64_t, uint64_t, int) { return RECOVERY_CANCELLED; };
    ImageDamage damage;
    // 200 sectors from 100: the first 64 KiB chunk holds the bad run, then the callback stops the copy.
    EXPECT_EQ(Create(100, 200, &damage, +stopAfterFirstChunk), RECOVERY_CANCELLED);
    EXPECT_EQ(damage.unreadableSectors, 2u);
    MapBlock current;
    std::vector<MapBlock> blocks;
    ASSERT_TRUE(ParseMap(MapPath(), current, blocks));
    EXPECT_EQ(current, (MapBlock{128 * 512, 0, '?'}));
    const std::vector<MapBlock> expected = {
        {0, 10 * 512, '+'}, {10 * 512, 2 * 512, '-'}, {12 * 512, 116 * 512, '+'}, {128 * 512, 72 * 512, '?'}};
    EXPECT_EQ(blocks, expected);
}

TEST_F(ImageOfAFailingDisk, ACleanCopyRemovesOnlyItsOwnEarlierMap) {
    {
        test::ScopedUnreadableSectors unreadable(m_sourcePath, {{1, 1}});
        ASSERT_EQ(Create(0, 0, nullptr), kErrorReadFault);
        ASSERT_TRUE(fs::exists(MapPath()));
    }
    ImageDamage damage;
    EXPECT_EQ(Create(0, 0, &damage), 0);
    EXPECT_EQ(test::ReadFileBytes(m_imagePath), m_source);
    EXPECT_FALSE(fs::exists(MapPath())) << "a map of damage the image no longer has would mislead";
    EXPECT_TRUE(damage.mapPath.empty());

    test::WriteFileBytes(MapPath(), {'m', 'i', 'n', 'e'});
    EXPECT_EQ(Create(0, 0, nullptr), 0);
    EXPECT_EQ(test::ReadFileBytes(MapPath()), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

// A real block device that fails: a device-mapper table with an error target in the middle of a loop
// device. Needs root, losetup, dmsetup and a kernel with device-mapper.
class DeviceMapperErrors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::IsRoot()) GTEST_SKIP() << "needs root for loop and device-mapper devices";
        if (!test::HaveTool("losetup") || !test::HaveTool("dmsetup")) GTEST_SKIP() << "losetup or dmsetup missing";
        if (test::Run("dmsetup version") != 0) GTEST_SKIP() << "no device-mapper in this kernel";
        m_bytes = NoiseBytes(kSectors * 512, 9);
        test::WriteFileBytes(m_dir / "backing.img", m_bytes);
        std::string loop;
        if (test::Run("losetup --find --show " + (m_dir / "backing.img").string(), &loop) != 0 || loop.empty()) {
            GTEST_SKIP() << "no loop device available";
        }
        m_loop = loop.substr(0, loop.find_first_of("\r\n"));
        m_name = "quillmoor-bad-" + std::to_string(::getpid());
        // Page-aligned error run: buffered reads of a block device go through whole 4 KiB pages.
        const std::string table = "0 " + std::to_string(kBadFirst) + " linear " + m_loop + " 0\n" +
                                  std::to_string(kBadFirst) + " " + std::to_string(kBadCount) + " error\n" +
                                  std::to_string(kBadFirst + kBadCount) + " " +
                                  std::to_string(kSectors - kBadFirst - kBadCount) + " linear " + m_loop + " " +
                                  std::to_string(kBadFirst + kBadCount) + "\n";
        if (test::Run("printf '" + table + "' | dmsetup create " + m_name) != 0) {
            GTEST_SKIP() << "dmsetup create failed";
        }
        m_created = true;
        m_device = "/dev/mapper/" + m_name;
    }
    void TearDown() override {
        if (m_created) test::Run("dmsetup remove --retry " + m_name);
        if (!m_loop.empty()) test::Run("losetup -d " + m_loop);
    }

    static constexpr uint64_t kSectors = 4096;
    static constexpr uint64_t kBadFirst = 1024;
    static constexpr uint64_t kBadCount = 16;
    test::TempDir m_dir;
    std::vector<uint8_t> m_bytes;
    std::string m_loop, m_name, m_device;
    bool m_created = false;
};

TEST_F(DeviceMapperErrors, ImageHasZerosAndAMapWhereTheDeviceFails) {
    test::ScopedEnv disks("QUILLMOOR_DISKS", m_device);
    const fs::path image = m_dir / "copy.img";
    ImageDamage damage;
    EXPECT_EQ(CreateImage(0, 0, 0, Utf8ToUtf16(image.string()), nullptr, nullptr, &damage), kErrorReadFault);
    EXPECT_EQ(damage.unreadableSectors, kBadCount);
    EXPECT_EQ(test::ReadFileBytes(image), WithZeros(m_bytes, {{kBadFirst, kBadCount}}));
    MapBlock current;
    std::vector<MapBlock> blocks;
    ASSERT_TRUE(ParseMap(image.string() + ".map", current, blocks));
    const std::vector<MapBlock> expected = {{0, kBadFirst * 512, '+'},
                                            {kBadFirst * 512, kBadCount * 512, '-'},
                                            {(kBadFirst + kBadCount) * 512, (kSectors - kBadFirst - kBadCount) * 512, '+'}};
    EXPECT_EQ(blocks, expected);

    SectorReader reader;
    ASSERT_EQ(reader.OpenPhysicalDisk(0), 0);
    std::vector<uint8_t> buffer(256 * 512);
    uint32_t unreadable = 0;
    ASSERT_EQ(reader.ReadSectorsSalvaging(buffer.data(), 256, kBadFirst - 100, 512, unreadable), 0);
    EXPECT_EQ(unreadable, kBadCount);
    EXPECT_EQ(reader.Unreadable().Runs(), (std::vector<SectorRun>{{kBadFirst, kBadCount}}));
}

}  // namespace
}  // namespace qm
