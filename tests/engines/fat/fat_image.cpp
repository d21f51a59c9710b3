/*
 * Builds and edits FAT disk images for the engine tests by running mkfs.fat and mtools on an image
 * file, and patches raw bytes for values the tools do not expose. FatImage holds only the image
 * path. An image must exist, usually made by Format, before MakeDir, Copy, CopyMany, Delete or
 * DeleteTree run their single mtools command against it. Bytes, Patch, SetNextFreeHint and
 * FindShortEntry work on the file itself and reread it on every call, so they see the latest tool
 * output. The free functions make media and text inputs with external tools, unpack a sample disk,
 * and drive an IFileRecoveryParse engine to list or recover what it finds.
 */
#include "fat_image.h"

#include <deque>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/text.h"
#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// mtools checks nothing about the image's geometry and converts names through UTF-8.
const char* const kMtoolsEnv = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 ";

}  // namespace

bool HaveFatTools() {
    return HaveTool("mkfs.fat") && HaveTool("mmd") && HaveTool("mcopy") && HaveTool("mdel") &&
           HaveTool("mdeltree");
}

bool FatImage::Format(int fatBits, uint32_t sizeKiB, int sectorsPerCluster, int rootEntries, int sectorBytes) {
    std::error_code ec;
    // Any earlier image is removed first, with the error ignored when none exists, so -C always
    // starts from a new file.
    fs::remove(m_path, ec);
    std::string command = "mkfs.fat -F " + std::to_string(fatBits);
    // Each optional flag is added only for a positive value, so 0 or a negative value leaves the
    // choice to mkfs.fat.
    if (sectorsPerCluster > 0) command += " -s " + std::to_string(sectorsPerCluster);
    if (rootEntries > 0) command += " -r " + std::to_string(rootEntries);
    if (sectorBytes > 0) command += " -S " + std::to_string(sectorBytes);
    command += " -C " + ShellQuote(m_path.string()) + " " + std::to_string(sizeKiB);
    return Run(command) == 0;
}

bool FatImage::Mtools(const std::string& command) const {
    // The locale and check-skipping variables are written as NAME=value prefixes ahead of the
    // command, so they apply to this one command only.
    return Run(std::string(kMtoolsEnv) + command) == 0;
}

bool FatImage::MakeDir(const std::string& volumePath) const {
    // The "::" prefix marks the path as one inside the image named by -i, not a host path.
    return Mtools("mmd -i " + ShellQuote(m_path.string()) + " " + ShellQuote("::" + volumePath));
}

bool FatImage::Copy(const fs::path& hostFile, const std::string& volumePath) const {
    // -o overwrites an existing volume file of the same name instead of prompting, so a repeated
    // copy cannot stall waiting for input.
    return Mtools("mcopy -o -i " + ShellQuote(m_path.string()) + " " + ShellQuote(hostFile.string()) + " " +
                  ShellQuote("::" + volumePath));
}

bool FatImage::CopyMany(const std::vector<fs::path>& hostFiles, const std::string& volumeFolder) const {
    std::string command = "mcopy -o -i " + ShellQuote(m_path.string());
    for (const fs::path& file : hostFiles) command += " " + ShellQuote(file.string());
    // The trailing "/" makes the target a folder, which many sources need; an empty volumeFolder
    // becomes "::/", the root.
    return Mtools(command + " " + ShellQuote("::" + volumeFolder + "/"));
}

bool FatImage::Delete(const std::string& volumePath) const {
    return Mtools("mdel -i " + ShellQuote(m_path.string()) + " " + ShellQuote("::" + volumePath));
}

bool FatImage::DeleteTree(const std::string& volumePath) const {
    return Mtools("mdeltree -i " + ShellQuote(m_path.string()) + " " + ShellQuote("::" + volumePath));
}

bool FatImage::ForgetNextFreeHint() const { return SetNextFreeHint(0xFFFFFFFF); }

