#include "app/device_monitor.h"

#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>

namespace qm::app {

CDeviceMonitor::CDeviceMonitor(QObject* parent) : QObject(parent) {
    m_udev = udev_new();
    if (m_udev == nullptr) return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
        return;
    }
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { Drain(); });
}

CDeviceMonitor::~CDeviceMonitor() {
    delete m_notifier;
    if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
    if (m_udev != nullptr) udev_unref(m_udev);
}

int CDeviceMonitor::Meaning(const char* action) {
    if (action == nullptr) return -1;
    // A card put into a reader that stays plugged in shows up as "change" of the reader's disk.
    if (std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0) return 1;
    if (std::strcmp(action, "remove") == 0) return 0;
    return -1;
}

void CDeviceMonitor::Drain() {
    // The socket is non-blocking: every queued event is read, each answered once.
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        const int meaning = Meaning(udev_device_get_action(device));
        udev_device_unref(device);
        if (meaning >= 0) emit deviceChanged(meaning == 1);
    }
}

}  // namespace qm::app
