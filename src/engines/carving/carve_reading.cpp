/*
 * Serves the carving length rules with bounded reads through the one shared carving state.
 * UsableSectorSize and SectorsAllowed decide how far a candidate may be read. ReadSectorsBounded
 * fills the state's scratch buffer and shortens requests that pass the source's end.
 * ReportRuleProgress passes each read to the scan callback and keeps its answer. CarveStream
 * builds on these: Peek serves the caller's header bytes directly and everything else from a
 * scratch-buffer window refilled by Fetch, and Read joins Peek pieces together for the typed
 * readers.
 */
#include "engines/carving/carve_reading.h"

#include <algorithm>
#include <cstring>

#include "model/recovery_parse.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "signatures/carve_state.h"
#include "storage/sector_reader.h"

namespace qm::carving {

size_t UsableSectorSize() {
    const CarveState& state = GetCarveState();
    // Whole sectors must fit the scratch buffer, and the transport stream arithmetic wants at least
    // one packet per sector.
    if (state.sectorSize < 256 || static_cast<size_t>(state.sectorSize) > kCarveScratchBytes) return 0;
    // Every read goes into the scratch buffer through the source, so a wrongly sized buffer or no
    // source makes the whole state unusable.
    if (state.scratch.size() != kCarveScratchBytes || state.source == nullptr) return 0;
    return static_cast<size_t>(state.sectorSize);
}

uint64_t SectorsAllowed(uint64_t limitBytes) {
    const size_t sectorSize = UsableSectorSize();
    if (sectorSize == 0) return 0;
    const CarveState& state = GetCarveState();
    uint64_t allowed = UINT64_MAX;
    // This counts the header sector plus the limit's whole sectors: a limit of 8 MiB with 512-byte
    // sectors allows 1 + 16384 = 16385. With no limit and no region end the count stays at
    // UINT64_MAX.
    if (limitBytes != 0) allowed = 1 + limitBytes / sectorSize;
    if (state.regionEnd != 0) {
        // A candidate at or past the region end gets 0 rather than an underflowed difference.
        const uint64_t inRegion = state.regionEnd > state.candidateStart ? state.regionEnd - state.candidateStart : 0;
        allowed = std::min(allowed, inRegion);
    }
    return allowed;
}

uint32_t ReadSectorsBounded(uint8_t* out, uint64_t first, uint32_t count, bool& failed) {
    failed = false;
    const CarveState& state = GetCarveState();
    while (count > 0) {
        uint32_t got = 0;
        const int result = state.source->ReadSectors(out, count, first, state.sectorSize, got);
        if (result == kErrorSuccess) return got;
        // 87: the run passes the end of the source and nothing was read; a shorter run may fit.
        if (result == kErrorInvalidParameter && got == 0) {
            // The retries go 128, 64, 32 and so on until a run fits. If even one sector does not
            // fit, count reaches 0 and the loop returns 0 with failed still false.
            count /= 2;
            continue;
        }
        failed = true;
        return got;
    }
    return 0;
}

bool ReportRuleProgress(uint64_t sectorsRead) {
    CarveState& state = GetCarveState();
    if (state.scanProgress == nullptr) return true;
    const uint64_t done = state.progressBase + sectorsRead;
    int percent = 10;
    // Percentages start at 10: 500 sectors done of 1000 gives 50 + 10 = 60.
    if (state.progressTotal != 0) percent = static_cast<int>(done * 100 / state.progressTotal) + 10;
    const int answer = state.scanProgress(state.callbackContext, percent, state.weight, state.secondsLeft, done,
                                          state.progressTotal, state.foundCount);
    // The answer is kept in the state, so it outlives this call.
    state.lastCallbackAnswer = answer;
    return answer == 0;
}

CarveStream::CarveStream(const uint8_t* header, size_t count, uint64_t limitBytes)
    : m_header(header), m_headerCount(header == nullptr ? 0 : count), m_sectorSize(UsableSectorSize()) {
    m_sectorsAllowed = SectorsAllowed(limitBytes);
    if (m_sectorSize == 0) {
        m_bound = 0;
        return;
    }
    // Only the header sector comes from the caller. Bytes past it are always fetched, even when
    // the caller handed over more.
    m_headerCount = std::min(m_headerCount, m_sectorSize);
    // SectorsAllowed can return UINT64_MAX when nothing bounds the read, so the product saturates
    // instead of wrapping.
    m_bound = m_sectorsAllowed > UINT64_MAX / m_sectorSize ? UINT64_MAX : m_sectorsAllowed * m_sectorSize;
}

bool CarveStream::Fetch(uint64_t sector) {
    if (m_stopped || sector >= m_sectorsAllowed) return false;
    CarveState& state = GetCarveState();
    const uint64_t perChunk = kCarveScratchBytes / m_sectorSize;
    // A chunk never exceeds the scratch buffer or passes the allowed sectors.
    const auto count = static_cast<uint32_t>(std::min(perChunk, m_sectorsAllowed - sector));
    bool failed = false;
    const uint32_t got = ReadSectorsBounded(state.scratch.data(), state.candidateStart + sector, count, failed);
    // The window moves even when nothing was read; m_windowBytes is then 0, so Peek fails for this
    // offset.
    m_windowFirst = sector;
    m_windowBytes = uint64_t{got} * m_sectorSize;
    m_sectorsRead += got;
    // The count includes re-reads of sectors already fetched. A stop empties the window and makes
    // every later Peek and Fetch fail.
    if (!ReportRuleProgress(m_sectorsRead)) {
        m_stopped = true;
        m_windowBytes = 0;
        return false;
    }
    return got > 0;
}

bool CarveStream::Peek(uint64_t offset, const uint8_t*& data, size_t& available) {
    if (m_stopped || offset >= m_bound) return false;
    if (offset < m_headerCount) {
        data = m_header + offset;
        available = m_headerCount - static_cast<size_t>(offset);
        return true;
    }
    // Bytes of the header sector that the caller did not hand over come from the source.
    const uint64_t windowStart = m_windowFirst * m_sectorSize;
    if (m_windowBytes == 0 || offset < windowStart || offset >= windowStart + m_windowBytes) {
        // An offset past the caller's header bytes but inside the header sector fetches sector 0,
        // which reads the header sector again.
        if (!Fetch(offset / m_sectorSize)) return false;
    }
    const uint64_t start = m_windowFirst * m_sectorSize;
    // A short read can leave the offset beyond the end of the new window.
    if (offset < start || offset >= start + m_windowBytes) return false;
    const CarveState& state = GetCarveState();
    data = state.scratch.data() + (offset - start);
    available = static_cast<size_t>(std::min<uint64_t>(start + m_windowBytes - offset, m_bound - offset));
    return true;
}

bool CarveStream::Read(uint64_t offset, void* out, size_t n) {
    if (n == 0) return true;
    // The whole range is checked against the bound up front, but a failure later in the loop can
    // still leave part of out written.
    if (offset >= m_bound || n > m_bound - offset) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
        const uint8_t* data = nullptr;
        size_t available = 0;
        if (!Peek(offset, data, available)) return false;
        const size_t take = std::min(available, n);
        std::memcpy(dst, data, take);
        dst += take;
        offset += take;
        n -= take;
    }
    return true;
}

