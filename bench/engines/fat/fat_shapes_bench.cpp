// Volumes that damaged or unusual media produce, each held to a time budget: a scan or a recovery that
// a volume can make quadratic fails the benchmark ("over budget") instead of passing slowly. Budgets are
// for one run on the shared 2-core CI machine in a release build, with room to spare.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/found_files.h"
#include "engines/fat/fast_fat_recovery.h"
#include "fat_image.h"
#include "fat_shapes.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Workspace {
    fs::path dir;
    Workspace() {
        dir = fs::temp_directory_path() / ("quillmoor-fat-shapes-" + std::to_string(::getpid()));
        fs::create_directories(dir / "data");
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Workspace& Work() {
    static Workspace work;
    return work;
}

// Runs `body` once per iteration and fails the benchmark when one run takes longer than `budget`.
void WithinBudget(benchmark::State& state, std::chrono::duration<double> budget, const std::function<bool()>& body) {
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!body()) {
            state.SkipWithError("the run failed");
            return;
        }
        worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["worst_s"] = worst;
    state.counters["budget_s"] = budget.count();
    if (worst > budget.count()) {
        static std::string message;
        message = "over budget: " + std::to_string(worst) + " s > " + std::to_string(budget.count()) + " s";
        state.SkipWithError(message.c_str());
    }
}

// Every item of the tree through ListFolder, as a browser opens each folder (no paths are built: the
// paths of a tree 24,000 deep are quadratic in size by themselves).
size_t ListWholeTree(qm::IFileRecoveryParse& engine) {
    struct Folder {
        qm::FoundItem item;
        int depth;  // the depth its own children are listed at
    };
    std::vector<Folder> pending;
    std::vector<qm::FoundItem> children;
    engine.ListFolder(nullptr, 0, children);
    size_t listed = 0;
    int depth = 0;
    while (true) {
        listed += children.size();
        for (const qm::FoundItem& child : children) {
            if (child.isFolder != 0) pending.push_back({child, depth + 1});
        }
        if (pending.empty()) break;
        const Folder next = pending.back();
        pending.pop_back();
        depth = next.depth;
        children.clear();
        engine.ListFolder(&next.item, depth, children);
    }
    return listed;
}

bool ScanAndList(const fs::path& image, size_t& listed) {
    qm::CFastFatRecovery engine;
    if (engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), 0) != 0 || engine.Scan(nullptr) != 0) return false;
    listed = ListWholeTree(engine);
    return true;
}

