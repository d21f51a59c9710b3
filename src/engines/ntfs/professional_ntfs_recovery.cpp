#include "engines/ntfs/professional_ntfs_recovery.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "engines/ntfs/ntfs_attribute_list.h"
#include "engines/recovery_output.h"
#include "model/found_item_store.h"
#include "platform/checked_math.h"
#include "platform/errors.h"

namespace qm {
namespace {

constexpr uint32_t kRootRecord = 5;
// NTFS clusters reach 2 MiB; a record claiming more describes no real volume.
constexpr uint64_t kMaxClusterBytes = 2 * 1024 * 1024;
// Folder identifiers of volumes other than the opened region's carry a tag in bits 24-30.
constexpr uint32_t kVolumeTagShift = 24;
constexpr uint32_t kVolumeTags = 127;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A fixed mix of a volume start, so that the tag of a volume is the same in every session (a resumed
// scan files its folders under the keys the first session used).
uint32_t VolumeTag(uint64_t volumeStart) {
    uint64_t z = volumeStart + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return 1 + static_cast<uint32_t>(z % kVolumeTags);
}

}  // namespace

uint32_t DefaultClusterSectors(uint64_t sectorCount, uint32_t bytesPerSector) {
    const uint32_t bps = std::max<uint32_t>(bytesPerSector, 512);
    const double mib = static_cast<double>(sectorCount) * bps / 1048576.0;
    const double d = bps / 512.0;
    if (mib <= 7 * d) return 8;
    if (mib <= 512 * d) return 1;
    if (mib <= 1024 * d) return 2;
    if (mib <= 2048 * d) return 4;
    return 8;
}

CProfessionalNtfsRecovery::CProfessionalNtfsRecovery() = default;

CProfessionalNtfsRecovery::~CProfessionalNtfsRecovery() = default;

int32_t CProfessionalNtfsRecovery::RootFolderIdentifier() const { return static_cast<int32_t>(kRootRecord); }

// ---------------------------------------------------------------------------------------------------
// Opening

int CProfessionalNtfsRecovery::OpenDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                        uint16_t volumeTag) {
    m_open = false;
    if (const int rc = m_reader.OpenPhysicalDisk(diskNumber); rc != kErrorSuccess) return rc;
    uint32_t bytesPerSector = 512;
    if (GetDiskSectorSize(diskNumber, bytesPerSector) != kErrorSuccess || bytesPerSector == 0) bytesPerSector = 512;
    const uint64_t total = m_reader.TotalSectors();
    if (total != 0) {
        if (firstSector >= total) return kErrorInvalidParameter;
        // A region reaching past the disk is cut at its end: nothing beyond it can be read anyway.
        sectorCount = std::min(sectorCount, total - firstSector);
    }
    return OpenRegion(firstSector, sectorCount, bytesPerSector, volumeTag);
}

int CProfessionalNtfsRecovery::OpenImage(const char16_t* imagePath, uint16_t volumeTag) {
    m_open = false;
    if (imagePath == nullptr) return kErrorInvalidParameter;
    if (const int rc = m_reader.OpenImageFile(imagePath); rc != kErrorSuccess) return rc;
    // An image is read in 512-byte sectors, unless it starts with an NTFS volume made for larger ones
    // (the image of a 4 KiB-sector disk): its records are then one such sector each.
    uint32_t bytesPerSector = kImageSectorSize;
    std::vector<uint8_t> boot(kImageSectorSize, 0);
    uint32_t got = 0;
    if (m_reader.ReadSectors(boot.data(), 1, 0, static_cast<int>(kImageSectorSize), got) == kErrorSuccess &&
        IsNtfsBootSector(boot)) {
        const uint32_t stated = LoadU16(boot, 0x0B);
        if (stated == 1024 || stated == 2048 || stated == 4096) bytesPerSector = stated;
    }
    const uint64_t sectors = m_reader.TotalSectors() * kImageSectorSize / bytesPerSector;
    return OpenRegion(0, sectors, bytesPerSector, volumeTag);
}

int CProfessionalNtfsRecovery::OpenRegion(uint64_t firstSector, uint64_t sectorCount, uint32_t bytesPerSector,
                                          uint16_t volumeTag) {
    // Records are one or two sectors; sector sizes outside 512..4096 have no NTFS records to find.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !std::has_single_bit(bytesPerSector)) {
        return kErrorInvalidParameter;
    }
    m_volumeStart = firstSector;
    m_volumeSectors = sectorCount;
    m_volumeTag = volumeTag;
    m_bytesPerSector = bytesPerSector;
    m_sectorsPerRecord = NtfsSectorsPerRecord(bytesPerSector);
    m_recordSize = NtfsRecordSize(bytesPerSector);
    m_sectorsPerCluster = DefaultClusterSectors(sectorCount, bytesPerSector);
    m_mftMap.clear();
    m_folderList.clear();
    m_folderListed.clear();
    m_links.clear();
    m_loopBreaks.clear();
    m_open = true;
    ReadBootMft();
    return kErrorSuccess;
}

