/*
 * Lets only one deep scan run at a time across processes, using an exclusive flock on one file in
 * the ScanLog folder, and reloads the scan log registry each time the lock is won.
 */
#include "model/deep_scan_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "model/recovery_parse.h"
#include "model/scan_log_registry.h"
#include "platform/errors.h"
#include "platform/work_folder.h"

namespace qm {

std::string DeepScanLock::LockPath() {
    return (ScanLogFolder() / "DeepScan.lock").string();
}

int DeepScanLock::Take(const std::function<void()>& waiting, const std::function<bool()>& stop, int pollMs) {
    if (m_held) return kErrorSuccess;
    if (!m_file.Valid()) {
        std::error_code ec;
        std::filesystem::create_directories(ScanLogFolder(), ec);
        const std::string path = LockPath();
        // The descriptor is kept across Release, so a later Take relocks the same open file.
        m_file = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m_file.Valid()) return Win32FromErrno(errno);
    }
    bool told = false;
    while (::flock(m_file.Get(), LOCK_EX | LOCK_NB) != 0) {
        // EINTR and a busy lock both retry; any other failure is returned at once.
        if (errno != EWOULDBLOCK && errno != EINTR) return Win32FromErrno(errno);
        if (!told && waiting) waiting();
        told = true;
        if (stop && stop()) return RECOVERY_CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    m_held = true;
    // The registry is loaded only after the lock is held, so it reads what the previous holder
    // wrote.
    GetScanLogRegistry().Load();
    return kErrorSuccess;
}

void DeepScanLock::Release() {
    if (m_held) ::flock(m_file.Get(), LOCK_UN);
    m_held = false;
}

}  // namespace qm
