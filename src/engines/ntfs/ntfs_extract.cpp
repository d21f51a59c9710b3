/*
 * Copies an NTFS file's content out of a volume, either from a resident $DATA in its MFT record or
 * from its clusters run by run. Extraction and preview follow the same path. ReadResidentData is
 * tried first; on kNtfsNotResident the source's locateRuns supplies the run list, and CopyNtfsRuns
 * streams it into a deliver callback. Negative lookup codes left at the end are turned into
 * kErrorFileCorrupt. CheckNtfsContent sets a found item's intact flag by checking its first bytes
 * against its extension's signature. RecoverNtfsItem routes folders and single files through the
 * shared recovery helpers, with ExtractNtfsItem as the copy step.
 */
#include "engines/ntfs/ntfs_extract.h"

#include <algorithm>
#include <limits>
#include <new>

#include "signatures/file_types.h"
#include "model/categories.h"
#include "engines/preview_target.h"
#include "engines/recovery_output.h"
#include "platform/checked_math.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
int ReadNtfsRecordAt(const NtfsExtractSource& source, uint64_t sector, std::vector<uint8_t>& record) {
    // The record must be a whole number of sectors: 1024 bytes at 512 per sector are read as 2
    // sectors.
    if (source.reader == nullptr || source.bytesPerSector == 0 || source.recordBytes == 0 ||
        source.recordBytes % source.bytesPerSector != 0) {
        return kErrorInvalidParameter;
    }
    record.assign(source.recordBytes, 0);
    const uint32_t sectors = source.recordBytes / source.bytesPerSector;
    uint32_t got = 0;
    const int rc = source.reader->ReadSectors(record.data(), sectors, sector, static_cast<int>(source.bytesPerSector), got);
    if (rc != kErrorSuccess) return rc;
    // A read that succeeds but returns fewer sectors counts as a fault, so a part-filled record is
    // never parsed.
    if (got != sectors) return kErrorReadFault;
    NtfsRecordHeader header;
    // The header is checked before fixups are applied, so a slot without a record comes back as
    // kNtfsNoFileRecord untouched.
    if (!ReadNtfsRecordHeader(record, header)) return kNtfsNoFileRecord;
    ApplyFixups(record, source.sectorsPerRecord, source.bytesPerSector);
    return kErrorSuccess;
}

int ResidentDataOfRecord(std::span<const uint8_t> record, uint32_t recordBytes, std::vector<uint8_t>& content) {
    content.clear();
    NtfsAttribute attribute;
    // A missing $DATA also gives kNtfsNotResident, so callers fall through to locateRuns, which
    // then reports it.
    if (!FindAttribute(record, recordBytes, kNtfsAttrData, attribute)) return kNtfsNotResident;
    NtfsDataAttribute data;
    if (!DecodeDataAttribute(attribute, data) || data.nonResident) return kNtfsNotResident;
    // Attribute length minus content offset counts the padding to the 8-byte boundary; the content
    // length field (0x10) is the file's true length.
    if (data.residentContent.size() >= recordBytes) return kErrorInvalidParameter;
    // Example: 24 bytes of content, padded to 8-byte alignment, with a content length of 19, give
    // 19 bytes.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(data.size, data.residentContent.size()));
    content.assign(data.residentContent.begin(), data.residentContent.begin() + static_cast<std::ptrdiff_t>(length));
    return kErrorSuccess;
}

int ReadResidentData(const NtfsExtractSource& source, uint64_t sector, std::vector<uint8_t>& content) {
    content.clear();
    std::vector<uint8_t> record;
    if (const int rc = ReadNtfsRecordAt(source, sector, record); rc != kErrorSuccess) return rc;
    return ResidentDataOfRecord(record, source.recordBytes, content);
}

