/*
 * Implements the quick NTFS engine. OpenDisk or OpenImage parses the boot sector, opens the sector
 * reader and loads the $MFT's own run list into m_mftRuns. Scan then calls ScanMft, which reads
 * every MFT run in chunks and turns each deleted file record into a store item; while filing it,
 * CollectParents climbs its parent folders and queues them in m_folderList. RunFolderPass then
 * reads each queued folder so the path exists in the store, and lost folders stand in for broken
 * links. LoadAllocationBitmap must run before NextFreeExtent, which otherwise sees an empty bitmap
 * and returns a length of 0.
 */
#include "engines/ntfs/fast_ntfs_recovery.h"

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <new>

#include "engines/recovery_output.h"
#include "platform/clock.h"
#include "platform/checked_math.h"
#include "platform/errors.h"

namespace qm {
namespace {

// Both open paths read this many bytes from the start of the region or image, and this buffer is
// what OpenVolume parses for the boot sector.
constexpr size_t kBootBytes = 4096;

// First index ≥ `from` whose bit equals `wanted`, or the bitmap's bit count.
uint64_t FindBit(std::span<const uint8_t> bitmap, uint64_t from, bool wanted) {
    // Eight bits per byte. Bit i lies in byte i/8 at position i%8, counted from the least
    // significant bit.
    const uint64_t bits = uint64_t{bitmap.size()} * 8;
    uint64_t i = from;
    // Bits are tested one at a time until a byte boundary is reached. For example, with from = 3,
    // wanted = false and byte 0 = 0x0F, bit 4 is clear and is returned from this loop.
    while (i < bits && (i % 8) != 0) {
        if (((bitmap[i / 8] >> (i % 8)) & 1) == (wanted ? 1 : 0)) return i;
        ++i;
    }
    // A whole byte equal to this value holds no wanted bit, so it is skipped at once: 0x00 when
    // looking for a set bit, 0xFF when looking for a clear one.
    const uint8_t skip = wanted ? 0x00 : 0xFF;
    size_t byte = static_cast<size_t>(i / 8);
    while (byte < bitmap.size() && bitmap[byte] == skip) ++byte;
    if (byte >= bitmap.size()) return bits;
    // The byte found here is never `skip`, so the value is nonzero. Complementing it turns the
    // search for a clear bit into a search for a set bit. For example, 0xF3 inverts to 0x0C,
    // countr_zero gives 2, and the result is byte*8+2.
    const auto value = static_cast<unsigned>(wanted ? bitmap[byte] : static_cast<uint8_t>(~bitmap[byte]));
    return uint64_t{byte} * 8 + static_cast<uint64_t>(std::countr_zero(value));
}

}  // namespace

void NextFreeExtentIn(std::span<const uint8_t> bitmap, uint32_t sectorsPerCluster, uint64_t volumeSectors,
                      uint64_t& offset, uint64_t& length) {
    // Every early exit below leaves the length at 0.
    length = 0;
    if (offset > volumeSectors || sectorsPerCluster == 0) {
        offset = volumeSectors;
        return;
    }
    const uint64_t bits = uint64_t{bitmap.size()} * 8;
    // Example with spc = 8, byte0 = 0x0F and byte1 = 0xFF: offset 10 is cluster 1. Clusters 4 to 7
    // are free, so the offset moves to 32 and the used search stops at cluster 8. runEnd is 64 and
    // the length is 32.
    uint64_t cluster = offset / sectorsPerCluster;
    // An offset whose cluster lies beyond the bitmap gets length 0. When no bitmap is loaded this
    // holds for every offset.
    if (cluster < bits) {
        // When the offset's own cluster is free, this returns `cluster` itself and the offset is
        // not moved. Offset 35 in the example above stays 35 and gets length 29.
        const uint64_t freeCluster = FindBit(bitmap, cluster, false);
        // With no clear bit up to the bitmap's end the offset stays where it was. A free run found
        // further on starts at its first cluster, and a run measured from inside a cluster ends at
        // the run's last sector, so an unaligned offset never spills into used clusters.
        if (freeCluster < bits && freeCluster > cluster) {
            offset = freeCluster * sectorsPerCluster;
            cluster = freeCluster;
        }
        const uint64_t usedCluster = FindBit(bitmap, cluster, true);
        // If the free run reaches the end of the bitmap, usedCluster equals the bit count. runEnd
        // then lies at the bitmap's end, which the clip below bounds by the volume.
        const uint64_t runEnd = usedCluster * sectorsPerCluster;
        length = runEnd > offset ? runEnd - offset : 0;
    }
    // The volume size has the final word over whatever the bitmap claims.
    if (offset >= volumeSectors) {
        offset = volumeSectors;
        length = 0;
    } else if (length > volumeSectors - offset) {
        length = volumeSectors - offset;
    }
}

CFastNtfsRecovery::CFastNtfsRecovery() = default;

CFastNtfsRecovery::~CFastNtfsRecovery() = default;

int CFastNtfsRecovery::OpenVolume(const uint8_t* boot, size_t bootBytes, uint64_t volumeStart, uint16_t volumeTag) {
    // All per-volume state is dropped before parsing, so a rejected boot sector leaves no stale
    // runs or bitmap behind.
    m_open = false;
    m_store.reset();
    m_mftRuns.clear();
    m_bitmap.clear();
    m_bitmapSize = 0;
    ResetScanState();
    NtfsVolume volume;
    if (const int rc = NtfsVolumeFromBootSector(ByteSpan(boot, bootBytes), volumeStart, volume); rc != kErrorSuccess) {
        return rc;
    }
    // Records are read as whole sectors and ScanMft steps through them by sectorsPerRecord, so a
    // record size that is not a multiple of the sector size is refused.
    if (volume.recordBytes == 0 || volume.recordBytes % volume.bytesPerSector != 0) return kErrorInvalidParameter;
    try {
        // The chunk holds kMftRecordsPerRead records. With 1024-byte records that is 1 MiB per
        // read.
        m_chunk.assign(size_t{volume.recordBytes} * kMftRecordsPerRead, 0);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    // m_volume and the tag change only after every check and the allocation have succeeded.
    m_volume = volume;
    m_volumeTag = volumeTag;
    return kErrorSuccess;
}

int CFastNtfsRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) {
    // A failed open never leaves the engine on the volume it had before.
    m_open = false;
    std::array<uint8_t, kBootBytes> boot{};
    uint32_t diskSectorSize = 512;
    if (const int rc = ReadDiskRegionStart(diskNumber, firstSector, boot.data(), boot.size(), diskSectorSize);
        rc != kErrorSuccess) {
        return rc;
    }
    // The region's first sector becomes the volume start. All absolute sectors computed later are
    // offset by it.
    if (const int rc = OpenVolume(boot.data(), boot.size(), firstSector, volumeTag); rc != kErrorSuccess) return rc;
    // The caller's region size is capped by the boot sector's own count.
    m_volumeSectors = BoundByBootSector(sectorCount);
    // The reader is opened only after the boot sector is accepted. m_open is set only after the
    // reader opens, so any failure above leaves the engine closed.
    if (const int rc = m_reader.OpenPhysicalDisk(diskNumber); rc != kErrorSuccess) return rc;
    m_open = true;
    // A volume whose $MFT cannot be located opens anyway; its scan then finds nothing.
    GetAttributeRuns(m_volume.mftSector, kNtfsAttrData, m_mftRuns);
    return kErrorSuccess;
}

int CFastNtfsRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    m_open = false;
    if (imagePath == nullptr) return kErrorInvalidParameter;
    std::array<uint8_t, kBootBytes> boot{};
    if (const int rc = ReadImageStart(imagePath, boot.data(), boot.size()); rc != kErrorSuccess) return rc;
    // An image volume starts at sector 0 of the file.
    if (const int rc = OpenVolume(boot.data(), boot.size(), 0, volumeTag); rc != kErrorSuccess) return rc;
    if (const int rc = m_reader.OpenImageFile(imagePath); rc != kErrorSuccess) return rc;
    // The image's length is converted from kImageSectorSize units to volume sectors. For example,
    // 1000 sectors of 512 bytes become 125 sectors when the volume uses 4096-byte sectors.
    m_volumeSectors = BoundByBootSector(m_reader.TotalSectors() * kImageSectorSize / m_volume.bytesPerSector);
    m_open = true;
    GetAttributeRuns(m_volume.mftSector, kNtfsAttrData, m_mftRuns);
    return kErrorSuccess;
}

