/*
 * Keeps the records found by one scan in a log folder, as three files that share one name. The
 * first holds fixed 346-byte records, with record n at (n - 1) * 346. The second is a relation
 * text that maps each folder key to the record numbers under it, and the third is an array of
 * folder-name entries. Opening a log loads the relation and names into memory and counts the whole
 * records. AppendRecord and AddToFolder then grow the log, holding records in a buffer until it
 * fills or Flush writes it out and rewrites whichever side files changed. Listing, counting and
 * search flush first, and reads by number and folder lookups also look in the buffer. The two
 * lookup indexes are built on first use and dropped whenever the relation is reloaded or cut.
 */
#include "model/found_item_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_set>
#include <utility>

#include "model/categories.h"
#include "model/scan_log_registry.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"

namespace qm {

namespace {

constexpr int kErrorInsufficientBuffer = 122;
// A search pattern keeps at most 4095 bytes of UTF-8, cut on a character boundary.
constexpr size_t kPatternBufferBytes = 4096;

int FileSize(int fd, uint64_t& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Win32FromErrno(errno);
    size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return kErrorSuccess;
}

int ReadWholeFile(int fd, std::vector<uint8_t>& out) {
    out.clear();
    uint64_t size = 0;
    if (int err = FileSize(fd, size); err != kErrorSuccess) return err;
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    size_t got = 0;
    const int err = size == 0 ? kErrorSuccess : ReadAt(fd, out.data(), out.size(), 0, got);
    out.resize(got);
    // A read fault after part of the file is kept as success with the bytes that arrived: if 600
    // of 1000 bytes arrive, the result holds those 600 bytes.
    return err == kErrorReadFault && got < size ? kErrorSuccess : err;
}

int OpenReadWrite(const std::filesystem::path& path, UniqueFd& out) {
    // Creates a missing file with mode 0644 instead of failing.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    out.Reset(fd);
    return kErrorSuccess;
}

// A log name is one plain file name: no separator, not "." or "..".
bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    // A backslash is allowed; only '/' and NUL units are refused.
    return std::none_of(name.begin(), name.end(), [](char16_t c) { return c == u'/' || c == u'\0'; });
}

// Decimal digits at `pos` as an unsigned 64-bit number; a missing or overflowing number reads as 0.
uint64_t ParseUnsigned(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    uint64_t value = 0;
    const auto result = std::from_chars(text.data() + pos, text.data() + end, value);
    // "42 - [" read from 0 gives 42; no digits, or a value past 64 bits, gives 0.
    return result.ec == std::errc() ? value : 0;
}

// A signed decimal record number starting at `pos`; anything unreadable or out of range reads as 0.
int32_t ParseRecordNumber(std::string_view text, size_t pos, size_t end) {
    while (pos < end && text[pos] == ' ') ++pos;
    int32_t value = 0;
    // from_chars accepts a leading '-' but not '+' and stops at the first non-digit, so "7 " reads
    // 7 and an empty item between two commas reads 0.
    const auto result = std::from_chars(text.data() + pos, text.data() + end, value);
    return result.ec == std::errc() ? value : 0;
}

// Relation text: groups " | <key> - [<n>,<n>,...]". A group replaces any list its key had; a group cut
// off by the end of the text is dropped.
void ParseRelation(std::string_view text, std::map<uint64_t, std::vector<int32_t>>& relation) {
    size_t pos = 0;
    while (true) {
        const size_t bar = text.find(" | ", pos);
        if (bar == std::string_view::npos) return;
        // " | 4294967301 - [3,5]" gives key 4294967301 with the list {3, 5}.
        const uint64_t key = ParseUnsigned(text, bar + 3);
        const size_t open = text.find("- [", bar + 3);
        if (open == std::string_view::npos) return;
        std::vector<int32_t> numbers;
        size_t numberStart = open + 3;
        size_t i = numberStart;
        bool closed = false;
        for (; i < text.size(); ++i) {
            if (text[i] == ',') {
                numbers.push_back(ParseRecordNumber(text, numberStart, i));
                numberStart = i + 1;
            } else if (text[i] == ']') {
                numbers.push_back(ParseRecordNumber(text, numberStart, i));
                closed = true;
                break;
            }
        }
        if (!closed) return;
        relation[key] = std::move(numbers);
        pos = i + 1;
    }
}

void AppendDecimal(std::string& text, auto value) {
    char digits[24];
    // 24 bytes hold any 64-bit value with its sign.
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, result.ptr);
}

