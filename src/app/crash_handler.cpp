/*
 * Installs one handler for five fatal signals; it writes a crash report named by the local time
 * into the current folder and then raises the signal again. InstallCrashHandler does the steps
 * that are not async-signal-safe in advance: it caches the UTC offset, loads the unwinder and sets
 * up an alternate stack. The handler works out the date with its own arithmetic from the cached
 * offset. It builds the text with Writer into fixed stack buffers and writes it with open, write
 * and backtrace_symbols_fd.
 */
#include "app/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qm::app {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Read once at installation: localtime_r may take locks, which a signal handler must not.
long g_utcOffsetSeconds = 0;
// The handler's buffers and the backtrace call must fit in this 64 KiB alternate stack.
alignas(16) char g_altStack[64 * 1024];

// Appends text to a fixed buffer without library calls that could allocate.
struct Writer {
    char* buffer;
    size_t capacity;
    size_t used = 0;

    void Text(const char* text) {
        while (*text != '\0' && used + 1 < capacity) buffer[used++] = *text++;
        buffer[used] = '\0';
    }
    void Number(uint64_t value, int minDigits = 1, int base = 10) {
        char digits[24];
        int count = 0;
        do {
            // Digits are produced least significant first and copied out in reverse; base 16 uses
            // lowercase letters.
            digits[count++] = "0123456789abcdef"[value % static_cast<uint64_t>(base)];
            value /= static_cast<uint64_t>(base);
        } while (value != 0 && count < 24);
        while (count < minDigits && count < 24) digits[count++] = '0';
        while (count > 0 && used + 1 < capacity) buffer[used++] = digits[--count];
        buffer[used] = '\0';
    }
};

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm, proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utcOffsetSeconds;
    int64_t days = local / 86400;
    // C++ division truncates toward zero, so a time before 1970 gives a negative remainder. For
    // example, local -1 gives days 0 and secondOfDay -1, which is corrected to day -1 and second
    // 86399.
    int64_t secondOfDay = local % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);

    char name[96];
    Writer fileName{name, sizeof name};
    fileName.Number(static_cast<uint64_t>(year));
    fileName.Text("-");
    fileName.Number(month, 2);
    fileName.Text("-");
    fileName.Number(day, 2);
    fileName.Text("-");
    fileName.Number(static_cast<uint64_t>(secondOfDay / 3600), 2);
    fileName.Text("-");
    fileName.Number(static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
    fileName.Text("-");
    fileName.Number(static_cast<uint64_t>(secondOfDay % 60), 2);
    fileName.Text("-");
    // Milliseconds run from 0 to 999; a minimum of 2 digits pads only values under 10.
    fileName.Number(static_cast<uint64_t>(now.tv_nsec / 1000000), 2);
    fileName.Text(".dmp");

    // The name is relative, so the report lands in the process's working folder. If the open
    // fails, no report is written but the signal is still raised again.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char header[256];
        Writer report{header, sizeof header};
        report.Text("Quillmoor crash report\nsignal: ");
        report.Number(static_cast<uint64_t>(signal));
        report.Text(" (");
        report.Text(SignalName(signal));
        report.Text(")\naddress: 0x");
        // si_addr is printed in lowercase hex without leading zeros; a null siginfo prints 0.
        report.Number(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr), 1, 16);
        report.Text("\nprocess: ");
        report.Number(static_cast<uint64_t>(getpid()));
        report.Text("\nstack:\n");
        [[maybe_unused]] const ssize_t written = ::write(fd, header, report.used);
        void* frames[kMaxFrames];
        // backtrace_symbols_fd writes the frames straight to the descriptor instead of allocating
        // a string array the way backtrace_symbols does.
        backtrace_symbols_fd(frames, backtrace(frames, kMaxFrames), fd);
        ::close(fd);
    }
    // The handler was installed with SA_RESETHAND: the signal now takes its default action.
    raise(signal);
}

}  // namespace

void InstallCrashHandler() {
    const time_t now = time(nullptr);
    tm parts{};
    // The offset is read once here, so a later daylight-saving change is not reflected in report
    // names.
    if (localtime_r(&now, &parts) != nullptr) g_utcOffsetSeconds = parts.tm_gmtoff;
    // The first backtrace loads the unwinder; do it now, not inside the handler.
    void* frames[2];
    backtrace(frames, 2);

    // A stack overflow leaves no stack for the handler: give it one of its own.
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    // SA_SIGINFO supplies the siginfo_t used for the address, and SA_ONSTACK runs the handler on
    // the alternate stack.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | SA_ONSTACK);
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace qm::app
