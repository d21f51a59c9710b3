/*
 * Lists each disk named by DiskTable together with the NTFS and FAT volumes on it and the
 * unallocated stretches between them. Refresh opens every disk read-only and finds its regions in
 * one of two ways: sysfs partition devices for a block device, or the partition table as libblkid
 * reads it for an image file. Each region's file system is then probed with libblkid. Only NTFS
 * and FAT regions become records, first as byte ranges that are then turned into sectors by
 * m_bytesPerSector. Gaps longer than a cylinder are added as unallocated records. The records are
 * kept per disk number in m_disks, which GetAll, Next and RefreshAndCompare read; Refresh resets
 * the Next cursor.
 */
#include "storage/disk_enumerator.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "storage/sector_reader.h"

namespace qm {
namespace {

// Frees the probe when a ProbePtr leaves scope, so every early return in ProbeFileSystem and
// TableVolumes releases it.
struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// A volume before the conversion step: position and length still in bytes.
struct VolumeInBytes {
    PartitionRecord record;
    uint64_t startBytes = 0;
    uint64_t lengthBytes = 0;
};

// partitionType 0 means the region holds no file system this program scans; MakeVolume turns such
// facts into no volume.
struct FileSystemFacts {
    uint8_t partitionType = 0;
    std::u16string name;
    std::u16string label;
};

// Leaves room for a terminator: text of capacity or more units is cut to capacity - 1, e.g.
// capacity 4 turns "ABCDE" into "ABC".
std::u16string Capped(std::u16string text, size_t capacity) {
    if (text.size() >= capacity) text.resize(capacity - 1);
    return text;
}

std::string_view LookupValue(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    size_t length = 0;
    // A failed lookup gives an empty view, so a missing LABEL yields an empty label and a missing
    // VERSION counts as not FAT32.
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) return {};
    // libblkid counts the terminator in the length.
    std::string_view value(data, length);
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    return value;
}

// The file system of `length` bytes at `offset` of `fd`, by libblkid ("ntfs", "vfat" and "msdos" are
// the ones this program scans; every other file system keeps partition type 0).
FileSystemFacts ProbeFileSystem(int fd, uint64_t offset, uint64_t length) {
    FileSystemFacts facts;
    ProbePtr probe(blkid_new_probe());
    if (!probe) return facts;
    // Offset 0 with length 0 probes the whole device, as BlockDeviceVolumes does for a partition's
    // own node.
    if (blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(length)) != 0) {
        return facts;
    }
    // Superblocks only, with partition probing off, so TYPE names the file system rather than a
    // partition table.
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
    // Any nonzero result (nothing found, an error, or an ambiguous result) leaves the facts at
    // partition type 0.
    if (blkid_do_safeprobe(probe.get()) != 0) return facts;
    const std::string_view type = LookupValue(probe.get(), "TYPE");
    if (type == "ntfs") {
        facts.partitionType = kPartitionTypeNtfs;
        facts.name = u"NTFS";
    } else if (type == "vfat" || type == "msdos") {
        // Only VERSION "FAT32" gives FAT32; FAT12, FAT16 or an absent version all map to
        // kPartitionTypeFat.
        const bool fat32 = LookupValue(probe.get(), "VERSION") == "FAT32";
        facts.partitionType = fat32 ? kPartitionTypeFat32 : kPartitionTypeFat;
        facts.name = fat32 ? u"FAT32" : u"FAT";
    } else {
        return facts;
    }
    facts.label = Capped(Utf8ToUtf16(LookupValue(probe.get(), "LABEL")), kLabelCapacity);
    return facts;
}

