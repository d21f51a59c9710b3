// The recovery window through tens of thousands of files: how long the UI thread is ever kept from
// its event loop (a 5 ms timer measures the longest gap between its ticks) and how many files per
// second the window takes. The engine recovers instantly, so the window's own cost is all there is.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "app/recover_process_wnd.h"
#include "app/skin.h"
#include "model/recovery_parse.h"

namespace qm::app {
namespace {

// Reports each file at 50 % and done; every hundredth fails with a full disk.
class InstantEngine : public IFileRecoveryParse {
public:
    int OpenImage(const char16_t*, uint16_t) override { return 0; }
    int OpenDisk(int, uint64_t, uint64_t, uint16_t) override { return 0; }
    int SetCallbacks(ScanProgressCallback, ItemProgressCallback item, void* context, int weight) override {
        m_item = item;
        m_context = context;
        m_weight = weight;
        return 0;
    }
    int Scan(const char16_t*) override { return 0; }
    int ListFolder(const FoundItem*, int, std::vector<FoundItem>&) override { return 0; }
    int CountFiles(const FoundItem*, int, int& count) override { return count = 0; }
    uint64_t GetItemCount() override { return 0; }
    int GetItemPath(const FoundItem*, char16_t*, int) override { return 87; }
    int Recover(const FoundItem*, const char16_t* destination, int) override {
        const int error = ++m_count % 100 == 0 ? 112 : 0;
        if (const int answer = m_item(m_context, 50, m_weight, 0, destination); answer != 0) return answer;
        if (const int answer = m_item(m_context, 100, m_weight, error, destination); answer != 0)
            return answer;
        return error;
    }
    int NextFreeExtent(uint64_t&, uint64_t&) override { return 87; }
    int SetSearchCallback(SearchProgressCallback, void*) override { return 0; }
    int Search(const char16_t*, std::vector<FoundItem>&) override { return 0; }
    int LoadAllocationBitmap() override { return 0; }
    int ExtractPreview(const FoundItem*, char16_t*, uint8_t*, int&, PreviewProgressCallback, void*) override {
        return 87;
    }

private:
    ItemProgressCallback m_item = nullptr;
    void* m_context = nullptr;
    int m_weight = 100;
    int m_count = 0;
};

void BM_RecoverManyFiles(benchmark::State& state) {
    const auto files = static_cast<size_t>(state.range(0));
    InstantEngine engine;
    std::vector<FoundFile> items(files);
    for (size_t i = 0; i < files; ++i) {
        items[i].engine = &engine;
        items[i].item.SetName("IMG_" + std::to_string(i) + ".jpg");
    }
    qint64 longestGapMs = 0;
    int rows = 0;
    for (auto _ : state) {
        // A destination nobody can create: the engine writes nothing, paths are still built.
        CRecoverProcessWnd window(nullptr, QStringLiteral("/nonexistent/quillmoor-bench"), items);
        QElapsedTimer sinceTick;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGapMs = std::max(longestGapMs, sinceTick.restart());
            if (auto* finish = window.findChild<QPushButton*>("FinishBtn"); finish && finish->isVisible())
                window.done(1);
        });
        QTimer::singleShot(0, [&] {
            sinceTick.start();
            ticker.start(5);
        });
        window.Run();
        rows = window.DetailModel().rowCount();
    }
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["longest_ui_gap_ms"] = static_cast<double>(longestGapMs);
    state.counters["rows"] = rows;
}
BENCHMARK(BM_RecoverManyFiles)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace qm::app