int32_t RecordField32(const uint8_t* record, size_t offset) {
    int32_t value;
    // The value is copied out because a field inside a packed record may not be aligned.
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// The depth of a folder key. The FAT12/16 root has a negative identifier that fills the high half when
// sign-extended; that key stands at depth 0.
uint32_t DepthOfKey(uint64_t key) {
    const auto high = static_cast<uint32_t>(key >> 32);
    // FolderKey(0, -1) is all ones and gives depth 0; FolderKey(2, 7) is 0x200000007 and gives 2.
    if (high == 0xFFFFFFFFu && FolderKeyIdentifier(key) < 0) return 0;
    return high;
}

// Sorts records as a listing does. Records are 346 bytes, so an order of indices is sorted and then
// applied by following its cycles: each record moves once.
void SortListing(FoundItem* items, size_t count) {
    if (count < 2) return;
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    // The sort is stable, so records that are equal under ListingLess keep their store order.
    std::stable_sort(order.begin(), order.end(),
                     [items](uint32_t a, uint32_t b) { return ListingLess(items[a], items[b]); });
    for (size_t i = 0; i < count; ++i) {
        if (order[i] == i) continue;
        const FoundItem held = items[i];
        size_t at = i;
        // order[at] names the record that belongs at `at`. With order {2, 0, 1}, the cycle moves
        // item 2 to place 0, item 1 to place 2 and the held item 0 to place 1, marking each place
        // done.
        while (order[at] != i) {
            const size_t from = order[at];
            items[at] = items[from];
            order[at] = static_cast<uint32_t>(at);
            at = from;
        }
        items[at] = held;
        order[at] = static_cast<uint32_t>(at);
    }
}

}  // namespace

FoundItemStore::FoundItemStore() = default;

FoundItemStore::~FoundItemStore() {
    Close();
}

bool FoundItemStore::IsOpen() const {
    // Close releases the buffer, so an empty buffer is what marks a closed store.
    return m_recordFile.Valid() && !m_buffer.empty();
}

std::filesystem::path FoundItemStore::RecordFilePath() const {
    return m_recordPath;
}
std::filesystem::path FoundItemStore::RelationFilePath() const {
    return m_relationPath;
}
std::filesystem::path FoundItemStore::DirInfoFilePath() const {
    return m_dirInfoPath;
}

int FoundItemStore::Open(std::u16string_view logName) {
    if (!IsPlainFileName(logName)) return kErrorInvalidParameter;
    // Opens the log in the registry's current scan folder.
    const std::filesystem::path folder(Utf16ToUtf8(GetScanLogRegistry().GetScanFolder()));
    return OpenInFolder(folder, logName);
}

int FoundItemStore::OpenFresh(std::string_view prefix, int64_t firstSector) {
    Close();
    const std::filesystem::path folder(Utf16ToUtf8(GetScanLogRegistry().GetScanFolder()));
    const int created = CreateFolderTree(folder);
    // An existing folder is not an error.
    if (created != kErrorSuccess && created != kErrorAlreadyExists && created != kErrorFileExists)
        return created;
    const std::string base = Utf16ToUtf8(MakeScanLogName(prefix, firstSector));
    // The base is empty when the name could not be formatted.
    if (base.empty()) return kErrorInvalidParameter;
    constexpr int kMaxSuffix = 100000;
    for (int n = 1; n <= kMaxSuffix; ++n) {
        // Names are tried in turn as base, base~2, base~3 and so on, up to base~100000.
        const std::string name = n == 1 ? base : base + "~" + std::to_string(n);
        std::error_code ec;
        // A leftover relation or folder-name file of that name would be merged into the new log.
        if (std::filesystem::exists(folder / (name + std::string(kRelationSuffix)), ec) ||
            std::filesystem::exists(folder / (name + std::string(kDirInfoSuffix)), ec)) {
            continue;
        }
        // O_EXCL claims the name in one step, so only one creator succeeds for a name. The empty
        // file is then closed and reopened by OpenInFolder.
        const int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Win32FromErrno(errno);
        }
        ::close(fd);
        return OpenInFolder(folder, Utf8ToUtf16(name));
    }
    // Every name up to base~100000 was taken.
    return kErrorFileExists;
}

