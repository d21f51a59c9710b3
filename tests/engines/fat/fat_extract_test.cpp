// Copying FAT items out: files, folder trees with hostile names, previews, errors and cancels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engines/fat/fast_fat_recovery.h"
#include "fat_image.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Writes a one-entry long name (at most 13 units) over the long-name entry in front of a short entry.
void PatchLongName(const test::FatImage& image, uint64_t shortEntry, const std::u16string& name) {
    std::vector<char16_t> units(13, 0xFFFF);
    std::copy(name.begin(), name.end(), units.begin());
    if (name.size() < 13) units[name.size()] = 0;
    // Offsets of the 13 UTF-16 units inside a 32-byte FAT long-name entry: five units from byte 1,
    // six from byte 14 and two from byte 28. Units after the terminator stay 0xFFFF, so ".."
    // becomes '.', '.', 0, then ten 0xFFFF units.
    static constexpr int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) {
        // shortEntry - 32 is the long-name entry just before the short entry; each unit is written
        // low byte first, as FAT stores it.
        image.Patch(shortEntry - 32 + static_cast<uint64_t>(kUnitOffsets[i]),
                    {static_cast<uint8_t>(units[static_cast<size_t>(i)] & 0xFF),
                     static_cast<uint8_t>(units[static_cast<size_t>(i)] >> 8)});
    }
}

// Records every progress call of a recovery, and cancels the recovery on the call whose zero-based
// index equals cancelAt. The default of -1 never matches.
struct ItemLog {
    std::vector<std::pair<int, int>> calls;  // percent, error
    std::vector<std::string> paths;
    int cancelAt = -1;
    // Every call must carry a weight of 100, the last argument the tests pass to SetCallbacks.
    static int Callback(void* context, int percent, int weight, int error, const char16_t* path) {
        auto* log = static_cast<ItemLog*>(context);
        EXPECT_EQ(weight, 100);
        log->calls.push_back({percent, error});
        log->paths.push_back(Utf16ToUtf8(path));
        // After the push, size() - 1 is the index of the current call, so cancelAt 0 cancels on
        // the very first call.
        return static_cast<int>(log->calls.size()) - 1 == log->cancelAt ? RECOVERY_CANCELLED : 0;
    }
};

// Same record-and-cancel scheme as ItemLog, but for preview callbacks, which report a result
// instead of an error and a path.
struct PreviewLog {
    std::vector<std::pair<int, int>> calls;  // percent, result
    int cancelAt = -1;
    static int Callback(void* context, int percent, int result) {
        auto* log = static_cast<PreviewLog*>(context);
        log->calls.push_back({percent, result});
        return static_cast<int>(log->calls.size()) - 1 == log->cancelAt ? RECOVERY_CANCELLED : 0;
    }
};

