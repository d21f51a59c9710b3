/*
 * Gives ext volumes the recovery-engine interface as stubs: only OpenDisk does real work, opening
 * the disk read-only and keeping the region's bounds. Every other call succeeds with nothing found
 * and empty outputs, except the allocation bitmap, which reports not supported.
 */
#include "engines/ext/fast_ext_recovery.h"

#include "platform/errors.h"

namespace qm {

int CFastExtRecovery::OpenImage(const char16_t*, uint16_t) { return kErrorSuccess; }

int CFastExtRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t) {
    // The old handle is dropped first, so a failed open leaves IsOpen false rather than holding an
    // earlier disk.
    m_disk.Reset();
    const auto path = DiskPath(diskNumber);
    if (!path) return kErrorFileNotFound;
    UniqueFd fd;
    // The error from OpenReadOnly is passed on unchanged, and the stored region is left as it was.
    if (const int rc = OpenReadOnly(*path, fd); rc != 0) return rc;
    m_disk = std::move(fd);
    m_firstSector = firstSector;
    m_sectorCount = sectorCount;
    return kErrorSuccess;
}

int CFastExtRecovery::SetCallbacks(ScanProgressCallback, ItemProgressCallback, void*, int) { return kErrorSuccess; }

int CFastExtRecovery::Scan(const char16_t*) { return kErrorSuccess; }

int CFastExtRecovery::ListFolder(const FoundItem*, int, std::vector<FoundItem>&) { return kErrorSuccess; }

int CFastExtRecovery::CountFiles(const FoundItem*, int, int& count) {
    count = 0;
    return kErrorSuccess;
}

uint64_t CFastExtRecovery::GetItemCount() { return 0; }

int CFastExtRecovery::GetItemPath(const FoundItem*, char16_t* buffer, int capacity) {
    // The terminator is written only when the buffer is non-null and has room; otherwise the
    // buffer is untouched.
    if (buffer != nullptr && capacity > 0) buffer[0] = u'\0';
    return kErrorSuccess;
}

int CFastExtRecovery::Recover(const FoundItem*, const char16_t*, int) { return kErrorSuccess; }

int CFastExtRecovery::NextFreeExtent(uint64_t& offset, uint64_t& length) {
    // The passed-in offset is ignored and overwritten.
    offset = m_sectorCount;
    length = 0;
    return 1;
}

int CFastExtRecovery::SetSearchCallback(SearchProgressCallback, void*) { return kErrorSuccess; }

int CFastExtRecovery::Search(const char16_t*, std::vector<FoundItem>&) { return kErrorSuccess; }

int CFastExtRecovery::LoadAllocationBitmap() { return kErrorNotSupported; }

int CFastExtRecovery::ExtractPreview(const FoundItem*, char16_t* path, uint8_t*, int& byteCount,
                                     PreviewProgressCallback, void*) {
    // A zero byte count means nothing in the buffer counts.
    if (path != nullptr) path[0] = u'\0';
    byteCount = 0;
    return kErrorSuccess;
}

}  // namespace qm
