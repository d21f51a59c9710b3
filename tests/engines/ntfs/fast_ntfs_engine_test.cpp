// The quick NTFS engine on volumes built byte by byte: what the scan lists and where, lost folders,
// names, the intact flag, attribute lists, the free-space walk, reloading a log, opening errors.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/found_item_store.h"
#include "model/scan_log_registry.h"
#include "engine_test_support.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "ntfs_image_builder.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::SynthRun;
using test::SyntheticNtfs;

using test::TextBytes;

// A JPEG start of image followed by a JFIF APP0 header, used to make content whose first bytes
// match a .jpg name.
const std::vector<uint8_t> kJpegStart = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01};
// The PNG signature followed by the length and type of an IHDR chunk, used to make content whose
// first bytes match a .png name.
const std::vector<uint8_t> kPngStart = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};

// Fills `total` bytes from the seeded pattern and then overwrites the start with `prefix`. The
// prefix must not be longer than `total`.
std::vector<uint8_t> WithPrefix(std::vector<uint8_t> prefix, size_t total, uint32_t seed) {
    std::vector<uint8_t> out = test::PatternBytes(total, seed);
    std::copy(prefix.begin(), prefix.end(), out.begin());
    return out;
}

// A scanned synthetic volume with its own data home and temporary folder.
class ScannedVolume {
public:
    // m_dir is built before this body runs, because members are built first, so the image lands in
    // a fresh temporary folder.
    explicit ScannedVolume(const SyntheticNtfs& volume) {
        m_image = m_dir / "volume.img";
        volume.WriteImage(m_image);
    }
    // Opens the image with volume tag 'E' and returns the open result if it fails. Otherwise it
    // scans with no log name, which starts a new scan.
    int OpenAndScan() {
        const int rc = engine.OpenImage(Utf8ToUtf16(m_image.string()).c_str(), u'E');
        if (rc != 0) return rc;
        return engine.Scan(nullptr);
    }
    fs::path Out(const std::string& name) const { return m_dir / "out" / name; }
    const fs::path& ImagePath() const { return m_image; }

    test::ScopedDataHome home;
    // The engine is declared after the data home, so it is destroyed before the data home is
    // released.
    CFastNtfsRecovery engine;

private:
    test::TempDir m_dir;
    fs::path m_image;
};

TEST(FastNtfsScan, ListsDeletedFilesUnderTheirFolderPathsAndNothingElse) {
    // The volume has 8192 sectors, 8 sectors per cluster and 64 MFT records of 1024 bytes.
    SyntheticNtfs volume(8192, 8, 64);
    const uint32_t docs = volume.AddFolder(test::kRootRecord, u"Docs", true);
    const uint32_t old = volume.AddFolder(docs, u"Old", false);  // a deleted folder keeps its directory bit
    const std::vector<uint8_t> note = TextBytes("a deleted note");
    const uint32_t noteRecord = volume.AddResidentFile(docs, u"note.txt", note, false);
    const std::vector<uint8_t> big = test::PatternBytes(20000, 1);
    const uint32_t bigRecord = volume.AddFile(old, u"big.bin", big, false);
    // The file is live, so it must not appear although its folder does.
    volume.AddResidentFile(docs, u"live.txt", TextBytes("still here"), true);
    // A deleted folder with no deleted file inside must not be listed.
    volume.AddFolder(test::kRootRecord, u"EmptyDeleted", false);
    volume.AddResidentFile(test::kRootRecord, u"top.txt", TextBytes("top"), false);
    // System records never become items, even when their flags say "deleted file".
    volume.SetRecord(3, 0, {test::FileNameAttribute(test::kRootRecord, u"$Volume", 3, 0),
                            test::ResidentAttribute(0x80, TextBytes("x"))});

    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    const auto tree = test::WalkFoundTree(scanned.engine);
    std::set<std::string> paths;
    for (const auto& [path, entry] : tree) paths.insert(path);
    // Only folders on the way to a deleted file are listed: Docs holds note.txt and Old holds
    // big.bin, while EmptyDeleted, live.txt and the planted $Volume record are absent.
    EXPECT_EQ(paths, (std::set<std::string>{"Docs", "Docs/Old", "Docs/Old/big.bin", "Docs/note.txt", "top.txt"}));

    const FoundItem& noteItem = tree.at("Docs/note.txt").item;
    EXPECT_EQ(noteItem.isFolder, 0);
    EXPECT_EQ(noteItem.origin, kOriginQuickNtfs);
    EXPECT_EQ(noteItem.volumeTag, u'E');
    EXPECT_EQ(noteItem.identifier, static_cast<int32_t>(noteRecord));
    EXPECT_EQ(noteItem.size, note.size());
    // A 1024-byte record spans two 512-byte sectors, so record n starts at the MFT's first sector
    // plus 2n.
    EXPECT_EQ(noteItem.location, volume.MftSector() + uint64_t{noteRecord} * 2);
    // 8 sectors of 512 bytes make 4096-byte clusters.
    EXPECT_EQ(noteItem.clusterBytes, 4096);
    EXPECT_EQ(noteItem.volumeStart, 0u);
    // GetItemPath gives the containing folder path with a trailing slash and without the item's
    // own name; a root-level file gets an empty string.
    EXPECT_EQ(test::ItemPathOf(scanned.engine, noteItem), "Docs/");

    const FoundItem& bigItem = tree.at("Docs/Old/big.bin").item;
    EXPECT_EQ(bigItem.identifier, static_cast<int32_t>(bigRecord));
    EXPECT_EQ(bigItem.size, big.size());
    // Depth is that of the listing folder: root children are at 0, children of Docs at 1, and
    // children of Docs/Old at 2.
    EXPECT_EQ(tree.at("Docs/Old/big.bin").depth, 2);
    EXPECT_EQ(test::ItemPathOf(scanned.engine, bigItem), "Docs/Old/");
    EXPECT_EQ(test::ItemPathOf(scanned.engine, tree.at("top.txt").item), "");

    const FoundItem& oldItem = tree.at("Docs/Old").item;
    EXPECT_EQ(oldItem.isFolder, 1);
    EXPECT_EQ(oldItem.identifier, static_cast<int32_t>(old));
    // Folders report a cluster size of -1 instead of the volume's 4096.
    EXPECT_EQ(oldItem.clusterBytes, -1);

    int count = -1;
    EXPECT_EQ(scanned.engine.CountFiles(nullptr, 0, count), 0);
    // Three deleted files are counted: note.txt, big.bin and top.txt.
    EXPECT_EQ(count, 3);
    // Four items plus the two folders.
    EXPECT_EQ(scanned.engine.GetItemCount(), 5u);
    // No listed item may come from the first twelve records, the range where the deleted-looking
    // record 3 was planted.
    for (const auto& [path, entry] : tree) EXPECT_GE(entry.item.identifier, 12) << path;

    std::vector<FoundItem> hits;
    // The pattern list is closed by a bar. The hits must be the two deleted .txt files, without
    // live.txt.
    EXPECT_EQ(scanned.engine.Search(u"*.txt|", hits), 1);
    std::set<std::string> hitNames;
    for (const FoundItem& hit : hits) hitNames.insert(std::string(hit.Name()));
    EXPECT_EQ(hitNames, (std::set<std::string>{"note.txt", "top.txt"}));

    // A second scan starts afresh, even when it names the same log as the first.
    ASSERT_EQ(scanned.engine.Scan(nullptr), 0);
    EXPECT_EQ(scanned.engine.GetItemCount(), 5u);
    // Both the item count and the walked tree size stay the same, so the second scan does not add
    // to the first scan's items.
    EXPECT_EQ(test::WalkFoundTree(scanned.engine).size(), tree.size());
}