// Total and free bytes of a mounted volume; unmounted (or unanswered): the region length and 0.
void FillSpace(PartitionRecord& record, uint64_t lengthBytes, const std::optional<std::string>& mountPoint) {
    // Defaults for an unmounted volume or a failed statvfs: the whole region counts as used.
    record.totalBytes = lengthBytes;
    record.freeBytes = 0;
    if (mountPoint) {
        record.mountPoint = Capped(Utf8ToUtf16(*mountPoint), 4096);
        struct statvfs vfs {};
        if (::statvfs(mountPoint->c_str(), &vfs) == 0) {
            // f_bavail is the space free to unprivileged users; e.g. 1000 available blocks of 4096
            // bytes report 4,096,000 free bytes.
            record.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
            record.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        }
    }
    // Used bytes fall to 0 rather than wrapping should free exceed total.
    record.usedBytes = record.totalBytes >= record.freeBytes ? record.totalBytes - record.freeBytes : 0;
}

std::optional<VolumeInBytes> MakeVolume(int diskNumber, int partitionNumber, const FileSystemFacts& facts,
                                        uint64_t startBytes, uint64_t lengthBytes, std::u16string rootPath,
                                        const std::optional<std::string>& mountPoint) {
    // Regions of other file systems give no record at all; their span is later treated as gap
    // space by AddUnallocatedRecords.
    if (facts.partitionType == 0) return std::nullopt;
    VolumeInBytes volume;
    volume.startBytes = startBytes;
    volume.lengthBytes = lengthBytes;
    PartitionRecord& r = volume.record;
    r.partitionType = facts.partitionType;
    r.diskNumber = diskNumber;
    r.partitionNumber = partitionNumber;
    r.fileSystemName = Capped(facts.name, kFileSystemNameCapacity);
    r.label = facts.label;
    r.rootPath = Capped(std::move(rootPath), kRootPathCapacity);
    FillSpace(r, lengthBytes, mountPoint);
    return volume;
}

std::optional<std::string> MountPointOfDevice(int fd) {
    struct stat st {};
    // Only a block device has a major:minor to look up; a regular file gets no mount point.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return MountPointOf(major(st.st_rdev), minor(st.st_rdev));
}

std::vector<VolumeInBytes> TableVolumes(int diskNumber, const std::string& imagePath, int fd, uint64_t fileLength,
                                        const std::optional<std::string>& wholeMountPoint);

// Partitions of a whole-disk block device, positioned by sysfs and named by libblkid.
std::vector<VolumeInBytes> BlockDeviceVolumes(int diskNumber, const std::string& diskPath, int diskFd,
                                              uint64_t diskLength) {
    std::vector<VolumeInBytes> volumes;
    const auto partitions = SysfsPartitions(diskPath);
    for (const auto& part : partitions) {
        // Keeps the * 512 conversions below from wrapping.
        if (part.start512 > UINT64_MAX / 512 || part.size512 > UINT64_MAX / 512) continue;
        // Without a device node (a container's /dev may lack it) the partition is read through the disk.
        UniqueFd partFd;
        // The partition's own node is probed whole; failing that, the matching byte window of the
        // disk is probed.
        const FileSystemFacts facts = OpenReadOnly(part.devicePath, partFd) == 0
                                          ? ProbeFileSystem(partFd.Get(), 0, 0)
                                          : ProbeFileSystem(diskFd, part.start512 * 512, part.size512 * 512);
        auto volume = MakeVolume(diskNumber, part.number, facts, part.start512 * 512, part.size512 * 512,
                                 Utf8ToUtf16(part.devicePath), MountPointOf(part.major, part.minor));
        if (volume) volumes.push_back(std::move(*volume));
    }
    // No partition devices: either the disk has no table (a file system may sit straight on it), or the
    // kernel did not read it (a loop device attached without partition scanning).
    if (partitions.empty()) return TableVolumes(diskNumber, diskPath, diskFd, diskLength, MountPointOfDevice(diskFd));
    return volumes;
}

