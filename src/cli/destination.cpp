/*
 * Works out which disk bytes a destination path can write onto, and which bytes a source region
 * occupies, so that the two can be compared with RangesOverlap. RangesHoldingPath follows the
 * destination's file system down through /sys and the mount table: partitions, loop devices and
 * their backing files, device-mapper and md slaves, FUSE image files and overlay upper folders. It
 * collects one DiskRange per layer, and RangeOfSource builds the matching key for the source. The
 * rest of the file names recovered files without clashes, opens and stats very long paths without
 * following links, and checks an image destination's file system limits and free space.
 */
#include "cli/destination.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "engines/recovery_output.h"
#include "platform/mounts.h"
#include "platform/text.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFat32FileLimit = 0xFFFFFFFFULL;  // 4 GiB - 1: FAT keeps sizes in a u32
constexpr uint64_t kFatFileLimit = 1ULL << 31;       // 2 GiB

// Gives an empty string when the file cannot be opened, which callers such as ReadNumber treat as
// failure.
std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// Accepts only plain decimal digits, so a sign, a space inside the text or an empty file makes it
// fail. Overflow is refused before it happens: with value 1844674407370955161 and digit 6, the
// limit (UINT64_MAX - 6) / 10 is 1844674407370955160, so it returns false.
bool ReadNumber(const fs::path& file, uint64_t& value) {
    const std::string text = ReadLine(file);
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// The destination may not exist yet, so the walk climbs to the first existing ancestor. At the
// root, parent_path() equals the path itself, which ends the loop.
fs::path NearestExisting(const fs::path& path) {
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) current = path;
    while (!current.empty()) {
        if (fs::exists(current, ec)) return current;
        if (current == current.parent_path()) break;
        current = current.parent_path();
    }
    return current;
}

}  // namespace

// Ranges are half-open, [firstByte, firstByte + byteCount). Ranges with different keys never
// overlap, and neither does an empty key, even against another empty one.
bool RangesOverlap(const DiskRange& a, const DiskRange& b) {
    if (a.diskPath.empty() || a.diskPath != b.diskPath) return false;
    // The end saturates at UINT64_MAX, so a byteCount of UINT64_MAX ("to the end") cannot wrap.
    // For example, [0,100) and [100,150) share no byte, because 100 < 100 is false.
    const uint64_t aEnd = a.byteCount > UINT64_MAX - a.firstByte ? UINT64_MAX : a.firstByte + a.byteCount;
    const uint64_t bEnd = b.byteCount > UINT64_MAX - b.firstByte ? UINT64_MAX : b.firstByte + b.byteCount;
    return a.firstByte < bEnd && b.firstByte < aEnd;
}

