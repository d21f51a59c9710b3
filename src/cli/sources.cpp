/*
 * Turns what the user named (disk:N, one record of a disk, a block device or an image file) into
 * ResolvedSource regions. These carry the disk number, sector range, sector size and identity that
 * the scan index and the engines use. ResolveSource checks the path's type and opens it, then
 * hands off to RegionsOfDisk, ResolveBlockDevice or ResolveImageFile. Paths the disk table lacks
 * are added through DiskNumberFor, which changes QUILLMOOR_DISKS for this process before the
 * enumerator is refreshed. MissingBytesOfRegion and VolumeBytesFromBootSector measure how far a
 * region or its volume reaches past the end of the source.
 */
#include "cli/sources.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/scan_index.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

// Falls back to the path as given when it cannot be resolved.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

// Assumes 512-byte sectors when the disk cannot be opened or its geometry reports zero.
uint32_t SectorSizeOf(const std::string& diskPath) {
    UniqueFd fd;
    DiskGeometry geometry;
    if (OpenReadOnly(diskPath, fd) != kErrorSuccess || QueryGeometry(fd.Get(), geometry) != kErrorSuccess ||
        geometry.bytesPerSector == 0) {
        return 512;
    }
    return geometry.bytesPerSector;
}

// The disk number of `path` in the disk table; added to QUILLMOOR_DISKS (for this process only) when
// the table does not list it, so the enumerator and the engines can open it as a disk.
int DiskNumberFor(const std::string& path, std::string& error) {
    // Canonical forms are compared so a relative path or a symbolic link matches the table's entry
    // for the same file.
    const std::string wanted = Canonical(path);
    const std::vector<std::string> table = DiskTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (Canonical(table[i]) == wanted) return static_cast<int>(i);
    }
    // The list is colon-separated, so a path containing ':' would split into two entries when
    // appended.
    if (wanted.find(':') != std::string::npos) {
        error = "cannot use '" + path + "': the disk list separates entries with ':', so rename or link it";
        return -1;
    }
    // Without a list of its own the process lists just this source, so that reading an image file never
    // probes (or spins up) the machine's disks; an existing list gets the source appended.
    std::string listed;
    if (const char* env = std::getenv("QUILLMOOR_DISKS"); env != nullptr && env[0] != '\0') {
        listed = env;
        // Example: an existing "/dev/sda" plus "/tmp/x.img" gives "/dev/sda:/tmp/x.img"; a
        // trailing ':' is not doubled.
        if (listed.back() != ':') listed += ':';
    }
    listed += wanted;
    ::setenv("QUILLMOOR_DISKS", listed.c_str(), 1);
    // The table is re-read to learn which index the appended entry received; if it is still not
    // there, the source cannot be used.
    const std::vector<std::string> updated = DiskTable();
    for (size_t i = 0; i < updated.size(); ++i) {
        if (Canonical(updated[i]) == wanted) return static_cast<int>(i);
    }
    error = "cannot add '" + path + "' to the disk list";
    return -1;
}

bool RefreshRecords(std::vector<PartitionRecord>& all, std::string& error) {
    DiskEnumerator enumerator;
    // A refresh that finds zero disks is reported as having no disk source at all.
    if (enumerator.Refresh() == 0) {
        error = "cannot list disks: neither QUILLMOOR_DISKS nor /sys/block is there";
        return false;
    }
    enumerator.GetAll(all);
    return true;
}

Region RegionFromRecord(const PartitionRecord& record, size_t index, const std::string& diskPath,
                        uint32_t bytesPerSector, const std::string& displayDisk) {
    Region region;
    region.diskNumber = record.diskNumber;
    region.firstSector = record.firstSector;
    region.sectorCount = record.sectorCount;
    region.bytesPerSector = bytesPerSector;
    region.tag = record.tag;
    region.diskPath = diskPath;
    region.fileSystem = Utf16ToUtf8(record.fileSystemName);
    // Records are named 1-based: index 0 of disk 2 becomes "disk 2 record 1".
    region.name = displayDisk + " record " + std::to_string(index + 1);
    region.identity = RegionIdentity(diskPath, record.firstSector, record.sectorCount);
    return region;
}

