/*
 * Checks FoundItemStore, which keeps found items as fixed 346-byte records in a log file plus two
 * side files: a text relation that maps folder keys to lists of record numbers, and a binary list
 * of folder names. The fixture resets the scan-log registry and opens a store in its current scan
 * folder under a private data home. Its helpers append records the way the engines do and file
 * them under a (depth, parent) key with AddToFolder. The tests cover file formats and buffering,
 * then reopening and parsing damaged input, then listing, counting, path building and search. They
 * end with closed stores, write failures, log naming and fresh logs.
 */
#include "model/found_item_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/scan_log_registry.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

// Inputs for one record; intact defaults to 1, so a photo is listed unless a case sets it to 0.
struct ItemShape {
    std::string name;
    bool folder = false;
    int32_t identifier = 0;
    int32_t intact = 1;
};

// A store opened on a fresh log in the registry's current scan folder of a private data home.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting before the open puts the store in scan folder 0 of this fixture's data home
        // rather than a folder numbered by an earlier test.
        ResetScanLogRegistryForTests();
        ASSERT_EQ(store.Open(u"Fast_0_test"), kErrorSuccess);
    }
    void TearDown() override { ResetScanLogRegistryForTests(); }

    // Appends a record the way the engines do; returns its number.
    static int32_t Add(FoundItemStore& s, const ItemShape& shape) {
        FoundItem* record = s.AppendRecord();
        // A closed or blocked store hands out no slot, and 0 then stands for no record.
        if (record == nullptr) return 0;
        record->isFolder = shape.folder ? 1 : 0;
        record->identifier = shape.identifier;
        record->intact = shape.intact;
        record->size = shape.name.size();
        record->SetName(shape.name);
        // Record numbers start at 1: GetCount already includes the slot just appended, so the
        // first record gets number 1.
        record->recordNumber = static_cast<int32_t>(s.GetCount());
        return record->recordNumber;
    }
    int32_t Add(const ItemShape& shape) { return Add(store, shape); }
    // Appends a record and files it under (depth, parent); folders give their name to the name list
    // unless `withName` is false.
    int32_t AddIn(int32_t parent, int32_t depth, const ItemShape& shape, bool withName = true) {
        const int32_t number = Add(shape);
        store.AddToFolder(parent, depth, number, shape.identifier,
                          shape.folder && withName ? shape.name.c_str() : nullptr);
        return number;
    }
    static std::vector<std::string> Names(const std::vector<FoundItem>& items) {
        std::vector<std::string> names;
        for (const FoundItem& item : items) names.emplace_back(item.Name());
        return names;
    }
    std::string PathOf(int32_t number) {
        FoundItem item;
        EXPECT_EQ(store.ReadRecord(number, item), kErrorSuccess);
        char16_t buffer[512];
        EXPECT_EQ(store.GetItemPath(item, buffer, 512), kErrorSuccess);
        return Utf16ToUtf8(buffer);
    }
    static std::string ReadText(const fs::path& path) {
        const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

    test::ScopedDataHome home;
    FoundItemStore store;
};

TEST_F(StoreTest, LogFilesLiveInTheCurrentScanFolder) {
    // The store's folder is the registry's folder 0 under the data home, and it holds the record
    // file with its _Relation and _DirInfo side files.
    const fs::path folder = home.Path() / "ZelmoQuillmoor" / "ScanLog" / "0";
    EXPECT_EQ(store.RecordFilePath(), folder / "Fast_0_test");
    EXPECT_TRUE(fs::exists(folder / "Fast_0_test"));
    EXPECT_TRUE(fs::exists(folder / "Fast_0_test_Relation"));
    EXPECT_TRUE(fs::exists(folder / "Fast_0_test_DirInfo"));
}

TEST_F(StoreTest, RecordsAreWrittenTwoHundredAtATime) {
    // Two hundred appends fill the in-memory block without touching the file.
    for (int i = 0; i < 200; ++i) Add({"f" + std::to_string(i) + ".jpg"});
    EXPECT_EQ(fs::file_size(store.RecordFilePath()), 0u);
    // The 201st append first writes the full block, 200 × 346 = 69200 bytes, while record 201
    // stays buffered until Flush.
    Add({"last.jpg"});
    EXPECT_EQ(store.GetCount(), 201u);
    EXPECT_EQ(fs::file_size(store.RecordFilePath()), 200u * 346u);
    EXPECT_EQ(store.Flush(), kErrorSuccess);
    EXPECT_EQ(fs::file_size(store.RecordFilePath()), 201u * 346u);
}