int CheckNtfsContent(const NtfsExtractSource& source, const FoundItem& item, std::span<const uint8_t> record,
                     const std::function<int(std::vector<DataRun>& runs)>& runsOf) {
    // Returns 1 means the item counts as intact; every case that cannot be checked lands here or
    // below with 1.
    if (source.reader == nullptr || source.bytesPerSector == 0) return 1;
    const std::string extension = ExtensionOf(item.Name());
    const int bps = static_cast<int>(source.bytesPerSector);
    std::vector<uint8_t> content;
    const int rc = ResidentDataOfRecord(record, source.recordBytes, content);
    if (rc == kErrorSuccess) {
        // An empty resident file is marked not intact, even when no extension is known.
        if (content.empty()) return 0;
        if (extension.empty()) return 1;
        return CheckFileHeader(ByteSpan(content), extension, source.reader, bps, 0) == 0 ? 0 : 1;
    }
    // Any other lookup error, an unknown extension, no run source or no cluster size leaves the
    // item as intact.
    if (rc != kNtfsNotResident || extension.empty() || !runsOf || item.clusterBytes <= 0) return 1;
    std::vector<DataRun> runs;
    if (runsOf(runs) != kErrorSuccess || runs.empty()) return 1;
    const DataRun& first = runs.front();
    // A first run at cluster 0 (or sparse) has no data of its own to judge.
    if (first.sparse || first.delta <= 0) return 1;
    uint64_t sector = 0;
    // The first run's delta counts from cluster 0, so it is an absolute cluster. Example: cluster
    // 1000 with 4096-byte clusters and 512-byte sectors is sector 8000, plus volumeStart.
    if (!MulU64(static_cast<uint64_t>(first.delta), static_cast<uint64_t>(item.clusterBytes), sector)) return 1;
    sector /= source.bytesPerSector;
    if (!AddU64(sector, item.volumeStart, sector)) return 1;
    std::vector<uint8_t> bytes(source.bytesPerSector, 0);
    uint32_t got = 0;
    // The return code is not used; only one full sector arriving allows the check.
    source.reader->ReadSectors(bytes.data(), 1, sector, bps, got);
    if (got != 1) return 1;
    return CheckFileHeader(ByteSpan(bytes), extension, source.reader, bps, sector) == 0 ? 0 : 1;
}

