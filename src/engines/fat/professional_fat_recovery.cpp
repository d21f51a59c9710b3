#include "engines/fat/professional_fat_recovery.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_set>

#include "formats/fs_probe.h"
#include "model/categories.h"
#include "platform/errors.h"
#include "signatures/file_types.h"

namespace qm {
namespace {

constexpr size_t kEntryBytes = kFatDirEntryBytes;
// Candidates of the high word of a FAT32 cluster number that was cleared on deletion.
constexpr uint32_t kHighWordCandidates = 257;
// The largest cluster a learned geometry may have, in sectors.
constexpr uint64_t kMaxLearnedSectorsPerCluster = 128;
// The FAT12/16 root area of a volume whose boot sector is gone is taken to hold the usual 512 entries.
constexpr uint32_t kDefaultRootBytes = 512 * 32;
// Folder starts that no geometry explains, kept for pairing; the oldest go first. A region of many
// volumes (or of look-alike sectors) must not make every later sector try thousands of geometries.
constexpr size_t kMaxGeometryCandidates = 4096;
constexpr size_t kMaxGeometries = 64;
// Files seen before any geometry placed them, kept until one does.
constexpr size_t kMaxPendingFiles = 1 << 18;
// Blocks kept until a geometry places them, and long-name runs waiting for their end. A region full of
// look-alike sectors must not exhaust memory; what is left out is counted.
constexpr uint64_t kMaxWaitingBytes = 256ull << 20;
constexpr size_t kMaxCarries = 1024;
// Single-sector reads spent on finding a block's folder and cleared high words, per sweep.
constexpr uint64_t kMaxProbeReads = 1ull << 21;
// Deeper folder chains than this are cut (a path of 260 characters holds at most 130 folders).
constexpr size_t kMaxFolderDepth = 1024;
// A FAT32 cluster number has 28 bits; the top values mark bad clusters and chain ends.
constexpr uint32_t kMaxCluster = 0x0FFFFFF6;

uint32_t DotCluster(const FatShortEntry& entry) {
    return (static_cast<uint32_t>(entry.clusterHigh) << 16) | entry.clusterLow;
}

bool IsFileEntry(const FatShortEntry& entry) {
    return (entry.attributes & kFatAttrArchive) != 0 && (entry.attributes & kFatAttrVolumeLabel) == 0 &&
           !entry.IsFolder();
}

}  // namespace

// Per-block walk state.
struct CProfessionalFatRecovery::ParseState {
    ByteSpan block;
    uint64_t sector = 0;
    uint32_t folder = 0;
    int geometry = kNoGeometry;
    bool hasCarry = false;
    LongNameCarry carry;
};

bool FatGeometry::ClusterSector(uint32_t cluster, uint64_t& sector) const {
    if (sectorsPerCluster == 0) return false;
    const uint64_t dataFirst = volumeStart + dataStart;
    if (dataFirst < volumeStart) return false;
    if (cluster == 0) {
        if (dataStart < rootSectors || rootSectors == 0) return false;
        sector = dataFirst - rootSectors;
        return true;
    }
    if (cluster == 1) return false;
    const uint64_t offset = uint64_t{cluster - 2} * sectorsPerCluster;
    if (offset > std::numeric_limits<uint64_t>::max() - dataFirst) return false;
    sector = dataFirst + offset;
    return true;
}

CProfessionalFatRecovery::CProfessionalFatRecovery() = default;
CProfessionalFatRecovery::~CProfessionalFatRecovery() = default;

// ---------------------------------------------------------------------------------------------------
// Open and the interface slots the sweep does not use

int CProfessionalFatRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    if (IsOpen()) return kErrorSuccess;
    if (imagePath == nullptr || imagePath[0] == u'\0') return kErrorInvalidParameter;
    if (const int rc = m_reader.OpenImageFile(imagePath); rc != kErrorSuccess) return rc;
    m_volumeStart = 0;
    m_sectorCount = m_reader.TotalSectors();
    m_sectorSize = kImageSectorSize;
    m_volumeTag = volumeTag;
    return kErrorSuccess;
}

// The region is the one given: a partition's sector count, bounded by the disk's length (the disk's
// own geometry describes the whole disk, not the partition).
int CProfessionalFatRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                       uint16_t volumeTag) {
    if (IsOpen()) return kErrorSuccess;
    uint32_t sectorSize = 512;
    if (const int rc = GetDiskSectorSize(diskNumber, sectorSize); rc != kErrorSuccess) return rc;
    if (const int rc = m_reader.OpenPhysicalDisk(diskNumber); rc != kErrorSuccess) {
        m_reader.Close();
        return rc;
    }
    const uint64_t total = m_reader.TotalSectors();
    if (firstSector >= total) {
        m_reader.Close();
        return kErrorInvalidParameter;
    }
    m_sectorSize = sectorSize;
    m_volumeStart = firstSector;
    m_sectorCount = std::min(sectorCount, total - firstSector);
    m_volumeTag = volumeTag;
    return kErrorSuccess;
}

int CProfessionalFatRecovery::Scan(const char16_t* /*logName*/) { return kErrorSuccess; }

int CProfessionalFatRecovery::NextFreeExtent(uint64_t& /*offset*/, uint64_t& length) {
    length = 0;
    return kErrorSuccess;
}

int CProfessionalFatRecovery::LoadAllocationBitmap() { return kErrorSuccess; }

FatExtractSource CProfessionalFatRecovery::ExtractSource() {
    FatExtractSource source;
    source.reader = &m_reader;
    source.sectorSize = m_sectorSize;
    // No FAT is trusted: a file is taken to be contiguous.
    source.successors = [] { return ClusterSuccessor([](uint32_t c) { return c < kMaxCluster ? c + 1 : 0; }); };
    source.volumeBytes = m_sectorCount * m_sectorSize;
    return source;
}