TEST(FastNtfsScan, FolderRecordsThatNoLongerLeadToTheRootBecomeLostFolders) {
    SyntheticNtfs volume(8192, 8, 64);
    // The parent slot now holds a file.
    const uint32_t reused = volume.AddResidentFile(test::kRootRecord, u"other.txt", TextBytes("now a file"), true);
    volume.AddResidentFile(reused, u"orphan1.txt", TextBytes("one"), false);
    // The parent slot was wiped.
    const uint32_t wiped = volume.AddFolder(test::kRootRecord, u"Gone", true);
    volume.WipeRecord(wiped);
    volume.AddResidentFile(wiped, u"orphan2.txt", TextBytes("two"), false);
    // The parent reference points past the MFT.
    volume.AddResidentFile(5000, u"orphan3.txt", TextBytes("three"), false);
    // A loop of parent references: A's parent is B, B's parent is A.
    const uint32_t a = volume.NextRecord();
    const uint32_t b = a + 1;
    // The third argument of FileNameAttribute is the name's namespace; 1 is a Win32 name and 2 a
    // DOS name.
    volume.SetRecord(a, test::kFlagInUse | test::kFlagDirectory, {test::FileNameAttribute(b, u"A", 1, 0)});
    volume.SetRecord(b, test::kFlagInUse | test::kFlagDirectory, {test::FileNameAttribute(a, u"B", 1, 0)});
    volume.AddResidentFile(a, u"looped.txt", TextBytes("loop"), false);

    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    const auto tree = test::WalkFoundTree(scanned.engine);
    const struct {
        uint32_t parent;
        const char* file;
    } cases[] = {{reused, "orphan1.txt"}, {wiped, "orphan2.txt"}, {5000, "orphan3.txt"}};
    for (const auto& c : cases) {
        // A lost folder is named LostFolder followed by the parent record number that the orphan's
        // name pointed to.
        const std::string folder = "LostFolder" + std::to_string(c.parent);
        ASSERT_TRUE(tree.count(folder)) << folder;
        EXPECT_EQ(tree.at(folder).item.isFolder, 1);
        EXPECT_EQ(tree.at(folder).item.intact, 1);
        EXPECT_EQ(tree.at(folder).item.identifier, static_cast<int32_t>(c.parent));
        EXPECT_TRUE(tree.count(folder + "/" + c.file)) << c.file;
    }
    // The looped file is found (the scan ends) even though its folders never reach the root.
    bool loopedFound = false;
    // The looped file cannot be reached by walking from the root, so the store's items are read
    // one by one by their numbers from 1 to the item count.
    for (uint32_t n = 1; n <= scanned.engine.GetItemCount(); ++n) {
        FoundItem item{};
        ASSERT_EQ(scanned.engine.Store()->ReadRecord(static_cast<int32_t>(n), item), 0);
        if (item.Name() == "looped.txt") loopedFound = true;
    }
    EXPECT_TRUE(loopedFound);
}

// Two folder records claiming one child: a folder record whose two $FILE_NAME attributes name two
// parents (one deleted folder, one live). Its files are listed once, under the parent its first
// readable name gives, and its folder tree is recovered from there; an unreadable first name does not
// split the folder from its files.
TEST(FastNtfsScan, AFolderNamedUnderTwoParentsListsItsFilesOnce) {
    struct Case {
        const char* what;
        bool unreadableFirstName;
    };
    for (const Case& c : {Case{"two readable names", false}, Case{"first name unreadable", true}}) {
        SCOPED_TRACE(c.what);
        // The volume has two sectors per cluster, which makes the clusters 1024 bytes.
        SyntheticNtfs volume(8192, 2, 64);
        const uint32_t gone = volume.AddFolder(test::kRootRecord, u"Gone", false);
        const uint32_t live = volume.AddFolder(test::kRootRecord, u"Live", true);
        const uint32_t shared = volume.NextRecord();
        std::vector<std::vector<uint8_t>> names;
        // A $FILE_NAME (0x30) attribute of only four bytes, too short to read as a name, placed
        // ahead of the two real names.
        if (c.unreadableFirstName) names.push_back(test::ResidentAttribute(0x30, {1, 2, 3, 4}));
        names.push_back(test::FileNameAttribute(gone, u"Shared", 1, 0));
        names.push_back(test::FileNameAttribute(live, u"Shared", 1, 0));
        // With only the directory flag and no in-use flag, the shared folder record counts as
        // deleted.
        volume.SetRecord(shared, test::kFlagDirectory, names);
        const std::vector<uint8_t> content = test::PatternBytes(3000, 5);
        volume.AddFile(shared, u"inside.bin", content, false);
        ScannedVolume scanned(volume);
        ASSERT_EQ(scanned.OpenAndScan(), 0);
        const auto tree = test::WalkFoundTree(scanned.engine);
        std::vector<std::string> listed;
        for (const auto& [path, entry] : tree) {
            if (entry.item.isFolder == 0 && entry.item.Name() == "inside.bin") listed.push_back(path);
        }
        // In both cases the file appears once, under Gone, the parent given by the first readable
        // name.
        ASSERT_EQ(listed, std::vector<std::string>{"Gone/Shared/inside.bin"});
        fs::create_directories(scanned.Out(""));
        const std::u16string target = Utf8ToUtf16(scanned.Out("Gone").string());
        // Recovering the folder Gone must write its whole subtree, so inside.bin lands at
        // Gone/Shared/inside.bin under the output folder.
        ASSERT_EQ(scanned.engine.Recover(&tree.at("Gone").item, target.c_str(), SeparatorCount(target) - 1), 0);
        EXPECT_EQ(test::ReadFileBytes(scanned.Out("Gone") / "Shared" / "inside.bin"), content);
    }
}