bool FatImage::SetNextFreeHint(uint32_t cluster) const {
    const std::vector<uint8_t> bytes = Bytes();
    // 1024 bytes are enough to read the boot sector fields below; the later bound check covers the
    // hint itself.
    if (bytes.size() < 1024) return false;
    // FAT32 boot sector offset 48: sector of the FSInfo structure; its offset 492 holds the hint.
    const unsigned fsInfoSector = bytes[48] | (unsigned{bytes[49]} << 8);
    const unsigned bytesPerSector = bytes[11] | (unsigned{bytes[12]} << 8);
    // Example: FSInfo in sector 1 with 512-byte sectors puts the hint at 1 * 512 + 492 = 1004.
    const uint64_t offset = uint64_t{fsInfoSector} * bytesPerSector + 492;
    // A zero sector is rejected, so the boot sector itself is never patched.
    if (fsInfoSector == 0 || offset + 4 > bytes.size()) return false;
    // The hint is stored little-endian, lowest byte first.
    Patch(offset, {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8), static_cast<uint8_t>(cluster >> 16),
                   static_cast<uint8_t>(cluster >> 24)});
    return true;
}

std::vector<uint8_t> FatImage::Bytes() const {
    // Whole images are read often; one bulk read instead of a byte-wise stream copy.
    std::ifstream file(m_path, std::ios::binary);
    // The buffer is sized from the file size, which is 0 when the file cannot be read.
    std::vector<uint8_t> bytes(SizeBytes());
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks the buffer to what was actually read, so a missing or shortened file yields fewer
    // bytes, possibly none.
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

void FatImage::Patch(uint64_t offset, const std::vector<uint8_t>& bytes) const {
    // Opening with both in and out keeps the existing contents; out alone would truncate the
    // image.
    std::fstream file(m_path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::optional<uint64_t> FatImage::FindShortEntry(const std::string& shortName11, bool deleted) const {
    const std::vector<uint8_t> bytes = Bytes();
    if (shortName11.size() != 11) return std::nullopt;
    // Every 32-byte-aligned slot of the whole image is tested, not only directory areas, and the
    // first match wins.
    for (uint64_t offset = 0; offset + 32 <= bytes.size(); offset += 32) {
        const uint8_t first = bytes[offset];
        // For deleted entries the first byte must be 0xE5 and shortName11[0] is ignored; for live
        // ones it must equal shortName11[0].
        if (deleted ? first != 0xE5 : first != static_cast<uint8_t>(shortName11[0])) continue;
        // Attribute 0x0F marks a long-name slot, whose bytes are never a short name.
        if (bytes[offset + 11] == 0x0F) continue;
        // Compares name bytes 1 to 10 only, because byte 0 was settled above.
        if (std::equal(shortName11.begin() + 1, shortName11.end(), bytes.begin() + static_cast<long>(offset) + 1)) {
            return offset;
        }
    }
    return std::nullopt;
}

uint64_t FatImage::SizeBytes() const {
    std::error_code ec;
    const auto size = fs::file_size(m_path, ec);
    // A failed size query gives 0, so Bytes then returns an empty vector.
    return ec ? 0 : size;
}

bool MakeJpeg(const fs::path& out, int width, int height, int seed) {
    if (!HaveTool("convert")) return false;
    // The seed fixes the plasma pattern, so the same arguments give the same picture.
    return Run("convert -seed " + std::to_string(seed) + " -size " + std::to_string(width) + "x" +
               std::to_string(height) + " plasma:fractal -quality 92 " + ShellQuote(out.string())) == 0;
}

bool MakePng(const fs::path& out, int width, int height) {
    if (!HaveTool("convert")) return false;
    return Run("convert -size " + std::to_string(width) + "x" + std::to_string(height) +
               " gradient:blue-yellow " + ShellQuote(out.string())) == 0;
}

bool MakeMp3(const fs::path& out, double seconds) {
    if (!HaveTool("ffmpeg")) return false;
    // -nostdin keeps ffmpeg from reading the terminal, and -y overwrites an existing output
    // without asking.
    return Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
               std::to_string(seconds) + " -c:a libmp3lame -b:a 64k " + ShellQuote(out.string())) == 0;
}

bool MakeMp4(const fs::path& out, double seconds) {
    if (!HaveTool("ffmpeg")) return false;
    return Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=" +
               std::to_string(seconds) + " -pix_fmt yuv420p " + ShellQuote(out.string())) == 0;
}

void MakeText(const fs::path& out, size_t bytes, int seed) {
    std::string text;
    text.reserve(bytes);
    // The seed sets the starting state and each line advances one linear congruential step, so the
    // same seed always gives the same text.
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        text += "line " + std::to_string(text.size()) + " seed " + std::to_string(seed) + " value " +
                std::to_string(state >> 8) + "\n";
    }
    // Cuts the last line short to exactly `bytes` bytes; 0 gives an empty file.
    text.resize(bytes);
    std::ofstream(out, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool UnpackVfatSample(const fs::path& disk, std::string& missing) {
    const fs::path packed = "/usr/share/forensics-samples/fs.vfat.xz";
    if (!fs::exists(packed) || !fs::exists(kVfatSampleOriginals) || !HaveTool("xz")) {
        missing = "forensics-samples-vfat and -files are not installed";
        return false;
    }
    // The shell redirection writes xz's decompressed output straight into `disk`.
    const std::string unpack = "xz -dc " + ShellQuote(packed.string()) + " > " + ShellQuote(disk.string());
    // The command is wrapped in an explicit sh -c so that a shell performs the ">" redirection.
    if (Run("sh -c " + ShellQuote(unpack)) != 0) {
        missing = "xz could not unpack the sample";
        return false;
    }
    return true;
}

std::vector<std::string> RecoverRootItems(IFileRecoveryParse& engine, const fs::path& destination) {
    std::vector<FoundItem> roots;
    // A failed root listing is reported as a single pseudo-name, so callers still receive a
    // nonempty failure list.
    if (engine.ListFolder(nullptr, 0, roots) != 0) return {"(the root listing)"};
    std::vector<std::string> failed;
    for (const FoundItem& item : roots) {
        const std::u16string target = Utf8ToUtf16((destination / std::string(item.Name())).string());
        // Folders are recovered with a base depth one below the separator count of their target
        // path; files use 0.
        const int baseDepth = item.isFolder != 0 ? SeparatorCount(target) - 1 : 0;
        if (engine.Recover(&item, target.c_str(), baseDepth) != 0) failed.emplace_back(item.Name());
    }
    return failed;
}

std::vector<FoundEntry> WalkTree(IFileRecoveryParse& engine) {
    std::vector<FoundEntry> result;
    struct Folder {
        bool isRoot;
        FoundItem item;
        std::string path;
        int depth;
    };
    std::deque<Folder> queue;
    // The root is a pseudo-folder with an empty path, and isRoot makes ListFolder receive nullptr
    // for it.
    queue.push_back({true, FoundItem{}, "", 0});
    // Keyed by depth and identifier, so a folder reached twice at the same depth is walked once,
    // while the same identifier at another depth is queued again.
    std::set<std::pair<int, int32_t>> seen;
    while (!queue.empty()) {
        Folder folder = queue.front();
        queue.pop_front();
        std::vector<FoundItem> children;
        engine.ListFolder(folder.isRoot ? nullptr : &folder.item, folder.depth, children);
        for (const FoundItem& child : children) {
            // Each child is recorded with its parent's path and the parent's depth, which matches
            // FoundEntry's depth field.
            result.push_back({folder.path, child, folder.depth});
            if (child.isFolder != 0 && seen.insert({folder.depth + 1, child.identifier}).second) {
                queue.push_back({false, child, folder.path + std::string(child.Name()) + "/", folder.depth + 1});
            }
        }
    }
    return result;
}

}  // namespace qm::test
