// The result list of the main window: one page of the found files of a type-tree node at a time,
// with check boxes, category icons and sorting by every column.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>
#include <vector>

#include "app/disk_entry.h"

namespace qm::app {

class CFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kName, kSize, kModified, kCreated, kPath, kType, kColumnCount };
    static constexpr int kPageSize = 500;

    // `results` and `ticked` belong to the main window and outlive the model.
    CFileListModel(const std::vector<FoundFile>& results, std::vector<char>& ticked, QObject* parent);

    // The files shown: indexes into the results. Shows the first page.
    void SetFiles(std::vector<size_t> files);
    const std::vector<size_t>& Files() const { return m_files; }
    int PageCount() const;
    int Page() const { return m_page; }
    void ShowPage(int page);
    // Sorts every file of the node, not only the page; the same column again reverses the order.
    void SortBy(int column);
    int SortColumn() const { return m_sortColumn; }
    bool SortAscending() const { return m_ascending; }
    // The result index of a row of the page.
    size_t FileAt(int row) const { return m_files[static_cast<size_t>(m_page) * kPageSize + static_cast<size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "2048-3-7 09:05:00" of a FILETIME, read as it stands (no time-zone change); a dash for 0.
    static QString TimeText(uint64_t fileTime);
    // The list's type text of a name: the text after the last '.', "file" without one.
    static QString TypeText(const FoundItem& item);
    // The icon of a found file by category; damaged files get the crossed variant.
    static QIcon IconOf(const FoundItem& item);
    // The folder a file was found in, as "/DCIM/2024"; "/" for the root of a file system's own
    // listing; a dash where the engine knows no folder (carved files, orphans of a deep scan).
    static QString PathText(const FoundFile& file);

    // The column titles, in column order, in the current language.
    void SetTitles(QStringList titles);

signals:
    void tickedChanged();

private:
    const std::vector<FoundFile>& m_results;
    std::vector<char>& m_ticked;
    std::vector<size_t> m_files;
    QStringList m_titles;
    int m_page = 0;
    int m_sortColumn = -1;
    bool m_ascending = true;
};

}  // namespace qm::app