std::u16string FoundItemStore::LogName() const {
    return IsOpen() ? Utf8ToUtf16(m_recordPath.filename().string()) : std::u16string{};
}

int FoundItemStore::OpenInFolder(const std::filesystem::path& folder, std::u16string_view logName) {
    // Any open log is flushed and closed first, so a failure below leaves the store closed with
    // only the three paths set.
    Close();
    if (!IsPlainFileName(logName)) return kErrorInvalidParameter;
    const int created = CreateFolderTree(folder);
    if (created != kErrorSuccess && created != kErrorAlreadyExists && created != kErrorFileExists)
        return created;

    const std::string name = Utf16ToUtf8(logName);
    m_recordPath = folder / name;
    m_relationPath = folder / (name + std::string(kRelationSuffix));
    m_dirInfoPath = folder / (name + std::string(kDirInfoSuffix));

    UniqueFd recordFile, relationFile, dirInfoFile;
    if (int err = OpenReadWrite(m_recordPath, recordFile); err != kErrorSuccess) return err;
    if (int err = OpenReadWrite(m_relationPath, relationFile); err != kErrorSuccess) return err;

    // Record n sits at (n - 1) * 346, so a reopened log continues numbering after its whole records;
    // a torn record at the end is overwritten by the next write.
    uint64_t recordBytes = 0;
    if (int err = FileSize(recordFile.Get(), recordBytes); err != kErrorSuccess) return err;
    // A 1000-byte file holds 2 whole records (692 bytes), so the next append becomes record 3 at
    // offset 692.
    const uint64_t wholeRecords = recordBytes / kRecordBytes;
    // A count that an int32_t record number could not reach is refused.
    if (wholeRecords > static_cast<uint64_t>(INT32_MAX)) return kErrorInvalidParameter;

    std::map<uint64_t, std::vector<int32_t>> relation;
    std::vector<uint8_t> bytes;
    if (int err = ReadWholeFile(relationFile.Get(), bytes); err != kErrorSuccess) return err;
    // A damaged relation text keeps the groups that come before the damage.
    ParseRelation(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), relation);

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(kStoreBufferBytes, 0);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }

    if (int err = OpenReadWrite(m_dirInfoPath, dirInfoFile); err != kErrorSuccess) return err;
    if (int err = ReadWholeFile(dirInfoFile.Get(), bytes); err != kErrorSuccess) return err;
    // Trailing bytes short of a whole entry are ignored.
    std::vector<FolderNameEntry> folderNames(bytes.size() / sizeof(FolderNameEntry));
    if (!folderNames.empty())
        std::memcpy(folderNames.data(), bytes.data(), folderNames.size() * sizeof(FolderNameEntry));
    // Forces each name to end inside its field, whatever the file held.
    for (FolderNameEntry& entry : folderNames) entry.name[kItemNameBytes - 1] = '\0';

    // Members are replaced only here, after every open and read has succeeded.
    m_recordFile = std::move(recordFile);
    m_relationFile = std::move(relationFile);
    m_dirInfoFile = std::move(dirInfoFile);
    m_buffer = std::move(buffer);
    m_relation = std::move(relation);
    m_folderNames = std::move(folderNames);
    m_writtenRecords = static_cast<uint32_t>(wholeRecords);
    m_recordCount = m_writtenRecords;
    m_bufferedBytes = 0;
    m_bytesAdded = 0;
    m_pendingError = 0;
    DropLookups();
    // A reopened log's relation and folder names are rewritten only once they grow.
    m_relationDirty = false;
    m_folderNamesDirty = false;
    return kErrorSuccess;
}

