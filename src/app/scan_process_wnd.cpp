/*
 * Runs the scan of one or more disks or images on the progress window's worker and shows its
 * progress. For a deep scan, Work first takes the deep-scan lock. Then, for each entry, it builds
 * a fresh engine through the maker, may ask whether to reuse an earlier deep scan, and scans with
 * ScanCallback reporting progress. ScanCallback stores the latest numbers in m_pending under the
 * state lock. Flush copies them on the UI thread into the bar, the percent, the time estimate and
 * the counts. The window closes from the worker when the entries end, on a cancel, or when an
 * engine cannot be made.
 */
#include "app/scan_process_wnd.h"

#include <QLabel>

#include "app/language_store.h"
#include "app/message_box.h"
#include "app/text_format.h"
#include "model/deep_scan_lock.h"
#include "scan/engine_factory.h"
#include "scan/professional_recovery.h"

namespace qm::app {

namespace {

constexpr WindowIdentity kScanIdentity{"UIScanProcessWnd", "xml/ScanProcessWnd.xml", "ScanWnd", "MSG0709",
                                       ":/icons/scan.svg"};

// The time estimate is only meaningful for the long sweep, which reports with weight 90 or more.
constexpr int kEstimateWeight = 90;
// How often a scan waiting for another one's lock tries again (and sees a cancel).
constexpr int kLockPollMs = 200;

}  // namespace

// The default engine maker: an image entry opens its file path, and any other entry opens its disk
// range from the record; the depth is passed through unchanged.
std::unique_ptr<IFileRecoveryParse> MakeEngineWithFactory(const CDiskEntry& entry, int deep) {
    if (entry.isImage) return CreateEngineForImage(entry.imagePath.c_str(), entry.record.tag, deep);
    return CreateEngineForDisk(entry.record.diskNumber, entry.record.firstSector, entry.record.sectorCount,
                               entry.record.tag, deep);
}

// The first hook tells whether a deep-scan engine resumes an earlier scan and whether that scan
// had finished; the second discards the saved checkpoint so the scan starts over. Any other engine
// type reads as having no earlier scan and is left untouched.
ResumeHooks DeepScanResumeHooks() {
    return {[](IFileRecoveryParse& engine) {
                const auto* deep = dynamic_cast<const CProfessionalRecovery*>(&engine);
                if (deep == nullptr || !deep->IsResuming()) return EarlierScan::kNone;
                return deep->ResumesFinishedScan() ? EarlierScan::kFinished : EarlierScan::kInterrupted;
            },
            [](IFileRecoveryParse& engine) {
                if (auto* deep = dynamic_cast<CProfessionalRecovery*>(&engine)) deep->DiscardCheckpoint();
            }};
}

CScanProcessWnd::CScanProcessWnd(QWidget* parent, std::vector<CDiskEntry*> entries, int scanDepth,
                                 EngineMaker makeEngine)
    : CProgressProcessWnd(parent, kScanIdentity),
      m_entries(std::move(entries)),
      m_scanDepth(scanDepth),
      m_makeEngine(std::move(makeEngine)) {
    // These labels stay hidden until a report carries a nonzero sector total; from then on Flush
    // sets their visibility on every run.
    for (const char* name : {"sectors", "totalfile"}) {
        if (auto* label = Control<QLabel>(name)) label->hide();
    }
    // One stage text per entry, in m_entries order, so Work picks each one by its index.
    for (const CDiskEntry* entry : m_entries) m_stageTexts.push_back(StageText(*entry));
    m_resumeQuestion = Message(QStringLiteral("MSG1206"));
    TextSection captions = CLanguageStore::Get().Section(QStringLiteral("ScanWnd"));
    m_resumeText = CLanguageStore::Text(captions, QStringLiteral("ResumeBtn"));
    m_newScanText = CLanguageStore::Text(captions, QStringLiteral("NewScanBtn"));
    m_finishedQuestion = Message(QStringLiteral("MSG0711"));
    m_showResultsText = CLanguageStore::Text(captions, QStringLiteral("ShowResultsBtn"));
    m_scanAgainText = CLanguageStore::Text(captions, QStringLiteral("ScanAgainBtn"));
    m_waitingText = Message(QStringLiteral("MSG0710"));
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG0704")), QStringLiteral("0")}));
    SetLabel("time", Message(QStringLiteral("MSG0705")));
}

CScanProcessWnd::~CScanProcessWnd() {
    StopWorker();
}

QString CScanProcessWnd::StageText(const CDiskEntry& entry) {
    if (entry.isImage) {
        return FormatText(QStringLiteral("%s %s"),
                          {Message(QStringLiteral("MSG0703")), QString::fromStdU16String(entry.imagePath)});
    }
    // An entry with a drive letter shows its tag as a character; any other disk shows its tag as a
    // number.
    if (entry.HasDriveLetter())
        return FormatText(Message(QStringLiteral("MSG0701")), {QChar(entry.record.tag)});
    return FormatText(Message(QStringLiteral("MSG0702")), {QString::number(entry.record.tag)});
}

void CScanProcessWnd::Work() {
    // A deep scan waits for any other deep scan of this user (another window, the command line) to
    // end: both would number their scan folders from the same registry.
    DeepScanLock deepLock;
    // Only depth 1 takes the lock. The first lambda marks the pending state as waiting and shows
    // the waiting text. The second lets a cancel end the wait.
    if (m_scanDepth == 1) {
        const int rc = deepLock.Take(
            [this] {
                {
                    auto lock = StateLock();
                    m_pending.stage = m_waitingText;
                    m_pending.waiting = true;
                }
                RequestFlush();
            },
            [this] { return CancelRequested(); }, kLockPollMs);
        // A cancel during the wait closes the same way a scan cancelled in the loop below does:
        // finished, with the scan-ended event.
        if (rc == RECOVERY_CANCELLED) {
            CloseFromWorker(kResultFinished, kScanEndedEvent);
            return;
        }
        // Without a lock file the work folder cannot be written; the scan meets that itself and says so.
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        CDiskEntry* entry = m_entries[i];
        {
            auto lock = StateLock();
            m_pending.stage = m_stageTexts[i];
        }
        RequestFlush();
        // The old engine is released before the new one is made, so an entry never holds two
        // engines at once.
        entry->engine.reset();
        entry->engine = m_makeEngine(*entry, m_scanDepth);
        if (!entry->engine) {
            // Closes without posting the end event, and the remaining entries are not scanned.
            CloseFromWorker(kResultFailed);
            return;
        }
        // The resume hooks apply only to deep scans, and only when the earlierScan hook is set.
        const EarlierScan earlier =
            m_scanDepth == 1 && m_resume.earlierScan ? m_resume.earlierScan(*entry->engine) : EarlierScan::kNone;
        if (earlier != EarlierScan::kNone) {
            const bool finished = earlier == EarlierScan::kFinished;
            // For a finished earlier scan, the confirm button shows its results; for an
            // interrupted one, it resumes. Any other answer starts afresh when that hook is set.
            const int answer = finished ? AskFromWorker(kBoxQuestion, m_finishedQuestion, 400, 180,
                                                        m_showResultsText, m_scanAgainText)
                                        : AskFromWorker(kBoxWarning, m_resumeQuestion, 350, 160, m_resumeText,
                                                        m_newScanText);
            // A window that closes while asking keeps the earlier scan for next time.
            if (CancelRequested()) break;
            if (answer != kAnswerConfirm && m_resume.startAfresh) m_resume.startAfresh(*entry->engine);
        }
        // Only the scan callback is given, with no item callback, and this window is the context
        // that ScanCallback casts back.
        entry->engine->SetCallbacks(&CScanProcessWnd::ScanCallback, nullptr, this, 100);
        // A cancelled scan ends the loop; any other result moves on to the next entry.
        if (entry->engine->Scan(nullptr) == RECOVERY_CANCELLED) break;
    }
    CloseFromWorker(kResultFinished, kScanEndedEvent);
}

int CScanProcessWnd::ScanCallback(void* context, int percent, int weight, int secondsLeft,
                                  uint64_t sectorsDone, uint64_t sectorsTotal, uint64_t itemsFound) {
    auto* window = static_cast<CScanProcessWnd*>(context);
    // Each report overwrites the previous numbers, so a flush shows only the latest ones. The
    // engine gets Report's RECOVERY_CANCELLED once the user has cancelled.
    return window->Report([&] {
        auto lock = window->StateLock();
        Pending& p = window->m_pending;
        p.haveProgress = true;
        p.percent = percent;
        p.weight = weight;
        p.secondsLeft = secondsLeft;
        p.done = sectorsDone;
        p.total = sectorsTotal;
        p.found = itemsFound;
    });
}

void CScanProcessWnd::Flush() {
    Pending p;
    {
        auto lock = StateLock();
        // A whole copy, so the labels are built without holding the state lock.
        p = m_pending;
    }
    if (!p.stage.isEmpty()) SetLabel("stage", p.stage);
    // Nothing is estimated while the scan waits for another one.
    if (p.waiting && !p.haveProgress) SetLabel("time", QString());
    if (!p.haveProgress) return;
    // The bar and the percent label show the weighted value, not the engine's raw percent.
    const int shown = ShownPercent(p.percent, p.weight);
    SetProgress(shown);
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG0704")), QString::number(shown)}));
    // A negative secondsLeft at weight 100 empties the label. A negative value, or a weight under
    // kEstimateWeight, shows the MSG0705 text. For example, weight 95 with 120 seconds left shows
    // MSG0708 followed by the time.
    if (p.secondsLeft < 0 && p.weight == 100) {
        SetLabel("time", QString());
    } else if (p.secondsLeft < 0 || p.weight < kEstimateWeight) {
        SetLabel("time", Message(QStringLiteral("MSG0705")));
    } else {
        SetLabel("time", FormatText(QStringLiteral("%s %s"),
                                    {Message(QStringLiteral("MSG0708")), TimeText(p.secondsLeft)}));
    }
    // A zero sector total hides both count labels, even after they have been shown.
    const bool counts = p.total != 0;
    if (counts) {
        SetLabel("sectors", FormatText(QStringLiteral("%s %I64u / %I64u"),
                                       {Message(QStringLiteral("MSG0706")), QString::number(p.done),
                                        QString::number(p.total)}));
        SetLabel("totalfile", FormatText(QStringLiteral("%s %I64u"),
                                         {Message(QStringLiteral("MSG0707")), QString::number(p.found)}));
    }
    for (const char* name : {"sectors", "totalfile"}) {
        if (auto* label = Control<QLabel>(name)) label->setVisible(counts);
    }
}

}  // namespace qm::app
