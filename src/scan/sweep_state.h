// What a resumable deep scan keeps in its scan folder beside the four scan logs, so that a scan taken
// up again (after a cancel, or after the process was killed) ends with exactly the files an
// uninterrupted scan finds:
// - "Sweep_State": the position of the last checkpoint with the carving state of that moment and the
//   number of carved records and journal entries that belong to it; written to a temporary file and
//   renamed over the old one, and checked by a checksum when read.
// - "Sweep_Journal": every sector the sweep handed to the deep NTFS or deep FAT engine, in order
//   (9 bytes each: the handler, then the absolute sector). Those engines keep what they learnt
//   (geometries, MFT maps, folders waiting for their parents) in memory only; a resumed scan rebuilds
//   it, and their logs, by handing the same sectors over again.
// - "Region_Print": the fingerprint of what the region held when the scan began (see
//   RegionFingerprint). The registry knows a region by its place, size and free space or file time
//   only; a card swapped for another of the same size, or an unmounted one used in a camera since,
//   must never have its scan taken up or its result shown as the new card's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/scan_log_registry.h"
#include "platform/device.h"
#include "signatures/carve_state.h"

namespace qm {

inline constexpr const char* kSweepStateName = "Sweep_State";
inline constexpr const char* kSweepJournalName = "Sweep_Journal";
inline constexpr const char* kRegionPrintName = "Region_Print";
inline constexpr uint64_t kSweepJournalEntryBytes = 9;

struct SweepState {
    ScanResumePoint point;
    bool freeExtentMode = false;
    // The sweep and the folder passes finished: the logs are final and nothing is replayed.
    bool complete = false;
    uint32_t carvedRecords = 0;
    uint64_t journalEntries = 0;
    int32_t tsContinuation = 1;
    int32_t mtsContinuation = 0;
    std::vector<TsExtent> tsExtents;
};

// 0 or the write error. The old state stays until the new one is complete on disk.
int SaveSweepState(const std::filesystem::path& folder, const SweepState& state);
// False when the file is missing, cut short, or fails its checksum.
bool LoadSweepState(const std::filesystem::path& folder, SweepState& state);

// 0 or the write error; written to a temporary file and renamed, as the state is.
int SaveRegionPrint(const std::filesystem::path& folder, const std::string& print);
// Empty when the file is missing or unreadable.
std::string LoadRegionPrint(const std::filesystem::path& folder);

// The scan folder a checkpoint names, without its trailing separator.
std::filesystem::path CheckpointFolderPath(const DeepScanCheckpoint& checkpoint);
// Whether the checkpoint belongs to a deep scan that ran to its end (its logs are the whole result),
// rather than to one that was interrupted and can be taken up.
bool DeepCheckpointComplete(const DeepScanCheckpoint& checkpoint);

enum class JournalKind : uint8_t { kNtfsRecord = 1, kDirStart = 2, kDirFragment = 3 };

class SweepJournal {
public:
    // Opens the journal to append after its first `keepEntries` entries (later ones are cut off).
    // 87 when it holds fewer.
    int Open(const std::filesystem::path& folder, uint64_t keepEntries);
    void Append(JournalKind kind, uint64_t sector);
    // Writes what is buffered: 0 or the write error.
    int Flush();
    uint64_t Entries() const { return m_entries; }
    // A write failed: the journal is short of sectors the engines were given.
    bool Failed() const { return m_failed; }
    void Close();

    // Calls `visit` for the first `count` entries in order; false when the file holds fewer or an
    // entry is not one of the kinds, true otherwise. Stops early (true) when `visit` answers false.
    static bool ForEach(const std::filesystem::path& folder, uint64_t count,
                        const std::function<bool(JournalKind, uint64_t)>& visit);

private:
    UniqueFd m_file;
    std::vector<uint8_t> m_buffer;
    uint64_t m_entries = 0;
    uint64_t m_writtenEntries = 0;
    int m_error = 0;
    bool m_failed = false;
};

}  // namespace qm