// Every record of disk `diskNumber`, or record `pick` (1-based) of it.
int RegionsOfDisk(int diskNumber, int pick, const std::string& displayDisk, ResolvedSource& out, std::string& error) {
    const auto path = DiskPath(diskNumber);
    if (!path) {
        error = "disk " + std::to_string(diskNumber) + " does not exist (quillmoor-cli disks lists the disks)";
        return 2;
    }
    UniqueFd fd;
    // The disk is opened before enumeration, so a permission or missing-device problem is reported
    // through OpenFailureMessage rather than as an empty disk.
    if (const int rc = OpenReadOnly(*path, fd); rc != kErrorSuccess) {
        error = OpenFailureMessage(*path, rc);
        return 2;
    }
    std::vector<PartitionRecord> all;
    if (!RefreshRecords(all, error)) return 2;
    const std::vector<PartitionRecord> records = RecordsOfDisk(all, diskNumber);
    if (records.empty()) {
        error = displayDisk + " has no region to read (it may be empty or unreadable)";
        return 2;
    }
    const uint32_t bytesPerSector = SectorSizeOf(*path);
    out.diskNumber = diskNumber;
    // A pick of 0 means every record, with wholeDisk set. Otherwise pick must not exceed the
    // record count: pick 3 on a disk with 2 records is an error.
    if (pick != 0) {
        if (static_cast<size_t>(pick) > records.size()) {
            error = displayDisk + " has " + std::to_string(records.size()) + " record(s); there is no record " +
                    std::to_string(pick);
            return 2;
        }
        const auto index = static_cast<size_t>(pick - 1);
        out.regions.push_back(RegionFromRecord(records[index], index, *path, bytesPerSector, displayDisk));
        return 0;
    }
    out.wholeDisk = true;
    for (size_t i = 0; i < records.size(); ++i) {
        out.regions.push_back(RegionFromRecord(records[i], i, *path, bytesPerSector, displayDisk));
    }
    return 0;
}

int ResolveBlockDevice(const std::string& path, const struct stat& st, int partition, ResolvedSource& out,
                       std::string& error) {
    const std::vector<std::string> table = DiskTable();
    for (size_t i = 0; i < table.size(); ++i) {
        struct stat diskStat {};
        if (::stat(table[i].c_str(), &diskStat) != 0 || !S_ISBLK(diskStat.st_mode)) continue;
        const int diskNumber = static_cast<int>(i);
        // Matching is by device number, not path, so any node of the whole disk maps to its table
        // entry and keeps the partition option.
        if (diskStat.st_rdev == st.st_rdev) {
            return RegionsOfDisk(diskNumber, partition, "disk " + std::to_string(diskNumber), out, error);
        }
        // The device is looked up among this disk's sysfs partitions by major and minor number.
        for (const auto& part : SysfsPartitions(table[i])) {
            if (part.major != major(st.st_rdev) || part.minor != minor(st.st_rdev)) continue;
            ResolvedSource whole;
            if (RegionsOfDisk(diskNumber, 0, "disk " + std::to_string(diskNumber), whole, error) != 0) return 2;
            const uint32_t bytesPerSector = whole.regions.empty() ? 512 : whole.regions.front().bytesPerSector;
            // sysfs gives 512-byte units, which are converted to the disk's sectors. Example:
            // start512 2048 on 4096-byte sectors gives sector 256.
            const uint64_t first = part.start512 * 512 / bytesPerSector;
            for (auto& region : whole.regions) {
                // When an enumerated record starts at the partition's first sector, that record is
                // reused and named after the device path.
                if (region.firstSector != first) continue;
                region.name = path;
                out.regions.push_back(region);
                return 0;
            }
            // A partition that holds no NTFS or FAT has no record of its own.
            Region region;
            // This region has no tag or file system name.
            region.diskNumber = diskNumber;
            region.firstSector = first;
            region.sectorCount = part.size512 * 512 / bytesPerSector;
            region.bytesPerSector = bytesPerSector;
            region.diskPath = table[i];
            region.name = path;
            region.identity = RegionIdentity(table[i], region.firstSector, region.sectorCount);
            out.regions.push_back(region);
            return 0;
        }
    }
    // Not a disk the table lists (QUILLMOOR_DISKS names others): read it as a disk of its own.
    const int diskNumber = DiskNumberFor(path, error);
    if (diskNumber < 0) return 2;
    // The user's path is used as the display name, so messages name it instead of "disk N".
    return RegionsOfDisk(diskNumber, partition, path, out, error);
}

