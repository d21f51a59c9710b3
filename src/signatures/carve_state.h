// The one process-wide carving state shared by the header tests, the carving engine and the length
// rules. It has no lock: only one carving scan or header check runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/recovery_parse.h"

namespace qm {

class SectorReader;

// The sectors of one carved transport stream, both inclusive.
struct TsExtent {
    uint64_t firstSector = 0;
    uint64_t lastSector = 0;
};

inline constexpr size_t kCarveScratchBytes = 0x10000;

struct CarveState {
    int sectorSize = 512;
    // Set at start and after every identification by the carving engine; cleared by CheckFileHeader
    // and when a candidate is carved as anything but a transport stream.
    int tsContinuation = 1;
    SectorReader* source = nullptr;
    uint64_t candidateStart = 0;
    // The sector under test; the tests that read further sectors read relative to it.
    uint64_t cursor = 0;
    // Set while an MTS file is measured and the next candidate identified.
    int mtsContinuation = 0;
    int weight = 0;
    ScanProgressCallback scanProgress = nullptr;
    ItemProgressCallback itemProgress = nullptr;
    void* callbackContext = nullptr;
    uint64_t progressBase = 0;
    uint64_t progressTotal = 0;
    int secondsLeft = 0;
    int lastCallbackAnswer = 0;
    uint64_t foundCount = 0;
    // First sector after the region being carved (0: up to the end of the source). No length rule
    // reads or measures past it.
    uint64_t regionEnd = 0;
    // Read buffer of the length rules (kCarveScratchBytes once EnsureCarveScratch succeeded). The
    // header tests never use it: they run inside length rules that hold data in it.
    std::vector<uint8_t> scratch;
    std::vector<TsExtent> tsExtents;
};

CarveState& GetCarveState();

// Allocates the scratch buffer once for the process; 0, or 8 when it cannot be allocated.
int EnsureCarveScratch();
// Empties TsExtentList (a deep scan starts).
void ClearTsExtentList();
// Appends one carved transport stream; 8 when the list cannot grow.
int AddTsExtent(uint64_t firstSector, uint64_t lastSector);
// Whether `sector` lies within an entry of TsExtentList (bounds inclusive).
bool TsExtentListContains(uint64_t sector);
// Restores the state a process starts with (tests use it between cases); keeps the scratch buffer.
void ResetCarveState();

}  // namespace qm
