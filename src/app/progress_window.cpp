/*
 * Base of the modal progress windows: a skinned dialog whose subclass's Work runs on a worker
 * thread started at the first show, while the UI thread shows the progress. The worker reports
 * through Report, which checks the cancel flag under m_lock, stores the worker's data and asks for
 * one coalesced Flush on the UI thread. Work may close the window itself through CloseFromWorker;
 * either way EndWork then marks the work finished. Cancelling always goes through a confirmation
 * box that holds m_lock, so the worker blocks at its next report until the user answers.
 * StopWorker, called by the destructor, sets the cancel flag and joins the worker.
 */
#include "app/progress_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <future>

#include "app/language_store.h"
#include "app/message_box.h"
#include "app/skin.h"
#include "model/recovery_parse.h"

namespace qm::app {

CProgressProcessWnd::CProgressProcessWnd(QWidget* parent, const WindowIdentity& identity)
    : QDialog(parent), m_identity(identity) {
    setObjectName(QString::fromLatin1(identity.className));
    // Application modal: no other window takes input while the work runs.
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_skin = LoadSkin(QString::fromLatin1(identity.skin), this);
    if (m_skin != nullptr) layout->addWidget(m_skin);

    CLanguageStore& store = CLanguageStore::Get();
    m_messages = store.Section(QString::fromLatin1(kMessagesSection));
    if (m_skin != nullptr) {
        ApplyCaptions(this, m_skin, store.Section(QString::fromLatin1(identity.captionSection)));
        new CNotifyAdapter(m_skin,
                           [this](const QString& sender, const QString& event) { OnNotify(sender, event); });
        if (auto* icon = Control<QLabel>("icon")) {
            const int side = fontMetrics().height() * 3;
            icon->setPixmap(
                QIcon(QString::fromLatin1(identity.icon)).pixmap(QSize(side, side), devicePixelRatioF()));
            icon->setFixedSize(side, side);
        }
        // Paths can be longer than the window is wide: the stage text wraps, the current file is shortened
        // in the middle.
        if (auto* label = Control<QLabel>("current")) label->installEventFilter(this);
    }
}

CProgressProcessWnd::~CProgressProcessWnd() {
    StopWorker();
}

void CProgressProcessWnd::StopWorker() {
    // The flag is set before the join so that AskFromWorker stops waiting and Report returns the
    // cancelled code.
    m_cancel = true;
    if (m_worker.joinable()) m_worker.join();
}

int CProgressProcessWnd::Run() {
    return exec();
}

void CProgressProcessWnd::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The worker starts once, on the first show; showing the window again starts no second worker.
    if (m_started) return;
    m_started = true;
    m_cancel = false;
    m_finished = false;
    m_worker = std::thread([this] {
        // EndWork runs even after Work has called CloseFromWorker; it sets the finished flag again
        // and posts OnWorkerEnded.
        Work();
        EndWork();
    });
}

void CProgressProcessWnd::done(int result) {
    // m_closed is set first so that closeEvent lets the close through, and AskCancel,
    // OnWorkerEnded and CloseFromWorker's task do not close the window again.
    m_closed = true;
    QDialog::done(result);
}

// Escape and the window's close button ask like the skin's close button.
void CProgressProcessWnd::reject() {
    OnNotify(QStringLiteral("closebtn"), QStringLiteral("click"));
}

void CProgressProcessWnd::closeEvent(QCloseEvent* event) {
    if (m_closed) {
        QDialog::closeEvent(event);
        return;
    }
    // A close by the user is refused and turned into the cancel question; only done closes the
    // window.
    event->ignore();
    OnNotify(QStringLiteral("closebtn"), QStringLiteral("click"));
}

void CProgressProcessWnd::OnNotify(const QString& sender, const QString& event) {
    if (event != QStringLiteral("click")) return;
    if (sender == QStringLiteral("closebtn") || sender == QStringLiteral("cancelbtn") ||
        sender == QStringLiteral("CancelBtn")) {
        AskCancel();
    }
}

void CProgressProcessWnd::AskCancel() {
    // m_asking stops a second Escape or click, handled inside the box's own event loop, from
    // opening another question while one is shown.
    if (m_asking || m_cancelConfirmed || m_closed) return;
    m_asking = true;
    std::unique_lock lock(m_lock);
    // The question sits over this window; the worker waits at its next report until it is answered.
    // Enter goes on with the work: two presses of Enter must not end an hour-long scan.
    TextSection common = CLanguageStore::Get().Section(QStringLiteral("ProgressWnd"));
    const int answer =
        CMessageBox::Show(this, kBoxWarning, QString(), Message(QString::fromLatin1(m_identity.confirmKey)),
                          350, 160, CLanguageStore::Text(common, QStringLiteral("StopBtn")),
                          CLanguageStore::Text(common, QStringLiteral("ContinueBtn")), true);
    if (answer == kAnswerConfirm) {
        m_cancel = true;
        m_cancelConfirmed = true;
        // The lock is released before the labels change, so the worker can reach Report, see the
        // flag and return.
        lock.unlock();
        // Until the worker reaches its next report, the window says that it is stopping.
        const QString stopping = CLanguageStore::Text(common, QStringLiteral("Stopping"));
        SetLabel(Control<QLabel>("stage") != nullptr ? "stage" : "current", stopping);
        for (const char* name : {"cancelbtn", "CancelBtn"}) {
            if (auto* button = Control<QPushButton>(name)) button->setEnabled(false);
        }
        // If the worker ended while the question was open, its posted OnWorkerEnded ran before the
        // cancel was confirmed and did nothing, so it is repeated here.
        if (m_finished) OnWorkerEnded();
    } else {
        lock.unlock();
        activateWindow();
    }
    m_asking = false;
}

