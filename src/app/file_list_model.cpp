/*
 * Table model that shows one page of a chosen subset of found files from a shared result vector:
 * tick box, icon, size, times, path and type per row. m_files holds indices into the results in
 * display order. SortBy reorders those indices, and rowCount and data read only the current page's
 * slice of them. Tick state lives in the caller's vector, indexed like the results, so setData
 * writes there and emits tickedChanged. Icons are drawn in code for each kind and cached for the
 * whole process.
 */
#include "app/file_list_model.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "model/categories.h"
#include "storage/format_text.h"

namespace qm::app {

namespace {

// Shown both for a missing time and for a path that is not known.
constexpr char kNoTime[] = "    ----    ";

// FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch lies this many steps later.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

QString NameOf(const FoundItem& item) {
    const std::string_view name = item.Name();
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Drawn on a 32-unit grid at `side` pixels.
QPixmap DrawKindPixmap(int side, const QColor& colour, const QString& glyph, bool damaged) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Maps the 32-unit drawing grid onto the pixmap: side 16 scales by 0.5 and side 64 by 2.
    painter.scale(side / 32.0, side / 32.0);
    QPolygonF sheet({{5, 2}, {21, 2}, {27, 8}, {27, 30}, {5, 30}});
    painter.setPen(QPen(colour.darker(140), 1.5));
    painter.setBrush(colour.lighter(170));
    painter.drawPolygon(sheet);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(7, 14, 18, 12), 2, 2);
    QFont font;
    font.setPixelSize(9);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(7, 14, 18, 12), Qt::AlignCenter, glyph);
    // Damaged files get a red cross over the lower right corner.
    if (damaged) {
        painter.setPen(QPen(QColor(0xD0, 0x20, 0x20), 3.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(17, 17), QPointF(30, 30));
        painter.drawLine(QPointF(30, 17), QPointF(17, 30));
    }
    return pixmap;
}

// Every size the lists ask for at the usual screen scales is drawn for itself rather than scaled
// from another, so the icons stay sharp on high-density screens.
QIcon DrawKindIcon(const QColor& colour, const QString& glyph, bool damaged) {
    QIcon icon;
    for (int side : {16, 20, 24, 30, 32, 40, 48, 60, 64}) icon.addPixmap(DrawKindPixmap(side, colour, glyph, damaged));
    return icon;
}

}  // namespace

CFileListModel::CFileListModel(const std::vector<FoundFile>& results, std::vector<char>& ticked, QObject* parent)
    : QAbstractTableModel(parent), m_results(results), m_ticked(ticked) {}

void CFileListModel::SetFiles(std::vector<size_t> files) {
    beginResetModel();
    m_files = std::move(files);
    // A new file set starts on page 0 and unsorted, so no header shows an arrow.
    m_page = 0;
    m_sortColumn = -1;
    m_ascending = true;
    endResetModel();
}

int CFileListModel::PageCount() const {
    // Rounds up and never goes below 1, so an empty list still has a page 0.
    return std::max<int>(1, static_cast<int>((m_files.size() + kPageSize - 1) / kPageSize));
}

void CFileListModel::ShowPage(int page) {
    beginResetModel();
    // A page out of range is clamped to the first or the last page.
    m_page = std::clamp(page, 0, PageCount() - 1);
    endResetModel();
}