void FoundItemStore::Close() {
    // Close flushes but drops the flush's error; call Flush first to learn it.
    if (IsOpen()) Flush();
    m_recordFile.Reset();
    m_relationFile.Reset();
    m_dirInfoFile.Reset();
    // Swapping with an empty vector frees the memory, which clear alone would not.
    std::vector<uint8_t>().swap(m_buffer);
    m_relation.clear();
    m_folderNames.clear();
    DropLookups();
    m_bufferedBytes = 0;
    m_recordCount = 0;
    m_writtenRecords = 0;
    m_bytesAdded = 0;
    m_pendingError = 0;
}

FoundItem* FoundItemStore::AppendRecord() {
    if (!IsOpen()) return nullptr;
    // Record numbers are int32_t, so the store stops at INT32_MAX records.
    if (m_recordCount >= static_cast<uint32_t>(INT32_MAX)) return nullptr;
    if (m_bufferedBytes + kRecordBytes > m_buffer.size()) {
        // The records stay buffered when the write fails; the caller learns that this one was not
        // taken, and the next Flush reports the error and tries again.
        if (int err = WriteBuffered(); err != kErrorSuccess) {
            if (m_pendingError == kErrorSuccess) m_pendingError = err;
            return nullptr;
        }
    }
    // The record is zeroed in place in the buffer, and its number is the new GetCount(). Its slot
    // is written out and reused by the next buffer write, so the caller fills it before the next
    // AppendRecord or Flush.
    auto* record = new (m_buffer.data() + m_bufferedBytes) FoundItem{};
    m_bufferedBytes += kRecordBytes;
    ++m_recordCount;
    m_bytesAdded += kRecordBytes;
    return record;
}

void FoundItemStore::AddToFolder(int32_t parentIdentifier, int32_t depth, int32_t recordNumber,
                                 int32_t identifier, const char* name) {
    if (!IsOpen()) return;
    // The list is keyed by the parent's identifier at the given depth.
    const uint64_t key = FolderKey(depth, parentIdentifier);
    m_relation[key].push_back(recordNumber);
    m_relationDirty = true;
    if (m_keyIndexValid) {
        auto [it, inserted] = m_keyOfRecord.emplace(recordNumber, key);
        // When a record is listed under several keys, the smaller key stays, which is what a fresh
        // rebuild in ascending key order would give.
        if (!inserted && key < it->second) it->second = key;
    }
    if (name != nullptr) {
        FolderNameEntry entry{};
        entry.identifier = identifier;
        entry.recordNumber = recordNumber;
        // strnlen stops at 260 bytes, so an unterminated name is not read past the field's size.
        CopyToField(std::string_view(name, strnlen(name, kItemNameBytes)), entry.name, kItemNameBytes);
        m_folderNames.push_back(entry);
        m_folderNamesDirty = true;
        // emplace keeps an existing index entry, so the first name given for an identifier is the
        // one found.
        if (m_nameIndexValid) m_firstNameOf.emplace(identifier, m_folderNames.size() - 1);
    }
}

int FoundItemStore::WriteBuffered() {
    if (m_bufferedBytes == 0) return kErrorSuccess;
    // Buffered records continue the file: with 10 records written they start at byte 3460.
    const uint64_t offset = static_cast<uint64_t>(m_writtenRecords) * kRecordBytes;
    if (int err = WriteAllAt(m_recordFile.Get(), m_buffer.data(), m_bufferedBytes, offset);
        err != kErrorSuccess)
        return err;
    m_writtenRecords += static_cast<uint32_t>(m_bufferedBytes / kRecordBytes);
    m_bufferedBytes = 0;
    return kErrorSuccess;
}

int FoundItemStore::WriteRelation() {
    std::string text;
    for (const auto& [key, numbers] : m_relation) {
        text += " | ";
        // Keys are written unsigned, so FolderKey(0, -1) appears as 18446744073709551615.
        AppendDecimal(text, key);
        text += " - [";
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (i != 0) text += ',';
            AppendDecimal(text, numbers[i]);
        }
        text += ']';
    }
    // Rewritten from the start and never truncated: the text only grows.
    return WriteAllAt(m_relationFile.Get(), text.data(), text.size(), 0);
}

int FoundItemStore::WriteFolderNames() {
    // The entries are written as their raw bytes, the same layout OpenInFolder copies back.
    return WriteAllAt(m_dirInfoFile.Get(), m_folderNames.data(),
                      m_folderNames.size() * sizeof(FolderNameEntry), 0);
}

