// Where recovered files and images go, and the checks that keep them off the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/found_item.h"

namespace qm::cli {

// A byte range of a disk, named by the canonical path of the whole disk (a block device) or, for a
// loop device, of the file behind it.
struct DiskRange {
    std::string diskPath;
    uint64_t firstByte = 0;
    uint64_t byteCount = 0;
};

bool RangesOverlap(const DiskRange& a, const DiskRange& b);

// The disk range that holds the file system of `path` (or of its nearest existing parent): its
// partition, or the whole disk when the file system sits on it directly. Loop devices are followed
// to their backing file. Nothing when the file system is not on a block device (tmpfs, overlay, NFS).
std::optional<DiskRange> RangeHoldingPath(const std::filesystem::path& path);

// folder/category/name, with the name made safe as one path element; when that path is taken,
// "(1)", "(2)", ... before the extension ("2048.jpg" -> "2048(1).jpg"). A name that would grow past
// 255 bytes is cut at a character boundary before the number. `exists` defaults to the file system.
std::string RecoveryPath(const std::string& folder, std::string_view category, std::string_view itemName,
                         const std::function<bool(const std::string&)>& exists = {});

// The name the n-th clash gives: base + "(n)" + extension, cut to 255 bytes.
std::string ClashName(std::string_view safeName, int n);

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
