#include "engines/carving/file_type_recovery.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engines/carving/carve_reading.h"
#include "engines/carving/carved_length.h"
#include "engines/preview_target.h"
#include "engines/recovery_output.h"
#include "platform/errors.h"
#include "signatures/carve_state.h"

namespace qm {
namespace {

// The types whose length is a size field of their header: files embedded in them (a JPEG frame in
// an AVI, say) are still carved, so the sweep goes on with the next sector.
bool StepsOneSector(FileTypeId id) {
    return id == FILE_TYPE_WAV || id == FILE_TYPE_AVI || id == FILE_TYPE_WMV || id == FILE_TYPE_SWF ||
           id == FILE_TYPE_BMP || id == FILE_TYPE_ICO;
}

constexpr size_t kCopyBufferBytes = 0x10000;

// Copies `amount` bytes of a carved file, one contiguous run from its first sector, handing each piece
// to `put(bytes, count)`; a non-zero answer from it ends the copy. An unreadable sector is written as zeros and the copy goes on, so the rest of the file
// still arrives; the result is then 30. A run that passes the end of the source ends the copy with 30.
// `progress(done)` is called after every piece; a non-zero answer ends the copy and is returned.
template <class Put, class Progress>
int CopyRun(SectorReader& reader, int sectorSize, uint64_t firstSector, uint64_t amount, Put&& put,
            Progress&& progress) {
    if (sectorSize <= 0 || static_cast<size_t>(sectorSize) > kCopyBufferBytes) return kErrorInvalidParameter;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kCopyBufferBytes);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    const auto size = static_cast<uint64_t>(sectorSize);
    const uint64_t perRead = kCopyBufferBytes / size;
    int result = kErrorSuccess;
    uint64_t sector = firstSector;
    uint64_t remaining = amount;
    while (remaining > 0) {
        const uint64_t wanted = std::min(perRead, (remaining + size - 1) / size);
        uint32_t got = 0;
        int rc = reader.ReadSectors(buffer.data(), static_cast<uint32_t>(wanted), sector, sectorSize, got);
        if (got == 0) {
            if (rc == kErrorInvalidParameter) {
                // Past the end of the source, or a shorter run still fits: try one sector.
                rc = reader.ReadSectors(buffer.data(), 1, sector, sectorSize, got);
                if (got == 0 && rc == kErrorInvalidParameter) return kErrorReadFault;
            }
            if (got == 0) {
                // A bad sector: keep its place with zeros.
                std::memset(buffer.data(), 0, size);
                got = 1;
                result = kErrorReadFault;
            }
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t{got} * size, remaining));
        if (const int w = put(buffer.data(), n); w != kErrorSuccess) return w;
        remaining -= n;
        sector += got;
        if (const int answer = progress(amount - remaining); answer != 0) return answer;
    }
    return result;
}

}  // namespace

CFileTypeRecovery::CFileTypeRecovery() {
    // The scratch is the process's one carving buffer; a failure shows as an unusable state later.
    EnsureCarveScratch();
}

CFileTypeRecovery::~CFileTypeRecovery() = default;

int CFileTypeRecovery::OpenSource(bool image, const char16_t* imagePath, int diskNumber) {
    if (image) {
        if (imagePath == nullptr || imagePath[0] == u'\0') return kErrorInvalidParameter;
        return m_reader.OpenImageFile(imagePath);
    }
    return m_reader.OpenPhysicalDisk(diskNumber);
}

int CFileTypeRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    DropStore();
    m_volumeTag = volumeTag;
    // The store is made only once the image opened, so a failed open leaves no empty log behind.
    if (const int rc = OpenSource(true, imagePath, 0); rc != kErrorSuccess) return rc;
    m_sectorSize = static_cast<int>(kImageSectorSize);
    SetRegion(0, m_reader.TotalSectors());
    return StartStore(nullptr, kCarvingLogPrefix, 0);
}

int CFileTypeRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) {
    DropStore();
    m_volumeTag = volumeTag;
    if (const int rc = OpenSource(false, nullptr, diskNumber); rc != kErrorSuccess) return rc;
    uint32_t sectorSize = 512;
    if (GetDiskSectorSize(diskNumber, sectorSize) != kErrorSuccess || sectorSize == 0) sectorSize = 512;
    m_sectorSize = static_cast<int>(sectorSize);
    // A region that reaches past the disk ends with the disk.
    const uint64_t total = m_reader.TotalSectors();
    const uint64_t first = std::min(firstSector, total);
    SetRegion(first, std::min(sectorCount, total - first));
    return StartStore(nullptr, kCarvingLogPrefix, static_cast<int64_t>(firstSector));
}

int CFileTypeRecovery::OpenDeepScanDisk(const char16_t* logName, uint16_t volumeTag, int diskNumber, int sectorSize) {
    DropStore();
    m_volumeTag = volumeTag;
    m_sectorSize = sectorSize > 0 ? sectorSize : 512;
    if (const int rc = OpenSource(false, nullptr, diskNumber); rc != kErrorSuccess) return rc;
    SetRegion(0, m_reader.TotalSectors());
    const bool named = logName != nullptr && logName[0] != u'\0';
    return StartStore(named ? logName : nullptr, kCarvingLogPrefix, 0);
}

