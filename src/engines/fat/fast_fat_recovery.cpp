#include "engines/fat/fast_fat_recovery.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <span>
#include <string_view>

#include "signatures/file_types.h"
#include "model/categories.h"
#include "model/scan_log_registry.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

constexpr size_t kEntryBytes = kFatDirEntryBytes;
// Candidates of the high word of a FAT32 cluster number that was cleared on deletion.
constexpr uint32_t kHighWordCandidates = 257;
// How much free space one search for a deleted folder's next cluster may read, and all of them in one
// scan together (a damaged volume can hold thousands of deleted folders).
constexpr uint64_t kContinuationSearchBytes = 64ull << 20;
constexpr uint64_t kContinuationScanBytes = 1ull << 30;
// Progress reports during the walk are at least this far apart.
constexpr uint64_t kProgressIntervalMs = 5000;

}  // namespace

CFastFatRecovery::~CFastFatRecovery() = default;

// ---------------------------------------------------------------------------------------------------
// Open

int CFastFatRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    if (IsOpen()) return kErrorSuccess;
    if (imagePath == nullptr || imagePath[0] == u'\0') return kErrorInvalidParameter;
    if (const int rc = m_reader.OpenImageFile(imagePath); rc != kErrorSuccess) return rc;
    m_volumeStart = 0;
    m_sectorCount = m_reader.TotalSectors();
    m_volumeTag = volumeTag;
    std::vector<uint8_t> boot(kBootBytes);
    uint32_t got = 0;
    const auto bootSectors = static_cast<uint32_t>(kBootBytes / kImageSectorSize);
    if (const int rc = m_reader.ReadSectors(boot.data(), bootSectors, 0, kImageSectorSize, got);
        rc != kErrorSuccess || got != bootSectors) {
        m_reader.Close();
        return rc != kErrorSuccess ? (rc == kErrorInvalidParameter ? kErrorHandleEof : rc) : kErrorReadFault;
    }
    const int rc = OpenBoot(boot.data(), kImageSectorSize);
    if (rc != kErrorSuccess) m_reader.Close();
    return rc;
}

int CFastFatRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint16_t volumeTag) {
    if (IsOpen()) return kErrorSuccess;
    std::vector<uint8_t> boot(kBootBytes);
    uint32_t deviceSectorSize = 512;
    if (const int rc = ReadDiskRegionStart(diskNumber, firstSector, boot.data(), boot.size(), deviceSectorSize);
        rc != kErrorSuccess) {
        return rc;
    }
    if (const int rc = m_reader.OpenPhysicalDisk(diskNumber); rc != kErrorSuccess) {
        m_reader.Close();
        return rc;
    }
    m_volumeStart = firstSector;
    m_sectorCount = sectorCount;
    m_volumeTag = volumeTag;
    const int rc = OpenBoot(boot.data(), deviceSectorSize);
    if (rc != kErrorSuccess) m_reader.Close();
    return rc;
}

