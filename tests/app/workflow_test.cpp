// The main window's workflow driven by control names, on a partitioned disk image presented as a
// disk and on a loaded image file: choosing, scanning, browsing, ticking, sorting, recovering and
// imaging, with the recovered files compared with the originals by hash.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <filesystem>
#include <map>
#include <cmath>
#include <cstring>
#include <atomic>
#include <climits>
#include <csignal>
#include <unistd.h>
#include <set>

#include "app/device_monitor.h"
#include "app/app_paths.h"
#include "app/file_list_model.h"
#include "app/language_store.h"
#include "app/main_wnd.h"
#include "app/message_box.h"
#include "app/player_registry.h"
#include "app_test_support.h"
#include "scan/professional_recovery.h"
#include "disk_images.h"
#include "fat_image.h"
#include "support/test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `ready` holds or `timeoutMs` have passed.
bool WaitFor(const std::function<bool()>& ready, qint64 timeoutMs = 120000) {
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

// Answers the next message box with `answer` and remembers its text.
void AnswerNextBox(QString* text, int answer) {
    test::When([] { return test::OpenMessageBox() != nullptr; },
               [text, answer] {
                   QWidget* box = test::OpenMessageBox();
                   if (text != nullptr) {
                       for (QLabel* label : box->findChildren<QLabel*>()) {
                           if (label->text().size() > text->size()) *text = label->text();
                       }
                   }
                   static_cast<QDialog*>(box)->done(answer);
               });
}

QTreeWidgetItem* FindRow(QTreeWidget* tree, const std::function<bool(QTreeWidgetItem*)>& match) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = tree->topLevelItem(i);
        if (match(top)) return top;
        for (int j = 0; j < top->childCount(); ++j) {
            if (match(top->child(j))) return top->child(j);
        }
    }
    return nullptr;
}

int CountIn(const QString& nodeText) {
    const qsizetype open = nodeText.lastIndexOf(QChar('('));
    return nodeText.mid(open + 1, nodeText.size() - open - 2).toInt();
}

// A card of deleted photos and a song, once as the FAT32 partition of a partitioned disk and once as
// a bare volume in an image file.
struct Media {
    bool ready = false;
    std::string skipReason;
    fs::path disk, card;
    std::set<std::string> photoHashes;  // the deleted photos
    size_t photoCount = 0;
};

// Shows the window and takes a mode (BtnRecoverMode, BtnCreateImageMode); both open the disk page.
void ShowInMode(CMainWnd& window, const char* modeButton) {
    PlaceCentred(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(test::Click(&window, modeButton));
}

void ShowDiskPage(CMainWnd& window) { ShowInMode(window, "BtnRecoverMode"); }

class Workflow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = std::make_unique<test::TempDir>();
        s_dataHome = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (s_folder->Path() / "data").string());
        s_media = Build(s_folder->Path());
    }
    static void TearDownTestSuite() {
        s_disks.reset();
        s_dataHome.reset();
        s_folder.reset();
    }
    void SetUp() override {
        if (!s_media.ready) GTEST_SKIP() << s_media.skipReason;
        // The previous test's setting goes first, so each one restores what was there before it.
        s_disks.reset();
        s_disks = std::make_unique<test::ScopedEnv>("QUILLMOOR_DISKS", s_media.disk.string());
    }

    static Media Build(const fs::path& folder) {
        Media media;
        if (!test::HaveFatTools() || test::ToolPath("sfdisk").empty()) {
            media.skipReason = "mkfs.fat, mtools or sfdisk is missing";
            return media;
        }
        const fs::path host = folder / "media";
        fs::create_directories(host);
        std::vector<fs::path> photos;
        for (int i = 0; i < 4; ++i) {
            const fs::path photo = host / ("photo" + std::to_string(i) + ".jpg");
            if (!test::MakeJpeg(photo, 320 + 40 * i, 240, 10 + i)) {
                media.skipReason = "ImageMagick is missing";
                return media;
            }
            photos.push_back(photo);
            media.photoHashes.insert(test::Sha256OfFile(photo));
        }
        media.photoCount = photos.size();
        test::MakeText(host / "notes.txt", 4000, 7);
        if (!test::MakeMp3(host / "song.mp3", 1.0)) {
            media.skipReason = "ffmpeg is missing";
            return media;
        }
        // The same card twice: a bare volume, then copied into the first partition of a disk.
        media.card = folder / "card.img";
        test::FatImage card(media.card);
        bool ok = card.Format(32, 40 * 1024, 1) && card.MakeDir("DCIM");
        // Three photos in a folder, the last one in the root.
        auto placeOf = [&](size_t i) {
            return (i + 1 < photos.size() ? "DCIM/IMG_" : "IMG_") + std::to_string(i) + ".jpg";
        };
        for (size_t i = 0; i < photos.size(); ++i) ok = ok && card.Copy(photos[i], placeOf(i));
        ok = ok && card.Copy(host / "notes.txt", "notes.txt") && card.Copy(host / "song.mp3", "song.mp3");
        for (size_t i = 0; i < photos.size(); ++i) ok = ok && card.Delete(placeOf(i));
        ok = ok && card.Delete("notes.txt") && card.Delete("song.mp3");
        if (!ok) {
            media.skipReason = "the FAT tools failed";
            return media;
        }
        media.disk = folder / "disk.img";
        std::string error;
        const std::string copyCard = "dd if=" + test::ShellQuote(media.card.string()) +
                                     " of=\"$1\" bs=1M conv=notrunc status=none";
        if (!test::BuildPartitionedImage(media.disk, 2048 + 40 * 2048 + 2048,
                                         {{2048, 40 * 2048, "c", copyCard}}, error)) {
            media.skipReason = "the partitioned image failed: " + error;
            return media;
        }
        media.ready = true;
        return media;
    }

    // Shows the window, takes the recovery mode and loads the card's image file, as a user does with
    // "Load Image…" on the disk page.
    static void ShowAndLoadCard(CMainWnd& window) {
        ASSERT_NO_FATAL_FAILURE(ShowDiskPage(window));
        const QString card = QString::fromStdString(s_media.card.string());
        window.SetDialogs({{}, {}, [card](QWidget*) { return card; }});
        ASSERT_TRUE(test::Click(&window, "BtnLoadImage"));
    }

    static std::unique_ptr<test::TempDir> s_folder;
    static std::unique_ptr<test::ScopedEnv> s_dataHome;
    static std::unique_ptr<test::ScopedEnv> s_disks;
    static Media s_media;
};

std::unique_ptr<test::TempDir> Workflow::s_folder;
std::unique_ptr<test::ScopedEnv> Workflow::s_dataHome;
std::unique_ptr<test::ScopedEnv> Workflow::s_disks;
Media Workflow::s_media;

// Every type name of the results page is read whole, without scrolling the type pane sideways.
void ExpectTypeNamesWhole(QTreeWidget* tree) {
    EXPECT_FALSE(tree->horizontalScrollBar()->isVisible());
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        const QRect row = tree->visualItemRect(*it);
        const int textEnds = row.left() + tree->iconSize().width() + tree->fontMetrics().horizontalAdvance((*it)->text(0));
        EXPECT_LE(textEnds, tree->viewport()->width()) << (*it)->text(0).toStdString();
    }
}

// Scans the selected row and waits for the results page.
void ScanAndWait(CMainWnd& window) {
    ASSERT_TRUE(test::Click(&window, "BtnScan"));
    ASSERT_TRUE(WaitFor([&] { return window.CurrentPage() == CMainWnd::kPageRecover; }));
    ExpectTypeNamesWhole(window.findChild<QTreeWidget*>("TypeTree"));
}

// The hashes of every file under `folder`.
std::multiset<std::string> HashesUnder(const fs::path& folder) {
    std::multiset<std::string> hashes;
    for (const auto& file : fs::recursive_directory_iterator(folder)) {
        if (file.is_regular_file()) hashes.insert(test::Sha256OfFile(file.path()));
    }
    return hashes;
}