TEST(FastNtfsScan, PrefersTheWin32NameAndKeepsTheFolderNameItWasRegisteredWith) {
    SyntheticNtfs volume(8192, 8, 64);
    const uint32_t folder = volume.NextRecord();
    // Each record lists its DOS name before its Win32 name, so choosing the Win32 name cannot come
    // from taking the first name.
    volume.SetRecord(folder, test::kFlagInUse | test::kFlagDirectory,
                     {test::FileNameAttribute(test::kRootRecord, u"LONGFO~1", 2, 0),
                      test::FileNameAttribute(test::kRootRecord, u"Long folder", 1, 0)});
    const uint32_t file = volume.NextRecord();
    // A name size of 4 is given, yet the listed size must come out as 5 from the resident content
    // "notes".
    volume.SetRecord(file, 0,
                     {test::FileNameAttribute(folder, u"HOLIDA~1.TXT", 2, 4),
                      test::FileNameAttribute(folder, u"Holiday notes.txt", 1, 4),
                      test::ResidentAttribute(0x80, TextBytes("notes"))});
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    const auto tree = test::WalkFoundTree(scanned.engine);
    // Both the folder and the file must be listed under their Win32 names.
    ASSERT_TRUE(tree.count("Long folder/Holiday notes.txt"));
    EXPECT_EQ(tree.at("Long folder/Holiday notes.txt").item.size, 5u);
    const auto& names = scanned.engine.Store()->FolderNames();
    ASSERT_EQ(names.size(), 1u);
    // The store's folder-name table keeps the DOS name, which came first in the record, even
    // though the listing shows the Win32 one.
    EXPECT_EQ(FieldText(names[0].name, kItemNameBytes), "LONGFO~1");
}

TEST(FastNtfsScan, IntactFlagFollowsTheFirstBytesOfTheContent) {
    SyntheticNtfs volume(8192, 8, 64);
    struct Case {
        std::u16string name;
        std::vector<uint8_t> data;
        bool resident;
        int intact;
    };
    // Taken together, the cases give an intact value of 0 only to empty content and to a known
    // extension whose first bytes do not match. A name with no extension or an unknown one counts
    // as intact.
    const std::vector<Case> cases = {
        {u"empty.txt", {}, true, 0},
        {u"good.jpg", WithPrefix(kJpegStart, 300, 1), true, 1},
        {u"bad.jpg", test::PatternBytes(300, 2), true, 0},
        {u"noextension", test::PatternBytes(300, 3), true, 1},
        {u"good.png", WithPrefix(kPngStart, 9000, 4), false, 1},
        {u"bad.png", test::PatternBytes(9000, 5), false, 0},
        {u"unknown.qqq", test::PatternBytes(9000, 6), false, 1},
    };
    for (const Case& c : cases) {
        if (c.resident) {
            volume.AddResidentFile(test::kRootRecord, c.name, c.data, false);
        } else {
            volume.AddFile(test::kRootRecord, c.name, c.data, false);
        }
    }
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    std::map<std::string, int> intact;
    FoundItemStore* store = scanned.engine.Store();
    // The store is flushed before its records are read directly.
    store->Flush();
    for (uint32_t n = 1; n <= store->GetCount(); ++n) {
        FoundItem item{};
        ASSERT_EQ(store->ReadRecord(static_cast<int32_t>(n), item), 0);
        intact[std::string(item.Name())] = item.intact;
    }
    for (const Case& c : cases) EXPECT_EQ(intact[Utf16ToUtf8(c.name)], c.intact) << Utf16ToUtf8(c.name);
    // A photo whose content does not match is left out of the listing.
    const auto tree = test::WalkFoundTree(scanned.engine);
    EXPECT_FALSE(tree.count("bad.jpg"));
    // A mismatched .jpg is left out of the walked tree, while the matching one stays.
    EXPECT_TRUE(tree.count("good.jpg"));
}

TEST(FastNtfsScan, CallbackAnswersEndTheScanAndProgressEndsAtHundred) {
    SyntheticNtfs volume(8192, 8, 64);
    volume.AddResidentFile(test::kRootRecord, u"a.txt", TextBytes("a"), false);
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.engine.OpenImage(Utf8ToUtf16(scanned.ImagePath().string()).c_str(), u'E'), 0);

    struct Log {
        std::vector<int> percents;
        std::vector<int> weights;
        int answer = 0;
    } log;
    // The progress callback receives the context and the percent and weight in its first three
    // slots. Its return value goes back to the engine, so a nonzero answer can stop the scan.
    const auto callback = [](void* context, int percent, int weight, int, uint64_t, uint64_t, uint64_t) {
        auto* l = static_cast<Log*>(context);
        l->percents.push_back(percent);
        l->weights.push_back(weight);
        return l->answer;
    };
    // The weight of 9 given here must come back unchanged in every progress call.
    scanned.engine.SetCallbacks(callback, nullptr, &log, 9);
    ASSERT_EQ(scanned.engine.Scan(nullptr), 0);
    ASSERT_FALSE(log.percents.empty());
    EXPECT_EQ(log.percents.back(), 100);
    for (int w : log.weights) EXPECT_EQ(w, 9);

    log = {};
    // Answering RECOVERY_CANCELLED to the very first call must end the scan with that code after a
    // single report.
    log.answer = RECOVERY_CANCELLED;
    EXPECT_EQ(scanned.engine.Scan(nullptr), RECOVERY_CANCELLED);
    EXPECT_EQ(log.percents.size(), 1u);
}

