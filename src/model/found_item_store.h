// The found-item store: one per engine. Appends FoundItem records to a scan log of three files and
// answers the listing, counting, path and search operations over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "platform/clock.h"
#include "platform/device.h"

namespace qm {

inline constexpr size_t kRecordBytes = sizeof(FoundItem);
// The write buffer holds 200 records, so a scan issues one write per 200 records; whole-file passes
// (search, path fallback) read blocks of the same size.
inline constexpr size_t kRecordsPerBlock = 200;
inline constexpr size_t kStoreBufferBytes = kRecordsPerBlock * kRecordBytes;  // 69200

inline constexpr std::string_view kRelationSuffix = "_Relation";
inline constexpr std::string_view kDirInfoSuffix = "_DirInfo";

// One entry of the folder-name file ("_DirInfo"), stored as written here.
#pragma pack(push, 1)
struct FolderNameEntry {
    int32_t identifier;         // 0: the folder record's identifier (its offset 22)
    int32_t recordNumber;       // 4: the folder record's number
    char name[kItemNameBytes];  // 8: zero-terminated UTF-8
};
#pragma pack(pop)
static_assert(sizeof(FolderNameEntry) == 268);
static_assert(offsetof(FolderNameEntry, name) == 8);

class FoundItemStore {
public:
    FoundItemStore();
    ~FoundItemStore();  // flushes
    FoundItemStore(const FoundItemStore&) = delete;
    FoundItemStore& operator=(const FoundItemStore&) = delete;

    // Binds the store to the log `logName` in the registry's current scan folder, creating the folder
    // when needed. An existing log's records, relation and folder names become available again, and
    // new records continue after the records already in the file. 0, 87 for a name that is not a
    // plain file name, 8 when the buffer cannot be had, or the Win32 error of a failed open.
    int Open(std::u16string_view logName);
    // The same in an explicit folder (the registry is not consulted).
    int OpenInFolder(const std::filesystem::path& folder, std::u16string_view logName);
    // Starts a new, empty log for a scan of the region that starts at `firstSector`, in the registry's
    // current scan folder. Its name is MakeScanLogName's; when a log of that name exists already (a
    // second scan of the region in the same minute, possibly by another process) the name gets "~2",
    // "~3", ... The record file is claimed with O_EXCL, so two scans never share a log.
    int OpenFresh(std::string_view prefix, int64_t firstSector);
    // The log's name (its record file's name); empty while the store is not open.
    std::u16string LogName() const;
    bool IsOpen() const;

    // The next record, zero-filled, in the write buffer; nullptr when the store is not open or when
    // the full buffer could not be written (the error is kept and reported by the next Flush). The
    // caller fills it in place and sets recordNumber = GetCount().
    FoundItem* AppendRecord();
    // Files `recordNumber` under the folder key (depth, parentIdentifier); a non-null name also adds a
    // folder-name entry {identifier, recordNumber, name}. Ignored while the store is not open.
    void AddToFolder(int32_t parentIdentifier, int32_t depth, int32_t recordNumber, int32_t identifier,
                     const char* name);
    // Writes the buffered records, then the relation and folder-name files. Returns the first error;
    // records that could not be written stay buffered and are written by the next Flush.
    int Flush();
    // Records added since the store was opened, plus the whole records the log already held.
    uint32_t GetCount() const;
    // Keeps the first `recordCount` records and drops the later ones, with their relation and
    // folder-name entries, from memory and from the files (a resumed scan goes back to the state of
    // its checkpoint). 0, 87 when the log holds fewer records or is not open, or a write error.
    int TruncateTo(uint32_t recordCount);