// One FAT16 volume with a deleted folder "Box" of media, text and two files whose long names were
// patched to "..", and to a name with a "/" in it.
class FatExtract : public ::testing::Test {
protected:
    // Builds the image once for the whole suite. Any missing tool or failed step returns early and
    // leaves s_image empty, and SetUp then skips every test.
    static void SetUpTestSuite() {
        if (!test::HaveFatTools()) return;
        s_dir = std::make_unique<test::TempDir>();
        const fs::path& dir = s_dir->Path();
        test::FatImage image(dir / "volume.img");
        if (!test::MakeMp3(dir / "clip.mp3", 1.0) || !test::MakeJpeg(dir / "photo.jpg", 200, 150, 5)) return;
        test::MakeText(dir / "notes.txt", 3000, 1);
        test::MakeText(dir / "evil.txt", 777, 2);
        test::MakeText(dir / "slash.txt", 2222, 3);
        // ok is chained with && so that after the first failing step no later image step runs.
        bool ok = image.Format(16, 16 * 1024, 1) && image.MakeDir("Box");
        for (const auto& [host, target] : std::map<std::string, std::string>{{"clip.mp3", "Box/Clip.mp3"},
                                                                              {"photo.jpg", "Box/Photo.jpg"},
                                                                              {"notes.txt", "Box/Notes.txt"},
                                                                              {"evil.txt", "Box/Evil.txt"},
                                                                              {"slash.txt", "Box/Slash.txt"}}) {
            ok = ok && image.Copy(dir / host, target);
        }
        // The short entries are looked up only after the tree is deleted, so the patches land on
        // the deleted entries the scan will find.
        ok = ok && image.DeleteTree("Box");
        // Short names are in the 11-character 8.3 form, padded with spaces and without the dot.
        const auto evil = image.FindShortEntry("EVIL    TXT", true);
        const auto slash = image.FindShortEntry("SLASH   TXT", true);
        if (!ok || !evil || !slash) return;
        PatchLongName(image, *evil, u"..");
        PatchLongName(image, *slash, u"a/b.txt");
        // s_image is set only after every step succeeded, so a half-built image is never scanned.
        s_image = image.Path();
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Each test opens and scans the image anew and indexes the found items by full name, so the
    // patched names appear as "Box/.." and "Box/a/b.txt".
    void SetUp() override {
        if (s_image.empty()) GTEST_SKIP() << "mkfs.fat, mtools, ffmpeg or ImageMagick is missing";
        ASSERT_EQ(m_engine.OpenImage(Utf8ToUtf16(s_image.string()).c_str(), 0), 0);
        ASSERT_EQ(m_engine.Scan(nullptr), 0);
        for (const test::FoundEntry& entry : test::WalkTree(m_engine)) m_items[entry.FullName()] = entry.item;
    }

    static fs::path Original(const std::string& name) { return s_dir->Path() / name; }

    // Declared before the engine, so it is constructed first and destroyed last.
    test::ScopedDataHome m_dataHome;
    test::TempDir m_out;
    CFastFatRecovery m_engine;
    std::map<std::string, FoundItem> m_items;
    // Kept for the whole suite so the originals stay available for hash comparisons against
    // recovered copies.
    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_image;
};

TEST_F(FatExtract, FolderRecoveryKeepsHostileNamesInsideTheDestination) {
    ASSERT_EQ(m_items.count("Box"), 1u);
    ASSERT_EQ(m_items.count("Box/.."), 1u);
    ASSERT_EQ(m_items.count("Box/a/b.txt"), 1u);
    // The expected result renames ".." to "_" and turns the "/" in "a/b.txt" into "_", so both
    // files stay directly inside restore/Box.
    const fs::path destination = m_out / "restore" / "Box";
    const std::u16string wide = Utf8ToUtf16(destination.string());
    ASSERT_EQ(m_engine.Recover(&m_items.at("Box"), wide.c_str(), SeparatorCount(wide) - 1), 0);

    std::map<std::string, std::string> written;
    // The walk covers all of m_out, not just the destination, so a file written outside
    // restore/Box would show up as an extra key and fail the map comparison.
    for (const auto& entry : fs::recursive_directory_iterator(m_out.Path())) {
        if (entry.is_regular_file()) {
            written[fs::relative(entry.path(), m_out.Path()).string()] = test::Sha256OfFile(entry.path());
        }
    }
    const std::map<std::string, std::string> expected = {
        {"restore/Box/Clip.mp3", test::Sha256OfFile(Original("clip.mp3"))},
        {"restore/Box/Photo.jpg", test::Sha256OfFile(Original("photo.jpg"))},
        {"restore/Box/Notes.txt", test::Sha256OfFile(Original("notes.txt"))},
        {"restore/Box/_", test::Sha256OfFile(Original("evil.txt"))},
        {"restore/Box/a_b.txt", test::Sha256OfFile(Original("slash.txt"))},
    };
    EXPECT_EQ(written, expected);
}

TEST_F(FatExtract, FileCopyKeepsAnExistingFileAndReportsProgressToOneHundred) {
    const fs::path target = m_out / "deep" / "er" / "notes.txt";
    fs::create_directories(target.parent_path());
    // One MiB of 0xAB cannot be mistaken for the 3000-byte text, so the check below proves the
    // existing file was left untouched.
    test::WriteFileBytes(target, std::vector<uint8_t>(1 << 20, 0xAB));
    ItemLog log;
    m_engine.SetCallbacks(nullptr, &ItemLog::Callback, &log, 100);
    ASSERT_EQ(m_engine.Recover(&m_items.at("Box/Notes.txt"), Utf8ToUtf16(target.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(target), std::vector<uint8_t>(1 << 20, 0xAB));
    // The recovered copy must go to the numbered name beside the existing file instead of
    // overwriting it.
    const fs::path numbered = target.parent_path() / "notes(1).txt";
    EXPECT_EQ(test::ReadFileBytes(numbered), test::ReadFileBytes(Original("notes.txt")));
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), (std::pair<int, int>{100, 0}));
    // Pairs compare percent first, so this requires the reported percents never to decrease.
    EXPECT_TRUE(std::is_sorted(log.calls.begin(), log.calls.end()));
    EXPECT_EQ(log.paths.back(), numbered.string());
}

TEST_F(FatExtract, ErrorsAreReportedAndCancelsStopTheTree) {
    ItemLog log;
    m_engine.SetCallbacks(nullptr, &ItemLog::Callback, &log, 100);
    // A null item is rejected before any copying starts.
    EXPECT_EQ(m_engine.Recover(nullptr, u"/tmp/x", 0), kErrorInvalidParameter);

    FoundItem broken = m_items.at("Box/Notes.txt");
    broken.identifier = 1;  // no cluster holds data
    const fs::path target = m_out / "broken.txt";
    EXPECT_EQ(m_engine.Recover(&broken, Utf8ToUtf16(target.string()).c_str(), 0), kErrorReadFault);
    ASSERT_FALSE(log.calls.empty());
    // A read failure still ends with a final callback at 100 percent that carries the error.
    EXPECT_EQ(log.calls.back(), (std::pair<int, int>{100, kErrorReadFault}));

    // A size no volume of this card could hold: what exists is copied, no zeros are padded on, and
    // the impossible size is reported.
    FoundItem oversized = m_items.at("Box/Notes.txt");
    oversized.size = 0xFFFFFF00u;
    const fs::path big = m_out / "oversized.txt";
    EXPECT_EQ(m_engine.Recover(&oversized, Utf8ToUtf16(big.string()).c_str(), 0), kErrorFileTooLarge);
    // The result is bounded on both sides: it is never larger than the whole image and holds at
    // least the 3000 real bytes of the file.
    EXPECT_LE(fs::file_size(big), fs::file_size(s_image));
    EXPECT_GE(fs::file_size(big), 3000u);

    FoundItem huge = m_items.at("Box/Notes.txt");
    // A cluster size above the allowed maximum yields a write fault, not a read fault.
    huge.clusterBytes = static_cast<int32_t>(kMaxFatClusterBytes + 512);
    EXPECT_EQ(m_engine.Recover(&huge, Utf8ToUtf16(target.string()).c_str(), 0), kErrorWriteFault);

    ItemLog cancel;
    // Cancelling on the first callback of a folder recovery must stop the entire tree.
    cancel.cancelAt = 0;
    m_engine.SetCallbacks(nullptr, &ItemLog::Callback, &cancel, 100);
    const std::u16string folder = Utf8ToUtf16((m_out / "cancelled").string());
    EXPECT_EQ(m_engine.Recover(&m_items.at("Box"), folder.c_str(), SeparatorCount(folder) - 1), RECOVERY_CANCELLED);
    EXPECT_EQ(cancel.calls.size(), 1u) << "nothing is copied after the cancel";
}

TEST_F(FatExtract, PreviewGoesToTheTemporaryFileOfItsKindOrToTheBuffer) {
    // Audio and images are written to a fixed temporary file named for their kind in the scan log
    // folder, while text is copied into the caller's buffer.
    const struct {
        const char* item;
        const char* original;
        const char* file;  // nullptr: the caller's buffer
    } cases[] = {
        {"Box/Clip.mp3", "clip.mp3", "tmp.avi"},
        {"Box/Photo.jpg", "photo.jpg", "tmp.jpg"},
        {"Box/Notes.txt", "notes.txt", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // path starts as "stale" so the test can see whether ExtractPreview overwrites it with the
        // file path or clears it.
        char16_t path[kPreviewPathCapacity] = u"stale";
        std::vector<uint8_t> buffer(1000, 0);
        int count = static_cast<int>(buffer.size());
        PreviewLog log;
        ASSERT_EQ(m_engine.ExtractPreview(&m_items.at(c.item), path, buffer.data(), count, &PreviewLog::Callback, &log),
                  0);
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.back(), (std::pair<int, int>{100, 0}));
        const std::vector<uint8_t> original = test::ReadFileBytes(Original(c.original));
        if (c.file != nullptr) {
            EXPECT_EQ(fs::path(Utf16ToUtf8(path)), ScanLogFolder() / c.file);
            // When the preview goes to a file, the byte count is reset to 0.
            EXPECT_EQ(count, 0);
            EXPECT_EQ(test::ReadFileBytes(ScanLogFolder() / c.file), original);
        } else {
            EXPECT_EQ(path[0], u'\0');
            ASSERT_EQ(count, 1000);
            // Only the first 1000 of the 3000 original bytes fit in the buffer, and they must
            // match the start of the original.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), original.begin()));
        }
    }
}

// Both a failed and a cancelled preview must delete an existing temporary file and clear the
// returned path.
TEST_F(FatExtract, FailedOrCancelledPreviewLeavesNoTemporaryFile) {
    const fs::path preview = ScanLogFolder() / "tmp.jpg";
    FoundItem huge = m_items.at("Box/Photo.jpg");
    huge.clusterBytes = static_cast<int32_t>(kMaxFatClusterBytes + 512);
    const struct {
        const char* label;
        FoundItem item;
        int cancelAt;
        int expected;
    } cases[] = {
        {"oversized cluster", huge, -1, kErrorWriteFault},
        {"cancelled", m_items.at("Box/Photo.jpg"), 0, RECOVERY_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(preview.parent_path());
        // The file is recreated on each pass, so each case proves on its own that it removes it.
        test::WriteFileBytes(preview, {1, 2, 3});  // an earlier preview
        char16_t path[kPreviewPathCapacity] = u"stale";
        int count = 0;
        PreviewLog log;
        log.cancelAt = c.cancelAt;
        EXPECT_EQ(m_engine.ExtractPreview(&c.item, path, nullptr, count, &PreviewLog::Callback, &log), c.expected);
        EXPECT_FALSE(fs::exists(preview));
        EXPECT_EQ(path[0], u'\0');
        if (c.expected > 0) {
            EXPECT_EQ(log.calls.back(), (std::pair<int, int>{100, c.expected}));
        }
    }
    int count = 0;
    // An all-null call must be rejected with an invalid-parameter error.
    EXPECT_EQ(m_engine.ExtractPreview(nullptr, nullptr, nullptr, count, nullptr, nullptr), kErrorInvalidParameter);
}

}  // namespace
}  // namespace qm
