/*
 * Opens disks and image files read-only, reads and writes them with loops that retry interruptions
 * and short transfers, and reports their length and geometry, turning errno values into Win32
 * codes. DiskTable numbers the machine's whole disks through NumberDisksKept. That function keeps
 * a numbers file in the work folder in step with the process's own list under a file lock, and
 * falls back to NumberDisks alone when the file cannot be used. SysfsPartitions, MountPointOf and
 * RegionFreeBytes chain a disk's start sector to the free space of the file system mounted there.
 */
#include "platform/device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/errors.h"
#include "platform/mounts.h"
#include "platform/work_folder.h"

namespace qm {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Release empties `other`, and Reset closes any descriptor this object held before taking the
    // new one.
    if (this != &other) Reset(other.Release());
    return *this;
}

// The caller now owns the descriptor and must close it; this object holds -1, so its destructor
// closes nothing.
int UniqueFd::Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Closes the held descriptor, if any, before taking `fd`; Reset() with no argument just closes.
void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

int OpenReadOnly(const std::string& path, UniqueFd& out) {
    // O_NONBLOCK keeps a FIFO given as a source from blocking the open; it is cleared again below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return Win32FromErrno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return kErrorAccessDenied;  // what opening a folder as a file answers
    }
    // FIFOs, sockets and character devices end here, so a FIFO is closed without ever being read.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return kErrorInvalidParameter;  // only disks and image files hold sectors
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // `out` takes ownership only on success; on every error it is left as it was.
    out.Reset(fd);
    return kErrorSuccess;
}

bool IsBlockDevice(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

int QueryLength(int fd, uint64_t& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Win32FromErrno(errno);
    // st_size does not give a block device's capacity, so the kernel is asked for its byte size.
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return Win32FromErrno(errno);
        bytes = size;
        return kErrorSuccess;
    }
    if (!S_ISREG(st.st_mode)) return kErrorInvalidParameter;
    bytes = static_cast<uint64_t>(st.st_size);
    return kErrorSuccess;
}

int QueryGeometry(int fd, DiskGeometry& geometry) {
    uint64_t length = 0;
    if (const int rc = QueryLength(fd, length); rc != 0) return rc;
    DiskGeometry g;
    // 255 heads and 63 sectors per track remain whenever HDIO_GETGEO fails or reports a zero.
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    if (IsBlockDevice(fd)) {
        int sectorSize = 0;
        if (::ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0) g.bytesPerSector = static_cast<uint32_t>(sectorSize);
        hd_geometry hd{};
        if (::ioctl(fd, HDIO_GETGEO, &hd) == 0 && hd.heads != 0 && hd.sectors != 0) {
            g.tracksPerCylinder = hd.heads;
            g.sectorsPerTrack = hd.sectors;
        }
    }
    const uint64_t cylinderBytes = uint64_t{g.tracksPerCylinder} * g.sectorsPerTrack * g.bytesPerSector;
    // bytesPerSector is 512 or a positive BLKSSZGET answer, so the divisor is never 0. Example for
    // a 1 GiB image: 255 × 63 × 512 = 8,225,280 bytes per cylinder, and 1,073,741,824 / 8,225,280
    // gives 130 cylinders, dropping the partial one.
    g.cylinders = static_cast<int64_t>(length / cylinderBytes);
    geometry = g;
    return kErrorSuccess;
}

int ReadAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got) {
    got = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (got < length) {
        // Each retry reads the remainder at offset + got, so a short read resumes where it
        // stopped.
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno, ErrnoContext::kRead);
        }
        // End of file before `length` bytes gives a read fault, while `got` still counts the bytes
        // that did arrive; ReadSmallFile relies on that count.
        if (n == 0) return kErrorReadFault;
        got += static_cast<size_t>(n);
    }
    return kErrorSuccess;
}

namespace {

// offset < 0 writes at the file position.
int WriteLoop(int fd, const void* data, size_t length, int64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // A negative offset uses write at the file position, and any other offset uses pwrite;
        // `done` advances the target offset so partial writes continue in place.
        const ssize_t n = offset < 0 ? ::write(fd, bytes + done, length - done)
                                     : ::pwrite(fd, bytes + done, length - done,
                                                static_cast<off_t>(static_cast<uint64_t>(offset) + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32FromErrno(errno, ErrnoContext::kWrite);
        }
        // A write that accepts nothing would loop forever, so it counts as a write fault.
        if (n == 0) return kErrorWriteFault;
        done += static_cast<size_t>(n);
    }
    return kErrorSuccess;
}

}  // namespace

