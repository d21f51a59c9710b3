/*
 * Keeps the one process-wide carving state in a function-local static, created on first call, and
 * manages its scratch buffer and its list of carved transport-stream extents.
 */
#include "signatures/carve_state.h"

#include <new>

#include "platform/errors.h"

namespace qm {

CarveState& GetCarveState() {
    static CarveState state;
    return state;
}

int EnsureCarveScratch() {
    CarveState& state = GetCarveState();
    // A buffer already at full size is kept, so repeat calls allocate nothing.
    if (state.scratch.size() == kCarveScratchBytes) return kErrorSuccess;
    try {
        state.scratch.assign(kCarveScratchBytes, 0);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    return kErrorSuccess;
}

void ClearTsExtentList() {
    GetCarveState().tsExtents.clear();
}

int AddTsExtent(uint64_t firstSector, uint64_t lastSector) {
    try {
        GetCarveState().tsExtents.push_back(TsExtent{firstSector, lastSector});
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    return kErrorSuccess;
}

bool TsExtentListContains(uint64_t sector) {
    for (const TsExtent& extent : GetCarveState().tsExtents) {
        if (extent.firstSector <= sector && sector <= extent.lastSector) return true;
    }
    return false;
}

void ResetCarveState() {
    CarveState& state = GetCarveState();
    // The scratch buffer is moved out and back so the reset keeps its allocation.
    std::vector<uint8_t> scratch = std::move(state.scratch);
    state = CarveState{};
    state.scratch = std::move(scratch);
}

}  // namespace qm
