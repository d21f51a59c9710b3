#include "engines/fat/fat_extract.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "engines/preview_target.h"
#include "engines/recovery_output.h"
#include "platform/errors.h"

namespace qm {
namespace {

// Reads a file's clusters one after the other, through the source's successor.
class ClusterStream {
public:
    ClusterStream(const FatExtractSource& source, const FoundItem& item) : m_source(source), m_item(item) {}

    // 29 for an oversized cluster, 87 for a cluster size that no volume has, 8 without memory.
    int Start() {
        const int64_t clusterBytes = m_item.clusterBytes;
        if (clusterBytes > kMaxFatClusterBytes) return kErrorWriteFault;
        if (m_source.reader == nullptr || m_source.sectorSize == 0 || clusterBytes <= 0 ||
            clusterBytes % m_source.sectorSize != 0) {
            return kErrorInvalidParameter;
        }
        m_sectorsPerCluster = static_cast<uint32_t>(clusterBytes / m_source.sectorSize);
        try {
            m_buffer.resize(static_cast<size_t>(clusterBytes));
        } catch (const std::bad_alloc&) {
            return kErrorNotEnoughMemory;
        }
        m_successor = m_source.successors ? m_source.successors() : ClusterSuccessor{};
        m_cluster = static_cast<uint32_t>(m_item.identifier);
        return kErrorSuccess;
    }

    // Reads the current cluster; `got` is its size, or 0 when it could not be read at all (a cluster
    // outside the source, a source that is gone). Unreadable sectors of a failing disk read as zeros
    // and mark the copy as damaged.
    int Read(size_t& got) {
        got = 0;
        if (m_exhausted) return kErrorReadFault;
        uint64_t sector = 0;
        if (!FatClusterSector(m_item, m_sectorsPerCluster, m_cluster, sector)) return kErrorReadFault;
        uint32_t unreadable = 0;
        const int rc = m_source.reader->ReadSectorsSalvaging(m_buffer.data(), m_sectorsPerCluster, sector,
                                                             static_cast<int>(m_source.sectorSize), unreadable);
        if (rc != kErrorSuccess) return rc;
        m_damaged = m_damaged || unreadable != 0;
        got = m_buffer.size();
        return kErrorSuccess;
    }

    // True once a cluster had sectors that stayed unreadable.
    bool Damaged() const { return m_damaged; }

    // Moves to the successor. False when the data has no further cluster.
    bool Advance() {
        const uint32_t next = m_successor ? m_successor(m_cluster) : 0;
        if (next == 0) {
            m_exhausted = true;
            return false;
        }
        m_cluster = next;
        return true;
    }

    const uint8_t* Data() const { return m_buffer.data(); }
    size_t ClusterBytes() const { return m_buffer.size(); }

private:
    const FatExtractSource& m_source;
    const FoundItem& m_item;
    std::vector<uint8_t> m_buffer;
    ClusterSuccessor m_successor;
    uint32_t m_sectorsPerCluster = 0;
    uint32_t m_cluster = 0;
    bool m_exhausted = false;
    bool m_damaged = false;
};

int ReportItem(ItemProgressCallback callback, void* context, int percent, int result, const std::u16string& path) {
    return callback != nullptr ? callback(context, percent, 100, result, path.c_str()) : 0;
}

// Hands `count` zero bytes to `put(bytes, n)`: the tail of a file whose clusters ran out before its
// recorded size.
template <class Put>
int WriteZeros(Put&& put, uint64_t count) {
    static const std::vector<uint8_t> zeros(0x10000, 0);
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
        if (const int rc = put(zeros.data(), n); rc != kErrorSuccess) return rc;
        count -= n;
    }
    return kErrorSuccess;
}

// A damaged entry can state a size of almost 4 GiB on a small card; nothing past the volume's own
// size is written for a file that could never have fit on it.
bool BeyondVolume(const FatExtractSource& source, const FoundItem& item) {
    return source.volumeBytes != 0 && item.size > source.volumeBytes;
}

uint64_t BoundedSize(const FatExtractSource& source, const FoundItem& item) {
    return BeyondVolume(source, item) ? source.volumeBytes : item.size;
}

}  // namespace

void SetFatStamps(FoundItem& item, const FatShortEntry& entry) {
    uint64_t stamp = 0;
    item.created = FatCreatedTime(entry, stamp) ? stamp : 0;
    item.accessed = FatAccessedTime(entry, stamp) ? stamp : 0;
    item.modified = FatModifiedTime(entry, stamp) ? stamp : 0;
}

bool FatClusterSector(const FoundItem& item, uint32_t sectorsPerCluster, uint32_t cluster, uint64_t& sector) {
    // File data never lives in clusters 0 and 1 (0 names the FAT12/16 root area, 1 nothing).
    if (cluster < 2) return false;
    sector = item.volumeStart + item.dataStart + uint64_t{cluster - 2} * sectorsPerCluster;
    return true;
}