TEST(FastNtfsScan, AVolumeWhoseMftCannotBeLocatedScansNothing) {
    SyntheticNtfs volume(8192, 8, 64);
    volume.AddResidentFile(test::kRootRecord, u"a.txt", TextBytes("a"), false);
    // Wiping record 0, $MFT's own record, leaves the engine with no MFT runs.
    volume.WipeRecord(0);
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.engine.OpenImage(Utf8ToUtf16(scanned.ImagePath().string()).c_str(), u'E'), 0);
    EXPECT_TRUE(scanned.engine.MftRuns().empty());
    std::vector<int> percents;
    scanned.engine.SetCallbacks(
        [](void* context, int percent, int, int, uint64_t, uint64_t, uint64_t) {
            static_cast<std::vector<int>*>(context)->push_back(percent);
            return 0;
        },
        nullptr, &percents, 100);
    EXPECT_EQ(scanned.engine.Scan(nullptr), 0);
    EXPECT_EQ(scanned.engine.GetItemCount(), 0u);
    // With nothing to read, the scan still reports progress once, at 100.
    EXPECT_EQ(percents, std::vector<int>{100});
    // The allocation bitmap cannot be loaded either when the MFT could not be located.
    EXPECT_NE(scanned.engine.LoadAllocationBitmap(), 0);
}