// The volume ends where its boot sector says (0x28, plus the backup boot sector after it), however much
// the region or the image holds: nothing of the volume lies past it, so no run list may send a scan or a
// copy there.
uint64_t CFastNtfsRecovery::BoundByBootSector(uint64_t regionSectors) const {
    const uint64_t total = m_volume.totalSectors;
    // A count of 0 or all ones gives no usable limit, so the region's own size is kept.
    if (total == 0 || total == std::numeric_limits<uint64_t>::max()) return regionSectors;
    // Example: a boot count of 1000 and a 2048-sector region give a bound of 1001.
    return std::min(regionSectors, total + 1);
}

void CFastNtfsRecovery::ResetScanState() {
    // The folder queue, the link cache and the loop cuts belong to a single scan. They are cleared
    // so a second scan does not reuse folders or cuts from the first.
    m_folderList.clear();
    m_folderListed.clear();
    m_links.clear();
    m_loopBreaks.clear();
}

int CFastNtfsRecovery::Scan(const char16_t* logName) {
    ResetScanState();
    // Given a log name, the store is started from that name and the call returns without reading
    // the MFT, even when no volume is open.
    if (logName != nullptr) return StartStore(logName, kFastLogPrefix, 0);
    DropStore();
    if (!m_open) return kErrorInvalidParameter;
    // Without a log nothing found could be kept, so a log that cannot be created ends the scan.
    if (const int rc = StartStore(nullptr, kFastLogPrefix, static_cast<int64_t>(m_volume.volumeStartSector));
        rc != kErrorSuccess) {
        return rc;
    }

    int result = ScanMft();
    if (result == kErrorSuccess) RunFolderPass();
    // The store is flushed even after a failure or a cancel, so items found so far are kept. The
    // first error is the one returned.
    const int flushRc = m_store->Flush();
    if (result == kErrorSuccess) result = flushRc;
    if (result == kErrorSuccess && m_scanProgress != nullptr) {
        // A final 100% report is sent, and a nonzero answer from it becomes the result.
        result = m_scanProgress(m_context, 100, m_weight, 0, 0, 0, 0);
    }
    return result;
}

