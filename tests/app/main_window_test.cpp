// The main window's frame and the language switch as the windows show it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <numeric>
#include <string>

#include "app/create_image_process_wnd.h"
#include "app/file_list_model.h"
#include "app/language_store.h"
#include "app/message_box.h"
#include "app/recover_process_wnd.h"
#include "app/main_wnd.h"
#include "app/progress_window.h"
#include "app/scan_process_wnd.h"
#include "app_test_support.h"

namespace qm::app {
namespace {

// The window is shown and exposed before its title is read and the screenshot is taken, so the
// saved picture is of a window that has actually been drawn.
TEST(MainWindow, RaisedFromMinimisedAndHearsTheEndOfWork) {
    CMainWnd window;
    PlaceCentred(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), "Free Quillmoor");
    test::SaveScreenshot(&window, "FileRecoveryWnd");

    // A second copy's request while the window is minimised brings it back.
    window.showMinimized();
    // Events are processed after the minimise request so that BringForward acts on a window that
    // is already minimised. The events after BringForward are processed before the state is read.
    QCoreApplication::processEvents();
    window.BringForward();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(window.isVisible());

    // The spies exist before the events are posted, because a QSignalSpy counts only emissions
    // made after it is created. Posted events wait in the queue until DrainEvents delivers them.
    // Each event should then give exactly one signal.
    QSignalSpy scanEnded(&window, &CMainWnd::scanEnded);
    QSignalSpy searchEnded(&window, &CMainWnd::searchEnded);
    QCoreApplication::postEvent(&window, new QEvent(kScanEndedEvent));
    QCoreApplication::postEvent(&window, new QEvent(kSearchEndedEvent));
    test::DrainEvents();
    EXPECT_EQ(scanEnded.count(), 1);
    EXPECT_EQ(searchEnded.count(), 1);
}

// The language store is a single shared instance. The test asserts English at the start, and the
// list below ends on English, so later tests find the language as it was.
TEST(MainWindow, WindowsOpenedAfterALanguageSwitchSpeakIt) {
    CLanguageStore& store = CLanguageStore::Get();
    ASSERT_EQ(store.CurrentLanguage(), "English");
    struct Expectation {
        const char* language;
        const char* title;
        const char* cancel;
        const char* percent;
    } const expectations[] = {
        {"German", "Suche läuft", "&Abbrechen", "Fortschritt: 0%"},
        {"French", "Analyse en cours", "&Annuler", "Progression\u00A0: 0%"},
        {"English", "Scanning", "&Cancel", "Progress: 0%"},
    };
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(e.language);
        ASSERT_TRUE(store.SetLanguage(QString::fromUtf8(e.language)));
        // The scan window is built anew after each switch, with no disks and a count of 0, so its
        // title, button and percent label show the texts read at construction. The French percent
        // text has a no-break space before the colon.
        CScanProcessWnd scan(nullptr, {}, 0);
        EXPECT_EQ(scan.windowTitle(), QString::fromUtf8(e.title));
        EXPECT_EQ(scan.findChild<QPushButton*>("cancelbtn")->text(), QString::fromUtf8(e.cancel));
        EXPECT_EQ(test::LabelText(&scan, "percent"), QString::fromUtf8(e.percent));
        if (std::string(e.language) != "English") {
            // As the windows look under way, and the questions and refusals they ask and give.
            CScanProcessWnd::ScanCallback(&scan, 40, 90, 75, 1024, 81920, 17);
            QCoreApplication::processEvents();
            scan.adjustSize();
            test::SaveScreenshot(&scan, QStringLiteral("ScanProcessWnd_") + e.language);
            CCreateImageProcessWnd image(nullptr, PartitionRecord{}, false, QStringLiteral("/media/backup/Card of the holidays.img"));
            CCreateImageProcessWnd::ImageCallback(&image, 42, 3281250, 7812500, 65);
            QCoreApplication::processEvents();
            image.adjustSize();
            test::SaveScreenshot(&image, QStringLiteral("CreateImageProcessWnd_") + e.language);
            CRecoverProcessWnd recover(nullptr, QStringLiteral("/media/backup"), {});
            recover.adjustSize();
            test::SaveScreenshot(&recover, QStringLiteral("RecoverProcessWnd_") + e.language);
            // Texts are looked up by key in the Messages and ProgressWnd sections. The stop
            // question takes StopBtn and ContinueBtn as its two button labels.
            TextSection messages = store.Section(QStringLiteral("Messages"));
            TextSection common = store.Section(QStringLiteral("ProgressWnd"));
            CMessageBox stop(nullptr, kBoxWarning, QString(), CLanguageStore::Text(messages, QStringLiteral("MSG0709")), 350, 160,
                             CLanguageStore::Text(common, QStringLiteral("StopBtn")),
                             CLanguageStore::Text(common, QStringLiteral("ContinueBtn")), true);
            test::SaveScreenshot(&stop, QStringLiteral("ScanProcessWnd_CancelQuestion_") + e.language);
            CMessageBox refusal(nullptr, kBoxError, QString(), CLanguageStore::Text(messages, QStringLiteral("MSG0506")), 450, 200);
            test::SaveScreenshot(&refusal, QStringLiteral("MainWnd_NoAccessMessage_") + e.language);
        }
    }
}

