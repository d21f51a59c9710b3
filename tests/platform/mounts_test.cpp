/*
 * Checks how the kernel's per-process mount table is turned into entries. `ParseMountInfoLine`
 * splits one line into numbered fields, names and option strings, undoing the kernel's octal
 * escapes through `UnescapeMountField`. `ParseMountInfo` applies it line by line and drops any
 * line it rejects. `MountOptionValue` reads one key from an option list. `MountHoldingPath` picks
 * the entry that holds a path. `ReadMountInfo` loads the table from a file with a size limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/mounts.h"
#include "support/test_support.h"

namespace qm {
namespace {

// The optional fields between the mount options and the lone "-" are dropped, names come back
// unescaped, and anything after the super options is ignored. For example, "8:17" gives major 8
// and minor 17, and "My\040Card" gives "My Card".
TEST(MountInfo, ParsesTheLinesTheKernelWrites) {
    struct Case {
        const char* what;
        const char* line;
        MountInfoEntry want;
    };
    // The escapes used here are three octal digits: 040 is a space, 011 a tab, 012 a newline, 134
    // a backslash.
    const Case cases[] = {
        {"root file system",
         "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro",
         {29, 1, 259, 2, "/", "/", "rw,relatime", "ext4", "/dev/nvme0n1p2", "rw,errors=remount-ro"}},
        {"bind mount of a subfolder",
         "301 29 259:2 /home/ann/photos /mnt/photos rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw",
         {301, 29, 259, 2, "/home/ann/photos", "/mnt/photos", "rw,relatime", "ext4", "/dev/nvme0n1p2", "rw"}},
        {"space, tab, newline and backslash in names",
         "412 29 8:17 /a\\134b /media/ann/My\\040Card\\011A\\134B\\012 rw,nosuid shared:240 - vfat "
         "/dev/disk/by-label/MY\\040CARD rw,fmask=0022,utf8",
         {412, 29, 8, 17, "/a\\b", "/media/ann/My Card\tA\\B\n", "rw,nosuid", "vfat", "/dev/disk/by-label/MY CARD",
          "rw,fmask=0022,utf8"}},
        {"no optional fields",
         "37 29 0:33 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw,size=8388608k",
         {37, 29, 0, 33, "/", "/tmp", "rw,nosuid,nodev", "tmpfs", "tmpfs", "rw,size=8388608k"}},
        {"several optional fields",
         "95 29 8:1 / /srv rw,relatime shared:55 master:2 propagate_from:2 unbindable - ext4 /dev/sda1 rw",
         {95, 29, 8, 1, "/", "/srv", "rw,relatime", "ext4", "/dev/sda1", "rw"}},
        {"ntfs-3g on a block device",
         "520 29 0:52 / /media/ann/Backup rw,nosuid,nodev,relatime shared:300 - fuseblk /dev/sdc1 "
         "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096",
         {520, 29, 0, 52, "/", "/media/ann/Backup", "rw,nosuid,nodev,relatime", "fuseblk", "/dev/sdc1",
          "rw,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096"}},
        {"ntfs-3g on an image file",
         "46 28 0:41 / /tmp/My\\040Card\\134x/mnt rw,relatime - fuse /tmp/My\\040Card\\134x/a\\040b.img "
         "rw,user_id=0,group_id=0,allow_other",
         {46, 28, 0, 41, "/", "/tmp/My Card\\x/mnt", "rw,relatime", "fuse", "/tmp/My Card\\x/a b.img",
          "rw,user_id=0,group_id=0,allow_other"}},
        {"empty source (two spaces in a row)",
         "88 29 0:60 / /run/scratch rw,relatime - tmpfs  rw,size=10k",
         {88, 29, 0, 60, "/", "/run/scratch", "rw,relatime", "tmpfs", "", "rw,size=10k"}},
        {"namespace file system with a root that is no path",
         "640 29 0:4 net:[4026532281] /run/netns/blue rw shared:409 - nsfs nsfs rw",
         {640, 29, 0, 4, "net:[4026532281]", "/run/netns/blue", "rw", "nsfs", "nsfs", "rw"}},
        {"a later field after the super options",
         "70 29 8:2 / /data rw - ext4 /dev/sda2 rw extra",
         {70, 29, 8, 2, "/", "/data", "rw", "ext4", "/dev/sda2", "rw"}},
    };
    for (const Case& c : cases) {
        // All cases run in one loop, so the trace names the case that failed.
        SCOPED_TRACE(c.what);
        const std::optional<MountInfoEntry> got = ParseMountInfoLine(c.line);
        // An ASSERT failure returns from the whole test, not just this case; it keeps the
        // dereferences below from touching an empty optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->mountId, c.want.mountId);
        EXPECT_EQ(got->parentId, c.want.parentId);
        EXPECT_EQ(got->major, c.want.major);
        EXPECT_EQ(got->minor, c.want.minor);
        EXPECT_EQ(got->root, c.want.root);
        EXPECT_EQ(got->mountPoint, c.want.mountPoint);
        EXPECT_EQ(got->mountOptions, c.want.mountOptions);
        EXPECT_EQ(got->fsType, c.want.fsType);
        EXPECT_EQ(got->source, c.want.source);
        EXPECT_EQ(got->superOptions, c.want.superOptions);
    }
}

// Each line must be rejected, not half-parsed. The lines cover: a cut before or after the
// separator, a non-numeric id, a device number without a colon, with an empty part or with a hex
// part, a negative id, values past 32 bits (4294967296 is 2^32), a minor number far too large, and
// a leading space.
TEST(MountInfo, SkipsLinesThatAreNotInTheFormat) {
    const char* const lines[] = {
        "",
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1",                  // cut before the separator
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ",               // cut after it
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3",           // no source
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root",  // no super options
        "36 35 98:0 /mnt1 /mnt2",
        "36 35 98:0 /mnt1 /mnt2 - ext3 /dev/root rw",  // no mount options: the "-" is taken for them
        "x 35 98:0 / / rw - ext4 /dev/sda1 rw",
        "36 35 980 / / rw - ext4 /dev/sda1 rw",
        "36 35 98: / / rw - ext4 /dev/sda1 rw",
        "36 35 :0 / / rw - ext4 /dev/sda1 rw",
        "36 35 98:0x1 / / rw - ext4 /dev/sda1 rw",
        "-1 35 98:0 / / rw - ext4 /dev/sda1 rw",
        "4294967296 35 98:0 / / rw - ext4 /dev/sda1 rw",
        "36 35 98:99999999999999999999 / / rw - ext4 /dev/sda1 rw",
        " 36 35 98:0 / / rw - ext4 /dev/sda1 rw",
    };
    // The line is printed in quotes so that the empty line and the leading space can be seen in a
    // failure.
    for (const char* line : lines) EXPECT_FALSE(ParseMountInfoLine(line).has_value()) << '"' << line << '"';
}

// A valid escape is a backslash followed by exactly three octal digits whose value is 1 to 255.
// Anything else is left as written. "\134040" becomes "\040" because decoding runs once, left to
// right, and never rescans its own output.
TEST(MountInfo, UnescapesOnlyWellFormedEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/media/My\\040Card", "/media/My Card"},
        {"\\011\\012\\134\\043", "\t\n\\#"},
        {"\\134040", "\\040"},  // an escaped backslash is not the start of another escape
        {"/a\\04", "/a\\04"},   // too short at the end
        {"/a\\", "/a\\"},
        {"/a\\08x", "/a\\08x"},
        {"/a\\400", "/a\\400"},  // more than a byte
        {"/a\\000b", "/a\\000b"},  // a zero byte would cut the path short
        {"/caf\\303\\251", "/caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& [escaped, plain] : cases) EXPECT_EQ(UnescapeMountField(escaped), plain) << escaped;
}

// Empty text and blank lines give no entries. In the table below, "garbage" and the line cut after
// "ext4" are skipped without ending the parse, so six lines give three entries. The final line is
// taken even though no newline follows it.
TEST(MountInfo, ParsesAWholeTableSkippingBadLines) {
    EXPECT_TRUE(ParseMountInfo("").empty());
    EXPECT_TRUE(ParseMountInfo("\n\n").empty());
    const std::string text =
        "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "\n"
        "garbage\n"
        "37 29 0:33 / /tmp rw,nosuid,nodev - tmpfs tmpfs rw\n"
        "38 29 0:34 / /mnt/cut rw,relatime - ext4\n"
        "46 28 0:41 / /mnt/last rw,relatime - fuse /tmp/a.img rw";  // no newline after the last line
    const std::vector<MountInfoEntry> entries = ParseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[1].mountPoint, "/tmp");
    EXPECT_EQ(entries[2].mountPoint, "/mnt/last");
    EXPECT_EQ(entries[2].superOptions, "rw");
}

// "\054" is a comma. If the list were unescaped first, splitting on commas would cut upperdir at
// "up".
TEST(MountInfo, OptionValuesAreSplitBeforeTheyAreUnescaped) {
    const std::string overlay = "rw,lowerdir=/l1:/l2,upperdir=/data/up\\054per\\040dir,workdir=/data/work,xino=off";
    EXPECT_EQ(MountOptionValue(overlay, "upperdir"), "/data/up,per dir");
    EXPECT_EQ(MountOptionValue(overlay, "workdir"), "/data/work");
    // A key with no "=" yields an empty string, which is distinct from nullopt for a key that is
    // absent. Keys match whole, so "dir" and "upper" are not found.
    EXPECT_EQ(MountOptionValue(overlay, "rw"), "");
    EXPECT_EQ(MountOptionValue(overlay, "dir"), std::nullopt);
    EXPECT_EQ(MountOptionValue(overlay, "upper"), std::nullopt);
    EXPECT_EQ(MountOptionValue("", "rw"), std::nullopt);
}

// The holder is the deepest mount point that is the path itself or a parent of it on a "/"
// boundary, so "/homework" and "/mnt/cards" fall back to "/". When two mounts share "/mnt/card",
// the later one in the table, id 4, wins.
TEST(MountInfo, TheMountHoldingAPathIsTheDeepestAndLatest) {
    const std::vector<MountInfoEntry> mounts = ParseMountInfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 0:41 /home /home rw - btrfs /dev/sda2 rw,subvol=/home\n"
        "3 1 8:17 / /mnt/card rw - vfat /dev/sdb1 rw\n"
        "4 1 8:33 / /mnt/card rw - exfat /dev/sdc1 rw\n");
    ASSERT_EQ(mounts.size(), 4u);
    struct Case {
        const char* path;
        uint32_t mountId;
    } const cases[] = {
        {"/", 1},           {"/etc/fstab", 1},   {"/home", 2},         {"/home/ann/Pictures", 2},
        {"/homework", 1},   {"/mnt/cards", 1},   {"/mnt/card", 4},     {"/mnt/card/DCIM", 4},
    };
    for (const Case& c : cases) {
        const auto mount = MountHoldingPath(mounts, c.path);
        ASSERT_TRUE(mount.has_value()) << c.path;
        EXPECT_EQ(mount->mountId, c.mountId) << c.path;
    }
    // With no mount at "/", a path outside every mount point gets nothing, and so does an empty
    // table.
    EXPECT_FALSE(MountHoldingPath(ParseMountInfo("2 1 0:41 /home /home rw - btrfs /dev/sda2 rw\n"), "/etc"));
    EXPECT_FALSE(MountHoldingPath({}, "/"));
}

TEST(MountInfo, ReadsTheTableOfThisProcess) {
    const auto mounts = ReadMountInfo();
    // Without a readable /proc this test is skipped rather than failed.
    if (!mounts) GTEST_SKIP() << "/proc/self/mountinfo cannot be read here";
    // Every process sees a mount at "/".
    ASSERT_FALSE(mounts->empty());
    EXPECT_TRUE(std::any_of(mounts->begin(), mounts->end(), [](const auto& m) { return m.mountPoint == "/"; }));
}

// A copied table is read through the same path: the escaped mount point comes back as "/media/My
// Card".
TEST(MountInfo, ReadsACopyOfATableAndRefusesAnEndlessOne) {
    test::TempDir dir;
    const std::filesystem::path copy = dir.Path() / "mountinfo";
    std::ofstream(copy) << "29 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                           "412 29 8:17 / /media/My\\040Card rw - vfat /dev/sdb1 rw\n";
    const auto mounts = ReadMountInfo(copy.c_str());
    ASSERT_TRUE(mounts.has_value());
    ASSERT_EQ(mounts->size(), 2u);
    EXPECT_EQ((*mounts)[1].mountPoint, "/media/My Card");

    // A missing file gives nullopt rather than an empty table. /dev/zero never reaches its end, so
    // the read stops at the limit and also gives nullopt.
    EXPECT_FALSE(ReadMountInfo((dir.Path() / "missing").c_str()).has_value());
    // A file that never ends is read only up to the limit.
    EXPECT_FALSE(ReadMountInfo("/dev/zero").has_value());
}

}  // namespace
}  // namespace qm
