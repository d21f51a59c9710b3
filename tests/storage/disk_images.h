// Partitioned and bare disk images built by the real tools (sfdisk, mkntfs, mkfs.fat, mkfs.exfat,
// mkfs.ext4), for the enumeration and image writer suites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qm::test {

struct PartitionSpec {
    uint64_t start = 0;  // 512-byte sectors
    uint64_t size = 0;
    std::string sfdiskType;  // "7", "c", "83", ...
    // Shell command that makes a file system in the file named by $1 ("" leaves the partition empty).
    std::string mkfs;
};

inline const char* const kMkNtfs = "mkntfs -F -q -Q -s 512 -p 2048 -H 255 -S 63 -L NtfsVol \"$1\"";
inline const char* const kMkFat32 = "mkfs.fat -F 32 -S 512 -s 1 -n FATVOL \"$1\"";
inline const char* const kMkFat16 = "mkfs.fat -F 16 -S 512 -n SMALLFAT \"$1\"";
inline const char* const kMkExfat = "mkfs.exfat \"$1\"";
inline const char* const kMkExt4 = "mkfs.ext4 -q -F \"$1\"";

// Tools a builder needs; a test skips when one is missing.
bool HaveImageTools(const std::vector<std::string>& tools);

// Writes a sparse image of `totalSectors` with a partition table of `parts` ("dos" for MBR, "gpt"),
// each formatted by its command. False (with the failing step in `error`) when a tool fails.
bool BuildPartitionedImage(const std::filesystem::path& image, uint64_t totalSectors,
                           const std::vector<PartitionSpec>& parts, std::string& error,
                           const std::string& label = "dos");

// GPT type of a Microsoft basic data partition (NTFS, FAT and exFAT volumes).
inline const char* const kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// A file system written straight into a file of `sectors` sectors, no partition table.
bool BuildBareImage(const std::filesystem::path& image, uint64_t sectors, const std::string& mkfs, std::string& error);

// An image attached to a loop device and mounted, for tests of sources that are in use. Unmounted and
// detached at the end, also when an assertion ends the test early. `SkipReason()` is empty when ready.
class MountedImage {
public:
    MountedImage(const std::filesystem::path& image, const std::string& type);
    ~MountedImage();
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    const std::string& SkipReason() const { return m_skipReason; }
    const std::string& Device() const { return m_loop->Device(); }
    const std::filesystem::path& MountPoint() const { return m_mountDir.Path(); }
    void Unmount();

private:
    std::string m_skipReason;
    std::unique_ptr<LoopDevice> m_loop;
    TempDir m_mountDir;
    bool m_mounted = false;
};

// `count` bytes of the file at `offset`.
std::vector<uint8_t> ReadRange(const std::filesystem::path& path, uint64_t offset, size_t count);

}  // namespace qm::test