namespace {

// Loop devices over files on loop devices, overlays over FUSE: real chains are short.
constexpr int kMaxChainDepth = 8;

std::string BlockKey(unsigned majorNumber, unsigned minorNumber) {
    return "block:" + std::to_string(majorNumber) + ":" + std::to_string(minorNumber);
}

std::string FileKey(const struct stat& st) {
    return "file:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

// File systems whose writes never reach a local disk.
bool HoldsNoLocalDisk(const std::string& fsType) {
    static const char* const kTypes[] = {"tmpfs", "ramfs", "devtmpfs", "proc", "sysfs", "devpts", "mqueue",
                                         "hugetlbfs", "cgroup", "cgroup2", "nfs", "nfs4", "cifs", "smb3",
                                         "9p", "virtiofs", "fuse.sshfs", "ceph", "afs"};
    for (const char* type : kTypes) {
        if (fsType == type) return true;
    }
    return false;
}

bool RangesOfFileSystem(dev_t device, const fs::path& onIt, int depth, std::vector<DiskRange>& out, std::string& why);

// The range of block device MAJ:MIN on the storage under it: partitions become a range of their disk,
// loop devices a range of their backing file. With `out`, the storage under that storage too (the file
// system holding a backing file, the slaves of a device-mapper or md device).
bool RangeOfBlockDevice(unsigned majorNumber, unsigned minorNumber, int depth, DiskRange& range,
                        std::vector<DiskRange>* out, std::string& why) {
    // In sysfs, /sys/dev/block/MAJ:MIN links to the device's folder, and canonical resolves it. A
    // partition's folder sits inside its whole disk's folder, which the parent_path step below
    // relies on.
    const fs::path sysDev = fs::path("/sys/dev/block") / (std::to_string(majorNumber) + ":" + std::to_string(minorNumber));
    std::error_code ec;
    const fs::path node = fs::canonical(sysDev, ec);
    uint64_t sizeSectors = 0;
    if (ec || !ReadNumber(node / "size", sizeSectors)) {
        why = "block device " + std::to_string(majorNumber) + ":" + std::to_string(minorNumber) + " is not in /sys";
        return false;
    }
    fs::path diskNode = node;
    range = DiskRange{};
    // The size and start files count 512-byte sectors whatever the device's own sector size, hence
    // the fixed factor of 512.
    if (fs::exists(node / "partition", ec)) {
        uint64_t start = 0;
        if (!ReadNumber(node / "start", start)) {
            why = "cannot read where " + node.filename().string() + " starts";
            return false;
        }
        diskNode = node.parent_path();
        range.firstByte = start * 512;
    }
    range.byteCount = sizeSectors * 512;
    const std::string diskName = diskNode.filename().string();
    // A loop device (or a partition of one) maps onto its backing file. The file's offset is added
    // to any partition start, so a partition at sector 2048 of a loop with offset 1048576 begins
    // at byte 2097152 of the file.
    if (diskName.rfind("loop", 0) == 0) {
        const std::string backing = ReadLine(diskNode / "loop" / "backing_file");
        struct stat st {};
        if (backing.empty() || ::stat(backing.c_str(), &st) != 0) {
            why = "cannot find the file behind " + diskName;
            return false;
        }
        uint64_t offset = 0;
        if (ReadNumber(diskNode / "loop" / "offset", offset)) range.firstByte += offset;
        range.diskPath = FileKey(st);
        if (out != nullptr) {
            out->push_back(range);
            // The backing file is itself written onto the file system holding it, so the chain
            // goes on below that file system.
            return depth < kMaxChainDepth && RangesOfFileSystem(st.st_dev, backing, depth + 1, *out, why);
        }
        return true;
    }
    unsigned diskMajor = majorNumber;
    unsigned diskMinor = minorNumber;
    // The disk folder's dev file gives the whole disk's MAJ:MIN, which becomes the key for
    // partitions too. If it cannot be read, the numbers passed in are kept.
    const std::string devText = ReadLine(diskNode / "dev");
    if (const size_t colon = devText.find(':'); colon != std::string::npos) {
        diskMajor = static_cast<unsigned>(std::strtoul(devText.substr(0, colon).c_str(), nullptr, 10));
        diskMinor = static_cast<unsigned>(std::strtoul(devText.substr(colon + 1).c_str(), nullptr, 10));
    }
    range.diskPath = BlockKey(diskMajor, diskMinor);
    // RangeOfSource passes no `out` and needs only this first layer.
    if (out == nullptr) return true;
    out->push_back(range);
    // Device mapper (LVM, LUKS) and md devices write onto their slaves.
    for (const auto& slave : fs::directory_iterator(diskNode / "slaves", ec)) {
        const std::string slaveDev = ReadLine(slave.path() / "dev");
        const size_t colon = slaveDev.find(':');
        if (colon == std::string::npos || depth >= kMaxChainDepth) {
            why = "cannot follow " + diskName + " to the devices under it";
            return false;
        }
        DiskRange slaveRange;
        if (!RangeOfBlockDevice(static_cast<unsigned>(std::strtoul(slaveDev.substr(0, colon).c_str(), nullptr, 10)),
                                static_cast<unsigned>(std::strtoul(slaveDev.substr(colon + 1).c_str(), nullptr, 10)),
                                depth + 1, slaveRange, out, why)) {
            return false;
        }
    }
    return true;
}

// The mount of the file system with device number `device`, which holds the path `onIt`: the last one
// listed for the device (a later mount over the same device is the one a path resolves to).
std::optional<MountInfoEntry> MountOf(dev_t device, const fs::path& onIt) {
    const auto mounts = ReadMountInfo();
    if (!mounts) return std::nullopt;
    std::optional<MountInfoEntry> found;
    for (const MountInfoEntry& mount : *mounts) {
        if (mount.major == major(device) && mount.minor == minor(device)) found = mount;
    }
    if (found) return found;
    // btrfs gives each subvolume a device number of its own, which the mount table does not list: the
    // mount that holds the path says where it is.
    std::error_code ec;
    const fs::path real = fs::canonical(onIt, ec);
    if (ec) return std::nullopt;
    found = MountHoldingPath(*mounts, real.string());
    if (found && found->fsType == "btrfs") return found;
    return std::nullopt;
}

// Depth is checked here as well as in RangeOfBlockDevice, because the file-system, overlay and
// image-file steps recurse without passing through it.
bool RangesOfFileSystem(dev_t device, const fs::path& onIt, int depth, std::vector<DiskRange>& out, std::string& why) {
    if (depth > kMaxChainDepth) {
        why = "the chain of mounts is too deep to follow";
        return false;
    }
    DiskRange range;
    std::string blockWhy;
    // The block device's own failure reason is dropped, since the mount-table route below reports
    // its own.
    if (RangeOfBlockDevice(major(device), minor(device), depth, range, &out, blockWhy)) return true;
    // Not a block device of its own (FUSE, overlay, btrfs subvolumes, network and memory file systems):
    // the mount table says what it sits on.
    const auto mount = MountOf(device, onIt);
    if (!mount) {
        why = "its file system is not in the mount table";
        return false;
    }
    // Succeeds without adding a range: writes there cannot land on any local disk region.
    if (HoldsNoLocalDisk(mount->fsType)) return true;
    struct stat st {};
    // Only a mount source that is an absolute path to an existing node can be followed. A FUSE
    // source name such as a program name falls through to the overlay check or the final refusal.
    if (!mount->source.empty() && mount->source.front() == '/' && ::stat(mount->source.c_str(), &st) == 0) {
        if (S_ISBLK(st.st_mode)) {
            return RangeOfBlockDevice(major(st.st_rdev), minor(st.st_rdev), depth + 1, range, &out, why);
        }
        if (S_ISREG(st.st_mode)) {
            // A file system served from an image file (ntfs-3g, fuse2fs, ...): the whole file, and the
            // file system that holds the file.
            out.push_back({FileKey(st), 0, UINT64_MAX});
            return RangesOfFileSystem(st.st_dev, mount->source, depth + 1, out, why);
        }
    }
    if (mount->fsType == "overlay") {
        // Writes go to the upper folder; an overlay without one is read-only.
        const std::optional<std::string> upper = MountOptionValue(mount->superOptions, "upperdir");
        if (!upper) return true;
        if (::stat(upper->c_str(), &st) != 0) {
            why = "cannot find the overlay's upper folder " + *upper;
            return false;
        }
        return RangesOfFileSystem(st.st_dev, *upper, depth + 1, out, why);
    }
    why = "its file system (" + mount->fsType + " from " + mount->source + ") is on nothing this program can follow";
    return false;
}

}  // namespace

// The ranges are listed from the path's own file system downward, and success with an empty list
// means nothing local holds the path.
std::optional<std::vector<DiskRange>> RangesHoldingPath(const fs::path& path, std::string& why) {
    const fs::path existing = NearestExisting(path);
    struct stat st {};
    if (existing.empty() || ::stat(existing.c_str(), &st) != 0) {
        why = "cannot find " + path.string();
        return std::nullopt;
    }
    std::vector<DiskRange> ranges;
    if (!RangesOfFileSystem(st.st_dev, existing, 0, ranges, why)) return std::nullopt;
    return ranges;
}

std::optional<DiskRange> RangeOfSource(const std::string& sourcePath, uint64_t firstByte, uint64_t byteCount) {
    struct stat st {};
    if (::stat(sourcePath.c_str(), &st) != 0) return std::nullopt;
    DiskRange range;
    if (S_ISBLK(st.st_mode)) {
        std::string why;
        // For a partition, the partition's start on its disk becomes the base, and `firstByte` is
        // added to it with saturation.
        if (!RangeOfBlockDevice(major(st.st_rdev), minor(st.st_rdev), 0, range, nullptr, why)) {
            // Still comparable with a destination on this very device.
            range = DiskRange{BlockKey(major(st.st_rdev), minor(st.st_rdev)), 0, 0};
        }
        range.firstByte = firstByte > UINT64_MAX - range.firstByte ? UINT64_MAX : range.firstByte + firstByte;
    } else {
        // A regular image file is keyed by device and inode, like a loop device's backing file, so
        // the two match when the source is a loop's backing file.
        range.diskPath = FileKey(st);
        range.firstByte = firstByte;
    }
    range.byteCount = byteCount;
    return range;
}

namespace {

// The folder that holds the last element of `path`, reached from `dirFd` one element at a time
// (O_NOFOLLOW: a link on the way fails with ELOOP); `name` gets the last element.
UniqueFd OpenParentStepwise(int dirFd, const std::string& path, std::string& name) {
    // For example, "a/b/c.txt" opens a, then b, and leaves "c.txt" in `name`. A path ending in '/'
    // leaves `name` empty, which callers turn into ".".
    std::string_view rest = path;
    UniqueFd current;
    if (!rest.empty() && rest.front() == '/') {
        current.Reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current.Valid()) return current;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    } else {
        // Duplicating dirFd lets the returned descriptor be closed without closing the caller's.
        current.Reset(dirFd == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    }
    const size_t last = rest.find_last_of('/');
    name = std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
    std::string_view folders = last == std::string_view::npos ? std::string_view() : rest.substr(0, last);
    while (current.Valid() && !folders.empty()) {
        const size_t slash = folders.find('/');
        const std::string element(folders.substr(0, slash));
        folders = slash == std::string_view::npos ? std::string_view() : folders.substr(slash + 1);
        // Empty elements from "//" and "." elements are skipped, since opening them would not move
        // the walk.
        if (element.empty() || element == ".") continue;
        const int next = ::openat(current.Get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOTDIR) {
            // O_DIRECTORY answers a link with ENOTDIR; say what stands there.
            struct stat st {};
            if (::fstatat(current.Get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                current.Reset();
                errno = ELOOP;
                return current;
            }
            // When the element exists but is no link, ENOTDIR is restored, because the fstatat
            // call may have changed errno.
            errno = ENOTDIR;
        }
        current.Reset(next);
    }
    return current;
}

}  // namespace

int StatNoFollow(int dirFd, const std::string& path, struct stat& st) {
    // A short path goes to the kernel in one call; only paths at or beyond PATH_MAX take the
    // stepwise walk.
    if (path.size() < PATH_MAX) return ::fstatat(dirFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    std::string name;
    const UniqueFd parent = OpenParentStepwise(dirFd, path, name);
    if (!parent.Valid()) return -1;
    return ::fstatat(parent.Get(), name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

UniqueFd OpenNoFollow(int dirFd, const std::string& path, int flags) {
    // O_NOFOLLOW makes the open fail when the last element is a symbolic link.
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (path.size() < PATH_MAX) return UniqueFd(::openat(dirFd, path.c_str(), flags));
    std::string name;
    const UniqueFd parent = OpenParentStepwise(dirFd, path, name);
    if (!parent.Valid()) return UniqueFd();
    return UniqueFd(::openat(parent.Get(), name.empty() ? "." : name.c_str(), flags));
}

std::string RecoveryPath(const std::string& folder, std::string_view category, std::string_view itemName,
                         const std::function<bool(const std::string&)>& exists) {
    return RecoveryNamer(exists).Path(folder, category, "", itemName);
}

RecoveryNamer::RecoveryNamer(std::function<bool(const std::string&)> exists) : m_exists(std::move(exists)) {}

std::string RecoveryNamer::Path(const std::string& folder, std::string_view category, std::string_view subfolders,
                                std::string_view itemName) {
    // An injected `exists` replaces the file-system probe entirely, which makes the numbering
    // testable.
    auto taken = [&](const std::string& candidate) {
        if (m_exists) return m_exists(candidate);
        // A dangling symbolic link is taken too: writing through it would leave the destination.
        struct stat st {};
        // Any error other than "missing" counts as taken; EACCES, for example, leaves that name
        // alone rather than risk overwriting something.
        return StatNoFollow(AT_FDCWD, candidate, st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    };
    std::string prefix = folder;
    // This adds exactly one separator whether or not `folder` already ends in '/'.
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    prefix += std::string(category) + "/";
    prefix += subfolders;
    const std::string safeName = SafePathElement(itemName);
    const std::string plain = prefix + safeName;
    // A counter is created at 0 the first time a plain path is seen, and 0 means the unnumbered
    // name is tried first. For example, two "2048.jpg" files in one folder get "2048.jpg" and then
    // "2048(1).jpg" directly, with next ending at 2.
    int& next = m_next[plain];
    // Numbers below `next` were found taken (or handed out) earlier in this run.
    int n = next;
    std::string candidate = n == 0 ? plain : prefix + ClashName(safeName, n);
    // Probing stops at number 1000000 and returns that candidate, so the loop is bounded.
    while (taken(candidate) && n < 1000000) {
        ++n;
        candidate = prefix + ClashName(safeName, n);
    }
    next = n + 1;
    return candidate;
}

// For example, "a/b" gives "a/b/" and "a/" gives "a/". An empty input gives "", the root.
std::string KeptFolderPath(std::string_view folderPath) {
    std::string out;
    while (!folderPath.empty()) {
        const size_t slash = folderPath.find('/');
        const std::string_view element = folderPath.substr(0, slash);
        out += SafePathElement(element) + "/";
        if (slash == std::string_view::npos) break;
        folderPath.remove_prefix(slash + 1);
    }
    return out;
}

std::string ImageDestinationProblem(const ImageDestination& destination, uint64_t imageBytes) {
    // The checks run in order (on the source, FAT size limits, free space), and the first one that
    // fails gives the message.
    if (destination.onSource) {
        return "the image file would lie on the disk region being copied; choose a folder on another drive";
    }
    const std::string& fsName = destination.fileSystem;
    // The limit check uses ">", so an image of exactly 4 GiB - 1 bytes still passes.
    if (fsName == "FAT32" && imageBytes > kFat32FileLimit) {
        return "the destination is FAT32, which cannot hold a file of 4 GiB or more";
    }
    if (fsName == "FAT" && imageBytes > kFatFileLimit) {
        return "the destination is FAT, which cannot hold a file larger than 2 GiB";
    }
    // Without a known free-space figure, the space check is skipped. The bytes of a file the image
    // will replace count as available, since that space is reused.
    if (destination.freeBytes) {
        const uint64_t available = *destination.freeBytes + destination.existingBytes;
        if (available < imageBytes) return "not enough free space for the image on the destination";
    }
    return {};
}

ImageDestination ProbeImageDestination(const fs::path& path) {
    ImageDestination result;
    const fs::path existing = NearestExisting(path);
    if (!existing.empty()) result.fileSystem = FileSystemFamilyAt(existing.string());
    struct statvfs vfs {};
    if (!existing.empty() && ::statvfs(existing.c_str(), &vfs) == 0) {
        // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
        result.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    struct stat st {};
    // Only a regular file at `path` itself counts as replaced; a folder or a missing path leaves
    // existingBytes at 0.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) result.existingBytes = static_cast<uint64_t>(st.st_size);
    return result;
}

}  // namespace qm::cli