void CProfessionalNtfsRecovery::ReadBootMft() {
    // A region without a readable NTFS boot sector is what this engine is for: its MFTs are then
    // learnt from the $MFT records the sweep meets.
    std::vector<uint8_t> boot(m_bytesPerSector, 0);
    uint32_t got = 0;
    if (m_reader.ReadSectors(boot.data(), 1, m_volumeStart, static_cast<int>(m_bytesPerSector), got) != kErrorSuccess ||
        got != 1 || !IsNtfsBootSector(boot)) {
        return;
    }
    NtfsVolume volume;
    if (NtfsVolumeFromBootSector(boot, m_volumeStart, volume, m_bytesPerSector) != kErrorSuccess) return;
    if (volume.mftSector - m_volumeStart >= m_volumeSectors) return;
    std::vector<DataRun> runs;
    if (GetAttributeRuns(volume.mftSector, kNtfsAttrData, runs) != kErrorSuccess || runs.empty()) return;
    m_mftMap[volume.mftSector] = MftMapEntry{std::move(runs), volume.sectorsPerCluster};
}

int CProfessionalNtfsRecovery::Scan(const char16_t*) { return kErrorSuccess; }

int CProfessionalNtfsRecovery::NextFreeExtent(uint64_t&, uint64_t&) { return kErrorSuccess; }

int CProfessionalNtfsRecovery::LoadAllocationBitmap() { return kErrorSuccess; }

// ---------------------------------------------------------------------------------------------------
// The sweep

int CProfessionalNtfsRecovery::StartDeepLog(const char16_t* logName) {
    m_folderList.clear();
    m_folderListed.clear();
    m_links.clear();
    m_loopBreaks.clear();
    const char16_t* name = (logName != nullptr && logName[0] != u'\0') ? logName : nullptr;
    return StartStore(name, kProNtfsLogPrefix, static_cast<int64_t>(m_volumeStart));
}

int CProfessionalNtfsRecovery::ProcessFoundRecord(std::span<uint8_t> record, uint64_t sector) {
    if (!m_store || record.size() < m_recordSize) return kErrorInvalidParameter;
    const std::span<uint8_t> own = record.first(m_recordSize);
    NtfsRecordHeader header;
    if (!ReadNtfsRecordHeader(own, header)) return kNtfsNoFileRecord;
    if (header.IsDirectory()) return kErrorSuccess;
    return ProcessRecord(own, sector, nullptr);
}

bool CProfessionalNtfsRecovery::RecordBoundsHold(const NtfsRecordHeader& header) const {
    return header.bytesInUse <= m_recordSize && header.firstAttributeOffset < m_recordSize &&
           header.bytesInUse >= header.firstAttributeOffset;
}