// 24,000 deleted folders, each inside the one before, in a 12 MiB volume: scanned and listed to the
// deepest folder.
void BM_NestedDeletedFolders(benchmark::State& state) {
    constexpr uint32_t kDepth = 24000;
    const fs::path image = Work().dir / "nested.img";
    std::string error;
    if (!fs::exists(image) && !qm::test::BuildNestedDeletedFolders(image, 12 * 1024, kDepth, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t listed = 0;
    WithinBudget(state, std::chrono::seconds(10), [&] { return ScanAndList(image, listed); });
    state.counters["listed"] = static_cast<double>(listed);
    if (listed != 2 * kDepth) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
}
BENCHMARK(BM_NestedDeletedFolders)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same volume listed the way `quillmoor-cli list` gathers it: every file with its folder path.
// Paths deeper than the command line's 32,768 characters are left empty, so the text itself stays
// bounded; what must not happen is a climb to the root per file.
void BM_NestedDeletedFoldersWithPaths(benchmark::State& state) {
    constexpr uint32_t kDepth = 24000;
    const fs::path image = Work().dir / "nested.img";
    std::string error;
    if (!fs::exists(image) && !qm::test::BuildNestedDeletedFolders(image, 12 * 1024, kDepth, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t files = 0;
    WithinBudget(state, std::chrono::seconds(15), [&] {
        qm::CFastFatRecovery engine;
        if (engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), 0) != 0 || engine.Scan(nullptr) != 0) return false;
        std::vector<qm::cli::FoundFile> found;
        if (qm::cli::CollectFiles(engine, 0, found) != 0) return false;
        files = found.size();
        return true;
    });
    if (files != kDepth) state.SkipWithError("not every file was gathered");
}
BENCHMARK(BM_NestedDeletedFoldersWithPaths)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 6,000 deleted folders whose first cluster is full, in a FAT where every other cluster is marked bad:
// each looks for its next cluster among the free ones.
void BM_DeletedFoldersAmongBadClusters(benchmark::State& state) {
    constexpr uint32_t kFolders = 6000;
    const fs::path image = Work().dir / "bad.img";
    std::string error;
    if (!fs::exists(image) && !qm::test::BuildDeletedFoldersAmongBadClusters(image, 32 * 1024, kFolders, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t listed = 0;
    WithinBudget(state, std::chrono::seconds(2), [&] { return ScanAndList(image, listed); });
    state.counters["listed"] = static_cast<double>(listed);
    if (listed < kFolders) state.SkipWithError("the deleted folders were not listed");
}
BENCHMARK(BM_DeletedFoldersAmongBadClusters)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Recovers every listed file of a scanned volume into a fresh folder.
bool RecoverAll(const fs::path& image, size_t expected) {
    qm::CFastFatRecovery engine;
    const int opened = engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), 0);
    const int scanned = opened == 0 ? engine.Scan(nullptr) : opened;
    if (scanned != 0) {
        std::fprintf(stderr, "open or scan failed: %d\n", scanned);
        return false;
    }
    const fs::path out = Work().dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    size_t recovered = 0;
    for (const qm::test::FoundEntry& entry : qm::test::WalkTree(engine)) {
        if (entry.item.isFolder != 0) continue;
        const std::u16string target = qm::Utf8ToUtf16((out / ("f" + std::to_string(recovered))).string());
        if (const int rc = engine.Recover(&entry.item, target.c_str(), 0); rc != 0) {
            std::fprintf(stderr, "recovering %s failed: %d\n", std::string(entry.item.Name()).c_str(), rc);
            return false;
        }
        ++recovered;
    }
    if (recovered != expected) std::fprintf(stderr, "%zu files recovered of %zu\n", recovered, expected);
    return recovered == expected;
}

// 1,000 deleted files of 1 KiB on a 2 GiB FAT32 made by mkfs.fat and mtools, recovered one by one.
void BM_RecoverSmallFilesFat32(benchmark::State& state) {
    constexpr int kFiles = 1000;
    const fs::path image = Work().dir / "fat32-2g.img";
    if (!fs::exists(image)) {
        const fs::path files = Work().dir / "small";
        fs::create_directories(files);
        std::vector<fs::path> hostFiles;
        for (int i = 0; i < kFiles; ++i) {
            hostFiles.push_back(files / ("F" + std::to_string(i) + ".TXT"));
            qm::test::MakeText(hostFiles.back(), 1024, i);
        }
        qm::test::FatImage volume(image);
        if (!qm::test::HaveFatTools() || !volume.Format(32, 2 * 1024 * 1024) || !volume.MakeDir("D") ||
            !volume.CopyMany(hostFiles, "D") ||
            qm::test::Run("MTOOLS_SKIP_CHECK=1 mdel -i " + qm::test::ShellQuote(image.string()) + " '::D/*'") != 0) {
            state.SkipWithError("mkfs.fat or mtools failed or is missing");
            return;
        }
        fs::remove_all(files);
    }
    WithinBudget(state, std::chrono::seconds(10), [&] { return RecoverAll(image, kFiles); });
}
BENCHMARK(BM_RecoverSmallFilesFat32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A FAT32 boot sector over a sparse image of almost 2 TiB (32 KiB clusters, 64 million of them) whose
// root holds `files` deleted files of 1 KiB spread evenly over the volume, so that every file's FAT
// entry lies in another part of the 256 MiB FAT. The FAT is mostly holes: only the engine's own work
// per file counts.
bool BuildHugeSparseFat32(const fs::path& image, uint32_t files) {
    constexpr uint32_t kBytesPerSector = 512;
    constexpr uint32_t kSectorsPerCluster = 64;
    constexpr uint32_t kReserved = 32;
    constexpr uint64_t kTotalSectors = 0xFFFFF000u;
    const uint64_t clusters = kTotalSectors / kSectorsPerCluster;
    const uint32_t fatSectors = static_cast<uint32_t>(((clusters + 2) * 4 + kBytesPerSector - 1) / kBytesPerSector);
    std::vector<uint8_t> boot(kBytesPerSector, 0);
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::copy_n("MSWIN4.1", 8, boot.begin() + 3);
    qm::StoreU16(boot, 11, kBytesPerSector);
    boot[13] = kSectorsPerCluster;
    qm::StoreU16(boot, 14, kReserved);
    boot[16] = 2;
    boot[21] = 0xF8;
    qm::StoreU32(boot, 32, static_cast<uint32_t>(kTotalSectors));
    qm::StoreU32(boot, 36, fatSectors);
    qm::StoreU32(boot, 44, 2);
    std::copy_n("FAT32   ", 8, boot.begin() + 82);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    const uint64_t fatStart = uint64_t{kReserved} * kBytesPerSector;
    const uint64_t dataStart = fatStart + 2ull * fatSectors * kBytesPerSector;
    const uint64_t clusterBytes = uint64_t{kBytesPerSector} * kSectorsPerCluster;
    const auto clusterAt = [&](uint64_t cluster) { return dataStart + (cluster - 2) * clusterBytes; };
    const uint64_t dataClusters = (kTotalSectors * kBytesPerSector - dataStart) / clusterBytes;

    std::fstream out(image, std::ios::out | std::ios::binary | std::ios::trunc);
    const auto write = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
        out.seekp(static_cast<std::streamoff>(at));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(0, boot);
    // The root: clusters 2 .. 2 + rootClusters - 1, chained; the files' data from cluster 1000 on, free.
    const uint32_t rootClusters = static_cast<uint32_t>((uint64_t{files} * 32 + 32 + clusterBytes - 1) / clusterBytes);
    std::vector<uint8_t> fat(size_t{rootClusters + 2} * 4, 0);
    qm::StoreU32(fat, 0, 0x0FFFFFF8);
    qm::StoreU32(fat, 4, 0x0FFFFFFF);
    for (uint32_t k = 0; k < rootClusters; ++k) {
        qm::StoreU32(fat, size_t{2 + k} * 4, k + 1 < rootClusters ? 3 + k : 0x0FFFFFFF);
    }
    write(fatStart, fat);
    write(fatStart + uint64_t{fatSectors} * kBytesPerSector, fat);
    std::vector<uint8_t> root(size_t{rootClusters} * clusterBytes, 0);
    for (uint32_t i = 0; i < files; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "\xE5%07u%s", i, "TXT");
        const auto cluster = static_cast<uint32_t>(1000 + uint64_t{i} * ((dataClusters - 2000) / files));
        const std::vector<uint8_t> entry = qm::test::ShortDirEntry(name, 0x20, cluster, 1024);
        std::copy(entry.begin(), entry.end(), root.begin() + static_cast<std::ptrdiff_t>(i) * 32);
        write(clusterAt(cluster), std::vector<uint8_t>(1024, static_cast<uint8_t>('a' + i % 26)));
    }
    write(clusterAt(2), root);
    out.close();
    fs::resize_file(image, kTotalSectors * kBytesPerSector);
    return static_cast<bool>(out) || fs::file_size(image) == kTotalSectors * kBytesPerSector;
}

void BM_RecoverSmallFilesOnAHugeFat32(benchmark::State& state) {
    constexpr uint32_t kFiles = 20000;
    const fs::path image = Work().dir / "fat32-2t.img";
    if (!fs::exists(image) && !BuildHugeSparseFat32(image, kFiles)) {
        state.SkipWithError("the sparse image could not be written");
        return;
    }
    WithinBudget(state, std::chrono::seconds(10), [&] { return RecoverAll(image, kFiles); });
}
BENCHMARK(BM_RecoverSmallFilesOnAHugeFat32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