// Recovers the ticked files into `out`, closing the recovery window when it has finished.
void RecoverInto(CMainWnd& window, const fs::path& out) {
    fs::create_directories(out);
    window.SetDialogs({[out](QWidget*) { return QString::fromStdString(out.string()) + QStringLiteral("/"); }, {}, {}});
    test::When([] {
                   for (QWidget* w : QApplication::topLevelWidgets()) {
                       auto* finish = w->findChild<QPushButton*>("FinishBtn");
                       if (w->isVisible() && finish != nullptr && finish->isVisible()) return true;
                   }
                   return false;
               },
               [] {
                   for (QWidget* w : QApplication::topLevelWidgets()) {
                       auto* finish = w->findChild<QPushButton*>("FinishBtn");
                       if (w->isVisible() && finish != nullptr && finish->isVisible()) finish->click();
                   }
               });
    ASSERT_TRUE(test::Click(&window, "BtnRecover"));
}

TEST_F(Workflow, PartitionedDiskFromChoiceToRecoveredFiles) {
    CMainWnd window;
    PlaceCentred(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::SaveScreenshot(&window, "MainWnd_0_Start");
    // A keyboard user reads each mode's explanation as the mode button takes the focus.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* info = window.findChild<QLabel*>("TxtMainInfo");
    window.findChild<QPushButton*>("BtnCreateImageMode")->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(info->text().contains("image file first")) << info->text().toStdString();
    window.findChild<QPushButton*>("BtnRecoverMode")->setFocus(Qt::BacktabFocusReason);
    EXPECT_TRUE(info->text().contains("Find deleted")) << info->text().toStdString();
    // Before a scan the results step is off and says why.
    auto* resultsStep = window.findChild<QPushButton*>("TabRecover");

    // Page 0 -> 1 by the recovery mode; Next without a chosen disk is refused and stays.
    ASSERT_TRUE(test::Click(&window, "BtnRecoverMode"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageDisk);
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    // The keyboard starts at the page's list, not at a hidden button.
    EXPECT_EQ(window.focusWidget(), disks);
    EXPECT_FALSE(resultsStep->isEnabled());
    EXPECT_TRUE(resultsStep->toolTip().contains("after a scan")) << resultsStep->toolTip().toStdString();
    disks->clearSelection();
    QString refusal;
    AnswerNextBox(&refusal, kAnswerConfirm);
    ASSERT_TRUE(test::Click(&window, "BtnNext"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageDisk);
    EXPECT_TRUE(refusal.contains("select")) << refusal.toStdString();

    // One disk row with the FAT32 partition under it.
    QTreeWidgetItem* partition = FindRow(disks, [](QTreeWidgetItem* row) { return row->text(1) == "FAT32"; });
    ASSERT_NE(partition, nullptr);
    ASSERT_NE(partition->parent(), nullptr);
    EXPECT_TRUE(partition->parent()->text(0).endsWith(" 1"));
    EXPECT_EQ(partition->text(2), "40.00 MB");
    disks->setCurrentItem(partition);
    test::SaveScreenshot(&window, "MainWnd_1_Disk");

    // Enter on a chosen disk goes on like Next; each page starts at its own first control.
    QTest::keyClick(disks, Qt::Key_Return);
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageFileType);
    EXPECT_EQ(window.focusWidget(), window.findChild<QCheckBox*>("OptPhotoFile"));
    ASSERT_TRUE(test::Click(&window, "BtnPrev"));
    EXPECT_EQ(window.focusWidget(), disks);

    // Prev and Next: 1 -> 0 -> 1 -> 2; the file kinds start all ticked.
    ASSERT_TRUE(test::Click(&window, "BtnPrev"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageStart);
    ASSERT_TRUE(test::Click(&window, "BtnRecoverMode"));
    ASSERT_TRUE(test::Click(&window, "BtnNext"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageFileType);
    EXPECT_TRUE(window.SearchPattern().contains("*.mp3|")) << window.SearchPattern().toStdString();
    EXPECT_TRUE(window.SearchPattern().contains("*.jpg|jpeg")) << window.SearchPattern().toStdString();
    // Clearing a category clears its types; photos only. The music category by its Alt key.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_M, Qt::AltModifier);
    EXPECT_TRUE(WaitFor([&] { return !window.findChild<QCheckBox*>("OptAudioFile")->isChecked(); }));
    window.findChild<QCheckBox*>("OptVideoFile")->click();
    EXPECT_FALSE(window.SearchPattern().contains("mp3"));
    EXPECT_FALSE(window.SearchPattern().contains("mp4"));
    EXPECT_TRUE(window.SearchPattern().startsWith("*.")) << window.SearchPattern().toStdString();
    test::SaveScreenshot(&window, "MainWnd_2_FileTypes");

    ScanAndWait(window);
    test::SaveScreenshot(&window, "MainWnd_3_Results");
    // Every scan from the main window is the deep scan.
    int deepEngines = 0;
    for (const auto& entry : window.Entries()) deepEngines += dynamic_cast<CProfessionalRecovery*>(entry->engine.get()) != nullptr;
    EXPECT_EQ(deepEngines, 1);

    // The tree counts what the scan found: no text file, since only photos were asked for.
    auto* tree = window.findChild<QTreeWidget*>("TypeTree");
    QTreeWidgetItem* photo = tree->topLevelItem(0);
    size_t jpegs = 0;
    for (const FoundFile& f : window.Results()) {
        EXPECT_NE(CFileListModel::TypeText(f.item), "txt");
        const QString type = CFileListModel::TypeText(f.item).toLower();
        if (type == "jpg" || type == "jpeg") ++jpegs;
    }
    EXPECT_GE(jpegs, s_media.photoCount);
    EXPECT_EQ(CountIn(photo->text(0)), static_cast<int>(window.Results().size()));
    QTreeWidgetItem* jpg = FindRow(tree, [](QTreeWidgetItem* row) { return row->text(0).startsWith("JPG ("); });
    ASSERT_NE(jpg, nullptr);
    EXPECT_EQ(CountIn(jpg->text(0)), static_cast<int>(jpegs));

    // One page of files: neither page button does anything, so neither is offered.
    EXPECT_FALSE(window.findChild<QPushButton*>("PagePrev")->isEnabled());
    EXPECT_FALSE(window.findChild<QPushButton*>("PageNext")->isEnabled());
    // Nothing ticked: the summary says so and recovery is off.
    auto* summary = window.findChild<QLabel*>("SelectedFileInfo");
    auto* recover = window.findChild<QPushButton*>("BtnRecover");
    EXPECT_FALSE(recover->isEnabled());
    // Ticking: a row, a node, select-all and back.
    tree->setCurrentItem(jpg);
    auto* list = window.findChild<QTableView*>("FileList");
    ASSERT_EQ(list->model()->rowCount(), static_cast<int>(jpegs));
    list->model()->setData(list->model()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_TRUE(summary->text().contains(" in 1 files")) << summary->text().toStdString();
    EXPECT_TRUE(recover->isEnabled());
    jpg->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(summary->text().contains(QStringLiteral(" in %1 files").arg(jpegs))) << summary->text().toStdString();
    window.findChild<QCheckBox*>("ChkSelAll")->click();
    window.findChild<QCheckBox*>("ChkSelAll")->click();
    EXPECT_FALSE(recover->isEnabled());

    // Sorting by size, both ways.
    auto sizes = [&] {
        std::vector<uint64_t> out;
        auto* model = static_cast<CFileListModel*>(list->model());
        for (int r = 0; r < model->rowCount(); ++r) out.push_back(window.Results()[model->FileAt(r)].item.size);
        return out;
    };
    list->horizontalHeader()->sectionClicked(CFileListModel::kSize);
    std::vector<uint64_t> up = sizes();
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    list->horizontalHeader()->sectionClicked(CFileListModel::kSize);
    std::vector<uint64_t> down = sizes();
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));

    // The folder each photo was found in, sorted both ways: the root's before the folder's.
    auto paths = [&] {
        QStringList out;
        for (int r = 0; r < list->model()->rowCount(); ++r) out << list->model()->index(r, CFileListModel::kPath).data().toString();
        return out;
    };
    list->horizontalHeader()->sectionClicked(CFileListModel::kPath);
    const QStringList pathsUp = paths();
    ASSERT_EQ(pathsUp.size(), static_cast<qsizetype>(jpegs));
    QStringList folded;
    for (const QString& path : pathsUp) folded << path.toLower();
    EXPECT_TRUE(std::is_sorted(folded.begin(), folded.end())) << folded.join(", ").toStdString();
    EXPECT_EQ(folded.count("/"), 1) << folded.join(", ").toStdString();
    EXPECT_EQ(folded.count("/dcim"), 3) << folded.join(", ").toStdString();
    list->horizontalHeader()->sectionClicked(CFileListModel::kPath);
    QStringList pathsDown = paths();
    std::reverse(pathsDown.begin(), pathsDown.end());
    EXPECT_EQ(pathsDown, pathsUp);

    // Recover the JPEG node; every deleted photo comes back intact.
    jpg->setCheckState(0, Qt::Checked);
    const fs::path out = s_folder->Path() / "out-disk";
    RecoverInto(window, out);
    const std::multiset<std::string> recovered = HashesUnder(out);
    for (const std::string& hash : s_media.photoHashes) EXPECT_EQ(recovered.count(hash) > 0, true) << hash;

    // From the results, Prev leads back to the page the scan was started from.
    ASSERT_TRUE(test::Click(&window, "BtnPrev"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageFileType);
}

TEST_F(Workflow, LoadedImageFileScannedFromTheDiskPage) {
    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowAndLoadCard(window));
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_NE(disks->currentItem(), nullptr);
    EXPECT_EQ(disks->currentItem()->text(0), "card.img");
    ScanAndWait(window);
    const fs::path out = s_folder->Path() / "out-image";
    window.findChild<QCheckBox*>("ChkSelAll")->click();
    RecoverInto(window, out);
    const std::multiset<std::string> recovered = HashesUnder(out);
    for (const std::string& hash : s_media.photoHashes) EXPECT_GT(recovered.count(hash), 0u) << hash;
    // A picture preview: selecting a row shows the photo in the panel.
    auto* list = window.findChild<QTableView*>("FileList");
    ASSERT_GT(list->model()->rowCount(), 0);
    list->setCurrentIndex(list->model()->index(0, 1));
    auto* panel = window.findChild<QLabel*>("PreviewEdit");
    ASSERT_TRUE(WaitFor([&] { return !panel->pixmap().isNull(); }));
    EXPECT_GT(panel->pixmap().width(), 32);
    test::SaveScreenshot(&window, "MainWnd_Preview");
    // The panel's frame shows on all four sides as the window is drawn, also at a fractional scale
    // (QT_SCALE_FACTOR=1.5), where the panel's edges fall between device pixels.
    {
        const QImage shot = window.grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        const QRectF area(QPointF(panel->mapTo(&window, QPoint(0, 0))) * ratio, QSizeF(panel->size()) * ratio);
        const int left = static_cast<int>(std::ceil(area.left())), top = static_cast<int>(std::ceil(area.top()));
        const int right = static_cast<int>(std::floor(area.right())) - 1, bottom = static_cast<int>(std::floor(area.bottom())) - 1;
        const int background = qGray(window.palette().color(QPalette::Window).rgb());
        const std::pair<const char*, QPoint> edges[] = {{"top", {left + 4, top}}, {"left", {left, top + 4}},
                                                        {"right", {right, bottom - 4}}, {"bottom", {right - 4, bottom}}};
        for (const auto& [side, point] : edges) {
            EXPECT_LT(qGray(shot.pixel(point)), background - 16) << side << " edge at " << point.x() << "," << point.y();
        }
    }
    // The temporary picture is gone once shown.
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    for (const auto& file : fs::recursive_directory_iterator(data)) EXPECT_NE(file.path().filename(), "tmp.jpg");

    // Started from the disk page, Prev leads back there.
    ASSERT_TRUE(test::Click(&window, "BtnPrev"));
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageDisk);
}

// What a person reads on the current page: the captions of the visible buttons and check boxes (a
// button without words by its tooltip), the named labels, and the headers of the visible lists. The
// file-type options name formats ("JPG/JPEG (.jpg .jpeg)"), the same in every language.
std::map<QString, QString> VisibleCaptions(QWidget& window) {
    std::map<QString, QString> captions;
    static const QRegularExpression letter(QStringLiteral("[A-Za-z]"));
    auto keep = [&](const QString& key, const QString& text) {
        if (text.contains(letter) && text != QStringLiteral("Quillmoor")) captions[key] = text;
    };
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window) || button->objectName().isEmpty() || button->objectName().startsWith("Opt_")) continue;
        keep(button->objectName(), button->text().isEmpty() ? button->toolTip() : button->text());
    }
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&window) && !label->objectName().isEmpty()) keep(label->objectName(), label->text());
    }
    for (QHeaderView* header : window.findChildren<QHeaderView*>()) {
        if (!header->isVisibleTo(&window) || header->orientation() != Qt::Horizontal || header->model() == nullptr) continue;
        for (int i = 0; i < header->count(); ++i) {
            keep(header->parent()->objectName() + QStringLiteral(" column %1").arg(i),
                 header->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString());
        }
    }
    return captions;
}