TEST_F(StoreTest, RecordNIsStoredAtItsPosition) {
    Add({"a.jpg", false, 11});
    Add({"b.mp4", false, 12});
    Add({"dir", true, 13});
    ASSERT_EQ(store.Flush(), kErrorSuccess);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(store.RecordFilePath());
    ASSERT_EQ(bytes.size(), 1038u);
    for (uint32_t n = 1; n <= 3; ++n) {
        // Record n sits at (n - 1) × 346, so three records make 1038 bytes; within a record the
        // number is at byte 18, the identifier at 22 and the name at 86.
        const size_t at = (n - 1) * 346;
        EXPECT_EQ(LoadU32(bytes, at + 18), n);       // record number
        EXPECT_EQ(LoadU32(bytes, at + 22), 10 + n);  // identifier
        FoundItem item;
        ASSERT_EQ(store.ReadRecord(static_cast<int32_t>(n), item), kErrorSuccess);
        EXPECT_EQ(std::memcmp(&item, bytes.data() + at, 346), 0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 346 + 86), "b.mp4");
    FoundItem item;
    // Numbers outside 1..GetCount are rejected: 0 is below the range and 4 is past the three
    // records.
    EXPECT_EQ(store.ReadRecord(0, item), kErrorInvalidParameter);
    EXPECT_EQ(store.ReadRecord(4, item), kErrorInvalidParameter);
}

TEST_F(StoreTest, RelationAndFolderNameFilesHaveTheirExactFormat) {
    AddIn(5, 0, {"a.jpg"});
    AddIn(5, 0, {"Photos", true, 7});
    AddIn(7, 1, {"b.jpg"});
    ASSERT_EQ(store.Flush(), kErrorSuccess);
    // Each group is written as ' | key - [numbers]'; the contents of Photos go under FolderKey(1,
    // 7) = 2^32 + 7 = 4294967303.
    EXPECT_EQ(ReadText(store.RelationFilePath()), " | 5 - [1,2] | 4294967303 - [3]");

    const std::vector<uint8_t> names = test::ReadFileBytes(store.DirInfoFilePath());
    // Only the folder gave a name, so there is one 268-byte entry: identifier at byte 0, record
    // number at byte 4, and the name from byte 8.
    ASSERT_EQ(names.size(), 268u);
    EXPECT_EQ(LoadU32(names, 0), 7u);
    EXPECT_EQ(LoadU32(names, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.data()) + 8), "Photos");
}

TEST_F(StoreTest, KeysAreWrittenInUnsignedOrder) {
    AddIn(-2, 0, {"root.txt"});  // the FAT12/16 root: the key fills the high half
    AddIn(9, 1, {"x.txt"});
    AddIn(5, 0, {"y.txt"});
    ASSERT_EQ(store.Flush(), kErrorSuccess);
    // Keys compare as uint64: 5 comes first, then FolderKey(1, 9) = 4294967305, then FolderKey(0,
    // -2), whose sign-extended identifier gives 2^64 - 2. The root record is filed first but
    // written last.
    EXPECT_EQ(ReadText(store.RelationFilePath()),
              " | 5 - [3] | 4294967305 - [2] | 18446744073709551614 - [1]");
}