int CProfessionalNtfsRecovery::ProcessRecord(std::span<uint8_t> record, uint64_t sector, const FolderEntry* folder) {
    const bool folderPass = folder != nullptr;
    // In the folder pass every way out that files no folder item files a lost folder instead, so the
    // files found below the folder stay reachable from the root.
    const auto lostFolder = [&](int result) {
        if (folderPass && AddLostFolder(*folder) == nullptr) return kErrorNotEnoughMemory;
        return result;
    };
    NtfsRecordHeader header;
    if (!ReadNtfsRecordHeader(record, header)) return lostFolder(kNtfsNoFileRecord);
    if (!folderPass && header.IsDirectory()) return kErrorSuccess;
    ApplyFixups(record, m_sectorsPerRecord, m_bytesPerSector);
    if (!RecordBoundsHold(header)) return lostFolder(kErrorInvalidParameter);
    // The folder's slot now holds a file, or a folder with another number: not the folder wanted.
    if (folderPass && (!header.IsDirectory() || header.recordNumber != folder->recordNumber)) {
        return lostFolder(kErrorSuccess);
    }
    NtfsFileName fileName;
    if (!FindPreferredFileName(record, header.bytesInUse, fileName)) return lostFolder(kErrorSuccess);
    if (header.recordNumber == 0) {
        if (!folderPass && EqualsIgnoringAsciiCase(fileName.name, "$MFT")) RegisterMft(record, sector);
        return kErrorSuccess;
    }
    // The volume's own files.
    if (header.recordNumber < kNtfsFirstUserRecord) return kErrorSuccess;
    return AddItem(record, header, fileName, sector, folder);
}

int CProfessionalNtfsRecovery::AddItem(std::span<uint8_t> record, const NtfsRecordHeader& header,
                                       const NtfsFileName& fileName, uint64_t sector, const FolderEntry* folder) {
    const bool folderPass = folder != nullptr;
    uint32_t sectorsPerCluster = m_sectorsPerCluster;
    uint64_t volumeStart = m_volumeStart;
    std::vector<DataRun> mftRuns;
    if (folderPass) {
        sectorsPerCluster = folder->sectorsPerCluster;
        volumeStart = folder->volumeStart;
        mftRuns = folder->mftRuns;
    } else {
        InferClusterSize(record, m_sectorsPerCluster);
        sectorsPerCluster = m_sectorsPerCluster;
        volumeStart = LocateVolume(sector, header.recordNumber, sectorsPerCluster, mftRuns);
    }

    uint64_t size = fileName.realSize;
    std::vector<DataRun> listedRuns;
    uint64_t listedSize = 0;
    if (!FindUnnamedDataSize(record, header.bytesInUse, size) && !folderPass &&
        RunsOfRecord(record, sector, kNtfsAttrData, listedRuns, &listedSize) == kErrorSuccess && listedSize != 0) {
        size = listedSize;
    }
    // No file is larger than the region it was found in.
    uint64_t regionBytes = 0;
    if (MulU64(m_volumeSectors, m_bytesPerSector, regionBytes)) size = std::min(size, regionBytes);

    int depth = 0;
    int32_t parent = static_cast<int32_t>(kRootRecord);
    if (folderPass && m_loopBreaks.count({volumeStart, header.recordNumber}) != 0) {
        depth = 0;
    } else {
        CollectParents(fileName.parentRecord, volumeStart, sectorsPerCluster, mftRuns, depth);
        if (fileName.parentRecord != kRootRecord) parent = FolderIdentifier(fileName.parentRecord, volumeStart);
    }

    FoundItem* item = NewItem(folderPass);
    if (item == nullptr) return kErrorNotEnoughMemory;
    item->created = fileName.created;
    item->accessed = fileName.accessed;
    item->modified = fileName.modified;
    item->size = size;
    item->clusterBytes = static_cast<int32_t>(sectorsPerCluster * m_bytesPerSector);
    item->identifier = folderPass ? FolderIdentifier(header.recordNumber, volumeStart)
                                  : static_cast<int32_t>(header.recordNumber);
    item->location = sector;
    item->volumeStart = volumeStart;
    item->SetName(fileName.name);
    m_store->AddToFolder(parent, depth, item->recordNumber, item->identifier, folderPass ? item->name : nullptr);
    if (!folderPass) {
        item->intact = CheckNtfsContent(ExtractSource(), *item, record, [&](std::vector<DataRun>& runs) {
            return RunsOfRecord(record, sector, kNtfsAttrData, runs);
        });
    }
    return kErrorSuccess;
}