int WriteAll(int fd, const void* data, size_t length) { return WriteLoop(fd, data, length, -1); }

int WriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
    // A larger offset would turn negative in WriteLoop and be taken as a write at the file
    // position.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return kErrorInvalidParameter;
    return WriteLoop(fd, data, length, static_cast<int64_t>(offset));
}

namespace {

std::string ReadSysfsLine(const fs::path& path) {
    // A missing or unreadable sysfs file gives an empty string, which callers treat as absent.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool IsWholeDiskName(const std::string& name) {
    // This is a prefix match: "sda", "nvme0n1", "mmcblk0" and "loop3" all pass, and loop devices
    // are filtered further in DiskTable.
    static const char* const kPrefixes[] = {"sd", "nvme", "mmcblk", "vd", "xvd", "hd", "loop"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](const char* p) { return name.rfind(p, 0) == 0; });
}

// "/dev/sdb" gives "sdb", the name used under /sys/block and /sys/class/block.
std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

std::vector<std::string> NumberDisks(std::vector<std::string>& numbered, const std::vector<std::string>& present) {
    // Names never seen before are appended in the order `present` lists them, so new disks take
    // the next numbers.
    for (const std::string& name : present) {
        if (std::find(numbered.begin(), numbered.end(), name) == numbered.end()) numbered.push_back(name);
    }
    std::vector<std::string> table;
    table.reserve(numbered.size());
    // Example: numbered [sda, sdb] and present [sda, sdc] make numbered [sda, sdb, sdc] and the
    // table [sda, "", sdc]. sdb keeps number 1 as an empty entry.
    for (const std::string& name : numbered) {
        const bool here = std::find(present.begin(), present.end(), name) != present.end();
        table.push_back(here ? name : std::string());
    }
    return table;
}

namespace {

// More disks than any machine holds; a longer file is not ours.
constexpr size_t kMaxKeptDisks = 4096;

// The device paths of a numbers file, up to the first line that is not one (a line cut short by a
// crash has no newline and is not taken).
std::vector<std::string> ParseDiskNumbers(const std::string& text) {
    std::vector<std::string> names;
    size_t at = 0;
    while (names.size() < kMaxKeptDisks) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // A line must start with "/dev/" and have something after it. It must be under 256 bytes,
        // hold no ':' or NUL, and not repeat an earlier name. The first line that fails ends the
        // list, and the rest of the text is ignored.
        const bool valid = line.rfind("/dev/", 0) == 0 && line.size() > 5 && line.size() < 256 &&
                           line.find(':') == std::string::npos && line.find('\0') == std::string::npos &&
                           std::find(names.begin(), names.end(), line) == names.end();
        if (!valid) break;
        names.push_back(std::move(line));
    }
    return names;
}

// The whole file behind `fd`; a file longer than any numbers file is cut off.
std::string ReadSmallFile(int fd) {
    std::string text;
    char buffer[4096];
    // The cap is kMaxKeptDisks lines of at most 256 bytes each.
    while (text.size() < kMaxKeptDisks * 256) {
        size_t got = 0;
        // The result is not checked: at end of file ReadAt reports a fault but `got` holds the
        // partial chunk, and a short chunk ends the loop.
        ReadAt(fd, buffer, sizeof buffer, text.size(), got);
        text.append(buffer, got);
        if (got < sizeof buffer) break;
    }
    return text;
}

