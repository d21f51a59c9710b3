/*
 * Runs the image writer on the progress window's worker and shows its progress. The writer's
 * callback only stores the newest figures in m_pending under the state lock. Flush copies them
 * under the same lock and then updates the bar and labels, so a burst of callbacks shows only the
 * latest one. Work records the writer's result and closes the window as finished, cancelled or
 * failed.
 */
#include "app/create_image_process_wnd.h"

#include "app/text_format.h"
#include "model/recovery_parse.h"
#include "storage/image_writer.h"

namespace qm::app {

namespace {
// The image window shares the scan window's class name.
constexpr WindowIdentity kImageIdentity{"UIScanProcessWnd", "xml/CreateImageProcessWnd.xml", "CreateImageWnd",
                                        "MSG0306", ":/icons/image.svg"};
}  // namespace

CCreateImageProcessWnd::CCreateImageProcessWnd(QWidget* parent, PartitionRecord source, bool wholeDisk,
                                               QString imagePath)
    : CProgressProcessWnd(parent, kImageIdentity),
      m_source(std::move(source)),
      m_wholeDisk(wholeDisk),
      m_imagePath(std::move(imagePath)) {
    SetLabel("stage", FormatText(QStringLiteral("%s %s"), {Message(QStringLiteral("MSG0302")), m_imagePath}));
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG0301")), QStringLiteral("0")}));
    SetLabel("time", Message(QStringLiteral("MSG0304")));
}

CCreateImageProcessWnd::~CCreateImageProcessWnd() {
    // Stopping the worker here, before the members are destroyed, keeps Work and the callback from
    // touching m_source or m_pending after they are gone.
    StopWorker();
}

void CCreateImageProcessWnd::Work() {
    // For a whole disk the writer is given first sector 0 and count 0; otherwise it gets the
    // record's range.
    const uint64_t first = m_wholeDisk ? 0 : m_source.firstSector;
    const uint64_t count = m_wholeDisk ? 0 : m_source.sectorCount;
    const int result = CreateImage(m_source.diskNumber, first, count, m_imagePath.toStdU16String(),
                                   &CCreateImageProcessWnd::ImageCallback, this);
    // Stored before closing, so WriterResult already holds the writer's result once the window has
    // closed.
    m_writerResult = result;
    if (result == RECOVERY_CANCELLED) {
        CloseFromWorker(kResultCancelled);
    } else {
        // Any nonzero result other than RECOVERY_CANCELLED is shown as a failure.
        CloseFromWorker(result == 0 ? kResultFinished : kResultFailed);
    }
}

int CCreateImageProcessWnd::ImageCallback(void* context, int percent, uint64_t sectorsDone,
                                          uint64_t sectorsTotal, int secondsLeft) {
    auto* window = static_cast<CCreateImageProcessWnd*>(context);
    // The return value of Report goes back to the writer as the callback's result.
    return window->Report([&] {
        auto lock = window->StateLock();
        window->m_pending = {true, percent, sectorsDone, sectorsTotal, secondsLeft};
    });
}

void CCreateImageProcessWnd::Flush() {
    Pending p;
    {
        auto lock = StateLock();
        p = m_pending;
    }
    if (!p.haveProgress) return;
    const int shown = ShownPercent(p.percent, 100);
    SetProgress(shown);
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG0301")), QString::number(shown)}));
    // -1 means there is no estimate yet, and it shows the same text the constructor set.
    if (p.secondsLeft == -1) {
        SetLabel("time", Message(QStringLiteral("MSG0304")));
    } else {
        SetLabel("time", FormatText(QStringLiteral("%s %s"),
                                    {Message(QStringLiteral("MSG0305")), TimeText(p.secondsLeft)}));
    }
    SetLabel("sectors", FormatText(QStringLiteral("%s %I64u / %I64u"),
                                   {Message(QStringLiteral("MSG0303")), QString::number(p.done),
                                    QString::number(p.total)}));
}

}  // namespace qm::app
