// Read-only access to disks and image files. Nothing here ever opens a source for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens a device or file O_RDONLY | O_CLOEXEC. Returns 0 or the Win32 error.
int OpenReadOnly(const std::string& path, UniqueFd& out);

// The geometry a disk reports, in the shape the engines expect of it.
struct DiskGeometry {
    int64_t cylinders = 0;
    uint32_t mediaType = 12;  // 11 removable media, 12 fixed media
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 512;
};

inline constexpr uint32_t kMediaRemovable = 11;
inline constexpr uint32_t kMediaFixed = 12;

// Block devices answer BLKSSZGET and HDIO_GETGEO (else 255 heads x 63 sectors with cylinders derived
// from the length); regular files answer 512-byte sectors and the derived geometry.
int QueryGeometry(int fd, DiskGeometry& geometry);
int QueryLength(int fd, uint64_t& bytes);
bool IsBlockDevice(int fd);

// Reads up to `length` bytes at `offset`, retrying after EINTR. `got` is what arrived; the result is
// 0 when everything arrived, 30 (or the Win32 error) otherwise.
int ReadAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got);

// Write everything, repeating short writes and retrying after EINTR: 0, or the Win32 error of the
// write (112 for a full disk, 29 for a write that takes nothing).
int WriteAll(int fd, const void* data, size_t length);
int WriteAllAt(int fd, const void* data, size_t length, uint64_t offset);

// The disk table: entry N is "PhysicalDrive N". QUILLMOOR_DISKS (a ':'-separated list of block
// devices or image files) replaces the machine's whole-disk block devices when it is set.
// The machine's disks keep their numbers (see NumberDisksKept, with "DiskNumbers" in the work folder);
// the entry of a disk that has gone is empty, and DiskPath has no path for it.
std::vector<std::string> DiskTable();
std::optional<std::string> DiskPath(int diskNumber);

// Numbers the disks `present` now (sorted names) against `numbered`, the names given numbers so far,
// and returns the table: a disk keeps the number it was first given while others are plugged in or
// removed, a new disk takes the next number, and a removed disk leaves an empty entry that it takes
// again when it comes back under the same name. Scans, images and recoveries name their disk by
// number, so a card plugged in (or a loop device detached) mid-scan must not shift them onto another disk.
std::vector<std::string> NumberDisks(std::vector<std::string>& numbered, const std::vector<std::string>& present);

// The same, with the numbers kept in `file` (one device path per line, in number order) for every
// process of this user: a deep scan interrupted today finds its disk under the same number tomorrow,
// after cards and sticks have come and gone. The file is read when `numbered` is still empty and
// appended to (under a lock on it) only when a disk never numbered before appears. Numbers this
// process has handed out never change: when the file disagrees with them (deleted or edited meanwhile),
// the process goes on with its own and leaves the file alone. Without a usable file the numbers last
// as long as the process.
std::vector<std::string> NumberDisksKept(const std::string& file, std::vector<std::string>& numbered,
                                         const std::vector<std::string>& present);

// 1 when the disk is removable media or sits on a USB or MMC bus; 0 otherwise and for image files.
bool IsRemovableDevice(const std::string& devicePath);

// One partition of a whole-disk block device, from sysfs. Start and size are in 512-byte units.
struct BlockPartition {
    std::string name;        // "sdb1"
    std::string devicePath;  // "/dev/sdb1"
    int number = 0;
    uint64_t start512 = 0;
    uint64_t size512 = 0;
    unsigned major = 0, minor = 0;
};
std::vector<BlockPartition> SysfsPartitions(const std::string& diskDevicePath);

// Mount point of the block device with this number: the first mount in /proc/self/mountinfo that
// shows its whole file system (not a bind mount of a subfolder).
std::optional<std::string> MountPointOf(unsigned major, unsigned minor);

// Free bytes of the mounted file system of the region that starts at `firstSector` (in sectors of
// `sectorSize` bytes) of a disk: 0 with `freeBytes` 0 when the region is not a mounted partition.
int RegionFreeBytes(const std::string& diskDevicePath, uint64_t firstSector, uint32_t sectorSize,
                    uint64_t& freeBytes);

// The FAT family of a file system as statfs describes it: "FAT32" for vfat with 65525 clusters or more
// (the kernel's vfat reports clusters as blocks; the cluster count decides the variant), "FAT" for FAT12
// and FAT16, "exFAT", or "" for any other. FileSystemFamilyAt asks statfs for the file system holding
// `path` ("" when it cannot be asked).
std::string FileSystemFamily(long statfsType, uint64_t blocks);
std::string FileSystemFamilyAt(const std::string& path);

}  // namespace qm