// Partitions of an image file (or of a block device the kernel did not split), from its partition table
// as libblkid reads it, or the one file system written straight onto it. Entries that start beyond the
// end are dropped and entries that run past it are cut there.
std::vector<VolumeInBytes> TableVolumes(int diskNumber, const std::string& imagePath, int fd, uint64_t fileLength,
                                        const std::optional<std::string>& wholeMountPoint) {
    std::vector<VolumeInBytes> volumes;
    ProbePtr probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return volumes;
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    const int count = list != nullptr ? blkid_partlist_numof_partitions(list) : 0;
    // No table, or an empty one: the whole file is probed as one file system with partition number
    // 0.
    if (list == nullptr || count <= 0) {
        const FileSystemFacts facts = ProbeFileSystem(fd, 0, fileLength);
        auto volume = MakeVolume(diskNumber, 0, facts, 0, fileLength, Utf8ToUtf16(imagePath), wholeMountPoint);
        if (volume) volumes.push_back(std::move(*volume));
        return volumes;
    }
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        // The logical partitions inside an extended partition are entries of their own in the
        // list, so the container itself is skipped.
        if (part == nullptr || blkid_partition_is_extended(part) != 0) continue;
        const blkid_loff_t start = blkid_partition_get_start(part);
        const blkid_loff_t size = blkid_partition_get_size(part);
        if (start < 0 || size <= 0) continue;
        const auto start512 = static_cast<uint64_t>(start);
        const auto size512 = static_cast<uint64_t>(size);
        // Start and size are in 512-byte units. With fileLength 10240 (20 units), start 18 and
        // size 8 give startBytes 9216 and length min(8, 2) * 512 = 1024; start 20 passes this test
        // but gets length 0 and is dropped below.
        if (start512 > fileLength / 512) continue;
        const uint64_t startBytes = start512 * 512;
        const uint64_t lengthBytes = std::min(size512, (fileLength - startBytes) / 512) * 512;
        if (lengthBytes == 0) continue;
        const int number = blkid_partition_get_partno(part);
        const FileSystemFacts facts = ProbeFileSystem(fd, startBytes, lengthBytes);
        auto volume = MakeVolume(diskNumber, number, facts, startBytes, lengthBytes,
                                 Utf8ToUtf16(imagePath + "#" + std::to_string(number)), std::nullopt);
        if (volume) volumes.push_back(std::move(*volume));
    }
    return volumes;
}

// The length of a disk that cannot be opened: a block device's from sysfs (readable by every user),
// a file's from its directory entry. 0 when neither tells.
uint64_t LengthWithoutOpening(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!S_ISBLK(st.st_mode)) return 0;
    // The sysfs size file counts 512-byte units whatever the device's logical sector size.
    const std::string sysfs = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)) + "/size";
    std::ifstream in(sysfs);
    uint64_t count = 0;
    if (!(in >> count)) return 0;
    return count > UINT64_MAX / 512 ? 0 : count * 512;
}

// An unallocated region: all its bytes count as free and the record keeps the default partition
// type.
PartitionRecord UnallocatedRecord(int diskNumber, uint64_t firstSector, uint64_t sectorCount, uint32_t bytesPerSector) {
    PartitionRecord r;
    r.diskNumber = diskNumber;
    r.firstSector = firstSector;
    r.sectorCount = sectorCount;
    r.totalBytes = sectorCount * bytesPerSector;
    r.freeBytes = r.totalBytes;
    return r;
}

// Stable, so records with equal first sectors keep the order they were added in.
void SortByFirstSector(std::vector<PartitionRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const PartitionRecord& a, const PartitionRecord& b) { return a.firstSector < b.firstSector; });
}

}  // namespace

