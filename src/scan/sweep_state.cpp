/*
 * Keeps a deep scan's resume data in its scan folder: a checksummed binary state file, a text
 * fingerprint of the region, and a journal of sectors. The state and the print are written to a
 * temporary file that is then renamed over the target. LoadSweepState takes a file only when its
 * magic, exact size and FNV-1a checksum agree, and leaves its output untouched otherwise. The
 * journal is appended through a buffer of 4096 entries. Reopening it for a resume truncates it to
 * the entry count the checkpoint recorded, and ForEach replays that many entries.
 */
#include "scan/sweep_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
namespace {

// The first eight bytes of every state file; a file without them is rejected before anything else
// is read.
constexpr char kStateMagic[8] = {'Q', 'M', 'S', 'W', 'E', 'E', 'P', '1'};
// Fixed part: magic 8, five resume values 40, flags 4, carved records 4, journal entries 8, two
// carving flags 8, extent count 4; then 16 bytes per extent; then the checksum (8).
constexpr size_t kStateFixedBytes = 76;
// A carved transport stream adds one extent; more than this many in one scan is not a real scan.
constexpr uint32_t kMaxTsExtents = 1u << 20;
constexpr size_t kJournalEntryBytes = kSweepJournalEntryBytes;
// Append flushes after this many buffered entries, and ForEach reads in chunks of the same size.
constexpr size_t kJournalBufferEntries = 4096;

// Values are stored least significant byte first, whatever the host's byte order.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// flags adds O_TRUNC for the whole-file writes; the journal passes 0 so its entries survive until
// Open truncates it to the kept count.
int OpenForWriting(const std::filesystem::path& path, int flags, UniqueFd& out) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    out.Reset(fd);
    return kErrorSuccess;
}

// Files over 64 MiB are refused; the largest state file, with the maximum extent count, is 76
// bytes plus 16 MiB plus 8 and fits. A short read fails too.
bool ReadAll(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    UniqueFd file;
    if (OpenReadOnly(path.string(), file) != kErrorSuccess) return false;
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || st.st_size < 0 || st.st_size > (64 << 20)) return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    return ReadAt(file.Get(), bytes.data(), bytes.size(), 0, got) == kErrorSuccess && got == bytes.size();
}

}  // namespace

int SaveSweepState(const std::filesystem::path& folder, const SweepState& state) {
    // Field offsets: five resume values at 8 to 40, flags at 48, carved records at 52, journal
    // entries at 56, the two carving values at 64 and 68, extent count at 72, extents from 76.
    std::vector<uint8_t> bytes(kStateMagic, kStateMagic + sizeof(kStateMagic));
    PutU64(bytes, state.point.extentOffset);
    PutU64(bytes, state.point.extentLength);
    PutU64(bytes, state.point.extentPosition);
    PutU64(bytes, state.point.sectorsDone);
    PutU64(bytes, state.point.itemsFound);
    // Bit 0 records free-extent mode, bit 1 a scan that ran to its end.
    PutU32(bytes, (state.freeExtentMode ? 1u : 0u) | (state.complete ? 2u : 0u));
    PutU32(bytes, state.carvedRecords);
    PutU64(bytes, state.journalEntries);
    PutU32(bytes, static_cast<uint32_t>(state.tsContinuation));
    PutU32(bytes, static_cast<uint32_t>(state.mtsContinuation));
    // Capping the count at kMaxTsExtents keeps the file within the loader's own limit; extents
    // past the cap are not saved.
    const auto extents = static_cast<uint32_t>(std::min<size_t>(state.tsExtents.size(), kMaxTsExtents));
    PutU32(bytes, extents);
    for (uint32_t i = 0; i < extents; ++i) {
        PutU64(bytes, state.tsExtents[i].firstSector);
        PutU64(bytes, state.tsExtents[i].lastSector);
    }
    // The checksum covers every byte before it; with 3 extents the file is 76 + 48 + 8 = 132
    // bytes.
    PutU64(bytes, Fnv1a64(bytes));

    const std::filesystem::path target = folder / kSweepStateName;
    const std::filesystem::path tmp = folder / (std::string(kSweepStateName) + ".tmp");
    UniqueFd file;
    if (int err = OpenForWriting(tmp, O_TRUNC, file); err != kErrorSuccess) return err;
    if (int err = WriteAll(file.Get(), bytes.data(), bytes.size()); err != kErrorSuccess) return err;
    file.Reset();
    // The rename replaces the target in one step, so a failed write or open leaves the previous
    // file in place.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    return kErrorSuccess;
}