int FoundItemStore::Flush() {
    if (!IsOpen()) return kErrorSuccess;
    // A failure held over from AppendRecord is reported once, by this call, even when the retry
    // below succeeds.
    const int pending = std::exchange(m_pendingError, kErrorSuccess);
    // While records cannot be written, the relation and names are not written either.
    if (int err = WriteBuffered(); err != kErrorSuccess) return pending != kErrorSuccess ? pending : err;
    int first = pending;
    if (m_relationDirty) {
        const int err = WriteRelation();
        // Dirty flags clear only on success, so the next Flush retries a file that failed.
        if (err == kErrorSuccess) m_relationDirty = false;
        if (err != kErrorSuccess && first == kErrorSuccess) first = err;
    }
    if (m_folderNamesDirty) {
        const int err = WriteFolderNames();
        if (err == kErrorSuccess) m_folderNamesDirty = false;
        if (err != kErrorSuccess && first == kErrorSuccess) first = err;
    }
    return first;
}

uint32_t FoundItemStore::GetCount() const {
    return m_recordCount;
}

int FoundItemStore::TruncateTo(uint32_t recordCount) {
    if (!IsOpen() || recordCount > m_recordCount) return kErrorInvalidParameter;
    // Flushes first so that every record is in the file and the cut below falls on a record
    // boundary.
    if (int err = Flush(); err != kErrorSuccess) return err;
    const auto limit = static_cast<int32_t>(recordCount);
    for (auto it = m_relation.begin(); it != m_relation.end();) {
        // Drops every number above the limit, then any folder whose list is left empty.
        std::erase_if(it->second, [&](int32_t number) { return number > limit; });
        it = it->second.empty() ? m_relation.erase(it) : std::next(it);
    }
    std::erase_if(m_folderNames, [&](const FolderNameEntry& entry) { return entry.recordNumber > limit; });
    // Keeping 5 records cuts the record file to 1730 bytes. The side files are emptied and then
    // rewritten whole by the final Flush, since both are marked dirty.
    if (::ftruncate(m_recordFile.Get(), static_cast<off_t>(uint64_t{recordCount} * kRecordBytes)) != 0 ||
        ::ftruncate(m_relationFile.Get(), 0) != 0 || ::ftruncate(m_dirInfoFile.Get(), 0) != 0) {
        return Win32FromErrno(errno, ErrnoContext::kWrite);
    }
    m_recordCount = recordCount;
    m_writtenRecords = recordCount;
    m_bufferedBytes = 0;
    DropLookups();
    m_relationDirty = true;
    m_folderNamesDirty = true;
    return Flush();
}

int FoundItemStore::ReadRecord(int32_t recordNumber, FoundItem& out) {
    if (recordNumber < 1 || static_cast<uint32_t>(recordNumber) > m_recordCount)
        return kErrorInvalidParameter;
    const auto index = static_cast<uint32_t>(recordNumber - 1);
    if (index >= m_writtenRecords) {
        // With 100 records written, record 103 is at index 102, which is byte 692 of the buffer.
        const size_t offset = static_cast<size_t>(index - m_writtenRecords) * kRecordBytes;
        if (offset + kRecordBytes > m_bufferedBytes) return kErrorInvalidParameter;
        std::memcpy(&out, m_buffer.data() + offset, kRecordBytes);
        return kErrorSuccess;
    }
    size_t got = 0;
    const int err =
        ReadAt(m_recordFile.Get(), &out, kRecordBytes, static_cast<uint64_t>(index) * kRecordBytes, got);
    // A read fault on a short read is reported as end of file.
    if (err != kErrorSuccess) return got < kRecordBytes && err == kErrorReadFault ? kErrorHandleEof : err;
    out.name[kItemNameBytes - 1] = '\0';
    return kErrorSuccess;
}

const std::vector<int32_t>* FoundItemStore::FindList(uint64_t key) const {
    if (m_relation.empty()) return nullptr;
    // Key 0 picks the list of the smallest key, which these walks treat as the root.
    if (key == 0) return &m_relation.begin()->second;
    const auto it = m_relation.find(key);
    return it == m_relation.end() ? nullptr : &it->second;
}

