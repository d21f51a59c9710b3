// The deep FAT engine on damaged volumes: mutants of small volumes made by the real tools (mutated
// directory entries, boot fields, FAT entries anywhere in the region), half of them with the boot
// sector and FATs gone as well, swept sector by sector, listed and recovered. No crash, no hang, no
// file outside the destination, nothing larger than its item, the source unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "engines/fat/deep_fat_sweep.h"
#include "engines/fat/professional_fat_recovery.h"
#include "fat_image.h"
#include "mutation_harness.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr std::chrono::seconds kMutantBudget{90};

const test::BaseVolume& DeepVolume(int fatBits) {
    static std::unique_ptr<test::TempDir> dir;
    static std::map<int, test::BaseVolume> volumes;
    if (!dir) dir = std::make_unique<test::TempDir>();
    auto it = volumes.find(fatBits);
    if (it == volumes.end()) {
        it = volumes.emplace(fatBits, test::BuildFatVolume(dir->Path() / std::to_string(fatBits), fatBits)).first;
    }
    return it->second;
}

// Byte offset where the healthy volume's FATs end: what a lost boot sector and FATs take with them.
uint64_t FatsEnd(const std::vector<uint8_t>& volume) {
    const ByteSpan boot(volume);
    const uint64_t perFat = LoadU16(boot, 22) != 0 ? LoadU16(boot, 22) : LoadU32(boot, 36);
    return (LoadU16(boot, 14) + boot[16] * perFat) * LoadU16(boot, 11);
}

// Sweeps, lists and recovers one image; returns the broken promises.
std::vector<std::string> ExerciseDeep(const fs::path& image, const fs::path& work, size_t& listed) {
    std::vector<std::string> faults;
    CProfessionalFatRecovery engine;
    const std::u16string path = Utf8ToUtf16(image.string());
    if (engine.OpenImage(path.c_str(), 0) != 0) return {"the image does not open"};
    if (const int rc = test::SweepDeepFat(engine, path); rc != 0) faults.push_back("sweep ended with " + std::to_string(rc));
    const std::vector<test::FoundEntry> entries = test::WalkTree(engine);
    listed = entries.size();
    uint64_t largest = 0;
    for (const test::FoundEntry& entry : entries) largest = std::max<uint64_t>(largest, entry.item.size);

    const fs::path out = work / "out";
    fs::create_directories(out);
    std::vector<FoundItem> roots;
    engine.ListFolder(nullptr, 0, roots);
    int index = 0;
    for (const FoundItem& item : roots) {
        const std::u16string destination = Utf8ToUtf16((out / ("item" + std::to_string(index++))).string());
        engine.Recover(&item, destination.c_str(), item.isFolder != 0 ? SeparatorCount(destination) - 1 : 0);
    }
    const std::string prefix = fs::weakly_canonical(out).string() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        const std::string where = fs::weakly_canonical(entry.path()).string();
        if (where.rfind(prefix, 0) != 0) faults.push_back("written outside the destination: " + where);
        if (entry.is_regular_file() && entry.file_size() > largest) {
            faults.push_back("recovered file larger than any item: " + where);
        }
    }
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path() != out) faults.push_back("written beside the destination: " + entry.path().string());
    }
    return faults;
}

class DeepFatDamage : public ::testing::TestWithParam<int> {};

TEST_P(DeepFatDamage, EveryMutantIsSweptWithoutCrashHangOrEscape) {
    const test::BaseVolume& base = DeepVolume(GetParam());
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    test::ScopedDataHome dataHome;
    test::Watchdog watchdog;
    const uint32_t count = test::MutantCount(16);
    uint32_t listing = 0;
    for (uint32_t seed = 0; seed <= count; ++seed) {
        // Seed 0 is the healthy volume; odd seeds also lose the boot sector and the FATs.
        const test::Mutant mutant = seed == 0 ? test::Mutant{} : test::MakeMutant(base, seed);
        std::vector<uint8_t> bytes = test::ApplyMutant(base, mutant);
        if (seed % 2 == 1) {
            const uint64_t end = std::min<uint64_t>(FatsEnd(base.bytes), bytes.size());
            std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
        }
        test::TempDir dir;
        const fs::path image = dir / "mutant.img";
        test::WriteFileBytes(image, bytes);
        fs::create_directories(dir / "work");
        size_t listed = 0;
        watchdog.Arm(base.label + " deep " + mutant.Describe(), kMutantBudget);
        std::vector<std::string> faults = ExerciseDeep(image, dir / "work", listed);
        watchdog.Disarm();
        if (test::ReadFileBytes(image) != bytes) faults.push_back("the source image changed");
        for (const std::string& fault : faults) ADD_FAILURE() << base.label << " " << mutant.Describe() << ": " << fault;
        if (seed == 0) EXPECT_GE(listed, 5u) << "the healthy volume lists its files and folders";
        if (listed > 0) ++listing;
    }
    std::printf("%s deep: %u mutants, %u still listed items\n", base.label.c_str(), count, listing);
}

INSTANTIATE_TEST_SUITE_P(Volumes, DeepFatDamage, ::testing::Values(12, 16, 32),
                         [](const ::testing::TestParamInfo<int>& param) { return "Fat" + std::to_string(param.param); });

}  // namespace
}  // namespace qm