// Takes the geometry from the boot sector. Values that would make later arithmetic meaningless (a zero
// divisor, a FAT outside the volume) make the open fail with 87 instead of producing a broken engine.
int CFastFatRecovery::OpenBoot(const uint8_t* bootBytes, uint32_t deviceSectorSize) {
    m_boot.assign(bootBytes, bootBytes + kBootBytes);
    const ByteSpan boot(m_boot);
    const uint32_t bytesPerSector = LoadU16(boot, 11);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) {
        return kErrorInvalidParameter;
    }
    // The region was given in the device's sectors; from here on the volume's own sector size counts.
    if (bytesPerSector != deviceSectorSize) {
        const uint64_t startBytes = m_volumeStart * deviceSectorSize;
        if (startBytes % bytesPerSector != 0) return kErrorInvalidParameter;
        m_volumeStart = startBytes / bytesPerSector;
        m_sectorCount = m_sectorCount * deviceSectorSize / bytesPerSector;
    }
    m_sectorSize = bytesPerSector;
    if (FatLayoutFromBootSector(boot, m_volumeStart, m_layout) != kErrorSuccess) return kErrorInvalidParameter;
    if (m_layout.sectorsPerCluster == 0 || m_layout.dataStart >= m_sectorCount || m_layout.sectorsPerFat == 0 ||
        m_layout.fatStart >= m_volumeStart + m_sectorCount) {
        return kErrorInvalidParameter;
    }
    m_fatBytes = uint64_t{m_layout.sectorsPerFat} * m_sectorSize;
    // Clusters 2 .. last exist: those the data area holds, within what the region holds and what the
    // FAT has entries for.
    uint64_t totalSectors = m_layout.totalSectors;
    if (totalSectors == 0 || totalSectors > m_sectorCount) totalSectors = m_sectorCount;
    if (totalSectors <= m_layout.dataStart) return kErrorInvalidParameter;
    const uint64_t dataClusters = (totalSectors - m_layout.dataStart) / m_layout.sectorsPerCluster;
    uint64_t entriesInFat = m_fatBytes / 2;
    if (m_layout.variant == FatVariant::kFat32) entriesInFat = m_fatBytes / 4;
    if (m_layout.variant == FatVariant::kFat12) entriesInFat = m_fatBytes * 2 / 3;
    if (entriesInFat < 3 || dataClusters == 0) return kErrorInvalidParameter;
    // The highest cluster number each variant can name ends below its bad-cluster mark.
    uint64_t variantLast = 0x0FFFFFF6;
    if (m_layout.variant == FatVariant::kFat16) variantLast = 0xFFF6;
    if (m_layout.variant == FatVariant::kFat12) variantLast = 0xFF6;
    m_lastCluster = static_cast<uint32_t>(std::min<uint64_t>({dataClusters + 1, entriesInFat - 1, variantLast}));

    // A FAT smaller than the window is held whole. FAT12 and FAT16 entries all lie in the first 128 KiB,
    // so for them the window never moves.
    const uint64_t windowBytes = std::min<uint64_t>(kFatWindowBytes, m_fatBytes);
    try {
        m_fatWindow.assign(static_cast<size_t>(windowBytes), 0);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    m_windowValid = 0;
    // A FAT whose first part cannot be read still leaves an open engine: each entry read retries.
    LoadFatWindow(0);
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------------
// FAT entries

int CFastFatRecovery::LoadFatWindow(uint64_t windowStart) {
    m_windowValid = 0;
    m_windowStart = windowStart;
    const uint64_t first = m_layout.fatStart + windowStart;
    const uint64_t end = m_volumeStart + m_sectorCount;
    if (first >= end || m_fatWindow.empty()) return kErrorReadFault;
    const uint64_t count = std::min<uint64_t>(m_fatWindow.size() / m_sectorSize, end - first);
    uint32_t got = 0;
    m_reader.ReadSectors(m_fatWindow.data(), static_cast<uint32_t>(count), first, static_cast<int>(m_sectorSize), got);
    if (got == 0) return kErrorReadFault;
    m_windowValid = size_t{got} * m_sectorSize;
    return kErrorSuccess;
}

int CFastFatRecovery::ReadFatEntry(uint32_t cluster, uint32_t& entry) {
    entry = 0;
    if (m_fatWindow.empty()) return kErrorInvalidParameter;
    const FatVariant variant = m_layout.variant;
    const uint64_t offset = FatEntryOffset(variant, cluster);
    const uint64_t width = variant == FatVariant::kFat32 ? 4 : 2;
    if (offset + width > m_fatBytes) return kErrorInvalidParameter;
    uint64_t windowByte = m_windowStart * m_sectorSize;
    if (offset < windowByte || offset + width > windowByte + m_windowValid) {
        // Only a FAT32 FAT outgrows the window; its 4-byte entries never straddle a sector.
        const uint64_t start = variant == FatVariant::kFat32 ? offset / m_sectorSize : 0;
        if (LoadFatWindow(start) != kErrorSuccess) return kErrorReadFault;
        windowByte = m_windowStart * m_sectorSize;
        if (offset < windowByte || offset + width > windowByte + m_windowValid) return kErrorReadFault;
    }
    // The window begins at a whole entry: at the FAT start, or (FAT32) at a multiple of 4 bytes.
    const uint64_t firstInWindow = variant == FatVariant::kFat32 ? windowByte / 4 : 0;
    uint32_t value = 0;
    if (!::qm::ReadFatEntry(variant, ByteSpan(m_fatWindow.data(), m_windowValid),
                            static_cast<uint32_t>(cluster - firstInWindow), value)) {
        return kErrorReadFault;
    }
    entry = FatEntryCluster(variant, value);
    return kErrorSuccess;
}

bool CFastFatRecovery::IsEndOfChain(uint32_t entry) const { return IsFatEndOfChain(m_layout.variant, entry); }

uint32_t CFastFatRecovery::NextCluster(uint32_t cluster) {
    uint32_t entry = 0;
    if (ReadFatEntry(cluster, entry) != kErrorSuccess) return 0;
    if (entry != 0) {
        if (IsEndOfChain(entry)) return 0;
        // Bad-cluster marks and values outside the volume end a chain as surely as an end mark.
        return (entry >= 2 && entry <= m_lastCluster) ? entry : 0;
    }
    uint32_t following = 0;
    if (cluster >= m_lastCluster || ReadFatEntry(cluster + 1, following) != kErrorSuccess) return 0;
    return following == 0 ? cluster + 1 : 0;
}

ClusterSuccessorFactory CFastFatRecovery::FileSuccessors() {
    return [this]() -> ClusterSuccessor {
        // Clusters already read for this file: a chain that loops back, or a guess that would repeat
        // data, moves on instead. One bit per cluster of the volume, from calloc so that only the pages
        // the file touches are ever made real.
        const size_t words = (size_t{m_lastCluster} + 64) / 64;
        std::shared_ptr<uint64_t> seen(static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t))), &std::free);
        return [this, seen, words](uint32_t cluster) -> uint32_t {
            if (!seen) return 0;
            uint64_t* bits = seen.get();
            const auto isRead = [&](uint64_t k) { return k / 64 < words && ((bits[k / 64] >> (k % 64)) & 1u) != 0; };
            if (cluster / 64 < words) bits[cluster / 64] |= uint64_t{1} << (cluster % 64);
            const uint32_t next = NextCluster(cluster);
            if (next != 0 && !isRead(next)) return next;
            // The chain ended before the recorded size: a deleted file written around live data goes
            // on in the next clusters that are free now, in ascending order.
            for (uint64_t k = uint64_t{cluster} + 1; k <= m_lastCluster; ++k) {
                uint32_t entry = 0;
                if (ReadFatEntry(static_cast<uint32_t>(k), entry) != kErrorSuccess) return 0;
                if (entry == 0 && !isRead(k)) return static_cast<uint32_t>(k);
            }
            return 0;
        };
    };
}

