/*
 * Runs the main window as a four-page wizard: start, disk choice, file types, results. Clicks from
 * the step buttons, footer buttons and mode buttons reach OnNotify with the button's object name,
 * and OnNotify picks the page or action. The disk list is filled from DiskEnumerator at start-up
 * and again after device changes, then on a worker thread whose result is posted back to the
 * window. A scan runs in a modal window. The kScanEndedEvent that follows starts the search into
 * m_results, and kSearchEndedEvent fills the type tree and shows the results. m_results and
 * m_tickedStore are shared by reference with the file-list model, and every text comes from the
 * language store's sections, reapplied by Retranslate.
 */
#include "app/main_wnd.h"

#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QThread>
#include <QToolButton>
#include <QTimerEvent>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "app/create_image_process_wnd.h"
#include "app/file_list_model.h"
#include "app/language_store.h"
#include "app/message_box.h"
#include "app/player_registry.h"
#include "app/preview_process_wnd.h"
#include "app/progress_window.h"
#include "app/recover_process_wnd.h"
#include "app/scan_process_wnd.h"
#include "app/search_process_wnd.h"
#include "app/text_format.h"
#include "model/categories.h"
#include "platform/device.h"
#include "platform/mounts.h"
#include "storage/disk_enumerator.h"
#include "storage/format_text.h"
#include "storage/sector_reader.h"

namespace qm::app {

namespace {

constexpr uint64_t kFat32FileLimit = 0xFFFFFFFFULL;  // a FAT directory entry holds a 32-bit size
// 2 << 30 is 2147483648 bytes (2 GiB), the limit used for FAT variants other than FAT32 and VFAT.
constexpr uint64_t kFat16FileLimit = 2ULL << 30;

// Extensions that name the same kind of file and share one option.
const std::pair<std::u16string_view, std::u16string_view> kSameKind[] = {
    {u"jpg", u"jpeg"}, {u"tif", u"tiff"}, {u"mid", u"midi"}};

// The file-type options of a category, from its extension list: "jpg|jpeg" for JPEG and its twin.
std::vector<QString> TypeListsOf(Category category) {
    // Splits the '|'-separated extension list and drops a leading "*." from each token. Example:
    // "*.jpg|*.jpeg|*.png" gives "jpg|jpeg" and "png", because "jpg" takes its twin along and
    // "jpeg" is then skipped.
    std::vector<QString> lists;
    std::u16string_view all = CategoryExtensions(category);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(u'|', start);
        if (end == std::u16string_view::npos) end = all.size();
        std::u16string_view token = all.substr(start, end - start);
        start = end + 1;
        if (token.size() > 2 && token.substr(0, 2) == u"*.") token.remove_prefix(2);
        // Empty tokens, as from a doubled or trailing '|', give no option.
        if (token.empty()) continue;
        bool twin = false;
        QString list = QString::fromStdU16String(std::u16string(token));
        for (const auto& [first, second] : kSameKind) {
            if (token == second) twin = true;
            if (token == first) list += QStringLiteral("|") + QString::fromStdU16String(std::u16string(second));
        }
        // The second of a twin pair never makes its own option, even when it comes first in the
        // list.
        if (!twin) lists.push_back(list);
    }
    return lists;
}

// "jpg|jpeg" becomes "JPG/JPEG (.jpg .jpeg)"; "png" becomes "PNG (.png)".
QString CaptionOf(const QString& list) {
    const QStringList extensions = list.split(QChar('|'));
    QStringList dotted;
    for (const QString& e : extensions) dotted << QStringLiteral(".") + e;
    return extensions.join(QChar('/')).toUpper() + QStringLiteral(" (") + dotted.join(QChar(' ')) +
           QStringLiteral(")");
}

constexpr char kCaptionSection[] = "MainWnd";
constexpr Category kShownCategories[] = {Category::kPhoto, Category::kAudio, Category::kVideo};

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

bool SameFileSystem(const QString& a, const QString& b) {
    // Two folders count as the same file system only when both stat successfully and report the
    // same st_dev. An empty path or a failed stat yields false.
    struct stat sa {}, sb {};
    if (a.isEmpty() || b.isEmpty()) return false;
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
    if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev;
}

// Where a block device is mounted: by its device number, and by the mount's source for a FUSE file
// system that names the device but has a device number of its own (ntfs-3g run without root).
std::vector<QString> MountPointsOf(const QString& device) {
    std::vector<QString> points;
    struct stat wanted {};
    // Only a block device is looked up; a plain file or a missing path yields no mount points.
    if (device.isEmpty() || ::stat(QFile::encodeName(device).constData(), &wanted) != 0 || !S_ISBLK(wanted.st_mode)) {
        return points;
    }
    const auto mounts = ReadMountInfo();
    if (!mounts) return points;
    for (const MountInfoEntry& mount : *mounts) {
        // A mount whose own device numbers equal the device's st_rdev is a direct mount of it.
        bool same = mount.major == major(wanted.st_rdev) && mount.minor == minor(wanted.st_rdev);
        struct stat source {};
        // Otherwise a mount whose source is an absolute path is stat'ed, and it counts when that
        // source is a block device with the same st_rdev.
        if (!same && mount.source.starts_with('/') && ::stat(mount.source.c_str(), &source) == 0) {
            same = S_ISBLK(source.st_mode) && source.st_rdev == wanted.st_rdev;
        }
        if (same) points.push_back(QFile::decodeName(QByteArray::fromStdString(mount.mountPoint)));
    }
    return points;
}

// Whether `folder` lies on a file system that holds the region of `entry`.
bool OnSourceOf(const QString& folder, const CDiskEntry& entry) {
    // An image file is never a source here, so recovering beside it is not questioned.
    if (entry.isImage) return false;
    std::vector<QString> points;
    if (!entry.record.mountPoint.empty()) points.push_back(Q(entry.record.mountPoint));
    QString device = Q(entry.record.rootPath);
    // A root path that is not under /dev/ but starts at sector 0 is checked through the disk's own
    // device path.
    if (!device.startsWith(QStringLiteral("/dev/")) && entry.record.firstSector == 0) {
        // A region that starts the disk may be the disk itself, mounted whole.
        if (const std::optional<std::string> disk = DiskPath(entry.record.diskNumber)) device = QFile::decodeName(disk->c_str());
    }
    for (const QString& point : MountPointsOf(device)) points.push_back(point);
    // The folder is on the source when it shares a device with any known mount point of the
    // region.
    return std::any_of(points.begin(), points.end(), [&](const QString& point) { return SameFileSystem(folder, point); });
}

// Where the user may not read the disk of an entry (a device node, or an image file given as a disk):
// the usual cause of a refused scan.
bool DeviceUnreadable(const CDiskEntry& entry) {
    // Only a refused read counts: errno is consulted after access fails, and errors other than
    // EACCES or EPERM (a vanished node, for one) are not treated as denial.
    if (entry.isImage) return false;
    const std::optional<std::string> disk = DiskPath(entry.record.diskNumber);
    if (!disk) return false;
    return ::access(disk->c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// Images and plain files given as disks are shown as removable media. A block device says what it is:
// card readers and USB sticks are /dev/sd* like internal disks, so the name alone cannot tell.
bool ShownAsRemovable(int diskNumber) {
    const std::optional<std::string> path = DiskPath(diskNumber);
    struct stat st {};
    // No path, a failed stat or anything that is not a block device is shown with the card icon.
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return true;
    return IsRemovableDevice(*path);
}

}  // namespace

// Member widgets are created by the Build functions before Retranslate uses them. The disk list is
// filled synchronously here, so the first page already has disks when the window appears.
CMainWnd::CMainWnd(QWidget* parent) : QMainWindow(parent), m_makeEngine(MakeEngineWithFactory) {
    setObjectName(QStringLiteral("FileRecoveryWnd"));
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/quillmoor.svg")));
    // The window keeps its own copies of the two sections, and Msg and Caption add missing keys to
    // those copies. ReloadTexts fetches them again after a language change.
    m_messages = CLanguageStore::Get().Section(QStringLiteral("Messages"));
    m_captions = CLanguageStore::Get().Section(QString::fromLatin1(kCaptionSection));

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The steps above the pages, on a banner coloured by the page.
    auto* steps = new QWidget(central);
    steps->setObjectName(QStringLiteral("SubBar1"));
    auto* stepRow = new QHBoxLayout(steps);
    m_banner = new QLabel(steps);
    m_banner->setObjectName(QStringLiteral("LblProductName"));
    QFont big = m_banner->font();
    // FitBanner starts at the same 1.4 times the default point size and shrinks from there.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_banner->setFont(big);
    // The title takes the room the steps leave and shrinks its letters to fit it.
    m_banner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_banner->setMinimumHeight(QFontMetrics(big).height() + 4);
    // The filter calls FitBanner on every resize of the banner.
    m_banner->installEventFilter(this);
    stepRow->addWidget(m_banner, 1);
    const char* const stepNames[] = {"TabScan", "TabFileType", "TabRecover"};
    for (int i = 0; i < 3; ++i) {
        auto* step = new QPushButton(steps);
        step->setObjectName(QString::fromLatin1(stepNames[i]));
        step->setCheckable(true);
        step->setFlat(true);
        stepRow->addWidget(step);
        // Every button is registered under its object name, and Retranslate uses that name as the
        // caption key for each one without a captionKey property.
        m_buttons[step->objectName()] = step;
        // OnNotify reads the number after "Tab" as the page index, so the three steps lead to
        // stacked pages 1, 2 and 3 (disk, file type, results).
        connect(step, &QPushButton::clicked, this, [this, i] { OnNotify(QStringLiteral("Tab") + QString::number(i + 1), QStringLiteral("selectchanged")); });
    }
    // The assist menu: the language and what this program is.
    m_assist = new QToolButton(steps);
    m_assist->setObjectName(QStringLiteral("BtnAssist"));
    m_assist->setIcon(QIcon(QStringLiteral(":/icons/menu.svg")));
    m_assist->setIconSize(QSize(20, 20));
    m_assist->setAutoRaise(true);
    m_assist->setPopupMode(QToolButton::InstantPopup);
    m_assistMenu = new QMenu(m_assist);
    m_assistMenu->setObjectName(QStringLiteral("AssistMenu"));
    m_assist->setMenu(m_assistMenu);
    stepRow->addSpacing(8);
    stepRow->addWidget(m_assist);
    outer->addWidget(steps);

    m_pages = new QStackedWidget(central);
    m_pages->setObjectName(QStringLiteral("TabPage"));
    m_pages->addWidget(BuildStartPage());
    m_pages->addWidget(BuildDiskPage());
    m_pages->addWidget(BuildFileTypePage());
    m_pages->addWidget(BuildRecoverPage());
    outer->addWidget(m_pages, 1);

    // The footer: navigation on the left, the page's actions on the right.
    auto* footer = new QWidget(central);
    footer->setObjectName(QStringLiteral("ToolBar1"));
    auto* footerRow = new QHBoxLayout(footer);
    const char* const footerButtons[] = {"BtnPrev",        "BtnNext", "BtnLoadImage", "BtnAdvanceScan",
                                         "BtnCreateImage", "BtnScan", "BtnRecover"};
    for (const char* name : footerButtons) {
        auto* button = new QPushButton(footer);
        button->setObjectName(QString::fromLatin1(name));
        m_buttons[button->objectName()] = button;
        connect(button, &QPushButton::clicked, this,
                [this, n = button->objectName()] { OnNotify(n, QStringLiteral("click")); });
        // The stretch goes before BtnLoadImage, so Prev and Next sit on the left and the actions
        // on the right.
        if (QString::fromLatin1(name) == QStringLiteral("BtnLoadImage")) footerRow->addStretch();
        footerRow->addWidget(button);
    }
    // As the default button, BtnScan is pressed by Enter in the window's dialogs and fields.
    m_buttons[QStringLiteral("BtnScan")]->setDefault(true);
    outer->addWidget(footer);
    setCentralWidget(central);

    Retranslate();
    RebuildDiskList(Rebuild::kFull);
    ShowPage(kPageStart);
}

CMainWnd::~CMainWnd() {
    // The listing thread captures this and posts back to the window, so it is joined before any
    // member goes.
    if (m_listing.joinable()) m_listing.join();
    // The view lets go of the model here, before the window's children, model and view among them,
    // are destroyed.
    m_fileList->setModel(nullptr);
}

// Not const: a key missing from the language file is added empty to m_messages.
QString CMainWnd::Msg(const char* key) { return CLanguageStore::Text(m_messages, QString::fromLatin1(key)); }

QString CMainWnd::Caption(const char* key) { return CLanguageStore::Text(m_captions, QString::fromLatin1(key)); }

QString CMainWnd::CategoryCaption(int category) {
    switch (category) {
        // The indexes follow kShownCategories: 0 photo, 1 audio, anything else video.
        case 0: return Caption("MSG0807");
        case 1: return Caption("MSG0808");
        default: return Caption("MSG0809");
    }
}

QString CMainWnd::CategoryOptionCaption(int category) {
    switch (category) {
        case 0: return Caption("OptPhotoFile");
        case 1: return Caption("OptAudioFile");
        default: return Caption("OptVideoFile");
    }
}

QWidget* CMainWnd::BuildStartPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* logo = new QLabel(page);
    // The logo is five text lines high and drawn at the screen's pixel ratio so it stays sharp on
    // scaled screens.
    const int side = fontMetrics().height() * 5;
    logo->setPixmap(QIcon(QStringLiteral(":/icons/quillmoor.svg")).pixmap(QSize(side, side), devicePixelRatioF()));
    logo->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(page);
    title->setObjectName(QStringLiteral("Txt1"));
    title->setAlignment(Qt::AlignCenter);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    title->setFont(big);
    auto* modes = new QHBoxLayout;
    const std::pair<const char*, const char*> modeButtons[] = {{"BtnRecoverMode", "MSG0103"},
                                                               {"BtnCreateImageMode", "MSG0104"}};
    for (const auto& [name, key] : modeButtons) {
        auto* button = new QPushButton(page);
        button->setObjectName(QString::fromLatin1(name));
        // The mode buttons take their text from the Messages section under this key, not from the
        // caption named after the button.
        button->setProperty("captionKey", QString::fromLatin1(key));
        button->setIcon(QIcon(QString::fromLatin1(name) == QStringLiteral("BtnRecoverMode")
                                  ? QStringLiteral(":/icons/recover.svg")
                                  : QStringLiteral(":/icons/image.svg")));
        button->setIconSize(QSize(48, 48));
        QFont larger = button->font();
        larger.setPointSizeF(larger.pointSizeF() * 1.15);
        button->setFont(larger);
        // Two large, equal choices in the middle of the page rather than two bars from edge to edge.
        button->setMinimumSize(std::max(260, QFontMetrics(larger).averageCharWidth() * 40), 90);
        // Hover or focus on a mode button shows that mode's explanation below.
        button->installEventFilter(this);
        m_buttons[button->objectName()] = button;
        connect(button, &QPushButton::clicked, this,
                [this, n = button->objectName()] { OnNotify(n, QStringLiteral("click")); });
        modes->addWidget(button);
    }
    // Stretches on both sides keep the pair in the middle.
    modes->insertStretch(0);
    modes->addStretch();
    modes->setSpacing(16);
    m_mainInfo = new QLabel(page);
    m_mainInfo->setObjectName(QStringLiteral("TxtMainInfo"));
    m_mainInfo->setWordWrap(true);
    m_mainInfo->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(logo);
    layout->addWidget(title);
    layout->addSpacing(12);
    layout->addLayout(modes);
    // The explanation is as wide as the two choices above it.
    m_mainInfo->setFixedWidth(2 * m_buttons[QStringLiteral("BtnRecoverMode")]->minimumWidth() + modes->spacing());
    // Centred by stretches, not by an alignment flag: an aligned widget loses its height for the
    // wrapped lines and the second line is cut.
    auto* infoRow = new QHBoxLayout;
    infoRow->addStretch();
    infoRow->addWidget(m_mainInfo);
    infoRow->addStretch();
    layout->addLayout(infoRow);
    layout->addStretch();
    return page;
}

QWidget* CMainWnd::BuildDiskPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* hint = new QLabel(page);
    hint->setObjectName(QStringLiteral("Txt2"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    m_diskList = new QTreeWidget(page);
    m_diskList->setObjectName(QStringLiteral("DiskList"));
    // Five columns: name, disk type, size, mount point and the usage bar, as Retranslate titles
    // them.
    m_diskList->setColumnCount(5);
    m_diskList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_diskList->setRootIsDecorated(true);
    m_diskList->setIconSize(QSize(24, 24));
    connect(m_diskList, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateSelectionPanel(); });
    connect(m_diskList, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Only a row without children goes on, so double-clicking a disk that has partitions just
        // opens or closes it.
        if (item->childCount() == 0) TakeDiskPageStep();
    });
    // The filter catches Enter on the list and takes the page's step.
    m_diskList->installEventFilter(this);
    layout->addWidget(m_diskList, 1);
    m_diskInfo = new QLabel(page);
    m_diskInfo->setObjectName(QStringLiteral("PartitionListBar"));
    m_diskInfo->setWordWrap(true);
    // Room for three lines, so the panel does not jump when the hint wraps.
    m_diskInfo->setMinimumHeight(fontMetrics().lineSpacing() * 3 + 4);
    m_diskInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(m_diskInfo);
    return page;
}

