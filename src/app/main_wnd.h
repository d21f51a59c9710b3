// The main window: a four-page wizard (mode, disk, file kinds, results) over the disk list, the
// engines of the last scan and the result views. Long work runs in the modal progress windows.
#pragma once

#include <QEvent>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/disk_entry.h"
#include "app/ini_file.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QToolButton;
class QStackedWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace qm::app {

inline constexpr char kMainWindowTitle[] = "Free Quillmoor";

// Posted to the main window by the assist menu once the user has chosen another language: every
// text of the window is taken again from the language store.
inline constexpr QEvent::Type kLanguageChangedEvent = static_cast<QEvent::Type>(1030);

class CFileListModel;

// The dialogs the window asks through; tests answer them without a file dialog.
struct MainWndDialogs {
    std::function<QString(QWidget* parent)> pickFolder;             // recovery destination
    std::function<QString(QWidget* parent, const QString& proposed)> saveImage;  // image file to write
    std::function<QString(QWidget* parent)> openImage;              // image file to load
};

class CMainWnd : public QMainWindow {
    Q_OBJECT
public:
    enum Page { kPageStart = 0, kPageDisk = 1, kPageFileType = 2, kPageRecover = 3 };

    explicit CMainWnd(QWidget* parent = nullptr);
    ~CMainWnd() override;

    // Shows the window normally (restoring it when minimised) and gives it the focus.
    void BringForward();

    void SetDialogs(MainWndDialogs dialogs) { m_dialogs = std::move(dialogs); }
    void SetEngineMaker(EngineMaker maker) { m_makeEngine = std::move(maker); }

    int CurrentPage() const;
    int Mode() const { return m_mode; }
    // "*.bmp|*.jpg|jpeg": the extension lists of the ticked file types, in the map's order.
    QString SearchPattern() const;
    const std::vector<FoundFile>& Results() const { return m_results; }
    const std::vector<std::unique_ptr<CDiskEntry>>& Entries() const { return m_entries; }

    // The disk list rebuilt from the enumerator: fully, or only the disks that arrived, or without
    // the records that vanished.
    enum class Rebuild { kFull, kArrival, kRemoval };
    void RebuildDiskList(Rebuild how);
    // A device arrived or went away: the list is updated when the matching timer fires.
    void DeviceChanged(bool arrival);
    static constexpr int kDeviceSettleMs = 5000;

    // Adds an image file as a row of the disk list and selects it; false when it cannot be read.
    bool AddImageFile(const QString& path);

    // The decision on an image destination: empty when it may be written, else the refusal's message id.
    static QString ImageDestinationRefusal(uint64_t sourceBytes, const QString& destinationFileSystem,
                                           uint64_t destinationFreeBytes, bool sameFileSystemAsSource);

    // The player for audio or video: Player1 or Player beside the program, else mpv.
    static QString PlayerProgram(bool audio);
    QString PreviewText() const;
    // Shows a found file (an index into the results) in the panel, or plays it.
    void StartPreview(size_t file);
    // Plays a file in the player, watching its output for the first progress line.
    void StartPlayer(const QString& path, bool audio);

    // The languages the assist menu offers: the listed languages whose text file is there, each with
    // the name it gives itself.
    static std::vector<std::pair<QString, QString>> OfferedLanguages();

signals:
    // A player printed its first progress line (true) or ended without one (false).
    void playerOutcome(bool started);
    void scanEnded();
    void searchEnded();
    void diskListRebuilt(int how);

protected:
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* BuildStartPage();
    QWidget* BuildDiskPage();
    QWidget* BuildFileTypePage();
    QWidget* BuildRecoverPage();
    void ShowPage(int page);
    void OnNotify(const QString& sender, const QString& event);
    QString Msg(const char* key);
    QString Caption(const char* key);
    // Photos, audio, video: the names of the type tree's nodes.
    QString CategoryCaption(int category);
    // The category's check box on the file-type page: its own text, which carries an Alt key.
    QString CategoryOptionCaption(int category);
    // Takes every text of the window from the language store again (message 1030).
    void ReloadTexts();
    // Sets the captions of the frame, the pages and the lists from the loaded texts.
    void Retranslate();
    void SetRowTexts(QTreeWidgetItem* row);
    void UpdatePageText();
    void SetPreviewMessage(const char* key);
    // Shows the page title as large as the banner's room allows.
    void FitBanner();
    void BuildAssistMenu();
    void ChooseLanguage(const QString& name);
    void ShowAbout();

