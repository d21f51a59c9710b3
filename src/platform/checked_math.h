// Sums and products of numbers read from a disk, which may be anything: false instead of a wrapped result.
#pragma once

#include <cstdint>
#include <limits>

namespace qm {

inline bool MulU64(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

inline bool AddU64(uint64_t a, uint64_t b, uint64_t& out) {
    if (b > std::numeric_limits<uint64_t>::max() - a) return false;
    out = a + b;
    return true;
}

}  // namespace qm
