// Block devices coming and going: a libudev monitor on the "block" subsystem, read on the UI thread
// whenever its socket is readable.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace qm::app {

class CDeviceMonitor : public QObject {
    Q_OBJECT
public:
    explicit CDeviceMonitor(QObject* parent = nullptr);
    ~CDeviceMonitor() override;

    // False when udev is not there (a container, a chroot): the disk list then changes only on request.
    bool Active() const { return m_monitor != nullptr; }

    // What a udev action means for the disk list: 1 arrival, 0 removal, -1 neither.
    static int Meaning(const char* action);

signals:
    void deviceChanged(bool arrival);

private:
    void Drain();

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace qm::app
