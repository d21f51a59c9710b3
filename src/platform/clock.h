// FILETIMEs, local time and the millisecond tick counter.
#pragma once

#include <cstdint>
#include <ctime>

namespace qm {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (both UTC).
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0);
// Seconds since 1970 of a FILETIME (negative before 1970).
int64_t UnixFromFileTime(uint64_t fileTime);
uint64_t FileTimeFromTimespec(const timespec& ts);

struct LocalTimeParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTimeParts LocalNow();

// Milliseconds of a monotonic clock; only differences mean anything.
uint64_t TickMs();

}  // namespace qm
