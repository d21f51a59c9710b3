// Where recovered files and images go, and the checks that keep them off the source.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/recovery_output.h"
#include "model/found_item.h"
#include "platform/device.h"

namespace qm::cli {

// A byte range of the storage that holds data: a whole-disk block device ("block:MAJ:MIN") or a file
// ("file:DEV:INODE", for an image file or a loop device's backing file). Keys compare devices and
// inodes, never path texts, so two names of one disk or file are one key.
struct DiskRange {
    std::string diskPath;  // the key
    uint64_t firstByte = 0;
    uint64_t byteCount = 0;
};

bool RangesOverlap(const DiskRange& a, const DiskRange& b);

// Every range that a write into `path` (or its nearest existing parent) can land on: the partition or
// disk of its file system, followed through partitions, loop devices (to their backing file and on
// to the file system that holds it), device mapper and md slaves, FUSE mounts (their mount source:
// a block device or an image file), overlay mounts (their upper folder). Memory and network file
// systems hold nothing of a local disk. Nothing, with the reason in `why`, when it cannot tell.
std::optional<std::vector<DiskRange>> RangesHoldingPath(const std::filesystem::path& path, std::string& why);

// The range that a source region's bytes occupy: `firstByte`/`byteCount` (UINT64_MAX for "to the
// end") of the block device or image file `sourcePath`. Nothing when it cannot be opened.
std::optional<DiskRange> RangeOfSource(const std::string& sourcePath, uint64_t firstByte, uint64_t byteCount);

// Looks `path` up below the folder `dirFd` (AT_FDCWD: the working folder; an absolute path ignores
// it) without following a link at any element. A path too long for one system call (PATH_MAX, as
// --keep-paths can make below a deep destination) is walked one folder at a time. -1 with errno set
// when it cannot; ENOENT when something on the way is missing.
int StatNoFollow(int dirFd, const std::string& path, struct stat& st);
// Opens the file at `path` the same way, adding O_NOFOLLOW | O_CLOEXEC to `flags`.
UniqueFd OpenNoFollow(int dirFd, const std::string& path, int flags);

// folder/category/name, with the name made safe as one path element; when that path is taken,
// "(1)", "(2)", ... before the extension ("2048.jpg" -> "2048(1).jpg"). A name that would grow past
// 255 bytes is cut at a character boundary before the number. `exists` defaults to the file system.
std::string RecoveryPath(const std::string& folder, std::string_view category, std::string_view itemName,
                         const std::function<bool(const std::string&)>& exists = {});

// The same clash rule for a whole recovery run, at a constant cost per file: it remembers for every
// path how far the numbering got, so the n-th file of a name probes one name instead of n. The
// result equals RecoveryPath's as long as nothing numbered is removed while the run goes on.
// `subfolders` ("a/b/", every element already made safe) goes between the category and the name.
class RecoveryNamer {
public:
    explicit RecoveryNamer(std::function<bool(const std::string&)> exists = {});
    std::string Path(const std::string& folder, std::string_view category, std::string_view subfolders,
                     std::string_view itemName);

private:
    std::function<bool(const std::string&)> m_exists;
    std::unordered_map<std::string, int> m_next;  // unnumbered path -> first number not yet known taken
};

// A found file's folder path as `list` prints it ("a/b/"), every element made safe to be one path
// element ('..', '.', an empty element, '/', '\\' and control characters cannot climb out or drive a
// terminal; an element keeps at most 255 bytes). Empty for the root.
std::string KeptFolderPath(std::string_view folderPath);

using qm::ClashName;

// The facts the image destination checks need.
struct ImageDestination {
    bool onSource = false;           // the destination lies on the region being copied
    std::string fileSystem;          // "FAT32", "FAT", "exFAT", "ext4", ... ("" when unknown)
    std::optional<uint64_t> freeBytes;  // free space of the destination's file system
    uint64_t existingBytes = 0;      // size of a file that the image will replace
};

// The refusal message for writing an image of `imageBytes` bytes there, or empty when it may go.
std::string ImageDestinationProblem(const ImageDestination& destination, uint64_t imageBytes);

// The facts of the file system that holds `path` (or its nearest existing parent).
ImageDestination ProbeImageDestination(const std::filesystem::path& path);

}  // namespace qm::cli