// Every visible button and check box with words has an Alt key of its own: no two on a page share a letter.
void ExpectDistinctMnemonics(QWidget& window) {
    std::map<QChar, QString> taken;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        static const QRegularExpression letter(QStringLiteral("\\p{L}"));
        if (!button->isVisibleTo(&window) || !button->text().contains(letter)) continue;
        const QString text = button->text();
        const qsizetype amp = text.indexOf(QChar('&'));
        // Only the file-type options may go without: they name formats, and there are dozens.
        const bool optional = qobject_cast<QCheckBox*>(button) != nullptr && button->objectName().startsWith("Opt_");
        if (amp < 0 || amp + 1 >= text.size()) {
            EXPECT_TRUE(optional) << text.toStdString() << " has no Alt key";
            continue;
        }
        const QChar key = text[amp + 1].toLower();
        EXPECT_FALSE(taken.count(key)) << text.toStdString() << " and " << taken[key].toStdString() << " share Alt+"
                                       << QString(key).toStdString();
        taken[key] = text;
    }
}

void ChooseLanguage(QWidget& window, const char* language) {
    auto* action = window.findChild<QAction*>(QStringLiteral("Language_") + language);
    ASSERT_NE(action, nullptr) << language;
    action->trigger();
    test::DrainEvents();
    EXPECT_EQ(CLanguageStore::Get().CurrentLanguage(), QString::fromLatin1(language));
}

