// NTFS extraction through the quick engine: exact sizes, runs, sparse runs, short run lists, folder
// trees breadth first, cancelling, names from the disk, previews and their clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "ntfs_image_builder.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "support/test_support.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::SynthRun;
using test::SyntheticNtfs;

using test::TextBytes;
// The engine takes char16_t paths, so every image, output and destination path goes through this
// conversion of the path's narrow string.
std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

// One call of ItemCallback. The path is converted back to UTF-8 so it can be compared directly
// with fs::path::string().
struct ItemReport {
    int percent;
    int error;
    std::string path;
};

// Context handed to SetCallbacks. It keeps reports in call order and counts the ones that reached
// 100 percent.
struct ItemLog {
    std::vector<ItemReport> reports;
    int cancelAfterFiles = -1;  // answer RECOVERY_CANCELLED once this many files reported 100
    int finished = 0;
};

// Each call is appended before the cancel check, so the report that triggers a cancel is still
// logged. Example with cancelAfterFiles = 2: the first 100 report makes finished 1 and returns 0;
// the second makes it 2 and returns RECOVERY_CANCELLED. With 0, the very first call cancels
// whatever its percent, because 0 >= 0.
int ItemCallback(void* context, int percent, int, int error, const char16_t* path) {
    auto* log = static_cast<ItemLog*>(context);
    log->reports.push_back({percent, error, Utf16ToUtf8(path)});
    if (percent == 100) ++log->finished;
    if (log->cancelAfterFiles >= 0 && log->finished >= log->cancelAfterFiles) return RECOVERY_CANCELLED;
    return 0;
}

// Writes the synthetic volume to a temporary image, opens and scans it with the engine, and
// indexes the found tree by path. The order is required: the image must exist before OpenImage,
// and the scan must finish before WalkFoundTree. m_dir is declared before m_image, so it exists
// when m_image is built from it.
class Fixture {
public:
    explicit Fixture(const SyntheticNtfs& volume) : m_image(m_dir / "volume.img") {
        volume.WriteImage(m_image);
        EXPECT_EQ(engine.OpenImage(Wide(m_image).c_str(), u'F'), 0);
        EXPECT_EQ(engine.Scan(nullptr), 0);
        tree = test::WalkFoundTree(engine);
    }
    // tree.at throws std::out_of_range for an unknown name, so a file the scan missed fails the
    // test instead of handing the engine a bad item.
    const FoundItem& Item(const std::string& path) const { return tree.at(path).item; }
    // The base depth that makes `destination` list the folder's children at their store depth.
    int BaseDepth(const std::string& folder, const fs::path& destination) const {
        // Example: a destination whose string holds 6 separators, for a folder stored at depth 1,
        // gives 6 - (1 + 1) = 4.
        return SeparatorCount(Wide(destination)) - (tree.at(folder).depth + 1);
    }
    // Every output lives under <temp>/out, so the folder test can check that nothing besides the
    // destination appears in that folder.
    fs::path Out(const std::string& name) const { return m_dir / "out" / name; }
    const fs::path& ImagePath() const { return m_image; }

    test::ScopedDataHome home;
    CFastNtfsRecovery engine;
    // Keyed by the paths WalkFoundTree builds; the tests look up root-level entries by their bare
    // name.
    std::map<std::string, test::FoundEntry> tree;

private:
    test::TempDir m_dir;
    fs::path m_image;
};

