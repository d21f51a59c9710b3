#include "app/main_wnd.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "app/progress_window.h"

namespace qm::app {

CMainWnd::CMainWnd(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("FileRecoveryWnd"));
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/quillmoor.svg")));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* logo = new QLabel(central);
    const int side = fontMetrics().height() * 6;
    logo->setPixmap(
        QIcon(QStringLiteral(":/icons/quillmoor.svg")).pixmap(QSize(side, side), devicePixelRatioF()));
    logo->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(QStringLiteral("Quillmoor"), central);
    name->setObjectName(QStringLiteral("LblProductName"));
    QFont big = name->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    name->setFont(big);
    name->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(logo);
    layout->addWidget(name);
    layout->addStretch();
    setCentralWidget(central);
}

void CMainWnd::BringForward() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

bool CMainWnd::event(QEvent* event) {
    if (event->type() == kScanEndedEvent) {
        emit scanEnded();
        return true;
    }
    if (event->type() == kSearchEndedEvent) {
        emit searchEnded();
        return true;
    }
    return QMainWindow::event(event);
}

void PlaceCentred(QWidget* window) {
    window->resize(800, 500);
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

}  // namespace qm::app
