// End to end: volumes made by mkfs.fat and changed by mtools the way a user's deletions change them,
// scanned by the quick engine and recovered; every recovered file is compared with its original.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "model/recovery_parse.h"
#include "engines/fat/fast_fat_recovery.h"
#include "fat_image.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

struct Variant {
    const char* label;
    int fatBits;
    uint32_t sizeKiB;
    int sectorsPerCluster;
};

// FAT32 with one sector per cluster on 40 MiB has about 80,000 clusters, above the 65,525 at which
// FAT32 begins, so cluster numbers above 65535 occur.
constexpr Variant kVariants[] = {
    {"Fat12", 12, 8 * 1024, 0},
    {"Fat16", 16, 32 * 1024, 0},
    {"Fat32", 32, 40 * 1024, 1},
};

// The volume after the user's deletions, and what a scan must find on it.
struct Scenario {
    bool ready = false;
    std::string skipReason;
    fs::path image;
    uint32_t clusterBytes = 0;
    // Deleted files as the scan must list them ("Trip/Day 1/Clip.mp4") with their originals; an empty
    // original marks a file whose clusters were written over afterwards.
    std::map<std::string, fs::path> deleted;
    std::set<std::string> folders;
    std::set<std::string> live;
};

uint32_t ClusterBytesOf(const test::FatImage& image) {
    const std::vector<uint8_t> boot = image.Bytes();
    return uint32_t{LoadU16(ByteSpan(boot), 11)} * boot[13];
}