int ResolveImageFile(const std::string& path, int partition, ResolvedSource& out, std::string& error) {
    const int diskNumber = DiskNumberFor(path, error);
    if (diskNumber < 0) return 2;
    std::vector<PartitionRecord> all;
    if (!RefreshRecords(all, error)) return 2;
    const std::vector<PartitionRecord> records = RecordsOfDisk(all, diskNumber);
    bool partitioned = false;
    // The image counts as partitioned when any record carries a nonzero partition number.
    for (const auto& record : records) partitioned = partitioned || record.partitionNumber != 0;
    if (partitioned) return RegionsOfDisk(diskNumber, partition, path, out, error);
    // Without a partition table, only record 0 (none given) or 1 makes sense.
    if (partition > 1) {
        error = path + " holds no partition table, so it has no record " + std::to_string(partition);
        return 2;
    }
    // A bare file system (or something the enumerator does not recognise): the factory identifies it.
    Region region;
    region.bareImage = true;
    region.imagePath = Canonical(path);
    region.diskNumber = diskNumber;
    region.diskPath = region.imagePath;
    region.name = path;
    region.identity = ImageIdentity(path);
    struct stat st {};
    // sectorCount is in 512-byte units from the file size; it stays 0 when stat fails.
    if (::stat(region.imagePath.c_str(), &st) == 0) region.sectorCount = static_cast<uint64_t>(st.st_size) / 512;
    // Keeps the enumerator's file system name when it recognised one.
    if (!records.empty()) region.fileSystem = Utf16ToUtf8(records.front().fileSystemName);
    out.regions.push_back(region);
    out.wholeDisk = true;
    out.diskNumber = diskNumber;
    return 0;
}

}  // namespace

// Keeps the enumerator's order, which gives records the numbers the user picks by.
std::vector<PartitionRecord> RecordsOfDisk(const std::vector<PartitionRecord>& all, int diskNumber) {
    std::vector<PartitionRecord> records;
    for (const auto& record : all) {
        if (record.diskNumber == diskNumber) records.push_back(record);
    }
    return records;
}

uint64_t VolumeBytesFromBootSector(ByteSpan head) {
    // Requires the 0x55AA signature at offsets 510 and 511 (read little-endian as 0xAA55) before
    // trusting any field.
    if (!HasBytes(head, 0, 512) || LoadU16(head, 510) != 0xAA55) return 0;
    // 0x0B: bytes per sector, the same field in NTFS and FAT boot sectors.
    const uint16_t bytesPerSector = LoadU16(head, 0x0B);
    // Only powers of two from 512 to 4096 are accepted.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return 0;
    uint64_t sectors = 0;
    if (HasBytes(head, 3, 8) && std::memcmp(head.data() + 3, "NTFS    ", 8) == 0) {
        // 0x28: total sectors (u64); the backup boot sector lies just past them, outside the count.
        sectors = LoadU64(head, 0x28);
    } else {
        // 0x13: total sectors (u16), or 0 and the u32 at 0x20. 0x16: sectors per FAT (u16), 0 on FAT32,
        // which keeps it at 0x24; a FAT volume has one or the other.
        const uint16_t small = LoadU16(head, 0x13);
        // Example: 0x13 holding 0 and 0x20 holding 2,097,152 with 512-byte sectors gives
        // 1,073,741,824 bytes.
        sectors = small != 0 ? small : LoadU32(head, 0x20);
        // A FAT candidate also needs a FAT size and a jump instruction (0xEB or 0xE9) in its first
        // byte; otherwise it is not taken as a volume.
        if (LoadU16(head, 0x16) == 0 && LoadU32(head, 0x24) == 0) return 0;
        if (head[0] != 0xEB && head[0] != 0xE9) return 0;
    }
    // A zero count, or one whose byte size would overflow 64 bits, gives 0 (unknown).
    if (sectors == 0 || sectors > UINT64_MAX / bytesPerSector) return 0;
    return sectors * bytesPerSector;
}

