// The common part of the modal progress windows: a skin, a worker thread owned by the window, the
// window lock that progress callbacks hold, the cancel and finished flags, and the cancel question.
//
// Threads: the worker runs the long work and the engines call the progress callbacks on it. A
// callback takes the window lock, answers RECOVERY_CANCELLED when the cancel flag is set, and
// otherwise stores what it has to show and asks the UI thread to show it; only the UI thread touches
// widgets. The cancel question holds the lock while it is open, so the worker waits at its next report.
// The window joins its worker before it goes away, so no thread ever outlives the window.
#pragma once

#include <QDialog>
#include <QEvent>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/ini_file.h"

class QLabel;
class QProgressBar;

namespace qm::app {

// Window results.
inline constexpr int kResultFinished = 1;
inline constexpr int kResultCancelled = 2;
inline constexpr int kResultFailed = 3;

// Events posted to the main window when the scan and the search have ended.
inline constexpr QEvent::Type kScanEndedEvent = static_cast<QEvent::Type>(1025);
inline constexpr QEvent::Type kSearchEndedEvent = static_cast<QEvent::Type>(1026);

struct WindowIdentity {
    const char* className;       // the window's object name
    const char* skin;            // resource name of its skin
    const char* captionSection;  // language section of its captions
    const char* confirmKey;      // message id of its cancel question
    const char* icon;            // resource of the icon beside its stage text
};

class CProgressProcessWnd : public QDialog {
    Q_OBJECT
public:
    ~CProgressProcessWnd() override;

    // The object that receives the end-of-work events (the main window).
    void SetMainWindow(QObject* mainWindow) { m_mainWindow = mainWindow; }

    // A label's whole text, also when it is shown shortened.
    QString LabelText(const char* name) const;

    bool CancelRequested() const { return m_cancel.load(); }
    bool WorkerFinished() const { return m_finished.load(); }

    // Shows the window modally and returns its result (1, 2 or 3).
    int Run();

    void done(int result) override;
    void reject() override;

protected:
    CProgressProcessWnd(QWidget* parent, const WindowIdentity& identity);

    // The work, on the worker thread. It ends by calling EndWork, and closes the window itself where
    // the window's kind does that.
    virtual void Work() = 0;
    // Clicks and other notifications of the skin's controls, on the UI thread.
    virtual void OnNotify(const QString& sender, const QString& event);
    // Shows what the callbacks stored, on the UI thread.
    virtual void Flush() {}
    // The result with which the window closes once its worker has ended after a confirmed cancel;
    // 0 when the worker closes the window itself.
    virtual int ResultAfterCancel() const { return 0; }
    // Whether a click on the close or cancel button asks before cancelling.
    virtual bool CancelNeedsQuestion() const { return true; }

    // For callbacks: holds the window lock while `store` runs; RECOVERY_CANCELLED when the user has
    // cancelled, else 0. `store` must not touch widgets: it fills the pending state under StateLock().
    int Report(const std::function<void()>& store);
    std::unique_lock<std::mutex> StateLock() { return std::unique_lock(m_stateLock); }
    // Asks the UI thread to run Flush once, however many reports arrive before it runs.
    void RequestFlush();
    // Runs `task` on the UI thread, unless the window is gone by then.
    void PostToUi(std::function<void()> task);
    // The worker's last act: sets the finished flag (waiting for an open cancel question first).
    void EndWork();
    // From the worker: close with `result`, then post `eventType` (0: none) to the main window.
    void CloseFromWorker(int result, QEvent::Type eventType = QEvent::None);

    // From the worker: asks a question in a message box over this window on the UI thread and waits
    // for the answer (1 to confirm). 2 when the window is closing before the user could answer.
    int AskFromWorker(int type, const QString& text, int width, int height, const QString& okText = {},
                      const QString& cancelText = {});

    // The cancel question of the close and cancel buttons.
    void AskCancel();
    // Ends the worker and waits for it; every derived window calls it first in its destructor.
    void StopWorker();

    QString Message(const QString& key);
    template <typename T>
    T* Control(const char* name) const {
        return m_skin != nullptr ? m_skin->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    void SetLabel(const char* name, const QString& text) const;
    void SetProgress(int percent) const;

    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    TextSection m_messages;
    QWidget* m_skin = nullptr;

private:
    void OnWorkerEnded();

    WindowIdentity m_identity;
    QObject* m_mainWindow = nullptr;
    std::mutex m_lock;
    std::mutex m_stateLock;
    std::atomic_bool m_cancel{false};
    std::atomic_bool m_finished{false};
    std::atomic_bool m_flushPosted{false};
    std::thread m_worker;
    bool m_started = false;
    bool m_asking = false;
    bool m_cancelConfirmed = false;
    bool m_closed = false;
};

}  // namespace qm::app
