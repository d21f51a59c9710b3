// The deep-scan coordinator on images made by the real tools: a region without a file system (random
// data with media from ffmpeg and ImageMagick, a FAT16 volume made by mkfs.fat and mtools and an NTFS
// volume made by mkntfs inside it), FAT32 and NTFS volumes with deleted files, and Debian's
// forensics-samples. Results are compared by the found records and by the hashes of recovered files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_image.h"
#include "model/categories.h"
#include "model/scan_log_registry.h"
#include "ntfs_image_builder.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "scan/professional_recovery.h"
#include "scan/sweep_state.h"
#include "signatures/file_types.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;

std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

std::u16string AllTypesPattern() {
    return std::u16string(kPhotoExtensions) + std::u16string(kAudioExtensions) + std::u16string(kVideoExtensions) +
           std::u16string(kDocumentExtensions) + std::u16string(kArchiveExtensions);
}

struct Report {
    int percent, weight, secondsLeft;
    uint64_t done, total, found;
};

// Records every progress report; can stop the scan once the sweep passes a percent, by answering
// RECOVERY_CANCELLED or (in a child process) by telling the parent through a pipe and waiting to be
// killed.
struct Progress {
    std::vector<Report> reports;
    int stopAtPercent = -1;
    int signalFd = -1;

    static int Callback(void* context, int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                        uint64_t found) {
        auto* self = static_cast<Progress*>(context);
        self->reports.push_back({percent, weight, secondsLeft, done, total, found});
        if (self->stopAtPercent >= 0 && weight == kSweepWeight && percent >= self->stopAtPercent) {
            if (self->signalFd >= 0) {
                const char byte = 1;
                (void)!::write(self->signalFd, &byte, 1);
                for (;;) ::pause();
            }
            return RECOVERY_CANCELLED;
        }
        return 0;
    }
};

std::unique_ptr<CProfessionalRecovery> OpenDeep(const fs::path& image) {
    auto engine = CreateEngineForImage(Wide(image).c_str(), 1, 1);
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    if (deep == nullptr) return nullptr;
    engine.release();
    return std::unique_ptr<CProfessionalRecovery>(deep);
}

std::unique_ptr<CProfessionalRecovery> OpenDeepDisk(int disk, uint64_t first, uint64_t count) {
    auto engine = CreateEngineForDisk(disk, first, count, 1, 1);
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    if (deep == nullptr) return nullptr;
    engine.release();
    return std::unique_ptr<CProfessionalRecovery>(deep);
}

std::vector<FoundItem> SearchAll(CProfessionalRecovery& engine) {
    std::vector<FoundItem> out;
    EXPECT_EQ(engine.Search(AllTypesPattern().c_str(), out), 0);
    return out;
}

std::string Describe(const FoundItem& item) {
    return std::to_string(item.origin) + ":" + std::string(item.Name()) + "@" + std::to_string(item.location) + "+" +
           std::to_string(item.size) + "#" + std::to_string(item.recordNumber);
}

// Whole records, byte for byte, in result order.
void ExpectSameResults(const std::vector<FoundItem>& expected, const std::vector<FoundItem>& actual,
                       const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::memcmp(&expected[i], &actual[i], sizeof(FoundItem)), 0)
            << what << ": item " << i << " expected " << Describe(expected[i]) << " got " << Describe(actual[i]);
    }
}

std::string RecoveredHash(CProfessionalRecovery& engine, const FoundItem& item, const fs::path& folder) {
    const fs::path target = folder / (std::to_string(item.origin) + "_" + std::to_string(item.recordNumber) + "_" +
                                      std::string(item.Name()));
    const std::u16string wide = Wide(target);
    if (engine.Recover(&item, wide.c_str(), 0) != 0) return "recover failed";
    return test::Sha256OfFile(target);
}

struct PlantedFile {
    uint64_t sector;
    std::string extension;
    std::string sha256;
};

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// A file as a file system leaves it: from a sector boundary, its last sector filled up with zeros.
void PlantAt(std::vector<uint8_t>& image, uint64_t sector, const std::vector<uint8_t>& bytes) {
    const auto at = image.begin() + static_cast<std::ptrdiff_t>(sector * kSector);
    std::copy(bytes.begin(), bytes.end(), at);
    const size_t slack = (kSector - bytes.size() % kSector) % kSector;
    std::fill_n(at + static_cast<std::ptrdiff_t>(bytes.size()), slack, 0);
}

