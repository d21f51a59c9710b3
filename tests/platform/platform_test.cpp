#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "support/test_support.h"

namespace qm {
namespace {

TEST(ErrnoTable, MapsEveryErrnoToItsWin32Code) {
    struct Case {
        int err;
        ErrnoContext context;
        int code;
    };
    const Case cases[] = {
        {ENOENT, ErrnoContext::kGeneral, 2},  {ENOTDIR, ErrnoContext::kGeneral, 3},
        {EACCES, ErrnoContext::kGeneral, 5},  {EPERM, ErrnoContext::kGeneral, 5},
        {ENOMEM, ErrnoContext::kGeneral, 8},  {EROFS, ErrnoContext::kGeneral, 19},
        {EBUSY, ErrnoContext::kGeneral, 32},  {ENOSPC, ErrnoContext::kWrite, 112},
        {EEXIST, ErrnoContext::kFile, 80},    {EEXIST, ErrnoContext::kFolder, 183},
        {EINVAL, ErrnoContext::kGeneral, 87}, {ERANGE, ErrnoContext::kGeneral, 87},
        {ENAMETOOLONG, ErrnoContext::kGeneral, 206}, {EIO, ErrnoContext::kRead, 30},
        {EIO, ErrnoContext::kWrite, 29},      {0, ErrnoContext::kGeneral, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32FromErrno(c.err, c.context), c.code) << "errno " << c.err;
    }
}

TEST(ErrnoTable, MessagesForKnownAndUnknownCodes) {
    EXPECT_EQ(ErrorMessage(112), "There is not enough space on the disk.");
    EXPECT_EQ(ErrorMessage(5), "Access is denied.");
    EXPECT_EQ(ErrorMessage(30), "The system cannot read from the specified device.");
    EXPECT_EQ(ErrorMessage(4242), "Error 4242");
}

TEST(Text, Utf16RoundTripIncludingSurrogatePairs) {
    const std::u16string wide = u"Fotos/Ürlaub 😀 日本";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(wide)), wide);
    EXPECT_EQ(Utf16ToUtf8(u"a\xD800" u"b"), "a?b");  // lone surrogate
    EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a?b");      // malformed byte
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"??");        // overlong encoding
}

TEST(Text, NamesAreCutAtACharacterBoundary) {
    std::string name(257, 'a');
    name += "é";  // two bytes: 257 + 2 = 259 fits exactly
    char field[260];
    CopyToField(name, field, sizeof field);
    EXPECT_EQ(FieldText(field, sizeof field), name);

    name = std::string(258, 'a') + "é";  // 260 bytes: the é must go whole
    CopyToField(name, field, sizeof field);
    EXPECT_EQ(FieldText(field, sizeof field), std::string(258, 'a'));

    EXPECT_EQ(Utf8PrefixLength("日本", 4), 3u);
}

