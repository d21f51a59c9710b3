/*
 * Runs one preview. The worker ends earlier players, clears old temporary files and asks the found
 * file's engine to extract the file, either into the scan-log folder or into the buffer of the
 * shared CPreviewWnd; the window then closes as finished or cancelled. Engine progress arrives
 * through PreviewCallback, which stores the percent under the window's state lock, and Flush shows
 * it on the UI thread, capped at 100. The CPreviewWnd outlives the window and deletes the
 * extracted file when destroyed, unless that file is media left for the player.
 */
#include "app/preview_process_wnd.h"

#include <QLabel>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "app/player_registry.h"
#include "app/text_format.h"
#include "model/categories.h"
#include "platform/device.h"
#include "platform/work_folder.h"

namespace qm::app {

namespace {
constexpr WindowIdentity kPreviewIdentity{"UIPreviewProcessWnd", "xml/PreviewProcessWnd.xml", "PreviewProcessWnd",
                                          "MSG0903", ":/icons/search.svg"};
}  // namespace

// The buffer is allocated and zeroed at its full capacity of 20 MiB up front.
CPreviewWnd::CPreviewWnd() : buffer(kBufferCapacity, 0) {}

CPreviewWnd::~CPreviewWnd() {
    // The picture is shown from memory by then; the player keeps reading "tmp.avi".
    if (!path.empty() && !media) {
        // The error_code overload keeps a missing file or a failed removal from throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(QString::fromStdU16String(path).toStdString()), ignored);
    }
}

CPreviewProcessWnd::CPreviewProcessWnd(QWidget* parent, const FoundFile& file, CPreviewWnd& state)
    : CProgressProcessWnd(parent, kPreviewIdentity), m_file(file), m_state(state) {
    const std::string_view name = file.item.Name();
    const QString shown = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    setProperty("FileName", shown);
    // Both labels are set before the worker starts, with the percent at 0.
    SetLabel("stage", FormatText(QStringLiteral("%s %s"), {Message(QStringLiteral("MSG0902")), shown}));
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"), {Message(QStringLiteral("MSG0901")), QStringLiteral("0")}));
}

CPreviewProcessWnd::~CPreviewProcessWnd() {
    StopWorker();
}

void CPreviewProcessWnd::PrepareTemporaryFolder() {
    const std::filesystem::path folder = ScanLogFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // O_NOFOLLOW refuses a symbolic link in place of the folder. The chmod and the unlinks then
    // act through this descriptor, not by path.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) return;
    ::fchmod(dir.Get(), 0700);
    // unlinkat with flag 0 removes a file, or a link itself without following it; a name that is
    // not there simply fails.
    for (const char* name : {"tmp.jpg", "tmp.avi"}) ::unlinkat(dir.Get(), name, 0);
}

void CPreviewProcessWnd::Work() {
    m_state.item = m_file.item;
    // The length is reset to full capacity for each preview before it is handed to the engine.
    m_state.length = CPreviewWnd::kBufferCapacity;
    const std::string extension = ExtensionOf(m_file.item.Name());
    // A name without an extension leaves the media and audio flags as they were.
    if (!extension.empty()) {
        m_state.audio = PatternContains(kAudioExtensions, extension);
        m_state.media = m_state.audio || PatternContains(kVideoExtensions, extension);
    }
    // A player of an earlier preview may still hold "tmp.avi".
    CPlayerRegistry::Instance().TerminateStarted();
    PrepareTemporaryFolder();
    // The engine writes the temporary file's path here. Left all zero, it gives an empty path,
    // which marks a file that went to memory.
    char16_t path[260] = {};
    // Without an engine the result stays -1 and the window closes as cancelled.
    int result = -1;
    if (m_file.engine != nullptr) {
        result = m_file.engine->ExtractPreview(&m_state.item, path, m_state.buffer.data(), m_state.length,
                                               &CPreviewProcessWnd::PreviewCallback, this);
    }
    m_state.path = path;
    CloseFromWorker(result == 0 ? kResultFinished : kResultCancelled);
}

int CPreviewProcessWnd::PreviewCallback(void* context, int percent, int) {
    auto* window = static_cast<CPreviewProcessWnd*>(context);
    // Report returns a nonzero code once stopping is confirmed, and that code goes back to the
    // engine unchanged; the error argument is not used.
    return window->Report([&] {
        auto lock = window->StateLock();
        window->m_pendingPercent = percent;
    });
}

void CPreviewProcessWnd::Flush() {
    int percent = -1;
    {
        auto lock = StateLock();
        percent = m_pendingPercent;
    }
    // -1 means no percent has been reported since the window opened.
    if (percent < 0) return;
    // An engine's count can run past the length it announced; the bar and text stop at 100.
    percent = ShownPercent(percent, 100);
    SetProgress(percent);
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"), {Message(QStringLiteral("MSG0901")), QString::number(percent)}));
}

}  // namespace qm::app
