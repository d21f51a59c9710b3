// The scan window: scans each handed-over disk entry in turn with the engine the factory gives it.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "app/disk_entry.h"
#include "app/progress_window.h"

namespace qm::app {

// What the scan window needs to know of an interrupted deep scan of a region: whether the engine
// found one to resume, and how to drop it so the scan starts afresh.
struct ResumeHooks {
    std::function<bool(IFileRecoveryParse& engine)> resumable;
    std::function<void(IFileRecoveryParse& engine)> startAfresh;
};

class CScanProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    // `entries` stay owned by the caller, which does not touch them while the window runs.
    CScanProcessWnd(QWidget* parent, std::vector<CDiskEntry*> entries, int scanDepth,
                    EngineMaker makeEngine = MakeEngineWithFactory);
    ~CScanProcessWnd() override;

    // With a deep scan, an engine that can resume an interrupted scan asks the user first.
    void SetResumeHooks(ResumeHooks hooks) { m_resume = std::move(hooks); }

    static int ScanCallback(void* context, int percent, int weight, int secondsLeft, uint64_t sectorsDone,
                            uint64_t sectorsTotal, uint64_t itemsFound);

    // The stage text of an entry.
    QString StageText(const CDiskEntry& entry);

protected:
    void Work() override;
    void Flush() override;

private:
    struct Pending {
        QString stage;
        bool haveProgress = false;
        int percent = 0;
        int weight = 0;
        int secondsLeft = -1;
        uint64_t done = 0, total = 0, found = 0;
    };

    std::vector<CDiskEntry*> m_entries;
    std::vector<QString> m_stageTexts;  // built on the UI thread, read by the worker
    int m_scanDepth;
    EngineMaker m_makeEngine;
    ResumeHooks m_resume;
    QString m_resumeQuestion, m_resumeText, m_newScanText;
    Pending m_pending;
};

}  // namespace qm::app