int CFastNtfsRecovery::ReportProgress(uint64_t done, uint64_t total, uint64_t startTick, uint64_t& lastEstimateTick,
                                      int& secondsLeft) {
    const uint64_t now = TickMs();
    // The time estimate is only computed when m_weight is 100, and at most once per
    // kEstimateIntervalMs.
    if (m_weight == 100 && now - lastEstimateTick >= kEstimateIntervalMs) {
        lastEstimateTick = now;
        const uint64_t elapsed = (now - startTick) / 1000;
        if (elapsed > 0) {
            const uint64_t bps = m_volume.bytesPerSector;
            // The rate is in bytes per second and is kept at least 1. Example: 2,000,000 sectors
            // of 512 bytes done in 100 s gives 10,240,000 B/s. With 4,000,000 sectors in total,
            // 100 s remain.
            const uint64_t rate = std::max<uint64_t>(1, done * bps / elapsed);
            const uint64_t left = (total - std::min(done, total)) * bps / rate;
            // secondsLeft stays -1 until the first estimate, and is clamped to int.
            secondsLeft = static_cast<int>(std::min<uint64_t>(left, std::numeric_limits<int>::max()));
        }
    }
    if (m_scanProgress == nullptr) return 0;
    const int percent = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
    // The callback's answer is returned unchanged. ScanMft stops on any nonzero answer.
    return m_scanProgress(m_context, percent, m_weight, secondsLeft, 0, 0, 0);
}

