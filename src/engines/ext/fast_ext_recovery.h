// The engine a quick scan of an ext2/3/4 volume receives: it opens the disk and finds nothing. A
// deep scan of the same volume still carves it (the deep-scan coordinator does not need this engine).
#pragma once

#include <cstdint>
#include <vector>

#include "model/recovery_parse.h"
#include "platform/device.h"

namespace qm {

class CFastExtRecovery : public IFileRecoveryParse {
public:
    CFastExtRecovery() = default;

    int OpenImage(const char16_t* imagePath, uint16_t volumeTag) override;
    // Opens the disk read-only and remembers the region; the volume tag is not kept.
    int OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) override;
    int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                     int weight) override;
    int Scan(const char16_t* logName) override;
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override;
    int CountFiles(const FoundItem* folder, int depth, int& count) override;
    uint64_t GetItemCount() override;
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override;
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override;
    // There is no allocation map: the answer is always "end of region" (offset = sector count, length 0).
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override;
    int SetSearchCallback(SearchProgressCallback callback, void* context) override;
    int Search(const char16_t* pattern, std::vector<FoundItem>& out) override;
    // 50 (not supported): there is no bitmap, and 0 would tell a caller to trust an empty one.
    int LoadAllocationBitmap() override;
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                       PreviewProgressCallback callback, void* context) override;

    bool IsOpen() const { return m_disk.Valid(); }
    uint64_t FirstSector() const { return m_firstSector; }
    uint64_t SectorCount() const { return m_sectorCount; }

private:
    UniqueFd m_disk;
    uint64_t m_firstSector = 0;
    uint64_t m_sectorCount = 0;
};

}  // namespace qm
