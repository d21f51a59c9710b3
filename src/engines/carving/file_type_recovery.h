// The carving engine: finds files by their content alone. It never walks a volume itself; the deep-scan
// coordinator offers it every sector that no file-system test claimed, in ascending order, and
// TryCarveAt records a file wherever a known header starts, measured by the type's length rule. Carved
// files lie at the root, named "<first sector>.<extension>", and are read back as one contiguous run of
// sectors from their first sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/store_backed_recovery.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "signatures/file_types.h"
#include "storage/sector_reader.h"

namespace qm {

// Origin code of a carved FoundItem.
inline constexpr int32_t kCarvedOrigin = kOriginCarving;
// Scan-log name prefix of this engine.
inline constexpr std::string_view kCarvingLogPrefix = "File_Type_";

class CFileTypeRecovery final : public CStoreBackedRecovery {
public:
    CFileTypeRecovery();
    ~CFileTypeRecovery() override;
    CFileTypeRecovery(const CFileTypeRecovery&) = delete;
    CFileTypeRecovery& operator=(const CFileTypeRecovery&) = delete;

    // Both opens start a fresh store (earlier carved files disappear from this engine) with a new
    // "File_Type_" log. The image's region is the whole file in 512-byte sectors; the disk's region is
    // [firstSector, firstSector + sectorCount) at the disk's sector size.
    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;

    // The opens used by the deep-scan coordinator, which names the log itself: a null or empty name
    // starts a fresh log, an existing name is reopened (a resumed scan). The region is the whole disk
    // or image until SetRegion narrows it.
    int OpenDeepScanDisk(const char16_t* logName, uint16_t volumeTag, int diskNumber, int sectorSize);
    int OpenDeepScanImage(const char16_t* logName, uint16_t volumeTag, const char16_t* imagePath, int sectorSize);

    // Absolute sectors of the scanned region. No carved file reaches past its end; a count of 0 means
    // "up to the end of the sector source".
    void SetRegion(uint64_t firstSector, uint64_t sectorCount);

    // Keeps the values and hands them to the carving state; always 0.
    int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                     int weight) override;
    // Carving has no walk of its own: 0, nothing done.
    int Scan(const char16_t* logName) override;
    // Only the root holds carved files: a non-null folder lists nothing and counts 0.
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override;
    int CountFiles(const FoundItem* folder, int depth, int& count) override;
    // Carved files have no folder path: 0, an empty text.
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override;
    // Writes exactly the item's size from its first sector onward to `destination` (its folder is
    // created; a name that is taken moves to a numbered one, nothing existing is written over). An
    // unreadable sector is written as zeros and the copy goes on; the result is then 30, as it is when
    // the sectors run past the source's end. A size that reaches past the region is cut there and
    // answered with 223. 0, 87 for a null item, 30, 223, a Win32 error, or RECOVERY_CANCELLED.
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int LoadAllocationBitmap() override;
    // Audio and video into "tmp.avi", photos into "tmp.jpg" (path returned in `path`), anything else
    // into `buffer`, at most `byteCount` bytes (`byteCount` becomes the number copied).
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;

    // Identifies the type that starts in `sector` (absolute number `sectorNumber`) and measures it.
    // 0 with name "<sector>.<ext>", type id and length in bytes; 87 when nothing carvable starts
    // there; RECOVERY_CANCELLED when the progress callback cancelled during the measurement.
    int MeasureCarvedFile(const uint8_t* sector, size_t byteCount, uint64_t sectorNumber, uint64_t progressBase,
                          uint64_t progressTotal, int secondsLeft, uint64_t foundCount, SectorReader* source,
                          int sectorSize, std::string& name, FileTypeId& typeId, uint64_t& length);

    // One sector of the sweep. The caller sets `sectorsToSkip` to 1 before the call. 0 when a file was
    // recorded (`sectorsToSkip` then says where the sweep resumes and `foundCount` grew by one), 87
    // when nothing carvable starts here (step one sector), RECOVERY_CANCELLED to stop the sweep (no
    // item recorded). Types whose length comes from a header field (wav, avi, wmv, swf, bmp, ico) keep
    // a step of 1 so files embedded in them are found too.
    int TryCarveAt(const uint8_t* sector, size_t byteCount, uint64_t sectorNumber, uint64_t progressBase,
                   uint64_t progressTotal, int secondsLeft, SectorReader* source, int sectorSize,
                   uint64_t& sectorsToSkip, uint64_t& foundCount);

    int SectorSize() const { return m_sectorSize; }
    uint64_t RegionStart() const { return m_regionStart; }
    uint64_t RegionLength() const { return m_regionLength; }
    SectorReader& Reader() { return m_reader; }

protected:
    int32_t RootFolderIdentifier() const override { return 0; }

private:
    int OpenSource(bool image, const char16_t* imagePath, int diskNumber);
    uint64_t BoundedSize(const FoundItem& item) const;

    uint16_t m_volumeTag = 0;
    uint64_t m_regionStart = 0;
    uint64_t m_regionLength = 0;
    uint64_t m_regionStartByte = 0;
    uint64_t m_regionEndByte = 0;  // byte after the region; 0 when unknown
    int m_sectorSize = 512;
    SectorReader m_reader;
};

}  // namespace qm