TEST_F(StoreTest, ReopeningRestoresListsAndContinuesNumbering) {
    AddIn(5, 0, {"b.jpg"});
    AddIn(5, 0, {"a.jpg"});
    AddIn(7, 1, {"c.jpg"});
    store.AddToFolder(5, 0, 9, 7, "Holiday");  // a name entry without a record of its own
    ASSERT_EQ(store.Flush(), kErrorSuccess);

    FoundItemStore reopened;
    ASSERT_EQ(reopened.Open(u"Fast_0_test"), kErrorSuccess);
    // Record 9 joins key 5's list after 1 and 2 in filing order, and its name entry is restored
    // although no record 9 exists.
    const std::map<uint64_t, std::vector<int32_t>> expected{{5, {1, 2, 9}}, {FolderKey(1, 7), {3}}};
    EXPECT_EQ(reopened.Relation(), expected);
    ASSERT_EQ(reopened.FolderNames().size(), 1u);
    EXPECT_EQ(reopened.FolderNames()[0].recordNumber, 9);
    EXPECT_STREQ(reopened.FolderNames()[0].name, "Holiday");

    std::vector<FoundItem> listed;
    // Of 1, 2 and 9, only the two stored records are listed, sorted by name, so a.jpg (record 2)
    // comes first.
    EXPECT_EQ(reopened.ListFolder(0, listed), kErrorSuccess);
    EXPECT_EQ(Names(listed), (std::vector<std::string>{"a.jpg", "b.jpg"}));  // 9 has no record

    // New records continue after the three already in the file.
    EXPECT_EQ(reopened.GetCount(), 3u);
    EXPECT_EQ(Add(reopened, {"d.jpg"}), 4);
    ASSERT_EQ(reopened.Flush(), kErrorSuccess);
    EXPECT_EQ(fs::file_size(reopened.RecordFilePath()), 4u * 346u);
    FoundItem item;
    ASSERT_EQ(reopened.ReadRecord(4, item), kErrorSuccess);
    EXPECT_EQ(item.Name(), "d.jpg");
    ASSERT_EQ(reopened.ReadRecord(1, item), kErrorSuccess);
    EXPECT_EQ(item.Name(), "b.jpg");
}

TEST_F(StoreTest, ReopeningATornLogOverwritesTheTornRecord) {
    Add({"a.jpg"});
    Add({"b.jpg"});
    ASSERT_EQ(store.Flush(), kErrorSuccess);
    const fs::path path = store.RecordFilePath();
    fs::resize_file(path, 346 + 100);  // a crash in the middle of record 2

    FoundItemStore reopened;
    ASSERT_EQ(reopened.Open(u"Fast_0_test"), kErrorSuccess);
    // The partial 100 bytes are not counted, so the next append takes number 2 and its write
    // replaces them, leaving exactly 2 × 346 bytes.
    EXPECT_EQ(reopened.GetCount(), 1u);
    EXPECT_EQ(Add(reopened, {"c.jpg"}), 2);
    ASSERT_EQ(reopened.Flush(), kErrorSuccess);
    EXPECT_EQ(fs::file_size(path), 2u * 346u);
    FoundItem item;
    ASSERT_EQ(reopened.ReadRecord(2, item), kErrorSuccess);
    EXPECT_EQ(item.Name(), "c.jpg");
}

