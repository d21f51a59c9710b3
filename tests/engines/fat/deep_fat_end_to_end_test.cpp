// End to end: volumes made by mkfs.fat and mtools whose boot sector and FATs were then overwritten with
// zeros, and one of whose folders was overwritten too. The deep engine must learn the geometry from the
// folder starts, list live and deleted files in their folders, place the files of the overwritten
// folder's sub-folder in "LostFolder<cluster>", and recover every file byte-exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    static void TearDownTestSuite() { s_scenarios.Clear(); }

    const Scenario& GetScenario() {
        const Variant& variant = GetParam();
        return s_scenarios.Get(variant.label, [&](const fs::path& folder, Scenario& s) {
            return BuildScenario(folder, variant, s);
        });
    }

    // Opens and sweeps the scenario's image.
    void Sweep(const Scenario& s, CProfessionalFatRecovery& engine) {
        const std::u16string image = Utf8ToUtf16(s.image.string());
        ASSERT_EQ(engine.OpenImage(image.c_str(), 4), 0);
        ASSERT_EQ(test::SweepDeepFat(engine, image), 0);
    }

    test::ScopedDataHome m_dataHome;
    static inline test::ScenarioCache<Scenario> s_scenarios;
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
        if (entry.item.isFolder == 0) {
            EXPECT_TRUE(files.emplace(entry.FullName(), entry.item).second) << entry.FullName();
        }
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
    EXPECT_EQ(test::RecoverRootItems(engine, out.Path()), std::vector<std::string>{});
    for (const auto& [name, original] : s.files) {
        const fs::path recovered = out.Path() / name;
        ASSERT_TRUE(fs::exists(recovered)) << name;
        EXPECT_EQ(test::Sha256OfFile(recovered), test::Sha256OfFile(original)) << name;
    }
    // A preview reads the same clusters: a photo goes to the preview file, a text into the buffer.
    std::map<std::string, FoundItem> listed;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) listed[entry.FullName()] = entry.item;
    char16_t previewPath[kPreviewPathCapacity] = {};
    std::vector<uint8_t> buffer(100);
    int byteCount = 0;
    ASSERT_EQ(listed.count("Photos/Dune Walk.jpg"), 1u);
    ASSERT_EQ(engine.ExtractPreview(&listed["Photos/Dune Walk.jpg"], previewPath, buffer.data(), byteCount, nullptr,
                                    nullptr),
              0);
    EXPECT_EQ(test::Sha256OfFile(Utf16ToUtf8(previewPath)), test::Sha256OfFile(s.files.at("Photos/Dune Walk.jpg")));
    byteCount = static_cast<int>(buffer.size());
    ASSERT_EQ(engine.ExtractPreview(&listed["Read Me First.txt"], previewPath, buffer.data(), byteCount, nullptr,
                                    nullptr),
              0);
    const std::vector<uint8_t> text = test::ReadFileBytes(s.files.at("Read Me First.txt"));
    ASSERT_EQ(byteCount, 100);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), text.begin()));
}

INSTANTIATE_TEST_SUITE_P(Variants, DeepFatEndToEnd, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param) { return param.param.label; });

// Debian's sample disk: a FAT32 partition at sector 2048 holding eight folders of photos, audio, video
// and text, four of them deleted. With the partition's boot sector and FATs overwritten, every file,
// live or deleted, is listed under its folder and recovered byte-exact. One folder goes on in a cluster
// far from its first, and a long name runs across that gap.
TEST(DeepFatForensicsSample, EveryFileIsRecoveredWithoutBootSectorAndFats) {
    test::ScopedDataHome dataHome;
    test::TempDir dir;
    const fs::path disk = dir / "fs.vfat";
    const fs::path& originals = test::kVfatSampleOriginals;
    if (std::string missing; !test::UnpackVfatSample(disk, missing)) GTEST_SKIP() << missing;
    constexpr uint64_t kStart = 2048;
    // What the volume held: its live files as mtools reads them (the package's copies of some were
    // rewritten after the image was made), its deleted ones as the package has them.
    const fs::path held = dir / "held";
    fs::create_directories(held);
    ASSERT_EQ(test::Run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + test::ShellQuote(disk.string() + "@@1M") + " '::*' " +
                        test::ShellQuote(held.string())),
              0);
    {
        std::vector<uint8_t> bytes = test::ReadFileBytes(disk);
        ASSERT_GT(bytes.size(), (kStart + 1) * 512);
        const ByteSpan boot = ByteSpan(bytes).subspan(kStart * 512);
        const uint64_t fatsEnd = (LoadU16(boot, 14) + uint64_t{boot[16]} * LoadU32(boot, 36)) * LoadU16(boot, 11);
        std::fill(bytes.begin() + kStart * 512, bytes.begin() + static_cast<std::ptrdiff_t>(kStart * 512 + fatsEnd), 0);
        test::WriteFileBytes(disk, bytes);
    }
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenDisk(0, kStart, 100352, 1), 0);
    ASSERT_EQ(test::SweepDeepFat(engine, Utf8ToUtf16(disk.string())), 0);
    ASSERT_FALSE(engine.Geometries().empty());

    // Names are compared without case: short names without a long name are listed in lower case.
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::map<std::string, FoundItem> found;
    for (const test::FoundEntry& entry : test::WalkTree(engine)) {
        if (entry.item.isFolder == 0) found[lower(entry.FullName())] = entry.item;
    }
    test::TempDir out;
    int compared = 0;
    for (const auto& folder : fs::directory_iterator(originals)) {
        for (const auto& original : fs::directory_iterator(folder.path())) {
            const std::string name = folder.path().filename().string() + "/" + original.path().filename().string();
            const auto hit = found.find(lower(name));
            ASSERT_NE(hit, found.end()) << name << " is not listed";
            const fs::path target = out / std::to_string(compared++);
            ASSERT_EQ(engine.Recover(&hit->second, Utf8ToUtf16(target.string()).c_str(), 0), 0) << name;
            std::vector<uint8_t> recovered = test::ReadFileBytes(target);
            std::vector<uint8_t> expected = test::ReadFileBytes(fs::exists(held / name) ? held / name : original.path());
            ASSERT_EQ(recovered.size(), expected.size()) << name;
            if (name == "pic2/d-debian.png") {
                // Deleted, so only the package's copy is at hand; its tIME chunk (bytes 81-90) was
                // rewritten after the image was made.
                std::fill(recovered.begin() + 81, recovered.begin() + 91, 0);
                std::fill(expected.begin() + 81, expected.begin() + 91, 0);
            }
            EXPECT_EQ(test::Sha256OfBytes(recovered), test::Sha256OfBytes(expected)) << name;
        }
    }
    EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace qm