uint64_t CFastFatRecovery::ClusterToSector(uint32_t cluster) const {
    uint64_t sector = 0;
    // Past the region: every read there is refused.
    if (!FatClusterToSector(m_layout, cluster, sector)) return m_volumeStart + m_sectorCount;
    return sector;
}

uint32_t CFastFatRecovery::RootCluster() const { return m_layout.fat32 ? m_layout.rootCluster : 0; }

// ---------------------------------------------------------------------------------------------------
// Scan

int CFastFatRecovery::SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress,
                                   void* context, int weight) {
    m_scanProgress = scanProgress;
    m_itemProgress = itemProgress;
    m_context = context;
    m_weight = weight;
    return kErrorSuccess;
}

int CFastFatRecovery::ReportProgress(int percent, int secondsLeft) {
    if (m_scanProgress == nullptr) return 0;
    return m_scanProgress(m_context, percent, m_weight, secondsLeft, 0, 0, 0);
}

int CFastFatRecovery::Scan(const char16_t* logName) {
    m_pendingFolderQueue.clear();
    m_folderTable.clear();
    m_neededFolders.clear();
    m_needed.clear();
    m_foldersRead.clear();
    m_folderBlocks.clear();
    m_continuationBudget = kContinuationScanBytes;
    m_depthCache.clear();
    m_lastClimb = UINT32_MAX;
    if (logName != nullptr) return StartStore(logName, kFastLogPrefix, 0);
    DropStore();
    if (!IsOpen()) return kErrorInvalidParameter;
    if (const int rc = StartStore(nullptr, kFastLogPrefix, static_cast<int64_t>(m_volumeStart)); rc != kErrorSuccess) {
        return rc;
    }

    const uint32_t root = RootCluster();
    m_pendingFolderQueue.push_back(root);
    int result = ReportProgress(1, -1);
    m_lastReportTick = TickMs();
    m_nextPercent = m_weight == 9 ? 21 : 2;
    m_nextSeconds = 99;
    while (result == 0 && !m_pendingFolderQueue.empty()) {
        const uint32_t cluster = m_pendingFolderQueue.front();
        m_pendingFolderQueue.pop_front();
        if (!m_foldersRead.insert(cluster).second) continue;
        ReadFolder(cluster);
        const uint64_t now = TickMs();
        if (now - m_lastReportTick >= kProgressIntervalMs && (m_weight == 100 || m_weight == 9)) {
            m_lastReportTick = now;
            result = ReportProgress(m_nextPercent++, m_weight == 100 ? m_nextSeconds-- : -1);
        }
    }
    if (result == 0) result = ReportProgress(80, 10);
    if (result == 0) {
        for (const uint32_t cluster : m_neededFolders) {
            const auto found = m_folderTable.find(cluster);
            if (found == m_folderTable.end()) continue;
            const uint32_t containing = found->second.containing;
            const int depth = FolderDepth(containing);
            FoundItem* record = m_store->AppendRecord();
            if (record == nullptr) break;
            *record = found->second.item;
            record->intact = 1;
            record->recordNumber = static_cast<int32_t>(m_store->GetCount());
            const std::string name(record->Name());
            m_store->AddToFolder(static_cast<int32_t>(containing), depth, record->recordNumber,
                                 static_cast<int32_t>(cluster), name.c_str());
        }
    }
    const int flushed = m_store->Flush();
    if (result == 0) result = flushed;
    if (result == 0) result = ReportProgress(100, 0);
    return result;
}

