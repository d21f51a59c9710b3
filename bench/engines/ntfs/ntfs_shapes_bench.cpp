// NTFS volumes that damaged media produce, each held to a time budget: a scan that a volume can make
// run for hours fails the benchmark ("over budget") instead of passing slowly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/ntfs/fast_ntfs_recovery.h"
#include "platform/text.h"
#include "synthetic_ntfs.h"

namespace {
namespace fs = std::filesystem;

// A 16 MiB volume at the start of a sparse 2 TiB image (a disk whose first partition is small), its
// $MFT run claiming 2 TiB: the scan must stop at the boot sector's volume size.
void BM_MftRunClaimingTwoTebibytes(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("quillmoor-ntfs-shapes-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const fs::path image = dir / "volume.img";
    {
        qm::test::SyntheticNtfs volume(32768, 8, 1024);
        const uint64_t mftCluster = volume.MftSector() / 8;
        volume.SetRecord(0, qm::test::kFlagInUse,
                         {qm::test::FileNameAttribute(qm::test::kRootRecord, u"$MFT", 3, 1024 * 1024),
                          qm::test::NonResidentAttribute(0x80, {{uint64_t{1} << 29, static_cast<int64_t>(mftCluster)}},
                                                         uint64_t{1} << 41, uint64_t{1} << 41)});
        volume.AddResidentFile(qm::test::kRootRecord, u"kept.txt", {'k'}, false);
        volume.WriteImage(image);
        fs::resize_file(image, uint64_t{2} << 40);
    }
    constexpr double kBudgetSeconds = 5;
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qm::CFastNtfsRecovery engine;
        if (engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), 0) != 0 || engine.Scan(nullptr) != 0 ||
            engine.GetItemCount() == 0) {
            state.SkipWithError("the scan failed or found nothing");
            break;
        }
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["worst_s"] = worst;
    state.counters["budget_s"] = kBudgetSeconds;
    if (worst > kBudgetSeconds) state.SkipWithError("over budget");
}
BENCHMARK(BM_MftRunClaimingTwoTebibytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