// Returns how many bytes the region, or the volume its boot sector describes, reaches past the end
// of the source file or device. It returns 0 when the source cannot be opened or measured, or when
// nothing is missing.
uint64_t MissingBytesOfRegion(const Region& region) {
    const std::string& path = region.bareImage ? region.imagePath : region.diskPath;
    UniqueFd fd;
    uint64_t sourceBytes = 0;
    if (path.empty() || OpenReadOnly(path, fd) != kErrorSuccess || QueryLength(fd.Get(), sourceBytes) != kErrorSuccess) {
        return 0;
    }
    const uint64_t bps = region.bytesPerSector;
    // A bare image starts with its volume.
    const uint64_t first = region.bareImage || bps == 0 || region.firstSector > UINT64_MAX / bps
                               ? 0
                               : region.firstSector * bps;
    uint64_t regionEnd = 0;
    if (!region.bareImage && bps != 0 && region.sectorCount != 0 && region.sectorCount <= UINT64_MAX / bps) {
        const uint64_t length = region.sectorCount * bps;
        // The end saturates at UINT64_MAX instead of wrapping.
        regionEnd = length > UINT64_MAX - first ? UINT64_MAX : first + length;
    }
    // The disk list clips a partition to the disk's length, so the volume's own boot sector tells how
    // far it should reach.
    std::vector<uint8_t> head(512, 0);
    size_t got = 0;
    // A boot sector that reads cleanly at the region's start can only lengthen the expected end,
    // because std::max keeps the larger.
    if (first < sourceBytes && ReadAt(fd.Get(), head.data(), head.size(), first, got) == kErrorSuccess &&
        got == head.size()) {
        const uint64_t volume = VolumeBytesFromBootSector(ByteSpan(head.data(), head.size()));
        const uint64_t volumeEnd = volume > UINT64_MAX - first ? UINT64_MAX : first + volume;
        regionEnd = std::max(regionEnd, volumeEnd);
    }
    // Example: a 1,000,000-byte source with an expected end of 1,048,576 is missing 48,576 bytes.
    return regionEnd > sourceBytes ? regionEnd - sourceBytes : 0;
}

std::string OpenFailureMessage(const std::string& path, int code) {
    // Root being denied points to a container or security policy, while other users are told how
    // to gain access.
    if (code == kErrorAccessDenied && ::geteuid() == 0) {
        return "no permission to read " + path +
               " even as root: the system does not allow raw access to it here (a container or a security "
               "policy); copy it to an image file where it is allowed and scan that";
    }
    if (code == kErrorAccessDenied) {
        return "no permission to read " + path +
               ": run as root (sudo quillmoor-cli ...) or join the 'disk' group (sudo usermod -aG disk $USER, "
               "then log in again)";
    }
    if (code == kErrorFileNotFound || code == kErrorPathNotFound) return "no such file or device: " + path;
    return "cannot open " + path + ": " + ErrorMessage(code);
}

int ResolveSource(const SourceSpec& wanted, int partition, ResolvedSource& out, std::string& error) {
    // out is reset so that no region from an earlier call survives a failure.
    out = ResolvedSource{};
    if (wanted.kind == SourceSpec::Kind::kWholeDisk || wanted.kind == SourceSpec::Kind::kDiskRecord) {
        // disk:N with a record number uses that record; otherwise the partition option picks one,
        // or 0 for all.
        const int pick = wanted.kind == SourceSpec::Kind::kDiskRecord ? wanted.record : partition;
        return RegionsOfDisk(wanted.disk, pick, "disk " + std::to_string(wanted.disk), out, error);
    }
    const std::string& path = wanted.path;
    struct stat st {};
    // A stat failure is mapped through the errno table so the message reads like an open failure.
    if (::stat(path.c_str(), &st) != 0) {
        error = OpenFailureMessage(path, Win32FromErrno(errno, ErrnoContext::kFile));
        return 2;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + " is a folder; give an image file, a block device or disk:N";
        return 2;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error = path + " is neither an image file nor a block device";
        return 2;
    }
    UniqueFd fd;
    // The source is opened once before resolving, so an unreadable path fails here with the
    // permission advice.
    if (const int rc = OpenReadOnly(path, fd); rc != kErrorSuccess) {
        error = OpenFailureMessage(path, rc);
        return 2;
    }
    // Block devices branch off before the size checks, since st_size does not give a block
    // device's capacity.
    if (S_ISBLK(st.st_mode)) return ResolveBlockDevice(path, st, partition, out, error);
    if (st.st_size == 0) {
        error = path + " is empty (0 bytes), so it holds no disk image";
        return 2;
    }
    // Anything under one 512-byte sector cannot hold a boot sector, so it is rejected before any
    // disk-list change.
    if (st.st_size < 512) {
        error = path + " is smaller than one sector (" + std::to_string(st.st_size) + " bytes), so it holds no disk image";
        return 2;
    }
    return ResolveImageFile(path, partition, out, error);
}

}  // namespace qm::cli
