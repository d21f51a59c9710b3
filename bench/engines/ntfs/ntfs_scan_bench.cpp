// Quick NTFS scan of a volume with 100,000 MFT records: records per second and the process's peak
// memory. The volume is built in a child process, so the builder's memory does not count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/ntfs/fast_ntfs_recovery.h"
#include "platform/text.h"
#include "synthetic_ntfs.h"

namespace {
namespace fs = std::filesystem;

constexpr uint32_t kRecords = 100000;

// 1,000 live folders under the root, each with files until the MFT is full: every second file is
// deleted, one in ten of them non-resident (one 4 KiB cluster), the rest resident.
void BuildVolume(const fs::path& image) {
    const uint64_t sectors = 400000;  // ~195 MiB: 100 MB of MFT plus data
    qm::test::SyntheticNtfs volume(sectors, 8, kRecords);
    std::vector<uint32_t> folders;
    for (int i = 0; i < 1000; ++i) {
        folders.push_back(volume.AddFolder(qm::test::kRootRecord, u"folder" + qm::Utf8ToUtf16(std::to_string(i)), true));
    }
    const std::vector<uint8_t> small(200, 'x');
    std::vector<uint8_t> jpeg(4000, 0x55);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    jpeg[2] = 0xFF;
    for (uint32_t n = 0; volume.NextRecord() < kRecords; ++n) {
        const uint32_t parent = folders[n % folders.size()];
        const bool deleted = (n % 2) == 0;
        if (deleted && (n % 20) == 0) {
            volume.AddFile(parent, u"photo" + qm::Utf8ToUtf16(std::to_string(n)) + u".jpg", jpeg, false);
        } else {
            volume.AddResidentFile(parent, u"note" + qm::Utf8ToUtf16(std::to_string(n)) + u".txt", small, !deleted);
        }
    }
    volume.WriteImage(image);
}

void BM_QuickScan100kRecords(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-ntfs-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "data");
    const fs::path image = folder / "volume.img";
    const pid_t child = ::fork();
    if (child == 0) {
        BuildVolume(image);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("building the volume failed");
        return;
    }
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

    uint64_t items = 0;
    for (auto _ : state) {
        qm::CFastNtfsRecovery engine;
        if (engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), u'B') != 0) {
            state.SkipWithError("open failed");
            break;
        }
        if (engine.Scan(nullptr) != 0) {
            state.SkipWithError("scan failed");
            break;
        }
        items = engine.GetItemCount();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["items"] = static_cast<double>(items);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_QuickScan100kRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
