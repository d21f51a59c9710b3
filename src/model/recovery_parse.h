// The one interface every recovery engine implements, with its callbacks and cancel code.
#pragma once

#include <cstdint>
#include <vector>

#include "model/found_item.h"

namespace qm {

inline constexpr int RECOVERY_CANCELLED = -9527;

// Each callback gets the caller's context first and returns 0 to go on.
using ScanProgressCallback = int (*)(void* context, int percent, int weight, int secondsLeft, uint64_t sectorsDone,
                                     uint64_t sectorsTotal, uint64_t itemsFound);
using ItemProgressCallback = int (*)(void* context, int percent, int weight, int errorCode,
                                     const char16_t* destinationPath);
using SearchProgressCallback = int (*)(void* context, int percent, int reserved);
using PreviewProgressCallback = int (*)(void* context, int percent, int resultCode);

// Capacity, in UTF-16 units, of the preview path buffer.
inline constexpr int kPreviewPathCapacity = 260;

class IFileRecoveryParse {
public:
    virtual int OpenImage(const char16_t* imagePath, uint16_t volumeTag) = 0;
    virtual int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) = 0;
    virtual int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                             int weight) = 0;
    // A null log name scans afresh; a name reopens that scan log without scanning.
    virtual int Scan(const char16_t* logName) = 0;
    virtual int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) = 0;
    virtual int CountFiles(const FoundItem* folder, int depth, int& count) = 0;
    virtual uint64_t GetItemCount() = 0;
    virtual int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) = 0;
    virtual int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) = 0;
    virtual int NextFreeExtent(uint64_t& offset, uint64_t& length) = 0;
    virtual int SetSearchCallback(SearchProgressCallback callback, void* context) = 0;
    virtual int Search(const char16_t* pattern, std::vector<FoundItem>& out) = 0;
    virtual int LoadAllocationBitmap() = 0;
    virtual int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                               PreviewProgressCallback callback, void* context) = 0;
    // Sectors that stayed unreadable since the volume was opened: skipped by scans, written as zeros by
    // recovery. Callers report the number after a scan, and its growth during a recovery marks the
    // file as incomplete.
    virtual uint64_t UnreadableSectorCount() const { return 0; }
    virtual ~IFileRecoveryParse() = default;

protected:
    IFileRecoveryParse() = default;
    IFileRecoveryParse(const IFileRecoveryParse&) = default;
    IFileRecoveryParse& operator=(const IFileRecoveryParse&) = default;
};

// Separator count of a path: its "\" and "/" characters, not counting its last character. Recover
// derives tree depths from it, and callers compute base depths with it.
int SeparatorCount(std::u16string_view path);

}  // namespace qm