void CProfessionalNtfsRecovery::RegisterMft(std::span<uint8_t> record, uint64_t sector) {
    std::vector<DataRun> runs;
    if (RunsOfRecord(record, sector, kNtfsAttrData, runs) != kErrorSuccess || runs.empty()) return;
    uint32_t sectorsPerCluster = 0;
    InferClusterSize(record, sectorsPerCluster);
    m_mftMap[sector] = MftMapEntry{runs, sectorsPerCluster};
    RegisterMftOfMirror(runs, sectorsPerCluster, sector);
}

void CProfessionalNtfsRecovery::RegisterMftOfMirror(const std::vector<DataRun>& runs, uint32_t sectorsPerCluster,
                                                    uint64_t sector) {
    // $MFTMirr keeps a copy of records 0-3 in the middle of the volume, and it is often the only copy
    // left: a quick format writes its tables over the MFT's first records. When the record after this
    // one is $MFTMirr, this copy may be the mirror: the volume then starts where the mirror's own run
    // puts it, and the MFT lies where record 0's runs say. That place is registered too; the exact
    // placement a record must pass keeps the wrong one of the two readings from owning anything.
    std::vector<uint8_t> next;
    NtfsRecordHeader header;
    NtfsFileName name;
    std::vector<DataRun> mirror;
    const uint64_t nextSector = sector + m_sectorsPerRecord;
    if (ReadCheckedRecord(nextSector, next, header) != kErrorSuccess || header.recordNumber != 1 ||
        !FindPreferredFileName(next, header.bytesInUse, name) || !EqualsIgnoringAsciiCase(name.name, "$MFTMirr") ||
        RunsOfRecord(next, nextSector, kNtfsAttrData, mirror) != kErrorSuccess || mirror.empty() ||
        mirror.front().sparse || mirror.front().delta <= 0 || runs.front().sparse || runs.front().delta <= 0) {
        return;
    }
    const uint32_t spc = sectorsPerCluster != 0 ? sectorsPerCluster : m_sectorsPerCluster;
    uint64_t mirrorOffset = 0;
    uint64_t mftOffset = 0;
    if (!MulU64(static_cast<uint64_t>(mirror.front().delta), spc, mirrorOffset) ||
        !MulU64(static_cast<uint64_t>(runs.front().delta), spc, mftOffset) || mirrorOffset > sector) {
        return;
    }
    uint64_t mftSector = 0;
    if (!AddU64(sector - mirrorOffset, mftOffset, mftSector) || mftSector == sector || mftSector < m_volumeStart ||
        mftSector - m_volumeStart >= m_volumeSectors) {
        return;
    }
    // A record 0 met at that place itself, before or after, has the last word.
    m_mftMap.emplace(mftSector, MftMapEntry{runs, sectorsPerCluster});
}