void CFileListModel::SortBy(int column) {
    if (column < 0 || column >= kColumnCount) return;
    // Sorting the same column again flips the order; a new column always starts ascending.
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;
    // Each key is made once, not once per comparison: a node can hold a hundred thousand files.
    const bool numeric = column == kSize || column == kModified || column == kCreated;
    // Keys are gathered in m_files order, so numbers[i] or texts[i] belongs to m_files[i].
    std::vector<uint64_t> numbers;
    std::vector<QString> texts;
    if (numeric) numbers.reserve(m_files.size());
    else texts.reserve(m_files.size());
    for (size_t index : m_files) {
        const FoundFile& file = m_results[index];
        switch (column) {
            case kSize: numbers.push_back(file.item.size); break;
            case kModified: numbers.push_back(file.item.modified); break;
            case kCreated: numbers.push_back(file.item.created); break;
            case kType: texts.push_back(TypeText(file.item).toLower()); break;
            case kPath: texts.push_back(PathText(file).toLower()); break;
            // The name column, and any other column not listed, sorts by the lower-cased name, so
            // letter case does not affect the order.
            default: texts.push_back(NameOf(file.item).toLower()); break;
        }
    }
    std::vector<size_t> order(m_files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool ascending = m_ascending;
    // Sorts positions rather than result indices. stable_sort keeps files with equal keys in their
    // previous order in both directions, so sorting by type after sorting by name leaves names in
    // order within each type.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int sign = numeric ? (numbers[a] < numbers[b] ? -1 : numbers[a] > numbers[b] ? 1 : 0)
                                 : texts[a].compare(texts[b]);
        return ascending ? sign < 0 : sign > 0;
    });
    std::vector<size_t> sorted(m_files.size());
    for (size_t i = 0; i < order.size(); ++i) sorted[i] = m_files[order[i]];
    beginResetModel();
    m_files = std::move(sorted);
    m_page = 0;
    endResetModel();
    // The headers are re-read so the arrow moves to the newly sorted column.
    emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
}

int CFileListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    const size_t first = static_cast<size_t>(m_page) * kPageSize;
    if (first >= m_files.size()) return 0;
    // Only the current page's rows are reported; the last page holds whatever is left, and a page
    // past the end reports 0.
    return static_cast<int>(std::min<size_t>(kPageSize, m_files.size() - first));
}

int CFileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
    // rowCount() is the current page's count, so a row beyond it returns an empty value.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const size_t file = FileAt(index.row());
    const FoundItem& item = m_results[file].item;
    if (role == Qt::CheckStateRole && index.column() == kName) {
        // Ticks are stored per result index, not per row, so they survive paging and sorting.
        return m_ticked[file] != 0 ? Qt::Checked : Qt::Unchecked;
    }
    if (role == Qt::DecorationRole && index.column() == kName) return IconOf(item);
    if (role == Qt::TextAlignmentRole && index.column() == kSize) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole && index.column() == kPath) return PathText(m_results[file]);
    if (role == Qt::ToolTipRole && index.column() == kName) return NameOf(item);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case kName: return NameOf(item);
        case kSize: return QString::fromStdU16String(FormatSize(item.size));
        case kModified: return TimeText(item.modified);
        case kCreated: return TimeText(item.created);
        case kPath: return PathText(m_results[file]);
        case kType: return TypeText(item);
        default: return {};
    }
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != kName) return false;
    const size_t file = FileAt(index.row());
    // Any value other than Checked unticks the file.
    m_ticked[file] = value.toInt() == Qt::Checked ? 1 : 0;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit tickedChanged();
    return true;
}

Qt::ItemFlags CFileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the name column carries a tick box.
    if (index.column() == kName) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant CFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole && section >= 0 && section < kColumnCount) {
        static const char* const kTitles[] = {"File Name", "Size", "Modified Time", "Created Time", "Path", "Type"};
        // A supplied non-empty title wins; a missing or empty one falls back to the built-in
        // English text.
        QString title = section < m_titles.size() && !m_titles[section].isEmpty() ? m_titles[section]
                                                                                   : QString::fromLatin1(kTitles[section]);
        if (section == m_sortColumn) title += m_ascending ? QStringLiteral("  ▲") : QStringLiteral("  ▼");
        return title;
    }
    return {};
}

void CFileListModel::SetTitles(QStringList titles) {
    m_titles = std::move(titles);
    emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
}

QString CFileListModel::PathText(const FoundFile& file) {
    if (!file.hasFolderPath) return QString::fromLatin1(kNoTime);
    QString path = QString::fromStdU16String(file.folderPath);
    // Both "a\b\" and "a/b/" become "/a/b".
    path.replace(QChar('\\'), QChar('/'));
    while (path.endsWith(QChar('/'))) path.chop(1);
    if (!path.isEmpty()) return QStringLiteral("/") + path;
    // Only a file system's own listing knows its root; elsewhere an empty path means "not known".
    const bool quick = file.item.origin == kOriginQuickNtfs || file.item.origin == kOriginQuickFat;
    return quick ? QStringLiteral("/") : QString::fromLatin1(kNoTime);
}

