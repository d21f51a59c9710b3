// The pieces under the deep-scan sweep: the read-ahead reader over extents, and the resume state and
// journal files a resumed scan relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "formats/ntfs_format.h"
#include "model/found_item_store.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "scan/sweep_reader.h"
#include "scan/sweep_state.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// The reader hands out every sector of every extent once, in ascending order, with the bytes and the
// class the sector has on disk, whatever the block size, the read-ahead and the jumps the sweep makes
// over sectors it does not want (a carved file stepped over, or past the end of its extent).
TEST(SweepReader, DeliversWhatThePlainWalkReadsAcrossJumpsAndExtents) {
    test::TempDir dir;
    const fs::path image = dir / "region.img";
    std::vector<uint8_t> bytes = test::RandomBytes(400 * 512, 9);
    // Sectors that pass the file-system tests, so classes other than "carve" occur.
    std::memcpy(bytes.data() + 40 * 512, "FILE", 4);
    bytes[40 * 512 + 0x18] = 0x00;
    bytes[40 * 512 + 0x19] = 0x01;
    bytes[40 * 512 + 0x1A] = 0x00;
    bytes[40 * 512 + 0x1B] = 0x00;
    bytes[40 * 512 + 0x1C] = 0x00;
    bytes[40 * 512 + 0x1D] = 0x04;
    bytes[40 * 512 + 0x1E] = 0x00;
    bytes[40 * 512 + 0x1F] = 0x00;
    bytes[40 * 512 + 0x30] = bytes[40 * 512 + 0x1FE];
    bytes[40 * 512 + 0x31] = bytes[40 * 512 + 0x1FF];
    std::memset(bytes.data() + 160 * 512, 0, 512);
    test::WriteFileBytes(image, bytes);

    const std::vector<SweepExtent> extents = {{3, 100}, {150, 50}, {300, 7}, {399, 1}};
    const auto next = [&](uint64_t offset) {
        for (const SweepExtent& e : extents) {
            if (e.offset >= offset) return e;
        }
        return SweepExtent{400, 0};
    };
    // The sweep's wishes: (sector it wants next) after each block; a jump lands mid-extent, past an
    // extent's end, or exactly on a block boundary.
    const struct {
        const char* name;
        uint32_t blockBytes;
        uint32_t depth;
        bool threaded;
        bool classify;
    } cases[] = {
        {"64 KiB, synchronous", 0x10000, 1, false, true},
        {"one sector, synchronous", 512, 1, false, false},
        {"7 sectors, threaded, 1 ahead", 7 * 512, 1, true, true},
        {"16 sectors, threaded, 4 ahead", 16 * 512, 4, true, false},
    };
    const std::vector<uint64_t> jumps = {20, 60, 120, 151, 199, 230, 306};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SweepReader reader;
        ASSERT_EQ(reader.Open(Utf8ToUtf16(image.string()), 0), kErrorSuccess);
        SweepReader::Options options;
        options.sectorSize = 512;
        options.recordSize = NtfsScanRecordSize(512);
        options.blockBytes = c.blockBytes;
        options.depth = c.depth;
        options.threaded = c.threaded;
        options.classify = c.classify;
        reader.Start(options, extents[0], 0, next);
        std::vector<uint64_t> seen;
        uint64_t want = extents[0].offset;
        size_t jump = 0;
        while (const SweepBlock* block = reader.Next(want)) {
            const uint64_t start = block->extent.offset + block->position;
            uint64_t i = want > start ? want - start : 0;
            while (i < block->sectors) {
                const uint64_t sector = start + i;
                if (jump < jumps.size() && sector == jumps[jump]) {
                    // Step over 9 sectors from here, as a carved file makes the sweep do.
                    ++jump;
                    i += 9;
                    continue;
                }
                seen.push_back(sector);
                EXPECT_EQ(std::memcmp(block->bytes.data() + i * 512, bytes.data() + sector * 512, 512), 0) << sector;
                if (block->classified) {
                    EXPECT_EQ(block->classes[i], ClassifySectorBytes(bytes.data() + sector * 512, 512, 1024)) << sector;
                }
                ++i;
            }
            want = start + i;
            if (want >= block->extent.offset + block->extent.length) want = block->extent.offset + block->extent.length;
        }
        std::vector<uint64_t> expected;
        size_t j = 0;
        for (const SweepExtent& e : extents) {
            for (uint64_t s = e.offset; s < e.offset + e.length; ++s) {
                if (j < jumps.size() && s == jumps[j]) {
                    const uint64_t to = std::min(s + 9, e.offset + e.length);
                    ++j;
                    s = to - 1;
                    continue;
                }
                expected.push_back(s);
            }
        }
        EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(ClassifySectorBytes(bytes.data() + 40 * 512, 512, 1024), kSectorNtfsRecord);
}