int FoundItemStore::ListFolder(uint64_t key, std::vector<FoundItem>& out) {
    if (!IsOpen()) return kErrorSuccess;
    // The flush's error is not returned here; ReadRecord also reads buffered records.
    Flush();
    const std::vector<int32_t>* list = FindList(key);
    if (list == nullptr) return kErrorSuccess;
    std::vector<FoundItem> kept;
    kept.reserve(list->size());
    int lastError = kErrorSuccess;
    FoundItem item;
    for (int32_t number : *list) {
        const int err = ReadRecord(number, item);
        if (err == kErrorInvalidParameter) continue;  // a number with no record behind it (damaged log)
        if (err != kErrorSuccess) {
            lastError = err;
            continue;
        }
        // Photo records whose signature check failed are left out, as in searches.
        if (!DroppedByPhotoRule(item)) kept.push_back(item);
    }
    SortListing(kept.data(), kept.size());
    // The sorted items are appended after whatever `out` already holds.
    out.insert(out.end(), kept.begin(), kept.end());
    return lastError;
}

int FoundItemStore::CountFiles(uint64_t key, int& count) {
    count = 0;
    if (!IsOpen() || m_relation.empty()) return kErrorSuccess;
    Flush();
    const uint64_t start = key == 0 ? m_relation.begin()->first : key;
    // Each key is walked once: damaged logs can name the same folder from many places.
    std::unordered_set<uint64_t> seen{start};
    // A breadth-first walk in which each entry carries the depth its key stands at.
    std::deque<std::pair<uint64_t, uint32_t>> queue{{start, DepthOfKey(start)}};
    int lastError = kErrorSuccess;
    FoundItem item;
    while (!queue.empty()) {
        const auto [current, depth] = queue.front();
        queue.pop_front();
        const auto it = m_relation.find(current);
        if (it == m_relation.end()) continue;
        for (int32_t number : it->second) {
            const int err = ReadRecord(number, item);
            if (err == kErrorInvalidParameter) continue;
            if (err != kErrorSuccess) {
                lastError = err;
                // A read error ends this folder's list, but the walk goes on with the queue.
                break;
            }
            if (item.isFolder != 0) {
                // A folder's own items are looked up at the next depth, with its identifier as the
                // parent: the key AddToFolder builds when given that depth and parent.
                const uint64_t child = FolderKey(static_cast<int32_t>(depth + 1), item.identifier);
                if (seen.insert(child).second) queue.emplace_back(child, depth + 1);
            } else if (count < INT_MAX) {
                ++count;
            }
        }
    }
    return lastError;
}

void FoundItemStore::DropLookups() {
    m_keyOfRecord.clear();
    m_keyIndexValid = false;
    m_firstNameOf.clear();
    m_nameIndexValid = false;
}

bool FoundItemStore::KeyOfRecord(int32_t recordNumber, uint64_t& key) {
    // The index is built on first use after DropLookups; AddToFolder keeps a valid index current.
    if (!m_keyIndexValid) {
        m_keyOfRecord.clear();
        // Ascending key order, first key wins: the same answer as searching the relation in order.
        for (const auto& [k, numbers] : m_relation) {
            for (int32_t number : numbers) m_keyOfRecord.emplace(number, k);
        }
        m_keyIndexValid = true;
    }
    const auto it = m_keyOfRecord.find(recordNumber);
    if (it == m_keyOfRecord.end()) return false;
    key = it->second;
    return true;
}

const FolderNameEntry* FoundItemStore::FindFolderName(int32_t identifier) {
    // The index is built on first use, and the first entry for each identifier wins.
    if (!m_nameIndexValid) {
        m_firstNameOf.clear();
        for (size_t i = 0; i < m_folderNames.size(); ++i)
            m_firstNameOf.emplace(m_folderNames[i].identifier, i);
        m_nameIndexValid = true;
    }
    const auto it = m_firstNameOf.find(identifier);
    return it == m_firstNameOf.end() ? nullptr : &m_folderNames[it->second];
}