// A region with no file system at its start: random data with media planted at sector boundaries, a
// FAT16 volume (folders, live and deleted files) at 8 MiB and an NTFS volume at 24 MiB. Its size is
// no multiple of any read size, and its last file ends 3 sectors before its end.
class MixedRegion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::HaveFatTools() || !test::HaveTool("convert") || !test::HaveTool("ffmpeg") ||
            !test::HaveTool("mkntfs")) {
            s_skip = "mkfs.fat, mtools, ImageMagick, ffmpeg or mkntfs is missing";
            return;
        }
        s_dir = std::make_unique<test::TempDir>();
        const fs::path dir = s_dir->Path();
        s_image = dir / "mixed.img";
        std::vector<uint8_t> image = test::RandomBytes(48 * 1024 * 1024 + 7 * kSector, 7);

        ASSERT_TRUE(test::MakeJpeg(dir / "a.jpg", 320, 240, 1));
        ASSERT_TRUE(test::MakeJpeg(dir / "b.jpg", 200, 150, 2));
        ASSERT_TRUE(test::MakePng(dir / "c.png", 180, 120));
        ASSERT_TRUE(test::MakeMp4(dir / "d.mp4", 1.0));
        ASSERT_TRUE(test::MakeJpeg(dir / "e.jpg", 64, 48, 3));
        ASSERT_TRUE(test::MakeJpeg(dir / "beach.jpg", 240, 160, 5));
        const struct {
            const char* name;
            uint64_t sector;
        } planted[] = {{"a.jpg", 1000}, {"c.png", 9001}, {"d.mp4", 12345}, {"b.jpg", 83000}};
        for (const auto& p : planted) {
            const auto bytes = test::ReadFileBytes(dir / p.name);
            PlantAt(image, p.sector, bytes);
            s_planted.push_back({p.sector, fs::path(p.name).extension().string().substr(1), test::Sha256OfBytes(bytes)});
        }
        const auto tail = test::ReadFileBytes(dir / "e.jpg");
        const uint64_t sectors = image.size() / kSector;
        const uint64_t tailSector = sectors - 3 - (tail.size() + kSector - 1) / kSector;
        PlantAt(image, tailSector, tail);
        s_planted.push_back({tailSector, "jpg", test::Sha256OfBytes(tail)});

        // FAT16 volume: two folders (their starts teach the deep FAT engine the geometry), files in
        // both, one deleted.
        test::FatImage fat(dir / "fat16.img");
        ASSERT_TRUE(fat.Format(16, 16 * 1024, 4));
        ASSERT_TRUE(fat.MakeDir("DCIM"));
        ASSERT_TRUE(fat.MakeDir("DCIM/TRIP"));
        ASSERT_TRUE(fat.MakeDir("MUSIC"));
        test::MakeText(dir / "notes.txt", 5000, 4);
        ASSERT_TRUE(fat.Copy(dir / "beach.jpg", "DCIM/TRIP/BEACH.JPG"));
        ASSERT_TRUE(fat.Copy(dir / "notes.txt", "MUSIC/NOTES.TXT"));
        ASSERT_TRUE(fat.Copy(dir / "a.jpg", "DCIM/GONE.JPG"));
        ASSERT_TRUE(fat.Delete("DCIM/GONE.JPG"));
        const auto fatBytes = fat.Bytes();
        std::copy(fatBytes.begin(), fatBytes.end(), image.begin() + 8 * 1024 * 1024);

        ASSERT_EQ(test::Run("truncate -s 16M " + test::ShellQuote((dir / "ntfs.img").string()) +
                            " && mkntfs -F -Q -q -c 4096 " + test::ShellQuote((dir / "ntfs.img").string())),
                  0);
        const auto ntfsBytes = test::ReadFileBytes(dir / "ntfs.img");
        std::copy(ntfsBytes.begin(), ntfsBytes.end(), image.begin() + 24 * 1024 * 1024);
        test::WriteFileBytes(s_image, image);
    }

    static void TearDownTestSuite() {
        s_dir.reset();
        s_planted.clear();
    }

    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    }

    // One uninterrupted scan in a work folder of its own.
    static std::vector<FoundItem> Reference() {
        if (s_reference.empty()) {
            test::ScopedDataHome home;
            auto engine = OpenDeep(s_image);
            EXPECT_NE(engine, nullptr);
            if (!engine) return {};
            EXPECT_EQ(engine->Scan(nullptr), 0);
            s_reference = SearchAll(*engine);
        }
        return s_reference;
    }

    static inline std::string s_skip;
    static inline std::unique_ptr<test::TempDir> s_dir;
    static inline fs::path s_image;
    static inline std::vector<PlantedFile> s_planted;
    static inline std::vector<FoundItem> s_reference;
};

TEST_F(MixedRegion, WholeRegionIsSweptAndEveryEngineContributes) {
    test::ScopedDataHome home;
    auto engine = OpenDeep(s_image);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->QuickEngine(), nullptr);
    Progress progress;
    engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_FALSE(engine->FreeExtentMode());
    EXPECT_EQ(engine->UnreadableSectors(), 0u);

    // Percent runs from 10 to 110 during the sweep (weight 90), the last report is 100 with weight
    // 100, and the whole region (no multiple of the read size) counts as done.
    ASSERT_GE(progress.reports.size(), 3u);
    const Report& last = progress.reports.back();
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(last.weight, 100);
    EXPECT_EQ(last.secondsLeft, 0);
    EXPECT_EQ(last.done, engine->SectorCount());
    EXPECT_EQ(last.total, engine->SectorCount());
    EXPECT_EQ(last.found, engine->GetItemCount());
    std::vector<Report> sweep;
    for (const Report& r : progress.reports) {
        if (r.weight == kSweepWeight) sweep.push_back(r);
    }
    ASSERT_FALSE(sweep.empty());
    EXPECT_GE(sweep.front().percent, 10);
    EXPECT_LT(sweep.front().percent, 20);
    EXPECT_EQ(sweep.back().percent, 110);
    EXPECT_EQ(sweep.back().done, engine->SectorCount());

    const auto results = SearchAll(*engine);
    test::TempDir out;
    std::map<uint64_t, const FoundItem*> carvedBySector;
    std::map<std::string, const FoundItem*> named;
    for (const FoundItem& item : results) {
        if (item.origin == kOriginCarving) carvedBySector[item.location] = &item;
        if (item.origin == kOriginDeepFat || item.origin == kOriginDeepNtfs) named[Upper(item.Name())] = &item;
    }
    for (const PlantedFile& p : s_planted) {
        const auto hit = carvedBySector.find(p.sector);
        ASSERT_NE(hit, carvedBySector.end()) << "nothing carved at " << p.sector;
        EXPECT_EQ(std::string(hit->second->Name()), std::to_string(p.sector) + "." + p.extension);
        EXPECT_EQ(RecoveredHash(*engine, *hit->second, out.Path()), p.sha256) << p.sector;
        char16_t path[8] = {u'x'};
        EXPECT_EQ(engine->GetItemPath(hit->second, path, 8), 0);
        EXPECT_EQ(path[0], u'\0');
    }

    // The FAT16 volume's files come back with their names, the deleted one too, and are not listed a
    // second time as carved files.
    for (const char* name : {"BEACH.JPG", "NOTES.TXT"}) {
        ASSERT_TRUE(named.count(name)) << name;
        const FoundItem& item = *named[name];
        EXPECT_EQ(item.origin, kOriginDeepFat);
        const std::string expected =
            test::Sha256OfFile(s_dir->Path() / (std::string(name) == "BEACH.JPG" ? "beach.jpg" : "notes.txt"));
        EXPECT_EQ(RecoveredHash(*engine, item, out.Path()), expected) << name;
    }
    const auto gone = std::find_if(results.begin(), results.end(), [](const FoundItem& item) {
        return item.origin == kOriginDeepFat && Upper(item.Name()).ends_with("ONE.JPG");
    });
    EXPECT_NE(gone, results.end()) << "the deleted GONE.JPG is not listed";
    size_t beachCopies = 0;
    for (const FoundItem& item : results) {
        if (item.size == named["BEACH.JPG"]->size && Upper(item.Name()).ends_with(".JPG")) ++beachCopies;
    }
    EXPECT_EQ(beachCopies, 1u) << "the FAT file's data was also listed as a carved file";

    // The NTFS volume's system files are found by the deep NTFS engine.
    EXPECT_GT(engine->DeepNtfs().GetItemCount(), 0u) << "no NTFS record was handed to the deep NTFS engine";

    // The merged root lists every engine's root, sorted; the count sums them.
    std::vector<FoundItem> root;
    ASSERT_EQ(engine->ListFolder(nullptr, 0, root), 0);
    EXPECT_TRUE(std::is_sorted(root.begin(), root.end(), ListingLess));
    int count = 0;
    EXPECT_EQ(engine->CountFiles(nullptr, 0, count), 0);
    EXPECT_GT(count, 0);
    std::vector<FoundItem> none;
    EXPECT_EQ(engine->ListFolder(nullptr, 3, none), kErrorInvalidParameter);
    EXPECT_EQ(engine->Recover(nullptr, u"/tmp/x", 0), kErrorInvalidParameter);
}