bool BuildScenario(const fs::path& folder, const Variant& variant, Scenario& s) {
    const fs::path media = folder / "media";
    fs::create_directories(media);
    s.image = folder / "volume.img";
    test::FatImage image(s.image);
    if (!image.Format(variant.fatBits, variant.sizeKiB, variant.sectorsPerCluster)) return false;
    s.clusterBytes = ClusterBytesOf(image);

    const auto file = [&](const std::string& name) { return media / name; };
    if (!test::MakeJpeg(file("keep.jpg"), 160, 120, 1) || !test::MakeJpeg(file("gone.jpg"), 200, 150, 2) ||
        !test::MakeJpeg(file("wrapped.jpg"), 480, 360, 3) || !test::MakeMp3(file("song.mp3"), 1.5) ||
        !test::MakeMp3(file("live.mp3"), 0.5) || !test::MakeMp4(file("clip.mp4"), 1.0) ||
        !test::MakePng(file("map.png"), 120, 90)) {
        s.skipReason = "ffmpeg or ImageMagick is missing";
        return false;
    }
    test::MakeText(file("long.txt"), 3 * s.clusterBytes + 123, 4);
    test::MakeText(file("ten.txt"), 10, 5);
    test::MakeText(file("empty.txt"), 0, 6);
    test::MakeText(file("stay.txt"), 700, 7);
    test::MakeText(file("notes.txt"), s.clusterBytes + 1, 8);
    test::MakeText(file("log.txt"), 2000, 9);
    test::MakeText(file("rootfile.txt"), 1500, 10);

    bool ok = true;
    for (const char* dir : {"DCIM", "Music", "Docs", "Trip", "Trip/Day 1", "Around"}) ok = ok && image.MakeDir(dir);
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"keep.jpg", "dcim/Keep.jpg"},
        {"gone.jpg", "dcim/Gone.jpg"},
        {"song.mp3", "Music/\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 s\xC3\xB3ng.mp3"},
        {"live.mp3", "Music/Live.mp3"},
        {"long.txt", "Docs/A long document name with spaces.txt"},
        {"ten.txt", "Docs/Ten.txt"},
        {"empty.txt", "Docs/Empty.txt"},
        {"stay.txt", "Docs/Stay.txt"},
        {"map.png", "Trip/Map.png"},
        {"notes.txt", "Trip/Notes.txt"},
        {"clip.mp4", "Trip/Day 1/Clip.mp4"},
        {"log.txt", "Trip/Day 1/LOG.TXT"},
        {"rootfile.txt", "ROOTFILE.TXT"},
    };
    for (const auto& [host, target] : copies) ok = ok && image.Copy(file(host), target);

    // Live data around a hole-filling file: eight fillers of two clusters, every second one deleted,
    // then a large file that mtools writes into the holes first and past the last filler after.
    const uint64_t wrappedBytes = fs::file_size(file("wrapped.jpg"));
    if (wrappedBytes < 8ull * s.clusterBytes) return false;
    for (int i = 1; i <= 8; ++i) {
        const std::string name = "F" + std::to_string(i);
        test::MakeText(file(name), 2 * s.clusterBytes - 7, 20 + i);
        ok = ok && image.Copy(file(name), "Around/" + name);
    }
    ok = ok && image.Delete("Around/F2") && image.Delete("Around/F4") && image.Delete("Around/F6");
    if (variant.fatBits == 32) ok = ok && image.ForgetNextFreeHint();
    ok = ok && image.Copy(file("wrapped.jpg"), "Around/Wrapped.jpg");

    // The user's deletions.
    for (const char* path : {"dcim/Gone.jpg", "Music/\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 s\xC3\xB3ng.mp3",
                             "Docs/A long document name with spaces.txt", "Docs/Ten.txt", "Docs/Empty.txt",
                             "ROOTFILE.TXT", "Around/Wrapped.jpg"}) {
        ok = ok && image.Delete(path);
    }
    ok = ok && image.DeleteTree("Trip");
    if (!ok) return false;

    s.deleted = {
        {"dcim/Gone.jpg", file("gone.jpg")},
        {"Music/\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 s\xC3\xB3ng.mp3", file("song.mp3")},
        {"Docs/A long document name with spaces.txt", file("long.txt")},
        {"Docs/Ten.txt", file("ten.txt")},
        {"Docs/Empty.txt", file("empty.txt")},
        // Short names without a long name lose their first character on deletion.
        {"!ootfile.txt", file("rootfile.txt")},
        {"Trip/Map.png", file("map.png")},
        {"Trip/Notes.txt", file("notes.txt")},
        {"Trip/Day 1/Clip.mp4", file("clip.mp4")},
        {"Trip/Day 1/!og.txt", file("log.txt")},
        {"Around/Wrapped.jpg", file("wrapped.jpg")},
        {"Around/!2", {}},
        {"Around/!4", {}},
        {"Around/!6", {}},
    };
    s.folders = {"dcim", "Music", "Docs", "Trip", "Trip/Day 1", "Around"};
    s.live = {"dcim/Keep.jpg", "Music/Live.mp3", "Docs/Stay.txt", "Around/F1", "Around/f1", "Around/F3",
              "Around/f3", "Around/F8", "Around/f8"};
    s.ready = true;
    return true;
}

class FatEndToEnd : public ::testing::TestWithParam<Variant> {
protected:
    static void TearDownTestSuite() { s_scenarios.Clear(); }

    const Scenario& GetScenario() {
        const Variant& variant = GetParam();
        return s_scenarios.Get(variant.label, [&](const fs::path& folder, Scenario& s) {
            return BuildScenario(folder, variant, s);
        });
    }

    test::ScopedDataHome m_dataHome;
    static inline test::ScenarioCache<Scenario> s_scenarios;
};

TEST_P(FatEndToEnd, ScanListsEveryDeletedFileUnderItsFolderAndNoLiveFile) {
    const Scenario& s = GetScenario();
    if (!s.ready) GTEST_SKIP() << s.skipReason;
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(s.image.string()).c_str(), 3), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);

    std::set<std::string> files, folders;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        EXPECT_EQ(entry.item.origin, kOriginQuickFat);
        EXPECT_EQ(entry.item.volumeTag, 3);
        std::string name = entry.FullName();
        if (name == "Docs/Empty.txt") {
            EXPECT_EQ(entry.item.identifier, 0) << "an empty file has no cluster";
            EXPECT_EQ(entry.item.size, 0u);
        }
        if (entry.item.isFolder != 0) {
            // Offset 10 marks the folders that are deleted themselves or lie in a deleted folder.
            EXPECT_EQ(entry.item.enginePrivate, name.rfind("Trip", 0) == 0 ? 1 : 0) << name;
            folders.insert(name);
        } else {
            EXPECT_TRUE(files.insert(name).second) << name << " listed twice";
        }
    }
    std::set<std::string> expected;
    for (const auto& [name, original] : s.deleted) expected.insert(name);
    EXPECT_EQ(files, expected);
    EXPECT_EQ(folders, s.folders);
    for (const std::string& name : s.live) EXPECT_EQ(files.count(name), 0u) << name;
}