// The assist menu's language entry: on every page, German and then French replace every English
// caption at once, and English brings the same captions back. The choice outlives the program.
TEST_F(Workflow, EveryPageSpeaksTheLanguageChosenInTheAssistMenu) {
    ASSERT_EQ(CLanguageStore::Get().CurrentLanguage(), "English");
    // A work folder of its own: no earlier scan of the card to show again.
    test::ScopedEnv dataHome("XDG_DATA_HOME", (s_folder->Path() / "data-languages").string());
    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowAndLoadCard(window));
    ScanAndWait(window);
    auto* tree = window.findChild<QTreeWidget*>("TypeTree");
    const QString photoNode = tree->topLevelItem(0)->text(0);

    // From the results back to the start, by the step tabs and Prev.
    const std::pair<int, const char*> pages[] = {{CMainWnd::kPageRecover, nullptr},
                                                 {CMainWnd::kPageFileType, "TabFileType"},
                                                 {CMainWnd::kPageDisk, "TabScan"},
                                                 {CMainWnd::kPageStart, "BtnPrev"}};
    for (const auto& [page, how] : pages) {
        SCOPED_TRACE(page);
        if (how != nullptr) {
            ASSERT_TRUE(test::Click(&window, how));
        }
        ASSERT_EQ(window.CurrentPage(), page);
        const std::map<QString, QString> english = VisibleCaptions(window);
        ASSERT_FALSE(english.empty());
        ExpectDistinctMnemonics(window);
        std::map<QString, QString> before = english;
        for (const char* language : {"German", "French"}) {
            SCOPED_TRACE(language);
            ChooseLanguage(window, language);
            ASSERT_EQ(window.CurrentPage(), page);
            const std::map<QString, QString> now = VisibleCaptions(window);
            ExpectDistinctMnemonics(window);
            for (const auto& [name, text] : english) {
                ASSERT_TRUE(now.count(name)) << name.toStdString() << " lost its caption";
                EXPECT_NE(now.at(name), text) << name.toStdString() << " is still English";
                EXPECT_NE(now.at(name), before.at(name)) << name.toStdString() << " kept the last language";
            }
            static const char* const kPageNames[] = {"0_Start", "1_Disk", "2_FileTypes", "3_Results"};
            test::SaveScreenshot(&window, QStringLiteral("MainWnd_%1_%2").arg(kPageNames[page], language));
            before = now;
        }
        ChooseLanguage(window, "English");
        EXPECT_EQ(VisibleCaptions(window), english);
    }
    // The type tree kept its counts through the changes.
    EXPECT_EQ(tree->topLevelItem(0)->text(0), photoNode);

    // Saved in the user's settings: a store loaded afresh starts in the chosen language.
    ChooseLanguage(window, "French");
    CLanguageStore fresh(ApplicationDirectory(), UserConfigPath());
    fresh.Load();
    EXPECT_EQ(fresh.CurrentLanguage(), "French");
    ChooseLanguage(window, "English");

    // The menu's other entry says what the program is.
    QString about;
    AnswerNextBox(&about, kAnswerConfirm);
    auto* aboutEntry = window.findChild<QAction*>("MenuAbout");
    ASSERT_NE(aboutEntry, nullptr);
    aboutEntry->trigger();
    EXPECT_TRUE(about.contains(QRegularExpression("Quillmoor \\d+\\.\\d+"))) << about.toStdString();
}

TEST_F(Workflow, DeviceChangesSettleIntoOneUpdatePerKind) {
    CMainWnd window;
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(disks->topLevelItemCount(), 1);
    QSignalSpy rebuilt(&window, &CMainWnd::diskListRebuilt);
    // A card is plugged in while the first disk goes away; udev reports several events for each.
    test::ScopedEnv changed("QUILLMOOR_DISKS", "/nonexistent/gone.img:" + s_media.card.string());
    window.DeviceChanged(false);
    window.DeviceChanged(true);
    QTest::qWait(1000);
    window.DeviceChanged(true);
    window.DeviceChanged(false);
    QTest::qWait(CMainWnd::kDeviceSettleMs - 500);
    EXPECT_EQ(rebuilt.count(), 0);
    ASSERT_TRUE(WaitFor([&] { return rebuilt.count() >= 2; }));
    QTest::qWait(200);
    ASSERT_EQ(rebuilt.count(), 2);
    std::multiset<int> kinds{rebuilt[0][0].toInt(), rebuilt[1][0].toInt()};
    EXPECT_EQ(kinds, (std::multiset<int>{static_cast<int>(CMainWnd::Rebuild::kArrival),
                                         static_cast<int>(CMainWnd::Rebuild::kRemoval)}));
    // The vanished disk's row is gone; the card's is there and chosen.
    ASSERT_EQ(disks->topLevelItemCount(), 1);
    ASSERT_NE(disks->currentItem(), nullptr);
    EXPECT_EQ(disks->currentItem()->text(1), "FAT32");
    EXPECT_TRUE(disks->topLevelItem(0)->text(0).endsWith(" 2"));

    struct Action {
        const char* action;
        int meaning;
    } const actions[] = {{"add", 1}, {"change", 1}, {"remove", 0}, {"bind", -1}, {nullptr, -1}};
    for (const Action& a : actions) EXPECT_EQ(CDeviceMonitor::Meaning(a.action), a.meaning) << (a.action ? a.action : "null");
}

TEST_F(Workflow, ACardSwappedInAReaderIsShownAfresh) {
    // A reader that stays plugged in: taking its card out or putting another in is a "change" of the
    // same disk, with the same number.
    const fs::path reader = s_folder->Path() / "reader.img";
    fs::copy_file(s_media.card, reader, fs::copy_options::overwrite_existing);
    test::ScopedEnv disks("QUILLMOOR_DISKS", reader.string());
    CMainWnd window;
    auto* list = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    ASSERT_EQ(list->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->child(0)->text(1), "FAT32");
    QSignalSpy rebuilt(&window, &CMainWnd::diskListRebuilt);

    // Another card, formatted elsewhere.
    fs::resize_file(reader, 0);
    fs::resize_file(reader, 20 << 20);
    ASSERT_EQ(test::Run(test::ToolPath("mkfs.fat") + " -F 16 -n OTHERCARD " + test::ShellQuote(reader.string()) + " >/dev/null"), 0);
    window.DeviceChanged(true);
    ASSERT_TRUE(WaitFor([&] { return rebuilt.count() == 1; }));
    ASSERT_EQ(list->topLevelItemCount(), 1);
    ASSERT_EQ(list->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->child(0)->text(1), "FAT") << "the rows still show the card taken out";
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_EQ(list->currentItem(), list->topLevelItem(0)->child(0)) << "the new card is chosen";

    // The card taken out, none put in: the reader has nothing to show.
    fs::resize_file(reader, 0);
    window.DeviceChanged(true);
    ASSERT_TRUE(WaitFor([&] { return rebuilt.count() == 2; }));
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

TEST_F(Workflow, ImageOfAPartitionIsWrittenAndOfferedForScanning) {
    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowInMode(window, "BtnCreateImageMode"));
    EXPECT_EQ(window.Mode(), 1);
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    // Without a choice: refused, nothing asked.
    disks->clearSelection();
    QString refusal;
    AnswerNextBox(&refusal, kAnswerConfirm);
    ASSERT_TRUE(test::Click(&window, "BtnCreateImage"));
    EXPECT_TRUE(refusal.contains("select")) << refusal.toStdString();

    QTreeWidgetItem* partition = FindRow(disks, [](QTreeWidgetItem* row) { return row->text(1) == "FAT32"; });
    ASSERT_NE(partition, nullptr);
    disks->setCurrentItem(partition);
    test::SaveScreenshot(&window, "MainWnd_1_DiskForImage");
    const fs::path image = s_folder->Path() / "copy";
    QString proposed;
    window.SetDialogs({{}, [&](QWidget*, const QString& name) {
                           proposed = name;
                           return QString::fromStdString(image.string());
                       },
                       {}});
    // Enter on the chosen partition makes its image (in this mode there is no file-kind page to go
    // on to); the offer to scan it names its answers and is accepted.
    QString offer, answers, kind;
    test::When([] { return test::OpenMessageBox() != nullptr; },
               [&] {
                   QWidget* box = test::OpenMessageBox();
                   kind = box->objectName();
                   offer = test::LabelText(box, "message");
                   answers = box->findChild<QPushButton*>("okbtn")->text() + QStringLiteral(" / ") +
                             box->findChild<QPushButton*>("cancelbtn")->text();
                   test::SaveScreenshot(box, "MainWnd_ScanImageOffer");
                   static_cast<QDialog*>(box)->done(kAnswerConfirm);
               });
    QTest::keyClick(disks, Qt::Key_Return);
    EXPECT_TRUE(proposed.endsWith("40.00 MB).img")) << proposed.toStdString();
    EXPECT_TRUE(offer.contains("Scan it")) << offer.toStdString();
    EXPECT_EQ(answers, "&Scan Now / &Not Now");
    EXPECT_EQ(kind, "MessageBox_Question");  // an offer, not a warning
    const fs::path written = s_folder->Path() / "copy.img";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(test::Sha256OfFile(written), test::Sha256OfFile(s_media.card));
    EXPECT_EQ(window.Mode(), 0);
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageFileType);
    ASSERT_NE(disks->currentItem(), nullptr);
    EXPECT_EQ(disks->currentItem()->text(0), "copy.img");
}

