#include "engines/fat/fast_fat_recovery.h"

#include <algorithm>
#include <array>
#include <bit>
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
// The last percentage the walk reports itself; filing the found items begins at 80.
constexpr int kLastWalkPercent = 79;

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
    if (m_sectorCount < kBootBytes / kImageSectorSize) {
        m_reader.Close();
        return kErrorHandleEof;
    }
    if (const int rc = ReadImageStart(imagePath, boot.data(), boot.size()); rc != kErrorSuccess) {
        m_reader.Close();
        return rc;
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

    m_fatPages.clear();
    m_fatRecent.clear();
    m_freeClusters = ClusterBits{};
    m_freeClustersBuilt = false;
    // A FAT whose first part cannot be read still leaves an open engine: each entry read retries.
    FatPageAt(0);
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------------
// FAT entries

const CFastFatRecovery::FatPage* CFastFatRecovery::FatPageAt(uint64_t index) {
    if (const auto held = m_fatPages.find(index); held != m_fatPages.end()) {
        m_fatRecent.splice(m_fatRecent.begin(), m_fatRecent, held->second.recent);
        return &held->second;
    }
    const uint64_t pageSectors = kFatPageBytes / m_sectorSize;
    const uint64_t fatSectors = (m_fatBytes + m_sectorSize - 1) / m_sectorSize;
    const uint64_t firstInFat = index * pageSectors;
    const uint64_t first = m_layout.fatStart + firstInFat;
    const uint64_t end = m_volumeStart + m_sectorCount;
    if (firstInFat >= fatSectors || first >= end) return nullptr;
    const auto count = static_cast<uint32_t>(std::min({pageSectors, fatSectors - firstInFat, end - first}));
    FatPage page;
    if (m_fatPages.size() >= kFatPagesHeld) {
        // The least recently used page gives its buffer to the new one.
        const uint64_t oldest = m_fatRecent.back();
        m_fatRecent.pop_back();
        auto node = m_fatPages.extract(oldest);
        page.bytes = std::move(node.mapped().bytes);
    }
    try {
        page.bytes.resize(kFatPageBytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Entries in FAT sectors that stay unreadable read as free: their chains end there.
    uint32_t unreadable = 0;
    if (m_reader.ReadSectorsSalvaging(page.bytes.data(), count, first, static_cast<int>(m_sectorSize), unreadable) !=
        kErrorSuccess) {
        return nullptr;
    }
    page.valid = size_t{count} * m_sectorSize;
    m_fatRecent.push_front(index);
    page.recent = m_fatRecent.begin();
    return &m_fatPages.emplace(index, std::move(page)).first->second;
}

int CFastFatRecovery::ReadFatEntry(uint32_t cluster, uint32_t& entry) {
    entry = 0;
    if (m_fatBytes == 0) return kErrorInvalidParameter;
    const FatVariant variant = m_layout.variant;
    const uint64_t offset = FatEntryOffset(variant, cluster);
    const uint64_t width = variant == FatVariant::kFat32 ? 4 : 2;
    if (offset + width > m_fatBytes) return kErrorInvalidParameter;
    const uint64_t index = offset / kFatPageBytes;
    const FatPage* page = FatPageAt(index);
    if (page == nullptr) return kErrorReadFault;
    // A page holds a whole number of entries (FAT12: an even number), so an entry's number within its
    // page keeps its parity and its offset.
    uint64_t entriesPerPage = kFatPageBytes / 2;
    if (variant == FatVariant::kFat32) entriesPerPage = kFatPageBytes / 4;
    if (variant == FatVariant::kFat12) entriesPerPage = kFatPageBytes / 3 * 2;
    uint32_t value = 0;
    if (!::qm::ReadFatEntry(variant, ByteSpan(page->bytes.data(), page->valid),
                            static_cast<uint32_t>(cluster - index * entriesPerPage), value)) {
        return kErrorReadFault;
    }
    entry = FatEntryCluster(variant, value);
    return kErrorSuccess;
}

const CFastFatRecovery::ClusterBits* CFastFatRecovery::FreeClusters() {
    if (m_freeClustersBuilt) return m_freeClusters.IsEmpty() ? nullptr : &m_freeClusters;
    m_freeClustersBuilt = true;
    if (m_freeClusters.Assign(uint64_t{m_lastCluster} + 1) != kErrorSuccess) return nullptr;
    for (uint64_t cluster = 2; cluster <= m_lastCluster; ++cluster) {
        uint32_t entry = 0;
        // An entry that cannot be read is taken as in use.
        if (ReadFatEntry(static_cast<uint32_t>(cluster), entry) == kErrorSuccess && entry == 0) m_freeClusters.Set(cluster);
    }
    return &m_freeClusters;
}

CFastFatRecovery::ClusterBits* CFastFatRecovery::ContinuationCandidates() {
    if (m_continuationCandidatesBuilt) return m_continuationCandidates.IsEmpty() ? nullptr : &m_continuationCandidates;
    m_continuationCandidatesBuilt = true;
    const ClusterBits* free = FreeClusters();
    if (free == nullptr) return nullptr;
    m_continuationCandidates = *free;
    for (const uint32_t block : m_folderBlocks) m_continuationCandidates.Clear(block);
    return &m_continuationCandidates;
}

int CFastFatRecovery::ClusterBits::Assign(uint64_t count) {
    m_words.clear();
    m_summary.clear();
    try {
        m_words.assign(static_cast<size_t>((count + 63) / 64), 0);
        m_summary.assign((m_words.size() + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        m_words.clear();
        m_summary.clear();
        return kErrorNotEnoughMemory;
    }
    return kErrorSuccess;
}

void CFastFatRecovery::ClusterBits::Set(uint64_t k) {
    const uint64_t w = k / 64;
    if (w >= m_words.size()) return;
    m_words[w] |= uint64_t{1} << (k % 64);
    m_summary[w / 64] |= uint64_t{1} << (w % 64);
}

void CFastFatRecovery::ClusterBits::Clear(uint64_t k) {
    const uint64_t w = k / 64;
    if (w >= m_words.size()) return;
    m_words[w] &= ~(uint64_t{1} << (k % 64));
    if (m_words[w] == 0) m_summary[w / 64] &= ~(uint64_t{1} << (w % 64));
}

bool CFastFatRecovery::ClusterBits::Test(uint64_t k) const {
    const uint64_t w = k / 64;
    return w < m_words.size() && ((m_words[w] >> (k % 64)) & 1u) != 0;
}

uint64_t CFastFatRecovery::ClusterBits::Next(uint64_t from) const {
    uint64_t w = from / 64;
    if (w >= m_words.size()) return UINT64_MAX;
    if (const uint64_t here = m_words[w] & (~uint64_t{0} << (from % 64)); here != 0) {
        return w * 64 + static_cast<uint64_t>(std::countr_zero(here));
    }
    ++w;
    for (uint64_t s = w / 64; s < m_summary.size(); ++s) {
        uint64_t words = m_summary[s];
        if (s == w / 64) words &= ~uint64_t{0} << (w % 64);
        if (words == 0) continue;
        const uint64_t found = s * 64 + static_cast<uint64_t>(std::countr_zero(words));
        return found * 64 + static_cast<uint64_t>(std::countr_zero(m_words[found]));
    }
    return UINT64_MAX;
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
        // data, moves on instead. One bit per cluster, in pages of 4096 clusters made as the file
        // touches them, so a small file on a huge volume costs next to nothing.
        using Page = std::array<uint64_t, 64>;
        auto seen = std::make_shared<std::unordered_map<uint32_t, Page>>();
        return [this, seen](uint32_t cluster) -> uint32_t {
            const auto isRead = [&](uint64_t k) {
                const auto page = seen->find(static_cast<uint32_t>(k / 4096));
                return page != seen->end() && ((page->second[k % 4096 / 64] >> (k % 64)) & 1u) != 0;
            };
            (*seen)[cluster / 4096][cluster % 4096 / 64] |= uint64_t{1} << (cluster % 64);
            const uint32_t next = NextCluster(cluster);
            if (next != 0 && !isRead(next)) return next;
            // The chain ended before the recorded size: a deleted file written around live data goes
            // on in the next clusters that are free now, in ascending order.
            const ClusterBits* free = FreeClusters();
            if (free == nullptr) return 0;
            for (uint64_t k = free->Next(uint64_t{cluster} + 1); k <= m_lastCluster; k = free->Next(k + 1)) {
                if (!isRead(k)) return static_cast<uint32_t>(k);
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
    m_folderChains.clear();
    m_continuationCandidates = ClusterBits{};
    m_continuationCandidatesBuilt = false;
    m_liveEntriesQueue.clear();
    m_dotDotCache.clear();
    m_pendingFiles.clear();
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
    while (result == 0 && (!m_pendingFolderQueue.empty() || !m_liveEntriesQueue.empty())) {
        if (!m_pendingFolderQueue.empty()) {
            const uint32_t cluster = m_pendingFolderQueue.front();
            m_pendingFolderQueue.pop_front();
            if (!m_foldersRead.insert(cluster).second) continue;
            ReadFolder(cluster, FolderPass::kFirst);
        } else {
            const uint32_t cluster = m_liveEntriesQueue.front();
            m_liveEntriesQueue.pop_front();
            ReadFolder(cluster, FolderPass::kLiveEntries);
        }
        const uint64_t now = TickMs();
        if (now - m_lastReportTick >= kProgressIntervalMs && (m_weight == 100 || m_weight == 9)) {
            m_lastReportTick = now;
            // The walk's length is unknown; its reports stay below the 80 % that filing begins with.
            result = ReportProgress(m_nextPercent, m_weight == 100 ? m_nextSeconds : -1);
            m_nextPercent = std::min(m_nextPercent + 1, kLastWalkPercent);
            m_nextSeconds = std::max(m_nextSeconds - 1, 1);
        }
    }
    if (result == 0) result = ReportProgress(80, 10);
    if (result == 0) FileFoundItems();
    const int flushed = m_store->Flush();
    if (result == 0) result = flushed;
    if (result == 0) result = ReportProgress(100, 0);
    return result;
}

// Files and folders are filed only now: which entry a folder cluster is listed under can change until
// the walk has met every entry that names it, and its files must be filed where it is listed.
void CFastFatRecovery::FileFoundItems() {
    m_depthCache.clear();
    m_lastClimb = UINT32_MAX;
    for (const PendingFile& file : m_pendingFiles) {
        m_store->AddToFolder(static_cast<int32_t>(file.folder), FolderDepth(file.folder), file.recordNumber,
                             file.identifier, nullptr);
        ClimbNeededFolders(file.folder);
    }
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

bool CFastFatRecovery::ReadFolderBlock(uint32_t current, uint32_t blockSectors, std::vector<uint8_t>& block,
                                       uint32_t& unreadable) {
    unreadable = 0;
    const uint64_t volumeEnd = m_volumeStart + m_sectorCount;
    const uint64_t firstSector = ClusterToSector(current);
    if (firstSector >= volumeEnd || blockSectors > volumeEnd - firstSector) return false;
    // Sectors of a failing disk that stay unreadable come back as zeros and are counted; the entries
    // around them are still read, and so are the folder's later clusters.
    return m_reader.ReadSectorsSalvaging(block.data(), blockSectors, firstSector, static_cast<int>(m_sectorSize),
                                         unreadable) == kErrorSuccess;
}

void CFastFatRecovery::ReadFolder(uint32_t cluster, FolderPass pass) {
    const uint32_t root = RootCluster();
    // FAT12/16 keep their root in a fixed area before the data start (cluster 0), read as one block.
    const bool fixedRoot = !m_layout.fat32 && cluster == 0;
    const uint32_t blockSectors = fixedRoot ? m_layout.rootSectors : m_layout.sectorsPerCluster;
    if (blockSectors == 0) return;

    bool registered = false;
    bool inheritedDeleted = false;
    if (const auto found = m_folderTable.find(cluster);
        found != m_folderTable.end() && found->second.item.isFolder != 0) {
        registered = true;
        inheritedDeleted = found->second.item.enginePrivate != 0;
    }

    std::vector<uint8_t> block(size_t{blockSectors} * m_sectorSize);
    LongNameRun longName;
    uint32_t currentFolder = cluster;
    if (pass == FolderPass::kLiveEntries) {
        const auto chain = m_folderChains.find(cluster);
        if (chain == m_folderChains.end()) return;
        const std::vector<uint32_t> blocks = chain->second;
        for (const uint32_t current : blocks) {
            uint32_t unreadable = 0;
            if (!ReadFolderBlock(current, blockSectors, block, unreadable) ||
                !ReadFolderEntries(block, ClusterToSector(current), pass, true, currentFolder, longName)) {
                return;
            }
        }
        return;
    }

    std::unordered_set<uint32_t> chain;
    std::vector<uint32_t>& blocks = m_folderChains[cluster];
    uint32_t current = cluster;
    bool firstBlock = true;
    while (true) {
        const uint64_t firstSector = ClusterToSector(current);
        // A first block with nothing readable gives no sign that a folder is there at all.
        uint32_t unreadable = 0;
        if (!ReadFolderBlock(current, blockSectors, block, unreadable) || (firstBlock && unreadable == blockSectors)) {
            return;
        }
        const auto sectorUnreadable = [&](uint64_t sector) {
            return unreadable != 0 && m_reader.Unreadable().Overlaps(sector, 1);
        };
        const ByteSpan bytes(block);
        // A folder known from its parent's entry must begin with its "." and ".." entries, or its cluster
        // now holds something else. Only the first block is tested: later blocks hold no such pair. When
        // the first sector cannot be read there is no telling, and the entries' own checks decide.
        if (firstBlock && registered && cluster != root && !sectorUnreadable(firstSector) &&
            !IsDotPair(bytes.first(64))) {
            return;
        }
        chain.insert(current);
        m_folderBlocks.insert(current);
        if (m_continuationCandidatesBuilt) m_continuationCandidates.Clear(current);
        blocks.push_back(current);
        if (!ReadFolderEntries(bytes, ClusterToSector(current), pass, inheritedDeleted, currentFolder, longName)) {
            return;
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

bool CFastFatRecovery::ReadFolderEntries(ByteSpan bytes, uint64_t firstSector, FolderPass pass,
                                         bool inheritedDeleted, uint32_t& currentFolder, LongNameRun& longName) {
    uint64_t sector = firstSector;
    const bool anyUnreadable = m_reader.Unreadable().Count() != 0;
    for (size_t offset = 0; offset + kEntryBytes <= bytes.size(); offset += kEntryBytes) {
        if (offset != 0 && offset % m_sectorSize == 0) ++sector;
        // The zeros standing in for an unreadable sector would read as the folder's end marker.
        if (anyUnreadable && offset % m_sectorSize == 0 && m_reader.Unreadable().Overlaps(sector, 1)) {
            longName.Reset();
            offset += m_sectorSize - kEntryBytes;
            continue;
        }
        FatShortEntry entry;
        DecodeShortEntry(bytes.subspan(offset, kEntryBytes), entry);
        if (entry.IsEnd()) return false;
        if (!IsPlausibleDirEntry(bytes.subspan(offset))) {
            longName.Reset();
            continue;
        }
        if (entry.IsLongName()) {
            FatLongEntry part;
            DecodeLongEntry(bytes.subspan(offset, kEntryBytes), part);
            // Every entry of one name carries its short entry's checksum, and the entry holding the
            // name's end comes first (deleted entries lose that mark): either starts a new name.
            if (part.checksum != longName.checksum ||
                (part.order != kFatEntryDeleted && (part.order & kFatLfnLastFlag) != 0)) {
                longName.Reset();
                longName.checksum = part.checksum;
            }
            // A run longer than any legal name is dropped as a whole; its short entry keeps its short
            // name and the entries after it are read as usual.
            if (!longName.dropped && !longName.assembler.Add(part)) {
                longName.assembler.Reset();
                longName.dropped = true;
            }
            continue;
        }
        FatLongNameAssembler& assembler = longName.assembler;
        const std::string name = assembler.HasName() ? assembler.TakeName() : FatShortNameText(entry);
        longName.Reset();
        const uint64_t entryByte = sector * m_sectorSize + offset % m_sectorSize;
        if (entry.IsFolder()) {
            if (IsFatDotEntry(entry)) {
                const uint32_t self = (uint32_t{entry.clusterHigh} << 16) | entry.clusterLow;
                if (self >= 2 && self <= m_lastCluster) currentFolder = self;
                continue;
            }
            if (IsFatDotDotEntry(entry)) continue;
            AddFolderEntry(entry, name, inheritedDeleted, currentFolder, sector, entryByte);
            continue;
        }
        if ((entry.attributes & kFatAttrArchive) != 0 && (entry.attributes & kFatAttrVolumeLabel) == 0) {
            // The first read takes the deleted files, and every file of a folder inside a deleted one;
            // a second read takes the live entries the first one left.
            const bool wanted = pass == FolderPass::kFirst ? entry.IsDeleted() || inheritedDeleted : !entry.IsDeleted();
            if (wanted) AddFileEntry(entry, name, currentFolder, sector);
        }
    }
    return true;
}

uint32_t CFastFatRecovery::DotDotOf(uint32_t cluster) {
    if (const auto cached = m_dotDotCache.find(cluster); cached != m_dotDotCache.end()) return cached->second;
    uint32_t parent = UINT32_MAX;
    std::vector<uint8_t> sector(m_sectorSize);
    const uint64_t first = ClusterToSector(cluster);
    uint32_t got = 0;
    if (cluster >= 2 && cluster <= m_lastCluster && first < m_volumeStart + m_sectorCount &&
        m_reader.ReadSectors(sector.data(), 1, first, static_cast<int>(m_sectorSize), got) == kErrorSuccess &&
        got == 1 && IsDotPair(ByteSpan(sector).first(64))) {
        FatShortEntry dotDot;
        DecodeShortEntry(ByteSpan(sector).subspan(32, kEntryBytes), dotDot);
        parent = dotDot.FirstCluster(m_layout.fat32);
        // A folder in the root names cluster 0 there, on FAT32 too.
        if (parent == 0) parent = RootCluster();
    }
    m_dotDotCache.emplace(cluster, parent);
    return parent;
}

void CFastFatRecovery::MarkFolderDeleted(uint32_t cluster) {
    const auto found = m_folderTable.find(cluster);
    if (found == m_folderTable.end() || found->second.item.enginePrivate != 0) return;
    found->second.item.enginePrivate = 1;
    // Read already as a live folder: the files it holds are found items now, and its folders are marked
    // in turn. A folder's mark is set once, so each folder is read at most twice.
    if (m_foldersRead.count(cluster) != 0) m_liveEntriesQueue.push_back(cluster);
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
    ClusterBits* candidates = ContinuationCandidates();
    if (candidates == nullptr) return 0;
    for (uint64_t k = candidates->Next(uint64_t{after} + 1); k <= m_lastCluster; k = candidates->Next(k + 1)) {
        const auto cluster = static_cast<uint32_t>(k);
        if (chain.count(cluster) != 0 || m_folderBlocks.count(cluster) != 0) {
            candidates->Clear(k);
            continue;
        }
        if (budget < block.size()) return 0;
        budget -= block.size();
        m_continuationBudget -= block.size();
        const uint64_t first = ClusterToSector(cluster);
        if (first >= volumeEnd || perCluster > volumeEnd - first) return 0;
        uint32_t got = 0;
        const bool read = m_reader.ReadSectors(block.data(), perCluster, first, static_cast<int>(m_sectorSize), got) ==
                              kErrorSuccess &&
                          got == perCluster;
        const ByteSpan bytes(block);
        if (read && !IsDotPair(bytes.first(64)) && IsPlausibleDirSector(bytes)) return cluster;
        // A cluster's bytes do not change during a scan: one refused now is refused by every search.
        candidates->Clear(k);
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
                                      uint32_t currentFolder, uint64_t entrySector, uint64_t entryByte) {
    const uint32_t cluster = EntryFirstCluster(entry, name, true);
    if (cluster == 0 || cluster == currentFolder) return;
    const bool deleted = entry.IsDeleted() || inheritedDeleted;
    FolderRecord record{};
    FillCommon(record.item, entry, name, cluster, entrySector);
    record.item.isFolder = 1;
    record.item.intact = 1;
    record.item.size = 0;
    record.containing = currentFolder;
    record.entryByte = entryByte;

    const auto known = m_folderTable.find(cluster);
    if (known == m_folderTable.end()) {
        // Offset 10 marks a folder that is deleted itself or lies inside a deleted folder.
        record.item.enginePrivate = deleted ? 1 : 0;
        m_folderTable.emplace(cluster, record);
        m_pendingFolderQueue.push_back(cluster);
        return;
    }
    FolderRecord& held = known->second;
    if (held.entryByte == entryByte) {
        // The same entry read again with its folder's live entries: only its mark can change.
        if (deleted) MarkFolderDeleted(cluster);
        return;
    }
    // Several entries name one folder cluster (a deleted folder's cluster taken by another folder, or
    // damage). The cluster is read once and listed under one of them: the entry whose folder the
    // cluster's ".." names, else the first the walk met. The files are filed after the walk, so they
    // follow whichever entry holds the cluster at its end.
    const uint32_t parent = DotDotOf(cluster);
    if (parent != currentFolder || held.containing == parent) return;
    // A folder read as lying in a deleted folder keeps its mark: the files that made it so are found.
    const bool keepMark = held.item.enginePrivate != 0 && m_foldersRead.count(cluster) != 0;
    record.item.enginePrivate = keepMark ? 1 : 0;
    held = record;
    if (deleted) MarkFolderDeleted(cluster);
}

void CFastFatRecovery::AddFileEntry(const FatShortEntry& entry, const std::string& name, uint32_t currentFolder,
                                    uint64_t entrySector) {
    const uint32_t cluster = EntryFirstCluster(entry, name, false);
    const int32_t intact = CheckIntact(cluster, name);
    FoundItem* record = m_store->AppendRecord();
    if (record == nullptr) return;
    FillCommon(*record, entry, name, cluster, entrySector);
    record->isFolder = 0;
    record->intact = intact;
    record->size = entry.size;
    record->recordNumber = static_cast<int32_t>(m_store->GetCount());
    m_pendingFiles.push_back({currentFolder, record->recordNumber, static_cast<int32_t>(cluster)});
}

// Every folder from the file's own up to the root must be listed so that the tree leads to the file.
// A folder already listed has had its way to the root climbed before.
void CFastFatRecovery::ClimbNeededFolders(uint32_t folder) {
    if (folder == m_lastClimb) return;
    m_lastClimb = folder;
    const uint32_t root = RootCluster();
    std::unordered_set<uint32_t> climbed;
    uint32_t current = folder;
    while (climbed.insert(current).second) {
        if (!m_needed.insert(current).second) return;
        m_neededFolders.push_back(current);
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
    const uint32_t root = RootCluster();
    if (cluster == root) return 0;
    if (const auto cached = m_depthCache.find(cluster); cached != m_depthCache.end()) return cached->second;
    // The walk's own chain of containing folders first: a folder is listed where the walk found it, so
    // its files must be filed at the depth of that chain. The ".." entries on disk say the same on a
    // sound volume, but a damaged one (a shifted data area, a ".." pointing elsewhere) would file the
    // files under a depth at which their folder is never listed. Every folder on the chain learns its
    // depth at once, so a deep tree costs one climb, not one per folder.
    std::vector<uint32_t> chain;
    std::unordered_set<uint32_t> onChain;
    uint32_t current = cluster;
    int base = -1;
    while (true) {
        if (current == root) {
            base = 0;
            break;
        }
        if (const auto cached = m_depthCache.find(current); cached != m_depthCache.end()) {
            base = cached->second;
            break;
        }
        const auto found = m_folderTable.find(current);
        if (found == m_folderTable.end() || !onChain.insert(current).second) break;
        chain.push_back(current);
        current = found->second.containing;
    }
    if (base >= 0) {
        for (size_t i = 0; i < chain.size(); ++i) {
            m_depthCache[chain[i]] = base + static_cast<int>(chain.size() - i);
        }
        return m_depthCache[cluster];
    }
    const int depth = DiskDepth(cluster);
    m_depthCache[cluster] = depth;
    return depth;
}

// The depth the on-disk ".." entries give, for a folder whose chain in the walk never reaches the root.
int CFastFatRecovery::DiskDepth(uint32_t cluster) {
    const uint32_t root = RootCluster();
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