TEST(NtfsExtract, RecoveredFilesHoldExactlyTheirSize) {
    SyntheticNtfs volume(16384, 8, 64);  // 4096-byte clusters
    // 700 bytes stay resident. 5000 bytes fill one cluster and 904 bytes of a second, and that
    // cluster's slack must not be written. 3 * 4096 + 10 = 12298 bytes need four clusters, the
    // last holding 10 bytes.
    const std::vector<uint8_t> resident700 = test::PatternBytes(700, 1);
    const std::vector<uint8_t> twoClusters = test::PatternBytes(5000, 2);
    const std::vector<uint8_t> fragmented = test::PatternBytes(3 * 4096 + 10, 3);
    const std::vector<uint8_t> empty;
    volume.AddResidentFile(test::kRootRecord, u"resident.txt", resident700, false);
    volume.AddFile(test::kRootRecord, u"two.bin", twoClusters, false);
    // Four clusters in three runs, the last run before the first on the disk.
    const uint64_t a = volume.AllocateClusters(2);
    const uint64_t gap = volume.AllocateClusters(1);
    const uint64_t b = volume.AllocateClusters(1);
    // Runs are {count, cluster}: file order is b, then a's two clusters, then gap. Reading
    // clusters in disk order would scramble the data, and the 10-byte tail falls in gap.
    volume.AddFile(test::kRootRecord, u"fragmented.bin", fragmented, false,
                   {{1, static_cast<int64_t>(b)}, {2, static_cast<int64_t>(a)}, {1, static_cast<int64_t>(gap)}});
    volume.AddFile(test::kRootRecord, u"empty.bin", empty, false);
    // A sparse run in the middle reads as zeros.
    std::vector<uint8_t> sparse = test::PatternBytes(3 * 4096, 4);
    // The expected bytes hold zeros where the sparse run is, because that cluster has no storage
    // to read.
    std::fill(sparse.begin() + 4096, sparse.begin() + 8192, uint8_t{0});
    const uint64_t s1 = volume.AllocateClusters(1);
    const uint64_t s2 = volume.AllocateClusters(1);
    // Only the first and third clusters are written to disk; the middle third exists only as the
    // {1, -1} run below.
    volume.WriteClusters(s1, std::vector<uint8_t>(sparse.begin(), sparse.begin() + 4096));
    volume.WriteClusters(s2, std::vector<uint8_t>(sparse.begin() + 8192, sparse.end()));
    const uint32_t sparseRecord = volume.NextRecord();
    volume.SetRecord(sparseRecord, 0,
                     {test::FileNameAttribute(test::kRootRecord, u"sparse.bin", 1, sparse.size()),
                      test::NonResidentAttribute(0x80, {{1, static_cast<int64_t>(s1)}, {1, -1}, {1, static_cast<int64_t>(s2)}},
                                                 sparse.size(), 3 * 4096)});

    Fixture f(volume);
    const struct {
        const char* name;
        const std::vector<uint8_t>* data;
    } cases[] = {{"resident.txt", &resident700}, {"two.bin", &twoClusters}, {"fragmented.bin", &fragmented},
                 {"empty.bin", &empty},          {"sparse.bin", &sparse}};
    for (const auto& c : cases) {
        // A fresh log per file, registered before each Recover, keeps one file's reports out of
        // the next file's checks.
        ItemLog log;
        f.engine.SetCallbacks(nullptr, ItemCallback, &log, 100);
        const fs::path out = f.Out(c.name);
        ASSERT_EQ(f.engine.Recover(&f.Item(c.name), Wide(out).c_str(), 0), 0) << c.name;
        // The hash checks the content and the size check catches extra bytes, for example two.bin
        // written as 8192 bytes of whole clusters instead of 5000.
        EXPECT_EQ(test::Sha256OfFile(out), test::Sha256OfBytes(*c.data)) << c.name;
        EXPECT_EQ(fs::file_size(out), c.data->size()) << c.name;
        // An empty file produces no progress reports at all, not even a 100.
        if (c.data->empty()) {
            EXPECT_TRUE(log.reports.empty());
        } else {
            ASSERT_FALSE(log.reports.empty()) << c.name;
            EXPECT_EQ(log.reports.back().percent, 100);
            EXPECT_EQ(log.reports.back().error, 0);
            EXPECT_EQ(log.reports.back().path, out.string());
        }
    }
}

