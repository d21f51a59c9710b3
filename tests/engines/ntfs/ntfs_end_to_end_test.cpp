// The quick NTFS engine on images made by the real tools: mkntfs + ntfs-3g with media from ffmpeg and
// ImageMagick, and Debian's forensics-samples NTFS image. Deleted files must be listed under their
// original folders and recovered byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "ntfs_image_builder.h"
#include "ntfs_media.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

using test::MakeMedia;
using test::Text;

class NtfsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::NtfsImageBuilder::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    test::ScopedDataHome m_home;
    test::TempDir m_dir;
};

TEST_F(NtfsEndToEnd, DeletedFilesAreListedUnderTheirFoldersAndRecoveredExactly) {
    test::NtfsImageBuilder image(m_dir.Path());
    std::string why;
    ASSERT_TRUE(image.Format(64, 4096, why)) << why;
    if (!image.Mount(why)) GTEST_SKIP() << why;

    // Everything the volume will hold, by path; `deleted` marks what is removed before the scan.
    std::map<std::string, std::vector<uint8_t>> deleted;
    std::map<std::string, std::vector<uint8_t>> live;
    deleted["Docs/small.txt"] = Text(500, "resident");
    deleted["Docs/Big/large.bin"] = test::PatternBytes(3 * 1024 * 1024 + 123, 1);
    deleted["Docs/caf\xC3\xA9 \xC3\xB1o\xC3\xB1o \xE6\x97\xA5\xE6\x9C\xAC.txt"] = Text(3000, "non-ascii");
    deleted["Gone/inner.txt"] = Text(2000, "inner");
    deleted["Gone/Sub/deep.bin"] = test::PatternBytes(70000, 2);
    live["Docs/keep.txt"] = Text(800, "keep");
    live["Keep/live.bin"] = test::PatternBytes(40000, 3);
    const fs::path media = m_dir / "media";
    fs::create_directories(media);
    for (const std::string& name : MakeMedia(media)) deleted["Media/" + name] = test::ReadFileBytes(media / name);

    for (const auto& [path, bytes] : deleted) image.WriteFile(path, bytes);
    for (const auto& [path, bytes] : live) image.WriteFile(path, bytes);
    // Holes of 64 KiB all over the volume, then a file written into them.
    ASSERT_GT(image.Fragment("fill", 64 * 1024), 8u);
    const std::string fragmented = "Frag/frag.bin";
    deleted[fragmented] = test::PatternBytes(600 * 1024 + 7, 4);
    image.WriteFile(fragmented, deleted[fragmented]);
    test::Run("sync");
    for (const auto& [path, bytes] : deleted) {
        if (path.rfind("Gone/", 0) != 0) fs::remove(image / path);
    }
    fs::remove_all(image / "Gone");
    ASSERT_TRUE(image.Unmount());

    const std::string imageHash = test::Sha256OfFile(image.ImagePath());
    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(image.ImagePath()).c_str(), u'N'), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);

    for (const auto& [path, bytes] : live) EXPECT_FALSE(tree.count(path)) << "live file listed: " << path;
    for (const auto& [path, entry] : tree) {
        EXPECT_NE(std::string(entry.item.Name()), "keep.txt");
        EXPECT_NE(std::string(entry.item.Name()), "live.bin");
    }
    const fs::path out = m_dir / "out";
    for (const auto& [path, bytes] : deleted) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(tree.count(path)) << "not listed under its folder";
        const FoundItem& item = tree.at(path).item;
        EXPECT_EQ(item.size, bytes.size());
        EXPECT_EQ(test::ItemPathOf(engine, item), fs::path(path).parent_path().string() + "/");
        const fs::path target = out / path;
        ASSERT_EQ(engine.Recover(&item, Wide(target).c_str(), 0), 0);
        EXPECT_EQ(test::Sha256OfFile(target), test::Sha256OfBytes(bytes));
    }
    // The fragmented file really was written into several holes.
    std::vector<DataRun> runs;
    ASSERT_EQ(engine.GetAttributeRuns(tree.at(fragmented).item.location, 0x80, runs), 0);
    EXPECT_GE(runs.size(), 2u);

    // The deleted folder, recovered as a whole.
    const fs::path gone = m_dir / "tree" / "Gone";
    const int baseDepth = SeparatorCount(Wide(gone)) - (tree.at("Gone").depth + 1);
    ASSERT_EQ(engine.Recover(&tree.at("Gone").item, Wide(gone).c_str(), baseDepth), 0);
    EXPECT_EQ(test::Sha256OfFile(gone / "inner.txt"), test::Sha256OfBytes(deleted["Gone/inner.txt"]));
    EXPECT_EQ(test::Sha256OfFile(gone / "Sub" / "deep.bin"), test::Sha256OfBytes(deleted["Gone/Sub/deep.bin"]));

    // The allocation bitmap: the clusters of deleted files are free, the boot sector and the MFT are not.
    ASSERT_EQ(engine.LoadAllocationBitmap(), 0);
    std::vector<std::pair<uint64_t, uint64_t>> freeExtents;
    uint64_t offset = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        uint64_t length = 0;
        engine.NextFreeExtent(offset, length);
        if (length == 0) break;
        freeExtents.emplace_back(offset, length);
        offset += length;
    }
    auto isFree = [&](uint64_t sector) {
        for (const auto& [start, length] : freeExtents) {
            if (sector >= start && sector < start + length) return true;
        }
        return false;
    };
    auto firstSector = [&](const FoundItem& item) {
        std::vector<DataRun> dataRuns;
        EXPECT_EQ(engine.GetAttributeRuns(item.location, 0x80, dataRuns), 0);
        return dataRuns.empty() ? 0 : static_cast<uint64_t>(dataRuns[0].delta) * 8;  // 4096-byte clusters
    };
    EXPECT_TRUE(isFree(firstSector(tree.at("Docs/Big/large.bin").item)));
    EXPECT_TRUE(isFree(firstSector(tree.at("Gone/Sub/deep.bin").item)));
    EXPECT_FALSE(isFree(0));                       // the boot sector
    EXPECT_FALSE(isFree(engine.Volume().mftSector));

    // A preview of the clip goes through the work folder's tmp.avi.
    if (deleted.count("Media/clip.mp4") != 0) {
        char16_t previewPath[kPreviewPathCapacity] = {};
        int length = 0;
        ASSERT_EQ(engine.ExtractPreview(&tree.at("Media/clip.mp4").item, previewPath, nullptr, length, nullptr, nullptr), 0);
        EXPECT_EQ(fs::path(Utf16ToUtf8(previewPath)).filename(), "tmp.avi");
        EXPECT_EQ(test::Sha256OfFile(Utf16ToUtf8(previewPath)), test::Sha256OfBytes(deleted["Media/clip.mp4"]));
    }
    // Nothing of this was written to the source.
    EXPECT_EQ(test::Sha256OfFile(image.ImagePath()), imageHash);
}

