// The quick NTFS engine on a failing disk: unreadable sectors in the MFT and in a file's data are
// skipped and counted, and the scan and the copy go on past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "ntfs_image_builder.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/unreadable_sectors_fixture.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::SyntheticNtfs;

using test::TextBytes;

// 512-byte sector of the image where `data` begins.
uint64_t SectorOf(const std::vector<uint8_t>& image, const std::vector<uint8_t>& data) {
    const auto at = std::search(image.begin(), image.end(), data.begin(), data.begin() + 512);
    return static_cast<uint64_t>(at - image.begin()) / 512;
}

class NtfsOnAFailingDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // More records than one MFT read takes, so the scan has to go on to a second read.
        const uint32_t gone = m_volume.AddFolder(test::kRootRecord, u"Gone", false);
        m_volume.AddResidentFile(test::kRootRecord, u"before.txt", TextBytes("before the bad sector"), false);
        m_lostRecord = m_volume.AddResidentFile(test::kRootRecord, u"lost.txt", TextBytes("in the bad sector"), false);
        m_volume.AddFile(gone, u"in-gone.bin", m_big, false);
        m_volume.AddResidentFile(test::kRootRecord, u"after.txt", TextBytes("after the bad sector"), false);
        m_volume.SetRecord(1100, 0, {test::FileNameAttribute(gone, u"far.txt", 1, 3),
                                     test::ResidentAttribute(0x80, TextBytes("far"))});
        m_volume.WriteImage(m_image);
    }

    uint64_t RecordSector(uint32_t record) const { return m_volume.MftSector() + uint64_t{record} * 2; }

    test::ScopedDataHome m_home;
    test::TempDir m_dir;
    fs::path m_image = m_dir / "volume.img";
    SyntheticNtfs m_volume{8192, 8, 1200};
    std::vector<uint8_t> m_big = test::PatternBytes(20000, 3);
    uint32_t m_lostRecord = 0;
};

TEST_F(NtfsOnAFailingDisk, AnUnreadableMftSectorLosesOnlyItsRecord) {
    test::ScopedUnreadableSectors bad(m_image, {{RecordSector(m_lostRecord) + 1, 1}});
    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(m_image.string()).c_str(), u'E'), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0) << "an unreadable sector is no reason to end the scan";
    EXPECT_EQ(engine.UnreadableSectorCount(), 1u);
    std::set<std::string> paths;
    for (const auto& [path, entry] : test::WalkFoundTree(engine)) paths.insert(path);
    // The folder pass ran: the deleted folder's files are filed under it.
    EXPECT_EQ(paths, (std::set<std::string>{"Gone", "Gone/in-gone.bin", "Gone/far.txt", "before.txt", "after.txt"}));
}

TEST_F(NtfsOnAFailingDisk, RecoveryWritesZerosForUnreadableSectorsAndSaysTheFileIsIncomplete) {
    const std::vector<uint8_t> image = test::ReadFileBytes(m_image);
    const uint64_t dataSector = SectorOf(image, m_big);
    // Two sectors in the second cluster (4 KiB) of the file.
    test::ScopedUnreadableSectors bad(m_image, {{dataSector + 9, 2}});
    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(m_image.string()).c_str(), u'E'), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);
    ASSERT_EQ(tree.count("Gone/in-gone.bin"), 1u);
    const fs::path out = m_dir / "out" / "in-gone.bin";
    EXPECT_EQ(engine.Recover(&tree.at("Gone/in-gone.bin").item, Utf8ToUtf16(out.string()).c_str(), 0), kErrorReadFault);
    std::vector<uint8_t> expected = m_big;
    std::fill_n(expected.begin() + 9 * 512, 2 * 512, uint8_t{0});
    EXPECT_EQ(test::ReadFileBytes(out), expected) << "full length, zeros only where the disk failed";
    EXPECT_EQ(engine.UnreadableSectorCount(), 2u);

    // A file without unreadable sectors is still a plain success.
    const fs::path far = m_dir / "out" / "far.txt";
    EXPECT_EQ(engine.Recover(&tree.at("Gone/far.txt").item, Utf8ToUtf16(far.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(far), TextBytes("far"));
}

}  // namespace
}  // namespace qm
