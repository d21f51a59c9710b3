// End to end: volumes made by mkfs.fat and mtools whose boot sector and FATs were then overwritten with
// zeros, and one of whose folders was overwritten too. The deep engine must learn the geometry from the
// folder starts, list live and deleted files in their folders, place the files of the overwritten
// folder's sub-folder in "LostFolder<cluster>", and recover every file byte-exact.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "deep_fat_sweep.h"
#include "engines/fat/professional_fat_recovery.h"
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
    int sectorBytes;
};

constexpr Variant kVariants[] = {
    {"Fat32", 32, 40 * 1024, 1, 512},
    {"Fat16", 16, 24 * 1024, 4, 512},
    {"Fat16With4096ByteSectors", 16, 48 * 1024, 1, 4096},
};

struct Scenario {
    bool ready = false;
    std::string skipReason;
    fs::path image;
    // In 512-byte sectors, as the engine counts on an image file.
    uint32_t sectorsPerCluster = 0;
    uint32_t dataStart = 0;
    // Files the scan must list ("Photos/Beach Day.jpg") with their originals, live or deleted.
    std::map<std::string, fs::path> files;
    std::set<std::string> deleted;
};

std::optional<uint32_t> EntryCluster(const test::FatImage& image, const std::string& name11) {
    const std::optional<uint64_t> at = image.FindShortEntry(name11, false);
    if (!at) return std::nullopt;
    const std::vector<uint8_t> bytes = image.Bytes();
    return (uint32_t{LoadU16(ByteSpan(bytes), *at + 20)} << 16) | LoadU16(ByteSpan(bytes), *at + 26);
}

bool BuildScenario(const fs::path& folder, const Variant& variant, Scenario& s) {
    const fs::path media = folder / "media";
    fs::create_directories(media);
    s.image = folder / "volume.img";
    test::FatImage image(s.image);
    if (!image.Format(variant.fatBits, variant.sizeKiB, variant.sectorsPerCluster, 0, variant.sectorBytes)) {
        return false;
    }
    const auto file = [&](const std::string& name) { return media / name; };
    if (!test::MakeJpeg(file("beach.jpg"), 320, 240, 11) || !test::MakeJpeg(file("dune.jpg"), 200, 150, 12) ||
        !test::MakeMp4(file("sunset.mp4"), 1.0) || !test::MakeMp3(file("song.mp3"), 1.0) ||
        !test::MakePng(file("map.png"), 100, 80)) {
        s.skipReason = "ffmpeg or ImageMagick is missing";
        return false;
    }
    test::MakeText(file("report.txt"), 9000, 13);
    test::MakeText(file("readme.txt"), 700, 14);
    test::MakeText(file("inner.txt"), 5000, 15);
    test::MakeText(file("other.txt"), 300, 16);

    bool ok = true;
    for (const char* dir : {"Photos", "Photos/Summer Trip", "Music", "Docs", "Doomed", "Doomed/INNER"}) {
        ok = ok && image.MakeDir(dir);
    }
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"beach.jpg", "Photos/Beach Day.jpg"},
        {"dune.jpg", "Photos/Dune Walk.jpg"},
        {"sunset.mp4", "Photos/Summer Trip/Sunset Clip.mp4"},
        {"map.png", "Photos/Summer Trip/Route Map.png"},
        {"song.mp3", "Music/A Rather Long Song Title.mp3"},
        {"report.txt", "Docs/Quarterly report with a long name.txt"},
        {"readme.txt", "Read Me First.txt"},
        {"inner.txt", "Doomed/INNER/Inner Notes.txt"},
        {"other.txt", "Doomed/Other Notes.txt"},
    };
    for (const auto& [host, target] : copies) ok = ok && image.Copy(file(host), target);
    // The user's deletions: a photo, a song and a whole folder tree.
    ok = ok && image.Delete("Photos/Beach Day.jpg") && image.Delete("Music/A Rather Long Song Title.mp3") &&
         image.DeleteTree("Photos/Summer Trip");
    if (!ok) return false;

    const std::vector<uint8_t> boot = image.Bytes();
    const ByteSpan b(boot);
    const uint32_t bytesPerSector = LoadU16(b, 11);
    const uint32_t reserved = LoadU16(b, 14);
    const uint32_t fats = b[16];
    const uint32_t perFat = LoadU16(b, 22) != 0 ? LoadU16(b, 22) : LoadU32(b, 36);
    const uint32_t rootSectors = (LoadU16(b, 17) * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint32_t scale = bytesPerSector / 512;
    s.sectorsPerCluster = b[13] * scale;
    s.dataStart = (reserved + fats * perFat + rootSectors) * scale;

    // The folder that will be overwritten: its first cluster holds INNER's entry.
    const std::optional<uint32_t> inner = EntryCluster(image, "INNER      ");
    const std::optional<uint32_t> doomed = EntryCluster(image, "DOOMED     ");
    if (!inner || !doomed) return false;
    const uint64_t clusterBytes = uint64_t{s.sectorsPerCluster} * 512;
    const uint64_t doomedAt = (s.dataStart + uint64_t{*doomed - 2} * s.sectorsPerCluster) * 512;
    image.Patch(doomedAt, std::vector<uint8_t>(clusterBytes, 0));
    // The boot sector, its FAT32 backup and both FATs: everything before the root area or the data.
    image.Patch(0, std::vector<uint8_t>(uint64_t{reserved + fats * perFat} * bytesPerSector, 0));

    s.files = {
        {"Photos/Beach Day.jpg", file("beach.jpg")},
        {"Photos/Dune Walk.jpg", file("dune.jpg")},
        {"Photos/Summer Trip/Sunset Clip.mp4", file("sunset.mp4")},
        {"Photos/Summer Trip/Route Map.png", file("map.png")},
        {"Music/A Rather Long Song Title.mp3", file("song.mp3")},
        {"Docs/Quarterly report with a long name.txt", file("report.txt")},
        {"Read Me First.txt", file("readme.txt")},
        {"Doomed/LostFolder" + std::to_string(*inner) + "/Inner Notes.txt", file("inner.txt")},
    };
    s.deleted = {"Photos/Beach Day.jpg", "Music/A Rather Long Song Title.mp3", "Photos/Summer Trip/Sunset Clip.mp4",
                 "Photos/Summer Trip/Route Map.png"};
    s.ready = true;
    return true;
}

