// Appending a million records through the write buffer, with periodic flushes, then one search over
// them. Reports records per second and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/found_item_store.h"

namespace qm {
namespace {

constexpr int kRecords = 1000000;
constexpr int kFlushEvery = 10000;
constexpr int kFilesPerFolder = 100;

// Makes a uniquely named directory with mkdtemp and deletes the whole tree on destruction; if
// mkdtemp fails, Path() is empty.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-store-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the created path.
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Files in folders of 100, one folder record per folder, as a quick scan of a full card would add.
int AppendAll(FoundItemStore& store) {
    static const char* const kExtensions[] = {".jpg", ".mp4", ".mp3", ".docx", ".avi"};
    int32_t folderIdentifier = 1000;
    for (int i = 0; i < kRecords; ++i) {
        FoundItem* record = store.AppendRecord();
        if (record == nullptr) return 1;
        // Every 101st record, from i = 0, is a folder followed by 100 files: 9,901 folders among
        // the million.
        const bool folder = i % (kFilesPerFolder + 1) == 0;
        record->origin = kOriginQuickFat;
        record->isFolder = folder ? 1 : 0;
        record->intact = 1;
        // Folder identifiers count up from 1001; files use 100000 + i (i = 5 gives 100005), so the
        // two ranges never overlap.
        record->identifier = folder ? ++folderIdentifier : 100000 + i;
        record->size = static_cast<uint64_t>(i) * 17;
        // Taken from the store's count right after the append.
        record->recordNumber = static_cast<int32_t>(store.GetCount());
        const std::string name = folder ? "DIR" + std::to_string(folderIdentifier)
                                        : "IMG_" + std::to_string(i) + kExtensions[i % 5];
        record->SetName(name);
        if (folder) {
            store.AddToFolder(2, 0, record->recordNumber, record->identifier, name.c_str());
        } else {
            // Files attach to the latest folder's identifier, which the pre-increment above has
            // already advanced.
            store.AddToFolder(folderIdentifier, 1, record->recordNumber, record->identifier, nullptr);
        }
        // Flushes after every 10,000th record; the final Flush writes the remainder and supplies
        // the return status.
        if ((i + 1) % kFlushEvery == 0 && store.Flush() != 0) return 1;
    }
    return store.Flush();
}

void BM_AppendMillionRecords(benchmark::State& state) {
    for (auto _ : state) {
        ScratchFolder scratch;
        FoundItemStore store;
        if (store.OpenInFolder(scratch.Path(), u"Fast_0_bench") != 0) {
            state.SkipWithError("cannot open the store");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (AppendAll(store) != 0) {
            state.SkipWithError("append or flush failed");
            return;
        }
        // Manual time covers only AppendAll; opening the store and the scratch folder's creation
        // and removal are excluded.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    // ru_maxrss is a process-wide high-water mark, so it covers all iterations.
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_AppendMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_SearchMillionRecords(benchmark::State& state) {
    ScratchFolder scratch;
    FoundItemStore store;
    // The log is built once before timing; only the search is measured.
    if (store.OpenInFolder(scratch.Path(), u"Fast_0_bench") != 0 || AppendAll(store) != 0) {
        state.SkipWithError("cannot build the log");
        return;
    }
    size_t hits = 0;
    for (auto _ : state) {
        std::vector<FoundItem> out;
        // Patterns are joined by '|' with a trailing bar; this call signals success with 1, unlike
        // the 0 checked elsewhere.
        if (store.Search(u"*.mp4|*.mov|*.avi|", out) != 1) {
            state.SkipWithError("search failed");
            return;
        }
        hits = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_SearchMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