int CProfessionalFatRecovery::Recover(const FoundItem* item, const char16_t* destination, int baseDepth) {
    const FatExtractSource source = ExtractSource();
    return RecoverFatItem(*this, source, item, destination, baseDepth, m_itemProgress, m_context);
}

int CProfessionalFatRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer,
                                             int& byteCount, PreviewProgressCallback callback, void* context) {
    const FatExtractSource source = ExtractSource();
    return ExtractFatPreview(source, item, path, buffer, byteCount, callback, context);
}

// ---------------------------------------------------------------------------------------------------
// Log and boot geometry

void CProfessionalFatRecovery::ResetSweep() {
    m_rootCluster = 2;
    m_bootSaysFat32 = false;
    m_geometries.clear();
    m_bootGeometry = false;
    m_geometryCandidates.clear();
    m_folderTable.clear();
    m_neededFolders.clear();
    m_pendingFiles.clear();
    m_placements.clear();
    m_carries.clear();
    m_waitingBlocks.clear();
    m_waitingBytes = 0;
    m_hasFragmentRun = false;
    m_probeReads = 0;
    m_readErrors = 0;
    m_leftOut = 0;
    m_depthCache.clear();
    m_parentCache.clear();
    m_rootCache.clear();
}

int CProfessionalFatRecovery::OpenFatScanLog(const char16_t* logName) {
    ResetSweep();
    if (!IsOpen()) return kErrorInvalidParameter;
    const int rc = StartStore(logName, kLogPrefix, static_cast<int64_t>(m_volumeStart));
    if (rc != kErrorSuccess) DropStore();
    return rc;
}

int CProfessionalFatRecovery::PrepareFatScan() {
    if (!IsOpen()) return kErrorInvalidParameter;
    const uint32_t sectors = std::max<uint32_t>(1, static_cast<uint32_t>(kBootBytes / m_sectorSize));
    std::vector<uint8_t> boot(size_t{sectors} * m_sectorSize);
    uint32_t got = 0;
    if (const int rc = m_reader.ReadSectors(boot.data(), sectors, m_volumeStart, static_cast<int>(m_sectorSize), got);
        rc != kErrorSuccess || got == 0) {
        return rc != kErrorSuccess ? rc : kErrorReadFault;
    }
    const ByteSpan bytes = ByteSpan(boot).first(size_t{got} * m_sectorSize);
    FatLayout layout;
    if (!IsFatBootSector(bytes) || FatLayoutFromBootSector(bytes, m_volumeStart, layout) != kErrorSuccess) {
        return kErrorSuccess;
    }
    // A volume's logical sectors may be larger than the device's: its values are turned into ours.
    if (layout.bytesPerSector < m_sectorSize || layout.bytesPerSector % m_sectorSize != 0) return kErrorSuccess;
    const uint64_t scale = layout.bytesPerSector / m_sectorSize;
    const uint64_t perCluster = uint64_t{layout.sectorsPerCluster} * scale;
    const uint64_t dataStart = uint64_t{layout.dataStart} * scale;
    const uint64_t rootSectors = uint64_t{layout.rootSectors} * scale;
    if (perCluster > UINT32_MAX || dataStart > UINT32_MAX || rootSectors > UINT32_MAX) return kErrorSuccess;
    m_bootSaysFat32 = layout.fat32;
    m_rootCluster = layout.fat32 ? layout.rootCluster : 0;
    FatGeometry geometry;
    geometry.sectorsPerCluster = static_cast<uint32_t>(perCluster);
    geometry.dataStart = static_cast<uint32_t>(dataStart);
    geometry.volumeStart = m_volumeStart;
    geometry.rootSectors = layout.fat32 ? 0 : static_cast<uint32_t>(rootSectors);
    m_geometries.push_back(geometry);
    m_bootGeometry = true;
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------------
// Geometry list

const FatGeometry* CProfessionalFatRecovery::Geometry(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_geometries.size()) return nullptr;
    return &m_geometries[static_cast<size_t>(index)];
}

int CProfessionalFatRecovery::GeometryForFolderStart(uint32_t cluster, uint64_t sector) const {
    for (size_t i = 0; i < m_geometries.size(); ++i) {
        uint64_t first = 0;
        if (m_geometries[i].ClusterSector(cluster, first) && first == sector) return static_cast<int>(i);
    }
    return kNoGeometry;
}

// Two folder starts of one volume lie (cluster distance) x (sectors per cluster) apart. A pair whose
// larger cluster lies at the smaller sector belongs to no single volume and teaches nothing.
bool CProfessionalFatRecovery::LearnGeometry(uint32_t cluster, uint64_t sector) {
    bool learned = false;
    if (m_geometries.size() >= kMaxGeometries) {
        ++m_leftOut;
        return false;
    }
    for (const auto& [otherCluster, otherSector] : m_geometryCandidates) {
        if (otherCluster == cluster) continue;
        const bool above = cluster > otherCluster;
        if (above ? sector <= otherSector : sector >= otherSector) continue;
        const uint64_t clusterSpan = above ? cluster - otherCluster : otherCluster - cluster;
        const uint64_t sectorSpan = above ? sector - otherSector : otherSector - sector;
        if (sectorSpan % clusterSpan != 0) continue;
        const uint64_t perCluster = sectorSpan / clusterSpan;
        if (perCluster == 0 || perCluster > kMaxLearnedSectorsPerCluster || (perCluster & (perCluster - 1)) != 0) {
            continue;
        }
        const uint32_t lowCluster = above ? otherCluster : cluster;
        const uint64_t lowSector = above ? otherSector : sector;
        const uint64_t before = uint64_t{lowCluster - 2} * perCluster;
        if (before > lowSector) continue;
        const uint64_t dataFirst = lowSector - before;
        // The data area must begin inside the region that is being scanned.
        if (dataFirst < m_volumeStart || dataFirst - m_volumeStart > UINT32_MAX) continue;
        FatGeometry geometry;
        geometry.sectorsPerCluster = static_cast<uint32_t>(perCluster);
        geometry.dataStart = static_cast<uint32_t>(dataFirst - m_volumeStart);
        geometry.volumeStart = m_volumeStart;
        geometry.rootSectors = std::max<uint32_t>(1, kDefaultRootBytes / m_sectorSize);
        m_geometries.push_back(geometry);
        learned = true;
        break;
    }
    if (m_geometryCandidates.size() >= kMaxGeometryCandidates) m_geometryCandidates.erase(m_geometryCandidates.begin());
    m_geometryCandidates.emplace_back(cluster, sector);
    return learned;
}

