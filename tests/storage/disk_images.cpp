/*
 * Builds test disk images with shell tools and mounts them through loop devices. Every tool call
 * goes through Step, which merges stderr into the captured output and, on failure, puts the
 * command and that output into the caller's error string. BuildPartitionedImage writes the table
 * with sfdisk into a sparse file, then formats each partition in a separate file and copies it
 * into place with dd; BuildBareImage formats the whole file. MountedImage attaches and mounts in
 * its constructor and records in its skip reason why it could not.
 */
#include "disk_images.h"

#include <fstream>

#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

bool Step(const std::string& command, std::string& error) {
    std::string output;
    if (Run(command + " 2>&1", &output) == 0) return true;
    error = command + ": " + output;
    return false;
}

// The command sees the file as $1, because "mkfs" fills $0 of sh -c. Removing the old file first
// makes truncate produce a fresh file of sectors * 512 bytes that is all holes.
bool Format(const fs::path& file, uint64_t sectors, const std::string& mkfs, std::string& error) {
    std::error_code ec;
    fs::remove(file, ec);
    return Step("truncate -s " + std::to_string(sectors * 512) + " " + Quote(file), error) &&
           Step("sh -c '" + mkfs + "' mkfs " + Quote(file), error);
}

}  // namespace

MountedImage::MountedImage(const fs::path& image, const std::string& type)
    : m_loop(std::make_unique<LoopDevice>(image)) {
    if (m_loop->Device().empty()) {
        m_skipReason = "loop devices are not available here";
        return;
    }
    if (Run("mount -t " + type + " " + m_loop->Device() + " " + Quote(m_mountDir.Path())) != 0) {
        m_skipReason = "mount is not allowed here";
        return;
    }
    // Set only after a successful mount, so Unmount runs umount only for a real mount and can be
    // called more than once.
    m_mounted = true;
}

// Unmounts before the members are destroyed: the mount directory first, then the loop device.
MountedImage::~MountedImage() { Unmount(); }

void MountedImage::Unmount() {
    if (m_mounted) Run("umount " + Quote(m_mountDir.Path()));
    m_mounted = false;
}

bool HaveImageTools(const std::vector<std::string>& tools) {
    for (const auto& tool : tools) {
        if (!HaveTool(tool)) return false;
    }
    return true;
}

bool BuildPartitionedImage(const fs::path& image, uint64_t totalSectors, const std::vector<PartitionSpec>& parts,
                           std::string& error, const std::string& label) {
    std::error_code ec;
    fs::remove(image, ec);
    if (!Step("truncate -s " + std::to_string(totalSectors * 512) + " " + Quote(image), error)) return false;
    std::string script = "label: " + label + "\n";
    for (const auto& part : parts) {
        script += "start=" + std::to_string(part.start) + ", size=" + std::to_string(part.size) +
                  ", type=" + part.sfdiskType + "\n";
    }
    const fs::path scriptFile = image.string() + ".sfdisk";
    std::ofstream(scriptFile) << script;
    // --no-reread and --no-tell-kernel let sfdisk write to a plain file without asking the kernel
    // to rescan it.
    if (!Step("sfdisk --no-reread --no-tell-kernel -q " + Quote(image) + " < " + Quote(scriptFile), error)) return false;
    int index = 0;
    for (const auto& part : parts) {
        ++index;
        if (part.mkfs.empty()) continue;
        // Pieces are numbered from 1 in table order; a part with no command is skipped but still
        // counts.
        const fs::path piece = image.string() + ".part" + std::to_string(index);
        if (!Format(piece, part.size, part.mkfs, error)) return false;
        // notrunc keeps the rest of the image, including the table, and sparse skips zero blocks
        // so the image stays sparse.
        if (!Step("dd if=" + Quote(piece) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(part.start) +
                      " conv=notrunc,sparse status=none",
                  error)) {
            return false;
        }
        fs::remove(piece, ec);
    }
    return true;
}

bool BuildBareImage(const fs::path& image, uint64_t sectors, const std::string& mkfs, std::string& error) {
    return Format(image, sectors, mkfs, error);
}

std::vector<uint8_t> ReadRange(const fs::path& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    // A read that passes the end of the file yields fewer bytes, or none.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

}  // namespace qm::test