int SaveRegionPrint(const std::filesystem::path& folder, const std::string& print) {
    const std::filesystem::path target = folder / kRegionPrintName;
    const std::filesystem::path tmp = folder / (std::string(kRegionPrintName) + ".tmp");
    UniqueFd file;
    if (int err = OpenForWriting(tmp, O_TRUNC, file); err != kErrorSuccess) return err;
    if (int err = WriteAll(file.Get(), print.data(), print.size()); err != kErrorSuccess) return err;
    file.Reset();
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    return kErrorSuccess;
}

std::string LoadRegionPrint(const std::filesystem::path& folder) {
    std::vector<uint8_t> bytes;
    // A missing, unreadable or larger than 4096-byte print yields an empty string.
    if (!ReadAll(folder / kRegionPrintName, bytes) || bytes.size() > 4096) return {};
    return std::string(bytes.begin(), bytes.end());
}

std::filesystem::path CheckpointFolderPath(const DeepScanCheckpoint& checkpoint) {
    // The folder is a fixed array of kCheckpointPathChars UTF-16 units, ended by the first NUL or
    // by the array's end.
    std::u16string folder(checkpoint.folderPath,
                          std::find(checkpoint.folderPath, checkpoint.folderPath + kCheckpointPathChars, u'\0'));
    while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
    return std::filesystem::path(Utf16ToUtf8(folder));
}

bool DeepCheckpointComplete(const DeepScanCheckpoint& checkpoint) {
    SweepState state;
    // A checkpoint whose state file is missing or fails the checks counts as not complete.
    return LoadSweepState(CheckpointFolderPath(checkpoint), state) && state.complete;
}

bool LoadSweepState(const std::filesystem::path& folder, SweepState& state) {
    std::vector<uint8_t> bytes;
    if (!ReadAll(folder / kSweepStateName, bytes)) return false;
    const ByteSpan view(bytes);
    // The size test comes before the count at offset 72 is read, so no load reads past the buffer.
    if (bytes.size() < kStateFixedBytes + 8 || std::memcmp(bytes.data(), kStateMagic, sizeof(kStateMagic)) != 0)
        return false;
    const uint32_t extents = LoadU32(view, 72);
    // The file must hold exactly the extents its count names: 3 extents need 132 bytes.
    if (extents > kMaxTsExtents || bytes.size() != kStateFixedBytes + size_t{extents} * 16 + 8) return false;
    const size_t body = bytes.size() - 8;
    if (LoadU64(view, body) != Fnv1a64(view.first(body))) return false;

    // Fields are parsed into a local and moved out at the end, so state changes only on success.
    SweepState loaded;
    loaded.point.extentOffset = LoadU64(view, 8);
    loaded.point.extentLength = LoadU64(view, 16);
    loaded.point.extentPosition = LoadU64(view, 24);
    loaded.point.sectorsDone = LoadU64(view, 32);
    loaded.point.itemsFound = LoadU64(view, 40);
    const uint32_t flags = LoadU32(view, 48);
    loaded.freeExtentMode = (flags & 1u) != 0;
    loaded.complete = (flags & 2u) != 0;
    loaded.carvedRecords = LoadU32(view, 52);
    loaded.journalEntries = LoadU64(view, 56);
    loaded.tsContinuation = static_cast<int32_t>(LoadU32(view, 64));
    loaded.mtsContinuation = static_cast<int32_t>(LoadU32(view, 68));
    loaded.tsExtents.resize(extents);
    for (uint32_t i = 0; i < extents; ++i) {
        loaded.tsExtents[i].firstSector = LoadU64(view, kStateFixedBytes + i * 16);
        loaded.tsExtents[i].lastSector = LoadU64(view, kStateFixedBytes + i * 16 + 8);
    }
    state = std::move(loaded);
    return true;
}