// Larger reads, a reader thread ahead of the engines, odd read sizes and holes stepped over without
// reading find exactly what the plain ascending sweep in 64 KiB reads finds.
TEST_F(MixedRegion, ReadSizeReadAheadAndHolesDoNotChangeTheResult) {
    // The zero stretches of the embedded volumes become holes in a sparse copy.
    const fs::path sparse = s_dir->Path() / "mixed-sparse.img";
    ASSERT_EQ(test::Run("cp --sparse=always " + test::ShellQuote(s_image.string()) + " " +
                        test::ShellQuote(sparse.string())),
              0);
    ASSERT_EQ(test::Run("test $(du -k " + test::ShellQuote(sparse.string()) + " | cut -f1) -lt " +
                        std::to_string(fs::file_size(s_image) / 1024 - 4096)),
              0)
        << "the copy has no holes";
    const struct {
        const char* name;
        CProfessionalRecovery::SweepOptions options;
        bool sparse;
    } cases[] = {
        {"64 KiB reads, no read-ahead", {0x10000, 1, false, 2000}, false},
        {"1 MiB reads, reader thread", {1u << 20, 3, true, 2000}, false},
        {"1 MiB reads, file-system tests on the reader's thread", {1u << 20, 3, true, 2000, true}, false},
        {"an odd 96.5 KiB, one block ahead", {0x18200, 1, true, 2000}, false},
        {"one sector at a time", {512, 1, false, 2000}, false},
        {"sparse copy, holes stepped over", {1u << 20, 3, true, 2000}, true},
        {"sparse copy, odd reads", {0x18200, 2, true, 2000}, true},
    };
    std::vector<FoundItem> plain;
    for (const auto& c : cases) {
        test::ScopedDataHome home;
        auto engine = OpenDeep(c.sparse ? sparse : s_image);
        ASSERT_NE(engine, nullptr);
        engine->SetSweepOptions(c.options);
        ASSERT_EQ(engine->Scan(nullptr), 0) << c.name;
        const auto results = SearchAll(*engine);
        if (plain.empty()) {
            plain = results;
            ASSERT_FALSE(plain.empty());
            continue;
        }
        ExpectSameResults(plain, results, c.name);
    }
}

// A scan cancelled half-way and opened again continues where it stopped and ends with the same files
// as one that was never interrupted; the found count carries on from the saved one.
TEST_F(MixedRegion, ResumeAfterCancelEndsWithTheUninterruptedResult) {
    const auto expected = Reference();
    test::ScopedDataHome home;
    uint64_t foundAtCancel = 0;
    uint64_t doneAtCancel = 0;
    {
        auto engine = OpenDeep(s_image);
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->IsResuming());
        engine->SetSweepOptions({0x20000, 2, true, 2000});
        Progress progress;
        progress.stopAtPercent = 60;
        engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
        ASSERT_EQ(engine->Scan(nullptr), RECOVERY_CANCELLED);
        foundAtCancel = progress.reports.back().found;
        doneAtCancel = progress.reports.back().done;
        ASSERT_LT(doneAtCancel, engine->SectorCount());
    }
    auto engine = OpenDeep(s_image);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->IsResuming());
    Progress progress;
    engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    const auto firstSweep = std::find_if(progress.reports.begin(), progress.reports.end(),
                                         [](const Report& r) { return r.weight == kSweepWeight && r.done > 0; });
    ASSERT_NE(firstSweep, progress.reports.end());
    EXPECT_GE(firstSweep->done, doneAtCancel);
    EXPECT_GE(firstSweep->found, foundAtCancel);
    ExpectSameResults(expected, SearchAll(*engine), "resumed after a cancel");

    // A finished scan of an unchanged image is its result: opening it again reloads it.
    auto again = OpenDeep(s_image);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsResuming());
    ASSERT_EQ(again->Scan(nullptr), 0);
    ExpectSameResults(expected, SearchAll(*again), "reloaded after the end");
    again.reset();

    // Asked for a new scan instead, the coordinator drops the checkpoint and its folder.
    auto fresh = OpenDeep(s_image);
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fresh->IsResuming());
    const std::u16string oldFolder(GetScanLogRegistry().Checkpoints().at(0).folderPath);
    fresh->DiscardCheckpoint();
    EXPECT_FALSE(fresh->IsResuming());
    EXPECT_FALSE(fs::exists(Utf16ToUtf8(oldFolder)));
    ASSERT_EQ(fresh->Scan(nullptr), 0);
    ExpectSameResults(expected, SearchAll(*fresh), "a new scan instead of the resume");
}