    // Listing rules: key 0 is the first key present; a photo whose check failed is left out; files
    // before folders, names ignoring case. Relation numbers without a record are skipped; 0 or the
    // last read error.
    int ListFolder(uint64_t key, std::vector<FoundItem>& out);
    // Non-folder records of the whole subtree below the key, breadth first, each folder key walked
    // once. A read error ends the walk of that folder's list; the last one is returned.
    int CountFiles(uint64_t key, int& count);
    // The item's folder path ("a/b/"), without its own name, as zero-terminated UTF-16. 87 for a bad
    // buffer, 122 when the path does not fit in `capacity` characters with its terminator.
    int GetItemPath(const FoundItem& record, char16_t* buffer, int capacity);
    void SetSearchCallback(SearchProgressCallback callback, void* context);
    // 1 when the records were read to the end, RECOVERY_CANCELLED when the callback asked to stop, 0
    // when the record file cannot be opened or read. Hits are appended sorted as in a listing; a search
    // that does not finish leaves `out` as it was.
    int Search(std::u16string_view pattern, std::vector<FoundItem>& out);
    // Record n (1-based). 87 when there is no such record, else 0 or the read error.
    int ReadRecord(int32_t recordNumber, FoundItem& out);

    std::filesystem::path RecordFilePath() const;
    std::filesystem::path RelationFilePath() const;
    std::filesystem::path DirInfoFilePath() const;

    // The relation in memory, for inspection.
    const std::map<uint64_t, std::vector<int32_t>>& Relation() const { return m_relation; }
    const std::vector<FolderNameEntry>& FolderNames() const { return m_folderNames; }

private:
    void Close();
    int WriteBuffered();
    int WriteRelation();
    int WriteFolderNames();
    const std::vector<int32_t>* FindList(uint64_t key) const;
    // The smallest key whose list holds the record number; false when none does.
    bool KeyOfRecord(int32_t recordNumber, uint64_t& key);
    // The first folder-name entry with this identifier, or nullptr.
    const FolderNameEntry* FindFolderName(int32_t identifier);
    // First folder record with this identifier, scanned through a second descriptor.
    int FindFolderRecord(int32_t identifier, FoundItem& out);
    // Forgets the record-to-key and identifier-to-name lookups; they are rebuilt on their next use.
    void DropLookups();

    size_t m_bufferedBytes = 0;
    uint32_t m_recordCount = 0;
    uint32_t m_writtenRecords = 0;  // whole records in the record file
    uint64_t m_bytesAdded = 0;
    std::vector<uint8_t> m_buffer;
    int m_pendingError = 0;
    UniqueFd m_recordFile, m_relationFile, m_dirInfoFile;
    SearchProgressCallback m_searchCallback = nullptr;
    void* m_searchContext = nullptr;
    std::filesystem::path m_recordPath, m_relationPath, m_dirInfoPath;
    std::map<uint64_t, std::vector<int32_t>> m_relation;
    std::vector<FolderNameEntry> m_folderNames;
    std::unordered_map<int32_t, uint64_t> m_keyOfRecord;
    bool m_keyIndexValid = false;
    std::unordered_map<int32_t, size_t> m_firstNameOf;  // identifier -> first folder-name entry
    bool m_nameIndexValid = false;
    bool m_relationDirty = false;
    bool m_folderNamesDirty = false;
};

// Log names: prefix, the region's first sector ("%lld"), "_", then year, month, day, hour with "%d"
// and the minute with "%2d", in local time: "Fast_2048_20261273 5". Prefixes are "Fast_",
// "Pro_Fat_", "Pro_Ntfs_" and "File_Type_".
std::u16string MakeScanLogName(std::string_view prefix, int64_t firstSector);
std::u16string MakeScanLogName(std::string_view prefix, int64_t firstSector, const LocalTimeParts& when);

inline constexpr std::string_view kFastLogPrefix = "Fast_";
inline constexpr std::string_view kProFatLogPrefix = "Pro_Fat_";
inline constexpr std::string_view kProNtfsLogPrefix = "Pro_Ntfs_";
inline constexpr std::string_view kFileTypeLogPrefix = "File_Type_";

}  // namespace qm