void CFastFatRecovery::ReadFolder(uint32_t cluster) {
    const uint32_t root = RootCluster();
    // FAT12/16 keep their root in a fixed area before the data start (cluster 0), read as one block.
    const bool fixedRoot = !m_layout.fat32 && cluster == 0;
    const uint32_t blockSectors = fixedRoot ? m_layout.rootSectors : m_layout.sectorsPerCluster;
    if (blockSectors == 0) return;
    const size_t blockBytes = size_t{blockSectors} * m_sectorSize;

    bool registered = false;
    bool inheritedDeleted = false;
    if (const auto found = m_folderTable.find(cluster);
        found != m_folderTable.end() && found->second.item.isFolder != 0) {
        registered = true;
        inheritedDeleted = found->second.item.enginePrivate != 0;
    }

    std::vector<uint8_t> block(blockBytes);
    std::unordered_set<uint32_t> chain;
    FatLongNameAssembler longName;
    const uint64_t volumeEnd = m_volumeStart + m_sectorCount;
    uint32_t current = cluster;
    uint32_t currentFolder = cluster;
    bool firstBlock = true;
    while (true) {
        const uint64_t firstSector = ClusterToSector(current);
        if (firstSector >= volumeEnd || blockSectors > volumeEnd - firstSector) return;
        uint32_t got = 0;
        if (m_reader.ReadSectors(block.data(), blockSectors, firstSector, static_cast<int>(m_sectorSize), got) !=
                kErrorSuccess ||
            got != blockSectors) {
            return;
        }
        const ByteSpan bytes(block);
        // A folder known from its parent's entry must begin with its "." and ".." entries, or its cluster
        // now holds something else. Only the first block is tested: later blocks hold no such pair.
        if (firstBlock && registered && cluster != root && !IsDotPair(bytes.first(64))) return;
        chain.insert(current);
        m_folderBlocks.insert(current);

        uint64_t sector = firstSector;
        for (size_t offset = 0; offset + kEntryBytes <= blockBytes; offset += kEntryBytes) {
            if (offset != 0 && offset % m_sectorSize == 0) ++sector;
            FatShortEntry entry;
            DecodeShortEntry(bytes.subspan(offset, kEntryBytes), entry);
            if (entry.IsEnd()) return;
            if (!IsPlausibleDirEntry(bytes.subspan(offset))) {
                longName.Reset();
                continue;
            }
            if (entry.IsLongName()) {
                FatLongEntry part;
                DecodeLongEntry(bytes.subspan(offset, kEntryBytes), part);
                if (!longName.Add(part)) return;
                continue;
            }
            if (entry.IsFolder()) {
                if (IsFatDotEntry(entry)) {
                    const uint32_t self = (uint32_t{entry.clusterHigh} << 16) | entry.clusterLow;
                    if (self >= 2 && self <= m_lastCluster) currentFolder = self;
                    longName.Reset();
                    continue;
                }
                if (IsFatDotDotEntry(entry)) {
                    longName.Reset();
                    continue;
                }
                const std::string name = longName.HasName() ? longName.TakeName() : FatShortNameText(entry);
                longName.Reset();
                AddFolderEntry(entry, name, inheritedDeleted, currentFolder, sector);
                continue;
            }
            if ((entry.attributes & kFatAttrArchive) != 0 && (entry.attributes & kFatAttrVolumeLabel) == 0) {
                const std::string name = longName.HasName() ? longName.TakeName() : FatShortNameText(entry);
                longName.Reset();
                if (entry.IsDeleted() || inheritedDeleted) AddFileEntry(entry, name, currentFolder, sector);
                continue;
            }
            longName.Reset();
        }

        firstBlock = false;
        if (fixedRoot) return;
        uint32_t value = 0;
        if (ReadFatEntry(current, value) != kErrorSuccess) return;
        // A full block of a deleted folder: its FAT chain is gone, so its next cluster is looked for.
        const uint32_t next = value == 0 ? FindFolderContinuation(current, chain) : NextCluster(current);
        if (next == 0 || next == current || chain.count(next) != 0) return;
        current = next;
    }
}

