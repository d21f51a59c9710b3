/*
 * Opens a disk of the disk table or an image file read-only in a SectorReader, which fixes the
 * sector count at open time and bounds-checks each whole-sector read against it. Reads are split
 * into pieces that go through ReadSourceAt, so simulated unreadable ranges apply to them. The
 * salvaging read wraps ReadSectors in SalvageSectors and skips sectors its log already holds.
 * Close, which each open calls first, empties that log. The free functions open a disk for a
 * single query, or for the first bytes of a region, where only the leading sector has to be
 * readable.
 */
#include "storage/sector_reader.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/text.h"
#include "storage/read_faults.h"

namespace qm {

uint64_t TotalSectorsOf(uint64_t lengthBytes, const DiskGeometry& geometry) {
    // 1,000,000,000 bytes at 512 bytes per sector give 1,953,125 sectors. A sector size of 0, or a
    // length under one sector, gives 0, and then tracks × sectors × cylinders is used instead,
    // unless cylinders is not positive.
    uint64_t total = geometry.bytesPerSector != 0 ? lengthBytes / geometry.bytesPerSector : 0;
    if (total == 0 && geometry.cylinders > 0) {
        total = uint64_t{geometry.tracksPerCylinder} * geometry.sectorsPerTrack *
                static_cast<uint64_t>(geometry.cylinders);
    }
    return total;
}

int SectorReader::OpenPhysicalDisk(int diskNumber) {
    Close();
    const auto path = DiskPath(diskNumber);
    if (!path) return kErrorFileNotFound;
    UniqueFd fd;
    if (const int rc = OpenReadOnly(*path, fd); rc != 0) return rc;
    // The descriptor is kept before the geometry query, so a failed query leaves it open with
    // m_totalSectors still 0 from Close.
    m_fd = std::move(fd);
    DiskGeometry geometry;
    if (const int rc = QueryGeometry(m_fd.Get(), geometry); rc != 0) return rc;
    uint64_t length = 0;
    // A length that cannot be queried counts as 0, which makes TotalSectorsOf fall back to the
    // geometry.
    if (QueryLength(m_fd.Get(), length) != 0) length = 0;
    m_totalSectors = TotalSectorsOf(length, geometry);
    return kErrorSuccess;
}

int SectorReader::OpenImageFile(std::u16string_view path) {
    Close();
    UniqueFd fd;
    if (const int rc = OpenReadOnly(Utf16ToUtf8(path), fd); rc != 0) return rc;
    uint64_t length = 0;
    if (const int rc = QueryLength(fd.Get(), length); rc != 0) return rc;
    // Here the descriptor is kept only once the length is known. Division drops a trailing partial
    // sector: 1,025 bytes give 2 sectors.
    m_fd = std::move(fd);
    m_totalSectors = length / kImageSectorSize;
    return kErrorSuccess;
}

int SectorReader::ReadSectors(void* buffer, uint32_t sectorCount, uint64_t firstSector, int sectorSize,
                              uint32_t& sectorsRead) {
    sectorsRead = 0;
    if (!m_fd.Valid() || sectorSize <= 0) return kErrorInvalidParameter;
    // Written as a subtraction so firstSector + sectorCount cannot wrap. A run ending exactly at
    // the last sector passes, and so does an empty run at m_totalSectors.
    if (firstSector > m_totalSectors || sectorCount > m_totalSectors - firstSector) return kErrorInvalidParameter;
    const auto size = static_cast<uint64_t>(sectorSize);
    const uint64_t total = uint64_t{sectorCount} * size;
    const uint64_t offset = firstSector * size;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    int rc = kErrorSuccess;
    while (done < total) {
        // 300 sectors of 512 bytes are 153,600 bytes, read as 65,536, 65,536 and 22,528.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kReadPieceBytes, total - done));
        size_t got = 0;
        const int pieceRc = ReadSourceAt(m_fd.Get(), out + done, piece, offset + done, got);
        done += got;
        if (pieceRc != 0) {
            // Any failing piece reports kErrorReadFault, not its own code, and the bytes it
            // delivered still count toward done.
            rc = kErrorReadFault;
            break;
        }
    }
    // Only whole sectors count: 70,000 bytes at 512 per sector give 136.
    sectorsRead = static_cast<uint32_t>(done / size);
    return rc;
}

int SectorReader::ReadSectorsSalvaging(void* buffer, uint32_t sectorCount, uint64_t firstSector, int sectorSize,
                                       uint32_t& unreadable) {
    unreadable = 0;
    if (!m_fd.Valid() || sectorSize <= 0) return kErrorInvalidParameter;
    if (firstSector > m_totalSectors || sectorCount > m_totalSectors - firstSector) return kErrorInvalidParameter;
    const SectorReadFn read = [&](uint8_t* out, uint32_t count, uint64_t first, uint32_t& got) {
        // Sectors already found unreadable are not tried again: on a failing disk every attempt can
        // take seconds, and the halving reads the good sectors around them anyway.
        if (m_unreadable.Overlaps(first, count)) {
            got = 0;
            return kErrorReadFault;
        }
        return ReadSectors(out, count, first, sectorSize, got);
    };
    // m_unreadable persists across runs, so a later run over the same area returns zeros for
    // sectors logged earlier without reading them again.
    return SalvageSectors(read, static_cast<uint8_t*>(buffer), sectorCount, firstSector,
                          static_cast<uint32_t>(sectorSize), m_unreadable, unreadable);
}

void SectorReader::Close() {
    m_fd.Reset();
    m_totalSectors = 0;
    // A reopened reader starts with no sectors logged as unreadable.
    m_unreadable.Clear();
}

namespace {

int OpenDisk(int diskNumber, UniqueFd& fd, std::string* pathOut = nullptr) {
    const auto path = DiskPath(diskNumber);
    if (!path) return kErrorFileNotFound;
    if (pathOut != nullptr) *pathOut = *path;
    return OpenReadOnly(*path, fd);
}

}  // namespace

int IsRemovableDisk(int diskNumber) {
    const auto path = DiskPath(diskNumber);
    if (!path) return 0;
    UniqueFd fd;
    if (OpenReadOnly(*path, fd) != 0) return 0;
    // The descriptor only confirms the disk can be opened. 0 is returned for a fixed disk and also
    // for one that is missing or cannot be opened.
    return IsRemovableDevice(*path) ? 1 : 0;
}

int GetDiskLength(int diskNumber, uint64_t& bytes) {
    UniqueFd fd;
    if (const int rc = OpenDisk(diskNumber, fd); rc != 0) return rc;
    return QueryLength(fd.Get(), bytes);
}

int GetDiskSectorSize(int diskNumber, uint32_t& sectorSize) {
    UniqueFd fd;
    if (const int rc = OpenDisk(diskNumber, fd); rc != 0) return rc;
    DiskGeometry geometry;
    // A failed geometry query falls back to 512 and still returns success.
    sectorSize = QueryGeometry(fd.Get(), geometry) == 0 ? geometry.bytesPerSector : 512;
    return kErrorSuccess;
}

int GetVolumeFreeBytes(int diskNumber, uint64_t firstSector, uint64_t& freeBytes) {
    freeBytes = 0;
    std::string path;
    UniqueFd fd;
    if (const int rc = OpenDisk(diskNumber, fd, &path); rc != 0) return rc;
    DiskGeometry geometry;
    const uint32_t sectorSize = QueryGeometry(fd.Get(), geometry) == 0 ? geometry.bytesPerSector : 512;
    return RegionFreeBytes(path, firstSector, sectorSize, freeBytes);
}

namespace {

// `length` bytes from `offset` for a boot sector and what follows it. Only the first `unit` bytes (the
// boot sector) must be readable: unreadable units after it read as zeros, so a bad sector in the
// reserved area or the first FAT sectors does not hide the volume. A source shorter than `length`
// is still a failure.
int ReadRegionStart(int fd, void* buffer, size_t length, uint64_t offset, size_t unit) {
    size_t got = 0;
    const int rc = ReadSourceAt(fd, buffer, length, offset, got);
    if (got == length) return kErrorSuccess;
    uint64_t sourceBytes = 0;
    // A request that reaches past the source's end fails outright instead of being zero-padded. If
    // the length cannot be queried, the request is treated as within bounds.
    const bool pastTheEnd = QueryLength(fd, sourceBytes) == kErrorSuccess &&
                            (offset > sourceBytes || length > sourceBytes - offset);
    // Without a unit there is nothing to split by, and a source failure would fail every smaller
    // read too.
    if (pastTheEnd || unit == 0 || IsSourceFailure(rc)) return rc != 0 ? rc : kErrorReadFault;
    auto* out = static_cast<uint8_t*>(buffer);
    // One bad sector fails a whole request: the boot sector is asked for alone, then each unit after it.
    if (got < unit) {
        const size_t n = std::min(unit, length);
        const int bootRc = ReadSourceAt(fd, out, n, offset, got);
        if (got < n) return bootRc != 0 ? bootRc : kErrorReadFault;
    }
    // Reading resumes at the unit holding the first missing byte, rounded down, so a partly
    // delivered unit is read again whole. Example: with 512-byte units, a 4,096-byte request and
    // 1,300 bytes arrived, reads go on at 1,024, then 1,536, up to 3,584.
    for (size_t at = got / unit * unit; at < length; at += unit) {
        const size_t n = std::min(unit, length - at);
        size_t pieceGot = 0;
        const int pieceRc = ReadSourceAt(fd, out + at, n, offset + at, pieceGot);
        if (pieceGot == n) continue;
        if (IsSourceFailure(pieceRc)) return pieceRc;
        // A unit that fails short of a source failure is zeroed whole, including any bytes that
        // did arrive in it.
        std::fill(out + at, out + at + n, uint8_t{0});
    }
    return kErrorSuccess;
}

}  // namespace

int ReadDiskRegionStart(int diskNumber, uint64_t firstSector, void* buffer, size_t length, uint32_t& sectorSize) {
    UniqueFd fd;
    if (const int rc = OpenDisk(diskNumber, fd); rc != 0) return rc;
    DiskGeometry geometry;
    sectorSize = QueryGeometry(fd.Get(), geometry) == 0 ? geometry.bytesPerSector : 512;
    // This rejects a sector size of 0 and any firstSector whose byte offset would overflow; at
    // 4,096-byte sectors, firstSector may be at most UINT64_MAX / 4,096. sectorSize is still
    // written on this path.
    if (sectorSize == 0 || firstSector > UINT64_MAX / sectorSize) return kErrorInvalidParameter;
    return ReadRegionStart(fd.Get(), buffer, length, firstSector * sectorSize, sectorSize);
}

int ReadImageStart(std::u16string_view path, void* buffer, size_t length) {
    UniqueFd fd;
    if (const int rc = OpenReadOnly(Utf16ToUtf8(path), fd); rc != 0) return rc;
    return ReadRegionStart(fd.Get(), buffer, length, 0, kImageSectorSize);
}

}  // namespace qm
