// Deep scans of one user run one at a time. The scan log registry numbers deep-scan folders and keeps
// their checkpoints in one file that a process reads once; two processes sweeping at the same time
// would take the same folder and lose each other's checkpoints. Every program that starts a deep scan
// (the command line and the desktop program) holds this lock while it scans, and reloads the registry
// once it has it, so each scan starts from what the last one left.
#pragma once

#include <functional>
#include <string>

#include "platform/device.h"

namespace qm {

class DeepScanLock {
public:
    // "DeepScan.lock" in the ScanLog folder itself: the numbered folder a process starts in depends on
    // the registry it read, so a lock there would not be shared.
    static std::string LockPath();

    // Takes the lock and reloads the process's scan log registry. When another process holds it,
    // `waiting` is called once and the lock is tried again every `pollMs` until it is free (0) or
    // `stop` answers true (RECOVERY_CANCELLED). The Win32 error when the lock file cannot be opened.
    int Take(const std::function<void()>& waiting, const std::function<bool()>& stop, int pollMs = 100);
    bool Held() const { return m_held; }
    // Lets the next deep scan of this user start.
    void Release();

private:
    UniqueFd m_file;
    bool m_held = false;
};

}  // namespace qm