QString CFileListModel::TimeText(uint64_t fileTime) {
    // A value of 0 means the time is not known.
    if (fileTime == 0) return QString::fromLatin1(kNoTime);
    // Converts FILETIME to milliseconds since 1970, where 10000 steps of 100 ns make 1 ms. A value
    // 10000 past the constant gives 1 ms and shows as "1970-1-1 00:00:00"; values before 1970 give
    // negative milliseconds.
    const qint64 msecs = fileTime >= kUnixEpochInFileTime
                             ? static_cast<qint64>((fileTime - kUnixEpochInFileTime) / 10000)
                             : -static_cast<qint64>((kUnixEpochInFileTime - fileTime) / 10000);
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    const QDate d = when.date();
    const QTime t = when.time();
    // Month and day are not padded, while hour, minute and second are padded to two digits.
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(d.year())
        .arg(d.month())
        .arg(d.day())
        .arg(t.hour(), 2, 10, QChar('0'))
        .arg(t.minute(), 2, 10, QChar('0'))
        .arg(t.second(), 2, 10, QChar('0'));
}

QString CFileListModel::TypeText(const FoundItem& item) {
    if (item.isFolder != 0) return QStringLiteral("folder");
    const QString name = NameOf(item);
    const qsizetype dot = name.lastIndexOf(QChar('.'));
    // Returns the text after the last dot: "a.tar.gz" gives "gz", a name with no dot gives "file",
    // and "name." gives an empty type.
    return dot < 0 ? QStringLiteral("file") : name.mid(dot + 1);
}

QIcon CFileListModel::IconOf(const FoundItem& item) {
    // Static cache shared by every model: one icon per kind, plus a separate "_error" entry when
    // the file is damaged.
    static QHash<QString, QIcon> cache;
    QString kind;
    QColor colour;
    QString glyph;
    const std::string extension = ExtensionOf(item.Name());
    if (item.isFolder != 0) {
        kind = QStringLiteral("folder"), colour = QColor(0xE0, 0xA8, 0x20), glyph = QStringLiteral("DIR");
    } else if (extension == "exe") {
        kind = QStringLiteral("exe"), colour = QColor(0x60, 0x60, 0x70), glyph = QStringLiteral("EXE");
    } else if (extension.empty()) {
        kind = QStringLiteral("default"), colour = QColor(0x90, 0x90, 0x90), glyph = QStringLiteral("?");
    } else {
        switch (ClassifyExtension(extension)) {
            case Category::kPhoto: kind = QStringLiteral("image"), colour = QColor(0x00, 0x89, 0xBE), glyph = QStringLiteral("IMG"); break;
            case Category::kAudio: kind = QStringLiteral("music"), colour = QColor(0x8E, 0x44, 0xAD), glyph = QStringLiteral("♪"); break;
            case Category::kVideo: kind = QStringLiteral("video"), colour = QColor(0xE4, 0x71, 0x00), glyph = QStringLiteral("▶"); break;
            case Category::kDocument: kind = QStringLiteral("doc"), colour = QColor(0x31, 0x6D, 0x1E), glyph = QStringLiteral("DOC"); break;
            case Category::kArchive: kind = QStringLiteral("zip"), colour = QColor(0x8B, 0x5A, 0x2B), glyph = QStringLiteral("ZIP"); break;
            default: kind = QStringLiteral("default"), colour = QColor(0x90, 0x90, 0x90), glyph = QStringLiteral("?"); break;
        }
    }
    // A file with intact equal to 0 gets the crossed-out variant of its kind's icon.
    const bool damaged = item.intact == 0;
    const QString key = damaged ? kind + QStringLiteral("_error") : kind;
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.insert(key, DrawKindIcon(colour, glyph, damaged));
    // Copying a QIcon shares its data, so the cached icon is not redrawn.
    QIcon icon = found.value();
    return icon;
}

}  // namespace qm::app
