// Whole processes: one running copy per user (the real program started twice), the crash report of
// a real fatal signal in a child process, and shutting down only the players this program started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <ctime>
#include <fstream>
#include <regex>

#include "app/crash_handler.h"
#include "app/instance_guard.h"
#include "app/player_registry.h"
#include "support/test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "app_process_tests";
    static char* argv[] = {name, nullptr};
    [[maybe_unused]] static QCoreApplication* app =
        QCoreApplication::instance() != nullptr ? nullptr : new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// The program with its own runtime, settings and data folders, drawing offscreen.
QProcess* StartProgram(const fs::path& home, QObject* parent) {
    auto* process = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(QUILLMOOR_APP_PATH), {});
    return process;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

const std::string kStem = "Global_Zelmo_Quillmoor_2015_For_Windows";

TEST(InstanceGuard, ASecondCopyRaisesTheFirstAndExitsZero) {
    App();
    test::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    QObject owner;
    QProcess* first = StartProgram(home.Path(), &owner);
    ASSERT_TRUE(first->waitForStarted(20000));
    // The first copy answers once its socket is there.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(home / "run" / (kStem + ".socket")); }, 30000));

    QProcess* second = StartProgram(home.Path(), &owner);
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(first->state(), QProcess::Running);

    first->terminate();
    EXPECT_TRUE(first->waitForFinished(20000));

    // A copy in this process hears the request of a started second copy.
    CInstanceGuard guard(QString::fromStdString((home / "run").string()));
    int raised = 0;
    QObject::connect(&guard, &CInstanceGuard::raiseRequested, [&] { ++raised; });
    ASSERT_EQ(guard.Acquire(), CInstanceGuard::Outcome::kFirst);
    QProcess* third = StartProgram(home.Path(), &owner);
    ASSERT_TRUE(WaitFor([&] { return third->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(third->exitCode(), 0);
    EXPECT_EQ(raised, 1);
}

TEST(InstanceGuard, LockWithoutAnswerAndLeftoverSocket) {
    App();
    test::TempDir run;
    const fs::path lockPath = run / (kStem + ".lock");
    {
        // Another copy holds the lock but has no socket: nobody answers.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        CInstanceGuard guard(QString::fromStdString(run.Path().string()));
        EXPECT_EQ(guard.Acquire(), CInstanceGuard::Outcome::kOtherSilent);
        ::close(fd);
    }
    // A copy that crashed left its socket file; the lock is free, so the next copy is the first.
    test::WriteFileBytes(run / (kStem + ".socket"), {'x'});
    CInstanceGuard guard(QString::fromStdString(run.Path().string()));
    EXPECT_EQ(guard.Acquire(), CInstanceGuard::Outcome::kFirst);
    CInstanceGuard other(QString::fromStdString(run.Path().string()));
    // The guard in this process answers only from its event loop; a blocking ask gets no answer.
    EXPECT_NE(other.Acquire(), CInstanceGuard::Outcome::kFirst);
}

struct CrashCase {
    const char* label;
    void (*crash)();
    int signal;
    const char* name;
};

void WriteToAProtectedPage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

TEST(CrashHandler, AFatalSignalLeavesATimeNamedReport) {
    const CrashCase cases[] = {
        {"segmentation fault", WriteToAProtectedPage, SIGSEGV, "SIGSEGV"},
        {"abort", [] { std::abort(); }, SIGABRT, "SIGABRT"},
        {"bus error", [] { raise(SIGBUS); }, SIGBUS, "SIGBUS"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const time_t before = time(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir.Path().c_str()) != 0) _exit(90);
            InstallCrashHandler();
            c.crash();
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The handler lets the signal end the process as it would have without it.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(dir.Path())) reports.push_back(entry.path());
        ASSERT_EQ(reports.size(), 1u);
        const std::string name = reports[0].filename().string();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(
            name, parts, std::regex(R"((\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d{2,3})\.dmp)")))
            << name;
        // Named by the local time of the crash.
        std::tm local{};
        localtime_r(&before, &local);
        char expectedDay[16];
        std::strftime(expectedDay, sizeof expectedDay, "%Y-%m-%d", &local);
        const time_t after = time(nullptr);
        std::tm localAfter{};
        localtime_r(&after, &localAfter);
        char expectedDayAfter[16];
        std::strftime(expectedDayAfter, sizeof expectedDayAfter, "%Y-%m-%d", &localAfter);
        const std::string day = name.substr(0, 10);
        EXPECT_TRUE(day == expectedDay || day == expectedDayAfter) << name;

        std::ifstream in(reports[0]);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("signal: " + std::to_string(c.signal) + " (" + c.name + ")"), std::string::npos)
            << text;
        EXPECT_NE(text.find("stack:\n"), std::string::npos);
        EXPECT_GT(text.size(), text.find("stack:\n") + 8) << "no stack frames";
    }
}

TEST(PlayerRegistry, ShutdownEndsOnlyThePlayersThisProgramStarted) {
    CPlayerRegistry registry;
    pid_t ours = 0;
    ASSERT_TRUE(registry.Start(QStringLiteral("sleep"), {QStringLiteral("60")}, &ours));
    // The user's own player of the same name, started elsewhere.
    qint64 theirs = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &theirs));
    // A remembered id that the kernel has since given to another process (its start time differs).
    qint64 reused = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &reused));
    registry.Track(static_cast<pid_t>(reused), CPlayerRegistry::StartTicksOf(static_cast<pid_t>(reused)) + 1);
    ASSERT_TRUE(test::ProcessRunning(ours));

    registry.TerminateStarted();
    EXPECT_TRUE(WaitFor([&] { return !test::ProcessRunning(ours); }, 10000));
    EXPECT_TRUE(test::ProcessRunning(static_cast<pid_t>(theirs)));
    EXPECT_TRUE(test::ProcessRunning(static_cast<pid_t>(reused)));
    kill(static_cast<pid_t>(theirs), SIGTERM);
    kill(static_cast<pid_t>(reused), SIGTERM);
}

}  // namespace
}  // namespace qm::app