QWidget* CMainWnd::BuildFileTypePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* hint = new QLabel(page);
    hint->setObjectName(QStringLiteral("TxtFileTypeHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    auto* columns = new QVBoxLayout(inner);
    const char* const containers[] = {"FileTypePhoto", "FileTypeAudio", "FileTypeVideo"};
    const char* const categoryOptions[] = {"OptPhotoFile", "OptAudioFile", "OptVideoFile"};
    for (int c = 0; c < 3; ++c) {
        auto* box = new QGroupBox(inner);
        box->setObjectName(QString::fromLatin1(containers[c]));
        auto* grid = new QGridLayout(box);
        auto* all = new QCheckBox(box);
        all->setObjectName(QString::fromLatin1(categoryOptions[c]));
        // m_categoryOptions holds the category boxes in photo, audio, video order, and Retranslate
        // names them by that index.
        m_categoryOptions.push_back(all);
        all->setChecked(true);
        QFont bold = all->font();
        bold.setBold(true);
        all->setFont(bold);
        grid->addWidget(all, 0, 0, 1, 4);
        std::vector<QCheckBox*> options;
        int index = 0;
        for (const QString& list : TypeListsOf(kShownCategories[c])) {
            auto* option = new QCheckBox(CaptionOf(list), box);
            // The object name comes from the first extension, for example "Opt_jpg" for
            // "jpg|jpeg"; the whole list travels in the "extensions" property that SearchPattern
            // and FillTypeTree read.
            option->setObjectName(QStringLiteral("Opt_") + list.section(QChar('|'), 0, 0));
            option->setProperty("extensions", list);
            option->setChecked(true);
            // Four options per row below the category box: the sixth option (index 5) goes to row
            // 2, column 1.
            grid->addWidget(option, 1 + index / 4, index % 4);
            ++index;
            options.push_back(option);
            m_typeOptions.push_back(option);
        }
        // clicked fires only when the user clicks, not on setChecked, so setting the options here
        // does not trigger anything else, and the category box does not follow changes of single
        // options.
        connect(all, &QCheckBox::clicked, this, [options](bool on) {
            for (QCheckBox* option : options) option->setChecked(on);
        });
        columns->addWidget(box);
    }
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);
    return page;
}