int FoundItemStore::FindFolderRecord(int32_t identifier, FoundItem& out) {
    if (m_recordPath.empty()) return kErrorFileNotFound;
    UniqueFd file;
    if (int err = OpenReadOnly(m_recordPath.string(), file); err != kErrorSuccess) return err;
    uint64_t size = 0;
    if (int err = FileSize(file.Get(), size); err != kErrorSuccess) return err;
    // Only records already written count, so bytes past them, such as a torn record, are not read.
    const uint64_t wholeBytes =
        std::min<uint64_t>(size, static_cast<uint64_t>(m_writtenRecords) * kRecordBytes);
    std::vector<uint8_t> block(kStoreBufferBytes);
    uint64_t offset = 0;
    int32_t number = 0;
    auto matches = [&](const uint8_t* record) {
        return RecordField32(record, offsetof(FoundItem, identifier)) == identifier &&
               RecordField32(record, offsetof(FoundItem, isFolder)) != 0;
    };
    // Scans in buffer-sized blocks, numbering records by position, and returns the first folder
    // record with that identifier.
    while (offset < wholeBytes) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(kStoreBufferBytes, wholeBytes - offset));
        size_t got = 0;
        const int err = ReadAt(file.Get(), block.data(), want, offset, got);
        const size_t records = got / kRecordBytes;
        for (size_t i = 0; i < records; ++i) {
            ++number;
            if (matches(block.data() + i * kRecordBytes)) {
                std::memcpy(&out, block.data() + i * kRecordBytes, kRecordBytes);
                out.recordNumber = number;
                out.name[kItemNameBytes - 1] = '\0';
                return kErrorSuccess;
            }
        }
        // Whole records from a partial read are checked before its error is returned.
        if (err != kErrorSuccess) return err;
        offset += want;
    }
    // Records that a failed write left in the buffer.
    for (size_t at = 0; at + kRecordBytes <= m_bufferedBytes; at += kRecordBytes) {
        ++number;
        if (matches(m_buffer.data() + at)) {
            std::memcpy(&out, m_buffer.data() + at, kRecordBytes);
            out.recordNumber = number;
            return kErrorSuccess;
        }
    }
    return kErrorInvalidParameter;
}

int FoundItemStore::GetItemPath(const FoundItem& record, char16_t* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return kErrorInvalidParameter;
    // The buffer holds an empty string until the very end, so every error leaves it empty.
    buffer[0] = u'\0';
    if (m_relation.empty()) return kErrorSuccess;
    // The smallest key is the root, and the climb stops on reaching it.
    const uint64_t rootKey = m_relation.begin()->first;

    std::vector<std::string> names;
    // Every folder of the walk is visited once, so a damaged log whose folders name each other as
    // parents ends the walk instead of looping. The climb ends as soon as the path cannot fit, so a
    // tree thousands of folders deep costs each item at most `capacity` steps.
    std::unordered_set<int32_t> visited{record.recordNumber};
    int32_t current = record.recordNumber;
    uint64_t key = 0;
    size_t units = 0;
    // Each step finds the key listing `current`, takes the parent identifier from it, and finds
    // that folder's name and record number, first among the folder-name entries and then in the
    // records. For example, record 9 under key (2, 5), folder 5 named "b" as record 4 under (1,
    // 3), and folder 3 named "a" as record 2 under the root give "a/b/".
    while (KeyOfRecord(current, key) && key != rootKey) {
        // `units` counts the UTF-16 units of the names found so far, plus one separator each.
        if (units >= static_cast<size_t>(capacity)) return kErrorInsufficientBuffer;
        const int32_t parentIdentifier = FolderKeyIdentifier(key);
        std::string parentName;
        int32_t parentNumber = 0;
        if (const FolderNameEntry* entry = FindFolderName(parentIdentifier); entry != nullptr) {
            parentName = FieldText(entry->name, kItemNameBytes);
            parentNumber = entry->recordNumber;
        } else {
            FoundItem parent;
            // An unknown parent ends the climb, leaving the path built from the names already
            // found.
            if (FindFolderRecord(parentIdentifier, parent) != kErrorSuccess) break;
            parentName = parent.Name();
            parentNumber = parent.recordNumber;
        }
        // A folder seen before, or one that is its own parent, ends the climb.
        if (parentNumber == current || !visited.insert(parentNumber).second) break;
        units += Utf8ToUtf16(parentName).size() + 1;
        names.push_back(std::move(parentName));
        current = parentNumber;
    }

    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // Names were gathered from the item upward and are joined from the root down, each
        // followed by '/'; the item's own name is not included.
        path += *it;
        path += '/';
    }
    const std::u16string wide = Utf8ToUtf16(path);
    // Using >= keeps one unit free for the terminator.
    if (wide.size() >= static_cast<size_t>(capacity)) return kErrorInsufficientBuffer;
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = u'\0';
    return kErrorSuccess;
}

