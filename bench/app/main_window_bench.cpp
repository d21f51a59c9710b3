// The results page over a hundred thousand found files: the real main window, scan and gathering
// windows, fed by an engine whose found-item store is filled with that many records in folders. Each
// user action is timed from the click until the list has been painted again, and a 5 ms timer measures
// the longest time the UI thread was kept from its event loop.
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/file_list_model.h"
#include "app/main_wnd.h"
#include "app/skin.h"
#include "engines/store_backed_recovery.h"
#include "model/scan_log_registry.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRootIdentifier = 5;
constexpr int kFolders = 200;

// A quick engine whose scan files `count` photos, songs and videos into folders of its store, the way
// a file-system engine does, so listing, paths and search are the store's own.
class CFilledRecovery : public CStoreBackedRecovery {
public:
    explicit CFilledRecovery(size_t count) : m_count(count) {}

    int OpenImage(const char16_t*, uint16_t) override { return 0; }
    int OpenDisk(int, uint64_t, uint64_t, uint16_t) override { return 0; }
    int SetCallbacks(ScanProgressCallback scan, ItemProgressCallback, void* context, int) override {
        m_scan = scan;
        m_context = context;
        return 0;
    }
    int Scan(const char16_t*) override {
        if (const int rc = StartStore(nullptr, "Fast_", 0); rc != 0) return rc;
        static const char* const kExtensions[] = {"jpg", "jpg", "jpg", "png", "cr2", "mp3", "wav", "mp4", "mov", "avi"};
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        std::vector<int32_t> folderIds;
        for (int f = 0; f < kFolders; ++f) {
            FoundItem* folder = m_store->AppendRecord();
            const int32_t id = 1000 + f;
            folder->isFolder = 1;
            folder->origin = kOriginQuickFat;
            folder->intact = 1;
            folder->identifier = id;
            const std::string name = "DCIM_" + std::to_string(100 + f);
            folder->SetName(name);
            folder->recordNumber = static_cast<int32_t>(m_store->GetCount());
            m_store->AddToFolder(kRootIdentifier, 0, folder->recordNumber, id, name.c_str());
            folderIds.push_back(id);
        }
        for (size_t i = 0; i < m_count; ++i) {
            FoundItem* item = m_store->AppendRecord();
            if (item == nullptr) return 8;
            item->origin = kOriginQuickFat;
            item->intact = i % 37 == 0 ? 0 : 1;
            item->identifier = static_cast<int32_t>(100000 + i);
            item->size = 1000 + next() % 50000000;
            item->modified = 130000000000000000ULL + uint64_t{next()} * 100000000ULL;
            item->created = 130000000000000000ULL + uint64_t{next()} * 100000000ULL;
            item->SetName("IMG_" + std::to_string(next() % 1000000) + "." + kExtensions[i % 10]);
            item->recordNumber = static_cast<int32_t>(m_store->GetCount());
            m_store->AddToFolder(folderIds[i % folderIds.size()], 1, item->recordNumber, 0, nullptr);
            if (i % 5000 == 0 && m_scan != nullptr) {
                if (const int answer = m_scan(m_context, static_cast<int>(i * 100 / m_count), 9, -1, i, m_count, i); answer != 0)
                    return answer;
            }
        }
        return m_store->Flush();
    }
    int Recover(const FoundItem*, const char16_t*, int) override { return 87; }
    int NextFreeExtent(uint64_t&, uint64_t& length) override {
        length = 0;
        return 0;
    }
    int LoadAllocationBitmap() override { return 0; }
    int ExtractPreview(const FoundItem*, char16_t*, uint8_t*, int&, PreviewProgressCallback, void*) override {
        return 87;
    }

protected:
    int32_t RootFolderIdentifier() const override { return kRootIdentifier; }

private:
    size_t m_count;
    ScanProgressCallback m_scan = nullptr;
    void* m_context = nullptr;
};

