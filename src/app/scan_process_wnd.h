// The scan window: scans each handed-over disk entry in turn with the engine the factory gives it.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "app/disk_entry.h"
#include "app/progress_window.h"

namespace qm::app {

// What a deep scan's engine holds of an earlier scan of its region.
enum class EarlierScan {
    kNone,
    kInterrupted,  // stopped part way: it can be taken up where it stopped
    kFinished,     // ran to its end, and the region seems unchanged since: its result can be shown again
};

// What the scan window needs to know of an earlier deep scan of a region: what the engine found, and
// how to drop it so the scan starts afresh.
struct ResumeHooks {
    std::function<EarlierScan(IFileRecoveryParse& engine)> earlierScan;
    std::function<void(IFileRecoveryParse& engine)> startAfresh;
};

// The hooks for the deep-scan coordinator; any other engine has no earlier scan.
ResumeHooks DeepScanResumeHooks();

class CScanProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    // `entries` stay owned by the caller, which does not touch them while the window runs.
    CScanProcessWnd(QWidget* parent, std::vector<CDiskEntry*> entries, int scanDepth,
                    EngineMaker makeEngine = MakeEngineWithFactory);
    ~CScanProcessWnd() override;

    // With a deep scan, an engine that holds an earlier scan of its region asks the user first whether
    // to take it up (an interrupted scan) or to show its result again (a finished one).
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
        bool waiting = false;  // for another deep scan's lock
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
    QString m_finishedQuestion, m_showResultsText, m_scanAgainText;
    QString m_waitingText;
    Pending m_pending;
};

}  // namespace qm::app
