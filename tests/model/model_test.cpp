/*
 * Checks the model pieces that need no store: the packed 346-byte FoundItem layout and its byte
 * order, folder keys, extension categories, name cutting, listing order, the photo rule, search
 * pattern matching and path separator counting. Each test builds its values directly and compares
 * them with fixed expectations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "model/categories.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "platform/text.h"

namespace qm {
namespace {

TEST(FoundItemLayout, EveryFieldAtItsStoredOffset) {
    // The layout is fixed byte for byte, with no padding between fields, because records are
    // written to and read from the log as raw bytes.
    EXPECT_EQ(sizeof(FoundItem), 346u);
    EXPECT_EQ(offsetof(FoundItem, volumeTag), 0u);
    EXPECT_EQ(offsetof(FoundItem, origin), 2u);
    EXPECT_EQ(offsetof(FoundItem, isFolder), 6u);
    EXPECT_EQ(offsetof(FoundItem, enginePrivate), 10u);
    EXPECT_EQ(offsetof(FoundItem, intact), 14u);
    EXPECT_EQ(offsetof(FoundItem, recordNumber), 18u);
    EXPECT_EQ(offsetof(FoundItem, identifier), 22u);
    EXPECT_EQ(offsetof(FoundItem, clusterBytes), 26u);
    EXPECT_EQ(offsetof(FoundItem, created), 30u);
    EXPECT_EQ(offsetof(FoundItem, accessed), 38u);
    EXPECT_EQ(offsetof(FoundItem, modified), 46u);
    EXPECT_EQ(offsetof(FoundItem, size), 54u);
    EXPECT_EQ(offsetof(FoundItem, dataStart), 62u);
    EXPECT_EQ(offsetof(FoundItem, location), 70u);
    EXPECT_EQ(offsetof(FoundItem, volumeStart), 78u);
    EXPECT_EQ(offsetof(FoundItem, name), 86u);
}

TEST(FoundItemLayout, BytesAreLittleEndianWithoutPadding) {
    FoundItem item{};
    item.volumeTag = 0x4443;
    item.recordNumber = 0x01020304;
    item.size = 0x1122334455667788ULL;
    item.SetName("clip.mp4");
    uint8_t raw[346];
    std::memcpy(raw, &item, sizeof raw);
    // The bytes are little-endian: volumeTag's low byte 0x43 comes first, and the 8-byte size runs
    // from 0x88 at byte 54 to 0x11 at byte 61.
    EXPECT_EQ(raw[0], 0x43);
    EXPECT_EQ(raw[1], 0x44);
    EXPECT_EQ(raw[18], 0x04);
    EXPECT_EQ(raw[21], 0x01);
    EXPECT_EQ(raw[54], 0x88);
    EXPECT_EQ(raw[61], 0x11);
    EXPECT_EQ(std::memcmp(raw + 86, "clip.mp4", 9), 0);
}

TEST(FolderKeys, DepthHighIdentifierLowNegativeSignExtended) {
    EXPECT_EQ(FolderKey(0, 5), 5u);
    // Depth sits in the high 32 bits, so 1 × 2^32 + 7 = 4294967303; a negative identifier is
    // sign-extended and fills the high half.
    EXPECT_EQ(FolderKey(1, 7), 4294967303u);
    EXPECT_EQ(FolderKey(0, -1), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(FolderKeyIdentifier(FolderKey(3, 42)), 42);
}

TEST(Categories, ClassificationBySubstring) {
    // Matching is by substring of the lists, so a short extension such as '.m' is classed as a
    // photo, and '.RM' counts as audio while '.rmvb' counts as video.
    const std::pair<const char*, Category> cases[] = {
        {"holiday.JPG", Category::kPhoto},   {"clip.RM", Category::kAudio},
        {"movie.rmvb", Category::kVideo},    {"song.mp3", Category::kAudio},
        {"film.MKV", Category::kVideo},      {"letter.docx", Category::kDocument},
        {"backup.7z", Category::kArchive},   {"data.bin", Category::kOthers},
        // No extension, or an empty one, matches no list (an empty text is part of every list).
        {"movie", Category::kOthers},        {"trailing.", Category::kOthers},
        {"a.m", Category::kPhoto},
        {"archive.tar.gz", Category::kArchive}, {"x.mso07", Category::kOthers},
    };
    for (const auto& [name, category] : cases) {
        EXPECT_EQ(ClassifyName(name), category) << name;
    }
    EXPECT_STREQ(CategoryName(Category::kDocument), "document");
    Category c{};
    EXPECT_TRUE(CategoryFromName("archive", c));
    EXPECT_EQ(c, Category::kArchive);
    EXPECT_FALSE(CategoryFromName("music", c));
}

TEST(FoundItemNames, LongNamesAreCutInTheirBaseAndKeepTheirExtension) {
    const std::string twoByte = "\xC3\xA9";  // é
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += twoByte;
    struct Case {
        const char* what;
        std::string name;
        std::string expected;
    };
    // Names are capped at 259 bytes. The extension is kept and the base is cut, never inside a
    // multi-byte UTF-8 character: 300 'a' plus '.jpg' keeps 255 + 4 bytes.
    const Case cases[] = {
        {"ASCII base", std::string(300, 'a') + ".jpg", std::string(255, 'a') + ".jpg"},
        // 255 bytes of room for the base: 127 whole characters, the 128th would be split.
        {"two-byte characters cut at a boundary", accented + ".jpeg", [&] {
             std::string base;
             for (int i = 0; i < 127; ++i) base += twoByte;
             return base + ".jpeg";
         }()},
        {"no extension: the end is cut", std::string(300, 'b'), std::string(259, 'b')},
        {"an 'extension' too long to be one is cut like the rest", "a." + std::string(300, 'c'),
         "a." + std::string(257, 'c')},
        {"a name that fits stays as it is", "short.mp4", "short.mp4"},
    };
    for (const Case& c : cases) {
        FoundItem item{};
        item.SetName(c.name);
        EXPECT_EQ(std::string(item.Name()), c.expected) << c.what;
        EXPECT_LE(item.Name().size(), 259u) << c.what;
    }
}

TEST(Categories, ListsAreKeptExactlyAsWritten) {
    EXPECT_TRUE(kPhotoExtensions.starts_with(u"*.bmp|*.gif|"));
    EXPECT_TRUE(kVideoExtensions.ends_with(u"*.lrv|*.m2t|"));
    // Each entry ends with '|', so counting that character counts the entries.
    EXPECT_EQ(std::count(kAudioExtensions.begin(), kAudioExtensions.end(), u'|'), 22);
    EXPECT_EQ(std::count(kArchiveExtensions.begin(), kArchiveExtensions.end(), u'|'), 14);
}

FoundItem Item(const char* name, bool folder, int intact = 1) {
    FoundItem item{};
    item.SetName(name);
    item.isFolder = folder ? 1 : 0;
    item.intact = intact;
    return item;
}

TEST(Listing, FilesBeforeFoldersThenNamesIgnoringCase) {
    std::vector<FoundItem> items = {Item("b.avi", false), Item("A", true), Item("a.mp4", false),
                                    Item("B.MOV", false), Item("c", true)};
    std::sort(items.begin(), items.end(), ListingLess);
    std::vector<std::string> names;
    for (const auto& item : items) names.emplace_back(item.Name());
    // Compared ignoring case, 'b.avi' sorts before 'B.MOV' because '.a' < '.m', and both folders
    // come after every file.
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.avi", "B.MOV", "A", "c"}));
}

TEST(Listing, PhotoRuleDropsOnlyFailedPhotos) {
    // Only an item with intact 0 and a photo extension is dropped.
    EXPECT_TRUE(DroppedByPhotoRule(Item("x.jpg", false, 0)));
    EXPECT_FALSE(DroppedByPhotoRule(Item("x.jpg", false, 1)));
    EXPECT_FALSE(DroppedByPhotoRule(Item("x.avi", false, 0)));
    EXPECT_FALSE(DroppedByPhotoRule(Item("noextension", false, 0)));
}

TEST(Search, PatternMatchesExtensionSubstrings) {
    const std::string pattern = Utf16ToUtf8(u"*.mp4|");
    EXPECT_TRUE(MatchesSearchPattern(Item("a.mp4", false), pattern));
    EXPECT_TRUE(MatchesSearchPattern(Item("b.MP4", false), pattern));
    EXPECT_FALSE(MatchesSearchPattern(Item("a.mp3", false), pattern));
    EXPECT_FALSE(MatchesSearchPattern(Item("movie", false), pattern)) << "no extension is never found";
    EXPECT_FALSE(MatchesSearchPattern(Item("dir.mp4", true), pattern));
    const std::string photos = Utf16ToUtf8(kPhotoExtensions);
    // The photo rule applies in search too.
    EXPECT_FALSE(MatchesSearchPattern(Item("bad.jpg", false, 0), photos));
    EXPECT_TRUE(MatchesSearchPattern(Item("good.jpg", false, 1), photos));
}

TEST(Paths, SeparatorCountIgnoresTheLastCharacter) {
    // There are four slashes, but the trailing one is the last character and is not counted.
    EXPECT_EQ(SeparatorCount(u"/home/u/out/"), 3);
    EXPECT_EQ(SeparatorCount(u"/home/u/out"), 3);
    EXPECT_EQ(SeparatorCount(u"C:\\out\\photo"), 2);
    EXPECT_EQ(SeparatorCount(u""), 0);
    EXPECT_EQ(RECOVERY_CANCELLED, -9527);
}

}  // namespace
}  // namespace qm