// For a sector whose cluster is unknown: the only geometry, else the learned one whose data area
// begins closest before the sector, else the first.
int CProfessionalFatRecovery::GeometryForSector(uint64_t sector) const {
    if (m_geometries.empty()) return kNoGeometry;
    if (m_geometries.size() == 1) return 0;
    int best = kNoGeometry;
    uint64_t bestStart = 0;
    for (size_t i = m_bootGeometry ? 1 : 0; i < m_geometries.size(); ++i) {
        const uint64_t start = m_geometries[i].volumeStart + m_geometries[i].dataStart;
        if (start <= sector && (best == kNoGeometry || start > bestStart)) {
            best = static_cast<int>(i);
            bestStart = start;
        }
    }
    return best == kNoGeometry ? 0 : best;
}

int CProfessionalFatRecovery::GeometryForClusterAt(uint32_t cluster, uint64_t location) const {
    for (size_t i = 0; i < m_geometries.size(); ++i) {
        uint64_t first = 0;
        if (m_geometries[i].ClusterSector(cluster, first) && first <= location &&
            location - first < m_geometries[i].sectorsPerCluster) {
            return static_cast<int>(i);
        }
    }
    return kNoGeometry;
}

// True when `sector` is the first sector of a cluster (or of the fixed root area, cluster 0).
bool CProfessionalFatRecovery::StartsCluster(const FatGeometry& geometry, uint64_t sector, uint32_t& cluster) const {
    if (geometry.sectorsPerCluster == 0) return false;
    uint64_t root = 0;
    if (geometry.ClusterSector(0, root) && root == sector) {
        cluster = 0;
        return true;
    }
    const uint64_t dataFirst = geometry.volumeStart + geometry.dataStart;
    if (sector < dataFirst) return false;
    const uint64_t offset = sector - dataFirst;
    if (offset % geometry.sectorsPerCluster != 0) return false;
    const uint64_t index = offset / geometry.sectorsPerCluster + 2;
    if (index > kMaxCluster) return false;
    cluster = static_cast<uint32_t>(index);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Handlers

int CProfessionalFatRecovery::DirectoryStartHandler(ByteSpan sector, uint64_t sectorNumber) {
    if (!m_store || sector.size() < 64 || !IsDotPair(sector)) return kErrorInvalidParameter;
    FatShortEntry dot;
    DecodeShortEntry(sector.first(kEntryBytes), dot);
    const uint32_t cluster = DotCluster(dot);
    if (cluster < 2 || cluster > kMaxCluster) return DirectoryFragmentHandler(sector, sectorNumber);
    int geometry = GeometryForFolderStart(cluster, sectorNumber);
    if (geometry == kNoGeometry && LearnGeometry(cluster, sectorNumber)) {
        geometry = GeometryForFolderStart(cluster, sectorNumber);
        if (geometry != kNoGeometry) PlacePendingFiles(false);
    }
    // The sectors after a folder's first one carry on with its entries.
    if (geometry != kNoGeometry) {
        m_fragmentRun = FragmentRun{geometry, cluster, sectorNumber};
        m_hasFragmentRun = true;
    }
    return Parse(sector, sectorNumber, cluster, geometry);
}

int CProfessionalFatRecovery::DirectoryFragmentHandler(ByteSpan sector, uint64_t sectorNumber) {
    if (!m_store || sector.size() < kEntryBytes) return kErrorInvalidParameter;
    LongNameCarry carry;
    if (TakeCarryFor(sector, sectorNumber, carry)) return ParseJoined(carry, sector);
    if (InFragmentRun(sectorNumber)) {
        return Parse(sector, sectorNumber, m_fragmentRun.cluster, m_fragmentRun.geometry);
    }
    for (size_t i = 0; i < m_geometries.size(); ++i) {
        uint32_t cluster = 0;
        if (!StartsCluster(m_geometries[i], sectorNumber, cluster)) continue;
        m_fragmentRun = FragmentRun{static_cast<int>(i), cluster, sectorNumber};
        m_hasFragmentRun = true;
        return Parse(sector, sectorNumber, cluster, static_cast<int>(i));
    }
    if (m_waitingBytes + sector.size() > kMaxWaitingBytes) {
        ++m_leftOut;
        return kErrorSuccess;
    }
    WaitingBlock& waiting = m_waitingBlocks[sectorNumber];
    if (!waiting.bytes.empty()) m_waitingBytes -= waiting.bytes.size();
    waiting.used = false;
    waiting.bytes.assign(sector.begin(), sector.end());
    m_waitingBytes += sector.size();
    return kErrorSuccess;
}

// The sectors of the cluster the last placed block started, and the first sector of the next one (a
// folder's clusters often follow each other). The FAT12/16 root area runs as one block.
bool CProfessionalFatRecovery::InFragmentRun(uint64_t sector) const {
    const FatGeometry* run = m_hasFragmentRun ? Geometry(m_fragmentRun.geometry) : nullptr;
    if (run == nullptr || sector < m_fragmentRun.firstSector) return false;
    const uint64_t offset = sector - m_fragmentRun.firstSector;
    return m_fragmentRun.cluster == 0 ? offset < run->rootSectors : offset <= run->sectorsPerCluster;
}

// A long-name run's entries may end one sector while its short entry begins the next.
bool CProfessionalFatRecovery::TakeCarryFor(ByteSpan block, uint64_t sector, LongNameCarry& carry) {
    for (size_t i = m_carries.size(); i-- > 0;) {
        if (!ContinuesCarry(m_carries[i], block, sector)) continue;
        carry = std::move(m_carries[i]);
        m_carries.erase(m_carries.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

// Does `block` (at `sector`) hold the rest of the carried run? A long-name entry must carry the run's
// checksum, a live short entry must have it as its name's checksum. A deleted short entry's name no
// longer gives the checksum: it must follow the carried block directly or, when the run ended with a
// cluster, begin a cluster of the same volume (where the folder went on).
bool CProfessionalFatRecovery::ContinuesCarry(const LongNameCarry& carry, ByteSpan block, uint64_t sector) const {
    if (block.size() < kEntryBytes) return false;
    FatShortEntry first;
    DecodeShortEntry(block.first(kEntryBytes), first);
    if (first.IsEnd()) return false;
    if (first.IsLongName()) return block[13] == carry.checksum;
    if (!first.IsDeleted()) return LfnChecksum(first.name) == carry.checksum;
    if (sector == carry.endSector) return true;
    const FatGeometry* geometry = Geometry(carry.geometry);
    uint32_t endCluster = 0, cluster = 0;
    return geometry != nullptr && StartsCluster(*geometry, carry.endSector, endCluster) &&
           StartsCluster(*geometry, sector, cluster);
}

int CProfessionalFatRecovery::ParseJoined(const LongNameCarry& carry, ByteSpan block) {
    std::vector<uint8_t> joined;
    try {
        joined.reserve(carry.bytes.size() + block.size());
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    joined.insert(joined.end(), carry.bytes.begin(), carry.bytes.end());
    joined.insert(joined.end(), block.begin(), block.end());
    return Parse(joined, carry.sector, carry.folder, carry.geometry);
}

// A waiting block that holds the continuation of `carry`; a placed carry continues only within its
// own folder's first cluster.
std::vector<uint8_t>* CProfessionalFatRecovery::TakeWaitingContinuation(const LongNameCarry& carry) {
    const FatGeometry* geometry = Geometry(carry.geometry);
    uint64_t folderFirst = 0;
    const bool folderKnown = geometry != nullptr && geometry->ClusterSector(carry.folder, folderFirst);
    for (auto& [sector, waiting] : m_waitingBlocks) {
        if (waiting.used || !ContinuesCarry(carry, waiting.bytes, sector)) continue;
        if (folderKnown && (sector < folderFirst || sector - folderFirst >= geometry->sectorsPerCluster)) continue;
        waiting.used = true;
        m_waitingBytes -= waiting.bytes.size();
        return &waiting.bytes;
    }
    return nullptr;
}

void CProfessionalFatRecovery::KeepCarry(LongNameCarry carry) {
    if (m_carries.size() >= kMaxCarries) {
        m_carries.erase(m_carries.begin());
        ++m_leftOut;
    }
    m_carries.push_back(std::move(carry));
}

// ---------------------------------------------------------------------------------------------------
// Block parser

int CProfessionalFatRecovery::ParseDirectoryBlock(ByteSpan block, uint64_t sector, uint32_t folderCluster,
                                                  const FatGeometry* geometry) {
    int index = kNoGeometry;
    if (geometry != nullptr) {
        const auto found = std::find(m_geometries.begin(), m_geometries.end(), *geometry);
        if (found == m_geometries.end()) {
            if (geometry->sectorsPerCluster == 0) return kErrorInvalidParameter;
            m_geometries.push_back(*geometry);
            index = static_cast<int>(m_geometries.size() - 1);
        } else {
            index = static_cast<int>(found - m_geometries.begin());
        }
    }
    return Parse(block, sector, folderCluster, index);
}

// Parses a block; when it ends inside a long-name run, a waiting block that continues the run is
// parsed together with it (and so on), else the run is kept for a block still to come.
int CProfessionalFatRecovery::Parse(ByteSpan block, uint64_t sector, uint32_t folder, int geometry) {
    if (!m_store) return kErrorInvalidParameter;
    ParseState state;
    ParseOnce(state, block, sector, folder, geometry);
    std::vector<uint8_t> joined;
    while (state.hasCarry) {
        LongNameCarry carry = std::move(state.carry);
        std::vector<uint8_t>* next = TakeWaitingContinuation(carry);
        if (next == nullptr) {
            KeepCarry(std::move(carry));
            break;
        }
        joined.assign(carry.bytes.begin(), carry.bytes.end());
        joined.insert(joined.end(), next->begin(), next->end());
        next->clear();
        next->shrink_to_fit();
        state = ParseState{};
        ParseOnce(state, joined, carry.sector, carry.folder, carry.geometry);
    }
    return kErrorSuccess;
}

void CProfessionalFatRecovery::ParseOnce(ParseState& state, ByteSpan block, uint64_t sector, uint32_t folder,
                                         int geometry) {
    if (block.size() < kEntryBytes) return;
    state.block = block.first(block.size() - block.size() % kEntryBytes);
    state.sector = sector;
    state.geometry = geometry;
    state.folder = FindBlockFolder(state.block, folder, geometry);
    WalkEntries(state);
}

// The folder a block belongs to: the root when it starts with the volume label, the "." cluster when
// it starts a folder, the given cluster when that cluster starts a folder; otherwise the parent named
// by the ".." entry of the first sub-folder of the block that can still be read.
uint32_t CProfessionalFatRecovery::FindBlockFolder(ByteSpan block, uint32_t folder, int geometryIndex) {
    FatShortEntry first;
    DecodeShortEntry(block.first(kEntryBytes), first);
    if (first.IsVolumeLabel() && !first.IsDeleted()) return 0;
    if (IsDotPair(block)) return DotCluster(first);
    const FatGeometry* geometry = Geometry(geometryIndex);
    if (geometry == nullptr) return folder;
    const FatGeometry g = *geometry;
    std::vector<uint8_t> start;
    if (ReadClusterStart(g, folder, start) && BeginsWithDotPair(start)) return folder;
    for (size_t offset = 0; offset + kEntryBytes <= block.size(); offset += kEntryBytes) {
        FatShortEntry entry;
        DecodeShortEntry(block.subspan(offset, kEntryBytes), entry);
        if (entry.IsEnd()) break;
        if (!entry.IsFolder() || entry.IsLongName() || IsFatDotEntry(entry) || IsFatDotDotEntry(entry)) continue;
        if (!IsPlausibleDirEntry(block.subspan(offset))) continue;
        const uint32_t child = EntryFirstCluster(entry, FatShortNameText(entry), true, geometryIndex);
        if (child < 2) continue;
        uint64_t childSector = 0;
        if (!g.ClusterSector(child, childSector) || childSector >= RegionEnd()) break;
        if (!ReadClusterStart(g, child, start)) break;
        if (!BeginsWithDotPair(start)) continue;
        FatShortEntry dotDot;
        DecodeShortEntry(ByteSpan(start).subspan(kEntryBytes, kEntryBytes), dotDot);
        return DotCluster(dotDot);
    }
    return folder;
}

void CProfessionalFatRecovery::WalkEntries(ParseState& state) {
    const ByteSpan block = state.block;
    FatLongNameAssembler longName;
    size_t runStart = 0;
    uint8_t runChecksum = 0;
    bool inRun = false;
    const auto endRun = [&] {
        longName.Reset();
        inRun = false;
    };
    for (size_t offset = 0; offset + kEntryBytes <= block.size(); offset += kEntryBytes) {
        FatShortEntry entry;
        DecodeShortEntry(block.subspan(offset, kEntryBytes), entry);
        if (entry.IsEnd()) return;
        if (!IsPlausibleDirEntry(block.subspan(offset))) {
            endRun();
            continue;
        }
        if (entry.IsLongName()) {
            FatLongEntry part;
            DecodeLongEntry(block.subspan(offset, kEntryBytes), part);
            if (!inRun) {
                runStart = offset;
                runChecksum = part.checksum;
                inRun = true;
            }
            // A run longer than any name is no name: drop it and start over at this entry.
            if (!longName.Add(part)) {
                longName.Reset();
                longName.Add(part);
                runStart = offset;
                runChecksum = part.checksum;
            }
            continue;
        }
        if (entry.IsFolder()) {
            if (IsFatDotEntry(entry)) {
                const uint32_t self = DotCluster(entry);
                if (self >= 2 && self <= kMaxCluster) state.folder = self;
            } else if (!IsFatDotDotEntry(entry)) {
                const std::string name = longName.HasName() ? longName.TakeName() : FatShortNameText(entry);
                if (!name.empty()) AddFolderEntry(state, entry, name);
            }
            endRun();
            continue;
        }
        if (IsFileEntry(entry)) {
            const std::string name = longName.HasName() ? longName.TakeName() : FatShortNameText(entry);
            if (!name.empty()) AddFileEntry(state, entry, name);
        }
        endRun();
    }
    if (!inRun) return;
    LongNameCarry& carry = state.carry;
    carry = LongNameCarry{};
    carry.checksum = runChecksum;
    carry.geometry = state.geometry;
    carry.folder = state.folder;
    carry.sector = state.sector;
    carry.endSector = state.sector + (block.size() + m_sectorSize - 1) / m_sectorSize;
    carry.bytes.assign(block.begin() + static_cast<std::ptrdiff_t>(runStart), block.end());
    state.hasCarry = true;
}

uint32_t CProfessionalFatRecovery::EntryFirstCluster(const FatShortEntry& entry, const std::string& name, bool folder,
                                                     int geometryIndex) {
    const uint32_t cluster = DotCluster(entry);
    // A FAT12/16 volume has no high word to look for.
    if (m_bootGeometry && !m_bootSaysFat32 && geometryIndex == 0) return entry.clusterLow;
    const FatGeometry* geometry = Geometry(geometryIndex);
    // Some systems clear the high word when they delete an entry; an empty file has nothing to look for.
    if (geometry == nullptr || !entry.IsDeleted() || entry.clusterHigh != 0 || (!folder && entry.size == 0)) {
        return cluster;
    }
    const FatGeometry g = *geometry;
    return (FindHighWord(entry.clusterLow, name, folder, g) << 16) | entry.clusterLow;
}

void CProfessionalFatRecovery::AddFolderEntry(ParseState& state, const FatShortEntry& entry, const std::string& name) {
    const uint32_t cluster = EntryFirstCluster(entry, name, true, state.geometry);
    if (cluster == 0 || cluster == state.folder || cluster > kMaxCluster) return;
    FolderRecord record;
    FoundItem& item = record.item;
    item.volumeTag = m_volumeTag;
    item.origin = kOriginDeepFat;
    item.isFolder = 1;
    item.intact = 1;
    item.recordNumber = static_cast<int32_t>(state.folder);
    item.identifier = static_cast<int32_t>(cluster);
    SetFatStamps(item, entry);
    item.location = state.sector;
    item.SetName(name);
    record.geometry = state.geometry;
    // A later sighting of the same folder (a repeated or newer copy of its parent's sector) wins.
    m_folderTable[cluster] = record;
    m_depthCache.clear();
    m_parentCache.clear();
}

void CProfessionalFatRecovery::AddFileEntry(ParseState& state, const FatShortEntry& entry, const std::string& name) {
    FoundItem item{};
    item.volumeTag = m_volumeTag;
    item.origin = kOriginDeepFat;
    item.isFolder = 0;
    item.intact = 1;
    item.identifier = static_cast<int32_t>(EntryFirstCluster(entry, name, false, state.geometry));
    SetFatStamps(item, entry);
    item.size = entry.size;
    item.location = state.sector;
    item.SetName(name);
    if (state.geometry != kNoGeometry) {
        WriteFile(item, state.folder, state.geometry, state.sector);
        return;
    }
    if (m_pendingFiles.size() >= kMaxPendingFiles) {
        ++m_leftOut;
        return;
    }
    PendingFile pending;
    pending.folder = state.folder;
    pending.blockSector = state.sector;
    pending.item = item;
    m_pendingFiles.push_back(pending);
}

// Writes the record now; its place in the tree is settled by FinishFatScan.
void CProfessionalFatRecovery::WriteFile(const FoundItem& item, uint32_t folder, int geometryIndex, uint64_t sector) {
    const FatGeometry* geometry = Geometry(geometryIndex);
    if (geometry == nullptr || !m_store) return;
    const FatGeometry g = *geometry;
    const int32_t intact = CheckIntact(static_cast<uint32_t>(item.identifier), std::string(item.Name()), g);
    FoundItem* record = m_store->AppendRecord();
    if (record == nullptr) return;
    *record = item;
    record->intact = intact;
    record->clusterBytes = static_cast<int32_t>(uint64_t{g.sectorsPerCluster} * m_sectorSize);
    record->dataStart = g.dataStart;
    record->volumeStart = g.volumeStart;
    record->recordNumber = static_cast<int32_t>(m_store->GetCount());
    m_placements.push_back(
        FilePlacement{record->recordNumber, folder, static_cast<uint32_t>(item.identifier), geometryIndex, sector});
}

// Files parsed before any geometry placed their block: a geometry places one when it puts the file's
// folder at the sector its block was found at. With `anyGeometry` the rest take the geometry for their
// block's sector.
void CProfessionalFatRecovery::PlacePendingFiles(bool anyGeometry) {
    for (PendingFile& pending : m_pendingFiles) {
        if (pending.written) continue;
        int geometry = GeometryForFolderStart(pending.folder, pending.blockSector);
        if (geometry == kNoGeometry && anyGeometry) geometry = GeometryForSector(pending.blockSector);
        if (geometry == kNoGeometry) continue;
        WriteFile(pending.item, pending.folder, geometry, pending.blockSector);
        pending.written = true;
    }
}

// ---------------------------------------------------------------------------------------------------
// End of the sweep

int CProfessionalFatRecovery::FinishFatScan() {
    if (!m_store) return kErrorInvalidParameter;
    ParseWaitingBlocks();
    PlacePendingFiles(true);
    m_pendingFiles.clear();
    PlaceFiles();
    WriteNeededFolders();
    m_carries.clear();
    m_folderTable.clear();
    m_neededFolders.clear();
    m_placements.clear();
    m_hasFragmentRun = false;
    return m_store->Flush();
}

// Blocks no geometry placed during the sweep, in ascending order: a continued long name, a block at a
// cluster start, or a block inside the cluster that holds it.
void CProfessionalFatRecovery::ParseWaitingBlocks() {
    for (auto it = m_waitingBlocks.begin(); it != m_waitingBlocks.end(); ++it) {
        if (it->second.used) continue;
        const uint64_t sector = it->first;
        it->second.used = true;
        const std::vector<uint8_t> bytes = std::move(it->second.bytes);
        it->second.bytes.clear();
        LongNameCarry carry;
        if (TakeCarryFor(bytes, sector, carry)) {
            ParseJoined(carry, bytes);
            continue;
        }
        bool parsed = false;
        for (size_t i = 0; i < m_geometries.size() && !parsed; ++i) {
            uint32_t cluster = 0;
            if (!StartsCluster(m_geometries[i], sector, cluster)) continue;
            m_fragmentRun = FragmentRun{static_cast<int>(i), cluster, sector};
            m_hasFragmentRun = true;
            Parse(bytes, sector, cluster, static_cast<int>(i));
            parsed = true;
        }
        if (parsed) continue;
        if (InFragmentRun(sector)) {
            Parse(bytes, sector, m_fragmentRun.cluster, m_fragmentRun.geometry);
            continue;
        }
        const int geometry = GeometryForSector(sector);
        const FatGeometry* g = Geometry(geometry);
        if (g == nullptr) continue;
        const uint64_t dataFirst = g->volumeStart + g->dataStart;
        uint64_t rootFirst = 0;
        if (sector < dataFirst && g->ClusterSector(0, rootFirst) && sector >= rootFirst) {
            Parse(bytes, sector, 0, geometry);
            continue;
        }
        if (sector < dataFirst) continue;
        const uint64_t index = (sector - dataFirst) / g->sectorsPerCluster + 2;
        if (index > kMaxCluster) continue;
        Parse(bytes, sector, static_cast<uint32_t>(index), geometry);
    }
    m_waitingBlocks.clear();
    m_waitingBytes = 0;
}

void CProfessionalFatRecovery::PlaceFiles() {
    uint32_t lastFolder = 0;
    int lastGeometry = kNoGeometry - 1;
    for (const FilePlacement& file : m_placements) {
        const FatGeometry* geometry = Geometry(file.geometry);
        if (geometry == nullptr) continue;
        const FatGeometry g = *geometry;
        const int depth = FolderDepth(file.folder, g);
        m_store->AddToFolder(static_cast<int32_t>(FolderIdentifier(file.folder, &g)), depth, file.recordNumber,
                             static_cast<int32_t>(file.cluster), nullptr);
        // Files of one folder come in a row; its climb is made once.
        if (file.folder == lastFolder && file.geometry == lastGeometry) continue;
        lastFolder = file.folder;
        lastGeometry = file.geometry;
        ClimbNeededFolders(file.folder, file.geometry, file.sector);
    }
}

// Every folder from a file's own up to the root must be listed so that the tree leads to the file.
void CProfessionalFatRecovery::ClimbNeededFolders(uint32_t folder, int geometryIndex, uint64_t sector) {
    std::unordered_set<uint32_t> climbed;
    uint32_t current = folder;
    int geometry = geometryIndex;
    while (climbed.insert(current).second) {
        const FatGeometry* g = Geometry(geometry);
        if (g == nullptr || IsRootFolder(current, g)) return;
        m_neededFolders.try_emplace(current, NeededFolder{geometry, sector});
        const FatGeometry copy = *g;
        if (const auto found = m_folderTable.find(current); found != m_folderTable.end()) {
            sector = found->second.item.location;
            if (found->second.geometry != kNoGeometry) geometry = found->second.geometry;
        }
        current = TreeParent(current, copy);
    }
}

void CProfessionalFatRecovery::WriteNeededFolders() {
    for (const auto& [cluster, needed] : m_neededFolders) {
        const auto found = m_folderTable.find(cluster);
        int geometry = needed.geometry;
        if (found != m_folderTable.end()) {
            const FolderRecord& folder = found->second;
            if (folder.geometry != kNoGeometry) {
                geometry = folder.geometry;
            } else if (const int at = GeometryForClusterAt(static_cast<uint32_t>(folder.item.recordNumber),
                                                           folder.item.location);
                       at != kNoGeometry) {
                geometry = at;
            }
        } else if (geometry == kNoGeometry) {
            geometry = GeometryForClusterAt(cluster, needed.sector);
        }
        const FatGeometry* g = Geometry(geometry);
        if (g == nullptr) continue;
        const FatGeometry copy = *g;
        const uint32_t parent = TreeParent(cluster, copy);
        const bool underRoot = IsRootFolder(parent, &copy);
        const int depth = underRoot ? 0 : FolderDepth(parent, copy);
        FoundItem* record = m_store->AppendRecord();
        if (record == nullptr) return;
        if (found != m_folderTable.end()) {
            *record = found->second.item;
        } else {
            // The folder's own entry was never found: it is listed under a made-up name.
            record->volumeTag = m_volumeTag;
            record->origin = kOriginDeepFat;
            record->isFolder = 1;
            record->identifier = static_cast<int32_t>(cluster);
            record->SetName("LostFolder" + std::to_string(cluster));
        }
        record->intact = 1;
        record->clusterBytes = static_cast<int32_t>(uint64_t{copy.sectorsPerCluster} * m_sectorSize);
        record->dataStart = copy.dataStart;
        record->volumeStart = copy.volumeStart;
        record->recordNumber = static_cast<int32_t>(m_store->GetCount());
        const std::string name(record->Name());
        m_store->AddToFolder(static_cast<int32_t>(underRoot ? 0 : parent), depth, record->recordNumber,
                             static_cast<int32_t>(cluster), name.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------
// The tree

// The root holds no "." and ".." entries. Cluster 0 is the FAT12/16 root area (and what a ".." entry
// names for the root); the root cluster is the boot sector's, or cluster 2 when no boot sector is left,
// which is taken for the root only while it does not start like a sub-folder.
bool CProfessionalFatRecovery::IsRootFolder(uint32_t cluster, const FatGeometry* geometry) {
    if (cluster == 0) return true;
    if (cluster != m_rootCluster) return false;
    if (m_bootGeometry || geometry == nullptr) return true;
    const auto key = std::make_pair(GeometryIndex(*geometry), cluster);
    if (const auto cached = m_rootCache.find(key); cached != m_rootCache.end()) return cached->second;
    std::vector<uint8_t> start;
    const FatGeometry g = *geometry;
    const bool root = !(ReadClusterStart(g, cluster, start) && BeginsWithDotPair(start));
    m_rootCache[key] = root;
    return root;
}

uint32_t CProfessionalFatRecovery::FolderIdentifier(uint32_t cluster, const FatGeometry* geometry) {
    return IsRootFolder(cluster, geometry) ? 0 : cluster;
}

// The parent a folder's first sector names: its ".." cluster (0 is the root). A first sector that
// begins with the volume label, that is no folder start any more or cannot be read gives the root.
uint32_t CProfessionalFatRecovery::DiskParent(uint32_t cluster, const FatGeometry& geometry) {
    std::vector<uint8_t> start;
    if (!ReadClusterStart(geometry, cluster, start) || !BeginsWithDotPair(start)) return 0;
    FatShortEntry dotDot;
    DecodeShortEntry(ByteSpan(start).subspan(kEntryBytes, kEntryBytes), dotDot);
    return DotCluster(dotDot);
}

// The folder whose entries hold the folder's entry, as the sweep found it, else the one its ".." entry
// names; a folder filed under itself goes under the root.
uint32_t CProfessionalFatRecovery::RawParent(uint32_t cluster, const FatGeometry& geometry) {
    if (const auto found = m_folderTable.find(cluster); found != m_folderTable.end()) {
        const auto containing = static_cast<uint32_t>(found->second.item.recordNumber);
        return containing == cluster ? 0 : containing;
    }
    return DiskParent(cluster, geometry);
}

// The parent a folder is listed under. Folders that lead back to themselves (damaged or reused
// clusters) would hang in the air; such a loop is cut once, at its lowest cluster, which goes under
// the root. Every folder's depth and place follow from this one rule, so a folder's children are
// always filed one level below it.
uint32_t CProfessionalFatRecovery::TreeParent(uint32_t cluster, const FatGeometry& geometry) {
    const int index = GeometryIndex(geometry);
    const auto key = std::make_pair(index, cluster);
    if (const auto cached = m_parentCache.find(key); cached != m_parentCache.end()) return cached->second;
    const uint32_t raw = RawParent(cluster, geometry);
    uint32_t parent = raw;
    std::vector<uint32_t> chain{cluster};
    std::unordered_map<uint32_t, size_t> position{{cluster, 0}};
    uint32_t current = raw;
    while (!IsRootFolder(current, &geometry)) {
        const auto seen = position.find(current);
        if (seen != position.end()) {
            const auto loopStart = chain.begin() + static_cast<std::ptrdiff_t>(seen->second);
            const bool inLoop = seen->second == 0;
            if (inLoop && *std::min_element(loopStart, chain.end()) == cluster) parent = 0;
            break;
        }
        if (chain.size() >= kMaxFolderDepth) {
            parent = 0;
            break;
        }
        position.emplace(current, chain.size());
        chain.push_back(current);
        current = RawParent(current, geometry);
    }
    m_parentCache[key] = parent;
    return parent;
}

// The number of parents between a folder and the root, by the listing's parent rule.
int CProfessionalFatRecovery::FolderDepth(uint32_t cluster, const FatGeometry& geometry) {
    const auto key = std::make_pair(GeometryIndex(geometry), cluster);
    if (const auto cached = m_depthCache.find(key); cached != m_depthCache.end()) return cached->second;
    std::vector<uint32_t> chain;
    uint32_t current = cluster;
    while (!IsRootFolder(current, &geometry) && chain.size() < kMaxFolderDepth) {
        if (const auto cached = m_depthCache.find(std::make_pair(key.first, current)); cached != m_depthCache.end()) {
            break;
        }
        chain.push_back(current);
        current = TreeParent(current, geometry);
    }
    int depth = 0;
    if (const auto cached = m_depthCache.find(std::make_pair(key.first, current)); cached != m_depthCache.end()) {
        depth = cached->second;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) m_depthCache[std::make_pair(key.first, *it)] = ++depth;
    return chain.empty() ? depth : m_depthCache[key];
}

int CProfessionalFatRecovery::GeometryIndex(const FatGeometry& geometry) const {
    return static_cast<int>(std::find(m_geometries.begin(), m_geometries.end(), geometry) - m_geometries.begin());
}

uint32_t CProfessionalFatRecovery::FindHighWord(uint16_t low, const std::string& name, bool folder,
                                                const FatGeometry& geometry) {
    std::string extension;
    if (!folder) {
        if (name.find('.') == std::string::npos) return 0;
        extension = ExtensionOf(name);
    }
    std::vector<uint8_t> sector;
    for (uint32_t high = 0; high < kHighWordCandidates; ++high) {
        const uint32_t cluster = (high << 16) | low;
        if (cluster < 2) continue;
        uint64_t first = 0;
        if (cluster > kMaxCluster || !geometry.ClusterSector(cluster, first) || first >= RegionEnd()) return 0;
        if (!ReadSector(first, sector)) return 0;
        if (folder) {
            if (BeginsWithDotPair(sector)) return high;
        } else if (CheckFileHeader(ByteSpan(sector), extension, &m_reader, static_cast<int>(m_sectorSize), first) ==
                   1) {
            return high;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reading

bool CProfessionalFatRecovery::ReadSector(uint64_t sector, std::vector<uint8_t>& out, bool probe) {
    if (sector < m_volumeStart || sector >= RegionEnd()) return false;
    if (probe) {
        if (m_probeReads >= kMaxProbeReads) return false;
        ++m_probeReads;
    }
    out.resize(m_sectorSize);
    uint32_t got = 0;
    if (m_reader.ReadSectors(out.data(), 1, sector, static_cast<int>(m_sectorSize), got) == kErrorSuccess &&
        got == 1) {
        return true;
    }
    // The search or check that wanted this sector goes on without it.
    ++m_readErrors;
    return false;
}

bool CProfessionalFatRecovery::ReadClusterStart(const FatGeometry& geometry, uint32_t cluster,
                                                std::vector<uint8_t>& out) {
    uint64_t sector = 0;
    return geometry.ClusterSector(cluster, sector) && ReadSector(sector, out);
}

int32_t CProfessionalFatRecovery::CheckIntact(uint32_t firstCluster, const std::string& name,
                                              const FatGeometry& geometry) {
    if (name.find('.') == std::string::npos) return 1;
    uint64_t first = 0;
    std::vector<uint8_t> sector;
    if (!geometry.ClusterSector(firstCluster, first) || !ReadSector(first, sector, false)) return 1;
    return CheckFileHeader(ByteSpan(sector), ExtensionOf(name), &m_reader, static_cast<int>(m_sectorSize), first) ==
                   0
               ? 0
               : 1;
}

}  // namespace qm
