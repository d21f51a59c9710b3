/*
 * Creates real NTFS images for tests by running external tools. Format makes a fresh file with
 * truncate and formats it with mkntfs. Mount serves it through ntfs-3g so that WriteFile and
 * Fragment can use ordinary file calls below the mount point. Unmount, also run by the destructor,
 * syncs, unmounts and then polls /proc until no ntfs-3g process naming the image remains, so the
 * image can be read only after Unmount returns true. PatternBytes supplies the shift-and-xor test
 * data these images are filled with.
 */
#include "ntfs_image_builder.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// True while a process whose command line names `image` runs (the FUSE driver serving it).
bool DriverRunning(const fs::path& image) {
    // With an error code, a /proc that cannot be listed yields an empty loop and a result of
    // false.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Only all-digit entries in /proc are processes; names like "self" or "sys" are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        // cmdline holds the arguments separated by NUL bytes, so both names are found by a plain
        // substring search over the whole buffer.
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("ntfs-3g") != std::string::npos && cmdline.find(image.string()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

NtfsImageBuilder::NtfsImageBuilder(const fs::path& folder) : m_image(folder / "ntfs.img"), m_mount(folder / "mnt") {}

NtfsImageBuilder::~NtfsImageBuilder() { Unmount(); }

// Checks run in order and return the first reason found. An empty string means every check passed.
std::string NtfsImageBuilder::Unavailable() {
    if (!IsRoot()) return "mounting NTFS through FUSE needs root";
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"}) {
        if (!HaveTool(tool)) return std::string(tool) + " is not installed";
    }
    if (!fs::exists("/dev/fuse")) return "/dev/fuse is missing";
    return {};
}

bool NtfsImageBuilder::Format(uint32_t sizeMiB, uint32_t clusterBytes, std::string& why, uint32_t sectorBytes) {
    std::error_code ec;
    // Removing the old image first means truncate produces a new zero-filled file rather than
    // extending or keeping earlier content.
    fs::remove(m_image, ec);
    fs::create_directories(m_mount, ec);
    if (Run("truncate -s " + std::to_string(sizeMiB) + "M " + ShellQuote(m_image)) != 0) {
        why = "truncate failed";
        return false;
    }
    std::string command = "mkntfs -F -Q -q";
    // A zero cluster or sector size leaves the flag out, so mkntfs picks its own value.
    if (clusterBytes != 0) command += " -c " + std::to_string(clusterBytes);
    if (sectorBytes != 0) command += " -s " + std::to_string(sectorBytes);
    std::string out;
    if (Run(command + " " + ShellQuote(m_image), &out) != 0) {
        why = "mkntfs failed: " + out;
        return false;
    }
    return true;
}

bool NtfsImageBuilder::Mount(std::string& why) {
    std::string out;
    if (Run("ntfs-3g " + ShellQuote(m_image) + " " + ShellQuote(m_mount), &out) != 0) {
        why = "ntfs-3g could not mount the image: " + out;
        return false;
    }
    m_mounted = true;
    return true;
}

bool NtfsImageBuilder::Unmount() {
    if (!m_mounted) return true;
    Run("sync");
    // umount is tried only if fusermount fails. m_mounted stays true on failure, so the destructor
    // tries again.
    if (Run("fusermount -u " + ShellQuote(m_mount)) != 0 && Run("umount " + ShellQuote(m_mount)) != 0) return false;
    m_mounted = false;
    // The driver finishes writing after the unmount returns; it holds the image open until done.
    for (int i = 0; i < 300; ++i) {
        if (!DriverRunning(m_image)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void NtfsImageBuilder::WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    const fs::path path = m_mount / relative;
    fs::create_directories(path.parent_path());
    WriteFileBytes(path, bytes);
}

size_t NtfsImageBuilder::Fragment(const std::string& folder, size_t chunkBytes) const {
    const fs::path dir = m_mount / folder;
    fs::create_directories(dir);
    const std::vector<uint8_t> chunk(chunkBytes, 0x5A);
    std::vector<fs::path> written;
    // Files are written until one cannot be written in full, which means the volume is full. That
    // partial file is removed and not counted. 100000 files is the upper limit.
    for (size_t i = 0; i < 100000; ++i) {
        const fs::path file = dir / ("fill" + std::to_string(i));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        out.close();
        std::error_code ec;
        if (!out || fs::file_size(file, ec) != chunkBytes) {
            fs::remove(file, ec);
            break;
        }
        written.push_back(file);
    }
    size_t holes = 0;
    // Removes indices 0, 2, 4 and so on: seven files written leave four holes. A hole counts only
    // if its removal succeeded.
    for (size_t i = 0; i < written.size(); i += 2) {
        std::error_code ec;
        if (fs::remove(written[i], ec)) ++holes;
    }
    // Sync pushes the deletions through the driver before the caller writes the large file.
    Run("sync");
    return holes;
}

std::vector<uint8_t> PatternBytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low byte of the state after one shift-and-xor step, so the same seed
        // always gives the same bytes.
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

}  // namespace qm::test