TEST_F(StoreTest, RelationTextParsesAsFarAsItsMarkersAllow) {
    struct Case {
        const char* text;
        std::map<uint64_t, std::vector<int32_t>> relation;
    };
    // A group starts at ' | ', its key ends at ' - [' and its list at ']'. Text before the first
    // marker and a group without its closing bracket are ignored. Numbers that fail to parse or
    // overflow their type (uint64 keys, int32 entries) read as 0.
    const Case cases[] = {
        {"", {}},
        {" | 5 - [1,2] | 4294967303 - [3]", {{5, {1, 2}}, {4294967303ULL, {3}}}},
        {" | 5 - [1,2] | 7 - [3", {{5, {1, 2}}}},     // last group cut off
        {" | 5 - [1] | 5 - [9,10]", {{5, {9, 10}}}},  // a later group replaces the list
        {" | x - [a,2]", {{0, {0, 2}}}},              // unreadable numbers count as 0
        {" | 18446744073709551615 - [-3]", {{UINT64_MAX, {-3}}}},
        {" | 99999999999999999999 - [3000000000]", {{0, {0}}}},  // out of range reads as 0
        {"garbage | 6 - [4]junk | 8", {{6, {4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case rewrites the same relation file and opens a new store on it through
        // OpenInFolder, which does not go through the registry.
        const fs::path folder = home.Path() / "parse";
        fs::create_directories(folder);
        const std::string text = c.text;
        test::WriteFileBytes(folder / "Fast_1_x_Relation", std::vector<uint8_t>(text.begin(), text.end()));
        FoundItemStore parsed;
        ASSERT_EQ(parsed.OpenInFolder(folder, u"Fast_1_x"), kErrorSuccess);
        EXPECT_EQ(parsed.Relation(), c.relation);
    }
}

TEST_F(StoreTest, ListingDropsDamagedPhotosAndSortsFilesBeforeFolders) {
    AddIn(5, 0, {"b.avi", false, 0, 0});  // a damaged video is still listed
    AddIn(5, 0, {"A", true, 40});
    AddIn(5, 0, {"a.mp4"});
    AddIn(5, 0, {"broken.JPG", false, 0, 0});  // a damaged photo is not
    AddIn(5, 0, {"whole.jpg"});
    AddIn(5, 0, {"noext", false, 0, 0});
    AddIn(5, 0, {"b", true, 41});
    std::vector<FoundItem> listed;
    // broken.JPG is dropped because its extension, compared ignoring case, is a photo one and
    // intact is 0; noext stays because it has no extension. Files come before folders, and each
    // group is sorted by name ignoring case.
    ASSERT_EQ(store.ListFolder(FolderKey(0, 5), listed), kErrorSuccess);
    EXPECT_EQ(Names(listed), (std::vector<std::string>{"a.mp4", "b.avi", "noext", "whole.jpg", "A", "b"}));

    // Key 0 is the first key; a key without a list is empty and is not added by the lookup.
    std::vector<FoundItem> first;
    ASSERT_EQ(store.ListFolder(0, first), kErrorSuccess);
    EXPECT_EQ(Names(first), Names(listed));
    std::vector<FoundItem> none;
    EXPECT_EQ(store.ListFolder(FolderKey(1, 40), none), kErrorSuccess);
    EXPECT_TRUE(none.empty());
    // Asking for FolderKey(1, 40) left the relation with its single key.
    EXPECT_EQ(store.Relation().size(), 1u);
}

TEST_F(StoreTest, ListingAnEmptyStoreGivesNothing) {
    std::vector<FoundItem> listed;
    EXPECT_EQ(store.ListFolder(0, listed), kErrorSuccess);
    EXPECT_TRUE(listed.empty());
    int count = -1;
    // On an empty relation the count is set to 0, overwriting the -1 it started with.
    EXPECT_EQ(store.CountFiles(0, count), kErrorSuccess);
    EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, CountingWalksTheWholeSubtree) {
    AddIn(5, 0, {"bad.jpg", false, 0, 0});  // counted although never listed
    AddIn(5, 0, {"Docs", true, 10});
    AddIn(10, 1, {"a.txt"});
    AddIn(10, 1, {"b.txt"});
    AddIn(10, 1, {"Sub", true, 11});
    AddIn(11, 2, {"c.txt"});
    AddIn(11, 2, {"Empty", true, 12});
    int count = 0;
    // From root key 5, bad.jpg, a.txt, b.txt and c.txt make 4, and folders are not counted. A
    // folder's contents are found under FolderKey(its depth + 1, its identifier): Docs leads to
    // (1, 10) and Sub to (2, 11).
    EXPECT_EQ(store.CountFiles(0, count), kErrorSuccess);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(store.CountFiles(FolderKey(1, 10), count), kErrorSuccess);
    EXPECT_EQ(count, 3);
    // Empty's key, FolderKey(3, 12), has no list, which gives 0.
    EXPECT_EQ(store.CountFiles(FolderKey(3, 12), count), kErrorSuccess);
    EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, CountingFromTheFat16RootFollowsItsFolders) {
    AddIn(-1, 0, {"x.txt"});
    AddIn(-1, 0, {"DIR", true, 3});
    AddIn(3, 1, {"y.txt"});
    AddIn(3, 1, {"z.txt"});
    int count = 0;
    // FolderKey(0, -1) is all ones; x.txt there, plus y.txt and z.txt found through DIR under
    // FolderKey(1, 3), make 3.
    EXPECT_EQ(store.CountFiles(FolderKey(0, -1), count), kErrorSuccess);
    EXPECT_EQ(count, 3);
}

TEST_F(StoreTest, CountingVisitsEachFolderKeyOnce) {
    // Forty levels, each holding two folder records that name the same next folder: a walk that
    // revisits keys would take 2^40 steps.
    for (int32_t depth = 0; depth < 40; ++depth) {
        AddIn(100 + depth, depth, {"d", true, 101 + depth});
        AddIn(100 + depth, depth, {"d", true, 101 + depth});
        AddIn(100 + depth, depth, {"f.txt"});
    }
    int count = 0;
    // Each level adds one f.txt, which gives 40.
    EXPECT_EQ(store.CountFiles(FolderKey(0, 100), count), kErrorSuccess);
    EXPECT_EQ(count, 40);
}

TEST_F(StoreTest, PathsComeFromTheFolderNameList) {
    AddIn(5, 0, {"Docs", true, 20});
    AddIn(20, 1, {"Ünterordner", true, 21});
    const int32_t file = AddIn(21, 2, {"note.txt"});
    const int32_t inRoot = AddIn(5, 0, {"top.txt"});
    // A path is built from the ancestors' folder names, outermost first, each followed by '/', and
    // converted from UTF-8 so the Ü survives; a file at depth 0 has an empty path.
    EXPECT_EQ(PathOf(file), "Docs/Ünterordner/");
    EXPECT_EQ(PathOf(inRoot), "");

    // Folders added after a path was built; the first name entry of an identifier wins.
    AddIn(5, 0, {"Music", true, 22});
    AddIn(5, 0, {"Later", true, 22});
    const int32_t song = AddIn(22, 1, {"song.mp3"});
    EXPECT_EQ(PathOf(song), "Music/");

    FoundItem item;
    ASSERT_EQ(store.ReadRecord(file, item), kErrorSuccess);
    char16_t small[8];
    // An 8-unit buffer cannot hold 'Docs/Ünterordner/', so the call returns 122 and leaves an
    // empty string.
    EXPECT_EQ(store.GetItemPath(item, small, 8), 122);
    EXPECT_EQ(small[0], u'\0');
    EXPECT_EQ(store.GetItemPath(item, nullptr, 8), kErrorInvalidParameter);
    EXPECT_EQ(store.GetItemPath(item, small, 0), kErrorInvalidParameter);
    // Record number 999 is in no list, which gives success with an empty path.
    FoundItem unfiled{};
    unfiled.recordNumber = 999;
    char16_t buffer[16];
    EXPECT_EQ(store.GetItemPath(unfiled, buffer, 16), kErrorSuccess);
    EXPECT_EQ(buffer[0], u'\0');
}

TEST_F(StoreTest, PathsFallBackToScanningTheRecordFile) {
    // Folders filed without names: their records are found by scanning, beyond the first block.
    for (int i = 0; i < 250; ++i) AddIn(5, 0, {"filler" + std::to_string(i) + ".txt", false, 1000 + i});
    AddIn(5, 0, {"not-a-folder", false, 30});  // same identifier, but a file
    // With withName false there is no name entry, so the walk has to find the folder record for
    // identifier 30 in the record file; 'not-a-folder' has the same identifier but is passed over
    // as a file.
    AddIn(5, 0, {"Outer", true, 30}, false);
    // The padding pushes Inner to record 453, two blocks past Outer at record 252.
    for (int i = 0; i < 200; ++i) Add({"pad.txt"});
    AddIn(30, 1, {"Inner", true, 31}, false);
    const int32_t file = AddIn(31, 2, {"deep.jpg"});
    ASSERT_EQ(store.Flush(), kErrorSuccess);
    EXPECT_EQ(PathOf(file), "Outer/Inner/");
}

TEST_F(StoreTest, PathWalksEndOnLoops) {
    AddIn(5, 0, {"root.txt"});
    // A folder listed as its own parent.
    const int32_t self = AddIn(30, 1, {"Self", true, 30});
    const int32_t inSelf = AddIn(30, 2, {"x.txt"});
    // Two folders that name each other as parents.
    AddIn(41, 1, {"A", true, 40});
    AddIn(40, 1, {"B", true, 41});
    const int32_t inLoop = AddIn(40, 2, {"y.txt"});
    // The walk stops when a folder repeats. Self names itself as parent, so its own path is empty
    // and x.txt gets a single 'Self/'. y.txt climbs A, then B, and stops on meeting A again, which
    // gives 'B/A/'.
    EXPECT_EQ(PathOf(self), "");
    EXPECT_EQ(PathOf(inSelf), "Self/");
    EXPECT_EQ(PathOf(inLoop), "B/A/");
}

TEST_F(StoreTest, DamagedLogsAnswerWithoutCrashing) {
    const fs::path folder = home.Path() / "damaged";
    fs::create_directories(folder);
    // Two records: a file and a folder whose name fills its field without a terminator.
    std::vector<uint8_t> records(2 * 346, 0);
    // The offsets follow FoundItem: isFolder at 6, intact at 14, identifier at 22, name at 86.
    StoreU32(records, 6, 0);
    StoreU32(records, 14, 1);
    std::memcpy(records.data() + 86, "a.txt", 5);
    StoreU32(records, 346 + 6, 1);
    StoreU32(records, 346 + 22, 77);
    std::memset(records.data() + 346 + 86, 'N', 260);
    records.resize(records.size() + 100);  // and a torn third record
    test::WriteFileBytes(folder / "Fast_9_x", records);
    // Key 5 lists records 1 and 2 mixed with the invalid numbers 0, -4 and 99999. FolderKey(1, 77)
    // = 4294967373 lists a.txt again, the folder itself, and record 3, which does not exist.
    const std::string relation = " | 5 - [1,0,-4,99999,2] | 4294967373 - [1,2,3]";
    test::WriteFileBytes(folder / "Fast_9_x_Relation",
                         std::vector<uint8_t>(relation.begin(), relation.end()));
    // One 268-byte entry (identifier 77, record 2, a name of 'Z' with no terminator) is followed
    // by 30 bytes of a torn second entry.
    std::vector<uint8_t> names(268 + 30, 'Z');  // an unterminated name and a torn second entry
    StoreU32(names, 0, 77);
    StoreU32(names, 4, 2);
    test::WriteFileBytes(folder / "Fast_9_x_DirInfo", names);

    FoundItemStore damaged;
    ASSERT_EQ(damaged.OpenInFolder(folder, u"Fast_9_x"), kErrorSuccess);
    // The 100 trailing bytes do not make a whole record, so only two are counted.
    EXPECT_EQ(damaged.GetCount(), 2u);
    ASSERT_EQ(damaged.FolderNames().size(), 1u);
    // An unterminated 260-byte field is read as at most 259 characters.
    EXPECT_EQ(std::string(damaged.FolderNames()[0].name).size(), 259u);

    std::vector<FoundItem> listed;
    EXPECT_EQ(damaged.ListFolder(0, listed), kErrorSuccess);
    // Only records 1 and 2 exist; the other numbers in key 5's list are skipped.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].Name(), "a.txt");
    EXPECT_EQ(listed[1].Name().size(), 259u);
    int count = 0;
    EXPECT_EQ(damaged.CountFiles(0, count), kErrorSuccess);
    EXPECT_EQ(count, 2);  // a.txt in the root and again inside the folder (1,77)
    char16_t buffer[600];
    EXPECT_EQ(damaged.GetItemPath(listed[0], buffer, 600), kErrorSuccess);
    EXPECT_EQ(buffer[0], u'\0');  // record 1 is first found under the root key
    EXPECT_EQ(damaged.GetItemPath(listed[1], buffer, 600), kErrorSuccess);
    // Record 2 is also first found under key 5, so its path is empty as well, despite the
    // self-reference under key (1, 77).
    EXPECT_EQ(Utf16ToUtf8(buffer), "");
}

TEST_F(StoreTest, SearchFindsMatchingFilesInNameOrder) {
    Add({"b.MP4"});
    Add({"a.mp3"});
    Add({"clip.mp4", true, 3});  // folders never match
    Add({"a.mp4"});
    Add({"movie"});
    Add({"x.jpg", false, 0, 0});  // damaged photo
    Add({"y.jpg"});
    std::vector<FoundItem> hits;
    // Search matches the extension as a case-insensitive substring of the pattern list. It skips
    // folders and damaged photos, returns 1, and sorts hits the way listings are sorted.
    EXPECT_EQ(store.Search(u"*.mp4|", hits), 1);
    EXPECT_EQ(Names(hits), (std::vector<std::string>{"a.mp4", "b.MP4"}));
    hits.clear();
    EXPECT_EQ(store.Search(u"*.jpg|*.mp3|", hits), 1);
    EXPECT_EQ(Names(hits), (std::vector<std::string>{"a.mp3", "y.jpg"}));
}

// Collects each percent the search reports; stopAt picks the call that asks the search to stop.
struct ProgressLog {
    std::vector<int> percents;
    int stopAt = -1;  // call index that answers non-zero
};

int RecordProgress(void* context, int percent, int reserved) {
    auto* log = static_cast<ProgressLog*>(context);
    EXPECT_EQ(reserved, 0);
    log->percents.push_back(percent);
    // Returns 1 only on the call whose 0-based index equals stopAt.
    return static_cast<int>(log->percents.size()) - 1 == log->stopAt ? 1 : 0;
}

TEST_F(StoreTest, SearchReportsProgressPerBlockAndStopsOnRequest) {
    for (int i = 0; i < 450; ++i) Add({"v" + std::to_string(i) + ".avi"});
    ProgressLog log;
    store.SetSearchCallback(RecordProgress, &log);
    std::vector<FoundItem> hits;
    EXPECT_EQ(store.Search(u"*.avi|", hits), 1);
    EXPECT_EQ(hits.size(), 450u);
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), ListingLess));
    // There is one report per 200-record block: 200/450 gives 44, 400/450 gives 88, and the last,
    // partial block gives 100.
    EXPECT_EQ(log.percents, (std::vector<int>{44, 88, 100}));

    ProgressLog cancel;
    cancel.stopAt = 1;
    store.SetSearchCallback(RecordProgress, &cancel);
    std::vector<FoundItem> none;
    // Stopping at the second report cancels the search and leaves hits empty.
    EXPECT_EQ(store.Search(u"*.avi|", none), RECOVERY_CANCELLED);
    EXPECT_EQ(cancel.percents.size(), 2u);
    EXPECT_TRUE(none.empty());
}

TEST(FoundItemStoreClosed, TakesNoRecordsAndSearchGivesZero) {
    test::ScopedDataHome home;
    ResetScanLogRegistryForTests();
    FoundItemStore store;
    std::vector<FoundItem> hits;
    // A store that was never opened searches nothing and returns 0.
    EXPECT_EQ(store.Search(u"*.jpg|", hits), 0);
    EXPECT_EQ(store.AppendRecord(), nullptr);

    // The scan folder's place is taken by a file: the open fails and the store takes nothing.
    fs::create_directories(home.Path() / "ZelmoQuillmoor" / "ScanLog");
    test::WriteFileBytes(home.Path() / "ZelmoQuillmoor" / "ScanLog" / "0", {1});
    EXPECT_NE(store.Open(u"Fast_0_x"), kErrorSuccess);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(store.AppendRecord(), nullptr);
    store.AddToFolder(5, 0, 1, 0, "x");
    EXPECT_EQ(store.GetCount(), 0u);
    EXPECT_TRUE(store.Relation().empty());
    // With nothing pending, Flush on a closed store succeeds.
    EXPECT_EQ(store.Flush(), kErrorSuccess);

    // Log names that are empty, a dot segment, or contain a separator are refused.
    for (std::u16string_view bad : {u"", u".", u"..", u"../escape", u"a/b"}) {
        EXPECT_EQ(store.Open(bad), kErrorInvalidParameter);
    }
    ResetScanLogRegistryForTests();
}

TEST(FoundItemStoreWriteErrors, AreReportedAndRecordsAreKept) {
    // A file-size limit of 0 makes every write to the log fail as a full disk does.
    test::TempDir dir;
    FoundItemStore store;
    ASSERT_EQ(store.OpenInFolder(dir.Path(), u"Fast_0_full"), kErrorSuccess);
    struct FileSizeLimit {
        rlimit saved{};
        FileSizeLimit() {
            // SIGXFSZ is ignored so that going over the limit makes the write fail instead of
            // ending the process.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit zero = saved;
            zero.rlim_cur = 0;
            setrlimit(RLIMIT_FSIZE, &zero);
        }
        // Restores the saved limit when the test ends, so later tests can write.
        ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
    } limit;
    for (int i = 0; i < 200; ++i) {
        FoundItem* record = store.AppendRecord();
        ASSERT_NE(record, nullptr);
        record->SetName("r" + std::to_string(i) + ".avi");
        record->recordNumber = static_cast<int32_t>(store.GetCount());
    }
    // The full buffer cannot be written: the 201st record is refused, not silently lost.
    EXPECT_EQ(store.AppendRecord(), nullptr);
    EXPECT_EQ(store.GetCount(), 200u);
    // The 200 buffered records are still pending, so each Flush retries the write and fails again.
    EXPECT_EQ(store.Flush(), kErrorDiskFull);
    EXPECT_EQ(store.Flush(), kErrorDiskFull);  // still pending, still reported
    FoundItem item;
    // Record 200 is read from the unwritten buffer.
    ASSERT_EQ(store.ReadRecord(200, item), kErrorSuccess);
    EXPECT_EQ(item.Name(), "r199.avi");
    std::vector<FoundItem> hits;
    EXPECT_EQ(store.Search(u"*.avi|", hits), 1);
    EXPECT_EQ(hits.size(), 200u);
}

TEST(ScanLogNames, FollowTheirFormat) {
    struct Case {
        std::string_view prefix;
        int64_t firstSector;
        LocalTimeParts when;
        std::u16string expected;
    };
    // A name is the prefix, the first sector and '_', then year, month, day and hour without
    // padding, then the minute padded to two places with a space: hour 3 and minute 5 give '3 5',
    // and hour 0 and minute 0 give '0 0'.
    const Case cases[] = {
        {kFastLogPrefix, 2048, {2026, 12, 7, 3, 5}, u"Fast_2048_20261273 5"},
        {kFastLogPrefix, 63, {2026, 1, 2, 9, 30}, u"Fast_63_202612930"},
        {kFastLogPrefix, 63, {2026, 1, 2, 9, 5}, u"Fast_63_2026129 5"},
        {kProFatLogPrefix, 0, {2025, 10, 31, 23, 59}, u"Pro_Fat_0_202510312359"},
        {kProNtfsLogPrefix, 1LL << 40, {2026, 6, 15, 0, 0}, u"Pro_Ntfs_1099511627776_20266150 0"},
        {kFileTypeLogPrefix, -1, {2026, 6, 15, 12, 10}, u"File_Type_-1_20266151210"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.expected));
        EXPECT_EQ(MakeScanLogName(c.prefix, c.firstSector, c.when), c.expected);
    }
    // Without a time the current local time is used, so only the prefix and sector are checked.
    const std::u16string now = MakeScanLogName(kFastLogPrefix, 7);
    EXPECT_EQ(now.rfind(u"Fast_7_", 0), 0u);
}