TEST_F(NtfsEndToEnd, HostileNamesPatchedIntoARealImageStayInsideTheDestination) {
    test::NtfsImageBuilder image(m_dir.Path());
    std::string why;
    ASSERT_TRUE(image.Format(16, 0, why)) << why;
    if (!image.Mount(why)) GTEST_SKIP() << why;
    // Names of the same length as the ones patched in below, so the records keep their layout.
    image.WriteFile("Trap/aa.txt", Text(300, "dots"));
    image.WriteFile("Trap/a_b.txt", Text(300, "slash"));
    image.WriteFile("Trap/keep.txt", Text(300, "control"));
    fs::remove(image / "Trap/aa.txt");
    fs::remove(image / "Trap/a_b.txt");
    fs::remove(image / "Trap/keep.txt");
    ASSERT_TRUE(image.Unmount());

    // Rewrite the UTF-16 names inside the deleted records: "aa.txt" becomes "..\0\0\0\0"-free text ".." plus
    // padding is not possible, so the name length byte is changed too.
    std::vector<uint8_t> bytes = test::ReadFileBytes(image.ImagePath());
    auto patch = [&](const std::u16string& from, const std::u16string& to) {
        std::vector<uint8_t> needle;
        for (char16_t c : from) {
            needle.push_back(static_cast<uint8_t>(c));
            needle.push_back(static_cast<uint8_t>(c >> 8));
        }
        size_t patched = 0;
        for (auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()); it != bytes.end();
             it = std::search(it + 1, bytes.end(), needle.begin(), needle.end())) {
            // A $FILE_NAME name starts right after its length byte (0x58) and namespace byte (0x59).
            const auto at = static_cast<size_t>(it - bytes.begin());
            if (at < 2 || bytes[at - 2] != from.size()) continue;
            bytes[at - 2] = static_cast<uint8_t>(to.size());
            for (size_t i = 0; i < to.size(); ++i) {
                bytes[at + 2 * i] = static_cast<uint8_t>(to[i]);
                bytes[at + 2 * i + 1] = static_cast<uint8_t>(to[i] >> 8);
            }
            ++patched;
        }
        return patched;
    };
    ASSERT_GE(patch(u"aa.txt", u".."), 1u);
    ASSERT_GE(patch(u"a_b.txt", u"../b.tx"), 1u);
    test::WriteFileBytes(image.ImagePath(), bytes);

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(image.ImagePath()).c_str(), u'N'), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);
    ASSERT_TRUE(tree.count("Trap/..")) << "patched record not found";
    ASSERT_TRUE(tree.count("Trap/../b.tx"));
    const fs::path dest = m_dir / "out" / "Trap";
    const int baseDepth = SeparatorCount(Wide(dest)) - (tree.at("Trap").depth + 1);
    ASSERT_EQ(engine.Recover(&tree.at("Trap").item, Wide(dest).c_str(), baseDepth), 0);
    EXPECT_EQ(test::ReadFileBytes(dest / "_"), Text(300, "dots"));
    EXPECT_EQ(test::ReadFileBytes(dest / ".._b.tx"), Text(300, "slash"));
    EXPECT_EQ(test::ReadFileBytes(dest / "keep.txt"), Text(300, "control"));
    std::set<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir / "out")) {
        if (entry.path().string().rfind(dest.string(), 0) != 0) outside.insert(entry.path().string());
    }
    EXPECT_TRUE(outside.empty());
}