// The same on a region of a disk (the image presented as disk 0), whose checkpoint is found by disk
// number, first sector and sector count.
TEST_F(MixedRegion, ResumeOnADiskRegionEndsWithTheUninterruptedResult) {
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_image.string());
    const uint64_t first = 2048;
    const uint64_t count = fs::file_size(s_image) / kSector - first;
    std::vector<FoundItem> expected;
    {
        test::ScopedDataHome home;
        auto engine = OpenDeepDisk(0, first, count);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->Scan(nullptr), 0);
        expected = SearchAll(*engine);
        ASSERT_FALSE(expected.empty());
    }
    test::ScopedDataHome home;
    {
        auto engine = OpenDeepDisk(0, first, count);
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->IsResuming());
        engine->SetSweepOptions({0x20000, 2, true, 2000});
        Progress progress;
        progress.stopAtPercent = 40;
        engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
        ASSERT_EQ(engine->Scan(nullptr), RECOVERY_CANCELLED);
    }
    // Another region of the same disk has no checkpoint.
    auto other = OpenDeepDisk(0, first + 8, count - 8);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->IsResuming());
    other.reset();

    auto engine = OpenDeepDisk(0, first, count);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->IsResuming());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    ExpectSameResults(expected, SearchAll(*engine), "disk region resumed after a cancel");
}

// A process killed half-way leaves only its last checkpoint and whatever its logs held; the next
// process resumes from there to the same result.
TEST_F(MixedRegion, ResumeAfterSigkillEndsWithTheUninterruptedResult) {
    const auto expected = Reference();
    test::ScopedDataHome home;
    ResetScanLogRegistryForTests();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        auto engine = OpenDeep(s_image);
        if (!engine) ::_exit(3);
        // A checkpoint after every read: the one the kill leaves lies past the FAT volume, so the
        // resumed scan has to rebuild the deep engines from the journal.
        engine->SetSweepOptions({0x20000, 2, true, 0});
        Progress progress;
        progress.stopAtPercent = 55;
        progress.signalFd = pipeFds[1];
        engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
        engine->Scan(nullptr);
        ::_exit(4);
    }
    ::close(pipeFds[1]);
    char byte = 0;
    const ssize_t got = ::read(pipeFds[0], &byte, 1);
    ::close(pipeFds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "the child ended before the middle of its sweep, status " << status;

    ResetScanLogRegistryForTests();
    auto engine = OpenDeep(s_image);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->IsResuming());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    ExpectSameResults(expected, SearchAll(*engine), "resumed after SIGKILL");
}

// Whatever damage a checkpoint's files suffered, the next scan runs, and a checkpoint it cannot trust
// is not taken up: the scan starts afresh and still ends with the full result.
TEST_F(MixedRegion, DamagedOrStaleCheckpointNeverStopsANewScan) {
    const auto expected = Reference();
    const struct {
        const char* name;
        void (*damage)(const fs::path& base, const fs::path& folder, const fs::path& image);
        bool resumes;
    } cases[] = {
        {"config overwritten with garbage",
         [](const fs::path& base, const fs::path&, const fs::path&) {
             test::WriteFileBytes(base / "config", test::RandomBytes(3000, 5));
         },
         false},
        {"sweep state with a changed byte",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             auto bytes = test::ReadFileBytes(folder / kSweepStateName);
             bytes[30] ^= 0x40;
             test::WriteFileBytes(folder / kSweepStateName, bytes);
         },
         false},
        {"journal cut short",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             fs::resize_file(folder / kSweepJournalName, 4);
         },
         false},
        {"journal entry overwritten (found when it is replayed)",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             auto bytes = test::ReadFileBytes(folder / kSweepJournalName);
             ASSERT_GE(bytes.size(), 9u);
             bytes[0] = 0xEE;
             test::WriteFileBytes(folder / kSweepJournalName, bytes);
         },
         true},
        {"logs and journal hold more than the checkpoint (killed after it)",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             for (const auto& entry : fs::directory_iterator(folder)) {
                 const std::string name = entry.path().filename().string();
                 if (!name.starts_with("File_Type_") || name.ends_with("_Relation") || name.ends_with("_DirInfo"))
                     continue;
                 auto bytes = test::ReadFileBytes(entry.path());
                 ASSERT_GE(bytes.size(), sizeof(FoundItem));
                 FoundItem extra;
                 std::memcpy(&extra, bytes.data() + bytes.size() - sizeof(FoundItem), sizeof(FoundItem));
                 extra.recordNumber += 1;
                 extra.location += 77;
                 const auto* raw = reinterpret_cast<const uint8_t*>(&extra);
                 bytes.insert(bytes.end(), raw, raw + sizeof(FoundItem));
                 test::WriteFileBytes(entry.path(), bytes);
             }
             auto journal = test::ReadFileBytes(folder / kSweepJournalName);
             for (const uint8_t kind : {uint8_t{2}, uint8_t{3}, uint8_t{1}}) {
                 journal.push_back(kind);
                 journal.insert(journal.end(), {0x10, 0, 0, 0, 0, 0, 0, 0});
             }
             test::WriteFileBytes(folder / kSweepJournalName, journal);
         },
         true},
        {"carving log removed",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             for (const auto& entry : fs::directory_iterator(folder)) {
                 if (entry.path().filename().string().starts_with("File_Type_")) fs::remove(entry.path());
             }
         },
         false},
        {"deep FAT log removed (rebuilt from the journal)",
         [](const fs::path&, const fs::path& folder, const fs::path&) {
             for (const auto& entry : fs::directory_iterator(folder)) {
                 if (entry.path().filename().string().starts_with("Pro_Fat_")) fs::remove(entry.path());
             }
         },
         true},
        {"another volume in its place, same size and time (a swapped card)",
         [](const fs::path&, const fs::path&, const fs::path& image) {
             const auto when = fs::last_write_time(image);
             std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0x1A0);  // boot code: the volume reads as before, its boot sector does not
             file.write("SWAPPED!", 8);
             file.close();
             fs::last_write_time(image, when);
         },
         false},
        {"image modified since (stale)",
         [](const fs::path&, const fs::path&, const fs::path& image) {
             fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
         },
         false},
    };
    test::TempDir copies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedDataHome home;
        ResetScanLogRegistryForTests();
        const fs::path image = copies / "region.img";
        fs::copy_file(s_image, image, fs::copy_options::overwrite_existing);
        {
            auto engine = OpenDeep(image);
            ASSERT_NE(engine, nullptr);
            engine->SetSweepOptions({0x20000, 2, true, 2000});
            Progress progress;
            progress.stopAtPercent = 50;
            engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
            ASSERT_EQ(engine->Scan(nullptr), RECOVERY_CANCELLED);
        }
        const fs::path base = GetScanLogRegistry().BaseFolder();
        ASSERT_EQ(GetScanLogRegistry().Checkpoints().size(), 1u);
        std::u16string folderText(GetScanLogRegistry().Checkpoints()[0].folderPath);
        const fs::path folder = fs::path(Utf16ToUtf8(folderText)).parent_path();
        c.damage(base, folder, image);
        ResetScanLogRegistryForTests();

        auto engine = OpenDeep(image);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->IsResuming(), c.resumes);
        ASSERT_EQ(engine->Scan(nullptr), 0);
        ExpectSameResults(expected, SearchAll(*engine), c.name);
    }
}