QWidget* CMainWnd::BuildRecoverPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    m_resultCount = new QLabel(page);
    m_resultCount->setObjectName(QStringLiteral("ResultCount"));
    m_resultCount->setTextFormat(Qt::RichText);
    layout->addWidget(m_resultCount);
    auto* split = new QSplitter(page);
    m_resultSplit = split;
    // Left: the types over the preview of the selected file; right: the files.
    auto* left = new QSplitter(Qt::Vertical, split);
    m_typeTree = new QTreeWidget(left);
    m_typeTree->setObjectName(QStringLiteral("TypeTree"));
    m_typeTree->setHeaderHidden(true);
    connect(m_typeTree, &QTreeWidget::itemSelectionChanged, this, [this] { OnTypeSelected(); });
    connect(m_typeTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { OnTypeTicked(item); });
    auto* right = new QWidget(split);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    // The model reads m_results and writes ticks into m_tickedStore by reference, so both vectors
    // must keep their identity for the model's life.
    m_fileModel = new CFileListModel(m_results, m_tickedStore, this);
    m_fileList = new QTableView(right);
    m_fileList->setObjectName(QStringLiteral("FileList"));
    m_fileList->setModel(m_fileModel);
    m_fileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_fileList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_fileList->verticalHeader()->hide();
    m_fileList->setWordWrap(false);
    // The name takes the room left; the other columns are as wide as their usual contents.
    QHeaderView* header = m_fileList->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(CFileListModel::kName, QHeaderView::Stretch);
    // No column can be made narrower than the word "Type" plus a margin.
    header->setMinimumSectionSize(fontMetrics().horizontalAdvance(QStringLiteral("Type")) + 16);
    const int digit = fontMetrics().horizontalAdvance(QChar('0'));
    header->resizeSection(CFileListModel::kSize, digit * 9);
    // The widest time text the model produces sets both time columns.
    const int timeWidth = fontMetrics().horizontalAdvance(QStringLiteral("2048-12-31 23:59:59")) + 8;
    header->resizeSection(CFileListModel::kModified, timeWidth);
    header->resizeSection(CFileListModel::kCreated, timeWidth);
    header->resizeSection(CFileListModel::kPath, digit * 9);
    header->resizeSection(CFileListModel::kType, digit * 5);
    m_fileList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_fileList->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    m_fileList->horizontalHeader()->setSectionsClickable(true);
    m_fileList->setIconSize(QSize(20, 20));
    connect(m_fileList->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        // Sorting covers all files of the selected node; the page text is refreshed because the
        // model may change the page shown.
        m_fileModel->SortBy(column);
        UpdatePageText();
    });
    connect(m_fileModel, &CFileListModel::tickedChanged, this, [this] { UpdateSelectionSummary(); });
    rightLayout->addWidget(m_fileList, 1);
    auto* pager = new QWidget(right);
    pager->setObjectName(QStringLiteral("Pagination"));
    auto* pagerRow = new QHBoxLayout(pager);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    m_selectAll = new QCheckBox(pager);
    m_selectAll->setObjectName(QStringLiteral("ChkSelAll"));
    connect(m_selectAll, &QCheckBox::clicked, this, [this](bool on) {
        // Select-all ticks or unticks every result, not only the page or node shown.
        std::fill(m_tickedStore.begin(), m_tickedStore.end(), on ? 1 : 0);
        // With signals blocked, setting the tree's check states does not run OnTypeTicked once per
        // node.
        m_typeTree->blockSignals(true);
        for (QTreeWidgetItemIterator it(m_typeTree); *it != nullptr; ++it) (*it)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        m_typeTree->blockSignals(false);
        // Showing the same page again makes the view reread the check boxes from m_tickedStore.
        m_fileModel->ShowPage(m_fileModel->Page());
        UpdateSelectionSummary();
    });
    pagerRow->addWidget(m_selectAll);
    pagerRow->addStretch();
    auto* previous = new QPushButton(QStringLiteral("◀"), pager);
    previous->setObjectName(QStringLiteral("PagePrev"));
    auto* next = new QPushButton(QStringLiteral("▶"), pager);
    next->setObjectName(QStringLiteral("PageNext"));
    m_pageLabel = new QLabel(pager);
    m_pageLabel->setObjectName(QStringLiteral("PageText"));
    auto turn = [this](int step) {
        // The requested page goes to the model as is; the page buttons are then enabled from its
        // answer.
        m_fileModel->ShowPage(m_fileModel->Page() + step);
        UpdatePageText();
    };
    connect(previous, &QPushButton::clicked, this, [turn] { turn(-1); });
    connect(next, &QPushButton::clicked, this, [turn] { turn(1); });
    pagerRow->addWidget(previous);
    pagerRow->addWidget(m_pageLabel);
    pagerRow->addWidget(next);
    rightLayout->addWidget(pager);
    // The preview goes into the left splitter after the type tree, so it sits below it.
    m_preview = new QLabel(left);
    m_preview->setObjectName(QStringLiteral("PreviewEdit"));
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setWordWrap(true);
    m_preview->setMinimumHeight(120);
    // The style's panel frame is a one-pixel line on the widget's very edge: at a fractional scale
    // (1.5) its top and left sides fall outside the widget and vanish. A border drawn inside the
    // widget keeps all four sides at any scale.
    m_preview->setFrameShape(QFrame::NoFrame);
    m_preview->setStyleSheet(QStringLiteral("QLabel#PreviewEdit { border: 1px solid palette(mid); }"));
    SetPreviewMessage("MSG0906");
    connect(m_fileList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // The row is checked against the page's row count before FileAt maps it to a
                // result index.
                if (current.isValid() && current.row() < m_fileModel->rowCount()) StartPreview(m_fileModel->FileAt(current.row()));
            });
    split->setStretchFactor(1, 1);
    // Initial splitter sizes: 170 pixels for types and preview, 610 for the file list, and the
    // list side takes any extra width.
    split->setSizes({170, 610});
    left->setSizes({150, 170});
    layout->addWidget(split, 1);
    m_selectedInfo = new QLabel(page);
    m_selectedInfo->setObjectName(QStringLiteral("SelectedFileInfo"));
    layout->addWidget(m_selectedInfo);
    return page;
}

void CMainWnd::UpdatePageText() {
    // Pages are shown counting from 1: page index 0 of 3 reads "1" and "3", with the previous
    // button off and the next button on.
    m_pageLabel->setText(FormatText(Caption("PageText"), {QString::number(m_fileModel->Page() + 1),
                                                          QString::number(m_fileModel->PageCount())}));
    findChild<QPushButton*>(QStringLiteral("PagePrev"))->setEnabled(m_fileModel->Page() > 0);
    findChild<QPushButton*>(QStringLiteral("PageNext"))->setEnabled(m_fileModel->Page() + 1 < m_fileModel->PageCount());
}

void CMainWnd::SetPreviewMessage(const char* key) {
    // The key is kept so ReloadTexts can show the same message in a new language; StartPreview
    // sets it to null while a picture is shown.
    m_previewMessage = key;
    m_preview->setText(Msg(key));
}

void CMainWnd::Retranslate() {
    for (const auto& [name, button] : m_buttons) {
        const QVariant key = button->property("captionKey");
        // Buttons with a captionKey property (the mode buttons) use that Messages key; every other
        // button uses the caption named like itself.
        button->setText(key.isValid() ? Msg(key.toString().toLatin1().constData()) : Caption(name.toLatin1().constData()));
    }
    m_assist->setToolTip(Caption("BtnAssist"));
    m_assist->setAccessibleName(Caption("BtnAssist"));
    if (auto* title = findChild<QLabel*>(QStringLiteral("Txt1"))) title->setText(Msg("MSG1209"));
    m_mainInfo->setText(Msg("MSG0101"));
    if (auto* hint = findChild<QLabel*>(QStringLiteral("TxtFileTypeHint"))) hint->setText(Msg("MSG0601"));
    for (size_t c = 0; c < m_categoryOptions.size(); ++c) m_categoryOptions[c]->setText(CategoryOptionCaption(static_cast<int>(c)));
    m_selectAll->setText(Caption("ChkSelAll"));
    for (const char* arrow : {"PagePrev", "PageNext"}) {
        auto* button = findChild<QPushButton*>(QString::fromLatin1(arrow));
        button->setToolTip(Caption(arrow));
        button->setAccessibleName(Caption(arrow));
    }
    // Header titles are set on every call, so a language change renames the disk list's columns
    // and the file list's columns together.
    m_diskList->setHeaderLabels({Caption("ColMediaName"), Caption("ColDiskType"), Caption("ColDiskSize"),
                                 Caption("ColMountPoint"), Caption("ColUsed")});
    m_fileModel->SetTitles({Caption("ColFileName"), Caption("ColSize"), Caption("ColModified"), Caption("ColCreated"),
                            Caption("ColPath"), Caption("ColType")});
    UpdatePageText();
    // The assist menu is rebuilt, since its captions and its language ticks depend on the current
    // texts.
    BuildAssistMenu();
}

void CMainWnd::ReloadTexts() {
    CLanguageStore& store = CLanguageStore::Get();
    // Fresh copies from the store, which SetLanguage has already reloaded.
    m_messages = store.Section(QStringLiteral("Messages"));
    m_captions = store.Section(QString::fromLatin1(kCaptionSection));
    Retranslate();
    // The rows of the disk list and of the type tree keep their data; only their words change.
    for (QTreeWidgetItemIterator it(m_diskList); *it != nullptr; ++it) SetRowTexts(*it);
    FitDiskColumns();
    m_typeTree->blockSignals(true);
    for (int c = 0; c < m_typeTree->topLevelItemCount() && c < 3; ++c) {
        QTreeWidgetItem* node = m_typeTree->topLevelItem(c);
        // The category count stored by FillTypeTree under UserRole + 1 rebuilds the "Photo (12)"
        // style text without a new search. The children keep their upper-case extension names.
        node->setText(0, QStringLiteral("%1 (%2)").arg(CategoryCaption(static_cast<int>(c))).arg(node->data(0, Qt::UserRole + 1).toULongLong()));
    }
    m_typeTree->blockSignals(false);
    FitTypeTree();
    // The result line exists only once a search has filled the tree, so it is not written before
    // the first scan.
    if (!m_results.empty() || m_typeTree->topLevelItemCount() > 0) {
        m_resultCount->setText(QStringLiteral("%1 <span style=\"color:#316D1E; font-size:large; font-weight:bold\">%2</span> %3")
                                   .arg(Msg("MSG0801").toHtmlEscaped())
                                   .arg(m_results.size())
                                   .arg(Msg("MSG0802").toHtmlEscaped()));
    }
    if (m_previewMessage != nullptr) m_preview->setText(Msg(m_previewMessage));
    // Showing the current page again refreshes the banner, hint and step buttons in the new words;
    // focus is moved only if the focused widget is no longer visible.
    ShowPage(CurrentPage());
    UpdateSelectionSummary();
    UpdateSelectionPanel();
}

std::vector<std::pair<QString, QString>> CMainWnd::OfferedLanguages() {
    std::vector<std::pair<QString, QString>> offered;
    const CLanguageStore& store = CLanguageStore::Get();
    // Language files are looked for in the folder that holds the current language's file.
    const QString folder = QFileInfo(store.LanguageFilePath()).absolutePath() + QChar('/');
    for (const QString& line : store.Languages()) {
        const QString name = line.trimmed();
        // Names holding '/' or starting with '.' are skipped, and so is any name without an
        // existing .ini file.
        if (name.isEmpty() || name.contains(QChar('/')) || name.startsWith(QChar('.'))) continue;
        const QString file = folder + name + QStringLiteral(".ini");
        if (!QFileInfo(file).isFile()) continue;
        TextSection language = ParseIniTexts(ReadWholeFile(file)).value(QStringLiteral("Language"));
        const QString own = language.value(QStringLiteral("Name"));
        // The menu shows the language's own name from its [Language] Name key, or the file name
        // when that is empty.
        offered.emplace_back(name, own.isEmpty() ? name : own);
    }
    return offered;
}