// Recovering onto an existing name leaves that file untouched and writes the data as "a(1).bin"
// beside it.
TEST(NtfsExtract, AnExistingFileIsKeptAndTheCopyNumbered) {
    SyntheticNtfs volume(8192, 8, 32);
    const std::vector<uint8_t> data = test::PatternBytes(6000, 5);
    volume.AddFile(test::kRootRecord, u"a.bin", data, false);
    Fixture f(volume);
    const fs::path out = f.Out("a.bin");
    fs::create_directories(out.parent_path());
    // The old file is larger than the data, so an in-place overwrite would show as a wrong size or
    // a 0xEE tail.
    test::WriteFileBytes(out, std::vector<uint8_t>(100000, 0xEE));
    ItemLog log;
    f.engine.SetCallbacks(nullptr, ItemCallback, &log, 100);
    ASSERT_EQ(f.engine.Recover(&f.Item("a.bin"), Wide(out).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(out), std::vector<uint8_t>(100000, 0xEE));
    const fs::path numbered = out.parent_path() / "a(1).bin";
    EXPECT_EQ(test::ReadFileBytes(numbered), data);
    ASSERT_FALSE(log.reports.empty());
    // The final report names the numbered path actually written, not the requested one.
    EXPECT_EQ(log.reports.back().path, numbered.string());
}

TEST(NtfsExtract, FailuresAreReportedNotHidden) {
    SyntheticNtfs volume(8192, 8, 32);
    const std::vector<uint8_t> data = test::PatternBytes(9000, 6);
    // Runs that end before the size: two clusters for a file of three.
    const uint64_t first = volume.AllocateClusters(2);
    volume.AddFile(test::kRootRecord, u"short.bin", data, false, {{2, static_cast<int64_t>(first)}});
    // A run past the end of the volume.
    const uint32_t beyond = volume.NextRecord();
    volume.SetRecord(beyond, 0, {test::FileNameAttribute(test::kRootRecord, u"beyond.bin", 1, 8192),
                                 test::NonResidentAttribute(0x80, {{2, 5000}}, 8192, 8192)});
    volume.AddResidentFile(test::kRootRecord, u"wiped.txt", TextBytes("soon gone"), false);
    Fixture f(volume);
    // The record of wiped.txt is overwritten after the scan.
    std::vector<uint8_t> image = test::ReadFileBytes(f.ImagePath());
    const size_t at = static_cast<size_t>(f.Item("wiped.txt").location) * 512;
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 1024), uint8_t{0});
    test::WriteFileBytes(f.ImagePath(), image);

    const struct {
        const char* name;
        int expected;
        size_t bytesWritten;
    } cases[] = {{"short.bin", kErrorHandleEof, 8192}, {"wiped.txt", kErrorFileCorrupt, 0}};
    for (const auto& c : cases) {
        ItemLog log;
        f.engine.SetCallbacks(nullptr, ItemCallback, &log, 100);
        const fs::path out = f.Out(c.name);
        EXPECT_EQ(f.engine.Recover(&f.Item(c.name), Wide(out).c_str(), 0), c.expected) << c.name;
        EXPECT_EQ(fs::file_size(out), c.bytesWritten) << c.name;
        if (c.expected > 0) {
            ASSERT_FALSE(log.reports.empty());
            // The last progress report carries the same error code that Recover returns.
            EXPECT_EQ(log.reports.back().error, c.expected);
        }
    }
    // The loop's ItemLog objects are gone, so the callback is cleared rather than leaving the
    // engine pointing at a destroyed log.
    f.engine.SetCallbacks(nullptr, nullptr, nullptr, 100);
    const fs::path out = f.Out("beyond.bin");
    const int rc = f.engine.Recover(&f.Item("beyond.bin"), Wide(out).c_str(), 0);
    // A run past the end of the volume may be rejected up front or fail when read; either code is
    // accepted.
    EXPECT_TRUE(rc == kErrorInvalidParameter || rc == kErrorReadFault) << rc;
}

// Root: Top (folder) with file t1, sub-folders S1 (s1a, s1b) and S2 (s2a), and a hostile pair of names.
SyntheticNtfs TreeVolume() {
    SyntheticNtfs volume(16384, 8, 64);
    const uint32_t top = volume.AddFolder(test::kRootRecord, u"Top", true);
    const uint32_t s1 = volume.AddFolder(top, u"S1", true);
    const uint32_t s2 = volume.AddFolder(top, u"S2", true);
    volume.AddResidentFile(top, u"t1.txt", TextBytes("t1"), false);
    volume.AddFile(s1, u"s1a.bin", test::PatternBytes(5000, 11), false);
    volume.AddResidentFile(s1, u"s1b.txt", TextBytes("s1b"), false);
    volume.AddFile(s2, u"s2a.bin", test::PatternBytes(7000, 12), false);
    // These names contain ".." and "/". The expected results are "_", ".._escape.txt" and
    // "x_y.txt", all written inside the destination.
    volume.AddResidentFile(top, u"..", TextBytes("dot dot"), false);
    volume.AddResidentFile(top, u"x/y.txt", TextBytes("slash"), false);
    volume.AddResidentFile(top, u"../escape.txt", TextBytes("escape"), false);
    return volume;
}