// A device-mapper disk whose middle answers every read with an I/O error.
class FailingDisk {
public:
    FailingDisk(const fs::path& image, uint64_t badStart, uint64_t badCount) : m_loop(image) {
        if (!test::IsRoot() || !test::HaveTool("dmsetup") || !fs::exists("/dev/mapper/control") ||
            m_loop.Device().empty()) {
            return;
        }
        const uint64_t sectors = fs::file_size(image) / kSector;
        const uint64_t after = badStart + badCount;
        const std::string table = "0 " + std::to_string(badStart) + " linear " + m_loop.Device() + " 0\n" +
                                  std::to_string(badStart) + " " + std::to_string(badCount) + " error\n" +
                                  std::to_string(after) + " " + std::to_string(sectors - after) + " linear " +
                                  m_loop.Device() + " " + std::to_string(after) + "\n";
        const std::string name = "qm-deep-bad-" + std::to_string(::getpid());
        if (test::Run("printf '%s' " + test::ShellQuote(table) + " | dmsetup create " + name) == 0) {
            m_name = name;
            test::Run("udevadm settle 2>/dev/null");
        }
    }
    ~FailingDisk() {
        if (!m_name.empty()) test::Run("dmsetup remove --retry " + m_name);
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;
    std::string Device() const { return m_name.empty() ? std::string() : "/dev/mapper/" + m_name; }

private:
    test::LoopDevice m_loop;
    std::string m_name;
};

// Sectors the device will not give are skipped one by one and counted; the sweep goes on and finds
// what lies after them.
TEST(DeepScanBadSectors, UnreadableSectorsAreSkippedAndCounted) {
    if (!test::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is missing";
    test::TempDir dir;
    ASSERT_TRUE(test::MakeJpeg(dir / "before.jpg", 200, 150, 31));
    ASSERT_TRUE(test::MakePng(dir / "after.png", 120, 90));
    std::vector<uint8_t> image = test::RandomBytes(16 * 1024 * 1024, 17);
    PlantAt(image, 1000, test::ReadFileBytes(dir / "before.jpg"));
    PlantAt(image, 20000, test::ReadFileBytes(dir / "after.png"));
    test::WriteFileBytes(dir / "disk.img", image);
    const uint64_t badStart = 8195;
    const uint64_t badCount = 61;
    FailingDisk disk(dir / "disk.img", badStart, badCount);
    if (disk.Device().empty()) GTEST_SKIP() << "needs root, losetup and device-mapper";

    test::ScopedDataHome home;
    test::ScopedEnv disks("QUILLMOOR_DISKS", disk.Device());
    const uint64_t sectors = image.size() / kSector;
    auto engine = OpenDeepDisk(0, 0, sectors);
    ASSERT_NE(engine, nullptr);
    Progress progress;
    engine->SetCallbacks(&Progress::Callback, nullptr, &progress, 100);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_EQ(engine->UnreadableSectors(), badCount);
    EXPECT_EQ(progress.reports.back().done, sectors);
    std::map<uint64_t, const FoundItem*> carved;
    const auto results = SearchAll(*engine);
    for (const FoundItem& item : results) carved[item.location] = &item;
    test::TempDir out;
    ASSERT_TRUE(carved.count(1000));
    ASSERT_TRUE(carved.count(20000));
    EXPECT_EQ(RecoveredHash(*engine, *carved[1000], out.Path()), test::Sha256OfFile(dir / "before.jpg"));
    EXPECT_EQ(RecoveredHash(*engine, *carved[20000], out.Path()), test::Sha256OfFile(dir / "after.png"));
}

// A disk of 4096-byte sectors (a loop device that says so) holding a FAT16 volume of 4096-byte
// sectors: the sweep reads, steps and carves in those sectors.
TEST(DeepScan4KSectors, QuickAndCarvedFilesOnA4KnDisk) {
    if (!test::IsRoot() || !test::HaveTool("losetup") || !test::HaveFatTools() || !test::HaveTool("convert")) {
        GTEST_SKIP() << "needs root, losetup, mtools and ImageMagick";
    }
    test::TempDir dir;
    const fs::path image = dir / "fat4k.img";
    ASSERT_EQ(test::Run("mkfs.fat -F 16 -S 4096 -s 1 -C " + test::ShellQuote(image.string()) + " 65536 > /dev/null"), 0);
    ASSERT_TRUE(test::MakeJpeg(dir / "kept.jpg", 220, 160, 41));
    ASSERT_TRUE(test::MakeJpeg(dir / "planted.jpg", 180, 180, 42));
    test::FatImage fat(image);
    ASSERT_TRUE(fat.Copy(dir / "kept.jpg", "KEPT.JPG"));
    ASSERT_TRUE(fat.Delete("KEPT.JPG"));
    const uint64_t plantedSector = 6000;  // 4096-byte sectors, far into the free clusters
    {
        std::vector<uint8_t> bytes = test::ReadFileBytes(dir / "planted.jpg");
        bytes.resize((bytes.size() + 4095) / 4096 * 4096, 0);
        fat.Patch(plantedSector * 4096, bytes);
    }
    std::string device;
    ASSERT_EQ(test::Run("losetup --sector-size 4096 -f --show " + test::ShellQuote(image.string()), &device), 0);
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (device.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device";
    struct Detach {
        std::string device;
        ~Detach() { test::Run("losetup -d " + device); }
    } detach{device};

    test::ScopedDataHome home;
    test::ScopedEnv disks("QUILLMOOR_DISKS", device);
    const uint64_t sectors = fs::file_size(image) / 4096;
    auto engine = OpenDeepDisk(0, 0, sectors);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->SectorSize(), 4096u);
    ASSERT_NE(engine->QuickEngine(), nullptr);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_TRUE(engine->FreeExtentMode());
    const auto results = SearchAll(*engine);
    test::TempDir out;
    size_t kept = 0, planted = 0;
    for (const FoundItem& item : results) {
        const std::string hash = RecoveredHash(*engine, item, out.Path());
        if (hash == test::Sha256OfFile(dir / "kept.jpg")) {
            ++kept;
            EXPECT_EQ(item.origin, kOriginQuickFat);
        }
        if (hash == test::Sha256OfFile(dir / "planted.jpg")) {
            ++planted;
            EXPECT_EQ(item.origin, kOriginCarving);
            EXPECT_EQ(item.location, plantedSector);
        }
    }
    EXPECT_EQ(kept, 1u) << "the deleted file is missing or listed twice";
    EXPECT_EQ(planted, 1u);
}

// A FAT32 volume: the quick engine's map keeps the sweep on free clusters, so a live file is never
// carved; deleted files keep their names and are not listed again as carved files, except where the
// carved type differs from the named one (a JPEG found at the start of a ".png"), while a camera's
// ".thm" preview is the JPEG that starts there.
TEST(DeepScanFat32, FreeClustersOnlyNamesKeptAndNoDuplicates) {
    if (!test::HaveFatTools() || !test::HaveTool("convert") || !test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "mkfs.fat, mtools, ImageMagick or ffmpeg is missing";
    }
    test::ScopedDataHome home;
    test::TempDir dir;
    ASSERT_TRUE(test::MakeJpeg(dir / "live.jpg", 300, 200, 11));
    ASSERT_TRUE(test::MakeJpeg(dir / "thumb.jpg", 160, 120, 12));
    ASSERT_TRUE(test::MakeJpeg(dir / "notpng.jpg", 150, 100, 13));
    ASSERT_TRUE(test::MakeJpeg(dir / "gone.jpg", 400, 300, 14));
    ASSERT_TRUE(test::MakeJpeg(dir / "planted.jpg", 256, 256, 15));
    ASSERT_TRUE(test::MakeMp4(dir / "clip.mp4", 1.0));

    test::FatImage fat(dir / "fat32.img");
    ASSERT_TRUE(fat.Format(32, 40 * 1024, 1));
    ASSERT_TRUE(fat.MakeDir("DCIM"));
    ASSERT_TRUE(fat.Copy(dir / "live.jpg", "DCIM/LIVE.JPG"));
    ASSERT_TRUE(fat.Copy(dir / "thumb.jpg", "DCIM/MVI_0001.THM"));
    ASSERT_TRUE(fat.Copy(dir / "notpng.jpg", "DCIM/ICON.PNG"));
    ASSERT_TRUE(fat.Copy(dir / "gone.jpg", "DCIM/GONE.JPG"));
    ASSERT_TRUE(fat.Copy(dir / "clip.mp4", "CLIP.MP4"));
    ASSERT_TRUE(fat.Delete("DCIM/MVI_0001.THM"));
    ASSERT_TRUE(fat.Delete("DCIM/ICON.PNG"));
    ASSERT_TRUE(fat.Delete("DCIM/GONE.JPG"));
    // A photo left in free clusters by an earlier life of the card, at 30 MiB.
    const uint64_t plantedSector = 30 * 2048;
    fat.Patch(plantedSector * kSector, test::ReadFileBytes(dir / "planted.jpg"));

    // Cancelled in the quick phase: nothing swept, no checkpoint, the scan folder number given back.
    {
        auto cancelled = OpenDeep(fat.Path());
        ASSERT_NE(cancelled, nullptr);
        struct QuickCancel {
            static int Callback(void*, int, int weight, int, uint64_t, uint64_t, uint64_t) {
                return weight == kQuickPhaseWeight ? RECOVERY_CANCELLED : 0;
            }
        };
        cancelled->SetCallbacks(&QuickCancel::Callback, nullptr, nullptr, 100);
        ASSERT_EQ(cancelled->Scan(nullptr), RECOVERY_CANCELLED);
        EXPECT_EQ(cancelled->Carving().GetItemCount(), 0u);
        EXPECT_TRUE(GetScanLogRegistry().Checkpoints().empty());
        EXPECT_EQ(GetScanLogRegistry().Counter(), 0u);
    }

    auto engine = OpenDeep(fat.Path());
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(engine->QuickEngine(), nullptr);
    EXPECT_FALSE(engine->IsResuming());
    ASSERT_EQ(engine->Scan(nullptr), 0);
    EXPECT_TRUE(engine->FreeExtentMode());
    const auto results = SearchAll(*engine);

    std::multimap<std::string, const FoundItem*> byName;
    std::map<uint64_t, const FoundItem*> carved;
    for (const FoundItem& item : results) {
        byName.emplace(std::string(item.Name()), &item);
        if (item.origin == kOriginCarving) carved[item.location] = &item;
    }
    test::TempDir out;
    // A deleted entry's first character is gone: match on the rest of the name.
    const auto only = [&](const std::string& tail) -> const FoundItem* {
        const FoundItem* hit = nullptr;
        size_t count = 0;
        for (const FoundItem& item : results) {
            if (Upper(item.Name()).ends_with(tail)) {
                hit = &item;
                ++count;
            }
        }
        EXPECT_EQ(count, 1u) << tail;
        return hit;
    };
    // Deleted files by the quick engine, with names, byte-exact.
    for (const auto& [name, source] : std::map<std::string, std::string>{
             {"VI_0001.THM", "thumb.jpg"}, {"ONE.JPG", "gone.jpg"}}) {
        const FoundItem* item = only(name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->origin, kOriginQuickFat);
        EXPECT_EQ(RecoveredHash(*engine, *item, out.Path()), test::Sha256OfFile(dir / source)) << name;
    }
    const auto firstSector = [&](const FoundItem& item) {
        return item.volumeStart + item.dataStart +
               static_cast<uint64_t>(item.identifier - 2) * static_cast<uint64_t>(item.clusterBytes) / kSector;
    };
    EXPECT_EQ(carved.count(firstSector(*only("VI_0001.THM"))), 0u) << "the .thm's JPEG is listed twice";
    EXPECT_EQ(carved.count(firstSector(*only("ONE.JPG"))), 0u) << "GONE.JPG is listed twice";
    // ICON.PNG's first sector holds no PNG, so the quick engine leaves it out of the results (a photo
    // that fails its check); the JPEG that starts there is listed as a carved file.
    size_t jpegInPng = 0;
    for (const auto& [sector, item] : carved) {
        if (RecoveredHash(*engine, *item, out.Path()) == test::Sha256OfFile(dir / "notpng.jpg")) ++jpegInPng;
    }
    EXPECT_EQ(jpegInPng, 1u) << "the JPEG inside ICON.PNG is dropped";
    // The planted photo in free space is carved; the live files are never offered to carving.
    ASSERT_EQ(carved.count(plantedSector), 1u);
    EXPECT_EQ(RecoveredHash(*engine, *carved[plantedSector], out.Path()), test::Sha256OfFile(dir / "planted.jpg"));
    for (const auto& [sector, item] : carved) {
        const std::string hash = RecoveredHash(*engine, *item, out.Path());
        EXPECT_NE(hash, test::Sha256OfFile(dir / "live.jpg")) << "a live file was carved at " << sector;
        EXPECT_NE(hash, test::Sha256OfFile(dir / "clip.mp4")) << "a live file was carved at " << sector;
    }
}

// An NTFS volume with deleted files and media in free space, and the same volume quick-formatted as
// FAT32 with new files on it: the old names come back from the NTFS records, the new ones from the
// FAT, the media from carving, each file once.
TEST(DeepScanNtfs, DeletedFilesAndAFat32WrittenOverAQuickFormattedNtfs) {
    if (const std::string why = test::NtfsImageBuilder::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!test::HaveFatTools() || !test::HaveTool("convert") || !test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "mtools, ImageMagick or ffmpeg is missing";
    }
    test::ScopedDataHome home;
    test::TempDir dir;
    test::NtfsImageBuilder ntfs(dir.Path());
    std::string why;
    ASSERT_TRUE(ntfs.Format(48, 4096, why)) << why;
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    ASSERT_TRUE(test::MakeJpeg(dir / "kept.jpg", 320, 200, 21));
    ASSERT_TRUE(test::MakeJpeg(dir / "erased.jpg", 330, 210, 22));
    ASSERT_TRUE(test::MakeMp4(dir / "movie.mp4", 1.0));
    ASSERT_TRUE(test::MakeJpeg(dir / "planted.jpg", 200, 200, 23));
    // mkntfs puts the MFT 16 KiB into the volume, where the new FAT32's tables will lie; a thousand
    // small files first make the MFT grow past them, so the records of the files below survive.
    for (int i = 0; i < 1000; ++i) ntfs.WriteFile("Filler/f" + std::to_string(i) + ".txt", {'x'});
    ntfs.WriteFile("Photos/2024/kept.jpg", test::ReadFileBytes(dir / "kept.jpg"));
    ntfs.WriteFile("Photos/2024/erased.jpg", test::ReadFileBytes(dir / "erased.jpg"));
    ntfs.WriteFile("Video/movie.mp4", test::ReadFileBytes(dir / "movie.mp4"));
    fs::remove(ntfs / "Photos/2024/erased.jpg");
    ASSERT_TRUE(ntfs.Unmount());
    const uint64_t plantedSector = 40 * 2048;
    {
        test::FatImage raw(ntfs.ImagePath());
        raw.Patch(plantedSector * kSector, test::ReadFileBytes(dir / "planted.jpg"));
    }
    const fs::path ntfsCopy = dir / "ntfs-only.img";
    fs::copy_file(ntfs.ImagePath(), ntfsCopy);

    // On the NTFS volume itself.
    {
        auto engine = OpenDeep(ntfsCopy);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->Scan(nullptr), 0);
        EXPECT_TRUE(engine->FreeExtentMode());
        const auto results = SearchAll(*engine);
        test::TempDir out;
        size_t erased = 0, planted = 0;
        for (const FoundItem& item : results) {
            const std::string hash = RecoveredHash(*engine, item, out.Path());
            if (hash == test::Sha256OfFile(dir / "erased.jpg")) {
                ++erased;
                EXPECT_EQ(std::string(item.Name()), "erased.jpg");
            }
            if (hash == test::Sha256OfFile(dir / "planted.jpg")) ++planted;
        }
        EXPECT_EQ(erased, 1u) << "the deleted file is missing or listed twice";
        EXPECT_EQ(planted, 1u);
    }

    // Quick-formatted as FAT32, with a new file.
    const fs::path reformatted = dir / "reformatted.img";
    fs::copy_file(ntfs.ImagePath(), reformatted);
    ASSERT_EQ(test::Run("mkfs.fat -F 32 -s 1 " + test::ShellQuote(reformatted.string()) + " > /dev/null"), 0);
    test::FatImage fat(reformatted);
    ASSERT_TRUE(test::MakeJpeg(dir / "new.jpg", 100, 100, 24));
    ASSERT_TRUE(fat.Copy(dir / "new.jpg", "NEW.JPG"));
    ASSERT_TRUE(fat.Delete("NEW.JPG"));
    auto engine = OpenDeep(reformatted);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Scan(nullptr), 0);
    const auto results = SearchAll(*engine);
    std::map<std::string, const FoundItem*> byName;
    for (const FoundItem& item : results) byName[std::string(item.Name())] = &item;
    test::TempDir out;
    const auto newFile = std::find_if(results.begin(), results.end(),
                                      [](const FoundItem& item) { return Upper(item.Name()).ends_with("EW.JPG"); });
    ASSERT_NE(newFile, results.end()) << "the deleted FAT file is not listed";
    EXPECT_EQ(newFile->origin, kOriginQuickFat);
    EXPECT_EQ(RecoveredHash(*engine, *newFile, out.Path()), test::Sha256OfFile(dir / "new.jpg"));
    for (const char* name : {"kept.jpg", "movie.mp4"}) {
        ASSERT_TRUE(byName.count(name)) << name << " is not found from the old NTFS records";
        EXPECT_EQ(byName[name]->origin, kOriginDeepNtfs);
        char16_t path[260] = {};
        EXPECT_EQ(engine->GetItemPath(byName[name], path, 260), 0);
        EXPECT_NE(std::u16string(path), u"") << name;
    }
    EXPECT_EQ(RecoveredHash(*engine, *byName["kept.jpg"], out.Path()), test::Sha256OfFile(dir / "kept.jpg"));
    EXPECT_EQ(RecoveredHash(*engine, *byName["movie.mp4"], out.Path()), test::Sha256OfFile(dir / "movie.mp4"));
}

