// The scan log registry: one per process. Owns the work folder, numbers the scan folders and keeps
// the "config" file with one DeepScanCheckpoint per resumable deep scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

static_assert(sizeof(char16_t) == 2);

inline constexpr size_t kCheckpointPathChars = 260;

#pragma pack(push, 1)
struct DeepScanCheckpoint {
    int32_t diskNumber;                         // 0
    uint32_t reserved;                          // 4: zero
    uint64_t firstSector;                       // 8: first sector of the region
    uint64_t sectorCount;                       // 16: sector count of the region
    uint64_t extentOffset;                      // 24: resume point of the free-space sweep
    uint64_t extentLength;                      // 32
    uint64_t extentPosition;                    // 40: position within the extent
    uint64_t sectorsDone;                       // 48
    uint64_t itemsFound;                        // 56
    uint64_t freeBytes;                         // 64: volume free bytes when saved (0 for an image)
    uint64_t imageWriteTime;                    // 72: image file's last-write FILETIME (0 for a disk)
    char16_t imagePath[kCheckpointPathChars];   // 80: zero-terminated, empty for a disk
    char16_t folderPath[kCheckpointPathChars];  // 600: scan folder, "<base>/<number>/"
};
#pragma pack(pop)
static_assert(sizeof(DeepScanCheckpoint) == 1120);
static_assert(offsetof(DeepScanCheckpoint, firstSector) == 8);
static_assert(offsetof(DeepScanCheckpoint, freeBytes) == 64);
static_assert(offsetof(DeepScanCheckpoint, imagePath) == 80);
static_assert(offsetof(DeepScanCheckpoint, folderPath) == 600);

// Where a deep scan stands; saved with its checkpoint.
struct ScanResumePoint {
    uint64_t extentOffset = 0;
    uint64_t extentLength = 0;
    uint64_t extentPosition = 0;
    uint64_t sectorsDone = 0;
    uint64_t itemsFound = 0;
};

class ScanLogRegistry {
public:
    // Binds to the scan log base folder (ScanLogFolder()) and loads "config".
    ScanLogRegistry();
    explicit ScanLogRegistry(std::filesystem::path baseFolder);

    // Reads "config" (after renaming a lone "config.tmp" to it). A missing, short or unreadable file
    // leaves the counter 0 and no checkpoints.
    void Load();
    // Writes "config.tmp", flushes it to disk and renames it over "config". 0 or the first error.
    int Save();

    // The matched checkpoint's folder, else "<base>/<counter>/".
    std::u16string GetScanFolder() const;
    // Counter + 1, match cleared, and any stale checkpoint and folder of the new number removed.
    void BeginScanFolder();
    // Counter - 1: gives the number back.
    void ReleaseScanFolder();
    // Removes the first checkpoint whose folder equals `folderPath` (ignoring ASCII case), then deletes
    // that folder with everything in it, provided it is a numbered folder directly in the base folder.
    void RemoveCheckpoint(std::u16string_view folderPath);

    // A checkpoint for the region whose saved free bytes still equal the volume's: matched, copied
    // out, true. One whose free bytes differ is removed with its folder: false.
    bool FindCheckpointForDisk(uint16_t volumeTag, int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                               DeepScanCheckpoint& out);
    // The same for an image file, by path (exact) and last-write time.
    bool FindCheckpointForImage(std::u16string_view imagePath, DeepScanCheckpoint& out);
    // Replaces the region's checkpoint (found by region or image path alone, so a volume whose free
    // space changed while the scan wrote its logs keeps its folder) or appends one; then Save.
    int SaveCheckpoint(uint16_t volumeTag, int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                       const ScanResumePoint& resume, std::u16string_view folderPath,
                       std::u16string_view imagePath);
    // The first record file (name order, no "." names, not a "_Relation"/"_DirInfo" file) in the folder
    // whose name contains the prefix; `fileName` is empty when none does. 0 or the listing error.
    int FindLog(std::u16string_view scanFolder, std::string_view prefix, std::u16string& fileName);

    const std::filesystem::path& BaseFolder() const { return m_baseFolder; }
    std::filesystem::path ConfigPath() const;
    uint64_t Counter() const { return m_counter; }
    bool IsMatched() const { return m_matched; }
    const std::vector<DeepScanCheckpoint>& Checkpoints() const { return m_checkpoints; }

private:
    std::u16string FolderPathFor(uint64_t number) const;
    bool IsDeletableScanFolder(const std::filesystem::path& folder) const;
    void Match(const DeepScanCheckpoint& checkpoint, DeepScanCheckpoint& out);
    void ClearMatch();

    std::vector<DeepScanCheckpoint> m_checkpoints;
    std::filesystem::path m_baseFolder;
    uint64_t m_counter = 0;
    bool m_matched = false;
    std::u16string m_matchedFolder;
};

// The one registry of the process, created and loaded on first use. When XDG_DATA_HOME now names a
// different base folder (tests), a fresh registry is created and loaded for it.
ScanLogRegistry& GetScanLogRegistry();
// Drops the process registry so that the next GetScanLogRegistry() reloads it.
void ResetScanLogRegistryForTests();

// The last-write time of a file as a FILETIME; 0 or the Win32 error.
int FileWriteTime(std::u16string_view path, uint64_t& fileTime);

}  // namespace qm