// Milliseconds from `act` until the events it caused are handled and `shown` has been painted.
double TimeIt(QWidget* shown, const std::function<void()>& act) {
    QElapsedTimer clock;
    clock.start();
    act();
    QCoreApplication::processEvents();
    shown->repaint();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void BM_ResultsPage(benchmark::State& state) {
    const auto files = static_cast<size_t>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-results-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ResetScanLogRegistryForTests();
    // The window needs a disk to scan; the engine ignores what it holds.
    { std::ofstream(folder / "disk.img", std::ios::binary) << std::string(1 << 20, '\0'); }
    setenv("QUILLMOOR_DISKS", (folder / "disk.img").c_str(), 1);

    std::map<std::string, double> worst;
    auto note = [&worst](const std::string& name, double ms) { worst[name] = std::max(worst[name], ms); };
    qint64 longestGapMs = 0;
    for (auto _ : state) {
        CMainWnd window;
        PlaceCentred(&window);
        window.resize(1000, 650);
        window.show();
        window.SetEngineMaker([files](const CDiskEntry&, int) { return std::make_unique<CFilledRecovery>(files); });
        QElapsedTimer sinceTick;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
        sinceTick.start();
        ticker.start(5);

        window.findChild<QPushButton*>("BtnRecoverMode")->click();
        auto* disks = window.findChild<QTreeWidget*>("DiskList");
        disks->setCurrentItem(disks->topLevelItem(0)->child(0));
        auto* list = window.findChild<QTableView*>("FileList");
        auto* tree = window.findChild<QTreeWidget*>("TypeTree");

        // From the end of the gathering to the first page painted.
        QElapsedTimer firstPage;
        QObject::connect(&window, &CMainWnd::searchEnded, [&] { firstPage.start(); });
        window.findChild<QPushButton*>("BtnScan")->click();
        while (window.CurrentPage() != CMainWnd::kPageRecover) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        list->viewport()->repaint();
        note("first_page_ms", static_cast<double>(firstPage.nsecsElapsed()) / 1e6);
        // Photos whose first bytes failed their check are not gathered; everything else is.
        state.counters["gathered"] = static_cast<double>(window.Results().size());
        if (window.Results().size() < files * 9 / 10) state.SkipWithError("the gathering lost files");

        // Switching types: every node, the big categories and their types.
        for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
            note("switch_type_ms", TimeIt(list->viewport(), [&] { tree->setCurrentItem(*it); }));
        }
        tree->setCurrentItem(tree->topLevelItem(0));  // the photos: the largest node
        state.counters["listed"] = static_cast<double>(static_cast<CFileListModel*>(list->model())->Files().size());

        // Sorting by each column, both ways.
        static const char* const kColumns[] = {"name", "size", "modified", "created", "path", "type"};
        for (int column = 0; column < CFileListModel::kColumnCount; ++column) {
            for (int twice = 0; twice < 2; ++twice) {
                note(std::string("sort_") + kColumns[column] + "_ms",
                     TimeIt(list->viewport(), [&] { emit list->horizontalHeader()->sectionClicked(column); }));
            }
        }

        // Paging to the last page, one click at a time.
        auto* nextPage = window.findChild<QPushButton*>("PageNext");
        auto* model = static_cast<CFileListModel*>(list->model());
        QElapsedTimer allPages;
        allPages.start();
        while (model->Page() + 1 < model->PageCount()) note("next_page_ms", TimeIt(list->viewport(), [&] { nextPage->click(); }));
        note("to_last_page_total_ms", static_cast<double>(allPages.nsecsElapsed()) / 1e6);

        // Ticking everything, and back.
        auto* all = window.findChild<QCheckBox*>("ChkSelAll");
        note("tick_all_ms", TimeIt(list->viewport(), [&] { all->click(); }));
        note("untick_all_ms", TimeIt(list->viewport(), [&] { all->click(); }));
        // One node's box ticks all its files.
        note("tick_node_ms", TimeIt(list->viewport(), [&] { tree->topLevelItem(0)->setCheckState(0, Qt::Checked); }));
        ticker.stop();
    }
    for (const auto& [name, ms] : worst) state.counters[name] = ms;
    state.counters["longest_ui_gap_ms"] = static_cast<double>(longestGapMs);
    ResetScanLogRegistryForTests();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_ResultsPage)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qm::app
