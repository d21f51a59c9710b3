/*
 * Converts between Unix times and FILETIME ticks of 100 ns, and reads the local wall clock and a
 * monotonic millisecond counter.
 */
#include "platform/clock.h"

#include <chrono>

namespace qm {

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    // Example: 1 second and 250 ns give 10,000,002 ticks past the Unix epoch; anything below 100
    // ns is dropped.
    const int64_t ticks = seconds * 10000000LL + nanoseconds / 100;
    return static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) + ticks);
}

int64_t UnixFromFileTime(uint64_t fileTime) {
    const auto ticks = static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeUnixEpoch);
    // Floor division keeps times before 1970 on the right second.
    int64_t seconds = ticks / 10000000LL;
    // Example: ticks of -5 give 0 by truncation, then -1 because the remainder is negative.
    if (ticks % 10000000LL < 0) --seconds;
    return seconds;
}

uint64_t FileTimeFromTimespec(const timespec& ts) {
    return FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

LocalTimeParts LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    // tm counts years from 1900 and months from 0, hence the offsets.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,  local.tm_hour,
            local.tm_min,         local.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t TickMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace qm