TEST(FastNtfsScan, ReloadsAScanLogByNameWithoutScanning) {
    SyntheticNtfs volume(8192, 8, 64);
    const uint32_t docs = volume.AddFolder(test::kRootRecord, u"Docs", true);
    volume.AddResidentFile(docs, u"a.txt", TextBytes("alpha"), false);
    volume.AddFile(docs, u"b.bin", test::PatternBytes(10000, 9), false);
    ScannedVolume scanned(volume);
    // The registry's scan folder is set up before the scan so that the scan's log can be found in
    // it afterwards.
    GetScanLogRegistry().BeginScanFolder();
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    const auto before = test::WalkFoundTree(scanned.engine);

    std::u16string logName;
    ASSERT_EQ(GetScanLogRegistry().FindLog(GetScanLogRegistry().GetScanFolder(), "Fast_", logName), 0);
    ASSERT_FALSE(logName.empty());
    // The log name found by its "Fast_" prefix must begin with "Fast_0_".
    EXPECT_EQ(Utf16ToUtf8(logName).rfind("Fast_0_", 0), 0u);

    CFastNtfsRecovery reloaded;
    ASSERT_EQ(reloaded.OpenImage(Utf8ToUtf16(scanned.ImagePath().string()).c_str(), u'E'), 0);
    // Passing the log name makes this fresh engine reload the saved items instead of reading the
    // MFT again.
    ASSERT_EQ(reloaded.Scan(logName.c_str()), 0);
    EXPECT_EQ(reloaded.GetItemCount(), scanned.engine.GetItemCount());
    const auto after = test::WalkFoundTree(reloaded);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, entry] : before) EXPECT_TRUE(after.count(path)) << path;
    // Recovery works from the reloaded items alone.
    const fs::path out = scanned.Out("b.bin");
    // The reloaded engine recovers the 10000-byte file with only its reloaded items.
    ASSERT_EQ(reloaded.Recover(&after.at("Docs/b.bin").item, Utf8ToUtf16(out.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(out), test::PatternBytes(10000, 9));
}

TEST(FastNtfsScan, QueriesBeforeAScanAndBadArguments) {
    CFastNtfsRecovery engine;
    std::vector<FoundItem> out;
    int count = 7;
    // Before any scan, listing the root at depth 0 succeeds with nothing in it, while a null
    // folder at any other depth is refused.
    EXPECT_EQ(engine.ListFolder(nullptr, 0, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(engine.ListFolder(nullptr, 1, out), kErrorInvalidParameter);
    EXPECT_EQ(engine.CountFiles(nullptr, 3, count), kErrorInvalidParameter);
    EXPECT_EQ(engine.GetItemCount(), 0u);
    FoundItem item{};
    // The buffer starts with 'x' so the check after GetItemPath shows that it was cleared to an
    // empty string.
    char16_t buffer[16] = {u'x'};
    // Nothing found yet: an empty path, as every store-backed engine answers.
    EXPECT_EQ(engine.GetItemPath(&item, buffer, 16), kErrorSuccess);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(engine.Recover(nullptr, u"/tmp/x", 0), kErrorInvalidParameter);
    int length = 10;
    EXPECT_EQ(engine.ExtractPreview(nullptr, buffer, nullptr, length, nullptr, nullptr), kErrorInvalidParameter);
}

TEST(FastNtfsOpen, RefusesWhatIsNotAnNtfsVolume) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "zeros.img", std::vector<uint8_t>(1 << 16, 0));
    // Builds a real synthetic volume and then breaks a single boot-sector field.
    std::vector<uint8_t> bad = SyntheticNtfs(8192, 8, 16).Image();
    // Offset 0x0D of the NTFS boot sector holds sectors per cluster.
    bad[0x0D] = 3;  // sectors per cluster must be a power of two
    test::WriteFileBytes(dir / "badspc.img", bad);
    test::WriteFileBytes(dir / "short.img", std::vector<uint8_t>(100, 0));
    const struct {
        const char* file;
        int expected;
    } cases[] = {{"zeros.img", kErrorInvalidParameter},
                 {"badspc.img", kErrorInvalidParameter},
                 {"missing.img", kErrorFileNotFound}};
    for (const auto& c : cases) {
        CFastNtfsRecovery engine;
        EXPECT_EQ(engine.OpenImage(Utf8ToUtf16((dir / c.file).string()).c_str(), u'E'), c.expected) << c.file;
    }
    CFastNtfsRecovery engine;
    // A 100-byte image is too short for a boot sector; only a nonzero result is required here,
    // whatever the code.
    EXPECT_NE(engine.OpenImage(Utf8ToUtf16((dir / "short.img").string()).c_str(), u'E'), 0);
    EXPECT_EQ(engine.OpenImage(nullptr, u'E'), kErrorInvalidParameter);
    // Disk 0 becomes the all-zero image, while disk 3 has no entry and must come back as not
    // found.
    test::ScopedEnv disks("QUILLMOOR_DISKS", (dir / "zeros.img").string());
    EXPECT_EQ(engine.OpenDisk(0, 0, 128, 1), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenDisk(3, 0, 128, 1), kErrorFileNotFound);
    // A failed open leaves nothing to scan.
    test::ScopedDataHome home;
    // The engine's last open failed, so Scan is refused and no items are made.
    EXPECT_EQ(engine.Scan(nullptr), kErrorInvalidParameter);
    EXPECT_EQ(engine.GetItemCount(), 0u);
}

TEST(FastNtfsOpen, DiskRegionPlacesItemsAtAbsoluteSectors) {
    test::ScopedDataHome home;
    test::TempDir dir;
    SyntheticNtfs volume(8192, 8, 64);
    const std::vector<uint8_t> data = test::PatternBytes(50000, 11);
    volume.AddFile(test::kRootRecord, u"clip.mp4", data, false);
    // The volume is written into a disk image at sector 2048.
    volume.WriteDiskImage(dir / "disk.img", 2048);
    test::ScopedEnv disks("QUILLMOOR_DISKS", (dir / "disk.img").string());

    CFastNtfsRecovery engine;
    // The region starts at sector 2048 and is 8192 sectors long; the MFT sector and item locations
    // become absolute disk sectors.
    ASSERT_EQ(engine.OpenDisk(0, 2048, 8192, 1), 0);
    EXPECT_EQ(engine.Volume().mftSector, 2048 + volume.MftSector());
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);
    ASSERT_TRUE(tree.count("clip.mp4"));
    const FoundItem& item = tree.at("clip.mp4").item;
    EXPECT_EQ(item.volumeStart, 2048u);
    EXPECT_GE(item.location, 2048 + volume.MftSector());
    const fs::path out = dir / "clip.mp4";
    ASSERT_EQ(engine.Recover(&item, Utf8ToUtf16(out.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(out), data);
}

TEST(FastNtfsOpen, AnMftReadFailureEndsTheScanAndKeepsWhatWasFound) {
    test::ScopedDataHome home;
    test::TempDir dir;
    // 2048 MFT records are read 1024 at a time, so the scan makes two reads.
    SyntheticNtfs volume(8192, 8, 2048);  // two reads of 1024 records
    const uint32_t folder = volume.AddFolder(test::kRootRecord, u"F", true);
    volume.AddResidentFile(folder, u"early.txt", TextBytes("early"), false);
    std::vector<uint8_t> image = volume.Image();
    // The disk ends inside the MFT's second thousand records, although the region claims more.
    image.resize(static_cast<size_t>(volume.MftSector() + 1500 * 2) * 512);
    test::WriteFileBytes(dir / "disk.img", image);
    test::ScopedEnv disks("QUILLMOOR_DISKS", (dir / "disk.img").string());

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenDisk(0, 0, 8192, 1), 0);
    EXPECT_EQ(engine.Scan(nullptr), kErrorInvalidParameter);
    // The file found before the failure is kept; the folder pass did not run, so its folder has no item.
    ASSERT_EQ(engine.GetItemCount(), 1u);
    FoundItem item{};
    ASSERT_EQ(engine.Store()->ReadRecord(1, item), 0);
    EXPECT_EQ(item.Name(), "early.txt");
    // F is still on the engine's folder list by record number, though it has no item of its own.
    EXPECT_EQ(engine.FolderList(), std::vector<uint32_t>{folder});
}

TEST(FastNtfsRuns, AttributeListsSpreadOverExtensionRecordsAreReadWhole) {
    for (const bool residentList : {true, false}) {
        SCOPED_TRACE(residentList ? "resident list" : "non-resident list");
        // One sector per cluster makes the clusters 512 bytes long.
        SyntheticNtfs volume(16384, 1, 64);
        // Seven clusters are allocated for 3172 bytes, so the last cluster holds only 100 bytes of
        // data.
        const std::vector<uint8_t> data = test::PatternBytes(6 * 512 + 100, 21);
        // Seven clusters in three extents: clusters 0-2 in one extension record, 3-4 and 5-6 in another.
        const uint64_t c1 = volume.AllocateClusters(3);
        volume.AllocateClusters(2);  // a gap, so the extents are not adjacent
        const uint64_t c2 = volume.AllocateClusters(2);
        const uint64_t c3 = volume.AllocateClusters(2);
        auto slice = [&](size_t from, size_t to) {
            return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                        data.begin() + static_cast<std::ptrdiff_t>(std::min(to, data.size())));
        };
        volume.WriteClusters(c1, slice(0, 1536));
        volume.WriteClusters(c2, slice(1536, 2560));
        // The third slice ends at 3584 but is clipped to 3172 bytes by the lambda's min.
        volume.WriteClusters(c3, slice(2560, 3584));
        const uint32_t base = volume.NextRecord();
        const uint32_t ext1 = base + 1;
        const uint32_t ext2 = base + 2;
        // Each extent is a one-run $DATA attribute. Its bytes at 0x10 to 0x17 are overwritten
        // little-endian with the attribute's lowest VCN.
        auto extent = [&](uint64_t lcn, uint64_t clusters, uint64_t lowestVcn) {
            std::vector<uint8_t> attr =
                test::NonResidentAttribute(0x80, {{clusters, static_cast<int64_t>(lcn)}}, data.size(), 7 * 512);
            for (size_t i = 0; i < 8; ++i) attr[0x10 + i] = static_cast<uint8_t>(lowestVcn >> (8 * i));
            return attr;
        };
        std::vector<uint8_t> entries;
        // The $DATA entries are listed at VCN 3, then 0, then 5. The runs must still come back in
        // VCN order for the recovered bytes to match.
        for (const auto& e : {test::AttributeListEntry(0x30, base), test::AttributeListEntry(0x80, ext2, 3),
                              test::AttributeListEntry(0x80, ext1, 0), test::AttributeListEntry(0x80, ext2, 5)}) {
            entries.insert(entries.end(), e.begin(), e.end());
        }
        std::vector<uint8_t> listAttribute;
        if (residentList) {
            listAttribute = test::ResidentAttribute(0x20, entries);
        } else {
            const uint64_t listCluster = volume.AllocateClusters(1);
            volume.WriteClusters(listCluster, entries);
            // In the non-resident case the attribute list lives in a cluster of its own: one
            // 512-byte cluster, with the entries' length as the real size.
            listAttribute = test::NonResidentAttribute(0x20, {{1, static_cast<int64_t>(listCluster)}}, entries.size(), 512);
        }
        volume.SetRecord(base, 0, {listAttribute, test::FileNameAttribute(test::kRootRecord, u"split.bin", 1, data.size())});
        // The last argument makes the record an extension of `base`.
        volume.SetRecord(ext1, 0, {extent(c1, 3, 0)}, base);
        volume.SetRecord(ext2, 0, {extent(c2, 2, 3), extent(c3, 2, 5)}, base);
        ScannedVolume scanned(volume);
        ASSERT_EQ(scanned.OpenAndScan(), 0);
        const auto tree = test::WalkFoundTree(scanned.engine);
        ASSERT_TRUE(tree.count("split.bin"));
        const FoundItem& item = tree.at("split.bin").item;
        std::vector<DataRun> runs;
        ASSERT_EQ(scanned.engine.GetAttributeRuns(item.location, 0x80, runs), 0);
        // The three extents must come back as three separate runs, because the gap keeps the first
        // two from touching.
        ASSERT_EQ(runs.size(), 3u);
        const fs::path out = scanned.Out("split.bin");
        ASSERT_EQ(scanned.engine.Recover(&item, Utf8ToUtf16(out.string()).c_str(), 0), 0);
        EXPECT_EQ(test::ReadFileBytes(out), data);
    }
}