// The next cluster of a deleted folder whose block was full. The folder grew into whatever cluster
// was free when it needed one, often far past its first cluster (after the files written meanwhile),
// so the search runs over the clusters that are free now, ascending, up to a budget: the first that
// is not the start of a folder, was not read as a folder block in this scan, and holds a plausible run
// of folder entries is taken.
uint32_t CFastFatRecovery::FindFolderContinuation(uint32_t after, const std::unordered_set<uint32_t>& chain) {
    const uint32_t perCluster = m_layout.sectorsPerCluster;
    std::vector<uint8_t> block(size_t{perCluster} * m_sectorSize);
    uint64_t budget = std::min(kContinuationSearchBytes, m_continuationBudget);
    const uint64_t volumeEnd = m_volumeStart + m_sectorCount;
    for (uint64_t k = uint64_t{after} + 1; k <= m_lastCluster; ++k) {
        const auto cluster = static_cast<uint32_t>(k);
        uint32_t value = 0;
        if (ReadFatEntry(cluster, value) != kErrorSuccess) return 0;
        if (value != 0 || chain.count(cluster) != 0 || m_folderBlocks.count(cluster) != 0) continue;
        if (budget < block.size()) return 0;
        budget -= block.size();
        m_continuationBudget -= block.size();
        const uint64_t first = ClusterToSector(cluster);
        if (first >= volumeEnd || perCluster > volumeEnd - first) return 0;
        uint32_t got = 0;
        if (m_reader.ReadSectors(block.data(), perCluster, first, static_cast<int>(m_sectorSize), got) !=
                kErrorSuccess ||
            got != perCluster) {
            continue;
        }
        const ByteSpan bytes(block);
        if (IsDotPair(bytes.first(64))) continue;
        if (IsPlausibleDirSector(bytes)) return cluster;
    }
    return 0;
}