int CProfessionalNtfsRecovery::InferClusterSize(std::span<uint8_t> record, uint32_t& sectorsPerCluster) {
    NtfsRecordHeader header;
    if (!ReadNtfsRecordHeader(record, header)) return kErrorInvalidParameter;
    const std::span<uint8_t> own = record.first(std::min<size_t>(record.size(), m_recordSize));
    ApplyFixups(own, m_sectorsPerRecord, m_bytesPerSector);
    if (header.firstAttributeOffset >= m_recordSize) return kErrorInvalidParameter;
    NtfsAttributeWalker walker(own, own.size());
    NtfsAttribute attribute;
    while (walker.Next(attribute)) {
        // The list's extents may lie in other records; what this record holds proves nothing.
        if (attribute.type == kNtfsAttrAttributeList) return kErrorSuccess;
        if (attribute.type != kNtfsAttrData) continue;
        NtfsDataAttribute data;
        if (!attribute.nonResident || !DecodeDataAttribute(attribute, data) || !HasBytes(attribute.bytes, 0x20, 8)) {
            return kErrorSuccess;
        }
        uint64_t clusters = 0;
        for (const DataRun& run : DecodeRunList(attribute.bytes)) {
            if (!AddU64(clusters, run.length, clusters)) return kErrorSuccess;
        }
        // The allocated size covers the whole attribute only when this extent holds all of it: from
        // VCN 0 (0x10) to the last VCN (0x18), with its runs counting exactly those clusters.
        const uint64_t lowestVcn = LoadU64(attribute.bytes, 0x10);
        const uint64_t highestVcn = LoadU64(attribute.bytes, 0x18);
        if (clusters == 0 || lowestVcn != 0 || highestVcn != clusters - 1) return kErrorSuccess;
        if (data.allocatedSize % m_bytesPerSector != 0) return kErrorSuccess;
        const uint64_t sectors = data.allocatedSize / m_bytesPerSector;
        if (sectors % clusters != 0) return kErrorSuccess;
        const uint64_t candidate = sectors / clusters;
        if (candidate == 0 || !std::has_single_bit(candidate) || candidate * m_bytesPerSector > kMaxClusterBytes) {
            return kErrorSuccess;
        }
        sectorsPerCluster = static_cast<uint32_t>(candidate);
        return kErrorSuccess;
    }
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------------
// Volumes and MFTs

bool CProfessionalNtfsRecovery::MapRecordSector(uint32_t recordNumber, std::span<const DataRun> mftRuns,
                                                uint32_t sectorsPerCluster, uint64_t volumeStart,
                                                uint64_t& sector) const {
    if (sectorsPerCluster == 0) return false;
    const uint64_t target = uint64_t{recordNumber} * m_sectorsPerRecord;
    uint64_t passed = 0;
    uint64_t runStart = 0;
    for (const DataRun& run : mftRuns) {
        if (run.sparse) {
            uint64_t sectors = 0;
            if (!MulU64(run.length, sectorsPerCluster, sectors) || !AddU64(passed, sectors, passed)) return false;
            continue;
        }
        runStart += static_cast<uint64_t>(run.delta);
        uint64_t first = 0;
        if (!MulU64(runStart, sectorsPerCluster, first)) return false;
        uint64_t offset = 0;
        if (run.length == 0) {
            // The MFT taken as contiguous from here.
            if (!AddU64(first, target, offset)) return false;
        } else {
            uint64_t sectors = 0;
            if (!MulU64(run.length, sectorsPerCluster, sectors)) return false;
            if (target < passed || target - passed >= sectors) {
                if (!AddU64(passed, sectors, passed)) return false;
                continue;
            }
            if (!AddU64(first, target - passed, offset)) return false;
        }
        return AddU64(volumeStart, offset, sector);
    }
    return false;
}

uint64_t CProfessionalNtfsRecovery::FindOwningMft(uint32_t recordNumber, uint64_t sector, uint32_t sectorsPerCluster,
                                                  std::vector<DataRun>& runs) const {
    for (const auto& [key, entry] : m_mftMap) {
        if (entry.runs.empty() || entry.runs.front().sparse) continue;
        const uint32_t spc = entry.sectorsPerCluster != 0 ? entry.sectorsPerCluster : sectorsPerCluster;
        uint64_t mftOffset = 0;
        if (!MulU64(static_cast<uint64_t>(entry.runs.front().delta), spc, mftOffset) || mftOffset > key) continue;
        uint64_t placed = 0;
        if (MapRecordSector(recordNumber, entry.runs, spc, key - mftOffset, placed) && placed == sector) {
            runs = entry.runs;
            return key;
        }
    }
    return 0;
}

uint64_t CProfessionalNtfsRecovery::LocateVolume(uint64_t sector, uint32_t recordNumber, uint32_t& sectorsPerCluster,
                                                 std::vector<DataRun>& runs) const {
    runs.clear();
    if (sectorsPerCluster == 0) sectorsPerCluster = DefaultClusterSectors(m_volumeSectors, m_bytesPerSector);
    if (const uint64_t key = FindOwningMft(recordNumber, sector, sectorsPerCluster, runs); key != 0) {
        const MftMapEntry& entry = m_mftMap.at(key);
        if (entry.sectorsPerCluster != 0) sectorsPerCluster = entry.sectorsPerCluster;
        const uint64_t mftOffset = static_cast<uint64_t>(runs.front().delta) * sectorsPerCluster;
        return mftOffset != 0 ? key - mftOffset : m_volumeStart;
    }
    const uint64_t recordOffset = uint64_t{recordNumber} * m_sectorsPerRecord;
    if (sector < m_volumeStart || sector - m_volumeStart < recordOffset) return m_volumeStart;
    const uint64_t mftStart = sector - m_volumeStart - recordOffset;
    // A whole number of clusters from the volume start to the MFT places every record of it exactly;
    // the sectors left over move the volume start instead.
    runs.push_back(DataRun{0, static_cast<int64_t>(mftStart / sectorsPerCluster), false});
    return m_volumeStart + mftStart % sectorsPerCluster;
}

int32_t CProfessionalNtfsRecovery::FolderIdentifier(uint32_t recordNumber, uint64_t volumeStart) {
    if (volumeStart == m_volumeStart || recordNumber >= (1u << kVolumeTagShift)) {
        return static_cast<int32_t>(recordNumber);
    }
    return static_cast<int32_t>((VolumeTag(volumeStart) << kVolumeTagShift) | recordNumber);
}

// ---------------------------------------------------------------------------------------------------
// Folders

const CProfessionalNtfsRecovery::ParentLink& CProfessionalNtfsRecovery::LinkOf(uint64_t sector) {
    if (const auto it = m_links.find(sector); it != m_links.end()) return it->second;
    ParentLink link;
    std::vector<uint8_t> record;
    NtfsRecordHeader header;
    NtfsAttribute attribute;
    NtfsFileName fileName;
    if (ReadCheckedRecord(sector, record, header) == kErrorSuccess && header.IsDirectory() &&
        FindAttribute(record, header.bytesInUse, kNtfsAttrFileName, attribute) && DecodeFileName(attribute, fileName)) {
        link.isFolder = true;
        link.number = header.recordNumber;
        link.parent = fileName.parentRecord;
    }
    return m_links.emplace(sector, link).first->second;
}

void CProfessionalNtfsRecovery::CollectParents(uint32_t folder, uint64_t volumeStart, uint32_t sectorsPerCluster,
                                               const std::vector<DataRun>& mftRuns, int& depth) {
    const uint32_t start = folder;
    std::unordered_set<uint32_t> visited;
    std::vector<uint32_t> chain;
    bool restarted = false;
    int above = 0;  // depth of the listed folder the walk ended at
    while (folder != kRootRecord) {
        if (const auto known = m_folderListed.find({volumeStart, folder}); known != m_folderListed.end()) {
            above = known->second;
            break;
        }
        if (!visited.insert(folder).second) {
            // A loop of parent references never reaches the root, and each folder in it would be filed
            // at a depth that depends on where the walk entered it: nothing below would be listed. Cut
            // the loop once at its lowest record, which then stands in the root, and walk again.
            const auto loop = std::find(chain.begin(), chain.end(), folder);
            if (restarted || loop == chain.end()) break;
            m_loopBreaks.insert({volumeStart, *std::min_element(loop, chain.end())});
            restarted = true;
            visited.clear();
            chain.clear();
            folder = start;
            continue;
        }
        chain.push_back(folder);
        if (m_loopBreaks.count({volumeStart, folder}) != 0) break;
        uint64_t sector = 0;
        if (!MapRecordSector(folder, mftRuns, sectorsPerCluster, volumeStart, sector)) break;
        // A slot that no longer holds this folder (reused, wiped, unreadable) ends the chain; the
        // folder pass makes it a lost folder.
        const ParentLink& link = LinkOf(sector);
        if (!link.isFolder || link.number != folder) break;
        folder = link.parent;
    }
    depth = above + static_cast<int>(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        const int folderDepth = depth - static_cast<int>(i);
        m_folderListed.emplace(std::make_pair(volumeStart, chain[i]), folderDepth);
        m_folderList.push_back(FolderEntry{chain[i], sectorsPerCluster, volumeStart, mftRuns, folderDepth});
    }
}

int CProfessionalNtfsRecovery::RunFolderPass() {
    if (!m_store) return kErrorInvalidParameter;
    int firstError = kErrorSuccess;
    std::vector<uint8_t> record(m_recordSize, 0);
    const uint32_t sectors = m_recordSize / m_bytesPerSector;
    // Folders filed here may add their own parents to the list; those are visited too.
    for (size_t i = 0; i < m_folderList.size(); ++i) {
        const FolderEntry folder = m_folderList[i];
        uint64_t sector = 0;
        if (!MapRecordSector(folder.recordNumber, folder.mftRuns, folder.sectorsPerCluster, folder.volumeStart,
                             sector)) {
            if (AddLostFolder(folder) == nullptr) return kErrorNotEnoughMemory;
            continue;
        }
        std::fill(record.begin(), record.end(), uint8_t{0});
        uint32_t got = 0;
        const int rc = m_reader.ReadSectors(record.data(), sectors, sector, static_cast<int>(m_bytesPerSector), got);
        if (rc != kErrorSuccess || got != sectors) {
            // An unreadable folder still has to lead to the files below it.
            if (firstError == kErrorSuccess) firstError = rc != kErrorSuccess ? rc : kErrorReadFault;
            if (AddLostFolder(folder) == nullptr) return kErrorNotEnoughMemory;
            continue;
        }
        if (ProcessRecord(record, sector, &folder) == kErrorNotEnoughMemory) return kErrorNotEnoughMemory;
    }
    const int flushRc = m_store->Flush();
    return firstError != kErrorSuccess ? firstError : flushRc;
}

FoundItem* CProfessionalNtfsRecovery::NewItem(bool folder) {
    if (!m_store) return nullptr;
    FoundItem* item = m_store->AppendRecord();
    if (item == nullptr) return nullptr;
    item->recordNumber = static_cast<int32_t>(m_store->GetCount());
    item->isFolder = folder ? 1 : 0;
    item->intact = 1;
    item->dataStart = 0;
    item->origin = kOriginDeepNtfs;
    item->volumeTag = m_volumeTag;
    item->clusterBytes = static_cast<int32_t>(m_sectorsPerCluster * m_bytesPerSector);
    return item;
}

FoundItem* CProfessionalNtfsRecovery::AddLostFolder(const FolderEntry& folder) {
    FoundItem* item = NewItem(true);
    if (item == nullptr) return nullptr;
    item->identifier = FolderIdentifier(folder.recordNumber, folder.volumeStart);
    char name[32];
    std::snprintf(name, sizeof(name), "LostFolder%u", folder.recordNumber);
    item->SetName(name);
    m_store->AddToFolder(static_cast<int32_t>(kRootRecord), 0, item->recordNumber, item->identifier, item->name);
    return item;
}

// ---------------------------------------------------------------------------------------------------
// Records and runs

int CProfessionalNtfsRecovery::ReadCheckedRecord(uint64_t sector, std::vector<uint8_t>& record,
                                                 NtfsRecordHeader& header) {
    if (const int rc = ReadNtfsRecordAt(ExtractSource(), sector, record); rc != kErrorSuccess) return rc;
    if (!ReadNtfsRecordHeader(record, header)) return kNtfsNoFileRecord;
    return RecordBoundsHold(header) ? kErrorSuccess : kErrorInvalidParameter;
}

int CProfessionalNtfsRecovery::GetAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs) {
    std::vector<uint8_t> record;
    NtfsRecordHeader header;
    if (const int rc = ReadCheckedRecord(sector, record, header); rc != kErrorSuccess) return rc;
    return RunsOfRecord(record, sector, type, runs);
}

