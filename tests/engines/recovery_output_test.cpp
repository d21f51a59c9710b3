/*
 * Tests the output side of recovery: walking a folder tree through an engine's ListFolder,
 * creating output files, keeping writes under a destination root, and naming preview files.
 * TreeEngine stands in for an engine. It answers ListFolder from a map keyed by FolderKey(depth,
 * identifier) and logs each listing, so a test can check both what RecoverFolderTree copies and
 * the order in which it asks. OutputFile is checked for name clashes, free-space and
 * missing-folder errors, and for turning zero blocks into holes. OutputRoot and EnsureParentFolder
 * are checked against links planted inside the destination.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engines/recovery_output.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// An engine whose tree is a map from folder key to children; only ListFolder does anything.
class TreeEngine final : public IFileRecoveryParse {
public:
    // Children per folder key. A key with no entry acts as an empty folder, because ListFolder
    // then appends nothing and still returns 0.
    std::map<uint64_t, std::vector<FoundItem>> tree;
    std::vector<std::pair<int, int>> listed;  // (depth, identifier) of every listing

    // Appends rather than replaces, so out keeps whatever the caller already put in it. The key
    // uses the depth passed in, so a folder's children are found only when RecoverFolderTree asks
    // at the depth the test stored them under.
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override {
        const int32_t identifier = folder->identifier;
        listed.emplace_back(depth, identifier);
        const auto it = tree.find(FolderKey(depth, identifier));
        if (it != tree.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return 0;
    }
    // The remaining overrides return fixed codes and touch nothing, so a test sees only the
    // listings and the copy callback.
    int OpenImage(const char16_t*, uint16_t) override { return 0; }
    int OpenDisk(int, uint64_t, uint64_t, uint16_t) override { return 0; }
    int SetCallbacks(ScanProgressCallback, ItemProgressCallback, void*, int) override { return 0; }
    int Scan(const char16_t*) override { return 0; }
    int CountFiles(const FoundItem*, int, int&) override { return 0; }
    uint64_t GetItemCount() override { return 0; }
    int GetItemPath(const FoundItem*, char16_t*, int) override { return 0; }
    int Recover(const FoundItem*, const char16_t*, int) override { return 0; }
    int NextFreeExtent(uint64_t&, uint64_t&) override { return 1; }
    int SetSearchCallback(SearchProgressCallback, void*) override { return 0; }
    int Search(const char16_t*, std::vector<FoundItem>&) override { return 1; }
    int LoadAllocationBitmap() override { return 0; }
    int ExtractPreview(const FoundItem*, char16_t*, uint8_t*, int&, PreviewProgressCallback, void*) override {
        return 0;
    }
};

// TreeEngine uses only isFolder and identifier; the name is what RecoverFolderTree turns into a
// path component.
FoundItem Folder(const char* name, int id) {
    FoundItem item{};
    item.isFolder = 1;
    item.identifier = id;
    item.SetName(name);
    return item;
}

FoundItem File(const char* name) {
    FoundItem item{};
    item.SetName(name);
    return item;
}

// Trip is listed at depth 1 and each level below it one deeper. The expected order {1,10}, {2,11},
// {2,12}, {3,13} shows that Day1 and Day2 are both listed before Raw, and the files come out in
// that same order.
TEST(RecoverFolderTree, CopiesBreadthFirstWithDepthsFromPaths) {
    test::TempDir dir;
    TreeEngine engine;
    const FoundItem root = Folder("Trip", 10);
    engine.tree[FolderKey(1, 10)] = {File("a.jpg"), Folder("Day1", 11), Folder("Day2", 12)};
    engine.tree[FolderKey(2, 11)] = {File("b.jpg"), Folder("Raw", 13)};
    engine.tree[FolderKey(2, 12)] = {File("c.mp4")};
    engine.tree[FolderKey(3, 13)] = {File("d.nef")};

    const std::u16string destination = Utf8ToUtf16((dir.Path() / "out" / "Trip").string());
    const int baseDepth = SeparatorCount(destination) - 1;
    std::vector<std::string> copied;
    // The callback creates an empty file at the path it is given. Create fails on a missing
    // folder, so the files found under Day1/Raw and Day2 show the parent folders were made before
    // the callback ran.
    const int rc = RecoverFolderTree(engine, root, destination, baseDepth,
                                     [&](const FoundItem& item, const std::u16string& path) {
                                         copied.emplace_back(item.Name());
                                         OutputFile out;
                                         EXPECT_EQ(out.Create(path), 0);
                                         return out.Close();
                                     });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(copied, (std::vector<std::string>{"a.jpg", "b.jpg", "c.mp4", "d.nef"}));
    EXPECT_TRUE(fs::exists(dir.Path() / "out/Trip/Day1/Raw/d.nef"));
    EXPECT_TRUE(fs::exists(dir.Path() / "out/Trip/Day2/c.mp4"));
    EXPECT_EQ(engine.listed, (std::vector<std::pair<int, int>>{{1, 10}, {2, 11}, {2, 12}, {3, 13}}));
}

TEST(RecoverFolderTree, CancelStopsTheWholeTree) {
    test::TempDir dir;
    TreeEngine engine;
    // The first copy returns RECOVERY_CANCELLED. Because calls stays at 1, 2.jpg and sub's 3.jpg
    // are never offered, and that code comes back as the result for the whole tree.
    engine.tree[FolderKey(1, 1)] = {File("1.jpg"), File("2.jpg"), Folder("sub", 2)};
    engine.tree[FolderKey(2, 2)] = {File("3.jpg")};
    int calls = 0;
    const std::u16string destination = Utf8ToUtf16((dir.Path() / "x").string());
    const int rc = RecoverFolderTree(engine, Folder("x", 1), destination, SeparatorCount(destination) - 1,
                                     [&](const FoundItem&, const std::u16string&) {
                                         return ++calls == 1 ? RECOVERY_CANCELLED : 0;
                                     });
    EXPECT_EQ(rc, RECOVERY_CANCELLED);
    EXPECT_EQ(calls, 1);
}

TEST(RecoverFolderTree, HostileNamesStayInsideTheDestinationAndLoopsEnd) {
    test::TempDir dir;
    TreeEngine engine;
    // A folder named ".." that lists itself again one level deeper, forever.
    engine.tree[FolderKey(1, 1)] = {Folder("..", 1), File("../../escape.jpg")};
    // Keys cover depths 2 to 63, so only a depth limit in RecoverFolderTree ends the descent; the
    // check that there are at most 64 listings confirms it does.
    for (int depth = 2; depth < 64; ++depth) engine.tree[FolderKey(depth, 1)] = {Folder("..", 1)};
    std::vector<std::u16string> paths;
    const std::u16string destination = Utf8ToUtf16((dir.Path() / "dest").string());
    RecoverFolderTree(engine, Folder("dest", 1), destination, SeparatorCount(destination) - 1,
                      [&](const FoundItem&, const std::u16string& path) {
                          paths.push_back(path);
                          return 0;
                      });
    // Exactly one path is expected. The looping folders hold no files, and the escaping name
    // becomes a single file name inside dest, with each separator replaced by an underscore.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(paths[0]), (dir.Path() / "dest" / ".._.._escape.jpg").string());
    // The folder named .. is created as a folder named _ inside dest rather than resolving to the
    // parent.
    EXPECT_TRUE(fs::is_directory(dir.Path() / "dest" / "_"));
    EXPECT_LE(engine.listed.size(), 64u);
}

TEST(OutputFile, NeverReplacesAnExistingFileAndChecksFreeSpaceFirst) {
    test::TempDir dir;
    const fs::path path = dir / "f.bin";
    test::WriteFileBytes(path, std::vector<uint8_t>(1000, 0xAA));
    OutputFile out;
    // Create does not overwrite. With f.bin present it picks f(1).bin, and Path reports the name
    // it actually took.
    ASSERT_EQ(out.Create(Utf8ToUtf16(path.string())), 0);
    EXPECT_EQ(Utf16ToUtf8(out.Path()), (dir / "f(1).bin").string());
    ASSERT_EQ(out.Write("abc", 3), 0);
    ASSERT_EQ(out.Close(), 0);
    EXPECT_EQ(test::ReadFileBytes(path), std::vector<uint8_t>(1000, 0xAA));
    EXPECT_EQ(fs::file_size(dir / "f(1).bin"), 3u);

    // A preview's fixed name is refused rather than numbered when something took it.
    OutputFile preview;
    EXPECT_EQ(preview.Create(Utf8ToUtf16(path.string()), 0, OutputClash::kRefuse), kErrorFileExists);

    // More than the destination holds: nothing is created.
    OutputFile huge;
    // Asking for 2^62 bytes, far more than the temporary folder can hold, makes Create fail with
    // kErrorDiskFull before any file exists.
    EXPECT_EQ(huge.Create(Utf8ToUtf16((dir / "huge.bin").string()), uint64_t{1} << 62), kErrorDiskFull);
    EXPECT_FALSE(fs::exists(dir / "huge.bin"));

    OutputFile missing;
    // Create makes no missing parent folders and reports kErrorFileNotFound instead.
    EXPECT_EQ(missing.Create(Utf8ToUtf16((dir / "no/such/folder/f").string())), kErrorFileNotFound);
}

TEST(OutputFile, ZeroBlocksBecomeHolesAndTheLengthIsKept) {
    test::TempDir dir;
    const fs::path path = dir / "sparse.bin";
    // A block of 256 KiB of zeros. Eight writes make 2 MiB, so the tail lands at offset 2 << 20,
    // and the file ends up 4 MiB plus 4 bytes long.
    const std::vector<uint8_t> zeros(256 << 10, 0);
    OutputFile out;
    ASSERT_EQ(out.Create(Utf8ToUtf16(path.string())), 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(out.Write(zeros.data(), zeros.size()), 0);
    ASSERT_EQ(out.Write("tail", 4), 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(out.Write(zeros.data(), zeros.size()), 0);
    // The read-back below checks that the trailing 2 MiB of skipped zeros are still part of the
    // file after Close.
    EXPECT_EQ(out.Length(), (uint64_t{4} << 20) + 4);
    ASSERT_EQ(out.Close(), 0);
    std::vector<uint8_t> expected((size_t{4} << 20) + 4, 0);
    std::copy_n("tail", 4, expected.begin() + (2 << 20));
    EXPECT_TRUE(test::ReadFileBytes(path) == expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 4 MiB of zeros take (almost) no room where the file system has holes.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{256} << 10);
}

// Links planted in the destination: at a category folder, at a file's name, and a file where a folder
// should be. Nothing is written through them: a blocked folder fails with 267, a taken name is numbered.
TEST(OutputRoot, NothingIsWrittenThroughALinkBelowTheDestination) {
    test::TempDir dir;
    const fs::path dest = dir / "dest";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(dest);
    fs::create_directories(elsewhere);
    test::WriteFileBytes(elsewhere / "victim.jpg", {1, 2, 3});
    // dest/photo points at elsewhere, dest/audio/song.mp3 points at victim.jpg, and dest/video is
    // a plain file standing where a folder would be.
    fs::create_directory_symlink(elsewhere, dest / "photo");
    fs::create_directories(dest / "audio");
    fs::create_symlink(elsewhere / "victim.jpg", dest / "audio" / "song.mp3");
    test::WriteFileBytes(dest / "video", {9});

    OutputRoot root;
    ASSERT_EQ(root.Open(Utf8ToUtf16(dest.string())), 0);
    // folderResult is what EnsureParentFolder must return; written is the name Create must pick,
    // relative to dest.
    struct Case {
        const char* requested;
        int folderResult;
        const char* written;  // nullptr when nothing may be written
    } const cases[] = {
        {"photo/victim.jpg", kErrorDirectory, nullptr},
        {"photo/deeper/new.jpg", kErrorDirectory, nullptr},
        {"video/clip.mp4", kErrorDirectory, nullptr},
        {"audio/song.mp3", 0, "audio/song(1).mp3"},
        {"audio/new/x.mp3", 0, "audio/new/x.mp3"},
    };
    for (const auto& c : cases) {
        const std::u16string path = Utf8ToUtf16((dest / c.requested).string());
        EXPECT_EQ(EnsureParentFolder(path), c.folderResult) << c.requested;
        OutputFile out;
        const int rc = out.Create(path);
        // When the parent folder is blocked, Create also fails with kErrorDirectory, and nothing
        // is written for that case.
        if (c.written == nullptr) {
            EXPECT_EQ(rc, kErrorDirectory) << c.requested;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.requested;
        // The link at song.mp3 counts as a taken name, so Create numbers the new file song(1).mp3
        // instead of writing through the link.
        EXPECT_EQ(Utf16ToUtf8(out.Path()), (dest / c.written).string());
        ASSERT_EQ(out.Write("new", 3), 0);
        ASSERT_EQ(out.Close(), 0);
        EXPECT_EQ(test::ReadFileBytes(dest / c.written), (std::vector<uint8_t>{'n', 'e', 'w'})) << c.requested;
    }
    // victim.jpg unchanged and nothing else under elsewhere show that no case wrote or created
    // anything through the links.
    EXPECT_EQ(test::ReadFileBytes(elsewhere / "victim.jpg"), (std::vector<uint8_t>{1, 2, 3}));
    size_t outside = 0;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) outside += entry.path().filename() != "victim.jpg";
    EXPECT_EQ(outside, 0u);
}

// Kinds come from the extension regardless of case. mp3 maps to the video kind, and names like
// notes.txt or one with no extension get kBuffer, which has an empty path. Video and photo
// previews go to fixed names under the data home that ScopedDataHome sets.
TEST(Preview, KindsAndPaths) {
    test::ScopedDataHome home;
    const std::pair<const char*, PreviewKind> cases[] = {
        {"clip.MP4", PreviewKind::kVideoFile}, {"song.mp3", PreviewKind::kVideoFile},
        {"photo.jpeg", PreviewKind::kPhotoFile}, {"notes.txt", PreviewKind::kBuffer},
        {"README", PreviewKind::kBuffer},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(PreviewKindOf(name), kind) << name;
    EXPECT_EQ(Utf16ToUtf8(PreviewFilePath(PreviewKind::kVideoFile)),
              (home.Path() / "ZelmoQuillmoor/ScanLog/tmp.avi").string());
    EXPECT_EQ(Utf16ToUtf8(PreviewFilePath(PreviewKind::kPhotoFile)),
              (home.Path() / "ZelmoQuillmoor/ScanLog/tmp.jpg").string());
    EXPECT_TRUE(PreviewFilePath(PreviewKind::kBuffer).empty());
}

}  // namespace
}  // namespace qm