void CMainWnd::BuildAssistMenu() {
    // The submenu belongs to the menu as a child widget, which clear() leaves alive.
    for (QMenu* old : m_assistMenu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) delete old;
    m_assistMenu->clear();
    QMenu* languages = m_assistMenu->addMenu(Caption("MenuLanguage"));
    languages->setObjectName(QStringLiteral("MenuLanguage"));
    // A QActionGroup is exclusive by default, so at most one language is ticked.
    auto* group = new QActionGroup(languages);
    const QString current = CLanguageStore::Get().CurrentLanguage();
    for (const auto& [name, shown] : OfferedLanguages()) {
        QAction* action = languages->addAction(shown);
        action->setObjectName(QStringLiteral("Language_") + name);
        action->setCheckable(true);
        action->setChecked(name == current);
        group->addAction(action);
        // The name is copied into the lambda, because the list it came from is a temporary.
        connect(action, &QAction::triggered, this, [this, name = name] { ChooseLanguage(name); });
    }
    m_assistMenu->addSeparator();
    QAction* about = m_assistMenu->addAction(Caption("MenuAbout"));
    about->setObjectName(QStringLiteral("MenuAbout"));
    connect(about, &QAction::triggered, this, [this] { ShowAbout(); });
}

void CMainWnd::ChooseLanguage(const QString& name) {
    CLanguageStore& store = CLanguageStore::Get();
    // Choosing the language already in use does nothing, so its file is not rewritten.
    if (name == store.CurrentLanguage()) return;
    if (!store.SetLanguage(name)) {
        CMessageBox::Show(this, kBoxError, QString(), Msg("MSG1210"), 400, 160);
        // The clicked action has already ticked itself; the ticks go back to the language still in
        // use.
        for (QAction* action : m_assistMenu->findChildren<QAction*>()) {
            if (action->objectName().startsWith(QStringLiteral("Language_"))) {
                action->setChecked(action->objectName() == QStringLiteral("Language_") + store.CurrentLanguage());
            }
        }
        return;
    }
    // The menu that sent this is rebuilt by the reload, so the reload waits for the event loop.
    QCoreApplication::postEvent(this, new QEvent(kLanguageChangedEvent));
}

void CMainWnd::ShowAbout() {
    // The menu caption may carry an '&' mnemonic, which is removed for the box title.
    CMessageBox::Show(this, kBoxInformation, Caption("MenuAbout").remove(QChar('&')),
                      FormatText(Caption("AboutText"), {QStringLiteral(QUILLMOOR_VERSION)}), 420, 180);
}

int CMainWnd::CurrentPage() const { return m_pages->currentIndex(); }

void CMainWnd::ShowPage(int page) {
    // A new page takes the keyboard to its own first control; the button that led there may be hidden now.
    QWidget* focused = focusWidget();
    // Focus moves when the page changes, when nothing has focus, or when the focused widget is no
    // longer visible.
    const bool moveFocus = page != m_pages->currentIndex() || focused == nullptr || !focused->isVisibleTo(this);
    m_pages->setCurrentIndex(page);
    // Banner colours by page index: start, disk, file type, results.
    static const char* const kBannerColours[] = {"#5A6470", "#0089BE", "#E47100", "#316D1E"};
    findChild<QWidget*>(QStringLiteral("SubBar1"))
        ->setStyleSheet(QStringLiteral("#SubBar1 { background: %1; } #SubBar1 QLabel, #SubBar1 QPushButton { color: white; }"
                                        " #SubBar1 QPushButton { border: none; padding: 4px 8px; }"
                                       " #SubBar1 QPushButton:checked { background: rgba(255,255,255,60); border-radius: 4px; }"
                                       " #SubBar1 QPushButton:disabled { color: rgba(255,255,255,110); }"
                                       " #SubBar1 QToolButton::menu-indicator { image: none; }")
                            .arg(QString::fromLatin1(kBannerColours[page])));
    const char* const titles[] = {"Quillmoor", "", "", ""};
    QString title = QString::fromLatin1(titles[page]);
    // m_mode 0 is recovery and 1 is image creation, as OnNotify sets it from the mode buttons.
    if (page == kPageDisk) title = m_mode == 0 ? Msg("MSG0503") : Msg("MSG0211");
    if (page == kPageFileType) title = Msg("MSG0602");
    if (page == kPageRecover) title = Msg("MSG0806");
    m_bannerText = title;
    FitBanner();
    if (auto* hint = findChild<QLabel*>(QStringLiteral("Txt2"))) hint->setText(m_mode == 0 ? Msg("MSG0501") : Msg("MSG0212"));

    const char* const stepNames[] = {"TabScan", "TabFileType", "TabRecover"};
    for (int i = 0; i < 3; ++i) {
        QPushButton* step = m_buttons[QString::fromLatin1(stepNames[i])];
        step->setChecked(page == i + 1);
        // The steps are hidden on the start page, and in image mode only the first step is shown.
        step->setVisible(page != kPageStart && (m_mode == 0 || i == 0));
    }
    QPushButton* resultsStep = m_buttons[QStringLiteral("TabRecover")];
    // The results step stays enabled on the results page itself, even when a scan found nothing.
    resultsStep->setEnabled(!m_results.empty() || page == kPageRecover);
    resultsStep->setToolTip(resultsStep->isEnabled() ? QString() : Caption("TabRecoverOff"));
    auto show = [this](const char* name, bool visible) { m_buttons[QString::fromLatin1(name)]->setVisible(visible); };
    show("BtnPrev", page != kPageStart);
    show("BtnNext", (page == kPageDisk && m_mode == 0) || page == kPageStart);
    m_buttons[QStringLiteral("BtnNext")]->setVisible(page == kPageDisk && m_mode == 0);
    show("BtnLoadImage", page == kPageDisk && m_mode == 0);
    show("BtnAdvanceScan", false);
    show("BtnScan", (page == kPageDisk && m_mode == 0) || page == kPageFileType);
    show("BtnCreateImage", page == kPageDisk && m_mode == 1);
    show("BtnRecover", page == kPageRecover);
    if (page == kPageRecover) {
        UpdateSelectionSummary();
        // The pane widths of a page that was hidden while the tree was filled are only known now.
        FitTypeTree();
    }
    if (moveFocus) {
        // Each page's first control by page index: the recovery-mode button, the disk list, the
        // photo category box and the type tree.
        QWidget* const first[] = {m_buttons[QStringLiteral("BtnRecoverMode")], m_diskList, m_categoryOptions.front(), m_typeTree};
        first[page]->setFocus(Qt::OtherFocusReason);
    }
}

bool CMainWnd::event(QEvent* event) {
    if (event->type() == kScanEndedEvent) {
        emit scanEnded();
        // The scan window has ended, so the search over the scanned engines runs next.
        RunSearch();
        return true;
    }
    if (event->type() == kLanguageChangedEvent) {
        // Reached through ChooseLanguage's posted event, after the menu that sent the choice has
        // finished.
        ReloadTexts();
        return true;
    }
    if (event->type() == kSearchEndedEvent) {
        emit searchEnded();
        // Results are in m_results; the tree is filled before the results page is shown, so its
        // first node is already selected.
        FillTypeTree();
        ShowPage(kPageRecover);
        return true;
    }
    return QMainWindow::event(event);
}

void CMainWnd::FitBanner() {
    QFont font = m_banner->font();
    // Sizes are measured from the default font, not the banner's current one, so repeated fits do
    // not keep shrinking it.
    const qreal largest = QFont().pointSizeF() * 1.4;
    const qreal smallest = QFont().pointSizeF();
    font.setPointSizeF(largest);
    // Steps down by half a point until the title fits or the plain size is reached: at a 10 pt
    // default it tries 14, 13.5 and so on down to 10.
    while (font.pointSizeF() > smallest && QFontMetrics(font).horizontalAdvance(m_bannerText) > m_banner->width()) {
        font.setPointSizeF(std::max(smallest, font.pointSizeF() - 0.5));
    }
    m_banner->setFont(font);
    // Where even the plain size is too wide, the end gives way and the whole title is in the tooltip.
    const QString shown = QFontMetrics(font).elidedText(m_bannerText, Qt::ElideRight, std::max(0, m_banner->width()));
    m_banner->setText(shown);
    m_banner->setToolTip(shown == m_bannerText ? QString() : m_bannerText);
}

void CMainWnd::TakeDiskPageStep() {
    if (CurrentPage() != kPageDisk) return;
    // The same path as clicking Next in recovery mode or Create Image in image mode.
    OnNotify(m_mode == 0 ? QStringLiteral("BtnNext") : QStringLiteral("BtnCreateImage"), QStringLiteral("click"));
}

