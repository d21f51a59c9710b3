/*
 * Records unreadable sectors as disjoint half-open runs, in a map from first sector to end, along
 * with a count of distinct sectors. SalvageSectors keeps what one read delivered and splits the
 * rest in halves until single sectors remain. Each single sector that still fails is zeroed and
 * logged. When a source failure ends the read, the sectors not yet reached are zeroed.
 */
#include "storage/unreadable_sectors.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/errors.h"

namespace qm {

void UnreadableSectors::Add(uint64_t firstSector, uint64_t sectorCount) {
    if (sectorCount == 0) return;
    // Clamped so a run reaching the top of the sector space ends at UINT64_MAX instead of
    // wrapping.
    const uint64_t end = sectorCount > std::numeric_limits<uint64_t>::max() - firstSector
                             ? std::numeric_limits<uint64_t>::max()
                             : firstSector + sectorCount;
    uint64_t newFirst = firstSector;
    uint64_t newEnd = end;
    uint64_t covered = 0;
    auto it = m_runs.upper_bound(firstSector);
    // Example with runs 10–20 and 30–40: Add(18, 15) ends at 33. The run before 18 ends at 20 ≥
    // 18, so folding starts there and removes both runs, with 2 + 3 sectors already covered. That
    // adds 10 to the count and leaves one run, 10–40.
    if (it != m_runs.begin() && std::prev(it)->second >= firstSector) --it;
    // Runs that overlap or touch the new one are folded into it.
    while (it != m_runs.end() && it->first <= newEnd) {
        const uint64_t overlapFirst = std::max(firstSector, it->first);
        const uint64_t overlapEnd = std::min(end, it->second);
        if (overlapEnd > overlapFirst) covered += overlapEnd - overlapFirst;
        newFirst = std::min(newFirst, it->first);
        newEnd = std::max(newEnd, it->second);
        it = m_runs.erase(it);
    }
    m_count += (end - firstSector) - covered;
    // At the cap, the new run absorbs the run just before it, or the first run after it when none
    // precedes. Gap sectors join the run but not m_count.
    if (m_runs.size() >= kMaxRuns) {
        auto next = m_runs.lower_bound(newFirst);
        if (next != m_runs.begin()) {
            const auto before = std::prev(next);
            newFirst = before->first;
            m_runs.erase(before);
        } else if (next != m_runs.end()) {
            newEnd = next->second;
            m_runs.erase(next);
        }
    }
    m_runs.emplace(newFirst, newEnd);
}

bool UnreadableSectors::Overlaps(uint64_t firstSector, uint64_t sectorCount) const {
    if (sectorCount == 0) return false;
    const auto it = m_runs.upper_bound(firstSector);
    // Runs are disjoint, so only the run starting at or before firstSector and the first run after
    // it can overlap. With a run 100–110, Overlaps(95, 5) is false, while Overlaps(95, 6) and
    // Overlaps(109, 1) are true.
    if (it != m_runs.begin() && std::prev(it)->second > firstSector) return true;
    return it != m_runs.end() && it->first - firstSector < sectorCount;
}

std::vector<SectorRun> UnreadableSectors::Runs() const {
    std::vector<SectorRun> runs;
    runs.reserve(m_runs.size());
    for (const auto& [first, end] : m_runs) runs.push_back({first, end - first});
    return runs;
}

void UnreadableSectors::Clear() {
    m_runs.clear();
    m_count = 0;
}

bool IsSourceFailure(int result) {
    switch (result) {
        case kErrorNotReady:
        case kErrorInvalidParameter:
        case kErrorAccessDenied:
        case kErrorNotEnoughMemory:
        case 6:  // invalid handle
            return true;
        default:
            return false;
    }
}

int SalvageSectors(const SectorReadFn& read, uint8_t* buffer, uint32_t count, uint64_t first, uint32_t sectorSize,
                   UnreadableSectors& log, uint32_t& unreadable) {
    if (count == 0) return kErrorSuccess;
    uint32_t got = 0;
    const int rc = read(buffer, count, first, got);
    got = std::min(got, count);
    // got is clamped so the pointer arithmetic stays in range, and a success with fewer sectors
    // than asked is handled as a failure.
    if (rc == kErrorSuccess && got == count) return kErrorSuccess;
    uint8_t* rest = buffer + size_t{got} * sectorSize;
    const uint32_t left = count - got;
    if (IsSourceFailure(rc)) {
        std::memset(rest, 0, size_t{left} * sectorSize);
        return rc;
    }
    if (left == 1) {
        // A single sector that fails is unreadable: zeros stand in for it.
        std::memset(rest, 0, sectorSize);
        log.Add(first + got, 1);
        ++unreadable;
        return kErrorSuccess;
    }
    // The sectors that arrived are kept; the rest is tried again in two halves, since one bad sector
    // fails a whole request.
    const uint32_t half = left / 2;
    // Example where got is always 0 and sector 5 of 8 is bad: 0–3 read whole, while 4–7 fails and
    // splits into 4–5 and 6–7. Then 4–5 splits into 4 and 5, and 5 alone is zeroed and logged. A
    // source failure in the first half leaves the second half zeroed and unread.
    if (const int r = SalvageSectors(read, rest, half, first + got, sectorSize, log, unreadable); r != kErrorSuccess) {
        std::memset(rest + size_t{half} * sectorSize, 0, size_t{left - half} * sectorSize);
        return r;
    }
    return SalvageSectors(read, rest + size_t{half} * sectorSize, left - half, first + got + half, sectorSize, log,
                          unreadable);
}

}  // namespace qm