int CFastNtfsRecovery::ScanMft() {
    const uint32_t bps = m_volume.bytesPerSector;
    const uint32_t spr = m_volume.sectorsPerRecord;
    const uint32_t spc = m_volume.sectorsPerCluster;
    // Each piece is a readable stretch of the MFT. mftSector keeps its position inside the MFT, so
    // record numbers stay right even when earlier runs were skipped.
    struct Piece {
        uint64_t firstSector;  // absolute
        uint64_t sectors;
        uint64_t mftSector;    // position within the MFT, in sectors
    };
    std::vector<Piece> pieces;
    uint64_t total = 0;
    uint64_t mftPosition = 0;
    for (const NtfsExtent& extent : RunsToExtents(m_mftRuns)) {
        uint64_t sectors = 0;
        uint64_t start = 0;
        // On overflow, positions of later runs can no longer be known, so the list ends there.
        const bool fits = MulU64(extent.clusterCount, spc, sectors) && MulU64(extent.firstCluster, spc, start);
        // Sparse runs and runs starting past the volume yield no piece, but they still advance
        // mftPosition below.
        if (fits && !extent.sparse && start < m_volumeSectors) {
            // A run reaching past the volume is cut at its end.
            const uint64_t usable = std::min(sectors, m_volumeSectors - start);
            pieces.push_back({m_volume.volumeStartSector + start, usable, mftPosition});
            total += usable;
        }
        if (!fits) break;
        mftPosition += sectors;
    }

    // This is a whole number of records, so every read after the first stays record-aligned.
    const uint64_t chunkSectors = m_chunk.size() / bps;
    const uint64_t startTick = TickMs();
    uint64_t lastEstimateTick = startTick;
    int secondsLeft = -1;
    uint64_t done = 0;
    for (const Piece& piece : pieces) {
        // A record never straddles the piece's start: skip to the first whole record.
        const uint64_t misalign = (spr - piece.mftSector % spr) % spr;
        for (uint64_t offset = misalign; offset < piece.sectors; offset += chunkSectors) {
            const auto count = static_cast<uint32_t>(std::min(chunkSectors, piece.sectors - offset));
            const uint64_t chunkStart = piece.firstSector + offset;
            // Unreadable sectors of a failing disk are skipped, counted and reported; only a source
            // that is gone as a whole ends the scan.
            uint32_t unreadable = 0;
            const int readRc =
                m_reader.ReadSectorsSalvaging(m_chunk.data(), count, chunkStart, static_cast<int>(bps), unreadable);
            if (readRc != kErrorSuccess) return readRc;
            // A record cut short at the end of a piece is not processed.
            for (uint32_t s = 0; s + spr <= count; s += spr) {
                const uint64_t number = (piece.mftSector + offset + s) / spr;
                // Record numbers are stored as uint32_t, so larger numbers end this chunk.
                if (number > std::numeric_limits<uint32_t>::max()) break;
                // A record with a sector missing is damaged beyond telling what it held.
                if (unreadable != 0 && m_reader.Unreadable().Overlaps(chunkStart + s, spr)) continue;
                std::span<uint8_t> record(m_chunk.data() + size_t{s} * bps, m_volume.recordBytes);
                // Fixups are applied to m_chunk in place. The result is ignored because a failed
                // record only means nothing was found there.
                ProcessRecord(record, false, static_cast<uint32_t>(number), chunkStart + s);
            }
            // done counts the sectors actually read against the total of usable sectors, which
            // drives both the percent and the rate.
            done += count;
            if (const int answer = ReportProgress(done, total, startTick, lastEstimateTick, secondsLeft); answer != 0) {
                return answer;
            }
        }
    }
    return kErrorSuccess;
}

int CFastNtfsRecovery::RunFolderPass() {
    std::vector<uint8_t> record(m_volume.recordBytes, 0);
    const uint32_t bps = m_volume.bytesPerSector;
    // Folders found here may add their own parents to the list; those are visited too.
    for (size_t i = 0; i < m_folderList.size(); ++i) {
        const uint32_t folder = m_folderList[i];
        const uint64_t sector = RecordSector(folder);
        uint32_t got = 0;
        // The buffer is zeroed so a short read cannot leave the previous folder's bytes to be
        // parsed as this one.
        std::fill(record.begin(), record.end(), uint8_t{0});
        const int rc = m_reader.ReadSectors(record.data(), m_volume.recordBytes / bps, sector, static_cast<int>(bps), got);
        // An unreadable folder is skipped, with no lost folder made for it.
        if (rc != kErrorSuccess) continue;
        ProcessRecord(record, true, folder, sector);
    }
    return kErrorSuccess;
}