bool CMainWnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_banner && event->type() == QEvent::Resize) FitBanner();
    // Enter on a chosen disk goes on as the page's own step does; the list otherwise ignores it.
    if (watched == m_diskList && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_diskList->currentItem() != nullptr) {
            TakeDiskPageStep();
            // Returning true keeps Enter from reaching the list or the window's default button.
            return true;
        }
    }
    // The mode's explanation follows the mouse and the keyboard alike.
    if (event->type() == QEvent::Enter || event->type() == QEvent::FocusIn) {
        if (watched->objectName() == QStringLiteral("BtnRecoverMode")) m_mainInfo->setText(Msg("MSG0101"));
        if (watched->objectName() == QStringLiteral("BtnCreateImageMode")) m_mainInfo->setText(Msg("MSG0102"));
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainWnd::OnNotify(const QString& sender, const QString& event) {
    if (event == QStringLiteral("selectchanged")) {
        // "Tab2" gives 2; the step buttons use their own number as the page index.
        const int page = sender.mid(3).toInt();
        // The results step does nothing until a search has found files.
        if (page == kPageRecover && m_results.empty()) return;
        ShowPage(page);
        return;
    }
    if (sender == QStringLiteral("BtnRecoverMode") || sender == QStringLiteral("BtnCreateImageMode")) {
        m_mode = sender == QStringLiteral("BtnRecoverMode") ? 0 : 1;
        ShowPage(kPageDisk);
    } else if (sender == QStringLiteral("BtnNext")) {
        const int page = CurrentPage();
        if (page == kPageStart) {
            ShowPage(kPageDisk);
        } else if (page == kPageDisk) {
            if (m_diskList->selectedItems().isEmpty()) {
                CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0505"), 300, 160);
                return;
            }
            ShowPage(kPageFileType);
        } else if (page == kPageFileType) {
            ShowPage(kPageRecover);
        }
    } else if (sender == QStringLiteral("BtnPrev")) {
        const int page = CurrentPage();
        if (page == kPageDisk) ShowPage(kPageStart);
        if (page == kPageFileType) ShowPage(kPageDisk);
        // Back from the results goes to the file-type page only when the scan was started there.
        if (page == kPageRecover) ShowPage(m_fromPage2 ? kPageFileType : kPageDisk);
    } else if (sender == QStringLiteral("BtnAdvanceScan")) {
        ShowPage(kPageFileType);
    } else if (sender == QStringLiteral("BtnScan")) {
        StartScan();
    } else if (sender == QStringLiteral("BtnLoadImage")) {
        LoadImage();
    } else if (sender == QStringLiteral("BtnCreateImage")) {
        CreateImage();
    } else if (sender == QStringLiteral("BtnRecover")) {
        Recover();
    }
}

// ---- disk list ----

QTreeWidgetItem* CMainWnd::DiskRow(int diskNumber, bool create) {
    // Looks the disk's top-level row up; with create set it makes one, counts the entries before
    // its number in m_diskRows and inserts the row at that position.
    auto found = m_diskRows.find(diskNumber);
    if (found != m_diskRows.end()) return found->second;
    if (!create) return nullptr;
    auto* row = new QTreeWidgetItem;
    m_diskRows[diskNumber] = row;
    int position = 0;
    for (const auto& [number, item] : m_diskRows) {
        if (number == diskNumber) break;
        ++position;
    }
    m_diskList->insertTopLevelItem(position, row);
    row->setExpanded(true);
    return row;
}

void CMainWnd::AddRecordRow(const PartitionRecord& record) {
    QTreeWidgetItem* disk = DiskRow(record.diskNumber, true);
    const bool removable = ShownAsRemovable(record.diskNumber);
    // The disk row is set up once, when its first record arrives; a missing icon marks a new row.
    if (disk->icon(0).isNull()) {
        // Stored as "removable number", for example "1 3" for a removable disk with number 2, and
        // read back by SetRowTexts.
        disk->setData(0, Qt::UserRole + 1, QStringLiteral("%1 %2").arg(removable ? 1 : 0).arg(record.diskNumber + 1));
        disk->setIcon(0, QIcon(removable ? QStringLiteral(":/icons/card.svg") : QStringLiteral(":/icons/disk.svg")));
        SetRowTexts(disk);
    }
    auto entry = std::make_unique<CDiskEntry>();
    entry->record = record;
    // A record with no partition number, no file system and starting at sector 0 stands for the
    // whole disk.
    const bool wholeDisk = record.partitionNumber == 0 && record.fileSystemName.empty() &&
                           record.firstSector == 0;
    if (wholeDisk && disk->childCount() == 0 && disk->data(0, Qt::UserRole).isNull()) {
        // A disk without partitions is scanned as itself.
        disk->setData(0, Qt::UserRole, true);
    }
    auto* row = new QTreeWidgetItem(disk);
    row->setText(1, record.fileSystemName.empty() ? QStringLiteral("—") : Q(record.fileSystemName));
    row->setText(2, Q(FormatSize(record.totalBytes)));
    row->setToolTip(0, Q(record.rootPath));
    // The row only points at the entry; the entry itself is owned by m_entries.
    m_rowEntries[row] = entry.get();
    // Only a mounted volume tells how full it is.
    if (!record.mountPoint.empty() && record.totalBytes != 0) {
        auto* usage = new QProgressBar(m_diskList);
        usage->setRange(0, 100);
        // Used space as a whole percentage capped at 100: 30 GB used of 120 GB shows 25.
        usage->setValue(static_cast<int>(std::min<uint64_t>(100, record.usedBytes * 100 / record.totalBytes)));
        usage->setMaximumHeight(fontMetrics().height());
        m_diskList->setItemWidget(row, 4, usage);
    } else {
        row->setText(4, QStringLiteral("—"));
    }
    SetRowTexts(row);
    m_entries.push_back(std::move(entry));
}

void CMainWnd::RemoveDiskRows(int diskNumber) {
    QTreeWidgetItem* disk = DiskRow(diskNumber, false);
    if (disk == nullptr) return;
    for (int i = 0; i < disk->childCount(); ++i) {
        // The entry is looked up and unmapped before the row is deleted with its disk.
        CDiskEntry* entry = m_rowEntries[disk->child(i)];
        m_rowEntries.erase(disk->child(i));
        // An entry whose engine shows results stays alive until the next scan.
        if (entry != m_current && std::find(m_scanned.begin(), m_scanned.end(), entry) == m_scanned.end()) {
            std::erase_if(m_entries, [entry](const auto& e) { return e.get() == entry; });
        }
    }
    m_diskRows.erase(diskNumber);
    // Deleting the disk row also deletes its child rows and any usage bars set on them.
    delete disk;
}

namespace {

// Whether a disk's rows still show what it holds: the same regions with the same file systems, names
// and mounts (how full a volume is may change without that).
bool SameRegions(const std::vector<const PartitionRecord*>& shown, const std::vector<const PartitionRecord*>& now) {
    const auto same = [](const PartitionRecord* a, const PartitionRecord* b) {
        return a->partitionNumber == b->partitionNumber && a->firstSector == b->firstSector &&
               a->sectorCount == b->sectorCount && a->totalBytes == b->totalBytes &&
               a->fileSystemName == b->fileSystemName && a->label == b->label && a->rootPath == b->rootPath &&
               a->mountPoint == b->mountPoint;
    };
    // The four-iterator std::equal also requires the same count, and records are compared in
    // order.
    return std::equal(shown.begin(), shown.end(), now.begin(), now.end(), same);
}

}  // namespace

namespace {

// Every record now (`records`), or for a removal the records of `shown` that are gone (`vanished`).
void ListDisks(CMainWnd::Rebuild how, const std::vector<PartitionRecord>& shown, std::vector<PartitionRecord>& records,
               std::vector<PartitionRecord>& vanished) {
    DiskEnumerator enumerator;
    if (how == CMainWnd::Rebuild::kRemoval) {
        // For a removal only the vanished records are wanted; for anything else the full current
        // list.
        enumerator.RefreshAndCompare(shown, vanished);
    } else {
        enumerator.Refresh();
        enumerator.GetAll(records);
    }
}

}  // namespace

void CMainWnd::RebuildDiskList(Rebuild how) {
    std::vector<PartitionRecord> records, vanished;
    // Runs on the calling thread; the constructor uses it for the first listing.
    ListDisks(how, how == Rebuild::kRemoval ? ShownDiskRecords() : std::vector<PartitionRecord>(), records, vanished);
    ApplyDiskListing(how, records, vanished);
}

std::vector<PartitionRecord> CMainWnd::ShownDiskRecords() const {
    std::vector<PartitionRecord> shown;
    for (const auto& entry : m_entries) {
        // Image entries are left out; entries kept alive for the last scan are included even when
        // their rows are gone.
        if (!entry->isImage) shown.push_back(entry->record);
    }
    return shown;
}

void CMainWnd::StartDiskListing(Rebuild how) {
    // Only one listing runs at a time; a request made meanwhile waits in m_listingPending and
    // starts when the running one has been applied.
    if (m_listingRunning) {
        m_listingPending.insert(how);
        return;
    }
    // The finished thread must be joined before a new one is assigned to m_listing, since
    // assigning over a joinable std::thread ends the program.
    if (m_listing.joinable()) m_listing.join();
    m_listingRunning = true;
    // The records shown are taken on the window's thread, before the thread starts, so the thread
    // never reads the entry list.
    m_listing = std::thread([this, how, shown = how == Rebuild::kRemoval ? ShownDiskRecords() : std::vector<PartitionRecord>()] {
        std::vector<PartitionRecord> records, vanished;
        ListDisks(how, shown, records, vanished);
        // Posted to the window: when it is closed meanwhile, its destructor waits for this thread and
        // the posted listing goes with the window.
        QMetaObject::invokeMethod(
            this,
            [this, how, records = std::move(records), vanished = std::move(vanished)] {
                // Runs on the window's thread through the queued call, so it may change the lists
                // and start the next waiting listing.
                m_listingRunning = false;
                ApplyDiskListing(how, records, vanished);
                if (!m_listingPending.empty()) {
                    const Rebuild next = *m_listingPending.begin();
                    m_listingPending.erase(m_listingPending.begin());
                    StartDiskListing(next);
                }
            },
            Qt::QueuedConnection);
    });
}

void CMainWnd::ApplyDiskListing(Rebuild how, const std::vector<PartitionRecord>& records,
                                const std::vector<PartitionRecord>& vanished) {
    if (how == Rebuild::kRemoval) {
        // Every disk that lost a record has all its rows removed; the arrival listing that usually
        // follows adds what remains.
        for (const PartitionRecord& gone : vanished) RemoveDiskRows(gone.diskNumber);
        emit diskListRebuilt(static_cast<int>(how));
        return;
    }
    if (how == Rebuild::kFull) {
        m_diskList->clear();
        m_rowEntries.clear();
        m_diskRows.clear();
        m_imageRow = nullptr;
        // A full rebuild keeps only the entries the current scan and its results still refer to.
        std::erase_if(m_entries, [this](const auto& e) {
            return e.get() != m_current && std::find(m_scanned.begin(), m_scanned.end(), e.get()) == m_scanned.end();
        });
    } else {
        // A card taken out of a reader that stays plugged in, or another card put in, is a change of
        // the reader's disk: its rows are shown afresh when what it holds is no longer what they show.
        std::map<int, std::vector<const PartitionRecord*>> now;
        for (const PartitionRecord& record : records) now[record.diskNumber].push_back(&record);
        std::vector<int> changed;
        for (const auto& [number, disk] : m_diskRows) {
            std::vector<const PartitionRecord*> shown;
            for (int i = 0; i < disk->childCount(); ++i) {
                if (const CDiskEntry* entry = EntryOf(disk->child(i))) shown.push_back(&entry->record);
            }
            // A disk present before but missing from the new listing compares against an empty
            // list and is removed as changed.
            if (!SameRegions(shown, now[number])) changed.push_back(number);
        }
        for (const int number : changed) RemoveDiskRows(number);
    }
    std::set<int> present;
    for (const auto& [number, row] : m_diskRows) present.insert(number);
    QTreeWidgetItem* arrived = nullptr;
    for (const PartitionRecord& record : records) {
        // Disks whose rows are kept are not added again, so only new or changed disks get rows.
        if (present.count(record.diskNumber) != 0) continue;
        AddRecordRow(record);
        // On an arrival, the first row of the first disk added is selected.
        if (how == Rebuild::kArrival && arrived == nullptr) arrived = DiskRow(record.diskNumber, false)->child(0);
    }
    // A disk plugged in during a scan does not take the selection away.
    if (arrived != nullptr && !m_scanning) m_diskList->setCurrentItem(arrived);
    FitDiskColumns();
    emit diskListRebuilt(static_cast<int>(how));
}

void CMainWnd::FitDiskColumns() {
    // The narrow columns get their contents' width and a gap, so that neighbouring values do not touch.
    const int gap = m_diskList->fontMetrics().averageCharWidth() * 2;
    // Column 0 stretches and column 4 holds the usage bars, so only columns 1 to 3 are fitted.
    for (int column = 1; column <= 3; ++column) {
        m_diskList->resizeColumnToContents(column);
        m_diskList->setColumnWidth(column, m_diskList->columnWidth(column) + gap);
    }
}

void CMainWnd::DeviceChanged(bool arrival) {
    int& timer = arrival ? m_arrivalTimer : m_removalTimer;
    if (timer != 0) killTimer(timer);
    // Each notification restarts its timer, so a burst of notifications leads to one listing
    // kDeviceSettleMs after the last one. Arrivals and removals have their own timers.
    timer = startTimer(kDeviceSettleMs);
}

void CMainWnd::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_arrivalTimer) {
        // startTimer repeats until killed, and a zero id marks the timer as not running.
        killTimer(m_arrivalTimer);
        m_arrivalTimer = 0;
        StartDiskListing(Rebuild::kArrival);
    } else if (event->timerId() == m_removalTimer) {
        killTimer(m_removalTimer);
        m_removalTimer = 0;
        StartDiskListing(Rebuild::kRemoval);
    } else {
        QMainWindow::timerEvent(event);
    }
}

