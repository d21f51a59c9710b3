// One running copy per user: a lock file held for the life of the process and a local socket on
// which the running copy accepts "raise your window" from a second copy.
#pragma once

#include <QObject>
#include <QString>

#include "platform/device.h"

class QLocalServer;

namespace qm::app {

inline constexpr char kInstanceName[] = "Global\\Zelmo_Quillmoor_2015_For_Windows";

class CInstanceGuard : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        kFirst,        // this is the only copy; it now answers raise requests
        kOtherRaised,  // another copy runs and has brought its window forward
        kOtherSilent,  // another copy holds the lock but did not answer
    };

    // `folder` holds the lock file and socket: $XDG_RUNTIME_DIR, else the temporary folder.
    explicit CInstanceGuard(QString folder = DefaultFolder(), QObject* parent = nullptr);
    ~CInstanceGuard() override;

    Outcome Acquire();

    static QString DefaultFolder();

signals:
    void raiseRequested();

private:
    Outcome AskRunningCopy() const;
    void StartServer();

    QString m_lockPath;
    QString m_socketPath;
    UniqueFd m_lock;
    QLocalServer* m_server = nullptr;
};

}  // namespace qm::app