int CFastNtfsRecovery::ProcessRecord(std::span<uint8_t> record, bool folderPass, uint32_t number, uint64_t sector) {
    NtfsRecordHeader header;
    const bool isFile = ReadNtfsRecordHeader(record, header);
    // In the main pass only deleted file records go on. A live record counts as success and a
    // non-FILE sector returns kNtfsNoFileRecord.
    if (!folderPass && (!isFile || !header.IsDeletedFile())) return isFile ? kErrorSuccess : kNtfsNoFileRecord;
    if (!isFile) {
        // A folder on a file's path whose record no longer carries "FILE": its files go to a lost folder.
        AddLostFolder(number);
        return kNtfsNoFileRecord;
    }
    // Fixups must be applied before any attribute is parsed.
    ApplyFixups(record, m_volume.sectorsPerRecord, m_volume.bytesPerSector);
    // A folder-pass record that is a file, not a directory, cannot hold the files that point to
    // it, so it is replaced by a lost folder.
    if (folderPass && !header.IsDirectory()) {
        AddLostFolder(number);
        return kErrorSuccess;
    }
    // Records below kNtfsFirstUserRecord are never listed.
    if (number < kNtfsFirstUserRecord) return kErrorSuccess;

    // The attribute walk stops at bytesInUse, but never past the buffer.
    const size_t bound = std::min<size_t>(header.bytesInUse, record.size());
    NtfsAttributeWalker walker(record, bound);
    NtfsAttribute attribute;
    FoundItem* item = nullptr;
    while (walker.Next(attribute)) {
        if (attribute.type == kNtfsAttrFileName) {
            NtfsFileName fileName;
            if (!DecodeFileName(attribute, fileName)) continue;
            // Only the first decodable $FILE_NAME creates the item. A later Win32-namespace name
            // replaces its name.
            if (item != nullptr) {
                if (fileName.nameSpace == kNtfsNameWin32) item->SetName(fileName.name);
                continue;
            }
            item = BuildItem(fileName, folderPass);
            if (item == nullptr) return kErrorNotEnoughMemory;
            item->dataStart = 0;
            // Folders get -1 here, while files carry the volume's cluster size.
            item->clusterBytes = folderPass ? -1 : static_cast<int32_t>(m_volume.clusterBytes);
            item->identifier = static_cast<int32_t>(number);
            item->location = sector;
            item->volumeStart = m_volume.volumeStartSector;
            int depth = 0;
            uint32_t parent = fileName.parentRecord;
            // A folder at which a loop was cut is filed at the root instead of climbing again.
            if (folderPass && m_loopBreaks.count(number) != 0) {
                parent = kNtfsRootRecord;
            } else {
                // Each item gets a fresh visited set. CollectParents sets depth to the number of
                // folders climbed and queues them for the folder pass.
                std::unordered_set<uint32_t> visited;
                CollectParents(parent, depth, visited);
            }
            // The item is filed under its direct parent record. Only folders pass their name.
            m_store->AddToFolder(static_cast<int32_t>(parent), depth, item->recordNumber, item->identifier,
                                 folderPass ? item->name : nullptr);
        } else if (attribute.type == kNtfsAttrData && attribute.nameLength == 0 && item != nullptr) {
            NtfsDataAttribute data;
            // Only the unnamed $DATA stream's size replaces the size taken from $FILE_NAME.
            if (DecodeDataAttribute(attribute, data) && data.hasSize) item->size = data.size;
        }
    }
    if (item == nullptr) {
        // A folder without a readable name still has to lead to the files below it.
        if (folderPass) AddLostFolder(number);
        return kErrorSuccess;
    }
    // A folder is never judged by content; marking it intact keeps a folder named like a photo listed.
    item->intact = folderPass ? 1 : CheckContent(*item, record);
    return kErrorSuccess;
}

const CFastNtfsRecovery::ParentLink& CFastNtfsRecovery::LinkOf(uint32_t folder) {
    // Cached entries are returned at once, so each folder record is read at most once per scan.
    if (const auto it = m_links.find(folder); it != m_links.end()) return it->second;
    ParentLink link;
    std::vector<uint8_t> record;
    // A failed read leaves isFolder false, which ends the climb in CollectParents.
    if (ReadRecord(folder, record) == kErrorSuccess) {
        NtfsRecordHeader header;
        ReadNtfsRecordHeader(record, header);
        link.isFolder = header.IsDirectory();
        // The same name the folder is listed under (ProcessRecord): the first $FILE_NAME that decodes.
        // A folder named under two parents is listed under that one, so its files must climb through it.
        const size_t bound = std::min<size_t>(header.bytesInUse, record.size());
        NtfsAttributeWalker walker(record, bound);
        NtfsAttribute attribute;
        NtfsFileName fileName;
        while (link.isFolder && walker.Next(attribute)) {
            if (attribute.type == kNtfsAttrFileName && DecodeFileName(attribute, fileName)) {
                link.hasName = true;
                link.parent = fileName.parentRecord;
                break;
            }
        }
    }
    // References into an unordered_map stay valid when it rehashes, so the returned reference
    // survives later insertions.
    return m_links.emplace(folder, link).first->second;
}

void CFastNtfsRecovery::CollectParents(uint32_t folder, int& depth, std::unordered_set<uint32_t>& visited) {
    // The climb may need to restart from here after a loop is cut.
    const uint32_t start = folder;
    std::vector<uint32_t> chain;
    bool restarted = false;
    while (folder != kNtfsRootRecord) {
        if (!visited.insert(folder).second) {
            // A loop of parent references never reaches the root, and each folder in it would be filed at
            // a depth that depends on where the walk entered it: nothing below would be listed. Cut the
            // loop once at its lowest record, which then stands in the root, and walk again.
            const auto loop = std::find(chain.begin(), chain.end(), folder);
            // Example: the chain 20→30→40 leads back to 30. The loop is {30, 40}, 30 is cut, and
            // the rewalk stops at 30 with depth 2. A second loop after the restart ends the walk
            // where it is.
            if (restarted || loop == chain.end()) return;
            m_loopBreaks.insert(*std::min_element(loop, chain.end()));
            restarted = true;
            visited.clear();
            chain.clear();
            depth = 0;
            folder = start;
            continue;
        }
        chain.push_back(folder);
        // m_folderListed keeps each folder queued only once for the folder pass.
        if (m_folderListed.insert(folder).second) m_folderList.push_back(folder);
        ++depth;
        // A cut folder stands in for the root, so the climb stops after counting it.
        if (m_loopBreaks.count(folder) != 0) return;
        const ParentLink& link = LinkOf(folder);
        // A record that is no folder (reused, wiped) ends the chain; the folder pass makes it a lost folder.
        if (!link.isFolder || !link.hasName) return;
        folder = link.parent;
    }
}

