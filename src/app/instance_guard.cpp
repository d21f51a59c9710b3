/*
 * Lets only one copy per user run and lets a second copy ask the first to come forward. Acquire
 * takes an exclusive flock on a lock file. The winner starts a QLocalServer on the socket beside
 * the lock, and each "raise\n" it receives emits raiseRequested and gets "raised\n" back. A loser
 * drops its file descriptor and asks the running copy over the socket, waiting a bounded time for
 * the answer. The lock lasts as long as m_lock keeps the descriptor open.
 */
#include "app/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace qm::app {

namespace {

// Each of the connect, write and read waits in AskRunningCopy may take this long, so an
// unresponsive copy can delay the answer by several seconds.
constexpr int kAnswerTimeoutMs = 3000;
const QByteArray kRaiseRequest = "raise\n";
const QByteArray kRaiseAnswer = "raised\n";

QString FileStem() {
    // Backslashes are replaced so the instance name can serve as one file name component for both
    // the lock and the socket.
    QString stem = QString::fromLatin1(kInstanceName);
    stem.replace(u'\\', u'_');
    return stem;
}

}  // namespace

QString CInstanceGuard::DefaultFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An XDG_RUNTIME_DIR that is set but does not exist is ignored, as if it were unset.
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
    // The shared temporary folder holds every user's copies: the user id keeps them apart.
    return QDir::tempPath() + QStringLiteral("/quillmoor-") + QString::number(getuid());
}

CInstanceGuard::CInstanceGuard(QString folder, QObject* parent) : QObject(parent) {
    // The folder must exist before Acquire opens the lock file and the server listens in it; a
    // failure here shows up later as a failed open.
    QDir().mkpath(folder);
    m_lockPath = folder + u'/' + FileStem() + QStringLiteral(".lock");
    m_socketPath = folder + u'/' + FileStem() + QStringLiteral(".socket");
}

CInstanceGuard::~CInstanceGuard() {
    if (m_server != nullptr) m_server->close();
}

CInstanceGuard::Outcome CInstanceGuard::Acquire() {
    // O_CLOEXEC: a player started by this copy must not inherit the lock and keep it after we exit.
    m_lock.Reset(::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // LOCK_NB makes a held lock fail at once instead of waiting. A failed open also leads to
    // asking the running copy, since m_lock is then not valid.
    if (m_lock.Valid() && ::flock(m_lock.Get(), LOCK_EX | LOCK_NB) == 0) {
        StartServer();
        return Outcome::kFirst;
    }
    // Closing the descriptor gives up this copy's part in the lock file before the question is
    // sent.
    m_lock.Reset();
    return AskRunningCopy();
}

CInstanceGuard::Outcome CInstanceGuard::AskRunningCopy() const {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    // No listener (a lock holder whose server failed to listen, or one that is just starting)
    // counts as a copy that did not answer.
    if (!socket.waitForConnected(kAnswerTimeoutMs)) return Outcome::kOtherSilent;
    socket.write(kRaiseRequest);
    if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) return Outcome::kOtherSilent;
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(kAnswerTimeoutMs)) answer += socket.readAll();
    return answer == kRaiseAnswer ? Outcome::kOtherRaised : Outcome::kOtherSilent;
}

void CInstanceGuard::StartServer() {
    // We hold the lock, so a socket file left there belongs to a copy that has ended.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // If listening fails, the lock is still held, so later copies get kOtherSilent.
    if (!m_server->listen(m_socketPath)) return;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            // Each client deletes itself when it disconnects, so accepted sockets do not pile up
            // under the server.
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // The request is acted on once a chunk holding a newline arrives; the chunk's
                // other bytes are not checked.
                if (!client->readAll().contains('\n')) return;
                emit raiseRequested();
                client->write(kRaiseAnswer);
                client->flush();
                client->disconnectFromServer();
            });
        }
    });
}

}  // namespace qm::app