int CFileTypeRecovery::OpenDeepScanImage(const char16_t* logName, uint16_t volumeTag, const char16_t* imagePath,
                                         int sectorSize) {
    DropStore();
    m_volumeTag = volumeTag;
    m_sectorSize = sectorSize > 0 ? sectorSize : 512;
    if (const int rc = OpenSource(true, imagePath, 0); rc != kErrorSuccess) return rc;
    // The reader counts an image in 512-byte units; the region is counted in the scan's sectors.
    SetRegion(0, m_reader.TotalSectors() * kImageSectorSize / static_cast<uint64_t>(m_sectorSize));
    const bool named = logName != nullptr && logName[0] != u'\0';
    return StartStore(named ? logName : nullptr, kCarvingLogPrefix, 0);
}

void CFileTypeRecovery::SetRegion(uint64_t firstSector, uint64_t sectorCount) {
    m_regionStart = firstSector;
    m_regionLength = sectorCount;
    const auto size = static_cast<uint64_t>(m_sectorSize);
    m_regionStartByte = firstSector <= UINT64_MAX / size ? firstSector * size : 0;
    m_regionEndByte = sectorCount == 0 || firstSector > UINT64_MAX / size - sectorCount
                          ? 0
                          : (firstSector + sectorCount) * size;
}

int CFileTypeRecovery::SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress,
                                    void* context, int weight) {
    CStoreBackedRecovery::SetCallbacks(scanProgress, itemProgress, context, weight);
    CarveState& state = GetCarveState();
    state.scanProgress = scanProgress;
    state.itemProgress = itemProgress;
    state.callbackContext = context;
    state.weight = weight;
    return kErrorSuccess;
}

int CFileTypeRecovery::Scan(const char16_t*) {
    return kErrorSuccess;
}

int CFileTypeRecovery::ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) {
    if (folder != nullptr) return kErrorSuccess;
    return CStoreBackedRecovery::ListFolder(nullptr, depth, out);
}

int CFileTypeRecovery::CountFiles(const FoundItem* folder, int depth, int& count) {
    count = 0;
    if (folder != nullptr) return kErrorSuccess;
    return CStoreBackedRecovery::CountFiles(nullptr, depth, count);
}

int CFileTypeRecovery::GetItemPath(const FoundItem*, char16_t* buffer, int capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = u'\0';
    return kErrorSuccess;
}

int CFileTypeRecovery::NextFreeExtent(uint64_t&, uint64_t& length) {
    length = 0;
    return kErrorSuccess;
}

int CFileTypeRecovery::LoadAllocationBitmap() {
    // Carving keeps no allocation map; 0 would tell a caller that one was loaded.
    return kErrorNotSupported;
}

int CFileTypeRecovery::MeasureCarvedFile(const uint8_t* sector, size_t byteCount, uint64_t sectorNumber,
                                         uint64_t progressBase, uint64_t progressTotal, int secondsLeft,
                                         uint64_t foundCount, SectorReader* source, int sectorSize,
                                         std::string& name, FileTypeId& typeId, uint64_t& length) {
    name.clear();
    typeId = FILE_TYPE_NONE;
    length = 0;
    if (sector == nullptr || byteCount == 0 || sectorSize <= 0) return kErrorInvalidParameter;
    if (const int rc = EnsureCarveScratch(); rc != kErrorSuccess) return rc;
    CarveState& state = GetCarveState();
    state.sectorSize = sectorSize;
    state.candidateStart = sectorNumber;
    state.cursor = sectorNumber;
    state.source = source;
    state.progressBase = progressBase;
    state.progressTotal = progressTotal;
    state.secondsLeft = secondsLeft;
    state.foundCount = foundCount;
    state.regionEnd = m_regionEndByte / static_cast<uint64_t>(sectorSize);
    // A sector outside the region holds nothing of it.
    if (state.regionEnd != 0 && sectorNumber >= state.regionEnd) return kErrorInvalidParameter;
    if (sectorNumber < m_regionStartByte / static_cast<uint64_t>(sectorSize)) return kErrorInvalidParameter;

    size_t row = kFileTypeRowCount;
    const FileTypeId id = IdentifyFileTypeRow(ByteSpan(sector, byteCount), row);
    state.tsContinuation = 1;
    state.mtsContinuation = 0;
    if (id == FILE_TYPE_NONE || row >= kFileTypeRowCount || !FileTypeTable()[row].hasLengthRule)
        return kErrorInvalidParameter;
    if (id != FILE_TYPE_TS) state.tsContinuation = 0;
    if (id == FILE_TYPE_MTS) state.mtsContinuation = 1;

    name = std::to_string(static_cast<long long>(sectorNumber)) + "." + std::string(CarvedExtension(id));
    typeId = id;
    state.lastCallbackAnswer = 0;
    length = MeasureCarvedLength(id, sector, byteCount);
    // Nothing is recorded past the region: a size field or a chain may claim more than exists.
    if (state.regionEnd != 0) {
        const uint64_t inRegion = state.regionEnd > sectorNumber ? state.regionEnd - sectorNumber : 0;
        const uint64_t sizeBytes = static_cast<uint64_t>(sectorSize);
        if (inRegion <= UINT64_MAX / sizeBytes) length = std::min(length, inRegion * sizeBytes);
    }
    return state.lastCallbackAnswer == RECOVERY_CANCELLED ? RECOVERY_CANCELLED : kErrorSuccess;
}