// Records must arrive sorted by first sector. The cursor starts at firstUsableSector, and a gap is
// added only when it is strictly longer than a cylinder. With 255 * 63 = 16065 sectors a cylinder,
// a volume ending at 1,000,000 followed by one at 1,020,000 yields a 20,000-sector record at
// 1,000,000; a gap of 1985 before a volume at 2048 yields none.
void AddUnallocatedRecords(int diskNumber, const GapGeometry& geometry, std::vector<PartitionRecord>& records) {
    const auto cylinder = static_cast<int64_t>(std::min<uint64_t>(geometry.cylinderSectors, INT64_MAX));
    std::vector<PartitionRecord> gaps;
    // Signed arithmetic: overlapping or out-of-order entries give negative differences, never a gap.
    int64_t next = static_cast<int64_t>(std::min<uint64_t>(geometry.firstUsableSector, INT64_MAX));
    for (const auto& record : records) {
        const auto first = static_cast<int64_t>(std::min<uint64_t>(record.firstSector, INT64_MAX));
        // Count is clamped so first + count cannot pass INT64_MAX.
        const auto count = static_cast<int64_t>(std::min<uint64_t>(record.sectorCount, static_cast<uint64_t>(INT64_MAX - first)));
        if (first - next > cylinder) {
            gaps.push_back(UnallocatedRecord(diskNumber, static_cast<uint64_t>(next), static_cast<uint64_t>(first - next),
                                             geometry.bytesPerSector));
        }
        // An entry that lies inside an earlier one must not pull the cursor back into that volume.
        next = std::max(next, first + count);
    }
    // The stretch from the last volume's end to the end of the disk gets the same cylinder test.
    const auto diskSectors = static_cast<int64_t>(std::min<uint64_t>(geometry.diskSectors, INT64_MAX));
    if (diskSectors - next > cylinder) {
        gaps.push_back(UnallocatedRecord(diskNumber, static_cast<uint64_t>(next), static_cast<uint64_t>(diskSectors - next),
                                         geometry.bytesPerSector));
    }
    records.insert(records.end(), gaps.begin(), gaps.end());
    // Gaps are appended and then sorted into place between the volumes.
    SortByFirstSector(records);
}

