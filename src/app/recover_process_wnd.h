// The recovery window: writes each ticked file into destination/category/name and lists the outcome.
#pragma once

#include <QHash>
#include <QSize>
#include <QString>
#include <optional>
#include <vector>

#include "app/disk_entry.h"
#include "app/progress_window.h"
#include "app/recovery_detail_model.h"

namespace qm::app {

class CRecoverProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    CRecoverProcessWnd(QWidget* parent, QString destination, std::vector<FoundFile> items);
    ~CRecoverProcessWnd() override;

    static int ItemCallback(void* context, int percent, int weight, int errorCode, const char16_t* path);

    const CRecoveryDetailModel& DetailModel() const { return *m_model; }

protected:
    void Work() override;
    void Flush() override;
    void OnNotify(const QString& sender, const QString& event) override;
    int ResultAfterCancel() const override { return kResultCancelled; }

private:
    struct Pending {
        std::vector<RecoveryDetailRow> rows;
        QString current;
        int percent = -1;
        int done = 0;
        int failed = 0;
        bool itemReported = false;
        bool lastFailed = false;
        // The new outcome of a file whose row has already gone to the list.
        std::optional<RecoveryDetailRow> amendLast;
        bool finished = false;
    };
    void AddOutcome(Pending& p, const QString& path, int errorCode);
    void ToggleDetails();

    QString m_destination;
    std::vector<FoundFile> m_items;
    CRecoveryDetailModel* m_model = nullptr;
    QString m_successText;
    // Failures a user can act on, in words; other codes get the system's text.
    QHash<int, QString> m_failureTexts;
    QString m_unreadableText;
    QString m_showDetailsText;
    QString m_hideDetailsText;
    Pending m_pending;
    bool m_finishShown = false;
    QSize m_compactSize;
};

}  // namespace qm::app
