// Quick scan of a FAT32 volume holding 100,000 deleted files in 1,000 live folders (mkfs.fat and
// mtools build it once per run). Reports files per second and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engines/fat/fast_fat_recovery.h"
#include "platform/text.h"

namespace {
namespace fs = std::filesystem;

// 1,000 folders of 100 files give the 100,000 deleted files.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// Built once by TheVolume before any timing. If the tools fail, ready stays false and error tells
// the benchmark why it must skip.
struct Volume {
    fs::path dir;
    fs::path image;
    bool ready = false;
    std::string error;

    Volume() {
        dir = fs::temp_directory_path() / ("quillmoor-fat-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "tree");
        fs::create_directories(dir / "data");
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        image = dir / "volume.img";
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = dir / "tree" / ("Folder " + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                // Each file is a few dozen bytes, so it takes one 512-byte cluster.
                std::ofstream(folder / ("Holiday picture " + std::to_string(f) + ".txt"))
                    << "file " << f << " of folder " << d << "\n";
            }
        }
        // One 512-byte cluster per file; 160 MiB keeps the volume above FAT32's 65,525 clusters.
        const std::string q = "'" + image.string() + "'";
        // mkfs.fat makes a 163,840 KiB FAT32 volume with one sector per cluster. mcopy -s copies
        // the folders into its root, and mdel then deletes only the files inside them, leaving the
        // folders live. MTOOLS_SKIP_CHECK stops mtools refusing the image over its consistency
        // checks.
        const std::string commands = "mkfs.fat -F 32 -s 1 -C " + q + " 163840 >/dev/null 2>&1 && cd '" +
                                     (dir / "tree").string() + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + q +
                                     " * :: >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mdel -i " + q +
                                     " '::Folder */*' >/dev/null 2>&1";
        if (std::system(commands.c_str()) != 0) {
            error = "mkfs.fat or mtools failed or is missing";
            return;
        }
        // The host tree is only needed to fill the image.
        fs::remove_all(dir / "tree");
        ready = true;
    }
    ~Volume() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Volume& TheVolume() {
    static Volume volume;
    return volume;
}

long PeakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_QuickScanFat32HundredThousandFiles(benchmark::State& state) {
    Volume& volume = TheVolume();
    if (!volume.ready) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    const std::u16string path = qm::Utf8ToUtf16(volume.image.string());
    // This peak already includes building the volume, so growth below counts only how far scanning
    // raises it.
    const long rssBefore = PeakRssKiB();
    uint64_t items = 0;
    for (auto _ : state) {
        qm::CFastFatRecovery engine;
        if (engine.OpenImage(path.c_str(), 0) != 0 || engine.Scan(nullptr) != 0) {
            state.SkipWithError("scan failed");
            return;
        }
        items = engine.GetItemCount();
        benchmark::DoNotOptimize(items);
    }
    // Every file plus every folder is an item: 100,000 + 1,000 = 101,000, taken from the last
    // iteration.
    if (items != uint64_t{kFolders} * kFilesPerFolder + kFolders) state.SkipWithError("unexpected item count");
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(kFolders * kFilesPerFolder), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
    // ru_maxrss never falls, so this is zero when scanning stays below the earlier peak.
    state.counters["rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - rssBefore) / 1024.0;
}
BENCHMARK(BM_QuickScanFat32HundredThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
