// The quick FAT engine on a failing disk (volumes made by mkfs.fat and mtools): an unreadable sector
// in a folder loses only the entries it holds, and an unreadable sector in a file's data is written as
// zeros, with the file reported incomplete.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engines/fat/fast_fat_recovery.h"
#include "fat_image.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/unreadable_sectors_fixture.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr uint32_t kSectorsPerCluster = 4;
constexpr int kFiles = 40;

class FatOnAFailingDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveFatTools()) GTEST_SKIP() << "mkfs.fat or mtools is missing";
        // 40 long-named files take two entries each: "Box" spans two clusters of 64 entries.
        std::vector<fs::path> files;
        for (int i = 0; i < kFiles; ++i) {
            files.push_back(m_dir / ("file " + std::to_string(100 + i) + ".txt"));
            test::MakeText(files.back(), 700, i);
        }
        test::MakeText(m_dir / "big file.txt", 10000, 99);
        ASSERT_TRUE(m_image.Format(16, 16 * 1024, kSectorsPerCluster) && m_image.MakeDir("Box") &&
                    m_image.CopyMany(files, "Box") && m_image.Copy(m_dir / "big file.txt", "big file.txt"));
        for (const fs::path& file : files) ASSERT_TRUE(m_image.Delete("Box/" + file.filename().string()));
        ASSERT_TRUE(m_image.Delete("big file.txt"));

        const std::vector<uint8_t> bytes = m_image.Bytes();
        const ByteSpan boot(bytes);
        const uint64_t rootStart = LoadU16(boot, 14) + uint64_t{boot[16]} * LoadU16(boot, 22);
        m_dataStart = rootStart + uint64_t{LoadU16(boot, 17)} * 32 / 512;
        const auto box = m_image.FindShortEntry("BOX        ", false);
        const auto big = m_image.FindShortEntry("BIGFIL~1TXT", true);
        ASSERT_TRUE(box && big);
        m_boxCluster = LoadU16(boot, *box + 26);
        m_bigCluster = LoadU16(boot, *big + 26);
    }

    uint64_t ClusterSector(uint32_t cluster) const { return m_dataStart + uint64_t{cluster - 2} * kSectorsPerCluster; }

    std::u16string ImagePath() const { return Utf8ToUtf16(m_image.Path().string()); }

    test::ScopedDataHome m_home;
    test::TempDir m_dir;
    test::FatImage m_image{m_dir / "volume.img"};
    uint64_t m_dataStart = 0;
    uint32_t m_boxCluster = 0;
    uint32_t m_bigCluster = 0;
};

TEST_F(FatOnAFailingDisk, AnUnreadableFolderSectorLosesOnlyTheEntriesInIt) {
    const uint64_t badSector = ClusterSector(m_boxCluster) + 1;
    // The first cluster of each deleted file whose short entry lies outside the bad sector: those are
    // the files a reader that skips the sector still finds, before it and after it.
    const std::vector<uint8_t> bytes = m_image.Bytes();
    const ByteSpan image(bytes);
    std::set<uint32_t> expected;
    size_t after = 0;
    const uint32_t second = LoadU16(image, LoadU16(image, 14) * 512 + 2 * m_boxCluster);
    ASSERT_GE(second, 2u) << "Box spans two clusters";
    for (const uint32_t cluster : {m_boxCluster, second}) {
        for (uint64_t at = ClusterSector(cluster) * 512; at < (ClusterSector(cluster) + kSectorsPerCluster) * 512; at += 32) {
            if (image[at] != 0xE5 || image[at + 11] == 0x0F || at / 512 == badSector) continue;
            expected.insert(LoadU16(image, at + 26));
            if (at / 512 > badSector) ++after;
        }
    }
    ASSERT_GT(after, 0u);
    ASSERT_LT(expected.size(), static_cast<size_t>(kFiles));

    test::ScopedUnreadableSectors bad(m_image.Path(), {{badSector, 1}});
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    EXPECT_EQ(engine.UnreadableSectorCount(), 1u);
    std::set<uint32_t> found;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        if (entry.path == "Box/" && entry.item.isFolder == 0) found.insert(static_cast<uint32_t>(entry.item.identifier));
    }
    EXPECT_EQ(found, expected);
}

TEST_F(FatOnAFailingDisk, RecoveryWritesZerosForUnreadableSectorsAndSaysTheFileIsIncomplete) {
    // The second sector of the file's third cluster.
    test::ScopedUnreadableSectors bad(m_image.Path(), {{ClusterSector(m_bigCluster + 2) + 1, 1}});
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(ImagePath().c_str(), 0), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    std::map<std::string, FoundItem> root;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        if (entry.path.empty()) root[std::string(entry.item.Name())] = entry.item;
    }
    ASSERT_EQ(root.count("big file.txt"), 1u) << ::testing::PrintToString(root.size());
    const fs::path out = m_dir / "out" / "big file.txt";
    EXPECT_EQ(engine.Recover(&root["big file.txt"], Utf8ToUtf16(out.string()).c_str(), 0), kErrorReadFault);
    std::vector<uint8_t> expected = test::ReadFileBytes(m_dir / "big file.txt");
    std::fill_n(expected.begin() + (2 * kSectorsPerCluster + 1) * 512, 512, uint8_t{0});
    EXPECT_EQ(test::ReadFileBytes(out), expected) << "full length, zeros only where the disk failed";
    EXPECT_EQ(engine.UnreadableSectorCount(), 1u);
}

}  // namespace
}  // namespace qm