TEST(FastNtfsRuns, RecordSectorFollowsAFragmentedMft) {
    // The volume uses 4 KiB clusters and 64 records of 1024 bytes, a 64 KiB MFT of 16 clusters.
    SyntheticNtfs volume(16384, 8, 64);
    // Rewrite $MFT's run list as two pieces: records 0-31 where they are, 32-63 moved to a later place.
    const uint64_t moved = volume.AllocateClusters(8);
    const uint64_t mftCluster = volume.MftSector() / 8;
    // The new run list splits $MFT into two runs of 8 clusters; each run holds 32 records.
    volume.SetRecord(0, test::kFlagInUse,
                     {test::FileNameAttribute(test::kRootRecord, u"$MFT", 3, 64 * 1024),
                      test::NonResidentAttribute(0x80, {{8, static_cast<int64_t>(mftCluster)}, {8, static_cast<int64_t>(moved)}},
                                                 64 * 1024, 64 * 1024)});
    const std::vector<uint8_t> rec = test::EncodeFileRecord(40, 0,
        {test::FileNameAttribute(test::kRootRecord, u"far.txt", 1, 3), test::ResidentAttribute(0x80, TextBytes("far"))});
    // Record 40 is the ninth record of the second run: 8 × 1024 bytes is two 4 KiB clusters, hence
    // `moved + 2`.
    volume.WriteClusters(moved + 2, std::vector<uint8_t>(rec.begin(), rec.end()));  // record 40 = 8 KiB into the piece
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    // Record 3 sits 3 × 2 = 6 sectors into the first run.
    EXPECT_EQ(scanned.engine.RecordSector(3), volume.MftSector() + 6);
    // Record 40 lies two clusters of 8 sectors into the moved run, at moved × 8 + 16.
    EXPECT_EQ(scanned.engine.RecordSector(40), moved * 8 + 16);
    EXPECT_EQ(scanned.engine.RecordSector(64), 0u);  // past the MFT: the volume start, which holds no record
    const auto tree = test::WalkFoundTree(scanned.engine);
    ASSERT_TRUE(tree.count("far.txt"));
    EXPECT_EQ(tree.at("far.txt").item.identifier, 40);
}

// A run list longer than one sector: a file in 200 fragments (its $DATA attribute 672 bytes long in a
// 1024-byte record) and an $MFT in 200 pieces are read whole.
TEST(FastNtfsRuns, RunListsLongerThanASectorAreReadWhole) {
    struct Case {
        const char* what;
        bool fragmentedMft;
    };
    for (const Case& c : {Case{"file in 200 fragments", false}, Case{"$MFT in 200 pieces", true}}) {
        SCOPED_TRACE(c.what);
        // Two sectors per cluster give 1024-byte clusters, so the 256 records fill 256 clusters,
        // one record per cluster.
        SyntheticNtfs volume(16384, 2, 256);
        const uint64_t mftCluster = volume.MftSector() / 2;
        if (c.fragmentedMft) {
            // The same 256 clusters as before, described as one run of 57 clusters and 199 runs of one.
            std::vector<SynthRun> pieces = {{57, static_cast<int64_t>(mftCluster)}};
            // 57 + 199 = 256 clusters, the same clusters as before, now in 200 runs. The $DATA
            // attribute grows past 512 bytes.
            for (uint64_t i = 0; i < 199; ++i) pieces.push_back({1, static_cast<int64_t>(mftCluster + 57 + i)});
            const std::vector<uint8_t> data = test::NonResidentAttribute(0x80, pieces, 256 * 1024, 256 * 1024);
            ASSERT_GT(data.size(), 512u);
            volume.SetRecord(0, test::kFlagInUse, {test::FileNameAttribute(test::kRootRecord, u"$MFT", 3, 256 * 1024), data});
        }
        const std::vector<uint8_t> content = test::PatternBytes(200 * 1024 - 77, 9);
        std::vector<SynthRun> runs;
        const uint64_t first = volume.AllocateClusters(400);
        // Uses every second cluster of the 400 allocated, so no two runs are adjacent and all 200
        // stay separate.
        for (uint64_t i = 0; i < 200; ++i) runs.push_back({1, static_cast<int64_t>(first + 2 * i)});
        if (c.fragmentedMft) {
            // Far into the MFT: in the one-cluster pieces (records 57 on, one per cluster).
            volume.SetRecord(200, 0,
                             {test::FileNameAttribute(test::kRootRecord, u"fragments.bin", 1, content.size()),
                              test::NonResidentAttribute(0x80, {{1, static_cast<int64_t>(first)}}, 1024, 1024)});
            volume.WriteClusters(first, std::vector<uint8_t>(content.begin(), content.begin() + 1024));
        } else {
            const std::vector<uint8_t> data = test::NonResidentAttribute(0x80, runs, content.size(), 200 * 1024);
            EXPECT_EQ(data.size(), 672u);
            volume.AddFile(test::kRootRecord, u"fragments.bin", content, false, runs);
        }
        ScannedVolume scanned(volume);
        ASSERT_EQ(scanned.OpenAndScan(), 0);
        // The fragmented $MFT must produce exactly 200 runs; the plain one has a single run.
        EXPECT_EQ(scanned.engine.MftRuns().size(), c.fragmentedMft ? 200u : 1u);
        const auto tree = test::WalkFoundTree(scanned.engine);
        ASSERT_TRUE(tree.count("fragments.bin"));
        if (c.fragmentedMft) {
            // With one record per cluster and two sectors per cluster, record 200 starts at
            // (mftCluster + 200) × 2.
            EXPECT_EQ(scanned.engine.RecordSector(200), (mftCluster + 200) * 2);
            continue;
        }
        fs::create_directories(scanned.Out(""));
        const fs::path out = scanned.Out("fragments.bin");
        ASSERT_EQ(scanned.engine.Recover(&tree.at("fragments.bin").item, Utf8ToUtf16(out.string()).c_str(), 0), 0);
        EXPECT_EQ(test::ReadFileBytes(out), content);
    }
}