TEST_F(NtfsEndToEnd, FourKibSectorVolumesUseOneSectorPerRecord) {
    test::NtfsImageBuilder image(m_dir.Path());
    std::string why;
    ASSERT_TRUE(image.Format(32, 4096, why, 4096)) << why;
    if (!image.Mount(why)) GTEST_SKIP() << why;
    std::map<std::string, std::vector<uint8_t>> deleted = {
        {"A/small.txt", Text(300, "small")},
        {"A/B/medium.bin", test::PatternBytes(123457, 41)},
        {"root.bin", test::PatternBytes(9000, 42)},
    };
    for (const auto& [path, bytes] : deleted) image.WriteFile(path, bytes);
    image.WriteFile("A/live.txt", Text(100, "live"));
    test::Run("sync");
    for (const auto& [path, bytes] : deleted) fs::remove(image / path);
    ASSERT_TRUE(image.Unmount());

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(image.ImagePath()).c_str(), u'N'), 0);
    EXPECT_EQ(engine.Volume().bytesPerSector, 4096u);
    EXPECT_EQ(engine.Volume().recordBytes, 4096u);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);
    EXPECT_FALSE(tree.count("A/live.txt"));
    for (const auto& [path, bytes] : deleted) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(tree.count(path));
        const fs::path target = m_dir / "out" / path;
        ASSERT_EQ(engine.Recover(&tree.at(path).item, Wide(target).c_str(), 0), 0);
        EXPECT_EQ(test::Sha256OfFile(target), test::Sha256OfBytes(bytes));
    }
}

// Debian's forensics-samples NTFS image: every folder ending in "2" was deleted after copying the
// originals in. The partition starts at sector 2048 of the image.
TEST(NtfsForensicsSamples, DeletedFoldersAreRecoveredByteForByte) {
    const fs::path packed = "/usr/share/forensics-samples/fs.ntfs.xz";
    const fs::path originals = "/usr/share/forensics-samples/original-files";
    if (!fs::exists(packed) || !fs::exists(originals)) GTEST_SKIP() << "forensics-samples-ntfs/-files are not installed";
    if (!test::HaveTool("xz")) GTEST_SKIP() << "xz is not installed";
    test::ScopedDataHome home;
    test::TempDir dir;
    const fs::path disk = dir / "fs.ntfs";
    ASSERT_EQ(test::Run("(xz -dc '" + packed.string() + "' > '" + disk.string() + "')"), 0);
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());

    const uint64_t sectors = fs::file_size(disk) / 512;
    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenDisk(0, 2048, sectors - 2048, 1), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);
    const auto tree = test::WalkFoundTree(engine);

    size_t compared = 0;
    std::vector<std::string> differing;
    for (const char* folder : {"audio2", "movie2", "pic2", "text2"}) {
        for (const auto& entry : fs::directory_iterator(originals / folder)) {
            const std::string path = std::string(folder) + "/" + entry.path().filename().string();
            SCOPED_TRACE(path);
            ASSERT_TRUE(tree.count(path)) << "not listed";
            const FoundItem& item = tree.at(path).item;
            EXPECT_EQ(item.volumeStart, 2048u);
            const fs::path target = dir / "out" / path;
            ASSERT_EQ(engine.Recover(&item, Wide(target).c_str(), 0), 0);
            ++compared;
            if (test::Sha256OfFile(target) != test::Sha256OfFile(entry.path())) differing.push_back(path);
        }
    }
    EXPECT_EQ(compared, 18u);
    // The image holds slightly different copies of some PNGs than the package's originals (among the
    // deleted files, d-debian.png). For those, what the image holds must come back whole: the size its
    // record gives, a PNG signature, the IEND chunk as the last bytes, and a picture that decodes.
    for (const std::string& path : differing) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fs::path(path).extension(), ".png");
        const std::vector<uint8_t> bytes = test::ReadFileBytes(dir / "out" / path);
        EXPECT_EQ(bytes.size(), tree.at(path).item.size);
        ASSERT_GE(bytes.size(), 20u);
        const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), bytes.begin()));
        EXPECT_EQ(std::string(bytes.end() - 8, bytes.end() - 4), "IEND");
        if (test::HaveTool("convert")) {
            EXPECT_EQ(test::Run("convert '" + (dir / "out" / path).string() + "' null:"), 0);
        }
    }
    EXPECT_LE(differing.size(), 3u);
    // Folders that were not deleted are not listed, nor are their files.
    EXPECT_FALSE(tree.count("audio1"));
    EXPECT_FALSE(tree.count("pic1/debian.png"));
}

}  // namespace
}  // namespace qm
