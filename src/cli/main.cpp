// quillmoor-cli: finds and recovers deleted files from disks, partitions and image files.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/commands.h"

namespace {

// Writes the note with write(2) instead of stdio, since stdio is not async-signal-safe.
void OnInterrupt(int) {
    qm::cli::RequestCancel();
    static const char kNote[] = "\nStopping (press Ctrl-C again to quit at once)...\n";
    // sizeof kNote - 1 leaves out the terminating NUL.
    const ssize_t ignored = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
    (void)ignored;
    // A second Ctrl-C ends the program even if an engine does not reach its next progress report.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, nullptr);
}

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by Ctrl-C resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

int Run(int argc, char** argv) {
    using namespace qm::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (ParseArguments(args, options, error) != 0) {
        std::fprintf(stderr, "quillmoor-cli: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(UsageText(options.command).c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitOk;
    }
    // Runs after parsing, help and version; a failure exits with kExitUsage like a bad argument.
    if (!ApplyTestUnreadableSectors(error)) {
        std::fprintf(stderr, "quillmoor-cli: %s\n", error.c_str());
        return kExitUsage;
    }
    // Installed only once a command is about to run, so help, version and usage errors keep the
    // default Ctrl-C behaviour.
    InstallInterruptHandler();
    switch (options.command) {
        case Command::kDisks: return RunDisks(options);
        case Command::kScan: return RunScan(options);
        case Command::kList: return RunList(options);
        case Command::kRecover: return RunRecover(options);
        case Command::kImage: return RunImage(options);
        // kNone leaves the switch to print the general usage on stderr and fail.
        case Command::kNone: break;
    }
    std::fputs(UsageText(Command::kNone).c_str(), stderr);
    return kExitUsage;
}

}  // namespace

// An exception escaping a command becomes an "internal error" message and exit status 1 instead of
// a terminate.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillmoor-cli: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quillmoor-cli: internal error\n");
    }
    return 1;
}
