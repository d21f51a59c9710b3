// The command line's index of its scans: which scan log holds the last scan of which source region,
// so that `list` and `recover` reload it instead of scanning again.
//
// One text file in the work folder, one line per region: the region's identity, the scan folder, the
// log name, the time of the scan, the fingerprint of what was scanned and whether the scan finished
// ("done", or "stopped N" with the percent it reached), separated by tabs (tab, newline and '%' inside
// a field are written as %09, %0A and %25). Rewritten whole through a temporary file and a rename, so
// a crash leaves the old or the new index, never half of one; unreadable lines are skipped. Lines of
// older versions have no fingerprint, so their scans are never reused. Writers hold a lock on a file
// beside it, so concurrent scans each add their own line instead of the last one winning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/region_fingerprint.h"

namespace qm::cli {

struct ScanIndexEntry {
    std::string identity;    // see RegionIdentity
    std::string scanFolder;  // the scan folder the log lives in, as the registry named it
    std::string logName;     // the record file's name
    int64_t scannedAt = 0;   // seconds since 1970
    std::string fingerprint{};  // see RegionFingerprint; empty for lines of older versions
    bool finished = true;     // false for a scan stopped (Ctrl-C, a read error) before its end
    int percent = 100;        // how far a stopped scan got
};

class ScanIndex {
public:
    explicit ScanIndex(std::filesystem::path file);

    // Reads the file; a missing or damaged file gives an empty index. 0 or the Win32 error of a read.
    int Load();
    // Writes every entry. 0 or the Win32 error.
    int Save() const;
    // Under an exclusive lock held by the whole read-change-write: reloads the file, applies `change`
    // and writes the result. 0 or the Win32 error.
    int Update(const std::function<void(ScanIndex& index)>& change);

    // The entry of a region, or nothing.
    std::optional<ScanIndexEntry> Find(std::string_view identity) const;
    // Replaces the region's entry (or adds one).
    void Put(const ScanIndexEntry& entry);
    // Drops every entry that names this log in this folder (the log is about to be replaced).
    void ForgetLog(std::string_view scanFolder, std::string_view logName);
    // Points the entries of a log that was renamed at its new name.
    void RenameLog(std::string_view scanFolder, std::string_view oldName, std::string_view newName);

    // Drops the entries whose record file is gone (scan folders are removed by the desktop program's
    // deep scans and by users), so the index does not grow without end.
    void DropMissingLogs();

    const std::vector<ScanIndexEntry>& Entries() const { return m_entries; }
    const std::filesystem::path& File() const { return m_file; }

private:
    std::filesystem::path m_file;
    std::vector<ScanIndexEntry> m_entries;
};

// The index in the work folder.
std::filesystem::path DefaultScanIndexFile();

// Identity of a disk region: the disk's canonical path, for a regular file also its size and
// modification time (a changed image is a new source), and the region's first sector and count.
std::string RegionIdentity(const std::string& diskPath, uint64_t firstSector, uint64_t sectorCount);
// Identity of an image file that holds a bare file system.
std::string ImageIdentity(const std::string& imagePath);

using qm::RegionFingerprint;

std::string EscapeField(std::string_view text);
std::string UnescapeField(std::string_view text);

}  // namespace qm::cli
