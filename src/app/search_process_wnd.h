// The search window: gathers, from each scanned entry's engine, the found files whose extensions the
// pattern names, for the result views.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "app/disk_entry.h"
#include "app/progress_window.h"

namespace qm::app {

class CSearchProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    // `results` receives the gathered files; it and the entries stay owned by the caller.
    CSearchProcessWnd(QWidget* parent, std::vector<CDiskEntry*> entries, std::u16string pattern,
                      std::vector<FoundFile>& results);
    ~CSearchProcessWnd() override;

    static int SearchCallback(void* context, int percent, int reserved);

protected:
    void Work() override;
    void Flush() override;
    int ResultAfterCancel() const override { return kResultCancelled; }

private:
    QString StageText(const CDiskEntry& entry);

    std::vector<CDiskEntry*> m_entries;
    std::vector<QString> m_stageTexts;
    std::u16string m_pattern;
    std::vector<FoundFile>& m_results;
    QString m_pendingStage;
    int m_pendingPercent = -1;
};

}  // namespace qm::app