int CFileTypeRecovery::TryCarveAt(const uint8_t* sector, size_t byteCount, uint64_t sectorNumber,
                                  uint64_t progressBase, uint64_t progressTotal, int secondsLeft,
                                  SectorReader* source, int sectorSize, uint64_t& sectorsToSkip,
                                  uint64_t& foundCount) {
    if (sectorSize <= 0) return kErrorInvalidParameter;
    m_sectorSize = sectorSize;
    if (!m_store) return kErrorInvalidParameter;
    std::string name;
    FileTypeId typeId = FILE_TYPE_NONE;
    uint64_t length = 0;
    const int rc = MeasureCarvedFile(sector, byteCount, sectorNumber, progressBase, progressTotal, secondsLeft,
                                     foundCount, source, sectorSize, name, typeId, length);
    if (rc != kErrorSuccess) return rc;

    FoundItem* record = m_store->AppendRecord();
    if (record == nullptr) return kErrorNotEnoughMemory;
    record->volumeTag = m_volumeTag;
    record->origin = kOriginCarving;
    record->isFolder = 0;
    record->intact = 1;
    record->recordNumber = static_cast<int32_t>(m_store->GetCount());
    record->identifier = 0;
    record->clusterBytes = -1;
    record->size = length;
    record->dataStart = 0;
    record->location = sectorNumber;
    record->SetName(name);
    m_store->AddToFolder(0, 0, record->recordNumber, 0, nullptr);

    if (!StepsOneSector(typeId)) {
        const auto size = static_cast<uint64_t>(sectorSize);
        sectorsToSkip = std::max<uint64_t>(1, length / size + (length % size != 0 ? 1 : 0));
    }
    ++foundCount;
    return kErrorSuccess;
}

uint64_t CFileTypeRecovery::BoundedSize(const FoundItem& item) const {
    // A size read back from a scan log is trusted no further than the region it was carved from.
    if (m_regionEndByte == 0 || m_sectorSize <= 0) return item.size;
    const auto size = static_cast<uint64_t>(m_sectorSize);
    if (item.location > m_regionEndByte / size) return 0;
    // Packed fields are read into values: std::min takes references, which a packed field cannot bind.
    const uint64_t itemSize = item.size;
    return std::min(itemSize, m_regionEndByte - item.location * size);
}

int CFileTypeRecovery::Recover(const FoundItem* item, const char16_t* destination, int) {
    if (item == nullptr || destination == nullptr || destination[0] == u'\0') return kErrorInvalidParameter;
    const ItemProgressCallback callback = m_itemProgress;
    void* const context = m_context;
    const CopyItemFn copy = [&](const FoundItem& file, const std::u16string& path) {
        const uint64_t size = BoundedSize(file);
        OutputFile out;
        int result = out.Create(path, size);
        // A taken name moves to a numbered one; the progress names the file actually written.
        const std::u16string& shown = out.Path();
        const auto report = [&](int percent, int code) {
            return callback != nullptr ? callback(context, percent, 100, code, shown.c_str()) : 0;
        };
        if (result == kErrorSuccess) {
            result = CopyRun(
                m_reader, m_sectorSize, file.location, size,
                [&out](const uint8_t* bytes, size_t count) { return out.Write(bytes, count); },
                [&](uint64_t done) { return report(ProgressPercent(done, size), kErrorSuccess); });
            if (result == kErrorSuccess && size == 0) result = report(100, kErrorSuccess);
            if (const int rc = out.Close(); rc != kErrorSuccess && result == kErrorSuccess) result = rc;
            if (result == kErrorSuccess && size < file.size) result = kErrorFileTooLarge;
        }
        if (result > 0) report(100, result);
        return result;
    };
    return RecoverFileItem(*item, std::u16string_view(destination), copy);
}

int CFileTypeRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                                      PreviewProgressCallback callback, void* context) {
    if (item == nullptr) return kErrorInvalidParameter;
    PreviewTarget target(path, buffer, byteCount, callback, context);
    if (const int rc = target.Open(item->Name(), BoundedSize(*item)); rc != kErrorSuccess) return rc;
    const uint64_t amount = target.Amount();
    const int result = CopyRun(
        m_reader, m_sectorSize, item->location, amount,
        [&target](const uint8_t* bytes, size_t count) { return target.Put(bytes, count); },
        [&](uint64_t done) { return target.Report(ProgressPercent(done, amount), kErrorSuccess); });
    return target.Finish(result);
}

}  // namespace qm