FoundItem* CFastNtfsRecovery::BuildItem(const NtfsFileName& fileName, bool folder) {
    FoundItem* item = m_store->AppendRecord();
    if (item == nullptr) return nullptr;
    // The item's number is the store's count right after the append.
    item->recordNumber = static_cast<int32_t>(m_store->GetCount());
    item->isFolder = folder ? 1 : 0;
    item->created = fileName.created;
    item->modified = fileName.modified;
    item->accessed = fileName.accessed;
    item->size = fileName.realSize;
    item->origin = kOriginQuickNtfs;
    item->volumeTag = m_volumeTag;
    item->clusterBytes = -1;
    item->SetName(fileName.name);
    return item;
}

FoundItem* CFastNtfsRecovery::AddLostFolder(uint32_t identifier) {
    FoundItem* item = m_store->AppendRecord();
    if (item == nullptr) return nullptr;
    item->recordNumber = static_cast<int32_t>(m_store->GetCount());
    item->isFolder = 1;
    item->intact = 1;
    item->dataStart = 0;
    item->clusterBytes = -1;
    item->origin = kOriginQuickNtfs;
    item->volumeTag = m_volumeTag;
    item->identifier = static_cast<int32_t>(identifier);
    char name[32];
    // The name is built from the MFT record number, so each broken folder gets a distinct name.
    std::snprintf(name, sizeof(name), "LostFolder%d", item->identifier);
    item->SetName(name);
    // Lost folders are filed directly under the root at depth 0.
    m_store->AddToFolder(static_cast<int32_t>(kNtfsRootRecord), 0, item->recordNumber, item->identifier, item->name);
    return item;
}

int CFastNtfsRecovery::CheckContent(const FoundItem& item, std::span<const uint8_t> record) {
    return CheckNtfsContent(ExtractSource(), item, record,
                            [&](std::vector<DataRun>& runs) { return RunsOfRecord(record, kNtfsAttrData, runs, 0); });
}

bool CFastNtfsRecovery::ClusterToSector(uint64_t cluster, uint64_t& sector) const {
    uint64_t offset = 0;
    // Multiplication overflow or addition overflow past the volume start makes the conversion
    // fail.
    if (!MulU64(cluster, m_volume.sectorsPerCluster, offset)) return false;
    if (offset > std::numeric_limits<uint64_t>::max() - m_volume.volumeStartSector) return false;
    sector = m_volume.volumeStartSector + offset;
    return true;
}

uint64_t CFastNtfsRecovery::RecordSector(uint64_t recordNumber) const {
    uint64_t target = 0;
    // Example: with spr = 2, record 100 is MFT sector 200. If the first extent has 64 clusters of
    // 8 sectors, that is sector 200 of that extent.
    if (!MulU64(recordNumber, m_volume.sectorsPerRecord, target)) return m_volume.volumeStartSector;
    uint64_t passed = 0;
    for (const NtfsExtent& extent : RunsToExtents(m_mftRuns)) {
        uint64_t sectors = 0;
        if (!MulU64(extent.clusterCount, m_volume.sectorsPerCluster, sectors)) break;
        if (target >= passed && target - passed < sectors) {
            uint64_t start = 0;
            // A sparse extent holds no record, so the lookup falls through to the volume start.
            if (extent.sparse || !ClusterToSector(extent.firstCluster, start)) break;
            return start + (target - passed);
        }
        passed += sectors;
    }
    // The volume start carries no "FILE", so a read from it fails the header check.
    return m_volume.volumeStartSector;
}

uint64_t CFastNtfsRecovery::ExtensionRecordSector(uint64_t recordNumber) const {
    // While the $MFT's own runs are being read (at open), its extension records are taken to lie in
    // the MFT's first, contiguous part.
    if (m_mftRuns.empty()) return m_volume.mftSector + recordNumber * m_volume.sectorsPerRecord;
    return RecordSector(recordNumber);
}