bool StartsWith(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
    // True when the file's list begins with every number this process handed out, in the same
    // order.
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

std::vector<std::string> NumberDisksKept(const std::string& file, std::vector<std::string>& numbered,
                                         const std::vector<std::string>& present) {
    static const auto isNew = [](const std::vector<std::string>& known, const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::find(known.begin(), known.end(), name) == known.end();
        });
    };
    // When every present disk already has a number, the file is not opened at all.
    if (!numbered.empty() && !isNew(numbered, present)) return NumberDisks(numbered, present);

    // O_NOFOLLOW: the work folder is the user's, but a link planted there is not followed. A file that
    // cannot be written (a read-only home) is still read.
    bool writable = isNew(numbered, present);
    // The work folder is created only when a new disk may have to be written down.
    if (writable) CreateFolderTree(std::filesystem::path(file).parent_path());
    UniqueFd fd(writable ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1);
    if (!fd.Valid()) {
        writable = false;
        fd.Reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    struct stat st {};
    // A writer takes an exclusive lock and a reader a shared one, so another process running this
    // code cannot read while an append is under way. The lock ends when `fd` closes.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(fd.Get(), writable ? LOCK_EX : LOCK_SH) != 0) {
        return NumberDisks(numbered, present);
    }
    const std::string text = ReadSmallFile(fd.Get());
    const std::vector<std::string> kept = ParseDiskNumbers(text);
    // The file disagrees with numbers already handed out, so the process goes on with its own.
    if (!StartsWith(kept, numbered)) return NumberDisks(numbered, present);
    // Adopts numbers that other processes added after this process's own, so the processes agree.
    numbered = kept;
    // Only a process holding the file for writing, with a disk the file lacks, goes on to append.
    if (!writable || !isNew(numbered, present)) return NumberDisks(numbered, present);

    // The new disks go after the last whole line: a line a crash cut short is dropped, but a file with
    // something else after its names (edited by hand) is left as it is.
    size_t keptBytes = 0;
    for (const std::string& name : kept) keptBytes += name.size() + 1;
    // The kept names span keptBytes bytes. A newline after that point means whole lines that are
    // not names, and the file is then left alone.
    const bool appendable = text.find('\n', keptBytes) == std::string::npos;
    std::string added;
    const std::vector<std::string> before = numbered;
    const std::vector<std::string> table = NumberDisks(numbered, present);
    for (size_t i = before.size(); i < numbered.size() && i < kMaxKeptDisks; ++i) added += numbered[i] + "\n";
    // Truncating to keptBytes drops a partial last line, and the new names are written in its
    // place. Example: "/dev/sda\n/dev/sd" gives keptBytes 9, the stray "/dev/sd" is cut, and
    // "/dev/sdc\n" is written at byte 9.
    if (appendable && !added.empty() && ::ftruncate(fd.Get(), static_cast<off_t>(keptBytes)) == 0) {
        WriteAllAt(fd.Get(), added.data(), added.size(), keptBytes);
    }
    return table;
}

std::vector<std::string> DiskTable() {
    std::vector<std::string> table;
    // The override list is used as it stands: empty entries between colons are dropped, and its
    // numbers are not kept in the file.
    if (const char* env = std::getenv("QUILLMOOR_DISKS"); env != nullptr && env[0] != '\0') {
        std::stringstream list(env);
        std::string entry;
        while (std::getline(list, entry, ':')) {
            if (!entry.empty()) table.push_back(entry);
        }
        return table;
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& dirent : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = dirent.path().filename().string();
        if (!IsWholeDiskName(name)) continue;
        // Only loop devices that are attached to a file hold anything to read.
        if (name.rfind("loop", 0) == 0 && ReadSysfsLine(dirent.path() / "loop" / "backing_file").empty()) continue;
        names.push_back("/dev/" + name);
    }
    // Sorting makes disks that are new in the same call take their numbers in name order.
    std::sort(names.begin(), names.end());
    // The numbered list lasts for the process and is shared by every call; the mutex serializes
    // calls from different threads.
    static std::mutex numberedLock;
    static std::vector<std::string> numbered;
    const std::lock_guard<std::mutex> hold(numberedLock);
    return NumberDisksKept((WorkFolder() / "DiskNumbers").string(), numbered, names);
}

std::optional<std::string> DiskPath(int diskNumber) {
    // Every call rebuilds the table, so a disk that appeared since the last call may be numbered
    // and written to the numbers file here.
    const auto table = DiskTable();
    if (diskNumber < 0 || static_cast<size_t>(diskNumber) >= table.size()) return std::nullopt;
    // A disk that has gone keeps its slot with an empty name, and that gives no path.
    if (table[static_cast<size_t>(diskNumber)].empty()) return std::nullopt;
    return table[static_cast<size_t>(diskNumber)];
}