// Two scans of one region in the same minute: the first log keeps the plain name, the second gets a
// suffix, and neither sees the other's records.
TEST(FreshLog, SecondScanInTheSameMinuteGetsItsOwnLog) {
    test::ScopedDataHome home;
    ResetScanLogRegistryForTests();
    FoundItemStore first, second, third;
    ASSERT_EQ(first.OpenFresh(kFastLogPrefix, 63), kErrorSuccess);
    FoundItem* record = first.AppendRecord();
    ASSERT_NE(record, nullptr);
    record->SetName("kept.jpg");
    record->recordNumber = 1;
    ASSERT_EQ(first.Flush(), kErrorSuccess);

    ASSERT_EQ(second.OpenFresh(kFastLogPrefix, 63), kErrorSuccess);
    ASSERT_EQ(third.OpenFresh(kFastLogPrefix, 63), kErrorSuccess);
    const std::u16string plain = first.LogName();
    EXPECT_EQ(plain.rfind(u"Fast_63_", 0), 0u);
    EXPECT_EQ(plain.find(u'~'), std::u16string::npos);
    // A minute may turn between two calls; the suffix rule is what matters.
    if (second.LogName().substr(0, plain.size()) == plain) {
        // The second and third fresh logs opened in one minute get '~2' and '~3' appended.
        EXPECT_EQ(second.LogName(), plain + u"~2");
        EXPECT_EQ(third.LogName(), plain + u"~3");
    }
    EXPECT_NE(second.LogName(), third.LogName());
    EXPECT_EQ(second.GetCount(), 0u);
    EXPECT_EQ(third.GetCount(), 0u);
    EXPECT_EQ(first.GetCount(), 1u);

    // An old log reopened by name still loads.
    FoundItemStore reopened;
    // Opening by the plain name finds the log that the first store flushed.
    ASSERT_EQ(reopened.Open(plain), kErrorSuccess);
    EXPECT_EQ(reopened.GetCount(), 1u);
    ResetScanLogRegistryForTests();
}

}  // namespace
}  // namespace qm