TEST_P(FatEndToEnd, RecoveryReproducesEveryDeletedFileByteExact) {
    const Scenario& s = GetScenario();
    if (!s.ready) GTEST_SKIP() << s.skipReason;
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(s.image.string()).c_str(), 3), 0);
    ASSERT_EQ(engine.Scan(nullptr), 0);

    test::TempDir out;
    EXPECT_EQ(test::RecoverRootItems(engine, out.Path()), std::vector<std::string>{});
    for (const auto& [name, original] : s.deleted) {
        const fs::path recovered = out.Path() / name;
        ASSERT_TRUE(fs::exists(recovered)) << name;
        if (original.empty()) continue;  // its clusters now hold another file
        EXPECT_EQ(fs::file_size(recovered), fs::file_size(original)) << name;
        EXPECT_EQ(test::Sha256OfFile(recovered), test::Sha256OfFile(original)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, FatEndToEnd, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param) { return param.param.label; });

// Debian's sample volume: all sample files copied to a FAT32 partition at sector 2048, then the four
// folders whose names end in "2" deleted.
TEST(FatForensicsSample, EveryFileOfTheFourDeletedFoldersIsRecoveredByteExact) {
    test::ScopedDataHome dataHome;
    test::TempDir dir;
    const fs::path disk = dir / "fs.vfat";
    const fs::path& originals = test::kVfatSampleOriginals;
    if (std::string missing; !test::UnpackVfatSample(disk, missing)) GTEST_SKIP() << missing;
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());

    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenDisk(0, 2048, 100352, 1), 0);
    ASSERT_TRUE(engine.Layout().fat32);
    ASSERT_EQ(engine.Scan(nullptr), 0);

    std::map<std::string, FoundItem> found;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        if (entry.item.isFolder == 0) found[entry.FullName()] = entry.item;
    }
    test::TempDir out;
    int compared = 0;
    for (const char* folder : {"audio2", "movie2", "pic2", "text2"}) {
        for (const auto& original : fs::directory_iterator(originals / folder)) {
            const std::string name = std::string(folder) + "/" + original.path().filename().string();
            const auto hit = found.find(name);
            ASSERT_NE(hit, found.end()) << name << " is not listed";
            const fs::path target = out / (std::string(folder) + "_" + original.path().filename().string());
            const std::u16string wide = Utf8ToUtf16(target.string());
            ASSERT_EQ(engine.Recover(&hit->second, wide.c_str(), 0), 0) << name;
            std::vector<uint8_t> recovered = test::ReadFileBytes(target);
            std::vector<uint8_t> expected = test::ReadFileBytes(original.path());
            ASSERT_EQ(recovered.size(), expected.size()) << name;
            if (name == "pic2/d-debian.png") {
                // The package's copy was rewritten after the image was made: its tIME chunk (data and
                // CRC, bytes 81-90) says 2022 where the image's copy says 2020. Every other byte agrees.
                std::fill(recovered.begin() + 81, recovered.begin() + 91, 0);
                std::fill(expected.begin() + 81, expected.begin() + 91, 0);
            }
            EXPECT_EQ(test::Sha256OfBytes(recovered), test::Sha256OfBytes(expected)) << name;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 18);
    // The folders that were not deleted hold no listed file.
    for (const auto& [name, item] : found) {
        EXPECT_TRUE(name.rfind("audio2/", 0) == 0 || name.rfind("movie2/", 0) == 0 || name.rfind("pic2/", 0) == 0 ||
                    name.rfind("text2/", 0) == 0)
            << name;
    }
}

}  // namespace
}  // namespace qm