int CopyNtfsRuns(const NtfsExtractSource& source, const FoundItem& item, std::span<const DataRun> runs, uint64_t left,
                 const DeliverFn& deliver, const CopyProgressFn& progress) {
    // Nothing is checked or allocated for an empty copy.
    if (left == 0) return kErrorSuccess;
    const uint32_t bps = source.bytesPerSector;
    if (source.reader == nullptr || bps == 0 || item.clusterBytes <= 0 ||
        static_cast<uint32_t>(item.clusterBytes) % bps != 0) {
        return kErrorInvalidParameter;
    }
    const auto clusterBytes = static_cast<uint64_t>(item.clusterBytes);
    const uint64_t sectorsPerCluster = clusterBytes / bps;
    std::vector<uint8_t> buffer;
    try {
        // The buffer is allocated per copy and an allocation failure comes back as an error code,
        // not an exception.
        buffer.assign(kExtractBufferBytes, 0);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    // Reads are whole sectors, so the buffer used is rounded down to a sector multiple; it is zero
    // only if one sector is larger than the buffer.
    const size_t piece = kExtractBufferBytes - kExtractBufferBytes % bps;
    if (piece == 0) return kErrorInvalidParameter;
    bool damaged = false;

    for (const NtfsExtent& extent : RunsToExtents(runs)) {
        if (left == 0) break;
        uint64_t runBytes = 0;
        if (!MulU64(extent.clusterCount, clusterBytes, runBytes)) return kErrorInvalidParameter;
        if (extent.sparse) {
            // NTFS stores no clusters for a sparse run: its bytes read as zeros.
            std::fill(buffer.begin(), buffer.end(), uint8_t{0});
            while (runBytes > 0 && left > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>({runBytes, left, buffer.size()}));
                if (const int rc = deliver(buffer.data(), n); rc != kErrorSuccess) return rc;
                runBytes -= n;
                left -= n;
                if (progress) {
                    if (const int answer = progress(left); answer != 0) return answer;
                }
            }
            continue;
        }
        uint64_t sector = 0;
        if (!MulU64(extent.firstCluster, sectorsPerCluster, sector) || !AddU64(sector, item.volumeStart, sector)) {
            return kErrorInvalidParameter;
        }
        uint64_t done = 0;
        while (runBytes > 0 && left > 0) {
            // Read only what the file still needs, rounded up to whole sectors.
            const uint64_t wanted = std::min<uint64_t>({runBytes, piece, left + bps - 1});
            const auto sectors = static_cast<uint32_t>(wanted / bps);
            // Guards the loop against a read of no sectors, which would never make progress.
            if (sectors == 0) break;
            // Unreadable sectors are delivered as zeros so the file keeps its length and every byte
            // after them; the copy then ends with 30 to say the file is incomplete.
            uint32_t unreadable = 0;
            const int readRc =
                source.reader->ReadSectorsSalvaging(buffer.data(), sectors, sector + done, static_cast<int>(bps), unreadable);
            if (readRc != kErrorSuccess) return readRc;
            damaged = damaged || unreadable != 0;
            const uint64_t arrived = uint64_t{sectors} * bps;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(arrived, left));
            if (const int rc = deliver(buffer.data(), n); rc != kErrorSuccess) return rc;
            left -= n;
            runBytes -= std::min(runBytes, arrived);
            // done counts sectors read into this run, so the next piece starts right after them.
            done += sectors;
            if (progress) {
                if (const int answer = progress(left); answer != 0) return answer;
            }
        }
    }
    // A run list that ends before the file's size leaves the copy short: say so.
    if (left != 0) return kErrorHandleEof;
    // A damaged copy is still complete in length, and it reports kErrorReadFault only after every
    // byte was delivered.
    return damaged ? kErrorReadFault : kErrorSuccess;
}

int ExtractNtfsItem(const NtfsExtractSource& source, const FoundItem& item, const std::u16string& path,
                    ItemProgressCallback itemProgress, void* context) {
    if (item.isFolder != 0) return EnsureFolder(path);

    // A damaged or reused record can claim any size; nothing past the volume's own size is written.
    const bool beyondVolume = source.volumeBytes != 0 && item.size > source.volumeBytes;
    const uint64_t size = beyondVolume ? source.volumeBytes : item.size;
    int result = kErrorSuccess;
    OutputFile out;
    result = out.Create(path, size);
    // The path actually created, which can differ from path; it is the one reported in every
    // progress call.
    const std::u16string& shown = out.Path();
    if (result == kErrorSuccess) {
        std::vector<uint8_t> content;
        result = ReadResidentData(source, item.location, content);
        if (result == kErrorSuccess) {
            // The resident content is cut to the size being written, so a clamped size also limits
            // it.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, content.size()));
            result = out.Write(content.data(), n);
            // A record reused since the scan holds someone else's shorter content.
            if (result == kErrorSuccess && n < size) result = kErrorFileCorrupt;
            // The file is complete whatever the answer, but a cancel must still stop a folder copy
            // that holds nothing but small resident files.
            if (itemProgress != nullptr && itemProgress(context, 100, 100, result, shown.c_str()) == RECOVERY_CANCELLED &&
                result == kErrorSuccess) {
                result = RECOVERY_CANCELLED;
            }
        } else if (result == kNtfsNotResident) {
            std::vector<DataRun> runs;
            // A source without locateRuns behaves like a record with no attribute, which becomes
            // kErrorFileCorrupt below.
            result = source.locateRuns ? source.locateRuns(item, runs) : kNtfsNoAttribute;
            if (result == kErrorSuccess) {
                result = CopyNtfsRuns(
                    source, item, runs, size,
                    [&out](const uint8_t* bytes, size_t count) { return out.Write(bytes, count); },
                    [&](uint64_t left) {
                        if (itemProgress == nullptr) return 0;
                        // A non-zero answer from itemProgress ends CopyNtfsRuns with that answer.
                        // Example: 3000 bytes left of 12000 reports ProgressPercent(9000, 12000).
                        return itemProgress(context, ProgressPercent(size - left, size), 100, 0, shown.c_str());
                    });
            }
        }
        // The file is closed whenever it was created; a close error is reported only when nothing
        // failed earlier.
        const int closeRc = out.Close();
        if (result == kErrorSuccess) result = closeRc;
        // The truncated copy is otherwise sound, so kErrorFileTooLarge only replaces success.
        if (result == kErrorSuccess && beyondVolume) result = kErrorFileTooLarge;
    }
    // The record lookups' own codes mean the record no longer describes this file.
    if (result < 0 && result != RECOVERY_CANCELLED) result = kErrorFileCorrupt;
    // Positive errors are reported once more with the written path, so the caller sees the failed
    // file even after its progress calls.
    if (result > 0 && itemProgress != nullptr) itemProgress(context, 100, 100, result, shown.c_str());
    return result;
}

