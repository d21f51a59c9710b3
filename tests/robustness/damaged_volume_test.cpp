// Quick engines, factory and command line on damaged volumes: mutants of small volumes made by the real
// tools must never crash, hang, write outside the destination, recover more than an item's size, or
// change the source. Seeds are fixed so a failure reproduces: QUILLMOOR_MUTANTS raises the count per
// volume, QUILLMOOR_MUTANT_SEED runs one seed alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "mutation_harness.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr std::chrono::seconds kMutantBudget{90};

// The healthy volumes, built once per run.
const test::BaseVolume& Volume(const std::string& label) {
    static std::unique_ptr<test::TempDir> dir;
    static std::map<std::string, test::BaseVolume> volumes;
    if (!dir) dir = std::make_unique<test::TempDir>();
    auto it = volumes.find(label);
    if (it != volumes.end()) return it->second;
    const fs::path folder = dir->Path() / label;
    test::BaseVolume volume = label == "Fat12"   ? test::BuildFatVolume(folder, 12)
                              : label == "Fat16" ? test::BuildFatVolume(folder, 16)
                              : label == "Fat32" ? test::BuildFatVolume(folder, 32)
                                                 : test::BuildNtfsVolume(folder);
    return volumes.emplace(label, std::move(volume)).first->second;
}

// Writes the mutant, runs every call on it, and checks the source afterwards.
std::vector<std::string> RunMutant(const test::BaseVolume& base, const test::Mutant& mutant, test::Watchdog& watchdog) {
    test::TempDir dir;
    const fs::path image = dir / "mutant.img";
    const std::vector<uint8_t> bytes = test::ApplyMutant(base, mutant);
    test::WriteFileBytes(image, bytes);
    watchdog.Arm(base.label + " " + mutant.Describe(), kMutantBudget);
    std::vector<std::string> faults = test::ExerciseImage(image, dir / "work");
    watchdog.Disarm();
    if (test::ReadFileBytes(image) != bytes) faults.push_back("the source image changed");
    return faults;
}

class DamagedVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedVolume, EveryMutantIsReadWithoutCrashHangOrEscape) {
    const test::BaseVolume& base = Volume(GetParam());
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    ASSERT_FALSE(base.fields.empty());

    // The healthy volume itself passes and lists its deleted files.
    test::Watchdog watchdog;
    EXPECT_TRUE(RunMutant(base, test::Mutant{}, watchdog).empty());

    uint32_t first = 1, count = test::MutantCount(150);
    if (const char* one = std::getenv("QUILLMOOR_MUTANT_SEED"); one != nullptr && *one != '\0') {
        first = static_cast<uint32_t>(std::strtoul(one, nullptr, 10));
        count = 1;
    }
    for (uint32_t seed = first; seed < first + count; ++seed) {
        const test::Mutant mutant = test::MakeMutant(base, seed);
        for (const std::string& fault : RunMutant(base, mutant, watchdog)) {
            ADD_FAILURE() << base.label << " " << mutant.Describe() << ": " << fault;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedVolume, ::testing::Values("Fat12", "Fat16", "Fat32", "Ntfs"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace qm
