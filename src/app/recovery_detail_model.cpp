/*
 * Keeps the recovery window's outcome rows in a two-column table model. Append adds a whole batch
 * at the end under one insert notice. ReplaceLast rewrites the final row in place and signals a
 * change across both of its columns. data returns the path in column 0 and the outcome in column
 * 1, for both display and tooltip, and gives a failed row's outcome cell a foreground brush.
 */
#include "app/recovery_detail_model.h"

#include <QBrush>
#include <QGuiApplication>
#include <QPalette>

namespace qm::app {

CRecoveryDetailModel::CRecoveryDetailModel(QString pathHeader, QString outcomeHeader, QObject* parent)
    : QAbstractTableModel(parent), m_headers{std::move(pathHeader), std::move(outcomeHeader)} {}

void CRecoveryDetailModel::Append(std::vector<RecoveryDetailRow> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(m_rows.size());
    // A single notice covers the whole batch; for example, 3 rows added to 10 existing ones
    // announce rows 10 to 12.
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void CRecoveryDetailModel::ReplaceLast(RecoveryDetailRow row) {
    // With no rows yet, the amended outcome is dropped and the view gets no change signal.
    if (m_rows.empty()) return;
    m_rows.back() = std::move(row);
    const int last = static_cast<int>(m_rows.size()) - 1;
    emit dataChanged(index(last, 0), index(last, columnCount() - 1));
}

int CRecoveryDetailModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CRecoveryDetailModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant CRecoveryDetailModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const RecoveryDetailRow& row = m_rows[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return index.column() == 0 ? row.path : row.outcome;
    if (role == Qt::ForegroundRole && index.column() == 1 && row.failed)
        return QBrush(QColor(0xC0, 0x1C, 0x28));
    return {};
}

QVariant CRecoveryDetailModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 2)
        return m_headers[section];
    return {};
}

}  // namespace qm::app