// A run list that claims far more than the volume (a 56-bit length, decoded whole): the copy stops at
// the volume's end and says the file is too large instead of writing petabytes of zeros.
TEST(FastNtfsRuns, ACopyNeverGoesPastTheVolume) {
    SyntheticNtfs volume(8192, 2, 64);
    // 2^40 clusters of 1024 bytes make exactly this 2^50-byte size.
    const uint64_t huge = uint64_t{1} << 50;
    volume.SetRecord(volume.NextRecord(), 0,
                     {test::FileNameAttribute(test::kRootRecord, u"huge.bin", 1, huge),
                      test::NonResidentAttribute(0x80, {{uint64_t{1} << 40, -1}}, huge, huge)});
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    const auto tree = test::WalkFoundTree(scanned.engine);
    ASSERT_TRUE(tree.count("huge.bin"));
    fs::create_directories(scanned.Out(""));
    const fs::path out = scanned.Out("huge.bin");
    EXPECT_EQ(scanned.engine.Recover(&tree.at("huge.bin").item, Utf8ToUtf16(out.string()).c_str(), 0), kErrorFileTooLarge);
    // The partial output must not exceed the volume's 8192 × 512 bytes, which is 4 MiB.
    EXPECT_LE(fs::file_size(out), 8192u * 512);
}

// A $MFT run claiming 2 TiB in a 4 MiB volume whose image goes on past the volume (a disk region or an
// image larger than its file system): the scan reads no further than the boot sector's volume size.
TEST(FastNtfsRuns, TheMftIsReadNoFurtherThanTheVolume) {
    SyntheticNtfs volume(8192, 8, 64);
    const uint64_t mftCluster = volume.MftSector() / 8;
    // One run of 2^29 clusters of 4 KiB covers 2^41 bytes, which is 2 TiB.
    volume.SetRecord(0, test::kFlagInUse,
                     {test::FileNameAttribute(test::kRootRecord, u"$MFT", 3, 64 * 1024),
                      test::NonResidentAttribute(0x80, {{uint64_t{1} << 29, static_cast<int64_t>(mftCluster)}},
                                                 uint64_t{1} << 41, uint64_t{1} << 41)});
    volume.AddResidentFile(test::kRootRecord, u"kept.txt", TextBytes("kept"), false);
    ScannedVolume scanned(volume);
    // Growing the image file to 64 MiB puts readable bytes past the volume's 4 MiB end.
    fs::resize_file(scanned.ImagePath(), 64ull << 20);
    ASSERT_EQ(scanned.OpenAndScan(), 0);
    // The volume size comes from the boot sector's 8192 sectors, not from the 64 MiB file.
    EXPECT_EQ(scanned.engine.VolumeSectors(), 8192u);
    EXPECT_TRUE(test::WalkFoundTree(scanned.engine).count("kept.txt"));
}