bool IsRemovableDevice(const std::string& devicePath) {
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    const fs::path sysBlock = fs::path("/sys/block") / BaseName(devicePath);
    // The sysfs removable flag is checked first; otherwise the resolved sysfs path shows the bus
    // the disk sits on.
    if (ReadSysfsLine(sysBlock / "removable") == "1") return true;
    std::error_code ec;
    // Entries in /sys/block are links into the device tree, so the canonical path names the
    // controller chain.
    const std::string devicePathReal = fs::canonical(sysBlock, ec).string();
    if (ec) return false;
    return devicePathReal.find("/usb") != std::string::npos || devicePathReal.find("/mmc") != std::string::npos;
}

std::vector<BlockPartition> SysfsPartitions(const std::string& diskDevicePath) {
    std::vector<BlockPartition> parts;
    struct stat st {};
    if (::stat(diskDevicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return parts;
    const fs::path sysDisk = fs::path("/sys/class/block") / BaseName(diskDevicePath);
    std::error_code ec;
    for (const auto& dirent : fs::directory_iterator(sysDisk, ec)) {
        const fs::path dir = dirent.path();
        // Only subfolders holding a "partition" file are partitions; other entries are skipped.
        const std::string number = ReadSysfsLine(dir / "partition");
        if (number.empty()) continue;
        BlockPartition p;
        p.name = dir.filename().string();
        p.devicePath = "/dev/" + p.name;
        p.number = std::atoi(number.c_str());
        // Values that do not parse become 0.
        p.start512 = std::strtoull(ReadSysfsLine(dir / "start").c_str(), nullptr, 10);
        p.size512 = std::strtoull(ReadSysfsLine(dir / "size").c_str(), nullptr, 10);
        const std::string dev = ReadSysfsLine(dir / "dev");
        // "dev" reads "major:minor"; without a colon both numbers stay 0.
        if (const auto colon = dev.find(':'); colon != std::string::npos) {
            p.major = static_cast<unsigned>(std::strtoul(dev.c_str(), nullptr, 10));
            p.minor = static_cast<unsigned>(std::strtoul(dev.c_str() + colon + 1, nullptr, 10));
        }
        parts.push_back(p);
    }
    // Sorting by start puts partitions in disk order, whatever the folder listing's order.
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.start512 < b.start512; });
    return parts;
}

std::optional<std::string> MountPointOf(unsigned major, unsigned minor) {
    const auto mounts = ReadMountInfo();
    if (!mounts) return std::nullopt;
    for (const MountInfoEntry& mount : *mounts) {
        // A bind mount of a subfolder shows only part of the file system.
        if (mount.major == major && mount.minor == minor && mount.root == "/") return mount.mountPoint;
    }
    return std::nullopt;
}

int RegionFreeBytes(const std::string& diskDevicePath, uint64_t firstSector, uint32_t sectorSize,
                    uint64_t& freeBytes) {
    freeBytes = 0;
    if (sectorSize == 0) return kErrorInvalidParameter;
    for (const auto& part : SysfsPartitions(diskDevicePath)) {
        // This converts 512-byte units to the disk's sectors. Example: start512 2048 on a disk
        // with 4096-byte sectors gives 2048 × 512 / 4096 = 256, which matches firstSector 256.
        if (part.start512 * 512 / sectorSize != firstSector) continue;
        const auto mount = MountPointOf(part.major, part.minor);
        // An unmounted partition is not an error: the result is success with 0 free bytes.
        if (!mount) return kErrorSuccess;
        struct statvfs vfs {};
        if (::statvfs(mount->c_str(), &vfs) != 0) return Win32FromErrno(errno);
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize bytes.
        freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        return kErrorSuccess;
    }
    // A start sector that begins no partition also gives success and 0.
    return kErrorSuccess;
}

std::string FileSystemFamily(long statfsType, uint64_t blocks) {
    constexpr long kMsdosMagic = 0x4d44;
    constexpr long kExfatMagic = 0x2011BAB0;
    constexpr uint64_t kFat32MinClusters = 65525;
    if (statfsType == kMsdosMagic) return blocks >= kFat32MinClusters ? "FAT32" : "FAT";
    if (statfsType == kExfatMagic) return "exFAT";
    return {};
}

std::string FileSystemFamilyAt(const std::string& path) {
    struct statfs sfs {};
    // An empty path or a failing statfs gives "".
    if (path.empty() || ::statfs(path.c_str(), &sfs) != 0) return {};
    return FileSystemFamily(static_cast<long>(sfs.f_type), static_cast<uint64_t>(sfs.f_blocks));
}

}  // namespace qm