int CopyFatFile(const FatExtractSource& source, const FoundItem& item, const std::u16string& path,
                ItemProgressCallback callback, void* context) {
    const bool beyondVolume = BeyondVolume(source, item);
    const uint64_t size = BoundedSize(source, item);
    OutputFile file;
    int result = file.Create(path, size);
    const std::u16string& shown = file.Path();
    if (result != kErrorSuccess) {
        ReportItem(callback, context, 100, result, shown);
        return result;
    }
    ClusterStream stream(source, item);
    result = stream.Start();
    if (result == kErrorSuccess && size == 0) {
        const int answer = ReportItem(callback, context, 100, result, shown);
        if (answer != 0) result = answer;
    }
    uint64_t remaining = size;
    while (result == kErrorSuccess && remaining > 0) {
        size_t got = 0;
        const int readRc = stream.Read(got);
        if (got == 0) {
            result = readRc != kErrorSuccess ? readRc : kErrorReadFault;
            break;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(got, remaining));
        if (const int rc = file.Write(stream.Data(), n); rc != kErrorSuccess) {
            result = rc;
            break;
        }
        remaining -= n;
        if (const int answer = ReportItem(callback, context, ProgressPercent(size - remaining, size), result, shown);
            answer != 0) {
            result = answer;
            break;
        }
        if (readRc != kErrorSuccess) {
            result = readRc;
            break;
        }
        if (remaining > 0 && !stream.Advance()) {
            // Nothing on the volume can still hold the rest: keep the recorded size and say so. A size
            // past the volume's is the fault itself; no zeros are added for it.
            if (beyondVolume) {
                result = kErrorFileTooLarge;
            } else {
                result = WriteZeros([&file](const uint8_t* bytes, size_t count) { return file.Write(bytes, count); },
                                    remaining);
                if (result == kErrorSuccess) result = kErrorReadFault;
            }
            remaining = 0;
        }
    }
    // Every byte was written, but zeros stand in for sectors that could not be read.
    if (result == kErrorSuccess && stream.Damaged()) result = kErrorReadFault;
    if (const int rc = file.Close(); rc != kErrorSuccess && result == kErrorSuccess) result = rc;
    if (result == kErrorSuccess && beyondVolume) result = kErrorFileTooLarge;
    if (result > 0) ReportItem(callback, context, 100, result, shown);
    return result;
}

int RecoverFatItem(IFileRecoveryParse& engine, const FatExtractSource& source, const FoundItem* item,
                   const char16_t* destination, int baseDepth, ItemProgressCallback callback, void* context) {
    if (item == nullptr || destination == nullptr || destination[0] == u'\0') return kErrorInvalidParameter;
    const CopyItemFn copy = [&](const FoundItem& file, const std::u16string& path) {
        return CopyFatFile(source, file, path, callback, context);
    };
    const std::u16string_view target(destination);
    if (item->isFolder != 0) return RecoverFolderTree(engine, *item, target, baseDepth, copy);
    return RecoverFileItem(*item, target, copy);
}

int ExtractFatPreview(const FatExtractSource& source, const FoundItem* item, char16_t* path, uint8_t* buffer,
                      int& byteCount, PreviewProgressCallback callback, void* context) {
    if (item == nullptr) return kErrorInvalidParameter;
    PreviewTarget target(path, buffer, byteCount, callback, context);
    if (const int rc = target.Open(item->Name(), BoundedSize(source, *item)); rc != kErrorSuccess) return rc;
    const auto put = [&target](const uint8_t* bytes, size_t count) { return target.Put(bytes, count); };

    ClusterStream stream(source, *item);
    int result = stream.Start();
    const uint64_t amount = target.Amount();
    uint64_t remaining = amount;
    while (result == kErrorSuccess && remaining > 0) {
        size_t got = 0;
        const int readRc = stream.Read(got);
        if (got == 0) {
            result = readRc != kErrorSuccess ? readRc : kErrorReadFault;
            break;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(got, remaining));
        if (const int rc = put(stream.Data(), n); rc != kErrorSuccess) {
            result = rc;
            break;
        }
        remaining -= n;
        if (const int answer = target.Report(ProgressPercent(amount - remaining, amount), result); answer != 0) {
            result = answer;
            break;
        }
        if (readRc != kErrorSuccess) {
            result = readRc;
            break;
        }
        if (remaining > 0 && !stream.Advance()) {
            // A file keeps the recorded size; the buffer simply holds what exists.
            if (target.ToFile()) {
                result = BeyondVolume(source, *item) ? kErrorSuccess : WriteZeros(put, remaining);
                if (result == kErrorSuccess) result = kErrorReadFault;
            }
            remaining = 0;
        }
    }
    if (result == kErrorSuccess && stream.Damaged()) result = kErrorReadFault;
    return target.Finish(result);
}

}  // namespace qm