NtfsExtractSource CFastNtfsRecovery::ExtractSource() {
    NtfsExtractSource source;
    source.reader = &m_reader;
    source.bytesPerSector = m_volume.bytesPerSector;
    source.sectorsPerRecord = m_volume.sectorsPerRecord;
    source.recordBytes = m_volume.recordBytes;
    // If the byte count overflows, volumeBytes is 0.
    source.volumeBytes = m_volume.totalSectors <= UINT64_MAX / m_volume.bytesPerSector
                             ? m_volume.totalSectors * m_volume.bytesPerSector
                             : 0;
    // The lambda captures this, so the source must not be used after the engine is destroyed.
    source.locateRuns = [this](const FoundItem& item, std::vector<DataRun>& runs) {
        return GetAttributeRuns(item.location, kNtfsAttrData, runs);
    };
    return source;
}

int CFastNtfsRecovery::ReadRecord(uint64_t recordNumber, std::vector<uint8_t>& record) {
    return ReadNtfsRecordAt(ExtractSource(), RecordSector(recordNumber), record);
}

int CFastNtfsRecovery::GetAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs) {
    std::vector<uint8_t> record;
    if (const int rc = ReadNtfsRecordAt(ExtractSource(), sector, record); rc != kErrorSuccess) return rc;
    return RunsOfRecord(record, type, runs, 0);
}

int CFastNtfsRecovery::RunsOfRecord(std::span<const uint8_t> record, uint32_t type, std::vector<DataRun>& runs,
                                    int nesting) {
    NtfsRecordHeader header;
    if (!ReadNtfsRecordHeader(record, header)) return kNtfsNoFileRecord;
    // The walk is bounded by the record size even when a longer buffer is passed.
    NtfsAttributeWalker walker(record, std::min<size_t>(record.size(), m_volume.recordBytes));
    NtfsAttribute attribute;
    NtfsAttribute list;
    NtfsAttribute found;
    bool haveList = false;
    bool haveFound = false;
    while (walker.Next(attribute)) {
        // Only the first attribute list and the first attribute of the wanted type are kept.
        if (attribute.type == kNtfsAttrAttributeList && !haveList) {
            list = attribute;
            haveList = true;
        } else if (attribute.type == type && !haveFound) {
            found = attribute;
            haveFound = true;
        }
    }
    int listRc = kNtfsNoAttribute;
    // Only the top level expands a list. Every call here passes nesting 0.
    if (haveList && nesting == 0) {
        // The list names every extent of the attribute, including one kept in this record, so a file
        // whose runs are spread over several records is read whole.
        std::vector<DataRun> listed;
        listRc = ExpandAttributeList(list, type, record, header.recordNumber, listed);
        // If the list fails or yields nothing, the attribute in this record is used instead.
        if (listRc == kErrorSuccess && !listed.empty()) {
            runs.insert(runs.end(), listed.begin(), listed.end());
            return kErrorSuccess;
        }
    }
    if (haveFound) {
        // A resident attribute adds no runs but still counts as found.
        if (found.nonResident) DecodeRunList(found.bytes, runs);
        return kErrorSuccess;
    }
    return haveList ? listRc : kNtfsNoAttribute;
}

int CFastNtfsRecovery::ExpandAttributeList(const NtfsAttribute& list, uint32_t type, std::span<const uint8_t> base,
                                           uint32_t baseRecord, std::vector<DataRun>& runs) {
    std::vector<uint8_t> entries;
    const NtfsClusterGeometry geometry{m_volume.bytesPerSector, m_volume.sectorsPerCluster, m_volume.volumeStartSector};
    // The list's entries may be resident or read from disk through the reader.
    if (const int rc = ReadAttributeListEntries(list, m_reader, geometry, entries); rc != kErrorSuccess) return rc;
    const std::vector<uint64_t> records = ListedRecords(entries, type);
    if (records.empty()) return kNtfsNoAttribute;

    std::vector<NtfsAttributeExtent> extents;
    const NtfsExtractSource source = ExtractSource();
    for (const uint64_t number : records) {
        // The base record is used from memory, so it is never read again.
        if (number == baseRecord) {
            CollectAttributeExtents(base, type, extents);
            continue;
        }
        std::vector<uint8_t> record;
        // A single unreadable extension record fails the whole expansion, and RunsOfRecord then
        // falls back to the base record.
        if (const int rc = ReadNtfsRecordAt(source, ExtensionRecordSector(number), record); rc != kErrorSuccess) {
            return rc;
        }
        // A record that now belongs to another file contributes nothing.
        if (IsExtensionOf(record, baseRecord)) CollectAttributeExtents(record, type, extents);
    }
    if (extents.empty()) return kNtfsNoAttribute;
    // The extents are merged in order into a single run list.
    const std::vector<DataRun> joined = JoinAttributeExtents(std::move(extents));
    runs.insert(runs.end(), joined.begin(), joined.end());
    return kErrorSuccess;
}