bool CMainWnd::AddImageFile(const QString& path) {
    QFileInfo info(path);
    // A missing or unreadable file is refused here, and LoadImage then shows MSG0507.
    if (!info.isFile() || !info.isReadable()) return false;
    if (m_imageRow == nullptr) {
        m_imageRow = new QTreeWidgetItem(m_diskList);
        m_imageRow->setIcon(0, QIcon(QStringLiteral(":/icons/image.svg")));
        SetRowTexts(m_imageRow);
        m_imageRow->setExpanded(true);
    }
    auto entry = std::make_unique<CDiskEntry>();
    entry->isImage = true;
    entry->imagePath = path.toStdU16String();
    entry->record.totalBytes = static_cast<uint64_t>(info.size());
    entry->record.rootPath = entry->imagePath;
    // The tag is one more than the number of entries held: with 4 entries the image gets tag 5.
    entry->record.tag = static_cast<uint16_t>(m_entries.size() + 1);
    auto* row = new QTreeWidgetItem(m_imageRow);
    // Column 0 keeps the file name, since SetRowTexts writes only column 1 for image entries.
    row->setText(0, info.fileName());
    row->setText(2, Q(FormatSize(entry->record.totalBytes)));
    row->setText(3, info.absolutePath());
    row->setText(4, QStringLiteral("—"));
    row->setToolTip(0, info.absoluteFilePath());
    m_rowEntries[row] = entry.get();
    SetRowTexts(row);
    m_entries.push_back(std::move(entry));
    FitDiskColumns();
    // The new image is selected, so the next scan or image step uses it.
    m_diskList->setCurrentItem(row);
    return true;
}

CDiskEntry* CMainWnd::EntryOf(QTreeWidgetItem* row) const {
    auto found = m_rowEntries.find(row);
    return found == m_rowEntries.end() ? nullptr : found->second;
}

std::vector<CDiskEntry*> CMainWnd::SelectedEntries() {
    std::vector<CDiskEntry*> entries;
    const QList<QTreeWidgetItem*> selected = m_diskList->selectedItems();
    if (selected.isEmpty()) return entries;
    QTreeWidgetItem* row = selected.front();
    // A partition or image row stands for its own entry alone.
    if (CDiskEntry* entry = EntryOf(row)) {
        entries.push_back(entry);
        return entries;
    }
    // A whole-disk row: every record of that disk, in list order.
    for (int i = 0; i < row->childCount(); ++i) {
        CDiskEntry* entry = EntryOf(row->child(i));
        // For a disk row, only the records with a file system are scanned.
        if (entry != nullptr && !entry->record.fileSystemName.empty()) entries.push_back(entry);
    }
    // A disk row with no file system at all, such as a whole unpartitioned disk or the image group
    // row, gives every child.
    if (entries.empty()) {
        for (int i = 0; i < row->childCount(); ++i) {
            if (CDiskEntry* entry = EntryOf(row->child(i))) entries.push_back(entry);
        }
    }
    return entries;
}

void CMainWnd::SetRowTexts(QTreeWidgetItem* row) {
    if (row == m_imageRow) {
        row->setText(0, Caption("ImageFile"));
        return;
    }
    CDiskEntry* entry = EntryOf(row);
    if (entry == nullptr) {
        // A disk's own row: "removable number" was kept when it was made.
        const QStringList kind = row->data(0, Qt::UserRole + 1).toString().split(QChar(' '));
        if (kind.size() == 2) {
            // For "0 3" this writes MSG0201's text (non-removable) with the number 3 in place of
            // "%d".
            row->setText(0, FormatText(QStringLiteral("%s %d"), {Msg(kind[0] == QStringLiteral("1") ? "MSG0202" : "MSG0201"), kind[1]}));
        }
        return;
    }
    if (entry->isImage) {
        row->setText(1, Caption("ImageFile"));
        return;
    }
    const PartitionRecord& record = entry->record;
    QString label = Q(record.label);
    // A whole disk that names its device but no file system is one the user may not read.
    const bool unreadable = record.fileSystemName.empty() && record.partitionNumber == 0 && !record.rootPath.empty();
    if (label.isEmpty()) {
        label = unreadable ? Caption("NoAccess") : record.fileSystemName.empty() ? Caption("Unallocated") : Caption("NoLabel");
    }
    // Example: tag 2 with label "DATA" reads "2: DATA".
    row->setText(0, FormatText(QStringLiteral("%d: %s"), {QString::number(record.tag), label}));
    row->setText(3, record.mountPoint.empty() ? Caption("NotMounted") : Q(record.mountPoint));
}

void CMainWnd::UpdateSelectionPanel() {
    const std::vector<CDiskEntry*> entries = SelectedEntries();
    if (entries.empty()) {
        m_diskInfo->setText(QString());
        return;
    }
    const QList<QTreeWidgetItem*> selected = m_diskList->selectedItems();
    uint64_t total = 0;
    for (CDiskEntry* entry : entries) total += entry->record.totalBytes;
    // The sizes of all selected entries are added up; two partitions of 100 GB and 400 GB report
    // 500 GB.
    QString text = QStringLiteral("<b>%1</b> — %2.").arg(selected.front()->text(0).toHtmlEscaped(), Q(FormatSize(total)));
    if (entries.size() > 1) {
        text += QStringLiteral(" ") +
                FormatText(Caption("PanelPartitions"), {QString::number(entries.size())}).toHtmlEscaped();
    }
    // A disk the user may not read: why, and the way round it, before any scan is tried.
    const bool unreadable = std::all_of(entries.begin(), entries.end(), [](CDiskEntry* e) { return DeviceUnreadable(*e); });
    const QString hint = unreadable ? Msg("MSG0506") : m_mode == 0 ? Caption("PanelScanHint") : Caption("PanelImageHint");
    text += QStringLiteral(" ") + hint.toHtmlEscaped();
    m_diskInfo->setText(text);
}

// ---- scanning ----

QString CMainWnd::SearchPattern() const {
    std::map<QString, QCheckBox*> selected;
    for (QCheckBox* option : m_typeOptions) {
        // Keyed by the extension list, so equal lists count once and come out sorted.
        if (option->isChecked()) selected[option->property("extensions").toString()] = option;
    }
    QString pattern;
    for (const auto& [list, option] : selected) {
        // Example: checked "png" and "gif" give "*.gif|*.png"; with nothing checked the pattern is
        // empty.
        pattern += (pattern.isEmpty() ? QStringLiteral("*.") : QStringLiteral("|*.")) + list;
    }
    return pattern;
}

void CMainWnd::StartScan() {
    const std::vector<CDiskEntry*> entries = SelectedEntries();
    if (entries.empty()) {
        CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0505"), 400, 160);
        return;
    }
    if (SearchPattern().isEmpty()) {
        CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0603"), 400, 160);
        return;
    }
    // Remembered for BtnPrev on the results page.
    m_fromPage2 = CurrentPage() == kPageFileType;
    // Old results, ticks, rows and tree go before the new scan, so the model and tree never point
    // at results of the previous scan.
    m_results.clear();
    m_tickedStore.clear();
    m_fileModel->SetFiles({});
    m_typeTree->clear();
    // The previous scan's engines are released before new ones are made.
    for (CDiskEntry* entry : m_scanned) entry->engine.reset();
    if (m_current != nullptr) m_current->engine.reset();
    m_scanned = entries;
    // The last selected entry becomes m_current and, with m_scanned, is protected from removal
    // while the disk list changes.
    m_current = entries.back();
    CScanProcessWnd window(this, entries, m_scanDepth, m_makeEngine);
    window.SetMainWindow(this);
    window.SetResumeHooks(DeepScanResumeHooks());
    // m_scanning keeps an arriving disk from taking the selection while the modal scan window
    // runs.
    m_scanning = true;
    const int result = window.Run();
    m_scanning = false;
    if (result == kResultFailed) {
        // On failure, an unreadable device among the entries explains it with MSG0506; otherwise
        // the general MSG0504 is shown.
        const bool denied = std::any_of(entries.begin(), entries.end(), [](CDiskEntry* e) { return DeviceUnreadable(*e); });
        // A refusal, not a question: one button that closes it.
        CMessageBox::Show(this, kBoxError, QString(), Msg(denied ? "MSG0506" : "MSG0504"),
                          denied ? 450 : 300, denied ? 200 : 160);
    }
}

void CMainWnd::RunSearch() {
    std::vector<CDiskEntry*> withEngine;
    for (CDiskEntry* entry : m_scanned) {
        if (entry->engine) withEngine.push_back(entry);
    }
    // With no engine left (the scan made none) the search is skipped and m_results keeps what it
    // had.
    if (withEngine.empty()) return;
    m_results.clear();
    CSearchProcessWnd window(this, withEngine, SearchPattern().toStdU16String(), m_results);
    window.SetMainWindow(this);
    window.Run();
}