    void AddRecordRow(const PartitionRecord& record);
    QTreeWidgetItem* DiskRow(int diskNumber, bool create);
    // Takes a disk's rows out of the list; entries a scan or its results still use stay alive.
    void RemoveDiskRows(int diskNumber);
    std::vector<PartitionRecord> ShownDiskRecords() const;
    // Device changes list the disks off the UI thread (waking a sleeping disk takes seconds) and apply
    // the listing when it is done; a change that comes meanwhile is listed after it.
    void StartDiskListing(Rebuild how);
    void ApplyDiskListing(Rebuild how, const std::vector<PartitionRecord>& records,
                          const std::vector<PartitionRecord>& vanished);
    std::vector<CDiskEntry*> SelectedEntries();
    CDiskEntry* EntryOf(QTreeWidgetItem* row) const;
    void UpdateSelectionPanel();
    // The disk page's step for its chosen row: Next when recovering, Create Image when imaging.
    void TakeDiskPageStep();
    void FitDiskColumns();

    void StartScan();
    void RunSearch();
    void FillTypeTree();
    void OnTypeSelected();
    // Widens the type pane so that no type name is cut.
    void FitTypeTree();
    void OnTypeTicked(QTreeWidgetItem* item);
    void UpdateSelectionSummary();
    void Recover();
    void CreateImage();
    void LoadImage();

    TextSection m_messages;
    TextSection m_captions;  // section MainWnd: captions by control name
    MainWndDialogs m_dialogs;
    EngineMaker m_makeEngine;
    int m_mode = 0;
    bool m_fromPage2 = false;
    int m_scanDepth = 1;
    bool m_scanning = false;
    int m_arrivalTimer = 0, m_removalTimer = 0;
    std::thread m_listing;
    bool m_listingRunning = false;
    std::set<Rebuild> m_listingPending;

    std::vector<std::unique_ptr<CDiskEntry>> m_entries;
    std::map<QTreeWidgetItem*, CDiskEntry*> m_rowEntries;
    std::map<int, QTreeWidgetItem*> m_diskRows;
    QTreeWidgetItem* m_imageRow = nullptr;
    std::vector<CDiskEntry*> m_scanned;  // the entries of the last scan
    CDiskEntry* m_current = nullptr;

    std::vector<QCheckBox*> m_typeOptions;  // every file-type option of the three containers
    std::vector<FoundFile> m_results;
    std::vector<char> m_tickedStore;  // one flag per result

    QStackedWidget* m_pages = nullptr;
    QLabel* m_banner = nullptr;
    QString m_bannerText;
    QLabel* m_mainInfo = nullptr;
    QTreeWidget* m_diskList = nullptr;
    QLabel* m_diskInfo = nullptr;
    QTreeWidget* m_typeTree = nullptr;
    QSplitter* m_resultSplit = nullptr;
    QTableView* m_fileList = nullptr;
    CFileListModel* m_fileModel = nullptr;
    QLabel* m_pageLabel = nullptr;
    QLabel* m_resultCount = nullptr;
    QCheckBox* m_selectAll = nullptr;
    QLabel* m_selectedInfo = nullptr;
    QLabel* m_preview = nullptr;
    const char* m_previewMessage = nullptr;  // the message the panel shows, while it shows one
    QToolButton* m_assist = nullptr;
    QMenu* m_assistMenu = nullptr;
    std::vector<QCheckBox*> m_categoryOptions;
    std::map<QString, QPushButton*> m_buttons;
};

// 800 x 500 (more for a larger system font), centred on the screen that holds `window`.
void PlaceCentred(QWidget* window);

}  // namespace qm::app