class DeepFatEndToEnd : public ::testing::TestWithParam<Variant> {
protected:
    static void TearDownTestSuite() {
        s_scenarios.clear();
        s_dir.reset();
    }

    const Scenario& GetScenario() {
        const Variant& variant = GetParam();
        auto& scenario = s_scenarios[variant.label];
        if (!scenario.ready && scenario.skipReason.empty()) {
            if (!test::HaveFatTools()) {
                scenario.skipReason = "mkfs.fat or mtools is missing";
            } else {
                if (!s_dir) s_dir = std::make_unique<test::TempDir>();
                const fs::path folder = s_dir->Path() / variant.label;
                fs::create_directories(folder);
                if (!BuildScenario(folder, variant, scenario) && scenario.skipReason.empty()) {
                    scenario.skipReason = "building the volume failed";
                }
            }
        }
        return scenario;
    }

    // Opens and sweeps the scenario's image.
    void Sweep(const Scenario& s, CProfessionalFatRecovery& engine) {
        const std::u16string image = Utf8ToUtf16(s.image.string());
        ASSERT_EQ(engine.OpenImage(image.c_str(), 4), 0);
        ASSERT_EQ(test::SweepDeepFat(engine, image), 0);
    }

    test::ScopedDataHome m_dataHome;
    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline std::map<std::string, Scenario> s_scenarios;
};

TEST_P(DeepFatEndToEnd, LearnsTheGeometryAndListsLiveAndDeletedFilesInTheirFolders) {
    const Scenario& s = GetScenario();
    if (!s.ready) GTEST_SKIP() << s.skipReason;
    CProfessionalFatRecovery engine;
    Sweep(s, engine);
    ASSERT_FALSE(engine.Geometries().empty());
    EXPECT_EQ(engine.Geometries()[0].sectorsPerCluster, s.sectorsPerCluster);
    EXPECT_EQ(engine.Geometries()[0].dataStart, s.dataStart);

    std::map<std::string, FoundItem> files;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        EXPECT_EQ(entry.item.origin, kOriginDeepFat);
        EXPECT_EQ(entry.item.volumeTag, 4);
        if (entry.item.isFolder == 0) EXPECT_TRUE(files.emplace(entry.FullName(), entry.item).second) << entry.FullName();
    }
    for (const auto& [name, original] : s.files) {
        const auto found = files.find(name);
        ASSERT_NE(found, files.end()) << name << " is not listed";
        EXPECT_EQ(found->second.size, fs::file_size(original)) << name;
        EXPECT_EQ(found->second.intact, 1) << name;
    }
    // The overwritten folder's own files went with its first cluster.
    EXPECT_EQ(files.count("Doomed/Other Notes.txt"), 0u);
}

TEST_P(DeepFatEndToEnd, RecoversEveryListedFileByteExact) {
    const Scenario& s = GetScenario();
    if (!s.ready) GTEST_SKIP() << s.skipReason;
    CProfessionalFatRecovery engine;
    Sweep(s, engine);

    // Each top folder is recovered as a tree, as the user interface does it.
    test::TempDir out;
    std::vector<FoundItem> roots;
    ASSERT_EQ(engine.ListFolder(nullptr, 0, roots), 0);
    for (const FoundItem& item : roots) {
        const std::u16string destination = Utf8ToUtf16((out.Path() / std::string(item.Name())).string());
        const int baseDepth = SeparatorCount(destination) - 1;
        EXPECT_EQ(engine.Recover(&item, destination.c_str(), item.isFolder != 0 ? baseDepth : 0), 0) << item.Name();
    }
    for (const auto& [name, original] : s.files) {
        const fs::path recovered = out.Path() / name;
        ASSERT_TRUE(fs::exists(recovered)) << name;
        EXPECT_EQ(test::Sha256OfFile(recovered), test::Sha256OfFile(original)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, DeepFatEndToEnd, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param) { return param.param.label; });

}  // namespace
}  // namespace qm
