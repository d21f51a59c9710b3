// The size and duration texts that every window and the command line show.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// "1023 Bytes", "1.00 KB", "1.50 GB", "2.00 TB": binary units, two decimals from KB on.
std::u16string FormatSize(uint64_t bytes);

// "59 Sec", "1 Min 0 Sec", "1 Hour 0 Min"; a negative count (no estimate yet) reads "-1 Sec".
std::u16string FormatDuration(int64_t seconds);

}  // namespace qm