// Stand-in players: one prints mpv's progress line, one fails before it plays anything.
TEST_F(Workflow, PlayerStartsOrTellsWhyNot) {
    const fs::path bin = s_folder->Path() / "players";
    struct Case {
        const char* script;
        bool started;
    } const cases[] = {
        {"#!/bin/sh\necho \"$@\" > \"$0.args\"\nprintf 'AV: 00:00:01 (12%%)\\n'\nsleep 0.3\n", true},
        {"#!/bin/sh\necho 'Failed to recognize file format.' >&2\nexit 2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started ? "plays" : "fails");
        fs::remove_all(bin);
        fs::create_directories(bin);
        test::WriteFileBytes(bin / "mpv", std::vector<uint8_t>(c.script, c.script + std::strlen(c.script)));
        fs::permissions(bin / "mpv", fs::perms::owner_all);
        test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
        CMainWnd window;
        QSignalSpy outcome(&window, &CMainWnd::playerOutcome);
        QString told;
        if (!c.started) AnswerNextBox(&told, kAnswerConfirm);
        window.StartPlayer(QString::fromStdString((s_folder->Path() / "tmp.avi").string()), false);
        ASSERT_TRUE(WaitFor([&] { return outcome.count() > 0; }));
        EXPECT_EQ(outcome[0][0].toBool(), c.started);
        if (c.started) {
            EXPECT_NE(test::ReadFileBytes(bin / "mpv.args").size(), 0u);
        } else {
            ASSERT_TRUE(WaitFor([&] { return !told.isEmpty(); }));
            EXPECT_TRUE(told.contains("mpv")) << told.toStdString();
        }
        CPlayerRegistry::Instance().TerminateStarted();
    }
}

// Stand-in for mpv on PATH: prints its progress line, so a preview of a song "plays".
class StandInPlayer {
public:
    explicit StandInPlayer(const fs::path& folder) {
        fs::create_directories(folder);
        const std::string script = "#!/bin/sh\nprintf 'A: 00:00:01 (10%%)\\n'\nsleep 0.2\n";
        test::WriteFileBytes(folder / "mpv", std::vector<uint8_t>(script.begin(), script.end()));
        fs::permissions(folder / "mpv", fs::perms::owner_all);
        m_path = std::make_unique<test::ScopedEnv>("PATH", folder.string() + ":" + std::getenv("PATH"));
    }
    ~StandInPlayer() { CPlayerRegistry::Instance().TerminateStarted(); }

private:
    std::unique_ptr<test::ScopedEnv> m_path;
};

// Someone who may write into the scan-log folder plants links at the preview files' names, pointing
// at a file of the user's. The preview removes the links instead of writing through them, and its own
// files are the user's alone.
TEST_F(Workflow, PreviewNeverWritesThroughALinkPlantedAtItsFile) {
    test::ScopedEnv dataHome("XDG_DATA_HOME", (s_folder->Path() / "data-links").string());
    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowAndLoadCard(window));
    ScanAndWait(window);
    StandInPlayer player(s_folder->Path() / "preview-player");

    const fs::path scanLog = fs::path(std::getenv("XDG_DATA_HOME")) / "ZelmoQuillmoor" / "ScanLog";
    const fs::path victim = s_folder->Path() / "victim.txt";
    const std::vector<uint8_t> precious = test::RandomBytes(5000, 3);
    test::WriteFileBytes(victim, precious);
    auto* tree = window.findChild<QTreeWidget*>("TypeTree");
    auto* list = window.findChild<QTableView*>("FileList");
    auto* panel = window.findChild<QLabel*>("PreviewEdit");
    QSignalSpy played(&window, &CMainWnd::playerOutcome);
    struct Case {
        int category;          // top-level node of the type tree
        const char* fileName;  // the preview file it goes through
    } const cases[] = {{0, "tmp.jpg"}, {1, "tmp.avi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        const fs::path planted = scanLog / c.fileName;
        fs::create_directories(scanLog);
        std::error_code ignored;
        fs::remove(planted, ignored);
        fs::create_symlink(victim, planted);
        tree->setCurrentItem(tree->topLevelItem(c.category));
        ASSERT_GT(list->model()->rowCount(), 0);
        list->clearSelection();
        list->setCurrentIndex(list->model()->index(0, 1));
        if (c.category == 0) {
            ASSERT_TRUE(WaitFor([&] { return !panel->pixmap().isNull(); }));
            // The shown picture's file is gone, and the link with it.
            EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
        } else {
            ASSERT_TRUE(WaitFor([&] { return fs::is_regular_file(fs::symlink_status(planted)); }));
            EXPECT_EQ(fs::status(planted).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_GT(fs::file_size(planted), 0u);
            ASSERT_TRUE(WaitFor([&] { return played.count() > 0; }));
            EXPECT_TRUE(played[0][0].toBool());
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
        EXPECT_EQ(test::ReadFileBytes(victim), precious);
    }
    EXPECT_EQ(fs::status(scanLog).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A process that still runs (not ended, not a zombie waiting to be reaped).
bool Running(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Stand-in for mpv on PATH that plays until it is ended, noting its process id and sleeping in its own
// place. Whatever it left running is ended on the way out.
class LongPlayer {
public:
    explicit LongPlayer(const fs::path& folder) : m_pids(folder / "mpv.pids") {
        fs::create_directories(folder);
        std::error_code ignored;
        fs::remove(m_pids, ignored);
        // The first run stays silent, as a player still starting; later runs print the progress line.
        const std::string script =
            "#!/bin/sh\nif [ -s \"$0.pids\" ]; then printf 'A: 00:00:01 (10%%)\\n'; fi\necho $$ >> \"$0.pids\"\nexec sleep 60\n";
        test::WriteFileBytes(folder / "mpv", std::vector<uint8_t>(script.begin(), script.end()));
        fs::permissions(folder / "mpv", fs::perms::owner_all);
        m_path = std::make_unique<test::ScopedEnv>("PATH", folder.string() + ":" + std::getenv("PATH"));
    }
    ~LongPlayer() {
        for (pid_t pid : Started()) {
            // Still the stand-in's sleep, not a process that took over its id.
            QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
            if (test::ProcessRunning(pid) && name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "sleep") ::kill(pid, SIGKILL);
        }
    }
    std::vector<pid_t> Started() const {
        std::vector<pid_t> pids;
        const std::vector<uint8_t> bytes = test::ReadFileBytes(m_pids);
        for (const QByteArray& line : QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).split('\n')) {
            if (!line.isEmpty()) pids.push_back(static_cast<pid_t>(line.toInt()));
        }
        return pids;
    }

private:
    fs::path m_pids;
    std::unique_ptr<test::ScopedEnv> m_path;
};

// An engine that also answers a search with a folder named like a photo, as an engine listing
// whole folders would, and counts the previews asked of it.
class FolderListingEngine : public test::GatedEngine {
public:
    explicit FolderListingEngine(std::unique_ptr<IFileRecoveryParse> engine)
        : GatedEngine(std::move(engine), std::make_shared<test::Gate>(INT_MAX)) {}
    int Search(const char16_t* pattern, std::vector<FoundItem>& out) override {
        const int result = GatedEngine::Search(pattern, out);
        FoundItem folder{};
        folder.isFolder = 1;
        folder.intact = 1;
        folder.SetName("TRIP.JPG");
        out.push_back(folder);
        return result;
    }
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& count,
                       PreviewProgressCallback callback, void* context) override {
        ++m_extractions;
        return GatedEngine::ExtractPreview(item, path, buffer, count, callback, context);
    }
    int Extractions() const { return m_extractions; }

private:
    std::atomic<int> m_extractions{0};
};

// From the results page: a folder has no preview and says so without extracting anything; a second
// song ends the player of the first, which stays silent about it, and the last one ends with the window.
TEST_F(Workflow, PreviewsOfAFolderAndOfASecondSong) {
    test::ScopedEnv dataHome("XDG_DATA_HOME", (s_folder->Path() / "data-previews").string());
    LongPlayer player(s_folder->Path() / "long-player");
    auto window = std::make_unique<CMainWnd>();
    FolderListingEngine* engine = nullptr;
    window->SetEngineMaker([&](const CDiskEntry& entry, int deep) {
        auto made = std::make_unique<FolderListingEngine>(MakeEngineWithFactory(entry, deep));
        engine = made.get();
        return made;
    });
    ASSERT_NO_FATAL_FAILURE(ShowAndLoadCard(*window));
    ScanAndWait(*window);
    ASSERT_NE(engine, nullptr);
    TextSection messages = CLanguageStore::Get().Section(QString::fromLatin1(kMessagesSection));

    // The folder is among the results but listed under no type, so no row can show it.
    const std::vector<FoundFile>& results = window->Results();
    const auto folder = std::find_if(results.begin(), results.end(), [](const FoundFile& f) { return f.item.isFolder != 0; });
    ASSERT_NE(folder, results.end());
    const size_t folderIndex = static_cast<size_t>(folder - results.begin());
    auto* tree = window->findChild<QTreeWidget*>("TypeTree");
    auto* list = window->findChild<QTableView*>("FileList");
    auto* model = static_cast<CFileListModel*>(list->model());
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
        tree->setCurrentItem(*it);
        for (int r = 0; r < model->rowCount(); ++r) EXPECT_NE(model->FileAt(r), folderIndex) << (*it)->text(0).toStdString();
    }
    // Asked for all the same (as a selected row asks): the panel answers, nothing is extracted.
    const int extractionsBefore = engine->Extractions();
    window->StartPreview(folderIndex);
    EXPECT_EQ(window->PreviewText().toStdString(), CLanguageStore::Text(messages, "MSG0904").toStdString());
    EXPECT_EQ(engine->Extractions(), extractionsBefore);
    test::SaveScreenshot(window.get(), "MainWnd_PreviewFolder");

    // A box that should not come is recorded and closed, so that its modal loop cannot hold the test.
    QStringList boxes;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        if (QWidget* box = test::OpenMessageBox()) {
            boxes << test::LabelText(box, "message");
            static_cast<QDialog*>(box)->done(kAnswerConfirm);
        }
    });
    boxWatch.start(10);

    // The song, from its category and then from its type: two previews of it, the second while the
    // first player is still starting.
    QSignalSpy played(window.get(), &CMainWnd::playerOutcome);
    QTreeWidgetItem* audio = tree->topLevelItem(1);
    ASSERT_GT(audio->childCount(), 0);
    QTreeWidgetItem* const nodes[] = {audio, audio->child(0)};
    for (size_t i = 0; i < std::size(nodes); ++i) {
        SCOPED_TRACE(i);
        tree->setCurrentItem(nodes[i]);
        ASSERT_GT(model->rowCount(), 0);
        list->clearSelection();
        list->setCurrentIndex(model->index(0, 1));
        ASSERT_TRUE(WaitFor([&] { return player.Started().size() > i; }));
        EXPECT_EQ(window->PreviewText().toStdString(), CLanguageStore::Text(messages, "MSG0907").toStdString());
    }
    const std::vector<pid_t> started = player.Started();
    ASSERT_EQ(started.size(), 2u);
    // It was sent its end before the second was started; it sleeps far longer than this wait.
    EXPECT_TRUE(WaitFor([&] { return !test::ProcessRunning(started[0]); }, 10000)) << "the first player still runs";
    ASSERT_TRUE(WaitFor([&] { return played.count() == 2; }));
    EXPECT_TRUE(test::ProcessRunning(started[1]));
    // The first never played, the second does; ended by this program, the first is no failure to
    // tell the user about.
    std::multiset<bool> outcomes{played[0][0].toBool(), played[1][0].toBool()};
    EXPECT_EQ(outcomes, (std::multiset<bool>{false, true}));
    test::DrainEvents();
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QStringLiteral(" / ")).toStdString();

    // Closing the program ends the player it left running.
    window.reset();
    CPlayerRegistry::Instance().TerminateStarted();
    EXPECT_TRUE(WaitFor([&] { return !test::ProcessRunning(started[1]); }, 10000)) << "the second player still runs";
}

