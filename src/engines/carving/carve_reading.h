// Reading for the length rules, internal to the carving engine: bounded chunk reads through the
// carving state's source into its scratch buffer, one progress report per read, and a byte stream
// over the candidate file for the rules that follow a format's own structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::carving {

// Sector size of the carving state, or 0 when it is not one the rules can work with.
size_t UsableSectorSize();

// Sectors that may be read from the candidate start on (the header sector included): the region end
// and, when `limitBytes` is not 0, one sector plus the limit. 0 without a usable state.
uint64_t SectorsAllowed(uint64_t limitBytes);

// Reads up to `count` sectors at absolute sector `first` into `out`. A request that passes the end of
// the source is shortened until it fits. Returns the whole sectors delivered; `failed` is set when the
// source reported an error (the delivered sectors are still good).
uint32_t ReadSectorsBounded(uint8_t* out, uint64_t first, uint32_t count, bool& failed);

// One progress report for a rule that has read `sectorsRead` sectors so far. False when the callback
// answered non-zero (kept as the state's last callback answer): the rule must stop.
bool ReportRuleProgress(uint64_t sectorsRead);

// Random access to the candidate file's bytes (offset 0 = first byte of the header sector) within
// SectorsAllowed(limit). The header sector is served from the caller's bytes; everything after it
// through a 64 KiB window in the scratch buffer, so a forward walk reads each sector once.
class CarveStream {
public:
    CarveStream(const uint8_t* header, size_t count, uint64_t limitBytes);
    CarveStream(const CarveStream&) = delete;
    CarveStream& operator=(const CarveStream&) = delete;

    // Bytes the stream may address.
    uint64_t Bound() const { return m_bound; }
    // Copies `n` bytes at `offset`; false when they lie past the bound or the source's end, a read
    // failed, or the progress callback asked to stop.
    bool Read(uint64_t offset, void* out, size_t n);
    // The bytes available contiguously from `offset` (at least one); false as for Read.
    bool Peek(uint64_t offset, const uint8_t*& data, size_t& available);
    bool Stopped() const { return m_stopped; }
    uint64_t SectorsRead() const { return m_sectorsRead; }

    bool ReadBe16(uint64_t offset, uint16_t& v);
    bool ReadBe32(uint64_t offset, uint32_t& v);
    bool ReadBe64(uint64_t offset, uint64_t& v);
    bool ReadU16(uint64_t offset, uint16_t& v);
    bool ReadU32(uint64_t offset, uint32_t& v);
    bool ReadU64(uint64_t offset, uint64_t& v);

private:
    bool Fetch(uint64_t sector);

    const uint8_t* m_header;
    size_t m_headerCount;
    size_t m_sectorSize;
    uint64_t m_sectorsAllowed;
    uint64_t m_bound;
    uint64_t m_windowFirst = 0;  // sector (relative to the candidate start) of the window's first byte
    uint64_t m_windowBytes = 0;
    uint64_t m_sectorsRead = 0;
    bool m_stopped = false;
    bool m_failed = false;
};

}  // namespace qm::carving
