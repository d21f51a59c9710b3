/*
 * Turns byte and second counts into short display texts: each function picks a unit by thresholds,
 * prints with snprintf into a fixed 64-byte buffer and converts it to UTF-16.
 */
#include "storage/format_text.h"

#include <cinttypes>
#include <cstdio>

#include "platform/text.h"

namespace qm {

std::u16string FormatSize(uint64_t bytes) {
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kMiB = kKiB * 1024;
    constexpr uint64_t kGiB = kMiB * 1024;
    constexpr uint64_t kTiB = kGiB * 1024;
    char text[64];
    const auto scaled = [&](uint64_t unit, const char* name) {
        std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(unit), name);
    };
    if (bytes >= kTiB) {
        scaled(kTiB, "TB");
    } else if (bytes >= kGiB) {
        scaled(kGiB, "GB");
    } else if (bytes >= kMiB) {
        scaled(kMiB, "MB");
    } else if (bytes < kKiB) {
        std::snprintf(text, sizeof text, "%" PRIu64 " Bytes", bytes);
    } else {
        scaled(kKiB, "KB");
    }
    return Utf8ToUtf16(text);
}

std::u16string FormatDuration(int64_t seconds) {
    char text[64];
    // Whole hours and the leftover minutes; seconds are dropped, so 3725 reads "1 Hour 2 Min".
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%" PRId64 " Hour %" PRId64 " Min", seconds / 3600, (seconds % 3600) / 60);
    } else if (seconds < 60) {
        std::snprintf(text, sizeof text, "%" PRId64 " Sec", seconds);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 " Min %" PRId64 " Sec", seconds / 60, seconds % 60);
    }
    return Utf8ToUtf16(text);
}

}  // namespace qm
