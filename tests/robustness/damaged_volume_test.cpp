// Quick engines, factory and command line on damaged volumes: mutants of small volumes made by the real
// tools, some of them with unreadable sectors as well, must never crash, hang, write outside the
// destination, recover more than an item's size, or change the source. Seeds are fixed so a failure reproduces: QUILLMOOR_MUTANTS raises the count per
// volume, QUILLMOOR_MUTANT_SEED runs one seed alone (or, with QUILLMOOR_MUTANTS, that many from it on).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "fat_image.h"
#include "mutation_harness.h"
#include "support/test_support.h"
#include "support/unreadable_sectors_fixture.h"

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
    test::BaseVolume volume;
    if (label == "Fat12" || label == "Fat16" || label == "Fat32") {
        volume = test::BuildFatVolume(folder, std::stoi(label.substr(3)));
    } else if (label == "MbrDisk" || label == "GptDisk") {
        volume = test::BuildPartitionedDisk(folder, Volume("Fat16"), Volume("Fat12"), label == "GptDisk");
    } else if (label == "Ntfs4096") {
        volume = test::BuildNtfsVolume(folder, 4096);
    } else {
        volume = test::BuildNtfsVolume(folder);
    }
    return volumes.emplace(label, std::move(volume)).first->second;
}

// True when the file holds exactly `bytes` (read in large blocks: images are tens of MiB).
bool FileHolds(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    size_t at = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        if (at + got > bytes.size() || std::memcmp(block.data(), bytes.data() + at, got) != 0) return false;
        at += got;
    }
    return at == bytes.size();
}

// Writes an image leaving its all-zero blocks as holes: most of a small volume is empty, and the
// sweep writes hundreds of them.
void WriteSparse(const fs::path& path, const std::vector<uint8_t>& bytes) {
    constexpr size_t kBlock = 64 * 1024;
    static const std::vector<uint8_t> zeros(kBlock, 0);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t at = 0; at < bytes.size(); at += kBlock) {
            const size_t n = std::min(kBlock, bytes.size() - at);
            const bool zero = std::memcmp(bytes.data() + at, zeros.data(), n) == 0;
            if (zero) {
                out.seekp(static_cast<std::streamoff>(at + n));
            } else {
                out.seekp(static_cast<std::streamoff>(at));
                out.write(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::streamsize>(n));
            }
        }
    }
    fs::resize_file(path, bytes.size());
}

std::vector<SectorRun> SectorRuns(const test::Mutant& mutant) {
    std::vector<SectorRun> runs;
    for (const auto& [first, count] : mutant.unreadable) runs.push_back({first, count});
    return runs;
}

// Writes the mutant, runs every call on it, and checks the source afterwards.
std::vector<std::string> RunMutant(const test::BaseVolume& base, const test::Mutant& mutant, test::Watchdog& watchdog,
                                   size_t* itemCount = nullptr) {
    test::TempDir dir;
    const fs::path image = dir / "mutant.img";
    std::vector<uint8_t> bytes = test::ApplyMutant(base, mutant);
    WriteSparse(image, bytes);
    std::optional<test::ScopedUnreadableSectors> unreadable;
    if (!mutant.unreadable.empty()) unreadable.emplace(image, SectorRuns(mutant));
    watchdog.Arm(base.label + " " + mutant.Describe(), kMutantBudget);
    int scanResult = 0;
    std::vector<std::string> faults =
        test::ExerciseImage(image, dir / "work", itemCount, mutant.cutAfterScan, &scanResult);
    watchdog.Disarm();
    // Bad sectors alone, on a volume that is otherwise sound, are skipped: the scan goes on to its end.
    // Only an unreadable boot sector leaves nothing to scan.
    const bool bootReadable = std::none_of(mutant.unreadable.begin(), mutant.unreadable.end(),
                                           [](const auto& run) { return run.first == 0; });
    const bool onlyUnreadable = !mutant.unreadable.empty() && bootReadable && mutant.patches.empty() &&
                                mutant.truncateTo == UINT64_MAX && mutant.cutAfterScan == UINT64_MAX;
    if (onlyUnreadable && scanResult != 0) faults.push_back("the scan ended with " + std::to_string(scanResult));
    if (mutant.cutAfterScan < bytes.size()) bytes.resize(mutant.cutAfterScan);
    if (!FileHolds(image, bytes)) faults.push_back("the source image changed");
    return faults;
}

class DamagedVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedVolume, EveryMutantIsReadWithoutCrashHangOrEscape) {
    const test::BaseVolume& base = Volume(GetParam());
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    ASSERT_FALSE(base.fields.empty());

