// quillmoor: the desktop program.
#include <QApplication>
#include <QImageReader>
#include <QMessageBox>
#include <filesystem>
#include <system_error>

#include "app/crash_handler.h"
#include "app/device_monitor.h"
#include "app/instance_guard.h"
#include "app/main_wnd.h"
#include "app/message_box.h"
#include "app/player_registry.h"
#include "app/skin.h"
#include "platform/work_folder.h"

namespace {

// The picture panel needs these image readers; without them the program cannot show previews.
bool PictureReadersPresent() {
    // Every one of the four formats must be listed by name; one missing reader is enough to refuse
    // the start.
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const char* needed : {"jpeg", "png", "gif", "bmp"}) {
        if (!formats.contains(needed)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace qm::app;
    // Installed before the QApplication exists, so it already covers failures during start-up.
    InstallCrashHandler();
    QApplication application(argc, argv);
    InitResources();
    QApplication::setApplicationName(QStringLiteral("quillmoor"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillmoor"));
    QApplication::setDesktopFileName(QStringLiteral("quillmoor"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quillmoor.svg")));

    // The guard lives until main returns, so this copy keeps answering raise requests for the
    // whole event loop.
    CInstanceGuard guard;
    switch (guard.Acquire()) {
        case CInstanceGuard::Outcome::kFirst:
            break;
        case CInstanceGuard::Outcome::kOtherRaised:
            // The running copy has already brought its window forward, so this copy ends quietly.
            return 0;
        case CInstanceGuard::Outcome::kOtherSilent:
            // A lock held without an answer is only reported; this copy still exits.
            CMessageBox::Show(nullptr, kBoxInformation, QString(), QStringLiteral("Pictora is running."), 350,
                              150);
            return 0;
    }

    // Checked before any window is built, so a missing reader stops the program before it shows
    // any window.
    if (!PictureReadersPresent()) {
        QMessageBox::information(nullptr, QStringLiteral("Information"),
                                 QStringLiteral("COM component registration failed, the application can not "
                                                "complete initialization!"));
        return 0;
    }

    {
        // Window and monitor live in their own block, so the window's destructor, which waits for
        // the disk-listing thread, runs before the cleanup below.
        CMainWnd window;
        // A second copy's raise request brings this window forward.
        QObject::connect(&guard, &CInstanceGuard::raiseRequested, &window, &CMainWnd::BringForward);
        CDeviceMonitor devices;
        // Device notifications go to DeviceChanged, which waits for them to settle before listing
        // the disks again.
        QObject::connect(&devices, &CDeviceMonitor::deviceChanged, &window, &CMainWnd::DeviceChanged);
        PlaceCentred(&window);
        window.show();
        window.activateWindow();
        QApplication::exec();
    }

    // Players started for previews that are still tracked are ended with the program.
    CPlayerRegistry::Instance().TerminateStarted();
    std::error_code ignored;
    // The error_code overload does not throw, so a missing file or a failed removal is ignored.
    std::filesystem::remove(qm::ScanLogFolder() / "tmp.avi", ignored);
    return 0;
}