// Close first flushes a journal left open, so its buffered entries are written before the file
// changes.
int SweepJournal::Open(const std::filesystem::path& folder, uint64_t keepEntries) {
    Close();
    UniqueFd file;
    if (int err = OpenForWriting(folder / kSweepJournalName, 0, file); err != kErrorSuccess) return err;
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    // A journal shorter than the checkpoint's count cannot be replayed; Open fails with no journal
    // open.
    if (static_cast<uint64_t>(st.st_size) / kJournalEntryBytes < keepEntries) return kErrorInvalidParameter;
    const auto keepBytes = static_cast<off_t>(keepEntries * kJournalEntryBytes);
    // Entries written after the checkpoint are cut off, so appends follow the replayed ones; a new
    // scan passes 0 and starts empty.
    if (::ftruncate(file.Get(), keepBytes) != 0) return Win32FromErrno(errno, ErrnoContext::kWrite);
    m_file = std::move(file);
    m_entries = keepEntries;
    m_writtenEntries = keepEntries;
    m_buffer.clear();
    m_buffer.reserve(kJournalBufferEntries * kJournalEntryBytes);
    m_error = 0;
    m_failed = false;
    return kErrorSuccess;
}

// Each entry is the kind byte followed by the sector's 8 bytes; m_entries also counts entries
// still in the buffer.
void SweepJournal::Append(JournalKind kind, uint64_t sector) {
    if (!m_file.Valid() || m_failed) return;
    m_buffer.push_back(static_cast<uint8_t>(kind));
    PutU64(m_buffer, sector);
    ++m_entries;
    if (m_buffer.size() >= kJournalBufferEntries * kJournalEntryBytes) Flush();
}

int SweepJournal::Flush() {
    if (!m_file.Valid()) return m_error;
    if (!m_buffer.empty()) {
        // The buffer goes right after the m_writtenEntries entries known to be written,
        // independent of the descriptor's offset.
        const int err = WriteAllAt(m_file.Get(), m_buffer.data(), m_buffer.size(), m_writtenEntries * kJournalEntryBytes);
        if (err != kErrorSuccess) {
            // The journal no longer holds every sector the engines saw: no later checkpoint may rely
            // on it, the last one written stays the one to resume from.
            m_error = err;
            m_failed = true;
        } else {
            m_writtenEntries = m_entries;
        }
        // The buffer is emptied even after a failure; those entries are lost and m_failed blocks
        // further appends.
        m_buffer.clear();
    }
    // The exchange returns an error once and resets it to 0, while m_failed stays set.
    return std::exchange(m_error, 0);
}

void SweepJournal::Close() {
    if (m_file.Valid()) Flush();
    m_file.Reset();
    m_buffer.clear();
    m_entries = 0;
    m_writtenEntries = 0;
}

bool SweepJournal::ForEach(const std::filesystem::path& folder, uint64_t count,
                           const std::function<bool(JournalKind, uint64_t)>& visit) {
    UniqueFd file;
    // A missing journal is accepted only when no entries are to be replayed.
    if (OpenReadOnly((folder / kSweepJournalName).string(), file) != kErrorSuccess) return count == 0;
    std::vector<uint8_t> chunk(kJournalBufferEntries * kJournalEntryBytes);
    uint64_t done = 0;
    while (done < count) {
        // Chunks hold up to 4096 entries: 10000 entries are read as 4096, 4096 and 1808.
        const auto want = static_cast<size_t>(std::min<uint64_t>(kJournalBufferEntries, count - done));
        size_t got = 0;
        if (ReadAt(file.Get(), chunk.data(), want * kJournalEntryBytes, done * kJournalEntryBytes, got) !=
                kErrorSuccess ||
            got != want * kJournalEntryBytes) {
            return false;
        }
        const ByteSpan view(chunk.data(), got);
        for (size_t i = 0; i < want; ++i) {
            const uint8_t kind = view[i * kJournalEntryBytes];
            // A kind outside 1 to 3 ends the replay with false.
            if (kind < 1 || kind > 3) return false;
            // A visitor that returns false stops the replay early, which still counts as success.
            if (!visit(static_cast<JournalKind>(kind), LoadU64(view, i * kJournalEntryBytes + 1))) return true;
        }
        done += want;
    }
    return true;
}

}  // namespace qm
