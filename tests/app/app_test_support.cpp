/*
 * Helpers for window tests that run inside the Qt event loop: polled waits, event draining,
 * lookups of message boxes, buttons and labels by object name, and screenshots. Gate blocks the
 * n-th caller of Pass until Release. GatedEngine forwards every call to a wrapped engine, but
 * routes progress callbacks through static functions that pass the gate first, so a test can hold
 * a worker mid-scan.
 */
#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include "app/message_box.h"

namespace qm::test {

void When(std::function<bool()> ready, std::function<void()> step, std::function<void()> onTimeout) {
    // Parented to the application, so the timer lives on after When returns. The clock is shared
    // so the lambda's copy keeps it alive.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        if (ready()) {
            // Stopped before step runs, so a step that opens a modal loop does not get this timer
            // firing into it again.
            timer->stop();
            timer->deleteLater();
            step();
        } else if (clock->elapsed() > 60000) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "the awaited window state never came";
            if (onTimeout) onTimeout();
        }
    });
    timer->start(10);
}

void DrainEvents() {
    // Several rounds, since handling one event may post another; the fixed count bounds the work.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QWidget* OpenMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<app::CMessageBox*>(widget) != nullptr && widget->isVisible()) return widget;
    }
    return nullptr;
}

bool Click(QWidget* window, const char* name) {
    auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(name));
    // A hidden or disabled button is refused, so the test gets false instead of a click a person
    // could not make.
    if (button == nullptr || !button->isVisible() || !button->isEnabled()) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

QString LabelText(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    if (label == nullptr) return QStringLiteral("<missing>");
    // A fullText property, when set, is preferred over the text the label shows.
    const QVariant full = label->property("fullText");
    return full.isValid() ? full.toString() : label->text();
}

QString SaveScreenshot(QWidget* window, const QString& name) {
    const QString folder = QStringLiteral(QUILLMOOR_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    // A run at another scale or font size keeps the usual pictures and adds its own beside them.
    QString suffix;
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR");
    // QT_SCALE_FACTOR=1.5 with QT_FONT_DPI=120 turns name into name_x1.5_dpi120.png; a scale of
    // exactly 1 adds nothing.
    if (!scale.isEmpty() && scale != QStringLiteral("1")) suffix += QStringLiteral("_x") + scale;
    const QString dpi = qEnvironmentVariable("QT_FONT_DPI");
    if (!dpi.isEmpty()) suffix += QStringLiteral("_dpi") + dpi;
    const QString path = folder + u'/' + name + suffix + QStringLiteral(".png");
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    return path;
}

void Gate::Pass() {
    std::unique_lock lock(m_lock);
    // Only the pass whose count equals m_pauseAt blocks. With 3, passes 1 and 2 return, the third
    // waits, and later passes return at once. A Release before that pass lets it through without
    // waiting.
    if (++m_passes != m_pauseAt) return;
    m_reached = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
}

bool Gate::Reached() {
    std::lock_guard lock(m_lock);
    return m_reached;
}

void Gate::Release() {
    std::lock_guard lock(m_lock);
    m_released = true;
    m_changed.notify_all();
}

int GatedEngine::SetCallbacks(ScanProgressCallback scan, ItemProgressCallback item, void* context,
                              int weight) {
    m_scan = scan;
    m_item = item;
    m_context = context;
    // Trampolines are installed only for callbacks the caller gave, with this as their context. A
    // null callback therefore stays null in the engine.
    return m_engine->SetCallbacks(scan != nullptr ? &ScanThrough : nullptr,
                                  item != nullptr ? &ItemThrough : nullptr, this, weight);
}

int GatedEngine::Scan(const char16_t* logName) {
    m_lastScan = m_engine->Scan(logName);
    return m_lastScan;
}

int GatedEngine::SetSearchCallback(SearchProgressCallback callback, void* context) {
    m_search = callback;
    m_searchContext = context;
    return m_engine->SetSearchCallback(callback != nullptr ? &SearchThrough : nullptr, this);
}

int GatedEngine::ScanThrough(void* self, int percent, int weight, int seconds, uint64_t done, uint64_t total,
                             uint64_t found) {
    auto* engine = static_cast<GatedEngine*>(self);
    // The gate comes before the window's callback, so while the worker is paused this report has
    // not reached the window yet.
    engine->m_gate->Pass();
    return engine->m_scan(engine->m_context, percent, weight, seconds, done, total, found);
}

int GatedEngine::ItemThrough(void* self, int percent, int weight, int error, const char16_t* path) {
    auto* engine = static_cast<GatedEngine*>(self);
    engine->m_gate->Pass();
    return engine->m_item(engine->m_context, percent, weight, error, path);
}

int GatedEngine::SearchThrough(void* self, int percent, int reserved) {
    auto* engine = static_cast<GatedEngine*>(self);
    engine->m_gate->Pass();
    return engine->m_search(engine->m_searchContext, percent, reserved);
}

}  // namespace qm::test
