// Reading a failing disk: a read that fails is retried in smaller pieces down to single sectors, and
// what stays unreadable reads as zeros and is remembered, so a sweep or a walk goes on past it and can
// tell the user what is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qm {

struct SectorRun {
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;

    bool operator==(const SectorRun&) const = default;
};

// The unreadable sectors met so far, as merged runs.
class UnreadableSectors {
public:
    // Past this many separate runs a new run is joined to its neighbour, so memory stays bounded on a
    // disk that fails everywhere; the list may then name readable sectors between two runs as well.
    static constexpr size_t kMaxRuns = size_t{1} << 16;

    // Sectors already recorded are not counted again.
    void Add(uint64_t firstSector, uint64_t sectorCount);
    bool Overlaps(uint64_t firstSector, uint64_t sectorCount) const;
    // Distinct sectors recorded.
    uint64_t Count() const { return m_count; }
    std::vector<SectorRun> Runs() const;
    void Clear();

private:
    std::map<uint64_t, uint64_t> m_runs;  // first sector -> end sector (exclusive)
    uint64_t m_count = 0;
};

// Reads `count` whole sectors from `first` into `buffer`: 0 when all arrived, else the error, with
// `got` the sectors that arrived from the start.
using SectorReadFn = std::function<int(uint8_t* buffer, uint32_t count, uint64_t first, uint32_t& got)>;

// True for results that say the source as a whole is gone or refused (device removed, medium out,
// bad request), where retrying sector by sector would only repeat the failure.
bool IsSourceFailure(int result);

// Reads `count` sectors of `sectorSize` bytes through `read`. What fails is retried in halves down to
// single sectors; a sector that still fails is filled with zeros and added to `log`, and `unreadable`
// counts those of this request. 0 when every sector was either read or zero-filled; the source
// failure when one ended the read (the sectors not reached are zeros then, and not in the log).
int SalvageSectors(const SectorReadFn& read, uint8_t* buffer, uint32_t count, uint64_t first, uint32_t sectorSize,
                   UnreadableSectors& log, uint32_t& unreadable);

}  // namespace qm