void FoundItemStore::SetSearchCallback(SearchProgressCallback callback, void* context) {
    m_searchCallback = callback;
    m_searchContext = context;
}

int FoundItemStore::Search(std::u16string_view pattern, std::vector<FoundItem>& out) {
    if (IsOpen()) Flush();
    // Reads the record file through its own descriptor. Returns 1 on success, 0 when the file
    // cannot be opened, sized or read, and RECOVERY_CANCELLED when the callback stops it.
    if (m_recordPath.empty()) return 0;
    UniqueFd file;
    if (OpenReadOnly(m_recordPath.string(), file) != kErrorSuccess) return 0;
    uint64_t size = 0;
    if (FileSize(file.Get(), size) != kErrorSuccess) return 0;

    std::string narrow = Utf16ToUtf8(pattern);
    narrow.resize(Utf8PrefixLength(narrow, kPatternBufferBytes - 1));

    // Hits go straight into the caller's list; a search that does not finish takes them out again.
    const size_t first = out.size();
    std::vector<uint8_t> block(kStoreBufferBytes);
    // A torn record at the end is skipped: a 1000-byte file gives 692 bytes to read.
    const uint64_t wholeBytes = size - size % kRecordBytes;
    uint64_t offset = 0;
    FoundItem item;
    while (offset < wholeBytes) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(kStoreBufferBytes, wholeBytes - offset));
        size_t got = 0;
        const int err = ReadAt(file.Get(), block.data(), want, offset, got);
        for (size_t at = 0; at + kRecordBytes <= got; at += kRecordBytes) {
            std::memcpy(&item, block.data() + at, kRecordBytes);
            item.name[kItemNameBytes - 1] = '\0';
            if (MatchesSearchPattern(item, narrow)) out.push_back(item);
        }
        if (err != kErrorSuccess) {
            out.resize(first);
            return 0;
        }
        offset += want;
        if (m_searchCallback != nullptr) {
            // The percent is of the whole file size, torn tail included; a nonzero answer from the
            // callback cancels the search.
            const int percent = static_cast<int>(offset * 100 / size);
            if (m_searchCallback(m_searchContext, percent, 0) != 0) {
                out.resize(first);
                return RECOVERY_CANCELLED;
            }
        }
    }
    // Records that a failed write left in the buffer.
    for (size_t at = 0; at + kRecordBytes <= m_bufferedBytes; at += kRecordBytes) {
        std::memcpy(&item, m_buffer.data() + at, kRecordBytes);
        if (MatchesSearchPattern(item, narrow)) out.push_back(item);
    }
    // Only this search's hits are sorted, leaving earlier entries of `out` in place.
    SortListing(out.data() + first, out.size() - first);
    return 1;
}

std::u16string MakeScanLogName(std::string_view prefix, int64_t firstSector) {
    return MakeScanLogName(prefix, firstSector, LocalNow());
}

std::u16string MakeScanLogName(std::string_view prefix, int64_t firstSector, const LocalTimeParts& when) {
    char text[160];
    // The prefix keeps at most 64 bytes, followed by the sector, '_' and the time fields, so
    // prefix "Disk" with sector 2048 starts "Disk2048_".
    const int n = std::snprintf(text, sizeof(text), "%.*s%lld_%d%d%d%d%2d",
                                static_cast<int>(std::min<size_t>(prefix.size(), 64)), prefix.data(),
                                static_cast<long long>(firstSector), when.year, when.month, when.day,
                                when.hour, when.minute);
    if (n < 0) return {};
    // snprintf returns the length it wanted, so the text is cut to what the buffer held.
    return Utf8ToUtf16(std::string_view(text, std::min(static_cast<size_t>(n), sizeof(text) - 1)));
}

}  // namespace qm