TEST(Text, SafePathElement) {
    const std::pair<std::string, std::string> cases[] = {
        {"photo.jpg", "photo.jpg"}, {"..", "_"},        {".", "_"},
        {"", "_"},                  {"a/b", "a_b"},     {"../../etc", ".._.._etc"},
        {"tab\there", "tab_here"},  {"é.png", "é.png"},     {"a\\b", "a_b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SafePathElement(in), out) << in;
    EXPECT_EQ(SafePathElement(std::string(300, 'x')).size(), 255u);
    EXPECT_EQ(SafePathElement(std::string(254, 'x') + "é"), std::string(254, 'x'));
}

TEST(Text, CaseInsensitiveCompare) {
    EXPECT_LT(CompareNoCase("a.mp4", "B.avi"), 0);
    EXPECT_EQ(CompareNoCase("ABC", "abc"), 0);
    EXPECT_LT(CompareNoCase("ab", "abc"), 0);
}

TEST(Clock, FileTimeConversions) {
    EXPECT_EQ(FileTimeFromUnix(0), kFileTimeUnixEpoch);
    // 2000-01-01 00:00:00 UTC
    EXPECT_EQ(FileTimeFromUnix(946684800), 125911584000000000ULL);
    EXPECT_EQ(UnixFromFileTime(125911584000000000ULL), 946684800);
    EXPECT_EQ(UnixFromFileTime(kFileTimeUnixEpoch - 1), -1);
    EXPECT_EQ(FileTimeFromUnix(1, 999), kFileTimeUnixEpoch + 10000000 + 9);
}

TEST(DiskNumbers, StayWithTheirDiskWhileOthersComeAndGo) {
    // Each step: the disks present (sorted, as listed), then the table the process sees.
    struct Step {
        std::vector<std::string> present, table;
    };
    const std::vector<Step> steps = {
        {{"/dev/loop1", "/dev/sda"}, {"/dev/loop1", "/dev/sda"}},
        // A loop device attached before the others in name order takes the next number.
        {{"/dev/loop0", "/dev/loop1", "/dev/sda"}, {"/dev/loop1", "/dev/sda", "/dev/loop0"}},
        // Detached: its number stays empty, the disks after it keep theirs.
        {{"/dev/loop0", "/dev/sda"}, {"", "/dev/sda", "/dev/loop0"}},
        // A card plugged in.
        {{"/dev/loop0", "/dev/mmcblk0", "/dev/sda"}, {"", "/dev/sda", "/dev/loop0", "/dev/mmcblk0"}},
        // Back under the same name: its old number.
        {{"/dev/loop0", "/dev/loop1", "/dev/mmcblk0", "/dev/sda"}, {"/dev/loop1", "/dev/sda", "/dev/loop0", "/dev/mmcblk0"}},
        {{}, {"", "", "", ""}},
    };
    std::vector<std::string> numbered;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(NumberDisks(numbered, steps[i].present), steps[i].table) << "step " << i;
    }
}

TEST(DiskNumbers, AreKeptForTheNextProcess) {
    test::TempDir dir;
    const std::string file = (dir / "numbers" / "DiskNumbers").string();
    std::vector<std::string> first, second, third, fourth;
    EXPECT_EQ(NumberDisksKept(file, first, {"/dev/loop1", "/dev/sda"}), (std::vector<std::string>{"/dev/loop1", "/dev/sda"}));
    // A later process sees a loop device attached meanwhile: the old numbers hold, the new one is added.
    EXPECT_EQ(NumberDisksKept(file, second, {"/dev/loop0", "/dev/loop1", "/dev/sda"}),
              (std::vector<std::string>{"/dev/loop1", "/dev/sda", "/dev/loop0"}));
    EXPECT_EQ(NumberDisksKept(file, third, {"/dev/loop0", "/dev/sda"}),
              (std::vector<std::string>{"", "/dev/sda", "/dev/loop0"}));
    // The first process meets loop0 too and takes the number the other process gave it.
    EXPECT_EQ(NumberDisksKept(file, first, {"/dev/loop0", "/dev/loop1", "/dev/sda"}),
              (std::vector<std::string>{"/dev/loop1", "/dev/sda", "/dev/loop0"}));

    // A line a crash cut short is dropped before the next disk is added.
    { std::ofstream(file, std::ios::app) << "/dev/sd"; }
    EXPECT_EQ(NumberDisksKept(file, fourth, {"/dev/sdb"}), (std::vector<std::string>{"", "", "", "/dev/sdb"}));
    EXPECT_EQ(test::ReadFileBytes(file).size(), std::string("/dev/loop1\n/dev/sda\n/dev/loop0\n/dev/sdb\n").size());

    // The file deleted under a running process: its numbers stay, and the file is not rewritten from them.
    std::filesystem::remove(file);
    EXPECT_EQ(NumberDisksKept(file, first, {"/dev/sdc", "/dev/sda"}),
              (std::vector<std::string>{"", "/dev/sda", "", "/dev/sdc"}));
}

TEST(DiskNumbers, AreNotKeptThroughALinkOrFromAForeignFile) {
    test::TempDir dir;
    const std::filesystem::path target = dir / "elsewhere";
    test::WriteFileBytes(target, {'x'});
    std::filesystem::create_symlink(target, dir / "DiskNumbers");
    std::vector<std::string> numbered;
    EXPECT_EQ(NumberDisksKept((dir / "DiskNumbers").string(), numbered, {"/dev/sdb", "/dev/sda"}),
              (std::vector<std::string>{"/dev/sdb", "/dev/sda"}));
    EXPECT_EQ(test::ReadFileBytes(target), std::vector<uint8_t>{'x'}) << "the link was followed";

    // Lines that are not device paths end what is taken.
    const std::string foreign = (dir / "foreign").string();
    { std::ofstream(foreign) << "/dev/sda\nnot a disk\n/dev/sdb\n"; }
    std::vector<std::string> other;
    EXPECT_EQ(NumberDisksKept(foreign, other, {"/dev/sdb", "/dev/sda"}), (std::vector<std::string>{"/dev/sda", "/dev/sdb"}));
    EXPECT_EQ(test::ReadFileBytes(foreign).size(), std::string("/dev/sda\nnot a disk\n/dev/sdb\n").size())
        << "a file with other lines in it is left alone";
}

TEST(FileSystemFamily, TheClusterCountDecidesTheFatVariant) {
    struct Case {
        long type;
        uint64_t blocks;
        const char* family;
    } const cases[] = {
        {0x4d44, 65524, "FAT"},  // the most clusters a FAT16 holds
        {0x4d44, 65525, "FAT32"},
        {0x4d44, 0, "FAT"},
        {0x2011BAB0, 65524, "exFAT"},
        {0xEF53, 1000000, ""},  // ext4
        {0x65735546, 1000000, ""},  // FUSE (ntfs-3g, fusefat): nothing to tell
    };
    for (const Case& c : cases) EXPECT_EQ(FileSystemFamily(c.type, c.blocks), c.family) << std::hex << c.type << " " << c.blocks;
    EXPECT_EQ(FileSystemFamilyAt(""), "");
    EXPECT_EQ(FileSystemFamilyAt("/nonexistent/folder"), "");
}

TEST(WorkFolder, FollowsXdgDataHome) {
    test::ScopedDataHome home;
    EXPECT_EQ(ScanLogFolder(), home.Path() / "ZelmoQuillmoor" / "ScanLog");
    EXPECT_EQ(CreateFolderTree(ScanLogFolder() / "1"), 0);
    EXPECT_EQ(CreateFolderTree(ScanLogFolder() / "1"), kErrorAlreadyExists);
}

TEST(WorkFolder, FallsBackToLocalShareWithoutXdg) {
    test::ScopedEnv xdg("XDG_DATA_HOME", "");
    test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(WorkFolder(), std::filesystem::path("/home/someone/.local/share/ZelmoQuillmoor"));
}

}  // namespace
}  // namespace qm
