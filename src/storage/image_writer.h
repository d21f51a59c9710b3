// Copies a disk region (a partition or a whole disk) sector by sector into a raw image file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "storage/unreadable_sectors.h"

namespace qm {

// Called after every 64 KiB chunk with the caller's context, the percent done, the sectors copied and
// to copy, and the seconds left (-1 until the first estimate). A non-zero result stops the copy and
// becomes CreateImage's result.
using ImageProgressCallback = int (*)(void* context, int percent, uint64_t sectorsCopied, uint64_t sectorsTotal,
                                      int secondsLeft);

inline constexpr size_t kImageChunkBytes = 0x10000;
// The remaining-time estimate is refreshed when more than this many milliseconds have passed.
inline constexpr uint64_t kImageEstimateIntervalMs = 4999;

class DiskImageWriter {
public:
    DiskImageWriter() = default;
    DiskImageWriter(const DiskImageWriter&) = delete;
    DiskImageWriter& operator=(const DiskImageWriter&) = delete;

    // Copies `sectorCount` sectors (0: the whole disk) from `firstSector` of disk `diskNumber` into
    // `destination`. 0 when the image is complete; the callback's non-zero result when it stopped the
    // copy; 30 when the region reaches past the end of the source, or when sectors stayed unreadable
    // (the image then has its full length, with zeros in their place); otherwise the Win32 error, such
    // as 21 when the device went away. The destination keeps what was copied and nothing beyond it, in
    // every case. Whenever sectors were unreadable, their list is written beside the image as
    // "<destination>.map" in GNU ddrescue's mapfile format, so the user knows what is missing and can
    // retry just those areas. A destination that is the source itself, that is not
    // a regular file, or that lies on a file system of the source disk is refused with 87 before
    // anything is written.
    int CreateImage(int diskNumber, uint64_t firstSector, uint64_t sectorCount, std::u16string_view destination,
                    ImageProgressCallback callback, void* context);

    // Replaces the millisecond tick source of the time estimate (tests); null restores the clock.
    void SetTickSource(uint64_t (*tickSource)()) { m_tickSource = tickSource; }

    // The sectors of the last copy that could not be read, counted from the region's first sector.
    const UnreadableSectors& Unreadable() const { return m_unreadable; }
    // The map written beside the image; empty when no sector was unreadable or it could not be written.
    const std::u16string& MapPath() const { return m_mapPath; }

private:
    int Open(int diskNumber, std::u16string_view destination);
    int Copy();
    uint64_t Now() const;
    int WriteMap(const std::string& imagePath, int result);

    uint32_t m_sectorSize = 512;
    uint64_t m_firstSector = 0;
    uint64_t m_sectorCount = 0;
    UniqueFd m_source;
    UniqueFd m_destination;
    ImageProgressCallback m_callback = nullptr;
    void* m_context = nullptr;
    uint64_t (*m_tickSource)() = nullptr;
    uint64_t m_copiedBytes = 0;
    uint64_t m_sourceBytes = 0;
    UnreadableSectors m_unreadable;
    std::u16string m_mapPath;
};

// What a copy could not read: the count of unreadable sectors and where their map was written.
struct ImageDamage {
    uint64_t unreadableSectors = 0;
    std::u16string mapPath;
};

// One writer for one call; `damage`, when given, receives what could not be read.
int CreateImage(int diskNumber, uint64_t firstSector, uint64_t sectorCount, std::u16string_view destination,
                ImageProgressCallback callback, void* context, ImageDamage* damage = nullptr);

}  // namespace qm