// Returns 0 with no disks when QUILLMOOR_DISKS is unset or empty and /sys/block is absent;
// otherwise it rebuilds everything and returns 1.
int DiskEnumerator::Refresh() {
    m_disks.clear();
    // INT_MIN is below every disk number, so the first Next starts at the lowest disk through
    // lower_bound.
    m_cursorDisk = INT_MIN;
    m_cursorIndex = 0;
    const char* listed = std::getenv("QUILLMOOR_DISKS");
    std::error_code ec;
    if ((listed == nullptr || listed[0] == '\0') && !std::filesystem::is_directory("/sys/block", ec)) return 0;

    const std::vector<std::string> table = DiskTable();
    // Capping the index keeps every disk number a valid int.
    for (size_t index = 0; index < table.size() && index <= static_cast<size_t>(INT_MAX); ++index) {
        const int diskNumber = static_cast<int>(index);
        const std::string& path = table[index];
        UniqueFd fd;
        if (const int opened = OpenReadOnly(path, fd); opened != 0) {
            // A disk the user may not read is still listed, as one whole region, so that the scan of it
            // can say why it is refused; its partitions and file systems cannot be read.
            if (opened != kErrorAccessDenied) continue;
            const uint64_t bytes = LengthWithoutOpening(path);
            // Uses m_bytesPerSector as it stands, which may be the value an earlier disk's
            // geometry set; a disk shorter than one sector is skipped.
            if (bytes < m_bytesPerSector) continue;
            PartitionRecord whole = UnallocatedRecord(diskNumber, 0, bytes / m_bytesPerSector, m_bytesPerSector);
            whole.rootPath = Capped(Utf8ToUtf16(path), kRootPathCapacity);
            m_disks[diskNumber].push_back(std::move(whole));
            continue;
        }
        uint64_t length = 0;
        if (QueryLength(fd.Get(), length) != 0) length = 0;
        DiskGeometry geometry;
        // Geometry reporting zero bytes per sector is treated as no geometry.
        const bool haveGeometry = QueryGeometry(fd.Get(), geometry) == 0 && geometry.bytesPerSector != 0;

        std::vector<VolumeInBytes> volumes = IsBlockDevice(fd.Get())
                                                 ? BlockDeviceVolumes(diskNumber, path, fd.Get(), length)
                                                 : TableVolumes(diskNumber, path, fd.Get(), length, std::nullopt);
        GapGeometry gap;
        if (haveGeometry) {
            // This value persists for later disks and later Refresh calls.
            m_bytesPerSector = geometry.bytesPerSector;
            gap.cylinderSectors = uint64_t{geometry.tracksPerCylinder} * geometry.sectorsPerTrack;
            // The gap search starts after the first track.
            gap.firstUsableSector = geometry.sectorsPerTrack;
            // The whole length, not cylinders x heads x sectors: a trailing partial cylinder still holds data.
            gap.diskSectors = TotalSectorsOf(length, geometry);
        }
        gap.bytesPerSector = m_bytesPerSector;

        if (volumes.empty()) {
            // Without a scanned volume the disk becomes one unallocated region, but only when
            // geometry gave a nonzero size.
            if (!haveGeometry || gap.diskSectors == 0) continue;
            PartitionRecord whole = UnallocatedRecord(diskNumber, 0, gap.diskSectors, m_bytesPerSector);
            m_disks[diskNumber].push_back(std::move(whole));
            continue;
        }
        // Sorting by start meets AddUnallocatedRecords' need for records in start order.
        std::stable_sort(volumes.begin(), volumes.end(),
                         [](const VolumeInBytes& a, const VolumeInBytes& b) { return a.startBytes < b.startBytes; });
        std::vector<PartitionRecord>& records = m_disks[diskNumber];
        for (auto& volume : volumes) {
            // Division truncates: a start of 1,048,576 bytes on 512-byte sectors becomes sector
            // 2048.
            volume.record.firstSector = volume.startBytes / m_bytesPerSector;
            volume.record.sectorCount = volume.lengthBytes / m_bytesPerSector;
            records.push_back(std::move(volume.record));
        }
        AddUnallocatedRecords(diskNumber, gap, records);
    }

    // Counts every record across all disks in iteration order from 1, and only records still
    // carrying kUnletteredTag take that count as their tag.
    uint16_t position = 0;
    for (auto& [disk, records] : m_disks) {
        for (auto& record : records) {
            ++position;
            if (record.tag == kUnletteredTag) record.tag = position;
        }
    }
    return 1;
}

// Concatenates each disk's records in the map's order; always returns 1.
int DiskEnumerator::GetAll(std::vector<PartitionRecord>& out) const {
    out.clear();
    for (const auto& [disk, records] : m_disks) out.insert(out.end(), records.begin(), records.end());
    return 1;
}

// Resumes at the cursor disk; moving on to a later disk restarts the index at 0, and false means
// every record has been handed out since the last Refresh.
bool DiskEnumerator::Next(PartitionRecord& out) {
    for (auto it = m_disks.lower_bound(m_cursorDisk); it != m_disks.end(); ++it) {
        if (it->first != m_cursorDisk) {
            m_cursorDisk = it->first;
            m_cursorIndex = 0;
        }
        if (m_cursorIndex < it->second.size()) {
            out = it->second[m_cursorIndex++];
            return true;
        }
    }
    return false;
}

// Appends to vanished each shown record whose disk is gone or no longer has a record with the same
// first sector; a different volume starting there still counts as present. Returns Refresh's
// result.
int DiskEnumerator::RefreshAndCompare(const std::vector<PartitionRecord>& shown, std::vector<PartitionRecord>& vanished) {
    const int rc = Refresh();
    for (const auto& old : shown) {
        const auto disk = m_disks.find(old.diskNumber);
        const bool found = disk != m_disks.end() &&
                           std::any_of(disk->second.begin(), disk->second.end(),
                                       [&](const PartitionRecord& r) { return r.firstSector == old.firstSector; });
        if (!found) vanished.push_back(old);
    }
    return rc;
}

}  // namespace qm