uint32_t CFastFatRecovery::EntryFirstCluster(const FatShortEntry& entry, const std::string& name, bool folder) {
    if (!m_layout.fat32) return entry.clusterLow;
    // Some systems clear the high word when they delete an entry; look for the cluster it was in. An
    // empty file has no cluster to look for.
    if (entry.IsDeleted() && entry.clusterHigh == 0 && (folder || entry.size != 0)) {
        return (FindHighWord(entry.clusterLow, name, folder) << 16) | entry.clusterLow;
    }
    return entry.FirstCluster(true);
}

void CFastFatRecovery::FillCommon(FoundItem& item, const FatShortEntry& entry, const std::string& name,
                                  uint32_t firstCluster, uint64_t entrySector) const {
    item.volumeTag = m_volumeTag;
    item.origin = kOriginQuickFat;
    item.identifier = static_cast<int32_t>(firstCluster);
    item.clusterBytes = static_cast<int32_t>(m_layout.clusterBytes);
    SetFatStamps(item, entry);
    item.dataStart = m_layout.dataStart;
    item.location = entrySector;
    item.volumeStart = m_volumeStart;
    item.SetName(name);
}

void CFastFatRecovery::AddFolderEntry(const FatShortEntry& entry, const std::string& name, bool inheritedDeleted,
                                      uint32_t currentFolder, uint64_t entrySector) {
    const uint32_t cluster = EntryFirstCluster(entry, name, true);
    if (cluster == 0 || cluster == currentFolder) return;
    FolderRecord record{};
    FillCommon(record.item, entry, name, cluster, entrySector);
    record.item.isFolder = 1;
    // Offset 10 marks a folder that is deleted itself or lies inside a deleted folder.
    record.item.enginePrivate = (entry.IsDeleted() || inheritedDeleted) ? 1 : 0;
    record.item.intact = 1;
    record.item.size = 0;
    record.containing = currentFolder;
    m_pendingFolderQueue.push_back(cluster);
    m_folderTable[cluster] = record;
    m_lastClimb = UINT32_MAX;
}

void CFastFatRecovery::AddFileEntry(const FatShortEntry& entry, const std::string& name, uint32_t currentFolder,
                                    uint64_t entrySector) {
    const uint32_t cluster = EntryFirstCluster(entry, name, false);
    const int depth = FolderDepth(currentFolder);
    const int32_t intact = CheckIntact(cluster, name);
    FoundItem* record = m_store->AppendRecord();
    if (record == nullptr) return;
    FillCommon(*record, entry, name, cluster, entrySector);
    record->isFolder = 0;
    record->intact = intact;
    record->size = entry.size;
    record->recordNumber = static_cast<int32_t>(m_store->GetCount());
    m_store->AddToFolder(static_cast<int32_t>(currentFolder), depth, record->recordNumber,
                         static_cast<int32_t>(cluster), nullptr);
    ClimbNeededFolders(currentFolder);
}

// Every folder from the file's own up to the root must be listed so that the tree leads to the file.
void CFastFatRecovery::ClimbNeededFolders(uint32_t folder) {
    if (folder == m_lastClimb) return;
    m_lastClimb = folder;
    const uint32_t root = RootCluster();
    std::unordered_set<uint32_t> climbed;
    uint32_t current = folder;
    while (climbed.insert(current).second) {
        if (m_needed.insert(current).second) m_neededFolders.push_back(current);
        const auto found = m_folderTable.find(current);
        if (found == m_folderTable.end()) return;
        const uint32_t parent = found->second.containing;
        if (parent == current || parent == root || parent == 0) return;
        current = parent;
    }
}

