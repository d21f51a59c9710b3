// The deep NTFS engine on damaged volumes: mutants of NTFS volumes made by the real tools, placed off
// any 64 KiB boundary inside a larger region, are swept record by record and then listed, recovered and
// previewed. No crash, no hang, nothing written outside the destination or to the source, and no file
// recovered larger than its record says. QUILLMOOR_MUTANTS raises the count per volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "deep_ntfs_sweep.h"
#include "engines/ntfs/professional_ntfs_recovery.h"
#include "mutation_harness.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr std::chrono::seconds kMutantBudget{90};
// Zero sectors before and after a volume of 512-byte sectors: its records lie at odd sectors of the
// region. A volume of 4 KiB sectors starts the region, whose sector size is learnt from its boot sector.
constexpr size_t kLeadSectors = 85;
constexpr size_t kTailSectors = 9;

const test::BaseVolume& Volume(const std::string& label) {
    static std::unique_ptr<test::TempDir> dir;
    static std::map<std::string, test::BaseVolume> volumes;
    if (!dir) dir = std::make_unique<test::TempDir>();
    if (const auto it = volumes.find(label); it != volumes.end()) return it->second;
    const fs::path folder = dir->Path() / label;
    test::BaseVolume volume = label == "Ntfs4096" ? test::BuildNtfsVolume(folder, 4096) : test::BuildNtfsVolume(folder);
    return volumes.emplace(label, std::move(volume)).first->second;
}

std::vector<std::string> RunDeepMutant(const test::BaseVolume& base, const test::Mutant& mutant,
                                       test::Watchdog& watchdog, size_t& items) {
    test::TempDir dir;
    const fs::path image = dir / "region.img";
    const std::vector<uint8_t> volume = test::ApplyMutant(base, mutant);
    const bool bigSectors = base.label == "Ntfs4096";
    std::vector<uint8_t> region(bigSectors ? 0 : kLeadSectors * 512, 0);
    region.insert(region.end(), volume.begin(), volume.end());
    region.resize(region.size() + kTailSectors * (bigSectors ? 4096 : 512), 0);
    test::WriteFileBytes(image, region);
    const std::string hash = test::Sha256OfBytes(region);

    fs::create_directories(dir / "work" / "home");
    test::ScopedEnv home("XDG_DATA_HOME", (dir / "work" / "home").string());
    watchdog.Arm("deep NTFS " + base.label + " " + mutant.Describe(), kMutantBudget);
    CProfessionalNtfsRecovery engine;
    std::vector<std::string> faults;
    if (engine.OpenImage(Utf8ToUtf16(image.string()).c_str(), u'D') == 0 && engine.StartDeepLog(nullptr) == 0) {
        test::SweepImage(engine, image);
        faults = test::ExerciseEngine(engine, dir / "work", &items);
    }
    watchdog.Disarm();
    if (test::Sha256OfFile(image) != hash) faults.push_back("the source image changed");
    return faults;
}

class DeepDamagedVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(DeepDamagedVolume, EveryMutantIsSweptWithoutCrashHangOrEscape) {
    const test::BaseVolume& base = Volume(GetParam());
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    test::Watchdog watchdog;
    size_t healthyItems = 0;
    EXPECT_TRUE(RunDeepMutant(base, test::Mutant{}, watchdog, healthyItems).empty());
    EXPECT_GE(healthyItems, 5u) << "the healthy volume lists its files and their folders";

    const uint32_t count = test::MutantCount(25);
    uint32_t listing = 0;
    for (uint32_t seed = 1; seed <= count; ++seed) {
        const test::Mutant mutant = test::MakeMutant(base, seed);
        size_t items = 0;
        for (const std::string& fault : RunDeepMutant(base, mutant, watchdog, items)) {
            ADD_FAILURE() << base.label << " " << mutant.Describe() << ": " << fault;
        }
        if (items > 0) ++listing;
    }
    std::printf("deep %s: %u mutants, %u still listed items\n", base.label.c_str(), count, listing);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeepDamagedVolume, ::testing::Values("Ntfs", "Ntfs4096"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace qm
