// The recovery window's list of finished files and their outcome. A model, so that a recovery of many
// thousands of files adds rows in batches and the view draws only what is on screen.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace qm::app {

struct RecoveryDetailRow {
    QString path;
    QString outcome;
    bool failed = false;
};

class CRecoveryDetailModel : public QAbstractTableModel {
    Q_OBJECT
public:
    CRecoveryDetailModel(QString pathHeader, QString outcomeHeader, QObject* parent = nullptr);

    void Append(std::vector<RecoveryDetailRow> rows);
    // A file's outcome can change after its row was shown: a copy that wrote every byte is reported
    // done, then failed when some of those bytes turn out to be unreadable.
    void ReplaceLast(RecoveryDetailRow row);
    const RecoveryDetailRow& Row(int row) const { return m_rows[static_cast<size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QString m_headers[2];
    std::vector<RecoveryDetailRow> m_rows;
};

}  // namespace qm::app