// The state file is trusted only whole: anything cut, changed or foreign reads as "no state".
TEST(SweepStateFile, RoundTripsAndRefusesDamage) {
    test::TempDir dir;
    SweepState state;
    state.point = {1000, 5000, 77, 1234, 55};
    state.freeExtentMode = true;
    state.carvedRecords = 42;
    state.journalEntries = 9;
    state.tsContinuation = 0;
    state.mtsContinuation = 1;
    state.tsExtents = {{10, 20}, {30, 40}};
    ASSERT_EQ(SaveSweepState(dir.Path(), state), kErrorSuccess);
    SweepState loaded;
    ASSERT_TRUE(LoadSweepState(dir.Path(), loaded));
    EXPECT_EQ(loaded.point.extentOffset, 1000u);
    EXPECT_EQ(loaded.point.extentPosition, 77u);
    EXPECT_EQ(loaded.point.itemsFound, 55u);
    EXPECT_TRUE(loaded.freeExtentMode);
    EXPECT_FALSE(loaded.complete);
    EXPECT_EQ(loaded.carvedRecords, 42u);
    EXPECT_EQ(loaded.journalEntries, 9u);
    EXPECT_EQ(loaded.mtsContinuation, 1);
    ASSERT_EQ(loaded.tsExtents.size(), 2u);
    EXPECT_EQ(loaded.tsExtents[1].lastSector, 40u);

    const auto good = test::ReadFileBytes(dir / kSweepStateName);
    const struct {
        const char* name;
        size_t cut;
        size_t flip;
    } damage[] = {{"cut to the fixed part", 76, SIZE_MAX}, {"last byte missing", good.size() - 1, SIZE_MAX},
                  {"a position byte changed", good.size(), 20}, {"an extent byte changed", good.size(), 80},
                  {"empty", 0, SIZE_MAX}};
    for (const auto& d : damage) {
        std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(d.cut));
        if (d.flip < bytes.size()) bytes[d.flip] ^= 1;
        test::WriteFileBytes(dir / kSweepStateName, bytes);
        SweepState out;
        EXPECT_FALSE(LoadSweepState(dir.Path(), out)) << d.name;
    }
}

// A journal reopened at a checkpoint forgets what came after it, and a checkpoint asking for more
// entries than the journal holds is refused.
TEST(SweepJournalFile, KeepsEntriesUpToTheCheckpoint) {
    test::TempDir dir;
    SweepJournal journal;
    ASSERT_EQ(journal.Open(dir.Path(), 0), kErrorSuccess);
    for (uint64_t i = 0; i < 10000; ++i) journal.Append(i % 2 ? JournalKind::kDirStart : JournalKind::kNtfsRecord, i * 3);
    ASSERT_EQ(journal.Flush(), kErrorSuccess);
    journal.Close();

    ASSERT_EQ(journal.Open(dir.Path(), 6000), kErrorSuccess);
    journal.Append(JournalKind::kDirFragment, 123456789012ull);
    journal.Close();
    std::vector<std::pair<JournalKind, uint64_t>> entries;
    ASSERT_TRUE(SweepJournal::ForEach(dir.Path(), 6001, [&](JournalKind kind, uint64_t sector) {
        entries.emplace_back(kind, sector);
        return true;
    }));
    ASSERT_EQ(entries.size(), 6001u);
    EXPECT_EQ(entries[5999].second, 5999u * 3);
    EXPECT_EQ(entries[6000].first, JournalKind::kDirFragment);
    EXPECT_EQ(entries[6000].second, 123456789012ull);
    EXPECT_FALSE(SweepJournal::ForEach(dir.Path(), 6002, [](JournalKind, uint64_t) { return true; }));
    EXPECT_EQ(journal.Open(dir.Path(), 7000), kErrorInvalidParameter);
}

// A log taken back to a checkpoint holds exactly the records it had then, and new records continue
// the numbering from there.
TEST(ScanLogTruncation, DropsRecordsRelationAndFolderNamesAfterTheCount) {
    test::TempDir dir;
    {
        FoundItemStore store;
        ASSERT_EQ(store.OpenInFolder(dir.Path(), u"Pro_Fat_0_2026121220 5"), kErrorSuccess);
        for (int i = 1; i <= 5; ++i) {
            FoundItem* item = store.AppendRecord();
            ASSERT_NE(item, nullptr);
            item->recordNumber = static_cast<int32_t>(store.GetCount());
            item->identifier = 100 + i;
            item->isFolder = i % 2;
            item->SetName("item" + std::to_string(i));
            store.AddToFolder(i <= 2 ? 0 : 101, i <= 2 ? 0 : 1, item->recordNumber, item->identifier,
                              item->isFolder ? item->name : nullptr);
        }
        ASSERT_EQ(store.TruncateTo(2), kErrorSuccess);
        EXPECT_EQ(store.TruncateTo(3), kErrorInvalidParameter);
    }
    FoundItemStore store;
    ASSERT_EQ(store.OpenInFolder(dir.Path(), u"Pro_Fat_0_2026121220 5"), kErrorSuccess);
    EXPECT_EQ(store.GetCount(), 2u);
    ASSERT_EQ(store.Relation().size(), 1u);
    EXPECT_EQ(store.Relation().begin()->second, (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(store.FolderNames().size(), 1u);
    EXPECT_EQ(store.FolderNames()[0].recordNumber, 1);
    FoundItem* next = store.AppendRecord();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(store.GetCount(), 3u);
}

}  // namespace
}  // namespace qm
