#include "storage/sector_reader.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/text.h"

namespace qm {

uint64_t TotalSectorsOf(uint64_t lengthBytes, const DiskGeometry& geometry) {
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
    m_fd = std::move(fd);
    DiskGeometry geometry;
    if (const int rc = QueryGeometry(m_fd.Get(), geometry); rc != 0) return rc;
    uint64_t length = 0;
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
    m_fd = std::move(fd);
    m_totalSectors = length / kImageSectorSize;
    return kErrorSuccess;
}

int SectorReader::ReadSectors(void* buffer, uint32_t sectorCount, uint64_t firstSector, int sectorSize,
                              uint32_t& sectorsRead) {
    sectorsRead = 0;
    if (!m_fd.Valid() || sectorSize <= 0) return kErrorInvalidParameter;
    if (firstSector > m_totalSectors || sectorCount > m_totalSectors - firstSector) return kErrorInvalidParameter;
    const auto size = static_cast<uint64_t>(sectorSize);
    const uint64_t total = uint64_t{sectorCount} * size;
    const uint64_t offset = firstSector * size;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    int rc = kErrorSuccess;
    while (done < total) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kReadPieceBytes, total - done));
        size_t got = 0;
        const int pieceRc = ReadAt(m_fd.Get(), out + done, piece, offset + done, got);
        done += got;
        if (pieceRc != 0) {
            rc = kErrorReadFault;
            break;
        }
    }
    sectorsRead = static_cast<uint32_t>(done / size);
    return rc;
}

void SectorReader::Close() {
    m_fd.Reset();
    m_totalSectors = 0;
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

int ReadDiskRegionStart(int diskNumber, uint64_t firstSector, void* buffer, size_t length, uint32_t& sectorSize) {
    UniqueFd fd;
    if (const int rc = OpenDisk(diskNumber, fd); rc != 0) return rc;
    DiskGeometry geometry;
    sectorSize = QueryGeometry(fd.Get(), geometry) == 0 ? geometry.bytesPerSector : 512;
    if (firstSector > UINT64_MAX / sectorSize) return kErrorInvalidParameter;
    size_t got = 0;
    const int rc = ReadAt(fd.Get(), buffer, length, firstSector * sectorSize, got);
    return got == length ? kErrorSuccess : (rc != 0 ? rc : kErrorReadFault);
}

int ReadImageStart(std::u16string_view path, void* buffer, size_t length) {
    UniqueFd fd;
    if (const int rc = OpenReadOnly(Utf16ToUtf8(path), fd); rc != 0) return rc;
    size_t got = 0;
    const int rc = ReadAt(fd.Get(), buffer, length, 0, got);
    return got == length ? kErrorSuccess : (rc != 0 ? rc : kErrorReadFault);
}

}  // namespace qm
