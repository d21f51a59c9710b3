/*
 * Runs a search over each handed-over disk entry on a worker, one engine after another, and
 * appends every found item to the caller's result vector, with its folder path where the engine
 * gives one. The worker never touches the widgets: it writes the current stage text and percent
 * into pending fields under StateLock and calls RequestFlush. Flush then copies those fields under
 * the same lock and updates the labels and the bar. Stage texts are built in the constructor, so
 * the worker only reads them.
 */
#include "app/search_process_wnd.h"

#include "app/text_format.h"

namespace qm::app {

namespace {
// Folder paths longer than this are not shown; the name still identifies the file.
constexpr int kFolderPathCapacity = 4096;
constexpr WindowIdentity kSearchIdentity{"UISearchProcessWnd", "xml/SearchProcessWnd.xml", "SearchProcessWnd",
                                         "MSG1205", ":/icons/search.svg"};
}  // namespace

CSearchProcessWnd::CSearchProcessWnd(QWidget* parent, std::vector<CDiskEntry*> entries,
                                     std::u16string pattern, std::vector<FoundFile>& results)
    : CProgressProcessWnd(parent, kSearchIdentity),
      m_entries(std::move(entries)),
      m_pattern(std::move(pattern)),
      m_results(results) {
    // One stage text is made per entry, in the same order, so Work can pick it by the entry's
    // position.
    for (const CDiskEntry* entry : m_entries) m_stageTexts.push_back(StageText(*entry));
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG1204")), QStringLiteral("0")}));
}

CSearchProcessWnd::~CSearchProcessWnd() {
    // StopWorker runs in the body, before any member is destroyed, because Work reads m_entries,
    // m_stageTexts and m_results.
    StopWorker();
}

// An image shows its file path, an entry with a drive letter shows its tag as a character, and any
// other entry shows its tag as a number.
QString CSearchProcessWnd::StageText(const CDiskEntry& entry) {
    if (entry.isImage)
        return FormatText(Message(QStringLiteral("MSG1203")), {QString::fromStdU16String(entry.imagePath)});
    if (entry.HasDriveLetter())
        return FormatText(Message(QStringLiteral("MSG1201")), {QChar(entry.record.tag)});
    return FormatText(Message(QStringLiteral("MSG1202")), {QString::number(entry.record.tag)});
}

void CSearchProcessWnd::Work() {
    // With no entries the window closes at once as finished, without the search-ended event.
    if (m_entries.empty()) {
        CloseFromWorker(kResultFinished);
        return;
    }
    for (size_t i = 0; i < m_entries.size(); ++i) {
        IFileRecoveryParse* engine = m_entries[i]->engine.get();
        // An entry with no engine ends the whole run as finished; the results of the entries
        // before it stay in m_results.
        if (engine == nullptr) {
            CloseFromWorker(kResultFinished);
            return;
        }
        {
            // The stage is written under the state lock because Flush reads it on the UI side.
            auto lock = StateLock();
            m_pendingStage = m_stageTexts[i];
        }
        RequestFlush();
        // The callback is set on each engine before its Search, so that engine's progress reaches
        // this window.
        engine->SetSearchCallback(&CSearchProcessWnd::SearchCallback, this);
        std::vector<FoundItem> found;
        const int result = engine->Search(m_pattern.c_str(), found);
        m_results.reserve(m_results.size() + found.size());
        // One buffer of kFolderPathCapacity units is reused for every item, and c_str() takes the
        // path only up to its first NUL.
        std::u16string folder(kFolderPathCapacity, u'\0');
        for (const FoundItem& item : found) {
            FoundFile file{item, engine, {}, false};
            // Carved files have no folder; the file systems' engines name the folder they were filed in.
            if (item.origin != kOriginCarving && !CancelRequested() &&
                engine->GetItemPath(&item, folder.data(), kFolderPathCapacity) == 0) {
                file.folderPath = folder.c_str();
                file.hasFolderPath = true;
            }
            m_results.push_back(std::move(file));
        }
        // A cancelled search still hands over what the earlier entries gave.
        if (result == RECOVERY_CANCELLED) {
            // The items this entry found before the cancel have already been appended above.
            CloseFromWorker(kResultCancelled, kSearchEndedEvent);
            return;
        }
    }
    CloseFromWorker(kResultFinished, kSearchEndedEvent);
}

int CSearchProcessWnd::SearchCallback(void* context, int percent, int) {
    auto* window = static_cast<CSearchProcessWnd*>(context);
    // Only the pending percent is stored here; the value Report returns is what the engine gets
    // back.
    return window->Report([&] {
        auto lock = window->StateLock();
        window->m_pendingPercent = percent;
    });
}

void CSearchProcessWnd::Flush() {
    QString stage;
    // -1 means no percent has been reported yet, so only the stage label is updated.
    int percent = -1;
    {
        auto lock = StateLock();
        stage = m_pendingStage;
        percent = m_pendingPercent;
    }
    if (!stage.isEmpty()) SetLabel("stage", stage);
    if (percent < 0) return;
    // With weight 100 the shown value is the percent clamped to 0..100; for example, 130 shows as
    // 100.
    const int shown = ShownPercent(percent, 100);
    SetProgress(shown);
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG1204")), QString::number(shown)}));
}

}  // namespace qm::app