uint32_t CFastFatRecovery::FindHighWord(uint16_t low, const std::string& name, bool folder) {
    std::string extension;
    if (!folder) {
        if (name.find('.') == std::string::npos) return 0;
        extension = ExtensionOf(name);
    }
    std::vector<uint8_t> sector(m_sectorSize);
    const uint64_t end = m_volumeStart + m_sectorCount;
    for (uint32_t high = 0; high < kHighWordCandidates; ++high) {
        const uint32_t cluster = (high << 16) | low;
        if (cluster < 2) continue;
        const uint64_t first = ClusterToSector(cluster);
        if (cluster > m_lastCluster || first >= end) return 0;
        uint32_t got = 0;
        m_reader.ReadSectors(sector.data(), 1, first, static_cast<int>(m_sectorSize), got);
        if (got == 0) return 0;
        if (folder) {
            if (BeginsWithDotPair(sector)) return high;
        } else if (CheckFileHeader(ByteSpan(sector), extension, &m_reader, static_cast<int>(m_sectorSize), first) ==
                   1) {
            return high;
        }
    }
    return 0;
}

int CFastFatRecovery::FolderDepth(uint32_t cluster) {
    if (const auto cached = m_depthCache.find(cluster); cached != m_depthCache.end()) return cached->second;
    const uint32_t root = RootCluster();
    // The walk's own chain of containing folders first: a folder is listed where the walk found it, so
    // its files must be filed at the depth of that chain. The ".." entries on disk say the same on a
    // sound volume, but a damaged one (a shifted data area, a ".." pointing elsewhere) would file the
    // files under a depth at which their folder is never listed.
    {
        std::unordered_set<uint32_t> chain;
        int depth = 0;
        uint32_t current = cluster;
        while (current != root && chain.insert(current).second) {
            const auto found = m_folderTable.find(current);
            if (found == m_folderTable.end()) break;
            ++depth;
            current = found->second.containing;
        }
        if (current == root) {
            m_depthCache[cluster] = depth;
            return depth;
        }
    }
    std::unordered_set<uint32_t> visited;
    std::vector<uint8_t> sector(m_sectorSize);
    const uint64_t end = m_volumeStart + m_sectorCount;
    int depth = 0;
    uint32_t current = cluster;
    while (true) {
        visited.insert(current);
        if (current == root || current == 1) break;
        const uint64_t first = ClusterToSector(current);
        uint32_t got = 0;
        if (first >= end ||
            m_reader.ReadSectors(sector.data(), 1, first, static_cast<int>(m_sectorSize), got) != kErrorSuccess ||
            got != 1) {
            break;
        }
        const ByteSpan bytes(sector);
        if (bytes[11] == kFatAttrVolumeLabel) break;
        if (bytes[0] != '.' || bytes[32] != '.' || bytes[33] != '.') break;
        ++depth;
        FatShortEntry dotDot;
        DecodeShortEntry(bytes.subspan(32, kEntryBytes), dotDot);
        const uint32_t parent = dotDot.FirstCluster(m_layout.fat32);
        if (parent == 0 || visited.count(parent) != 0) break;
        current = parent;
    }
    m_depthCache[cluster] = depth;
    return depth;
}

int32_t CFastFatRecovery::CheckIntact(uint32_t firstCluster, const std::string& name) {
    if (name.find('.') == std::string::npos || firstCluster < 2 || firstCluster > m_lastCluster) return 1;
    std::vector<uint8_t> sector(m_sectorSize);
    const uint64_t first = ClusterToSector(firstCluster);
    uint32_t got = 0;
    if (m_reader.ReadSectors(sector.data(), 1, first, static_cast<int>(m_sectorSize), got) != kErrorSuccess ||
        got != 1) {
        return 1;
    }
    return CheckFileHeader(ByteSpan(sector), ExtensionOf(name), &m_reader, static_cast<int>(m_sectorSize), first) ==
                   0
               ? 0
               : 1;
}

// ---------------------------------------------------------------------------------------------------
// Browsing, recovery and preview


FatExtractSource CFastFatRecovery::ExtractSource() {
    FatExtractSource source;
    source.reader = &m_reader;
    source.sectorSize = m_sectorSize;
    source.successors = FileSuccessors();
    // The boot sector's count, not the region's: an image file can be extended far past its volume.
    const uint64_t sectors =
        m_layout.totalSectors != 0 ? std::min<uint64_t>(m_layout.totalSectors, m_sectorCount) : m_sectorCount;
    source.volumeBytes = sectors * m_sectorSize;
    return source;
}