// Unmounts on the way out.
class Mount {
public:
    Mount(const std::string& device, const fs::path& where) : m_where(where) {
        fs::create_directories(where);
        m_mounted = test::Run("mount " + test::ShellQuote(device) + " " + test::ShellQuote(where.string())) == 0;
    }
    ~Mount() {
        if (m_mounted) test::Run("umount " + test::ShellQuote(m_where.string()));
    }
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_where;
    bool m_mounted = false;
};

// The files under `folder` other than the file system's own lost+found.
std::vector<fs::path> FilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
}

// A destination on the mounted volume that is being recovered from asks first: declined, nothing is
// written there; accepted, the files are recovered there.
TEST(RecoveryDestination, OnTheSourceVolumeAsksBeforeWriting) {
    if (!test::IsRoot() || test::ToolPath("mkfs.ext4").empty() || !test::HaveTool("mount")) {
        GTEST_SKIP() << "needs root, mkfs.ext4 and mount";
    }
    test::TempDir folder;
    test::ScopedEnv data("XDG_DATA_HOME", (folder.Path() / "data").string());
    const fs::path host = folder.Path() / "photos";
    fs::create_directories(host);
    for (int i = 0; i < 2; ++i) {
        if (!test::MakeJpeg(host / ("photo" + std::to_string(i) + ".jpg"), 400, 300, 30 + i)) GTEST_SKIP() << "ImageMagick is missing";
    }
    const fs::path image = folder.Path() / "volume.img";
    ASSERT_EQ(test::Run(test::ToolPath("mkfs.ext4") + " -q -F -d " + test::ShellQuote(host.string()) + " " +
                        test::ShellQuote(image.string()) + " 16M"), 0);
    test::LoopDevice loop(image);
    if (loop.Device().empty()) GTEST_SKIP() << "no loop device";
    const fs::path mountPoint = folder.Path() / "mnt";
    Mount mount(loop.Device(), mountPoint);
    if (!mount.Mounted()) GTEST_SKIP() << "the volume cannot be mounted here";
    // The photos are deleted; their blocks keep them until something is written there.
    ASSERT_EQ(test::Run("rm " + test::ShellQuote((mountPoint / "photo0.jpg").string()) + " " +
                        test::ShellQuote((mountPoint / "photo1.jpg").string()) + " && sync"), 0);
    test::ScopedEnv diskTable("QUILLMOOR_DISKS", loop.Device());

    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowDiskPage(window));
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(disks->topLevelItemCount(), 1);
    ASSERT_GT(disks->topLevelItem(0)->childCount(), 0);
    disks->setCurrentItem(disks->topLevelItem(0)->child(0));
    ScanAndWait(window);
    size_t jpegs = 0;
    for (const FoundFile& f : window.Results()) jpegs += CFileListModel::TypeText(f.item).toLower() == "jpg";
    ASSERT_GE(jpegs, 2u);
    window.findChild<QCheckBox*>("ChkSelAll")->click();

    // Declined: the volume holds what it held.
    const std::vector<fs::path> before = FilesUnder(mountPoint);
    window.SetDialogs({[&](QWidget*) { return QString::fromStdString(mountPoint.string()); }, {}, {}});
    QString question;
    AnswerNextBox(&question, kAnswerCancel);
    ASSERT_TRUE(test::Click(&window, "BtnRecover"));
    EXPECT_TRUE(question.contains("recovered from")) << question.toStdString();
    EXPECT_EQ(FilesUnder(mountPoint), before);

    // Accepted: the files are recovered there.
    question.clear();
    AnswerNextBox(&question, kAnswerConfirm);
    RecoverInto(window, mountPoint / "rescued");
    EXPECT_TRUE(question.contains("recovered from")) << question.toStdString();
    size_t recovered = 0;
    for (const fs::path& file : FilesUnder(mountPoint / "rescued")) recovered += fs::file_size(file) > 0;
    EXPECT_GE(recovered, 2u);
}