TEST(NtfsExtract, FolderTreesAreCopiedBreadthFirstInsideTheDestination) {
    Fixture f(TreeVolume());
    ItemLog log;
    f.engine.SetCallbacks(nullptr, ItemCallback, &log, 100);
    const fs::path dest = f.Out("Top");
    ASSERT_EQ(f.engine.Recover(&f.Item("Top"), Wide(dest).c_str(), f.BaseDepth("Top", dest)), 0);

    std::vector<std::string> finished;
    for (const ItemReport& r : log.reports) {
        // lexically_relative turns each reported path into a path under dest, so the expected list
        // is independent of the temporary folder.
        if (r.percent == 100) finished.push_back(fs::path(r.path).lexically_relative(dest).string());
    }
    // The folder's own files first (sorted by name), then S1's, then S2's.
    EXPECT_EQ(finished, (std::vector<std::string>{"_", ".._escape.txt", "t1.txt", "x_y.txt", "S1/s1a.bin",
                                                  "S1/s1b.txt", "S2/s2a.bin"}));
    EXPECT_EQ(test::ReadFileBytes(dest / "S1" / "s1a.bin"), test::PatternBytes(5000, 11));
    EXPECT_EQ(test::ReadFileBytes(dest / "S2" / "s2a.bin"), test::PatternBytes(7000, 12));
    EXPECT_EQ(test::ReadFileBytes(dest / "_"), TextBytes("dot dot"));
    EXPECT_EQ(test::ReadFileBytes(dest / "x_y.txt"), TextBytes("slash"));
    // Nothing was written next to the destination.
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escape.txt"));
    // Counts entries in out/ other than dest. A non-zero count would mean a name like
    // "../escape.txt" climbed out of the destination.
    size_t outside = 0;
    for (const auto& entry : fs::directory_iterator(dest.parent_path())) outside += entry.path() != dest ? 1u : 0u;
    EXPECT_EQ(outside, 0u);
}

TEST(NtfsExtract, CancellingDuringAFolderStopsTheRest) {
    Fixture f(TreeVolume());
    ItemLog log;
    // The second finished file is ".._escape.txt", so "_" and it are written and t1.txt is never
    // started.
    log.cancelAfterFiles = 2;
    f.engine.SetCallbacks(nullptr, ItemCallback, &log, 100);
    const fs::path dest = f.Out("Top");
    EXPECT_EQ(f.engine.Recover(&f.Item("Top"), Wide(dest).c_str(), f.BaseDepth("Top", dest)), RECOVERY_CANCELLED);
    EXPECT_EQ(log.finished, 2);
    EXPECT_FALSE(fs::exists(dest / "t1.txt"));
    EXPECT_FALSE(fs::exists(dest / "S1" / "s1a.bin"));
    EXPECT_FALSE(fs::exists(dest / "S2" / "s2a.bin"));

    // Cancelling inside a large file ends that file too.
    SyntheticNtfs volume(16384, 8, 64);
    volume.AddFile(test::kRootRecord, u"big.bin", test::PatternBytes(300000, 13), false);
    Fixture g(volume);
    ItemLog bigLog;
    // Zero cancels on the first callback, whatever percent it reports.
    bigLog.cancelAfterFiles = 0;
    g.engine.SetCallbacks(nullptr, ItemCallback, &bigLog, 100);
    EXPECT_EQ(g.engine.Recover(&g.Item("big.bin"), Wide(g.Out("big.bin")).c_str(), 0), RECOVERY_CANCELLED);
    // Exactly one report shows the engine stopped at the first cancel answer. The partial file is
    // left behind but is shorter than the source.
    EXPECT_EQ(bigLog.reports.size(), 1u);
    EXPECT_LT(fs::file_size(g.Out("big.bin")), 300000u);
}

// Records (percent, result) pairs; every call returns answer.
struct PreviewLog {
    std::vector<std::pair<int, int>> reports;
    int answer = 0;
};

int PreviewCallback(void* context, int percent, int result) {
    auto* log = static_cast<PreviewLog*>(context);
    log->reports.emplace_back(percent, result);
    return log->answer;
}

