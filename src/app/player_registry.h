// The external player processes this program started, so that shutting down ends exactly those and
// never a player of the same name that the user runs on their own.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qm::app {

class CPlayerRegistry {
public:
    static CPlayerRegistry& Instance();

    // Starts a player detached from this program and remembers it; false when it cannot start.
    bool Start(const QString& program, const QStringList& arguments, pid_t* startedPid = nullptr);

    // Remembers a process this program started by other means (for example with its output on a pipe).
    void Track(pid_t pid);
    // As Track, with the start time the kernel gave the process (field 22 of /proc/<pid>/stat).
    void Track(pid_t pid, uint64_t startTicks);

    // Ends (SIGTERM) every remembered process that still runs. A process id the kernel has meanwhile
    // given to another program is recognised by its different start time and left alone.
    void TerminateStarted();
    // Whether the process is one this program started and has not ended itself.
    bool IsTracked(pid_t pid);

    // Start time of a process, in clock ticks since boot; 0 when it does not exist.
    static uint64_t StartTicksOf(pid_t pid);

private:
    struct Started {
        pid_t pid;
        uint64_t startTicks;
    };
    std::mutex m_lock;
    std::vector<Started> m_started;
};

}  // namespace qm::app