// The image of a mounted partition (NTFS through ntfs-3g, as a Windows disk usually is) is refused on
// that partition itself, and nothing is written there.
TEST(ImageDestination, RefusedOnTheMountedSourceItself) {
    if (!test::IsRoot() || test::ToolPath("mkntfs").empty() || !test::HaveTool("ntfs-3g") ||
        !fs::exists("/dev/fuse")) {
        GTEST_SKIP() << "needs root, mkntfs, ntfs-3g and FUSE";
    }
    test::TempDir folder;
    test::ScopedEnv data("XDG_DATA_HOME", (folder.Path() / "data").string());
    const fs::path image = folder.Path() / "volume.img";
    test::WriteFileBytes(image, {});
    fs::resize_file(image, 16 << 20);
    ASSERT_EQ(test::Run(test::ToolPath("mkntfs") + " -q -F -f " + test::ShellQuote(image.string()) + " >/dev/null 2>&1"), 0);
    test::LoopDevice loop(image);
    if (loop.Device().empty()) GTEST_SKIP() << "no loop device";
    // A mount point the mount table escapes (\040, \134).
    const fs::path mountPoint = folder.Path() / "USB card\\mnt";
    fs::create_directories(mountPoint);
    if (test::Run("ntfs-3g " + test::ShellQuote(loop.Device()) + " " + test::ShellQuote(mountPoint.string())) != 0) {
        GTEST_SKIP() << "the volume cannot be mounted through FUSE here";
    }
    struct Unmount {
        fs::path where;
        ~Unmount() { test::Run("umount " + test::ShellQuote(where.string())); }
    } unmount{mountPoint};
    test::ScopedEnv diskTable("QUILLMOOR_DISKS", loop.Device());

    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowInMode(window, "BtnCreateImageMode"));
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(disks->topLevelItemCount(), 1);
    ASSERT_GT(disks->topLevelItem(0)->childCount(), 0);
    disks->setCurrentItem(disks->topLevelItem(0)->child(0));
    int asked = 0;
    window.SetDialogs({{}, [&](QWidget*, const QString&) {
                           // Once on the source, then the user gives up.
                           return ++asked == 1 ? QString::fromStdString((mountPoint / "copy.img").string()) : QString();
                       },
                       {}});
    QString refusal;
    AnswerNextBox(&refusal, kAnswerConfirm);
    ASSERT_TRUE(test::Click(&window, "BtnCreateImage"));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(refusal.contains("disk it is copied from")) << refusal.toStdString();
    EXPECT_FALSE(fs::exists(mountPoint / "copy.img"));
}

// Unmounts on the way out.
class MountedAt {
public:
    explicit MountedAt(fs::path where) : m_where(std::move(where)) {}
    MountedAt(const MountedAt&) = delete;
    MountedAt& operator=(const MountedAt&) = delete;
    ~MountedAt() { test::Run("umount " + test::ShellQuote(m_where.string())); }

private:
    fs::path m_where;
};

// The image of a disk of more than 4 GiB is refused on a FAT32 volume, on a FAT16 volume and on a
// volume without room for it, each time with its own reason; the save dialog asks again after every
// refusal, and no image file is left behind on any of them. The room of an earlier image that the new
// one replaces counts as free.
TEST(ImageDestination, RefusedOnFatOrFullVolumesWithTheReason) {
    if (!test::IsRoot() || !test::HaveFatTools() || test::ToolPath("sfdisk").empty() || !test::HaveTool("mount")) {
        GTEST_SKIP() << "needs root, mkfs.fat, sfdisk and mount";
    }
    test::TempDir folder;
    test::ScopedEnv data("XDG_DATA_HOME", (folder.Path() / "data").string());
    auto q = [](const std::string& text) { return test::ShellQuote(text); };
    // 4.5 GiB, a hole but for its partition table and one small FAT partition.
    const fs::path disk = folder.Path() / "big.img";
    std::string error;
    ASSERT_TRUE(test::BuildPartitionedImage(disk, (9ULL << 30) / 2 / 512, {{2048, 16 * 2048, "6", test::kMkFat16}}, error))
        << error;
    const fs::path fat32 = folder.Path() / "fat32.img", fat16 = folder.Path() / "fat16.img";
    ASSERT_TRUE(test::BuildBareImage(fat32, 40 * 2048, test::kMkFat32, error)) << error;
    ASSERT_TRUE(test::BuildBareImage(fat16, 16 * 2048, test::kMkFat16, error)) << error;
    test::LoopDevice fat32Loop(fat32), fat16Loop(fat16);
    if (fat32Loop.Device().empty() || fat16Loop.Device().empty()) GTEST_SKIP() << "no loop devices";

    std::vector<std::unique_ptr<MountedAt>> mounted;
    auto mount = [&](const std::string& command, const fs::path& where) {
        fs::create_directories(where);
        if (test::Run(command + " " + q(where.string()) + " >/dev/null 2>&1") != 0) return false;
        mounted.push_back(std::make_unique<MountedAt>(where));
        return true;
    };
    // By the kernel where it has vfat; else through FUSE, read-only, under the device's name (as
    // ntfs-3g names its mounts): a container's kernel often lacks vfat.
    auto mountFat = [&](const std::string& device, const fs::path& where) {
        return mount("mount -t vfat " + q(device), where) ||
               (test::HaveTool("fusefat") && fs::exists("/dev/fuse") &&
                mount("fusefat -o " + q("ro,fsname=" + device) + " " + q(device), where));
    };
    const fs::path onFat32 = folder.Path() / "fat32", onFat16 = folder.Path() / "fat16", small = folder.Path() / "small";
    if (!mountFat(fat32Loop.Device(), onFat32) || !mountFat(fat16Loop.Device(), onFat16)) {
        GTEST_SKIP() << "FAT volumes cannot be mounted here (neither vfat nor fusefat)";
    }
    if (!mount("mount -t tmpfs -o size=24m tmpfs", small)) GTEST_SKIP() << "tmpfs cannot be mounted here";
    // A blank 5 GiB disk of 4096-byte sectors: its size is counted in its own sectors, not in 512-byte ones.
    const fs::path blank = folder.Path() / "blank4k.img";
    test::WriteFileBytes(blank, {});
    fs::resize_file(blank, 5ULL << 30);
    test::LoopDevice blankLoop(blank, false, 4096);
    if (blankLoop.Device().empty()) GTEST_SKIP() << "no loop device of 4096-byte sectors";
    // The destinations' disks are listed too, as every disk of the machine is.
    test::ScopedEnv diskTable("QUILLMOOR_DISKS", disk.string() + ":" + fat32Loop.Device() + ":" + fat16Loop.Device() +
                                                     ":" + blankLoop.Device());

    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowInMode(window, "BtnCreateImageMode"));
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(disks->topLevelItemCount(), 4);
    disks->setCurrentItem(disks->topLevelItem(0));

    struct Case {
        fs::path folder;
        const char* refusal;
        const char* screenshot;
    } const cases[] = {
        {onFat32, "MSG0220", "MainWnd_ImageRefused_Fat32"},
        {onFat16, "MSG0219", "MainWnd_ImageRefused_Fat"},
        {small, "MSG0221", "MainWnd_ImageRefused_NoSpace"},
    };
    struct Told {
        QString kind, text;
    };
    std::vector<Told> told;
    size_t asked = 0;
    QString proposed;
    window.SetDialogs({{}, [&](QWidget*, const QString& name) {
                           proposed = name;
                           if (asked == std::size(cases)) return QString();  // the user gives up
                           const Case& c = cases[asked++];
                           test::When([] { return test::OpenMessageBox() != nullptr; },
                                      [&told, shot = c.screenshot] {
                                          QWidget* box = test::OpenMessageBox();
                                          told.push_back({box->objectName(), test::LabelText(box, "message")});
                                          test::SaveScreenshot(box, QString::fromLatin1(shot));
                                          static_cast<QDialog*>(box)->done(kAnswerConfirm);
                                      });
                           return QString::fromStdString((c.folder / "disk.img").string());
                       },
                       {}});
    ASSERT_TRUE(test::Click(&window, "BtnCreateImage"));
    EXPECT_EQ(proposed, "Physical Disk 1.img");
    EXPECT_EQ(asked, std::size(cases));
    ASSERT_EQ(told.size(), std::size(cases)) << (told.empty() ? std::string() : told.back().text.toStdString());
    TextSection messages = CLanguageStore::Get().Section(QString::fromLatin1(kMessagesSection));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(told[i].kind.toStdString(), "MessageBox_Information");
        EXPECT_EQ(told[i].text.toStdString(), CLanguageStore::Text(messages, QString::fromLatin1(c.refusal)).toStdString());
        EXPECT_FALSE(fs::exists(c.folder / "disk.img"));
    }
    // Refused, and nothing else changed: still the imaging mode on the disk page.
    EXPECT_EQ(window.Mode(), 1);
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageDisk);

    // The 4096-byte-sector disk is 5 GiB, too large for FAT32 (counted in 512-byte sectors it would
    // pass for 640 MiB).
    disks->setCurrentItem(disks->topLevelItem(3));
    int blankAsked = 0;
    window.SetDialogs({{}, [&](QWidget*, const QString&) {
                           return blankAsked++ == 0 ? QString::fromStdString((onFat32 / "disk.img").string()) : QString();
                       },
                       {}});
    QString blankRefusal;
    AnswerNextBox(&blankRefusal, kAnswerConfirm);
    ASSERT_TRUE(test::Click(&window, "BtnCreateImage"));
    EXPECT_EQ(blankRefusal.toStdString(), CLanguageStore::Text(messages, "MSG0220").toStdString());
    EXPECT_FALSE(fs::exists(onFat32 / "disk.img"));

    // The 16 MiB partition over an earlier image of 12 MiB in the small volume, which has 12 MiB
    // free: replacing the old image frees its room, so the new one is written, byte for byte.
    QTreeWidgetItem* partition = FindRow(disks, [&](QTreeWidgetItem* row) {
        return row->parent() == disks->topLevelItem(0) && row->text(1) == "FAT";
    });
    ASSERT_NE(partition, nullptr);
    disks->setCurrentItem(partition);
    const fs::path earlier = small / "disk.img";
    test::WriteFileBytes(earlier, test::RandomBytes(12 << 20, 5));
    bool replaced = false;
    window.SetDialogs({{}, [&](QWidget*, const QString&) {
                           // Once; a refusal would have the user give up.
                           return std::exchange(replaced, true) ? QString() : QString::fromStdString(earlier.string());
                       },
                       {}});
    QString offer;
    AnswerNextBox(&offer, kAnswerCancel);
    ASSERT_TRUE(test::Click(&window, "BtnCreateImage"));
    EXPECT_EQ(offer.toStdString(), CLanguageStore::Text(messages, "MSG0214").toStdString());
    EXPECT_EQ(test::Sha256OfFile(earlier), test::Sha256OfBytes(test::ReadRange(disk, 2048 * 512, 16 << 20)));
}

