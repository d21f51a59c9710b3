// NTFS images made by the real tools: mkntfs formats an image file, ntfs-3g mounts it through FUSE so
// files can be written and deleted with ordinary file calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

class NtfsImageBuilder {
public:
    // The image file and its mount point live in `folder`.
    explicit NtfsImageBuilder(const std::filesystem::path& folder);
    ~NtfsImageBuilder();  // unmounts
    NtfsImageBuilder(const NtfsImageBuilder&) = delete;
    NtfsImageBuilder& operator=(const NtfsImageBuilder&) = delete;

    // Empty when mkntfs, ntfs-3g, FUSE and root are all available; otherwise why not (for GTEST_SKIP).
    static std::string Unavailable();

    // Formats a fresh image of `sizeMiB` MiB with `clusterBytes` clusters and `sectorBytes` sectors
    // (0: the formatter's choice). False with `why` set when the formatter fails.
    bool Format(uint32_t sizeMiB, uint32_t clusterBytes, std::string& why, uint32_t sectorBytes = 0);
    // Mounts the image read-write; false with `why` when FUSE refuses.
    bool Mount(std::string& why);
    // Unmounts and waits until the driver has closed the image, so every write has reached it.
    bool Unmount();

    const std::filesystem::path& ImagePath() const { return m_image; }
    const std::filesystem::path& MountPoint() const { return m_mount; }
    std::filesystem::path operator/(const std::string& relative) const { return m_mount / relative; }

    // Writes a file below the mount point (folders created as needed).
    void WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const;
    // Fills free space with files of `chunkBytes` in `folder`, then deletes every second one, so that
    // the next large file is written into the holes. Returns the number of holes made.
    size_t Fragment(const std::string& folder, size_t chunkBytes) const;

private:
    std::filesystem::path m_image;
    std::filesystem::path m_mount;
    bool m_mounted = false;
};

// Deterministic bytes that differ from position to position (no two clusters alike).
std::vector<uint8_t> PatternBytes(size_t length, uint32_t seed);

}  // namespace qm::test
