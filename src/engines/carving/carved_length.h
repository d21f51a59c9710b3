// How long a carved file is. Each carvable type has a length rule: a size field of its header, an end
// marker found while reading ahead, or the start of the next file. Formats that state their own
// structure (box, element, tag, page and directory chains) are measured by walking it first, so the
// file ends where its last part ends rather than where the next header happens to lie; the plain rule
// is the fallback when the stated structure does not hold.
//
// Every rule works on the carving state: sector size, source, candidate start (the header sector),
// progress values, and its 64 KiB scratch buffer. A rule never reads past the region end of the
// state or past the end of the source, and never more than its type's limit after the header sector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signatures/file_types.h"

namespace qm {

inline constexpr uint64_t kLimit8MiB = 8388608;
inline constexpr uint64_t kLimit128MiB = 134217728;
inline constexpr uint64_t kLimit256MiB = 268435456;
inline constexpr uint64_t kLimit2GiB = 2147483648;
inline constexpr uint64_t kLimit6GiB = 6442450944;
inline constexpr uint64_t kLimit64GiB = 68719476736;

// The bytes a file of this type may take after its header sector (read-ahead and structure rules);
// 0 for the header-field rules, whose sizes are bounded by the region alone.
uint64_t CarveLimit(FileTypeId id);

// For each sector of the chunk in order: advances the state's cursor by one, and when the sector
// carries a known header or file-system metadata adds its offset in the chunk to `length` and
// answers 1. Answers 0 (length unchanged) when no sector qualifies.
int FindNextHeader(const uint8_t* chunk, size_t count, uint64_t& length);
// The same, but an MPEG pack does not count as a new header (one program stream is many packs).
int FindNextForeignHeader(const uint8_t* chunk, size_t count, uint64_t& length);

// The length in bytes of the file of type `id` whose header sector is `header` (count bytes, the
// first sector at the state's candidate start). The state must have been prepared as for a carve:
// sector size, source, candidate start = cursor, progress values, last callback answer cleared,
// scratch allocated. A non-zero progress answer ends the measurement and is left in the state.
uint64_t MeasureCarvedLength(FileTypeId id, const uint8_t* header, size_t count);

// Whether the marker that ends at `after` (offset just past it, within a buffer of whole sectors
// starting on a sector boundary) counts: at a sector boundary, or followed only by zero bytes up to
// the end of its sector.
bool MarkerAccepted(const uint8_t* buffer, size_t count, size_t after, size_t sectorSize);

}  // namespace qm
