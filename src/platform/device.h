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
std::vector<std::string> DiskTable();
std::optional<std::string> DiskPath(int diskNumber);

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

// Mount point of the block device with this number, from /proc/self/mountinfo.
std::optional<std::string> MountPointOf(unsigned major, unsigned minor);

// Free bytes of the mounted file system of the region that starts at `firstSector` (in sectors of
// `sectorSize` bytes) of a disk: 0 with `freeBytes` 0 when the region is not a mounted partition.
int RegionFreeBytes(const std::string& diskDevicePath, uint64_t firstSector, uint32_t sectorSize,
                    uint64_t& freeBytes);

}  // namespace qm
