// The main window's frame: its identity, bringing it forward for a second copy, and the end-of-work
// events of the progress windows. The four-page workflow is built on this frame.
#pragma once

#include <QMainWindow>

namespace qm::app {

inline constexpr char kMainWindowTitle[] = "Free Quillmoor";

class CMainWnd : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainWnd(QWidget* parent = nullptr);

    // Shows the window normally (restoring it when minimised) and gives it the focus.
    void BringForward();

signals:
    void scanEnded();
    void searchEnded();

protected:
    bool event(QEvent* event) override;
};

// 800 x 500, centred on the screen that holds `window`.
void PlaceCentred(QWidget* window);

}  // namespace qm::app