// A node holds more files than one page: every page is reachable, a page out of range is the nearest
// one, a tick on a later page reaches the right file, and a sort orders the whole node, not one page.
TEST(FileList, PagesCoverEveryFileAndClampOutOfRange) {
    // Two full pages plus 201 files gives three pages, the last holding 201 rows. Each size equals
    // the file's index, so a sort by size has a known order.
    constexpr size_t kFiles = 2 * CFileListModel::kPageSize + 201;
    std::vector<FoundFile> results(kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        results[i].item.SetName("f" + std::to_string(i) + ".jpg");
        results[i].item.size = i;
    }
    // The model writes ticks into this caller's vector, so the test reads them straight from it.
    std::vector<char> ticked(kFiles, 0);
    CFileListModel model(results, ticked, nullptr);
    std::vector<size_t> files(kFiles);
    std::iota(files.begin(), files.end(), size_t{0});
    model.SetFiles(files);
    EXPECT_EQ(model.PageCount(), 3);
    EXPECT_EQ(model.rowCount(), CFileListModel::kPageSize);

    // Page 2 is the last page, and its row 200 is the final file. Pages out of range are clamped:
    // 99 becomes 2 and -4 becomes 0.
    model.ShowPage(2);
    EXPECT_EQ(model.rowCount(), 201);
    EXPECT_EQ(model.FileAt(200), kFiles - 1);
    model.ShowPage(99);
    EXPECT_EQ(model.Page(), 2);
    model.ShowPage(-4);
    EXPECT_EQ(model.Page(), 0);

    model.ShowPage(1);
    // Row 3 of page 1 is file kPageSize + 3. A single tick landing there shows the row was mapped
    // through the page's offset.
    ASSERT_TRUE(model.setData(model.index(3, CFileListModel::kName), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(ticked[CFileListModel::kPageSize + 3], 1);
    EXPECT_EQ(std::count(ticked.begin(), ticked.end(), 1), 1);

    // The second sort by the same column turns the order to descending, and sorting returns to
    // page 0. Row 0 is then the largest file and the last row of page 2 is file 0, which shows the
    // whole node was sorted and not just one page.
    model.SortBy(CFileListModel::kSize);
    model.SortBy(CFileListModel::kSize);
    EXPECT_FALSE(model.SortAscending());
    EXPECT_EQ(model.Page(), 0);
    EXPECT_EQ(model.FileAt(0), kFiles - 1);
    model.ShowPage(2);
    EXPECT_EQ(model.FileAt(200), 0u);

    // An empty list still counts as one page with no rows, so ShowPage(1) is clamped to page 0.
    model.SetFiles({});
    EXPECT_EQ(model.PageCount(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    model.ShowPage(1);
    EXPECT_EQ(model.Page(), 0);
}

}  // namespace
}  // namespace qm::app