int CProgressProcessWnd::AskFromWorker(int type, const QString& text, int width, int height,
                                       const QString& okText, const QString& cancelText) {
    // The promise is shared so that the posted task can still set it after this function has
    // returned on cancel.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> answered = answer->get_future();
    PostToUi([this, answer, type, text, width, height, okText, cancelText] {
        answer->set_value(CMessageBox::Show(this, type, QString(), text, width, height, okText, cancelText));
    });
    // The window joins this thread when it goes away; the cancel flag it sets ends the wait.
    while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The wait polls every 50 ms. A set cancel flag returns the cancel answer at once; the
        // box's later answer goes unread into the shared promise.
        if (m_cancel) return kAnswerCancel;
    }
    return answered.get();
}

int CProgressProcessWnd::Report(const std::function<void()>& store) {
    std::lock_guard guard(m_lock);
    // Once cancel is set, the data is not stored and RECOVERY_CANCELLED is returned for the
    // worker's callback to pass on.
    if (m_cancel) return RECOVERY_CANCELLED;
    store();
    RequestFlush();
    return 0;
}

void CProgressProcessWnd::RequestFlush() {
    // exchange keeps at most one Flush task queued; reports in between only overwrite the pending
    // data, which that single Flush then shows.
    if (m_flushPosted.exchange(true)) return;
    PostToUi([this] {
        // The flag is cleared before Flush reads the data, so a report that arrives during Flush
        // queues another one.
        m_flushPosted = false;
        Flush();
    });
}

void CProgressProcessWnd::PostToUi(std::function<void()> task) {
    // The task is queued to this object's thread, the UI thread, and Qt drops it if the window is
    // destroyed before it runs.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void CProgressProcessWnd::EndWork() {
    {
        std::lock_guard guard(m_lock);
        m_finished = true;
    }
    PostToUi([this] { OnWorkerEnded(); });
}

void CProgressProcessWnd::CloseFromWorker(int result, QEvent::Type eventType) {
    {
        std::lock_guard guard(m_lock);
        m_finished = true;
    }
    // The main window is held as a QPointer, so the event is skipped when that window is gone.
    // Flush runs first so that the final progress shows before the window closes.
    PostToUi([this, result, eventType, receiver = QPointer<QObject>(m_mainWindow)] {
        Flush();
        // A window already closed by a confirmed cancel is not closed again.
        if (!m_closed) done(result);
        if (eventType != QEvent::None && receiver)
            QCoreApplication::postEvent(receiver, new QEvent(eventType));
    });
}

void CProgressProcessWnd::OnWorkerEnded() {
    // Only a worker that stopped after a confirmed cancel closes the window here, and only with a
    // nonzero ResultAfterCancel. With 0, as the preview window returns, the window is left for
    // CloseFromWorker to close.
    if (m_closed || !m_cancelConfirmed) return;
    if (const int result = ResultAfterCancel(); result != 0) done(result);
}

QString CProgressProcessWnd::Message(const QString& key) {
    return CLanguageStore::Text(m_messages, key);
}

namespace {

// The property holding a label's unshortened text; SetLabel sets it, and LabelText and ShowElided
// read it.
const char kFullText[] = "fullText";

void ShowElided(QLabel* label) {
    const QString text = label->property(kFullText).toString();
    // The width is at least 1, so a label not yet laid out (width 0) still gets a shortened text.
    // The tooltip carries the full text only when the text was shortened.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(label->width(), 1)));
    label->setToolTip(label->text() == text ? QString() : text);
}

}  // namespace

bool CProgressProcessWnd::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        auto* label = qobject_cast<QLabel*>(watched);
        // Only labels that do not wrap and have a stored full text are shortened again; wrapped
        // labels keep their breakable text.
        if (label != nullptr && !label->wordWrap() && label->property(kFullText).isValid()) ShowElided(label);
    }
    return QDialog::eventFilter(watched, event);
}

void CProgressProcessWnd::SetLabel(const char* name, const QString& text) const {
    auto* label = Control<QLabel>(name);
    if (label == nullptr) return;
    if (label->wordWrap()) {
        // A path has no blanks to wrap at: let lines break after its separators.
        QString breakable = text;
        // A zero-width space after each '/' gives the line places to break, for example after
        // "home/" in a long path, while the stored full text keeps no added characters.
        breakable.replace(u'/', QStringLiteral("/\u200B"));
        label->setProperty(kFullText, text);
        label->setText(breakable);
    } else if (label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) {
        label->setProperty(kFullText, text);
        ShowElided(label);
    } else {
        label->setText(text);
    }
}

QString CProgressProcessWnd::LabelText(const char* name) const {
    auto* label = Control<QLabel>(name);
    if (label == nullptr) return {};
    const QVariant full = label->property(kFullText);
    // The stored full text wins, so callers get back the text without line breaks or shortening.
    return full.isValid() ? full.toString() : label->text();
}

void CProgressProcessWnd::SetProgress(int percent) const {
    if (auto* bar = Control<QProgressBar>("progress")) bar->setValue(percent);
}

}  // namespace qm::app