int CFastFatRecovery::Recover(const FoundItem* item, const char16_t* destination, int baseDepth) {
    const FatExtractSource source = ExtractSource();
    return RecoverFatItem(*this, source, item, destination, baseDepth, m_itemProgress, m_context);
}

int CFastFatRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                                     PreviewProgressCallback callback, void* context) {
    const FatExtractSource source = ExtractSource();
    return ExtractFatPreview(source, item, path, buffer, byteCount, callback, context);
}

// ---------------------------------------------------------------------------------------------------
// Allocation map for the deep scan

int CFastFatRecovery::LoadAllocationBitmap() {
    m_bitmap.clear();
    m_bitmapClusters = 0;
    if (!IsOpen()) return kErrorInvalidParameter;
    const ByteSpan boot(m_boot);
    uint64_t total = LoadU32(boot, 32);
    if (total == 0) total = LoadU16(boot, 19);
    const uint64_t clusters =
        total > m_layout.dataStart ? (total - m_layout.dataStart) / m_layout.sectorsPerCluster : 0;
    // Clusters 2 .. clusters + 1 exist; a FAT too small for all of them bounds the map.
    m_bitmapClusters = std::min<uint64_t>(clusters, m_lastCluster - 1);
    try {
        m_bitmap.assign(static_cast<size_t>((m_bitmapClusters + 7) / 8), 0);
    } catch (const std::bad_alloc&) {
        m_bitmapClusters = 0;
        return kErrorNotEnoughMemory;
    }
    const auto mark = [this](uint64_t bit) {
        if (bit < m_bitmapClusters) m_bitmap[bit / 8] = static_cast<uint8_t>(m_bitmap[bit / 8] | (1u << (bit % 8)));
    };
    for (uint64_t cluster = 2; cluster < m_bitmapClusters + 2; ++cluster) {
        uint32_t entry = 0;
        if (ReadFatEntry(static_cast<uint32_t>(cluster), entry) != kErrorSuccess || entry == 0) continue;
        mark(cluster - 2);
        // The successor is in use too. A bad-cluster mark or a value beyond the volume names no cluster.
        if (!IsEndOfChain(entry) && entry >= 2) mark(entry - 2);
    }
    return kErrorSuccess;
}

int CFastFatRecovery::NextFreeExtent(uint64_t& offset, uint64_t& length) {
    length = 0;
    if (offset >= m_sectorCount) {
        offset = m_sectorCount;
        return 1;
    }
    const uint64_t dataStart = m_layout.dataStart;
    const uint64_t perCluster = m_layout.sectorsPerCluster;
    if (perCluster == 0) return 1;
    // Offsets are sectors from the volume start; 0 stands for the data start itself.
    const uint64_t relative = offset > dataStart ? offset - dataStart : 0;
    uint64_t bit = relative / perCluster;
    if (bit >= m_bitmapClusters) return 1;
    const uint64_t bits = m_bitmapClusters;
    const auto isSet = [this](uint64_t k) { return ((static_cast<unsigned>(m_bitmap[k / 8]) >> (k % 8)) & 1u) != 0; };
    // Whole bytes of used (0xFF) or free (0x00) clusters are stepped over at once.
    const auto wholeByte = [&](uint64_t k, uint8_t value) { return k % 8 == 0 && k + 8 <= bits && m_bitmap[k / 8] == value; };
    while (bit < bits && isSet(bit)) bit += wholeByte(bit, 0xFF) ? 8u : 1u;
    uint64_t freeBits = 0;
    while (bit + freeBits < bits && !isSet(bit + freeBits)) freeBits += wholeByte(bit + freeBits, 0x00) ? 8u : 1u;
    offset = dataStart + bit * perCluster;
    length = freeBits * perCluster;
    if (offset >= m_sectorCount) {
        offset = m_sectorCount;
        length = 0;
    } else if (length > m_sectorCount - offset) {
        length = m_sectorCount - offset;
    }
    return 1;
}

}  // namespace qm
