/*
 * Keeps the index of scans in one text file with one tab-separated line per source region. Fields
 * are percent-escaped by EscapeField and decoded by UnescapeField. Load parses lines into
 * m_entries, skipping any it cannot read, and Put keeps one entry per identity. Save rewrites the
 * file through a temporary file and a rename. Update runs Load, a caller's change and Save under
 * an exclusive flock on a separate ".lock" file, so concurrent processes take turns on the whole
 * read-change-write. RegionIdentity and ImageIdentity build the keys from a canonical path, plus
 * size and modification time for regular files.
 */
#include "cli/scan_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/work_folder.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

// The file is small; anything past this is not ours.
constexpr uintmax_t kMaxIndexBytes = 16u << 20;

// Every tab starts a new field, so empty fields survive. Example: "a\t\tb" gives "a", "" and "b",
// and a trailing tab gives a final empty field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Returns an empty string for a path that cannot be stat'd or is not a regular file, such as a
// block device, so such identities rest on the path alone. Example: 4096 bytes with mtime 12 s and
// 7 ns gives "|4096|12.7".
std::string FileFacts(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a short literal + std::string temporary.
    std::string facts(1, '|');
    facts += std::to_string(st.st_size);
    facts += '|';
    facts += std::to_string(st.st_mtim.tv_sec);
    facts += '.';
    facts += std::to_string(st.st_mtim.tv_nsec);
    return facts;
}

// Accepts "done" (finished, 100) or "stopped N" with N a whole number from 0 to 100. Text after
// the number, a value outside the range, or any other word rejects the line.
bool ParseState(std::string_view text, bool& finished, int& percent) {
    if (text == "done") {
        finished = true;
        percent = 100;
        return true;
    }
    constexpr std::string_view kStopped = "stopped ";
    if (text.substr(0, kStopped.size()) != kStopped) return false;
    const std::string_view number = text.substr(kStopped.size());
    const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), percent);
    if (err != std::errc() || end != number.data() + number.size() || percent < 0 || percent > 100) return false;
    finished = false;
    return true;
}

// Falls back to the path as given when it cannot be resolved, for example when the file no longer
// exists.
std::string CanonicalOrSelf(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

}  // namespace

// Each character is escaped on its own, so a '%' already in the text becomes "%25" and decodes
// back to '%'. Example: "a\tb%" becomes "a%09b%25".
std::string EscapeField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\t') {
            out += "%09";
        } else if (c == '\n') {
            out += "%0A";
        } else if (c == '\r') {
            out += "%0D";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string UnescapeField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two more characters after it; otherwise it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            // Both characters must be hex digits, in either case. "%0A" becomes a newline, while
            // "%zz" stays as three characters.
            if (ec == std::errc() && end == text.data() + i + 3) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

ScanIndex::ScanIndex(fs::path file) : m_file(std::move(file)) {}

int ScanIndex::Load() {
    // Clears the entries first, so a missing or oversized file yields an empty index rather than
    // the old contents.
    m_entries.clear();
    std::error_code ec;
    if (!fs::exists(m_file, ec)) return kErrorSuccess;
    const uintmax_t size = fs::file_size(m_file, ec);
    // A file whose size cannot be read, or one larger than kMaxIndexBytes, is treated as no index
    // and not as an error.
    if (ec || size > kMaxIndexBytes) return kErrorSuccess;
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return Win32FromErrno(errno, ErrnoContext::kRead);
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = SplitTabs(line);
        // Only 4-field lines (no fingerprint or state, so the defaults finished and 100 stay) and
        // 6-field lines are kept. The identity and log name must not be empty.
        if ((fields.size() != 4 && fields.size() != 6) || fields[0].empty() || fields[2].empty()) continue;
        ScanIndexEntry entry;
        entry.identity = UnescapeField(fields[0]);
        entry.scanFolder = UnescapeField(fields[1]);
        entry.logName = UnescapeField(fields[2]);
        int64_t when = 0;
        const auto [end, err] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), when);
        if (err != std::errc()) continue;
        entry.scannedAt = when;
        if (fields.size() == 6) {
            entry.fingerprint = UnescapeField(fields[4]);
            if (!ParseState(fields[5], entry.finished, entry.percent)) continue;
        }
        // Put makes a later line for the same identity replace an earlier one.
        Put(entry);
    }
    return kErrorSuccess;
}