void CMainWnd::FillTypeTree() {
    // Every tick is cleared and the store takes one slot per result, so the model and OnTypeTicked
    // can index it by result.
    m_tickedStore.assign(m_results.size(), 0);
    m_fileModel->SetFiles({});
    m_typeTree->blockSignals(true);
    m_typeTree->clear();
    std::map<QString, std::vector<size_t>> byExtension;
    for (size_t i = 0; i < m_results.size(); ++i) {
        if (m_results[i].item.isFolder != 0) continue;
        // Folders get no type; files are grouped by their extension.
        byExtension[QString::fromStdString(ExtensionOf(m_results[i].item.Name()))].push_back(i);
    }
    for (int c = 0; c < 3; ++c) {
        auto* node = new QTreeWidgetItem(m_typeTree);
        node->setFlags(node->flags() | Qt::ItemIsUserCheckable);
        node->setCheckState(0, Qt::Unchecked);
        // The category icon comes from a probe item named with a typical extension for its
        // category, so it matches the icons of the file list.
        node->setIcon(0, CFileListModel::IconOf([c] {
            FoundItem probe{};
            probe.intact = 1;
            probe.SetName(c == 0 ? "a.jpg" : c == 1 ? "a.mp3" : "a.mp4");
            return probe;
        }()));
        std::set<size_t> files;
        const QString categoryList = QString::fromStdU16String(std::u16string(CategoryExtensions(kShownCategories[c])));
        for (QCheckBox* option : m_typeOptions) {
            if (!option->isChecked()) continue;
            const QString list = option->property("extensions").toString();
            // An option belongs to this category when "*.<first extension>|" occurs in the
            // category's extension list.
            if (!categoryList.contains(QStringLiteral("*.") + list.section(QChar('|'), 0, 0) + QStringLiteral("|"))) continue;
            std::vector<size_t> typeFiles;
            for (const QString& extension : list.split(QChar('|'))) {
                auto found = byExtension.find(extension);
                if (found != byExtension.end()) typeFiles.insert(typeFiles.end(), found->second.begin(), found->second.end());
            }
            // Types with no found file get no child node.
            if (typeFiles.empty()) continue;
            auto* child = new QTreeWidgetItem(node);
            child->setFlags(child->flags() | Qt::ItemIsUserCheckable);
            child->setCheckState(0, Qt::Unchecked);
            child->setText(0, QStringLiteral("%1 (%2)").arg(list.section(QChar('|'), 0, 0).toUpper()).arg(typeFiles.size()));
            QVariantList indexes;
            for (size_t f : typeFiles) {
                indexes << QVariant::fromValue<qulonglong>(f);
                // A set gathers the category's files, so a file listed under two types counts
                // once, and the node lists its files in ascending order.
                files.insert(f);
            }
            child->setData(0, Qt::UserRole, indexes);
        }
        QVariantList all;
        for (size_t f : files) all << QVariant::fromValue<qulonglong>(f);
        node->setData(0, Qt::UserRole, all);
        // UserRole holds the file indexes; UserRole + 1 holds the count that ReloadTexts reuses.
        node->setData(0, Qt::UserRole + 1, static_cast<qulonglong>(files.size()));
        node->setText(0, QStringLiteral("%1 (%2)").arg(CategoryCaption(static_cast<int>(c))).arg(files.size()));
        node->setExpanded(true);
    }
    m_typeTree->blockSignals(false);
    // The tree may hold longer texts than before, so the pane is widened if needed.
    FitTypeTree();
    m_resultCount->setText(QStringLiteral("%1 <span style=\"color:#316D1E; font-size:large; font-weight:bold\">%2</span> %3")
                               .arg(Msg("MSG0801").toHtmlEscaped())
                               .arg(m_results.size())
                               .arg(Msg("MSG0802").toHtmlEscaped()));
    m_selectAll->setChecked(false);
    // The first node is selected, which fills the file list through OnTypeSelected.
    if (m_typeTree->topLevelItemCount() > 0) m_typeTree->setCurrentItem(m_typeTree->topLevelItem(0));
    UpdateSelectionSummary();
}

void CMainWnd::FitTypeTree() {
    // The type names are short, but a language may make them longer than the pane's first width.
    int widest = 0;
    for (QTreeWidgetItemIterator it(m_typeTree); *it != nullptr; ++it) {
        // Children are one indentation deeper than the category nodes.
        const int depth = (*it)->parent() != nullptr ? 2 : 1;
        widest = std::max(widest, m_typeTree->fontMetrics().horizontalAdvance((*it)->text(0)) + depth * m_typeTree->indentation());
    }
    const int needed = widest + m_typeTree->iconSize().width() + style()->pixelMetric(QStyle::PM_IndicatorWidth) + 24 +
                       2 * m_typeTree->frameWidth() + m_typeTree->verticalScrollBar()->sizeHint().width();
    QList<int> sizes = m_resultSplit->sizes();
    // The pane is only widened, never narrowed.
    if (sizes.size() != 2 || sizes[0] >= needed) return;
    const int total = sizes[0] + sizes[1];
    // The pane gets at most a third of the splitter: of 780 pixels with 300 needed, it gets 260
    // and the list 520.
    sizes[0] = std::min(needed, total / 3);
    sizes[1] = total - sizes[0];
    m_resultSplit->setSizes(sizes);
}

void CMainWnd::OnTypeSelected() {
    const QList<QTreeWidgetItem*> selected = m_typeTree->selectedItems();
    std::vector<size_t> files;
    if (!selected.isEmpty()) {
        // Only the first selected node is used; with none selected the list is emptied.
        for (const QVariant& v : selected.front()->data(0, Qt::UserRole).toList()) files.push_back(v.toULongLong());
    }
    m_fileModel->SetFiles(std::move(files));
    UpdatePageText();
}

void CMainWnd::OnTypeTicked(QTreeWidgetItem* item) {
    const bool on = item->checkState(0) == Qt::Checked;
    for (const QVariant& v : item->data(0, Qt::UserRole).toList()) {
        const size_t f = v.toULongLong();
        // Indexes beyond the tick store are skipped.
        if (f < m_tickedStore.size()) m_tickedStore[f] = on ? 1 : 0;
    }
    m_typeTree->blockSignals(true);
    // Children follow the node with signals blocked, so their own itemChanged does not run;
    // ticking a child does not change its parent's check box.
    for (int i = 0; i < item->childCount(); ++i) item->child(i)->setCheckState(0, item->checkState(0));
    m_typeTree->blockSignals(false);
    // The page is shown again so its check boxes match m_tickedStore.
    m_fileModel->ShowPage(m_fileModel->Page());
    UpdateSelectionSummary();
}

void CMainWnd::UpdateSelectionSummary() {
    uint64_t bytes = 0;
    int count = 0;
    for (size_t i = 0; i < m_tickedStore.size(); ++i) {
        if (m_tickedStore[i] == 0) continue;
        // Sizes of every ticked result are added up across all nodes, not only the one shown.
        bytes += m_results[i].item.size;
        ++count;
    }
    m_selectedInfo->setText(count == 0 ? Msg("MSG0803")
                                       : FormatText(Msg("MSG0804"), {Q(FormatSize(bytes)), QString::number(count)}));
    // Recovery is offered only while something is ticked.
    m_buttons[QStringLiteral("BtnRecover")]->setEnabled(count != 0);
}

// ---- recovery and images ----

void CMainWnd::Recover() {
    std::vector<FoundFile> ticked;
    for (size_t i = 0; i < m_tickedStore.size(); ++i) {
        // The ticked results are copied, so the recovery window owns its list.
        if (m_tickedStore[i] != 0) ticked.push_back(m_results[i]);
    }
    if (ticked.empty()) return;
    QString folder = m_dialogs.pickFolder
                         ? m_dialogs.pickFolder(this)
                         : QFileDialog::getExistingDirectory(this, QStringLiteral("Select location for recovery"));
    if (folder.isEmpty()) return;
    while (folder.size() > 1 && (folder.endsWith(QChar('/')) || folder.endsWith(QChar('\\')))) folder.chop(1);
    const bool onSource =
        std::any_of(m_scanned.begin(), m_scanned.end(), [&](const CDiskEntry* entry) { return OnSourceOf(folder, *entry); });
    // A destination on a scanned source is allowed only when the user confirms.
    if (onSource && CMessageBox::Show(this, kBoxConfirm, QString(), Msg("MSG0805"), 450, 160, Caption("RecoverThereBtn")) !=
                        kAnswerConfirm) {
        return;
    }
    CRecoverProcessWnd window(this, folder, std::move(ticked));
    window.resize(500, 240);
    window.Run();
}

QString CMainWnd::ImageDestinationRefusal(uint64_t sourceBytes, const QString& destinationFileSystem,
                                          uint64_t destinationFreeBytes, bool sameFileSystemAsSource) {
    // The checks run in this order: same file system, file size limit of FAT, then free space, and
    // the first that fails gives its message key.
    if (sameFileSystemAsSource) return QStringLiteral("MSG0218");
    const QString fs = destinationFileSystem.toUpper();
    // exFAT holds files of any size an image can have.
    const bool fat = fs.contains(QStringLiteral("FAT")) && fs != QStringLiteral("EXFAT");
    // FAT32 and VFAT allow up to 4 GiB minus one byte; any other FAT name (FAT16 and the like)
    // allows 2 GiB. Example: a 5 GB source on "vfat" gives MSG0220.
    if (fat && (fs.contains(QStringLiteral("FAT32")) || fs == QStringLiteral("VFAT"))) {
        if (sourceBytes > kFat32FileLimit) return QStringLiteral("MSG0220");
    } else if (fat) {
        if (sourceBytes > kFat16FileLimit) return QStringLiteral("MSG0219");
    }
    // An empty return means the destination is accepted.
    if (destinationFreeBytes < sourceBytes) return QStringLiteral("MSG0221");
    return {};
}