namespace {

// One fixed-width value at `offset`, decoded by `load`; false as for Read.
template <typename T>
bool ReadValue(CarveStream& stream, uint64_t offset, T& v, T (*load)(ByteSpan, size_t)) {
    uint8_t b[sizeof(T)];
    // Copying into a local buffer lets a value straddle two windows, which the loader could not
    // read in place.
    if (!stream.Read(offset, b, sizeof b)) return false;
    v = load(ByteSpan(b), 0);
    return true;
}

}  // namespace

bool CarveStream::ReadBe16(uint64_t offset, uint16_t& v) { return ReadValue(*this, offset, v, LoadBe16); }
bool CarveStream::ReadBe32(uint64_t offset, uint32_t& v) { return ReadValue(*this, offset, v, LoadBe32); }
bool CarveStream::ReadBe64(uint64_t offset, uint64_t& v) { return ReadValue(*this, offset, v, LoadBe64); }
bool CarveStream::ReadU16(uint64_t offset, uint16_t& v) { return ReadValue(*this, offset, v, LoadU16); }
bool CarveStream::ReadU32(uint64_t offset, uint32_t& v) { return ReadValue(*this, offset, v, LoadU32); }
bool CarveStream::ReadU64(uint64_t offset, uint64_t& v) { return ReadValue(*this, offset, v, LoadU64); }

}  // namespace qm::carving
