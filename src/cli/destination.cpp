#include "cli/destination.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/text.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxElementBytes = 255;
constexpr uint64_t kFat32FileLimit = 0xFFFFFFFFULL;  // 4 GiB - 1: FAT keeps sizes in a u32
constexpr uint64_t kFatFileLimit = 1ULL << 31;       // 2 GiB
// A FAT volume with this many clusters or more is FAT32 (the cluster count decides the variant).
constexpr uint64_t kFat32MinClusters = 65525;
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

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

bool RangesOverlap(const DiskRange& a, const DiskRange& b) {
    if (a.diskPath.empty() || a.diskPath != b.diskPath) return false;
    const uint64_t aEnd = a.byteCount > UINT64_MAX - a.firstByte ? UINT64_MAX : a.firstByte + a.byteCount;
    const uint64_t bEnd = b.byteCount > UINT64_MAX - b.firstByte ? UINT64_MAX : b.firstByte + b.byteCount;
    return a.firstByte < bEnd && b.firstByte < aEnd;
}

std::optional<DiskRange> RangeHoldingPath(const fs::path& path) {
    const fs::path existing = NearestExisting(path);
    struct stat st {};
    if (existing.empty() || ::stat(existing.c_str(), &st) != 0) return std::nullopt;
    const fs::path sysDev = fs::path("/sys/dev/block") /
                            (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    std::error_code ec;
    const fs::path node = fs::canonical(sysDev, ec);
    if (ec) return std::nullopt;

    DiskRange range;
    fs::path diskNode = node;
    uint64_t sizeSectors = 0;
    if (!ReadNumber(node / "size", sizeSectors)) return std::nullopt;
    if (fs::exists(node / "partition", ec)) {
        uint64_t start = 0;
        if (!ReadNumber(node / "start", start)) return std::nullopt;
        diskNode = node.parent_path();
        range.firstByte = start * 512;
    }
    range.byteCount = sizeSectors * 512;
    const std::string diskName = diskNode.filename().string();
    if (diskName.rfind("loop", 0) == 0) {
        const std::string backing = ReadLine(diskNode / "loop" / "backing_file");
        if (backing.empty()) return std::nullopt;
        uint64_t offset = 0;
        if (ReadNumber(diskNode / "loop" / "offset", offset)) range.firstByte += offset;
        const fs::path canonical = fs::weakly_canonical(backing, ec);
        range.diskPath = ec ? backing : canonical.string();
        return range;
    }
    const fs::path device = fs::weakly_canonical(fs::path("/dev") / diskName, ec);
    range.diskPath = ec ? "/dev/" + diskName : device.string();
    return range;
}

std::string ClashName(std::string_view safeName, int n) {
    const size_t dot = safeName.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? safeName : safeName.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : safeName.substr(dot);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a short literal + std::string temporary.
    std::string number(1, '(');
    number += std::to_string(n);
    number += ')';
    std::string result;
    if (base.size() + number.size() + extension.size() <= kMaxElementBytes) {
        result = std::string(base) + number + std::string(extension);
    } else if (number.size() + extension.size() < kMaxElementBytes) {
        const size_t room = kMaxElementBytes - number.size() - extension.size();
        result = std::string(base.substr(0, Utf8PrefixLength(base, room))) + number + std::string(extension);
    } else {
        // An extension of nearly 255 bytes leaves no room: number the cut name instead.
        const size_t room = kMaxElementBytes - number.size();
        result = std::string(safeName.substr(0, Utf8PrefixLength(safeName, room))) + number;
    }
    return result;
}

std::string RecoveryPath(const std::string& folder, std::string_view category, std::string_view itemName,
                         const std::function<bool(const std::string&)>& exists) {
    auto taken = [&](const std::string& candidate) {
        if (exists) return exists(candidate);
        std::error_code ec;
        // A dangling symbolic link is taken too: writing through it would leave the destination.
        return fs::symlink_status(candidate, ec).type() != fs::file_type::not_found;
    };
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    prefix += std::string(category) + "/";
    const std::string safeName = SafePathElement(itemName);
    std::string candidate = prefix + safeName;
    for (int n = 1; taken(candidate) && n < 1000000; ++n) candidate = prefix + ClashName(safeName, n);
    return candidate;
}

std::string ImageDestinationProblem(const ImageDestination& destination, uint64_t imageBytes) {
    if (destination.onSource) {
        return "the image file would lie on the disk region being copied; choose a folder on another drive";
    }
    const std::string& fsName = destination.fileSystem;
    if (fsName == "FAT32" && imageBytes > kFat32FileLimit) {
        return "the destination is FAT32, which cannot hold a file of 4 GiB or more";
    }
    if (fsName == "FAT" && imageBytes > kFatFileLimit) {
        return "the destination is FAT, which cannot hold a file larger than 2 GiB";
    }
    if (destination.freeBytes) {
        const uint64_t available = *destination.freeBytes + destination.existingBytes;
        if (available < imageBytes) return "not enough free space for the image on the destination";
    }
    return {};
}

ImageDestination ProbeImageDestination(const fs::path& path) {
    ImageDestination result;
    const fs::path existing = NearestExisting(path);
    struct statfs sfs {};
    if (!existing.empty() && ::statfs(existing.c_str(), &sfs) == 0) {
        const auto magic = static_cast<long>(sfs.f_type);
        if (magic == kMsdosMagic) {
            // vfat reports clusters as blocks.
            result.fileSystem = static_cast<uint64_t>(sfs.f_blocks) >= kFat32MinClusters ? "FAT32" : "FAT";
        } else if (magic == kExfatMagic) {
            result.fileSystem = "exFAT";
        }
    }
    struct statvfs vfs {};
    if (!existing.empty() && ::statvfs(existing.c_str(), &vfs) == 0) {
        result.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) result.existingBytes = static_cast<uint64_t>(st.st_size);
    return result;
}

}  // namespace qm::cli