int CFastNtfsRecovery::ExtractOne(const FoundItem& item, const std::u16string& path) {
    return ExtractNtfsItem(ExtractSource(), item, path, m_itemProgress, m_context);
}

int CFastNtfsRecovery::Recover(const FoundItem* item, const char16_t* destination, int baseDepth) {
    return RecoverNtfsItem(*this, ExtractSource(), item, destination, baseDepth, m_itemProgress, m_context);
}

int CFastNtfsRecovery::NextFreeExtent(uint64_t& offset, uint64_t& length) {
    NextFreeExtentIn(AllocationBitmap(), m_volume.sectorsPerCluster, m_volumeSectors, offset, length);
    // Always 1. The result is carried in offset and length.
    return 1;
}

int CFastNtfsRecovery::LoadAllocationBitmap() {
    if (!m_open) return kErrorInvalidParameter;
    std::vector<DataRun> runs;
    // These are the runs of $Bitmap's unnamed $DATA, following its attribute list if it has one.
    if (const int rc = GetAttributeRuns(RecordSector(kNtfsBitmapRecord), kNtfsAttrData, runs); rc != kErrorSuccess) {
        return rc;
    }
    std::vector<uint8_t> record;
    if (const int rc = ReadRecord(kNtfsBitmapRecord, record); rc != kErrorSuccess) return rc;
    NtfsAttribute attribute;
    NtfsDataAttribute data;
    // The bitmap's byte size is taken from the $DATA attribute of the base record, and it is
    // required.
    if (!FindAttribute(record, record.size(), kNtfsAttrData, attribute) || !DecodeDataAttribute(attribute, data) ||
        !data.hasSize) {
        return kErrorInvalidParameter;
    }
    const uint32_t bps = m_volume.bytesPerSector;
    const uint64_t clusterBytes = m_volume.clusterBytes;
    const std::vector<NtfsExtent> extents = RunsToExtents(runs);
    uint64_t runBytes = 0;
    for (const NtfsExtent& extent : extents) {
        uint64_t bytes = 0;
        if (!MulU64(extent.clusterCount, clusterBytes, bytes)) return kErrorInvalidParameter;
        // The run total saturates instead of wrapping. Each product was already checked for
        // overflow above.
        runBytes += std::min(bytes, std::numeric_limits<uint64_t>::max() - runBytes);
    }
    // One bit per cluster of the volume is all there is to know; runs claiming more are cut there.
    const uint64_t clusters = m_volumeSectors / m_volume.sectorsPerCluster + 1;
    // Example: 1,000,000 sectors at spc 8 is 125,001 clusters, which is 15,626 bytes, rounded up
    // to 16,384 with 4096-byte clusters.
    const uint64_t needed = ((clusters + 7) / 8 + clusterBytes - 1) / clusterBytes * clusterBytes;
    const uint64_t bufferBytes = std::min(runBytes, needed);
    try {
        m_bitmap.assign(static_cast<size_t>(bufferBytes), 0);
    } catch (const std::bad_alloc&) {
        m_bitmapSize = 0;
        return kErrorNotEnoughMemory;
    }
    uint64_t at = 0;
    for (const NtfsExtent& extent : extents) {
        if (at >= bufferBytes) break;
        // Each extent's share is cut at the buffer's end, so reads never pass bufferBytes.
        const uint64_t bytes = std::min(extent.clusterCount * clusterBytes, bufferBytes - at);
        uint64_t sector = 0;
        if (!extent.sparse && ClusterToSector(extent.firstCluster, sector)) {
            uint32_t got = 0;
            // A failed read leaves its part of the bitmap clear.
            m_reader.ReadSectors(m_bitmap.data() + at, static_cast<uint32_t>(bytes / bps), sector, static_cast<int>(bps), got);
        }
        at += bytes;
    }
    // Only bytes within both $Bitmap's stated size and the buffer are exposed, so slack bytes are
    // never searched for free clusters.
    m_bitmapSize = static_cast<size_t>(std::min<uint64_t>(data.size, m_bitmap.size()));
    return kErrorSuccess;
}

int CFastNtfsRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                                      PreviewProgressCallback callback, void* context) {
    return ExtractNtfsPreview(ExtractSource(), item, path, buffer, byteCount, callback, context);
}

}  // namespace qm
