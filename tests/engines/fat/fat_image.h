// FAT images made by the real tools (mkfs.fat and mtools), media made by ffmpeg and ImageMagick, and
// small byte-level helpers for the cases the tools cannot produce (cleared high words, hostile names).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "support/test_support.h"

namespace qm::test {

// mkfs.fat, mmd, mcopy, mdel and mdeltree are all on PATH.
bool HaveFatTools();

// One FAT image file, changed only through mtools (no mount) and explicit byte patches.
class FatImage {
public:
    explicit FatImage(std::filesystem::path path) : m_path(std::move(path)) {}

    // mkfs.fat -F bits -C: `sizeKiB` KiB, `sectorsPerCluster` 0 for mkfs.fat's choice, `rootEntries`
    // 0 for its default, `sectorBytes` 0 for 512-byte logical sectors. False when the tool fails.
    bool Format(int fatBits, uint32_t sizeKiB, int sectorsPerCluster = 0, int rootEntries = 0, int sectorBytes = 0);

    bool MakeDir(const std::string& volumePath) const;
    bool Copy(const std::filesystem::path& hostFile, const std::string& volumePath) const;
    // Copies many host files into one volume folder ("" for the root) with one mcopy call.
    bool CopyMany(const std::vector<std::filesystem::path>& hostFiles, const std::string& volumeFolder) const;
    bool Delete(const std::string& volumePath) const;
    bool DeleteTree(const std::string& volumePath) const;
    // Makes mtools look for free clusters from the start of a FAT32 volume again (FSInfo next-free
    // hint := unknown), so the next file fills the holes that deletions left.
    bool ForgetNextFreeHint() const;
    // Makes mtools place the next FAT32 allocation at `cluster` (FSInfo next-free hint).
    bool SetNextFreeHint(uint32_t cluster) const;

    std::vector<uint8_t> Bytes() const;
    void Patch(uint64_t offset, const std::vector<uint8_t>& bytes) const;
    // Byte offset of the first 32-byte-aligned directory entry whose bytes 1-10 and attribute-free
    // first byte match `shortName11` ("PHOTO   JPG"), deleted (0xE5) or live as asked.
    std::optional<uint64_t> FindShortEntry(const std::string& shortName11, bool deleted) const;

    const std::filesystem::path& Path() const { return m_path; }
    uint64_t SizeBytes() const;

private:
    bool Mtools(const std::string& command) const;
    std::filesystem::path m_path;
};

// Media made by the real tools, for end-to-end images. Each returns false when its tool is missing.
bool MakeJpeg(const std::filesystem::path& out, int width, int height, int seed);
bool MakePng(const std::filesystem::path& out, int width, int height);
bool MakeMp3(const std::filesystem::path& out, double seconds);
bool MakeMp4(const std::filesystem::path& out, double seconds);
// Deterministic text of `bytes` bytes, different for each seed.
void MakeText(const std::filesystem::path& out, size_t bytes, int seed);

// One item of a scan result with its folder path ("Trip/Day 1/") and its tree depth.
struct FoundEntry {
    std::string path;  // folder path with a trailing '/', empty in the root
    FoundItem item;
    int depth = 0;     // depth of the folder that lists it (0: the root)
    std::string FullName() const { return path + std::string(item.Name()); }
};

// Recovers every item of the root listing into `destination` as the user interface does (a folder with
// its whole tree, named by the item). Returns the names of the items whose recovery failed.
std::vector<std::string> RecoverRootItems(IFileRecoveryParse& engine, const std::filesystem::path& destination);

// Every item an engine lists, walking from the root through ListFolder with depths as the user
// interface passes them.
std::vector<FoundEntry> WalkTree(IFileRecoveryParse& engine);

// The volumes of a parameterised suite, each built the first time a test asks for it and kept until
// the suite ends. A scenario has `ready` and `skipReason`; the builder fills it in a fresh folder.
template <class Scenario>
class ScenarioCache {
public:
    using Builder = std::function<bool(const std::filesystem::path& folder, Scenario& scenario)>;

    const Scenario& Get(const std::string& label, const Builder& build) {
        Scenario& scenario = m_scenarios[label];
        if (scenario.ready || !scenario.skipReason.empty()) return scenario;
        if (!HaveFatTools()) {
            scenario.skipReason = "mkfs.fat or mtools is missing";
            return scenario;
        }
        if (!m_dir) m_dir = std::make_unique<TempDir>();
        const std::filesystem::path folder = m_dir->Path() / label;
        std::filesystem::create_directories(folder);
        if (!build(folder, scenario) && scenario.skipReason.empty()) scenario.skipReason = "building the volume failed";
        return scenario;
    }
    void Clear() {
        m_scenarios.clear();
        m_dir.reset();
    }

private:
    std::unique_ptr<TempDir> m_dir;
    std::map<std::string, Scenario> m_scenarios;
};

// Debian's sample disk (forensics-samples-vfat: a FAT32 partition of 100,352 sectors at sector 2048)
// unpacked to `disk`. False, with the reason, when the packages or xz are missing.
bool UnpackVfatSample(const std::filesystem::path& disk, std::string& missing);
inline const std::filesystem::path kVfatSampleOriginals = "/usr/share/forensics-samples/original-files";

}  // namespace qm::test