void CMainWnd::CreateImage() {
    const QList<QTreeWidgetItem*> selected = m_diskList->selectedItems();
    const std::vector<CDiskEntry*> entries = SelectedEntries();
    if (selected.isEmpty() || entries.empty()) {
        CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0216"), 400, 160);
        return;
    }
    // A selected row with no entry of its own is a disk row, so the image covers the whole disk.
    const bool wholeDisk = EntryOf(selected.front()) == nullptr;
    CDiskEntry* source = entries.front();
    // What the image will hold: the whole disk as the writer copies it, or every sector of the region
    // (more than its file system's size when the volume does not fill its partition). Sectors are the
    // disk's own: 4096 bytes on a 4Kn disk.
    uint32_t sectorBytes = 512;
    // A failed query or a zero size falls back to 512 bytes per sector.
    if (GetDiskSectorSize(source->record.diskNumber, sectorBytes) != 0 || sectorBytes == 0) sectorBytes = 512;
    uint64_t sourceBytes = 0;
    if (wholeDisk) {
        UniqueFd disk;
        const std::optional<std::string> path = DiskPath(source->record.diskNumber);
        // The device's length is used when it can be opened and queried; a failed query leaves 0.
        if (path && OpenReadOnly(*path, disk) == 0 && QueryLength(disk.Get(), sourceBytes) != 0) sourceBytes = 0;
        for (const auto& e : m_entries) {
            if (!e->isImage && e->record.diskNumber == source->record.diskNumber) {
                // Each region's last sector and the end of its file system raise the total.
                // Example: first sector 2048, 1000000 sectors of 512 bytes give 513048576 bytes.
                sourceBytes = std::max(sourceBytes, (e->record.firstSector + e->record.sectorCount) * sectorBytes);
                sourceBytes = std::max(sourceBytes, e->record.firstSector * sectorBytes + e->record.totalBytes);
            }
        }
    } else {
        // A single region counts its sectors or its file system's size, whichever is larger.
        sourceBytes = std::max(source->record.totalBytes, source->record.sectorCount * sectorBytes);
    }
    // Disk numbers count from 0, so disk 0 is proposed as "Physical Disk 1.img"; a region is named
    // by its tag, label and size.
    const QString proposed = wholeDisk ? QStringLiteral("Physical Disk %1.img").arg(source->record.diskNumber + 1)
                                       : QStringLiteral("%1 (%2, %3).img")
                                             .arg(source->record.tag)
                                             .arg(Q(source->record.label), Q(FormatSize(source->record.totalBytes)));
    QString path;
    // The dialog comes back after each refusal until a destination is accepted or the user
    // cancels.
    for (;;) {
        path = m_dialogs.saveImage ? m_dialogs.saveImage(this, proposed)
                                   : QFileDialog::getSaveFileName(this, QString(), QDir::home().filePath(proposed),
                                                                  QStringLiteral("Image Files (*.img)"));
        if (path.isEmpty()) return;
        // A missing ".img" is appended, compared without case.
        if (!path.endsWith(QStringLiteral(".img"), Qt::CaseInsensitive)) path += QStringLiteral(".img");
        const QString folder = QFileInfo(path).absolutePath();
        bool sameAsSource = false;
        QString destinationFs;
        for (const auto& e : m_entries) {
            // Every mount of the record's device counts, as for a recovery: a partition mounted through
            // FUSE (ntfs-3g) has a device number of its own.
            const bool same = OnSourceOf(folder, *e);
            // The file system of the last entry found on the destination folder is used.
            if (same) destinationFs = Q(e->record.fileSystemName);
            // For a whole disk any region of that disk counts as the source; for a region, only
            // the region itself.
            if (same && (wholeDisk ? e->record.diskNumber == source->record.diskNumber : e.get() == source)) sameAsSource = true;
        }
        // A folder on no listed record (a loop mount, a disk not in the list): the kernel's vfat says
        // which FAT it is.
        if (destinationFs.isEmpty()) destinationFs = QString::fromStdString(FileSystemFamilyAt(QFile::encodeName(folder).toStdString()));
        struct statvfs space {};
        uint64_t freeBytes = 0;
        if (::statvfs(QFile::encodeName(folder).constData(), &space) == 0) {
            // f_bavail counts the blocks an unprivileged user may take, times the fragment size.
            freeBytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
            // An earlier image replaced by this one (the save dialog asked) is emptied before the copy,
            // so its blocks count as room; not those of a file that has other names too.
            struct stat replaced {};
            if (::lstat(QFile::encodeName(path).constData(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
                replaced.st_nlink == 1) {
                // st_blocks is counted in 512-byte units.
                freeBytes += static_cast<uint64_t>(replaced.st_blocks) * 512;
            }
        }
        const QString refusal = ImageDestinationRefusal(sourceBytes, destinationFs, freeBytes, sameAsSource);
        if (refusal.isEmpty()) break;
        CMessageBox::Show(this, kBoxInformation, QString(), Msg(refusal.toLatin1().constData()), 300, 160);
    }
    CCreateImageProcessWnd window(this, source->record, wholeDisk, path);
    window.resize(450, 270);
    if (window.Run() == kResultFailed) {
        QThread::msleep(100);
        CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0217"), 300, 160);
        return;
    }
    if (CMessageBox::Show(this, kBoxQuestion, QString(), Msg("MSG0214"), 400, 160, Caption("ScanImageBtn"),
                          Caption("NotNowBtn")) == kAnswerConfirm) {
        // After a successful image the wizard switches to recovery mode and offers the new image
        // on the file-type page.
        m_mode = 0;
        AddImageFile(path);
        ShowPage(kPageFileType);
    }
}

void CMainWnd::LoadImage() {
    const QString path = m_dialogs.openImage
                             ? m_dialogs.openImage(this)
                             : QFileDialog::getOpenFileName(this, QString(), QDir::homePath(),
                                                            QStringLiteral("Image Files (*.img);;All files (*)"));
    if (path.isEmpty()) return;
    // The file is only listed; a refused file gets MSG0507.
    if (!AddImageFile(path)) CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG0507"), 400, 160);
}

// ---- preview ----

QString CMainWnd::PreviewText() const { return m_preview->text(); }

void CMainWnd::StartPreview(size_t file) {
    if (file >= m_results.size()) return;
    const FoundFile& found = m_results[file];
    if (found.item.isFolder != 0) {
        // Folders have no preview.
        SetPreviewMessage("MSG0904");
        return;
    }
    m_preview->clear();
    CPreviewWnd state;
    CPreviewProcessWnd window(this, found, state);
    window.resize(370, 220);
    // A preview window that did not finish leaves the MSG0906 message.
    if (window.Run() != kResultFinished) {
        SetPreviewMessage("MSG0906");
        return;
    }
    const QString path = QString::fromStdU16String(state.path);
    if (state.media && !path.isEmpty()) {
        SetPreviewMessage("MSG0907");
        // Media files are handed to a player, and the panel shows MSG0907 meanwhile.
        StartPlayer(path, state.audio);
        return;
    }
    if (path.isEmpty()) {
        SetPreviewMessage("MSG0908");
        return;
    }
    QImage picture(path);
    // Missing, unreadable or tiny pictures (2 pixels or less on a side) show MSG0905 instead.
    if (picture.isNull() || picture.width() <= 2 || picture.height() <= 2) {
        SetPreviewMessage("MSG0905");
        return;
    }
    // A null key tells ReloadTexts that a picture, not a message, is shown.
    m_previewMessage = nullptr;
    // Scaled to the panel less an 8-pixel margin, never below 32 by 32, keeping the picture's
    // proportions.
    const QSize room = m_preview->contentsRect().size() - QSize(8, 8);
    m_preview->setPixmap(QPixmap::fromImage(picture.scaled(room.expandedTo(QSize(32, 32)), Qt::KeepAspectRatio,
                                                           Qt::SmoothTransformation)));
}

QString CMainWnd::PlayerProgram(bool audio) {
    const QString beside = QCoreApplication::applicationDirPath() + (audio ? QStringLiteral("/Player1") : QStringLiteral("/Player"));
    // A program named Player1 (audio) or Player (video) beside the executable is used first;
    // otherwise mpv from the PATH, or an empty name when there is none.
    if (QFileInfo(beside).isExecutable()) return beside;
    return QStandardPaths::findExecutable(QStringLiteral("mpv"));
}

void CMainWnd::StartPlayer(const QString& path, bool audio) {
    const QString program = PlayerProgram(audio);
    auto* player = new QProcess(this);
    // Standard output and errors come through one channel, so the status line is seen wherever the
    // player writes it.
    player->setProcessChannelMode(QProcess::MergedChannels);
    auto seen = std::make_shared<bool>(false);
    connect(player, &QProcess::readyRead, this, [this, player, seen] {
        if (*seen) {
            player->readAll();
            return;
        }
        // The first output holding '%' shows that playback has started; it is reported once, and
        // later output is read and dropped.
        if (player->readAll().contains('%')) {
            *seen = true;
            emit playerOutcome(true);
        }
    });
    auto pid = std::make_shared<pid_t>(0);
    auto ended = [this, player, seen, pid](bool killed) {
        if (!*seen) {
            emit playerOutcome(false);
            // A player this program ended (the next preview, shut-down) did not fail to play.
            const bool endedHere = killed && *pid != 0 && !CPlayerRegistry::Instance().IsTracked(*pid);
            if (!endedHere) CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG1207"), 330, 150);
        }
        player->deleteLater();
    };
    connect(player, &QProcess::finished, this,
            [ended](int, QProcess::ExitStatus status) { ended(status == QProcess::CrashExit); });
    connect(player, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
        // Only a start failure is handled here; other errors come with finished.
        if (error == QProcess::FailedToStart) ended(false);
    });
    if (program.isEmpty()) {
        emit playerOutcome(false);
        CMessageBox::Show(this, kBoxInformation, QString(), Msg("MSG1207"), 330, 150);
        player->deleteLater();
        return;
    }
    // The console status line of mpv carries the playback percentage.
    QStringList arguments{QStringLiteral("--geometry=845x260"), QStringLiteral("--term-status-msg=${percent-pos}%"),
                          QStringLiteral("--force-window=yes"), QStringLiteral("--keep-open=no"), path};
    player->start(program, arguments);
    if (player->waitForStarted(3000)) {
        *pid = static_cast<pid_t>(player->processId());
        // Tracked players are ended by TerminateStarted when the program closes.
        CPlayerRegistry::Instance().Track(*pid);
    }
}

void CMainWnd::BringForward() {
    // The minimized flag is cleared first, so showNormal and raise act on a visible window.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

void PlaceCentred(QWidget* window) {
    // 800 x 500 at the usual font size; a larger system font gets a window as much larger, within the
    // screen. The file list's two time columns take most of its width, so they measure the font.
    const QFontMetrics metrics = window->fontMetrics();
    // Width is 800 pixels, or six widths of the time text when the font is larger.
    const int width = std::max(800, metrics.horizontalAdvance(QStringLiteral("2048-12-31 23:59:59")) * 6);
    // Height is the largest of 500, 29 lines and five eighths of the width: a width of 960 gives
    // at least 600.
    QSize size(width, std::max({500, metrics.lineSpacing() * 29, width * 5 / 8}));
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    // The size is kept within the screen's available area.
    if (screen != nullptr) size = size.boundedTo(screen->availableGeometry().size());
    window->resize(size);
    if (screen == nullptr) return;
    QRect frame = window->frameGeometry();
    // The frame, with its decorations, is centred on the available area of the screen.
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

}  // namespace qm::app
