// Whole-sector reads at 64-bit sector numbers from a disk of the disk table or an image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "storage/unreadable_sectors.h"

namespace qm {

// Reads are issued in pieces of at most this many bytes.
inline constexpr size_t kReadPieceBytes = 0x10000;
// An image file is always read as 512-byte sectors.
inline constexpr uint32_t kImageSectorSize = 512;

class SectorReader {
public:
    SectorReader() = default;
    SectorReader(const SectorReader&) = delete;
    SectorReader& operator=(const SectorReader&) = delete;
    ~SectorReader() { Close(); }

    // Opens PhysicalDrive N read-only. When the geometry cannot be read the error is returned and the
    // descriptor stays open with no addressable sector.
    int OpenPhysicalDisk(int diskNumber);
    // Opens an image file read-only; a trailing partial sector is not addressable.
    int OpenImageFile(std::u16string_view path);

    // 87 when the run passes the last sector (nothing is read); 30 when a piece fails or delivers
    // nothing, with `sectorsRead` the whole sectors that did arrive.
    int ReadSectors(void* buffer, uint32_t sectorCount, uint64_t firstSector, int sectorSize, uint32_t& sectorsRead);

    // The read for sweeps and walks over a disk that may be failing: what fails is retried in smaller
    // pieces down to single sectors, and a sector that stays unreadable reads as zeros and is added to
    // Unreadable(); `unreadable` counts those of this run. 0 then; 87 when the run passes the last
    // sector; a source failure (21 when the device is gone, ...) when nothing more can be read.
    int ReadSectorsSalvaging(void* buffer, uint32_t sectorCount, uint64_t firstSector, int sectorSize,
                             uint32_t& unreadable);
    // Every sector found unreadable since the reader was opened, in units of the sector size the
    // reads used.
    const UnreadableSectors& Unreadable() const { return m_unreadable; }

    void Close();

    uint64_t TotalSectors() const { return m_totalSectors; }
    bool IsOpen() const { return m_fd.Valid(); }
    int Descriptor() const { return m_fd.Get(); }

private:
    UniqueFd m_fd;
    uint64_t m_totalSectors = 0;
    UnreadableSectors m_unreadable;
};

// Sector count of a disk: its length over its sector size, or the geometry's product when the length
// is unknown (lengthBytes 0).
uint64_t TotalSectorsOf(uint64_t lengthBytes, const DiskGeometry& geometry);

// One-shot queries; each opens and closes its own descriptor.
int IsRemovableDisk(int diskNumber);
int GetDiskLength(int diskNumber, uint64_t& bytes);
// Free bytes of the mounted file system of the region starting at `firstSector`; 0 when unmounted.
int GetVolumeFreeBytes(int diskNumber, uint64_t firstSector, uint64_t& freeBytes);

// The disk's sector size by the sector size rule: the geometry's, 512 when the disk does not say.
int GetDiskSectorSize(int diskNumber, uint32_t& sectorSize);

// First reads outside a reader: exactly `length` bytes at the start of a region, or a failure. Of a
// failing disk only the first sector (the boot sector) has to be readable; unreadable sectors after
// it read as zeros.
int ReadDiskRegionStart(int diskNumber, uint64_t firstSector, void* buffer, size_t length, uint32_t& sectorSize);
int ReadImageStart(std::u16string_view path, void* buffer, size_t length);

}  // namespace qm