TEST(FastNtfsFreeSpace, NextFreeExtentWalksTheBitmap) {
    const std::vector<uint8_t> bitmap = {0xFF, 0x0F, 0x00, 0xF0};
    const struct {
        uint32_t spc;
        uint64_t volumeSectors;
        uint64_t offset;
        uint64_t wantOffset;
        uint64_t wantLength;
    } cases[] = {
        {1, 32, 0, 12, 16},     // first free run: clusters 12-27
        {1, 32, 28, 28, 0},     // used to the end: stays, nothing free
        {1, 32, 13, 13, 15},    // inside a free run
        {1, 20, 0, 12, 8},      // clipped to the volume
        {1, 32, 40, 32, 0},     // beyond the end
        {1, 32, 32, 32, 0},     // at the end
        {8, 256, 0, 96, 128},   // clusters of 8 sectors
        {8, 256, 100, 100, 124},  // from inside a free cluster to the run's end
        {8, 256, 20, 96, 128},    // from inside a used cluster to the next free cluster's start
    };
    for (const auto& c : cases) {
        uint64_t offset = c.offset;
        // The length starts at 99 so each case shows that it is overwritten, including with 0.
        uint64_t length = 99;
        NextFreeExtentIn(bitmap, c.spc, c.volumeSectors, offset, length);
        EXPECT_EQ(offset, c.wantOffset) << "from " << c.offset << " spc " << c.spc;
        EXPECT_EQ(length, c.wantLength) << "from " << c.offset << " spc " << c.spc;
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    // An empty bitmap gives no free extent.
    NextFreeExtentIn({}, 1, 32, offset, length);
    EXPECT_EQ(length, 0u);
}

TEST(FastNtfsFreeSpace, LoadedBitmapGivesTheVolumesFreeClusters) {
    // 4096 sectors of 8 make 512 clusters, which the 64-byte bitmap covers bit for bit.
    SyntheticNtfs volume(4096, 8, 32);  // 512 clusters
    std::vector<uint8_t> bitmap(64, 0xFF);
    bitmap[10] = 0x00;       // clusters 80-87 free
    bitmap[11] = 0xF0;       // 88-91 free
    bitmap[63] = 0x7F;       // cluster 511 free
    volume.SetBitmap(bitmap);
    ScannedVolume scanned(volume);
    ASSERT_EQ(scanned.engine.OpenImage(Utf8ToUtf16(scanned.ImagePath().string()).c_str(), u'E'), 0);
    ASSERT_EQ(scanned.engine.LoadAllocationBitmap(), 0);
    EXPECT_EQ(scanned.engine.AllocationBitmap().size(), 64u);
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    uint64_t offset = 0;
    for (int guard = 0; guard < 100; ++guard) {
        uint64_t length = 0;
        // Each call answers 1. The loop moves the offset past every extent and stops at the first
        // zero length, with 100 rounds as a guard.
        EXPECT_EQ(scanned.engine.NextFreeExtent(offset, length), 1);
        if (length == 0) break;
        extents.emplace_back(offset, length);
        offset += length;
    }
    // In sectors: 80 × 8 = 640 for 96 sectors (12 clusters), then 511 × 8 = 4088 for one cluster
    // of 8 sectors.
    EXPECT_EQ(extents, (std::vector<std::pair<uint64_t, uint64_t>>{{80 * 8, 12 * 8}, {511 * 8, 8}}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Offset of the first attribute of `type` in an encoded record (test records are well formed).
size_t AttributeAt(const std::vector<uint8_t>& image, size_t record, uint32_t type) {
    // The record header's 16-bit field at 0x14 gives the offset of the first attribute.
    size_t at = record + LoadU16(image, record + 0x14);
    for (int guard = 0; guard < 32; ++guard) {
        const uint32_t t = LoadU32(image, at);
        const uint32_t length = LoadU32(image, at + 4);
        if (t == type) return at;
        // An end marker of 0xFFFFFFFF or a length of zero ends the walk, which is also capped at
        // 32 attributes. The exception that follows fails the test row that asked.
        if (t == 0xFFFFFFFF || length == 0) break;
        at += length;
    }
    throw std::runtime_error("attribute not found");
}

// Writes the low `width` bytes of `value` little-endian; `at + width` must lie inside the image.
void Put(std::vector<uint8_t>& image, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Damaged records must be skipped or reported, never crash, hang or read outside their buffers.
TEST(FastNtfsHostile, DamagedRecordsAreSkippedOrReported) {
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&, size_t record, size_t residentRecord)> patch;
    };
    const std::vector<Row> rows = {
        {"bytes in use far past the record", [](auto& img, size_t r, size_t) { Put(img, r + 0x18, 0xFFFFFFFF, 4); }},
        {"first attribute past the record", [](auto& img, size_t r, size_t) { Put(img, r + 0x14, 0xFFF0, 2); }},
        {"attribute length 0", [](auto& img, size_t r, size_t) { Put(img, AttributeAt(img, r, 0x30) + 4, 0, 4); }},
        {"attribute length huge", [](auto& img, size_t r, size_t) { Put(img, AttributeAt(img, r, 0x30) + 4, 0x7FFFFFF8, 4); }},
        {"name longer than its attribute", [](auto& img, size_t r, size_t) { img[AttributeAt(img, r, 0x30) + 0x58] = 255; }},
        {"run header with a field of 8 bytes", [](auto& img, size_t r, size_t) {
             const size_t data = AttributeAt(img, r, 0x80);
             img[data + LoadU16(img, data + 0x20)] = 0x88;
         }},
        {"run far past the volume", [](auto& img, size_t r, size_t) {
             const size_t data = AttributeAt(img, r, 0x80);
             const size_t runs = data + LoadU16(img, data + 0x20);
             // Writes a run whose length and offset are far outside the volume, followed by a zero
             // terminator.
             const uint8_t run[] = {0x44, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00};
             std::copy(std::begin(run), std::end(run), img.begin() + static_cast<std::ptrdiff_t>(runs));
         }},
        {"run list offset past the attribute", [](auto& img, size_t r, size_t) { Put(img, AttributeAt(img, r, 0x80) + 0x20, 0xFFFF, 2); }},
        {"real size 2^63", [](auto& img, size_t r, size_t) { Put(img, AttributeAt(img, r, 0x80) + 0x30, uint64_t{1} << 63, 8); }},
        {"resident content length huge", [](auto& img, size_t, size_t rr) { Put(img, AttributeAt(img, rr, 0x80) + 0x10, 0xFFFFFFFF, 4); }},
        {"resident content offset past the attribute", [](auto& img, size_t, size_t rr) { Put(img, AttributeAt(img, rr, 0x80) + 0x14, 0xFFF0, 2); }},
        {"its own parent", [](auto& img, size_t r, size_t) {
             // Sets the parent reference of the $FILE_NAME to the record's own number, read from
             // the header at 0x2C, so the record names itself as parent.
             Put(img, AttributeAt(img, r, 0x30) + 0x18, LoadU32(img, r + 0x2C), 6);
         }},
        {"update sequence slots garbage", [](auto& img, size_t r, size_t) { Put(img, r + 0x32, 0xDEADBEEF, 4); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SyntheticNtfs volume(8192, 8, 64);
        const uint32_t folder = volume.AddFolder(test::kRootRecord, u"F", true);
        const uint32_t victim = volume.AddFile(folder, u"victim.bin", test::PatternBytes(9000, 1), false);
        const uint32_t resident = volume.AddResidentFile(folder, u"victim.txt", TextBytes("resident text"), false);
        volume.AddResidentFile(folder, u"bystander.txt", TextBytes("unharmed"), false);
        ScannedVolume scanned(volume);
        std::vector<uint8_t> image = test::ReadFileBytes(scanned.ImagePath());
        const size_t mft = static_cast<size_t>(volume.MftSector()) * 512;
        // Records are 1024 bytes from the MFT's first byte. The non-resident victim and the
        // resident victim are passed separately, so each row picks the one its field lives in.
        row.patch(image, mft + size_t{victim} * 1024, mft + size_t{resident} * 1024);
        test::WriteFileBytes(scanned.ImagePath(), image);

        ASSERT_EQ(scanned.OpenAndScan(), 0);
        const auto tree = test::WalkFoundTree(scanned.engine);
        // Whatever the damage, the untouched neighbour in F must still be listed.
        ASSERT_TRUE(tree.count("F/bystander.txt"));
        for (const auto& [path, entry] : tree) {
            const fs::path out = scanned.Out(path);
            // Every listed item is recovered; only the bystander's result is checked, while the
            // others only have to return without crashing.
            const int rc = scanned.engine.Recover(&entry.item, Utf8ToUtf16(out.string()).c_str(), 0);
            if (path == "F/bystander.txt") {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(test::ReadFileBytes(out), TextBytes("unharmed"));
            }
        }
        char16_t previewPath[kPreviewPathCapacity] = {};
        std::vector<uint8_t> buffer(4096);
        for (const auto& [path, entry] : tree) {
            int length = static_cast<int>(buffer.size());
            scanned.engine.ExtractPreview(&entry.item, previewPath, buffer.data(), length, nullptr, nullptr);
            // The reported preview length must never exceed the 4096-byte buffer it was given.
            EXPECT_LE(length, 4096);
        }
    }
}

}  // namespace
}  // namespace qm