int RecoverNtfsItem(IFileRecoveryParse& engine, const NtfsExtractSource& source, const FoundItem* item,
                    const char16_t* destination, int baseDepth, ItemProgressCallback itemProgress, void* context) {
    if (item == nullptr || destination == nullptr) return kErrorInvalidParameter;
    // Every file in a folder tree goes through ExtractNtfsItem with the same source and callback.
    const auto copy = [&](const FoundItem& child, const std::u16string& path) {
        return ExtractNtfsItem(source, child, path, itemProgress, context);
    };
    if (item->isFolder != 0) return RecoverFolderTree(engine, *item, destination, baseDepth, copy);
    return RecoverFileItem(*item, destination, copy);
}

int ExtractNtfsPreview(const NtfsExtractSource& source, const FoundItem* item, char16_t* path, uint8_t* buffer,
                       int& byteCount, PreviewProgressCallback callback, void* context) {
    if (item == nullptr) return kErrorInvalidParameter;
    // A damaged or reused record can claim any size; nothing past the volume's own size is copied. (The
    // packed field is read into a value: std::min would bind a reference to it.)
    const uint64_t itemSize = item->size;
    // Caps only the bytes copied from runs; the resident branch below uses itemSize, with
    // content.size() as its limit.
    const uint64_t size = source.volumeBytes != 0 ? std::min(itemSize, source.volumeBytes) : itemSize;
    PreviewTarget target(path, buffer, byteCount, callback, context);
    // Open decides from the name whether the preview goes to a file or to the buffer; a failure
    // there ends the preview before any record is read.
    if (const int rc = target.Open(item->Name(), size); rc != kErrorSuccess) return rc;

    std::vector<uint8_t> content;
    int result = ReadResidentData(source, item->location, content);
    if (result == kErrorSuccess) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(itemSize, content.size()));
        result = target.Put(content.data(), n);
        // A resident file arrives in one piece, so it is reported complete at once.
        target.Report(100, result);
    } else if (result == kNtfsNotResident) {
        std::vector<DataRun> runs;
        result = source.locateRuns ? source.locateRuns(*item, runs) : kNtfsNoAttribute;
        if (result == kErrorSuccess) {
            // CopyNtfsRuns stops once Amount() bytes are delivered, so it reads no more than the
            // target will take, not the whole file.
            const uint64_t amount = target.Amount();
            result = CopyNtfsRuns(
                source, *item, runs, amount,
                [&target](const uint8_t* bytes, size_t count) { return target.Put(bytes, count); },
                [&](uint64_t left) { return target.Report(ProgressPercent(amount - left, amount), kErrorSuccess); });
        }
    }
    // The record lookups' own codes mean the record no longer describes this file.
    if (result < 0 && result != RECOVERY_CANCELLED) result = kErrorFileCorrupt;
    // Finish gets the final code, whether it is success or failure.
    return target.Finish(result);
}

}  // namespace qm