// A user who may not read a disk still sees it listed; scanning it ends in one message that says why
// and how to get access, and the image-file route stays open. Run only by the test below, as another user.
TEST(NoDiskAccess, DISABLED_AsAnotherUser) {
    if (std::getenv("QUILLMOOR_ACCESS_CHILD") == nullptr) GTEST_SKIP() << "run by NoDiskAccess.TheUserIsToldWhy";
    ASSERT_NE(::geteuid(), 0u);
    test::TempDir data;
    test::ScopedEnv dataHome("XDG_DATA_HOME", data.Path().string());
    CMainWnd window;
    ASSERT_NO_FATAL_FAILURE(ShowDiskPage(window));
    auto* disks = window.findChild<QTreeWidget*>("DiskList");
    ASSERT_EQ(disks->topLevelItemCount(), 1);
    ASSERT_EQ(disks->topLevelItem(0)->childCount(), 1);
    QTreeWidgetItem* row = disks->topLevelItem(0)->child(0);
    EXPECT_TRUE(row->text(0).contains("may not read")) << row->text(0).toStdString();
    disks->setCurrentItem(row);
    // The build folder is not this user's; the parent keeps the picture.
    EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(std::getenv("QUILLMOOR_ACCESS_SHOT"))));
    QString told;
    AnswerNextBox(&told, kAnswerConfirm);
    // A second message would keep this click from returning until the answering step gives up.
    ASSERT_TRUE(test::Click(&window, "BtnScan"));
    EXPECT_TRUE(told.contains("sudo") && told.contains(QString::fromUtf8("“disk” group")) && told.contains("Load Image"))
        << told.toStdString();
    test::DrainEvents();
    EXPECT_EQ(test::OpenMessageBox(), nullptr);
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageDisk);
    EXPECT_TRUE(window.findChild<QPushButton*>("BtnLoadImage")->isVisible());
    EXPECT_TRUE(window.findChild<QPushButton*>("BtnLoadImage")->isEnabled());
}

TEST(NoDiskAccess, TheUserIsToldWhy) {
    if (!test::IsRoot() || test::ToolPath("setpriv").empty()) GTEST_SKIP() << "needs root and setpriv to act as another user";
    // A folder everybody may enter, with a disk image only root may read.
    char pattern[] = "/tmp/quillmoor-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path image = folder / "disk.img";
    test::WriteFileBytes(image, test::RandomBytes(1 << 20, 9));
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    const QString program = QCoreApplication::applicationFilePath();
    // The other user must reach this program and the texts beside it (a checkout under /root is closed).
    for (fs::path p = fs::path(program.toStdString()).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
            fs::remove_all(folder);
            GTEST_SKIP() << "another user may not enter " << p;
        }
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMOOR_ACCESS_CHILD", "1");
    env.insert("QUILLMOOR_DISKS", QString::fromStdString(image.string()));
    const fs::path shots = folder / "shots";
    fs::create_directories(shots);
    fs::permissions(shots, fs::perms::all);
    env.insert("QUILLMOOR_ACCESS_SHOT", QString::fromStdString((shots / "MainWnd_1_NoAccess.png").string()));
    env.insert("HOME", "/tmp");
    env.remove("XDG_RUNTIME_DIR");
    env.remove("XDG_CONFIG_HOME");
    // The other user may not use this session's display; the windows are drawn in memory.
    env.remove("DISPLAY");
    env.remove("XAUTHORITY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setWorkingDirectory("/tmp");
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QString::fromStdString(test::ToolPath("setpriv")),
                {"--reuid=65534", "--regid=65534", "--clear-groups", program, "--gtest_also_run_disabled_tests",
                 "--gtest_filter=NoDiskAccess.DISABLED_AsAnotherUser"});
    const bool ended = child.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    std::error_code ignored;
    fs::create_directories(QUILLMOOR_SCREENSHOT_DIR, ignored);
    fs::copy_file(shots / "MainWnd_1_NoAccess.png", fs::path(QUILLMOOR_SCREENSHOT_DIR) / "MainWnd_1_NoAccess.png",
                  fs::copy_options::overwrite_existing, ignored);
    fs::remove_all(folder);
    ASSERT_TRUE(ended) << output.toStdString();
    if (output.contains("setpriv:")) GTEST_SKIP() << "cannot act as another user here: " << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

TEST(ImageDestination, RefusalsByFileSystemSizeAndSpace) {
    constexpr uint64_t kGiB = 1ULL << 30;
    struct Case {
        uint64_t source;
        const char* fileSystem;
        uint64_t free;
        bool sameAsSource;
        const char* refusal;
    } const cases[] = {
        {1 * kGiB, "NTFS", 10 * kGiB, true, "MSG0218"},
        {4 * kGiB - 1, "FAT32", 10 * kGiB, false, ""},  // the largest file a FAT entry can describe
        {4 * kGiB, "FAT32", 10 * kGiB, false, "MSG0220"},
        {2 * kGiB, "FAT", 10 * kGiB, false, ""},
        {2 * kGiB + 1, "FAT", 10 * kGiB, false, "MSG0219"},
        {8 * kGiB, "NTFS", 8 * kGiB - 1, false, "MSG0221"},
        {8 * kGiB, "", 8 * kGiB, false, ""},
        {8 * kGiB, "exFAT", 10 * kGiB, false, ""},  // no FAT size limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " onto " + c.fileSystem);
        EXPECT_EQ(CMainWnd::ImageDestinationRefusal(c.source, QString::fromLatin1(c.fileSystem), c.free, c.sameAsSource),
                  QString::fromLatin1(c.refusal));
    }
}

}  // namespace
}  // namespace qm::app
