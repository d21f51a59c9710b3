/*
 * Keeps a mutex-guarded list of the player processes this program started, each paired with the
 * start time read from /proc, and ends them on request. Start launches a detached process and
 * records it through Track. TerminateStarted signals only the processes whose current start time
 * still matches the recorded one, then forgets the whole list.
 */
#include "app/player_registry.h"

#include <algorithm>

#include <signal.h>

#include <QFile>
#include <QProcess>

namespace qm::app {

CPlayerRegistry& CPlayerRegistry::Instance() {
    // A function-local static, built on first use and shared by every caller.
    static CPlayerRegistry registry;
    return registry;
}

uint64_t CPlayerRegistry::StartTicksOf(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The command name (field 2) is in parentheses and may hold spaces; fields count from after it.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    // close + 2 skips the parenthesis and the space after it, so fields[0] is field 3.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 22 (starttime) is the 20th after the name: fields 3..22.
    if (fields.size() < 20) return 0;
    bool ok = false;
    const uint64_t ticks = fields[19].toULongLong(&ok);
    return ok ? ticks : 0;
}

bool CPlayerRegistry::Start(const QString& program, const QStringList& arguments, pid_t* startedPid) {
    qint64 pid = 0;
    if (!QProcess::startDetached(program, arguments, QString(), &pid) || pid <= 0) return false;
    // A process that exits before its stat file is read gives start ticks of 0, which Track
    // ignores; Start still reports success.
    Track(static_cast<pid_t>(pid));
    if (startedPid != nullptr) *startedPid = static_cast<pid_t>(pid);
    return true;
}

void CPlayerRegistry::Track(pid_t pid) {
    Track(pid, StartTicksOf(pid));
}

void CPlayerRegistry::Track(pid_t pid, uint64_t startTicks) {
    // A start time of 0 means the process could not be read, so nothing is recorded for it.
    if (pid <= 0 || startTicks == 0) return;
    std::lock_guard guard(m_lock);
    m_started.push_back({pid, startTicks});
}

void CPlayerRegistry::TerminateStarted() {
    std::lock_guard guard(m_lock);
    for (const Started& started : m_started) {
        // A process that has ended reads back 0 and is skipped. The list is cleared whether or not
        // any signal was sent.
        if (StartTicksOf(started.pid) == started.startTicks) kill(started.pid, SIGTERM);
    }
    m_started.clear();
}

bool CPlayerRegistry::IsTracked(pid_t pid) {
    std::lock_guard guard(m_lock);
    // Only the pid is compared here, not the start time.
    return std::any_of(m_started.begin(), m_started.end(), [pid](const Started& s) { return s.pid == pid; });
}

}  // namespace qm::app
