// Damaged-volume harness: small volumes made by the real tools, byte mutations aimed at their metadata
// (boot sectors, FAT entries, directory entries, MFT records, attribute headers, run lists), and one
// pass of every engine call over a mutant with the promises a user relies on checked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/recovery_parse.h"

namespace qm::test {

// A region of a volume worth damaging, with how to damage it.
enum class FieldKind {
    kBootField,      // a boot-sector field: small integers, zero, all ones
    kFatEntry,       // a FAT entry: free, end, bad, itself, a loop back, beyond the volume
    kDirEntry,       // one 32-byte directory entry (short or long-name)
    kRecordHeader,   // a FILE record header field
    kAttribute,      // an attribute header field
    kRunList,        // mapping-pairs bytes
    kFileName,       // $FILE_NAME content: parent reference, name length, name units
    kAnyByte,        // any byte
};

struct Field {
    uint64_t offset = 0;
    uint32_t length = 0;
    FieldKind kind = FieldKind::kAnyByte;
    uint32_t fatBits = 0;  // for kFatEntry
    uint32_t cluster = 0;  // for kFatEntry: whose entry it is
};

// One healthy volume and the places in it where damage is worth trying.
struct BaseVolume {
    std::string label;             // "Fat12", "Ntfs", ...
    std::vector<uint8_t> bytes;
    std::vector<Field> fields;
    uint64_t metadataEnd = 0;      // truncation points are drawn mostly below this
    // Where cycles come from: FAT folder clusters, NTFS (record number, sequence number) pairs.
    std::vector<uint32_t> folderClusters;
    std::vector<std::pair<uint32_t, uint16_t>> records;
    std::string skipReason;        // set when the tools could not build it
};

// mkfs.fat + mtools: folders, live and deleted files, a deleted folder tree.
BaseVolume BuildFatVolume(const std::filesystem::path& folder, int fatBits);
// mkntfs + ntfs-3g where FUSE works, else the synthetic NTFS builder; deleted files and folders.
// `sectorBytes` 4096 makes a volume of 4 KiB sectors (and 4 KiB records); it needs ntfs-3g.
BaseVolume BuildNtfsVolume(const std::filesystem::path& folder, uint32_t sectorBytes = 0);

// A disk image holding `first` at sector 2048 and `second` after it, under an MBR or a GPT made by
// sfdisk; its fields are the partition table's and the volumes' boot sectors.
BaseVolume BuildPartitionedDisk(const std::filesystem::path& folder, const BaseVolume& first,
                                const BaseVolume& second, bool gpt);

// What one mutant is: byte patches and an optional truncation, reproducible from (volume, seed).
struct Patch {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};
struct Mutant {
    uint32_t seed = 0;
    std::vector<Patch> patches;
    uint64_t truncateTo = UINT64_MAX;  // keep the whole image when UINT64_MAX
    // A card that fails while in use: the image is cut here after the scan, before listing and recovery.
    uint64_t cutAfterScan = UINT64_MAX;
    std::string Describe() const;
};

Mutant MakeMutant(const BaseVolume& base, uint32_t seed);
// The mutant's image bytes.
std::vector<uint8_t> ApplyMutant(const BaseVolume& base, const Mutant& mutant);

// Fails a call that does not come back: when armed longer than its budget it prints what was running
// and ends the process, so a hung engine fails CI with the mutant's seed instead of stalling it.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void Arm(const std::string& what, std::chrono::seconds budget);
    void Disarm();

private:
    void Loop();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_what;
    std::chrono::steady_clock::time_point m_deadline{};
    bool m_armed = false;
    bool m_stop = false;
    std::thread m_thread;
};

// Runs factory -> Scan -> ListFolder (root and recursively) -> CountFiles -> GetItemPath -> Search ->
// Recover of every item -> ExtractPreview on one image, with recovered files and preview files kept
// under `workRoot`. Returns the broken promises (empty when all held); `itemCount` gets the items listed.
std::vector<std::string> ExerciseImage(const std::filesystem::path& image, const std::filesystem::path& workRoot,
                                       size_t* itemCount = nullptr, uint64_t cutAfterScan = UINT64_MAX);

// The listing, path, search, recovery and preview part of ExerciseImage on an engine that has scanned
// already, with XDG_DATA_HOME pointing into `workRoot`.
std::vector<std::string> ExerciseEngine(IFileRecoveryParse& engine, const std::filesystem::path& workRoot,
                                        size_t* itemCount = nullptr);

// Mutant count per volume: QUILLMOOR_MUTANTS when set, else `fallback`.
uint32_t MutantCount(uint32_t fallback);

}  // namespace qm::test