int CProfessionalNtfsRecovery::RunsOfRecord(std::span<const uint8_t> record, uint64_t sector, uint32_t type,
                                            std::vector<DataRun>& runs, uint64_t* size) {
    NtfsRecordHeader header;
    if (!ReadNtfsRecordHeader(record, header)) return kNtfsNoFileRecord;
    if (header.firstAttributeOffset >= m_recordSize) return kErrorInvalidParameter;
    NtfsAttributeWalker walker(record, std::min<size_t>(record.size(), m_recordSize));
    NtfsAttribute attribute;
    while (walker.Next(attribute)) {
        if (attribute.type == type) {
            if (attribute.nonResident) DecodeRunList(attribute.bytes, runs);
            return kErrorSuccess;
        }
        // The list sorts before every attribute it can name, so the wanted one may be elsewhere.
        if (attribute.type == kNtfsAttrAttributeList) {
            return ExpandAttributeList(attribute, type, record, header.recordNumber, sector, runs, size);
        }
    }
    return kNtfsNoAttribute;
}

int CProfessionalNtfsRecovery::ExpandAttributeList(const NtfsAttribute& list, uint32_t type,
                                                   std::span<const uint8_t> base, uint32_t baseRecord, uint64_t sector,
                                                   std::vector<DataRun>& runs, uint64_t* size) {
    // Extension records are found only through an MFT this scan has met: the contiguous guess is good
    // enough to place folders, not to stitch a file together from records that may be anyone's.
    std::vector<DataRun> mftRuns;
    const uint64_t key = FindOwningMft(baseRecord, sector, m_sectorsPerCluster, mftRuns);
    if (key == 0) return kErrorInvalidParameter;
    const MftMapEntry& owner = m_mftMap.at(key);
    const uint32_t spc = owner.sectorsPerCluster != 0 ? owner.sectorsPerCluster : m_sectorsPerCluster;
    const uint64_t volumeStart = key - static_cast<uint64_t>(mftRuns.front().delta) * spc;

    std::vector<uint8_t> entries;
    if (ReadAttributeListEntries(list, m_reader, NtfsClusterGeometry{m_bytesPerSector, spc, volumeStart}, entries) !=
        kErrorSuccess) {
        return kErrorInvalidParameter;
    }
    const std::vector<uint64_t> records = ListedRecords(entries, type);
    if (records.empty()) return kNtfsNoAttribute;
    std::vector<NtfsAttributeExtent> extents;
    for (const uint64_t number : records) {
        if (number == baseRecord) {
            CollectAttributeExtents(base, type, extents);
            continue;
        }
        uint64_t at = 0;
        std::vector<uint8_t> record;
        NtfsRecordHeader header;
        // A listed record that is missing, unreadable or now someone else's leaves the file incomplete.
        if (number > std::numeric_limits<uint32_t>::max() ||
            !MapRecordSector(static_cast<uint32_t>(number), mftRuns, spc, volumeStart, at) ||
            ReadCheckedRecord(at, record, header) != kErrorSuccess || !IsExtensionOf(record, baseRecord)) {
            return kErrorInvalidParameter;
        }
        CollectAttributeExtents(record, type, extents);
    }
    if (extents.empty()) return kNtfsNoAttribute;
    if (size != nullptr) {
        for (const NtfsAttributeExtent& extent : extents) {
            if (extent.hasSize) *size = extent.size;
        }
    }
    const std::vector<DataRun> joined = JoinAttributeExtents(std::move(extents));
    runs.insert(runs.end(), joined.begin(), joined.end());
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------------
// Extraction

NtfsExtractSource CProfessionalNtfsRecovery::ExtractSource() {
    NtfsExtractSource source;
    source.reader = &m_reader;
    source.bytesPerSector = m_bytesPerSector;
    source.sectorsPerRecord = m_sectorsPerRecord;
    source.recordBytes = m_recordSize;
    // The item's own volume is not known to end anywhere before the region does.
    if (!MulU64(m_volumeSectors, m_bytesPerSector, source.volumeBytes)) source.volumeBytes = 0;
    source.locateRuns = [this](const FoundItem& item, std::vector<DataRun>& runs) {
        return GetAttributeRuns(item.location, kNtfsAttrData, runs);
    };
    return source;
}

int CProfessionalNtfsRecovery::ExtractOne(const FoundItem& item, const std::u16string& path) {
    return ExtractNtfsItem(ExtractSource(), item, path, m_itemProgress, m_context);
}

int CProfessionalNtfsRecovery::Recover(const FoundItem* item, const char16_t* destination, int baseDepth) {
    return RecoverNtfsItem(*this, ExtractSource(), item, destination, baseDepth, m_itemProgress, m_context);
}

int CProfessionalNtfsRecovery::ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& byteCount,
                                              PreviewProgressCallback callback, void* context) {
    return ExtractNtfsPreview(ExtractSource(), item, path, buffer, byteCount, callback, context);
}

}  // namespace qm