    // The healthy volume itself passes and lists its deleted files.
    test::Watchdog watchdog;
    size_t healthyItems = 0;
    EXPECT_TRUE(RunMutant(base, test::Mutant{}, watchdog, &healthyItems).empty());
    EXPECT_GE(healthyItems, 5u) << "the healthy volume lists its deleted files and their folders";

    uint32_t first = 1, count = test::MutantCount(150);
    if (const char* one = std::getenv("QUILLMOOR_MUTANT_SEED"); one != nullptr && *one != '\0') {
        // Alone it runs that seed; with QUILLMOOR_MUTANTS that many seeds from it on.
        first = static_cast<uint32_t>(std::strtoul(one, nullptr, 10));
        count = test::MutantCount(1);
    }
    uint32_t listing = 0;
    uint32_t failing = 0;
    uint32_t failingOnly = 0;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        const test::Mutant mutant = test::MakeMutant(base, seed);
        size_t items = 0;
        for (const std::string& fault : RunMutant(base, mutant, watchdog, &items)) {
            ADD_FAILURE() << base.label << " " << mutant.Describe() << ": " << fault;
        }
        if (items > 0) ++listing;
        if (!mutant.unreadable.empty()) ++failing;
        if (!mutant.unreadable.empty() && mutant.patches.empty() && mutant.truncateTo == UINT64_MAX) ++failingOnly;
    }
    // Mutants that still list items are the ones that reach listing, recovery and preview.
    std::printf("%s: %u mutants (%u with unreadable sectors, %u of them with nothing else), %u still listed items\n",
                base.label.c_str(), count, failing, failingOnly, listing);
}

// The program's exit status, or 128 + the signal that ended it (124 when the time limit killed it).
int RunCliStatus(const fs::path& dataHome, const std::string& args, std::string* output = nullptr,
                 const std::string& extraEnv = "") {
    std::string out;
    test::Run("env -u QUILLMOOR_DISKS XDG_DATA_HOME=" + test::ShellQuote(dataHome.string()) + " " + extraEnv +
                  " timeout -s KILL " +
                  std::to_string(kMutantBudget.count()) + " " + test::ShellQuote(QUILLMOOR_CLI_PATH) + " " + args +
                  " 2>/dev/null; echo \"[exit:$?]\"",
              &out);
    const size_t at = out.rfind("[exit:");
    if (output != nullptr) *output = out;
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
}

class DamagedSource : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedSource, CommandLineEndsWithAStatusNeverASignal) {
    const test::BaseVolume& base = Volume(GetParam());
    if (!base.skipReason.empty()) GTEST_SKIP() << base.skipReason;
    for (uint32_t seed = 0; seed <= test::MutantCount(150) / 10; ++seed) {
        // Seed 0 is the healthy volume.
        const test::Mutant mutant = seed == 0 ? test::Mutant{} : test::MakeMutant(base, seed);
        SCOPED_TRACE(base.label + " " + mutant.Describe());
        test::TempDir dir;
        const fs::path image = dir / "mutant.img";
        const std::vector<uint8_t> bytes = test::ApplyMutant(base, mutant);
        test::WriteFileBytes(image, bytes);
        const fs::path out = dir / "out";
        const std::string source = test::ShellQuote(image.string());
        std::string unreadable;
        for (const auto& [first, count] : mutant.unreadable) {
            unreadable += (unreadable.empty() ? "" : ",") + std::to_string(first) + "+" + std::to_string(count);
        }
        const std::string env =
            unreadable.empty() ? "" : "QUILLMOOR_TEST_UNREADABLE=" + test::ShellQuote(unreadable + ":" + image.string());
        for (const std::string& args : {"scan " + source, "list " + source, "list " + source + " --json",
                                        "recover " + source + " --to " + test::ShellQuote(out.string()),
                                        "recover " + source + " --fresh --to " + test::ShellQuote(out.string())}) {
            std::string output;
            const int status = RunCliStatus(dir / "home", args, &output, env);
            EXPECT_TRUE(status == 0 || status == 1 || status == 2) << args << ": exit " << status;
            if (seed == 0) {
                EXPECT_EQ(status, 0) << args << "\n" << output;
                if (args.rfind("list", 0) == 0) {
                    EXPECT_NE(output.find(".txt"), std::string::npos) << output;
                }
            }
        }
        EXPECT_TRUE(FileHolds(image, bytes)) << "the source image changed";
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "mutant.img" || name == "out" || name == "home") << "created: " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedVolume, ::testing::Values("Fat12", "Fat16", "Fat32", "Ntfs", "Ntfs4096"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });
INSTANTIATE_TEST_SUITE_P(Sources, DamagedSource,
                         ::testing::Values("Fat12", "Fat16", "Fat32", "Ntfs", "MbrDisk", "GptDisk"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace qm