int ScanIndex::Save() const {
    std::error_code ec;
    // Errors here are ignored; if the folder is still missing, the open below reports it.
    fs::create_directories(m_file.parent_path(), ec);
    std::ostringstream text;
    for (const auto& entry : m_entries) {
        // Every entry is written in the 6-field form, so 4-field lines read by Load come back with
        // an empty fingerprint.
        text << EscapeField(entry.identity) << '\t' << EscapeField(entry.scanFolder) << '\t'
             << EscapeField(entry.logName) << '\t' << entry.scannedAt << '\t' << EscapeField(entry.fingerprint)
             << '\t' << (entry.finished ? std::string("done") : "stopped " + std::to_string(entry.percent)) << '\n';
    }
    const std::string bytes = text.str();
    // The temporary file has a fixed name beside the index, so writers rely on Update's lock to
    // take turns on it.
    const fs::path temporary = m_file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 bytes gets kErrorWriteFault, because errno says nothing then.
            const int err = n < 0 ? Win32FromErrno(errno, ErrnoContext::kWrite) : kErrorWriteFault;
            ::close(fd);
            ::unlink(temporary.c_str());
            return err;
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before the rename so the new name never points at data still unwritten. Any
    // failure from here on removes the temporary file and leaves the old index in place.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = Win32FromErrno(errno, ErrnoContext::kWrite);
        ::unlink(temporary.c_str());
        return err;
    }
    if (::rename(temporary.c_str(), m_file.c_str()) != 0) {
        const int err = Win32FromErrno(errno, ErrnoContext::kWrite);
        ::unlink(temporary.c_str());
        return err;
    }
    return kErrorSuccess;
}

// The lock sits on a separate file because Save replaces the index by rename. A lock on the index
// itself would stay with the replaced file, and the next writer would lock the new one.
int ScanIndex::Update(const std::function<void(ScanIndex& index)>& change) {
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    const fs::path lockFile = m_file.string() + ".lock";
    // O_NOFOLLOW refuses to open a symbolic link placed at the lock path.
    UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock.Valid()) return Win32FromErrno(errno, ErrnoContext::kFile);
    // Blocks until the exclusive lock is granted, retrying when a signal interrupts the wait; the
    // lock is held through Load, change and Save.
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Win32FromErrno(errno, ErrnoContext::kFile);
    }
    if (const int rc = Load(); rc != kErrorSuccess) return rc;
    change(*this);
    return Save();
}

// A linear search returning a copy of the first match; Put keeps identities unique.
std::optional<ScanIndexEntry> ScanIndex::Find(std::string_view identity) const {
    for (const auto& entry : m_entries) {
        if (entry.identity == identity) return entry;
    }
    return std::nullopt;
}

void ScanIndex::Put(const ScanIndexEntry& entry) {
    for (auto& existing : m_entries) {
        if (existing.identity == entry.identity) {
            existing = entry;
            return;
        }
    }
    m_entries.push_back(entry);
}

void ScanIndex::ForgetLog(std::string_view scanFolder, std::string_view logName) {
    // Compares both folder and log name, since separate scan folders can hold logs of the same
    // name.
    std::erase_if(m_entries, [&](const ScanIndexEntry& e) { return e.scanFolder == scanFolder && e.logName == logName; });
}

void ScanIndex::RenameLog(std::string_view scanFolder, std::string_view oldName, std::string_view newName) {
    for (auto& entry : m_entries) {
        if (entry.scanFolder == scanFolder && entry.logName == oldName) entry.logName = std::string(newName);
    }
}

void ScanIndex::DropMissingLogs() {
    std::erase_if(m_entries, [](const ScanIndexEntry& e) {
        std::error_code ec;
        // The error_code overload returns false when the status cannot be read, so entries whose
        // log cannot be examined are dropped as well.
        return !fs::is_regular_file(fs::path(e.scanFolder) / e.logName, ec);
    });
}

fs::path DefaultScanIndexFile() { return WorkFolder() / "CliScanIndex"; }

// Example: a block device gives "disk|/dev/sdb|2048+1000". An image file also carries its facts,
// for example "disk|/tmp/x.img|4096|12.7|0+8".
std::string RegionIdentity(const std::string& diskPath, uint64_t firstSector, uint64_t sectorCount) {
    const std::string canonical = CanonicalOrSelf(diskPath);
    return "disk|" + canonical + FileFacts(canonical) + "|" + std::to_string(firstSector) + "+" +
           std::to_string(sectorCount);
}

std::string ImageIdentity(const std::string& imagePath) {
    const std::string canonical = CanonicalOrSelf(imagePath);
    return "image|" + canonical + FileFacts(canonical);
}

}  // namespace qm::cli