TEST(NtfsExtract, PreviewWritesMediaToTheWorkFolderAndOtherFilesToTheBuffer) {
    SyntheticNtfs volume(16384, 8, 64);
    const std::vector<uint8_t> clip = test::PatternBytes(200000, 21);
    // A photo must start like one, or the listing leaves it out.
    std::vector<uint8_t> photo = test::PatternBytes(600, 22);
    const uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01};
    std::copy(std::begin(jfif), std::end(jfif), photo.begin());
    const std::vector<uint8_t> notes = test::PatternBytes(10000, 23);
    volume.AddFile(test::kRootRecord, u"clip.MP4", clip, false);
    volume.AddResidentFile(test::kRootRecord, u"photo.jpeg", photo, false);
    volume.AddFile(test::kRootRecord, u"notes.txt", notes, false);
    volume.AddResidentFile(test::kRootRecord, u"short.txt", TextBytes("tiny"), false);
    Fixture f(volume);

    const struct {
        const char* name;
        const char* file;
        const std::vector<uint8_t>* data;
    } files[] = {{"clip.MP4", "tmp.avi", &clip}};
    for (const auto& c : files) {
        // The path is pre-filled and length is set to 4096 so the test can see that the engine
        // overwrote both. A file preview sets length to 0.
        char16_t path[kPreviewPathCapacity] = {u'x'};
        int length = 4096;
        PreviewLog log;
        ASSERT_EQ(f.engine.ExtractPreview(&f.Item(c.name), path, nullptr, length, PreviewCallback, &log), 0);
        EXPECT_EQ(Utf16ToUtf8(path), (ScanLogFolder() / c.file).string());
        EXPECT_EQ(test::ReadFileBytes(Utf16ToUtf8(path)), *c.data);
        EXPECT_EQ(length, 0);
        ASSERT_FALSE(log.reports.empty());
        EXPECT_EQ(log.reports.back().first, 100);
    }
    // Photos (resident here) go to tmp.jpg; the callback hears 100 with the result.
    {
        char16_t path[kPreviewPathCapacity] = {};
        int length = 0;
        PreviewLog log;
        ASSERT_EQ(f.engine.ExtractPreview(&f.Item("photo.jpeg"), path, nullptr, length, PreviewCallback, &log), 0);
        EXPECT_EQ(Utf16ToUtf8(path), (ScanLogFolder() / "tmp.jpg").string());
        EXPECT_EQ(test::ReadFileBytes(ScanLogFolder() / "tmp.jpg"), photo);
        // Exactly one report, at 100 with result 0.
        EXPECT_EQ(log.reports, (std::vector<std::pair<int, int>>{{100, 0}}));
    }
    // Other files fill the buffer with at most the given length.
    const struct {
        const char* name;
        int capacity;
        std::vector<uint8_t> expected;
    } buffers[] = {{"notes.txt", 1000, std::vector<uint8_t>(notes.begin(), notes.begin() + 1000)},
                   {"notes.txt", 20000, notes},
                   {"short.txt", 100, TextBytes("tiny")},
                   {"short.txt", 2, TextBytes("ti")}};
    for (const auto& c : buffers) {
        const auto capacity = static_cast<size_t>(c.capacity);
        // Sixteen 0xCC guard bytes follow the capacity; the first one must survive the copy.
        std::vector<uint8_t> buffer(capacity + 16, 0xCC);
        char16_t path[kPreviewPathCapacity] = {u'x'};
        int length = c.capacity;
        ASSERT_EQ(f.engine.ExtractPreview(&f.Item(c.name), path, buffer.data(), length, nullptr, nullptr), 0);
        ASSERT_EQ(length, static_cast<int>(c.expected.size())) << c.name << " " << c.capacity;
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), buffer.begin()));
        EXPECT_EQ(buffer[capacity], 0xCC) << "written past the buffer";
        // A buffer preview clears the path, telling the caller no file was written.
        EXPECT_EQ(path[0], u'\0');
    }
}

TEST(NtfsExtract, AFailedOrCancelledPreviewLeavesNoFile) {
    SyntheticNtfs volume(16384, 8, 64);
    volume.AddFile(test::kRootRecord, u"clip.avi", test::PatternBytes(300000, 31), false);
    volume.AddResidentFile(test::kRootRecord, u"gone.mp3", TextBytes("ID3 audio"), false);
    Fixture f(volume);
    std::vector<uint8_t> image = test::ReadFileBytes(f.ImagePath());
    const size_t at = static_cast<size_t>(f.Item("gone.mp3").location) * 512;
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 1024), uint8_t{0});
    test::WriteFileBytes(f.ImagePath(), image);

    char16_t path[kPreviewPathCapacity] = {};
    int length = 0;
    PreviewLog log;
    // The first progress callback answers cancel, so the 300000-byte clip stops early.
    log.answer = RECOVERY_CANCELLED;
    EXPECT_EQ(f.engine.ExtractPreview(&f.Item("clip.avi"), path, nullptr, length, PreviewCallback, &log),
              RECOVERY_CANCELLED);
    EXPECT_EQ(path[0], u'\0');
    // A cancelled preview removes its partial work file and clears the path.
    EXPECT_FALSE(fs::exists(ScanLogFolder() / "tmp.avi"));

    // The log is reset; path and length are reused from the cancelled call.
    log = {};
    EXPECT_EQ(f.engine.ExtractPreview(&f.Item("gone.mp3"), path, nullptr, length, PreviewCallback, &log),
              kErrorFileCorrupt);
    EXPECT_EQ(path[0], u'\0');
    EXPECT_FALSE(fs::exists(ScanLogFolder() / "tmp.avi"));
}

}  // namespace
}  // namespace qm
