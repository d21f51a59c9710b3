/*
 * Table tests for FormatSize and FormatDuration, with their UTF-16 text compared as UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/text.h"
#include "storage/format_text.h"

namespace qm {
namespace {

TEST(FormatSize, FollowsTheUnitTable) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    // The unit is picked before rounding, so 1048575 bytes, which is 1023.999 KB, prints as
    // 1024.00 KB. TB is the largest unit, so UINT64_MAX is about 2^64 / 2^40 = 16777216.00 TB.
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {(uint64_t{1} << 20) - 1, "1024.00 KB"},  // rounds up but stays in KB
        {uint64_t{1} << 20, "1.00 MB"},
        {kGiB - 1, "1024.00 MB"},
        {kGiB + kGiB / 2, "1.50 GB"},
        {uint64_t{512000000}, "488.28 MB"},
        {uint64_t{1} << 40, "1.00 TB"},
        {uint64_t{1} << 41, "2.00 TB"},
        {UINT64_MAX, "16777216.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(FormatSize(c.bytes)), c.text) << c.bytes;
}

TEST(FormatDuration, FollowsTheTable) {
    // Hours are never carried into days, seconds are dropped once there is an hour, and a negative
    // count prints as plain seconds. For example, 10^10 s is 2777777 hours and 2800 s, which shows
    // as 46 Min.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 Sec"},         {59, "59 Sec"},           {60, "1 Min 0 Sec"},
        {61, "1 Min 1 Sec"},  {3599, "59 Min 59 Sec"},  {3600, "1 Hour 0 Min"},
        {3661, "1 Hour 1 Min"}, {90061, "25 Hour 1 Min"}, {-1, "-1 Sec"},
        {-7200, "-7200 Sec"}, {INT64_C(10000000000), "2777777 Hour 46 Min"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(FormatDuration(c.seconds)), c.text) << c.seconds;
}

}  // namespace
}  // namespace qm
