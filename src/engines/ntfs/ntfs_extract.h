// Copying an NTFS file back out of the volume: resident content from its MFT record, non-resident
// content run by run, into a recovered file, a preview file or a caller's buffer. Both NTFS engines use
// this; they differ only in how they find a file's run list, which they hand in as `locateRuns`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "formats/ntfs_format.h"
#include "storage/sector_reader.h"

namespace qm {

// Results of the record lookups besides 0 and Win32 codes.
inline constexpr int kNtfsNoFileRecord = -1;       // no "FILE" at the item's location
inline constexpr int kNtfsNoAttribute = -100;      // the record has no such attribute (or no usable list)
inline constexpr int kNtfsNotResident = -101;      // the first $DATA is non-resident, or there is none

// The largest single read, and the work buffer of one extraction.
inline constexpr size_t kExtractBufferBytes = 0x10000;

struct NtfsExtractSource {
    SectorReader* reader = nullptr;
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerRecord = 2;
    uint32_t recordBytes = 1024;
    // Bytes of the volume from its boot sector, 0 when unknown: no file can hold more data than that.
    uint64_t volumeBytes = 0;
    // The runs of the item's first $DATA attribute: 0, a Win32 error, kNtfsNoFileRecord or
    // kNtfsNoAttribute.
    std::function<int(const FoundItem& item, std::vector<DataRun>& runs)> locateRuns;
};

// Reads one FILE record of `source.recordBytes` bytes at `sector` and applies its fixups. 0, a read
// error (30 when nothing arrived), or kNtfsNoFileRecord.
int ReadNtfsRecordAt(const NtfsExtractSource& source, uint64_t sector, std::vector<uint8_t>& record);

// The content of the record's first $DATA attribute (any name) when it is resident: exactly its
// content length (0x10), never the alignment padding after it. kNtfsNoFileRecord, kNtfsNotResident
// (non-resident or no $DATA), 87 when the content would not fit in a record, or a read error.
int ReadResidentData(const NtfsExtractSource& source, uint64_t sector, std::vector<uint8_t>& content);
// The same over a record already in memory (fixups applied).
int ResidentDataOfRecord(std::span<const uint8_t> record, uint32_t recordBytes, std::vector<uint8_t>& content);

// The intact flag of a found file, from the record it was found in (fixups applied): 0 when its
// resident content is empty, or when its first bytes (the resident content, or the first sector of its
// first run, at the item's cluster size and volume start) do not carry the signature its extension
// promises; 1 otherwise, and whenever the content cannot be checked. `runsOf` gives the runs of the
// record's $DATA (the engines differ in following attribute lists).
int CheckNtfsContent(const NtfsExtractSource& source, const FoundItem& item, std::span<const uint8_t> record,
                     const std::function<int(std::vector<DataRun>& runs)>& runsOf);

// Receives the next `count` bytes of the file; returns 0 or an error that ends the copy.
using DeliverFn = std::function<int(const uint8_t* bytes, size_t count)>;
// Called after each delivery with the bytes still to come; a non-zero answer ends the copy.
using CopyProgressFn = std::function<int(uint64_t left)>;

// Copies the first `left` bytes described by `runs` (clusters of `item.clusterBytes` bytes, sectors
// counted from `item.volumeStart`). A sparse run delivers zeros. Reading stops as soon as `left`
// bytes were delivered, so the output holds exactly that many bytes. 0; 87 for a cluster size that
// is not a positive multiple of the sector size or a run outside 64-bit sector numbers; 30 or the read
// error (the sectors that did arrive are delivered first); 38 when the runs end before `left` bytes
// were found; or the first non-zero answer of `deliver` or `progress`.
int CopyNtfsRuns(const NtfsExtractSource& source, const FoundItem& item, std::span<const DataRun> runs, uint64_t left,
                 const DeliverFn& deliver, const CopyProgressFn& progress);

// Writes one found item to `path`: a folder item creates the folder; a file item creates a new file
// (numbered when the name is taken) and copies its content, reporting through `itemProgress` (percent,
// weight 100, error, the path actually written). Only the first `source.volumeBytes` of a file that
// claims more are copied, and the result is then 223; content that ends before the recorded size, or
// a record that no longer describes the file, gives 1392. A positive result is reported once more at
// the end; the partly written file stays.
int ExtractNtfsItem(const NtfsExtractSource& source, const FoundItem& item, const std::u16string& path,
                    ItemProgressCallback itemProgress, void* context);

// The Recover slot of an NTFS engine: a folder item has its tree copied breadth first through the
// engine's own listing, a file item is copied alone; every file is written by ExtractNtfsItem.
int RecoverNtfsItem(IFileRecoveryParse& engine, const NtfsExtractSource& source, const FoundItem* item,
                    const char16_t* destination, int baseDepth, ItemProgressCallback itemProgress, void* context);

// Preview of one item. Audio and video go to "tmp.avi", photos to "tmp.jpg" in the scan-log folder,
// whose path is written to `path` (kPreviewPathCapacity units); anything else fills `buffer` with at
// most `byteCount` bytes and sets `byteCount` to the number copied (0 in file mode). On failure the
// preview file is deleted and `path` is emptied. 87 for a null item; 1392 when the record no longer
// describes the file.
int ExtractNtfsPreview(const NtfsExtractSource& source, const FoundItem* item, char16_t* path, uint8_t* buffer,
                       int& byteCount, PreviewProgressCallback callback, void* context);

}  // namespace qm