// Debian's forensics-samples images presented as disks: every file of the deleted folders is found
// once, by name, and recovered byte for byte.
TEST(DeepScanForensicsSamples, DeletedFoldersAreFoundOnceAndRecovered) {
    const fs::path originals = "/usr/share/forensics-samples/original-files";
    if (!fs::exists(originals) || !test::HaveTool("xz")) GTEST_SKIP() << "forensics-samples-files or xz is missing";
    bool ran = false;
    for (const char* packedName : {"fs.vfat.xz", "fs.ntfs.xz"}) {
        const fs::path packed = fs::path("/usr/share/forensics-samples") / packedName;
        if (!fs::exists(packed)) continue;
        SCOPED_TRACE(packedName);
        ran = true;
        test::ScopedDataHome home;
        test::TempDir dir;
        const fs::path disk = dir / "disk.img";
        ASSERT_EQ(test::Run("sh -c " + test::ShellQuote("xz -dc " + test::ShellQuote(packed.string()) + " > " +
                                                        test::ShellQuote(disk.string()))),
                  0);
        test::ScopedEnv disks("QUILLMOOR_DISKS", disk.string());
        const uint64_t sectors = fs::file_size(disk) / kSector;
        auto engine = OpenDeepDisk(0, 2048, sectors - 2048);
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(engine->QuickEngine(), nullptr);
        ASSERT_EQ(engine->Scan(nullptr), 0);
        const auto results = SearchAll(*engine);
        test::TempDir out;
        std::map<std::string, std::vector<const FoundItem*>> byName;
        std::set<uint64_t> originalSizes;
        for (const auto& entry : fs::recursive_directory_iterator(originals)) {
            if (entry.is_regular_file()) originalSizes.insert(entry.file_size());
        }
        std::map<std::string, size_t> carvedHashes;
        for (const FoundItem& item : results) {
            byName[std::string(item.Name())].push_back(&item);
            if (item.origin == kOriginCarving && originalSizes.count(item.size)) {
                ++carvedHashes[RecoveredHash(*engine, item, out.Path())];
            }
        }
        for (const char* folder : {"audio2", "movie2", "pic2", "text2"}) {
            for (const auto& original : fs::directory_iterator(originals / folder)) {
                const std::string name = original.path().filename().string();
                const std::string extension = original.path().extension().string().substr(1);
                if (kPhotoExtensions.find(Utf8ToUtf16("*." + extension + "|")) == std::u16string::npos &&
                    AllTypesPattern().find(Utf8ToUtf16("*." + extension + "|")) == std::u16string::npos) {
                    continue;  // no search pattern lists it (ppm, xcf, sh)
                }
                const auto hit = byName.find(name);
                ASSERT_NE(hit, byName.end()) << folder << "/" << name << " is not listed by name";
                EXPECT_EQ(hit->second.size(), 1u) << folder << "/" << name << " is listed more than once";
                std::vector<uint8_t> expected = test::ReadFileBytes(original.path());
                const fs::path target = out / ("named_" + name);
                ASSERT_EQ(engine->Recover(hit->second.front(), Wide(target).c_str(), 0), 0) << name;
                std::vector<uint8_t> recovered = test::ReadFileBytes(target);
                ASSERT_EQ(recovered.size(), expected.size()) << name;
                if (name == "d-debian.png") {
                    // The package's copy was rewritten after the images were made: its tIME chunk
                    // (bytes 81-90) differs. Every other byte agrees.
                    std::fill(recovered.begin() + 81, recovered.begin() + 91, 0);
                    std::fill(expected.begin() + 81, expected.begin() + 91, 0);
                }
                EXPECT_EQ(test::Sha256OfBytes(recovered), test::Sha256OfBytes(expected)) << name;
                EXPECT_EQ(carvedHashes.count(test::Sha256OfFile(original.path())), 0u)
                    << folder << "/" << name << " is listed again as a carved file";
            }
        }
    }
    if (!ran) GTEST_SKIP() << "forensics-samples-vfat and -ntfs are not installed";
}

}  // namespace
}  // namespace qm
