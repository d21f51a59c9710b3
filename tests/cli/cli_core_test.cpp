// The command line's own logic: arguments, SOURCE, names of recovered files, destination checks,
// JSON and time texts, progress lines and the scan index.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "cli/cli_options.h"
#include "cli/cli_text.h"
#include "cli/destination.h"
#include "cli/found_files.h"
#include "cli/scan_index.h"
#include "cli/sources.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

int Parse(const std::vector<std::string>& args, Options& options, std::string& error) {
    return ParseArguments(args, options, error);
}

TEST(CliArguments, AcceptsEachCommandInGnuStyle) {
    Options o;
    std::string error;
    ASSERT_EQ(Parse({"recover", "img.img", "--to=out", "--types", "photo,VIDEO", "--ext", ".JPG,mp4", "--fresh",
                     "--quick", "--partition", "2"},
                    o, error),
              0)
        << error;
    EXPECT_EQ(o.command, Command::kRecover);
    EXPECT_EQ(o.source, "img.img");
    EXPECT_EQ(o.destination, "out");
    EXPECT_EQ(o.types, (std::vector<Category>{Category::kPhoto, Category::kVideo}));
    EXPECT_EQ(o.extensions, (std::vector<std::string>{"jpg", "mp4"}));
    EXPECT_TRUE(o.fresh);
    EXPECT_EQ(o.depth, ScanDepth::kQuick);
    EXPECT_EQ(o.partition, 2);

    // Lists as people type them, with spaces after the commas.
    ASSERT_EQ(Parse({"list", "img.img", "--types", " audio , photo", "--ext", "jpg, .PNG "}, o, error), 0) << error;
    EXPECT_EQ(o.types, (std::vector<Category>{Category::kAudio, Category::kPhoto}));
    EXPECT_EQ(o.extensions, (std::vector<std::string>{"jpg", "png"}));

    ASSERT_EQ(Parse({"image", "disk:0:1", "/tmp/out.img"}, o, error), 0) << error;
    EXPECT_EQ(o.source, "disk:0:1");
    EXPECT_EQ(o.imagePath, "/tmp/out.img");

    // "--" lets a source start with a dash.
    ASSERT_EQ(Parse({"list", "--json", "--", "-odd.img"}, o, error), 0) << error;
    EXPECT_EQ(o.source, "-odd.img");
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.types.empty());

    ASSERT_EQ(Parse({"scan", "--help"}, o, error), 0);
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.command, Command::kScan);
    ASSERT_EQ(Parse({"--version"}, o, error), 0);
    EXPECT_TRUE(o.version);
}

TEST(CliArguments, RefusesBadUsageWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"undelete", "x"},
        {"scan"},
        {"scan", "a", "b"},
        {"recover", "a.img"},
        {"recover", "a.img", "--to"},
        {"recover", "a.img", "--to="},
        {"list", "a.img", "--types", "pictures"},
        {"list", "a.img", "--types", "photo,,video"},
        {"list", "a.img", "--ext", "jpg,"},
        {"list", "a.img", "--ext", "jpg, ,png"},
        {"list", "a.img", "--ext", "tar.gz"},
        {"scan", "a.img", "--partition", "0"},
        {"scan", "a.img", "--partition", "two"},
        {"scan", "a.img", "--partition=-1"},
        {"disks", "--to", "x"},
        {"disks", "--json=yes"},
        {"image", "a.img"},
        {"image", "a.img", "b.img", "--types", "photo"},
        {"--json", "disks"},
    };
    for (const auto& args : cases) {
        Options o;
        std::string error;
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(Parse(args, o, error), 2) << joined;
        EXPECT_FALSE(error.empty()) << joined;
        EXPECT_EQ(error.find('\n'), std::string::npos) << joined;
    }
}

TEST(CliArguments, EveryCommandHasHelp) {
    for (Command c : {Command::kNone, Command::kDisks, Command::kScan, Command::kList, Command::kRecover,
                      Command::kImage}) {
        const std::string text = UsageText(c);
        EXPECT_NE(text.find("Usage: quillmoor-cli"), std::string::npos);
        if (c != Command::kNone) {
            EXPECT_NE(text.find(CommandName(c)), std::string::npos);
        }
    }
    EXPECT_NE(VersionText().find("quillmoor-cli "), std::string::npos);
}

TEST(CliSource, ParsesDisksRecordsAndPaths) {
    struct Case {
        const char* text;
        bool ok;
        SourceSpec::Kind kind;
        int disk;
        int record;
    };
    const Case cases[] = {
        {"disk:0", true, SourceSpec::Kind::kWholeDisk, 0, 0},
        {"disk:12", true, SourceSpec::Kind::kWholeDisk, 12, 0},
        {"disk:1:3", true, SourceSpec::Kind::kDiskRecord, 1, 3},
        {"/dev/sdb1", true, SourceSpec::Kind::kPath, -1, 0},
        {"photos.img", true, SourceSpec::Kind::kPath, -1, 0},
        {"disk:", false, {}, 0, 0},
        {"disk:x", false, {}, 0, 0},
        {"disk:-1", false, {}, 0, 0},
        {"disk:1:0", false, {}, 0, 0},
        {"disk:1:", false, {}, 0, 0},
        {"disk:1:2:3", false, {}, 0, 0},
        {"disk:99999999999", false, {}, 0, 0},
        {"", false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SourceSpec wanted;
        std::string error;
        ASSERT_EQ(ParseSource(c.text, wanted, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(wanted.kind, c.kind) << c.text;
        if (c.kind != SourceSpec::Kind::kPath) {
            EXPECT_EQ(wanted.disk, c.disk) << c.text;
            EXPECT_EQ(wanted.record, c.record) << c.text;
        } else {
            EXPECT_EQ(wanted.path, c.text);
        }
    }
}

TEST(CliRecoveryPath, NumbersClashesBeforeTheExtension) {
    std::set<std::string> taken;
    auto exists = [&](const std::string& p) { return taken.count(p) != 0; };
    EXPECT_EQ(RecoveryPath("/out", "photo", "2048.jpg", exists), "/out/photo/2048.jpg");
    taken.insert("/out/photo/2048.jpg");
    EXPECT_EQ(RecoveryPath("/out/", "photo", "2048.jpg", exists), "/out/photo/2048(1).jpg");
    taken.insert("/out/photo/2048(1).jpg");
    EXPECT_EQ(RecoveryPath("/out", "photo", "2048.jpg", exists), "/out/photo/2048(2).jpg");

    taken.insert("/out/photo/movie");
    EXPECT_EQ(RecoveryPath("/out", "photo", "movie", exists), "/out/photo/movie(1)");
    taken.insert("/out/archive/a.tar.gz");
    EXPECT_EQ(RecoveryPath("/out", "archive", "a.tar.gz", exists), "/out/archive/a.tar(1).gz");
}

TEST(CliRecoveryPath, HostileNamesStayInsideTheCategoryFolder) {
    auto none = [](const std::string&) { return false; };
    const char* const names[] = {"../../etc/passwd", "..", ".", "", "a/b.jpg", "x\nnew.jpg", "back\\slash.jpg"};
    for (const char* name : names) {
        const std::string path = RecoveryPath("/out", "photo", name, none);
        ASSERT_EQ(path.rfind("/out/photo/", 0), 0u) << name;
        const std::string element = path.substr(std::string("/out/photo/").size());
        EXPECT_EQ(element.find('/'), std::string::npos) << name;
        EXPECT_NE(element, "..") << name;
        EXPECT_NE(element, ".") << name;
        EXPECT_FALSE(element.empty()) << name;
    }
}

// A run's namer hands out the names the one-by-one probe gives when every name it gives is then
// written, including names taken before the run and plain names that look like numbered ones; and it
// probes each candidate once, not all the numbers before it.
TEST(CliRecoveryPath, ARunNumbersLikeTheProbeAtAConstantCostPerFile) {
    std::set<std::string> probedTaken = {"/out/photo/a(2).jpg", "/out/photo/b.jpg"};
    std::set<std::string> namerTaken = probedTaken;
    size_t probes = 0;
    RecoveryNamer namer([&](const std::string& p) {
        ++probes;
        return namerTaken.count(p) != 0;
    });
    const char* const names[] = {"a.jpg", "a.jpg", "a.jpg", "a(1).jpg", "a.jpg", "b.jpg", "b.jpg", "c", "c", "a.jpg"};
    for (const char* name : names) {
        const std::string expected =
            RecoveryPath("/out", "photo", name, [&](const std::string& p) { return probedTaken.count(p) != 0; });
        probedTaken.insert(expected);
        const std::string got = namer.Path("/out", "photo", "", name);
        namerTaken.insert(got);
        EXPECT_EQ(got, expected) << name;
    }
    // 10,000 files of one name: about one probe each, where probing from (1) up would need 50 million.
    probes = 0;
    for (int i = 0; i < 10000; ++i) namerTaken.insert(namer.Path("/out", "video", "", "same.mp4"));
    EXPECT_LT(probes, 20001u);
    EXPECT_EQ(namerTaken.count("/out/video/same(9999).mp4"), 1u);
}

TEST(CliRecoveryPath, KeptFoldersStayInsideTheCategoryFolder) {
    const std::string longElement(300, 'x');
    struct Case {
        std::string folderPath;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"DCIM/100CANON/", "DCIM/100CANON/"},
        {"../../etc/", "_/_/etc/"},
        {"./a/", "_/a/"},
        {"a//b/", "a/_/b/"},
        {"/abs/", "_/abs/"},
        {"esc\x1b[31m/", "esc_[31m/"},
        {"back\\slash/", "back_slash/"},
        {longElement + "/", std::string(255, 'x') + "/"},
    };
    for (const auto& c : cases) {
        const std::string kept = KeptFolderPath(c.folderPath);
        EXPECT_EQ(kept, c.kept) << c.folderPath;
        const std::string path = RecoveryNamer([](const std::string&) { return false; }).Path("/out", "photo", kept, "x.jpg");
        EXPECT_EQ(fs::path(path).lexically_normal().string().rfind("/out/photo/", 0), 0u) << path;
    }
}

TEST(CliRecoveryPath, LongNamesStayWithinOneElementWhenNumbered) {
    const std::string longBase(300, 'a');
    const std::string numbered = ClashName(std::string(250, 'b') + ".jpeg", 12);
    EXPECT_LE(numbered.size(), 255u);
    EXPECT_EQ(numbered.substr(numbered.size() - 9), "(12).jpeg");
    // A cut never splits a UTF-8 character.
    std::string accented;
    for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";  // é
    const std::string cut = ClashName(accented + ".jpg", 1);
    EXPECT_LE(cut.size(), 255u);
    const std::string base = cut.substr(0, cut.size() - std::string("(1).jpg").size());
    EXPECT_EQ(base.size() % 2, 0u);
    auto none = [](const std::string&) { return false; };
    EXPECT_LE(fs::path(RecoveryPath("/o", "others", longBase, none)).filename().string().size(), 255u);
}

TEST(CliRecoveryPath, ChecksTheRealFolderWhenNoPredicateIsGiven) {
    test::TempDir dir;
    fs::create_directories(dir.Path() / "photo");
    std::ofstream(dir.Path() / "photo" / "a.jpg") << "x";
    // A dangling link counts as taken: writing through it would land elsewhere.
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "photo" / "a(1).jpg");
    EXPECT_EQ(RecoveryPath(dir.Path().string(), "photo", "a.jpg"), (dir.Path() / "photo" / "a(2).jpg").string());
}

// --keep-paths below a deep destination can name files past PATH_MAX; they are looked up one folder at
// a time, so a taken name is still numbered and a free one is not (a path the system refuses at once
// would pass for taken and be numbered up to the probe's limit).
TEST(CliRecoveryPath, PathsLongerThanTheSystemTakesAreCheckedFolderByFolder) {
    test::TempDir dir;
    int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string deep = dir.Path().string();
    for (int i = 0; deep.size() < PATH_MAX + 300; ++i) {
        const std::string element = std::to_string(i) + std::string(200, 'd');
        ASSERT_EQ(::mkdirat(fd, element.c_str(), 0755), 0);
        const int next = ::openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(fd = next, 0);
        deep += "/" + element;
    }
    ASSERT_EQ(::mkdirat(fd, "photo", 0755), 0);
    const int file = ::openat(fd, "photo/a.jpg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "xyz", 3), 3);
    ::close(file);
    ASSERT_EQ(::symlinkat(dir.Path().c_str(), fd, "link"), 0);
    ::close(fd);

    EXPECT_EQ(RecoveryPath(deep, "photo", "a.jpg"), deep + "/photo/a(1).jpg");
    EXPECT_EQ(RecoveryPath(deep, "photo", "b.jpg"), deep + "/photo/b.jpg");
    struct stat st {};
    ASSERT_EQ(StatNoFollow(AT_FDCWD, deep + "/photo/a.jpg", st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_NE(StatNoFollow(AT_FDCWD, deep + "/photo/b.jpg", st), 0);
    EXPECT_EQ(errno, ENOENT);
    const UniqueFd opened = OpenNoFollow(AT_FDCWD, deep + "/photo/a.jpg", O_RDONLY);
    ASSERT_TRUE(opened.Valid());
    char bytes[4] = {};
    EXPECT_EQ(::read(opened.Get(), bytes, sizeof bytes), 3);
    // Relative to an open folder, as the recovery checks its files below the destination.
    const int root = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const std::string below = deep.substr(dir.Path().string().size() + 1) + "/photo/a.jpg";
    EXPECT_EQ(StatNoFollow(root, below, st), 0);
    EXPECT_TRUE(OpenNoFollow(root, below, O_RDONLY).Valid());
    // A link on the way is not followed, however long the path.
    EXPECT_NE(StatNoFollow(root, below.substr(0, below.size() - 12) + "/link/" + below, st), 0);
    EXPECT_EQ(errno, ELOOP);
    ::close(root);
}

TEST(CliImageChecks, RefusesWhatTheDestinationCannotHold) {
    constexpr uint64_t kGiB = 1ULL << 30;
    struct Case {
        ImageDestination destination;
        uint64_t bytes;
        bool refused;
        const char* why;
    };
    const Case cases[] = {
        {{true, "ext4", 100 * kGiB, 0}, kGiB, true, "same region"},
        {{false, "FAT32", 100 * kGiB, 0}, 4 * kGiB - 1, false, "largest FAT32 file"},
        {{false, "FAT32", 100 * kGiB, 0}, 4 * kGiB, true, "FAT32 sizes are 32-bit"},
        {{false, "FAT", 100 * kGiB, 0}, 2 * kGiB, false, "2 GiB onto FAT"},
        {{false, "FAT", 100 * kGiB, 0}, 2 * kGiB + 1, true, "over 2 GiB onto FAT"},
        {{false, "exFAT", 100 * kGiB, 0}, 8 * kGiB, false, "exFAT has no such limit"},
        {{false, "ext4", kGiB, 0}, kGiB + 1, true, "not enough free space"},
        {{false, "ext4", kGiB, 0}, kGiB, false, "exactly enough"},
        {{false, "ext4", kGiB, 512}, kGiB + 512, false, "the replaced file's space counts"},
        {{false, "", std::nullopt, 0}, 100 * kGiB, false, "no free-space answer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!ImageDestinationProblem(c.destination, c.bytes).empty(), c.refused) << c.why;
    }
}

TEST(CliImageChecks, RangesOverlapOnlyOnTheSameDisk) {
    const DiskRange partition{"block:8:16", 1 << 20, 100 << 20};
    EXPECT_TRUE(RangesOverlap(partition, {"block:8:16", 0, 0xFFFFFFFFFFFFFFFFULL}));
    EXPECT_TRUE(RangesOverlap(partition, {"block:8:16", (100 << 20), 4096}));
    EXPECT_FALSE(RangesOverlap(partition, {"block:8:16", (101 << 20), 4096}));
    EXPECT_FALSE(RangesOverlap(partition, {"block:8:16", 0, 1 << 20}));
    EXPECT_FALSE(RangesOverlap(partition, {"block:8:32", 1 << 20, 100 << 20}));
    EXPECT_FALSE(RangesOverlap({"", 0, 10}, {"", 0, 10}));
}

TEST(CliImageChecks, FindsTheDiskRangeOfTheRootFileSystem) {
    std::string why;
    const auto ranges = RangesHoldingPath("/", why);
    if (!ranges || ranges->empty()) GTEST_SKIP() << "the root file system is not on a block device here: " << why;
    EXPECT_FALSE(ranges->front().diskPath.empty());
    EXPECT_GT(ranges->front().byteCount, 0u);
    // A path that does not exist yet answers for its nearest existing parent.
    const auto below = RangesHoldingPath("/does-not-exist/deeper/still", why);
    ASSERT_TRUE(below.has_value()) << why;
    ASSERT_FALSE(below->empty());
    EXPECT_EQ(below->front().diskPath, ranges->front().diskPath);
    EXPECT_EQ(below->front().firstByte, ranges->front().firstByte);
}

// Two names of one image file are one source, and a file is never confused with another of the same
// name or size.
TEST(CliImageChecks, SourcesAreComparedByDeviceAndInode) {
    test::TempDir dir;
    std::ofstream(dir / "a.img") << std::string(4096, 'a');
    std::ofstream(dir / "b.img") << std::string(4096, 'a');
    fs::create_symlink(dir / "a.img", dir / "link.img");
    const auto a = RangeOfSource((dir / "a.img").string(), 0, UINT64_MAX);
    const auto link = RangeOfSource((dir / "link.img").string(), 0, UINT64_MAX);
    const auto b = RangeOfSource((dir / "b.img").string(), 0, UINT64_MAX);
    ASSERT_TRUE(a && link && b);
    EXPECT_TRUE(RangesOverlap(*a, *link));
    EXPECT_FALSE(RangesOverlap(*a, *b));
    EXPECT_FALSE(RangeOfSource((dir / "missing.img").string(), 0, 1).has_value());
}

// The boot sector's own size fields tell an image file that was cut short; fields that make no sense
// give 0 (no claim) rather than a false alarm.
TEST(CliCutImages, VolumeLengthFromTheBootSector) {
    struct Case {
        const char* what;
        bool ntfs;
        uint16_t bytesPerSector;
        uint16_t sectors16;    // FAT 0x13
        uint32_t sectors32;    // FAT 0x20
        uint16_t fatSize16;    // FAT 0x16
        uint32_t fatSize32;    // FAT 0x24
        uint64_t ntfsSectors;  // NTFS 0x28
        bool signature;
        size_t bufferBytes;
        uint64_t expected;
    };
    const Case cases[] = {
        {"FAT16, count in the u16", false, 512, 20480, 0, 20, 0, 0, true, 512, 20480ULL * 512},
        {"FAT32, count in the u32", false, 512, 0, 98304, 0, 757, 0, true, 512, 98304ULL * 512},
        {"FAT, 4096-byte sectors", false, 4096, 0, 300000, 0, 300, 0, true, 512, 300000ULL * 4096},
        {"NTFS", true, 512, 0, 0, 0, 0, 100351, true, 512, 100351ULL * 512},
        {"NTFS, 4096-byte sectors", true, 4096, 0, 0, 0, 0, 1ULL << 30, true, 512, (1ULL << 30) * 4096},
        {"no 55 AA signature", false, 512, 20480, 0, 20, 0, 0, false, 512, 0},
        {"sector size not a power of two", false, 513, 20480, 0, 20, 0, 0, true, 512, 0},
        {"sector size 0", true, 0, 0, 0, 0, 0, 100351, true, 512, 0},
        {"FAT without a FAT size", false, 512, 20480, 0, 0, 0, 0, true, 512, 0},
        {"FAT with no sector count", false, 512, 0, 0, 0, 757, 0, true, 512, 0},
        {"NTFS count overflows a u64 in bytes", true, 512, 0, 0, 0, 0, UINT64_MAX / 100, true, 512, 0},
        {"shorter than a sector", false, 512, 20480, 0, 20, 0, 0, true, 100, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> sector(512, 0);
        const std::span<uint8_t> bytes(sector);
        sector[0] = 0xEB;
        if (c.ntfs) std::memcpy(sector.data() + 3, "NTFS    ", 8);
        StoreU16(bytes, 0x0B, c.bytesPerSector);
        if (c.ntfs) {
            StoreU64(bytes, 0x28, c.ntfsSectors);
        } else {
            StoreU16(bytes, 0x13, c.sectors16);
            StoreU16(bytes, 0x16, c.fatSize16);
            StoreU32(bytes, 0x20, c.sectors32);
            StoreU32(bytes, 0x24, c.fatSize32);
        }
        if (c.signature) StoreU16(bytes, 510, 0xAA55);
        sector.resize(c.bufferBytes);
        EXPECT_EQ(VolumeBytesFromBootSector(ByteSpan(sector.data(), sector.size())), c.expected) << c.what;
    }
}

// A region is measured against its source file: the partition table's length and the volume's own
// length both count, since the disk list clips a partition to the disk.
TEST(CliCutImages, MissingBytesOfARegion) {
    test::TempDir dir;
    std::vector<uint8_t> volume(512, 0);
    const std::span<uint8_t> bytes(volume);
    volume[0] = 0xEB;
    StoreU16(bytes, 0x0B, 512);
    StoreU16(bytes, 0x13, 2048);  // a 1 MiB FAT16 volume
    StoreU16(bytes, 0x16, 8);
    StoreU16(bytes, 510, 0xAA55);

    const fs::path bare = dir / "bare.img";
    test::WriteFileBytes(bare, volume);
    fs::resize_file(bare, 300 * 512);
    Region bareRegion;
    bareRegion.bareImage = true;
    bareRegion.imagePath = bare.string();
    EXPECT_EQ(MissingBytesOfRegion(bareRegion), (2048u - 300u) * 512u);
    fs::resize_file(bare, 2048 * 512);
    EXPECT_EQ(MissingBytesOfRegion(bareRegion), 0u);

    // The volume at sector 100 of a disk image; the record says 2048 sectors, clipped or not.
    const fs::path disk = dir / "disk.img";
    std::vector<uint8_t> head(100 * 512, 0);
    head.insert(head.end(), volume.begin(), volume.end());
    test::WriteFileBytes(disk, head);
    fs::resize_file(disk, 1000 * 512);
    Region record;
    record.diskPath = disk.string();
    record.firstSector = 100;
    record.sectorCount = 900;  // clipped to the file by the disk list
    EXPECT_EQ(MissingBytesOfRegion(record), (2148u - 1000u) * 512u);
    record.sectorCount = 3000;  // a partition table that claims more than the volume
    EXPECT_EQ(MissingBytesOfRegion(record), (3100u - 1000u) * 512u);
    fs::resize_file(disk, 4000 * 512);
    EXPECT_EQ(MissingBytesOfRegion(record), 0u);

    Region missing;
    missing.diskPath = (dir / "gone.img").string();
    missing.sectorCount = 10;
    EXPECT_EQ(MissingBytesOfRegion(missing), 0u);
}

TEST(CliText, JsonStringsAreAlwaysValid) {
    EXPECT_EQ(JsonString("plain.jpg"), "\"plain.jpg\"");
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString("tab\there\nnl"), "\"tab\\there\\nnl\"");
    EXPECT_EQ(JsonString(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
    EXPECT_EQ(JsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    // A stray byte from a damaged directory entry.
    EXPECT_EQ(JsonString("bad\xFFname"), "\"bad?name\"");
}

TEST(CliText, NamesFromADiskCannotDriveTheTerminal) {
    EXPECT_EQ(PrintableText("photos/IMG_1.jpg"), "photos/IMG_1.jpg");
    EXPECT_EQ(PrintableText("caf\xC3\xA9.jpg"), "caf\xC3\xA9.jpg");
    EXPECT_EQ(PrintableText("\x1b]0;owned\x07.jpg"), "?]0;owned?.jpg");
    EXPECT_EQ(PrintableText("a\rb\nc\x7f"), "a?b?c?");
    EXPECT_EQ(PrintableText("csi\xC2\x9B" "31m"), "csi?31m");
    EXPECT_EQ(PrintableText("bad\xFF"), "bad?");
}

TEST(CliText, IsoTimesFromFileTimes) {
    EXPECT_EQ(IsoTimeFromFileTime(0), "");
    EXPECT_EQ(IsoTimeFromFileTime(kFileTimeUnixEpoch), "1970-01-01T00:00:00Z");
    EXPECT_EQ(IsoTimeFromFileTime(FileTimeFromUnix(1604752496)), "2020-11-07T12:34:56Z");
    EXPECT_EQ(IsoTimeFromFileTime(1), "1601-01-01T00:00:00Z");
    EXPECT_EQ(IsoTimeFromFileTime(0xFFFFFFFFFFFFFFFFULL), "");
}

TEST(CliText, ProgressTexts) {
    EXPECT_EQ(ShownPercent(110, 90), 99);
    EXPECT_EQ(ShownPercent(50, 9), 4);
    EXPECT_EQ(ShownPercent(-5, 100), 0);
    EXPECT_EQ(ShownPercent(1000, 100), 100);
    EXPECT_EQ(OriginName(0), std::string("quick-ntfs"));
    EXPECT_EQ(OriginName(1), std::string("quick-fat"));
    EXPECT_EQ(OriginName(4), std::string("carved"));
    EXPECT_EQ(OriginName(77), std::string("unknown"));

    EXPECT_EQ(ScanProgressText(40, 100, -1, 0, 0, 0), "Scanning: 40%");
    EXPECT_EQ(ScanProgressText(40, 100, -1, 4, 10, 1), "Scanning: 40%  4 / 10 done  1 item found");
    EXPECT_EQ(ScanProgressText(50, 90, 61, 5, 10, 7), "Scanning: 45%  5 / 10 done  7 items found  time left 1 Min 1 Sec");
    // Weights below 90 never show an estimate.
    EXPECT_EQ(ScanProgressText(50, 9, 61, 0, 0, 0), "Scanning: 4%");
    EXPECT_EQ(ImageProgressText(50, 100, 200, -1), "Imaging: 50%  100 / 200 sectors");
    EXPECT_EQ(ImageProgressText(50, 100, 200, 3600), "Imaging: 50%  100 / 200 sectors  time left 1 Hour 0 Min");
    EXPECT_EQ(RecoverProgressText(1, 4, 1, "x/a.jpg"), "Recovering: 25%  1 / 4 files, 1 failed  x/a.jpg");
}

// An engine whose tree is given as a map from folder key to children, with a search answer of its own.
class TreeEngine : public IFileRecoveryParse {
public:
    std::map<uint64_t, std::vector<FoundItem>> folders;  // key -> children; root under FolderKey(0, 5)
    std::vector<FoundItem> searchHits;
    int listCalls = 0;

    int OpenImage(const char16_t*, uint16_t) override { return 0; }
    int OpenDisk(int, uint64_t, uint64_t, uint16_t) override { return 0; }
    int SetCallbacks(ScanProgressCallback, ItemProgressCallback, void*, int) override { return 0; }
    int Scan(const char16_t*) override { return 0; }
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override {
        ++listCalls;
        const uint64_t key = folder == nullptr ? FolderKey(0, 5) : FolderKey(depth, folder->identifier);
        const auto it = folders.find(key);
        if (it != folders.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return 0;
    }
    int CountFiles(const FoundItem*, int, int& count) override {
        count = 0;
        return 0;
    }
    uint64_t GetItemCount() override { return 0; }
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override {
        // Engines may answer with Windows separators.
        const std::u16string path = item->identifier >= 100 ? u"Lost\\deep\\" : u"";
        if (static_cast<int>(path.size()) >= capacity) return 122;
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = u'\0';
        return 0;
    }
    int Recover(const FoundItem*, const char16_t*, int) override { return 0; }
    int NextFreeExtent(uint64_t&, uint64_t& length) override {
        length = 0;
        return 1;
    }
    int SetSearchCallback(SearchProgressCallback, void*) override { return 0; }
    int Search(const char16_t*, std::vector<FoundItem>& out) override {
        out.insert(out.end(), searchHits.begin(), searchHits.end());
        return 1;
    }
    int LoadAllocationBitmap() override { return 0; }
    int ExtractPreview(const FoundItem*, char16_t*, uint8_t*, int&, PreviewProgressCallback, void*) override {
        return 0;
    }
};

FoundItem MakeItem(const char* name, int32_t record, int32_t identifier, bool folder) {
    FoundItem item{};
    item.SetName(name);
    item.recordNumber = record;
    item.identifier = identifier;
    item.isFolder = folder ? 1 : 0;
    item.origin = kOriginQuickNtfs;
    return item;
}

TEST(CliCollect, WalksTheTreeOnceEvenWhenAFolderHoldsItself) {
    TreeEngine engine;
    const FoundItem a = MakeItem("a", 1, 40, true);
    const FoundItem loop = MakeItem("loop", 2, 41, true);
    engine.folders[FolderKey(0, 5)] = {MakeItem("top.jpg", 3, 50, false), a, a};  // a listed twice
    engine.folders[FolderKey(1, 40)] = {MakeItem("clip.mp4", 4, 51, false), loop};
    // The damaged folder lists itself at every depth; the walk must still end.
    for (int depth = 2; depth < 200; ++depth) engine.folders[FolderKey(depth, 41)] = {loop, MakeItem("x.doc", 5, 52, false)};
    engine.searchHits = {MakeItem("top.jpg", 3, 50, false), MakeItem("orphan.mp3", 9, 100, false)};

    std::vector<FoundFile> files;
    ASSERT_EQ(CollectFiles(engine, 7, files), 0);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(std::string(f.item.Name()));
    // Each record once: the self-listed folder's file is found once, the search adds only the orphan.
    EXPECT_EQ(names, (std::vector<std::string>{"top.jpg", "clip.mp4", "x.doc", "orphan.mp3"}));
    EXPECT_EQ(engine.listCalls, 3);  // the root, a, loop
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[3].folderPath, "Lost/deep/");
    EXPECT_EQ(files[3].category, Category::kAudio);
    EXPECT_EQ(files[3].region, 7u);

    const auto counts = CountByCategory(files);
    EXPECT_EQ(CategorySummary(counts), "1 photo, 1 audio, 1 video, 1 document, 0 archive, 0 others");
}

// A folder's name from the disk may hold '/', '\\' or be "..": listed as the disk has it, and below the
// destination it stays one element; only a path the engine joined itself is split at its separators.
TEST(CliCollect, FolderNamesStayOneElementBelowTheDestination) {
    TreeEngine engine;
    engine.folders[FolderKey(0, 5)] = {MakeItem("a\\b", 1, 40, true), MakeItem("..", 2, 41, true)};
    engine.folders[FolderKey(1, 40)] = {MakeItem("c/d", 3, 42, true)};
    engine.folders[FolderKey(2, 42)] = {MakeItem("deep.jpg", 4, 50, false)};
    engine.folders[FolderKey(1, 41)] = {MakeItem("up.jpg", 5, 51, false)};
    engine.searchHits = {MakeItem("orphan.jpg", 9, 100, false)};
    std::vector<FoundFile> files;
    ASSERT_EQ(CollectFiles(engine, 0, files), 0);
    std::map<std::string, std::pair<std::string, std::string>> paths;
    for (const auto& f : files) paths[std::string(f.item.Name())] = {f.folderPath, f.keptPath};
    EXPECT_EQ(paths["deep.jpg"], std::make_pair(std::string("a\\b/c/d/"), std::string("a_b/c_d/")));
    EXPECT_EQ(paths["up.jpg"], std::make_pair(std::string("../"), std::string("_/")));
    EXPECT_EQ(paths["orphan.jpg"], std::make_pair(std::string("Lost/deep/"), std::string("Lost/deep/")));
}

TEST(CliCollect, FiltersByCategoryAndExtension) {
    FoundFile photo;
    photo.item = MakeItem("IMG_1.JPG", 1, 1, false);
    photo.category = Category::kPhoto;
    FoundFile noExtension;
    noExtension.item = MakeItem("movie", 2, 2, false);
    noExtension.category = Category::kPhoto;  // a name without a dot classifies as photo
    struct Case {
        const FoundFile* file;
        std::vector<Category> types;
        std::vector<std::string> extensions;
        bool passes;
    };
    const Case cases[] = {
        {&photo, {}, {}, true},
        {&photo, {Category::kPhoto}, {}, true},
        {&photo, {Category::kVideo, Category::kAudio}, {}, false},
        {&photo, {}, {"jpg"}, true},
        {&photo, {}, {"png", "gif"}, false},
        {&photo, {Category::kPhoto}, {"png"}, false},
        {&noExtension, {}, {"jpg"}, false},
        {&noExtension, {Category::kPhoto}, {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PassesFilter(*c.file, c.types, c.extensions), c.passes) << c.file->item.Name();
    }
}

uint64_t g_fakeNow = 0;
uint64_t FakeClock() { return g_fakeNow; }

std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

TEST(CliText, ProgressLinesThrottleWhenNotATerminal) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    g_fakeNow = 1000;
    {
        ProgressLine line(out, false, &FakeClock, 3000);
        line.Update("one");
        g_fakeNow = 2000;
        line.Update("two");  // too soon
        g_fakeNow = 4000;
        line.Update("three");
        g_fakeNow = 4500;
        line.Update("four");  // too soon, but written at the end
        line.Finish();
    }
    EXPECT_EQ(ReadAll(out), "one\nthree\nfour\n");
    std::fclose(out);

    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        ProgressLine line(out, true, &FakeClock);
        line.Update("longer text");
        line.Update("short");
        line.Finish();
    }
    EXPECT_EQ(ReadAll(out), "\rlonger text\rshort      \n");
    std::fclose(out);
}

TEST(CliText, ProgressLinesOnATerminalRedrawAtMostTenTimesASecond) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    g_fakeNow = 1000;
    {
        ProgressLine line(out, true, &FakeClock);
        line.Update("10%");
        g_fakeNow = 1050;
        line.Update("11%");  // too soon
        g_fakeNow = 1120;
        line.Update("12%");
        // An engine reporting every 64 KiB: a burst within one interval draws nothing.
        for (int i = 0; i < 100000; ++i) line.Update("12% " + std::to_string(i % 7));
        line.Update("13%");
        line.Finish();  // the last text is shown before the newline
        line.Update("done");
        line.Finish();
    }
    EXPECT_EQ(ReadAll(out), "\r10%\r12%\r13%\n\rdone\n");
    std::fclose(out);
}

TEST(CliScanIndex, KeepsTheNewestLogOfEachRegion) {
    test::TempDir dir;
    const fs::path file = dir / "index";
    {
        ScanIndex index(file);
        ASSERT_EQ(index.Load(), 0);
        EXPECT_TRUE(index.Entries().empty());
        index.Put({"disk|/dev/sdb|2048+100", "/w/0/", "Fast_2048_20261273 5", 10});
        index.Put({"image|/tmp/a\tb%.img|1|2.3", "/w/0/", "Fast_0_20261273 6", 11});
        index.Put({"disk|/dev/sdb|2048+100", "/w/0/", "Fast_2048_20261273 7", 12});
        ASSERT_EQ(index.Save(), 0);
    }
    ScanIndex again(file);
    ASSERT_EQ(again.Load(), 0);
    ASSERT_EQ(again.Entries().size(), 2u);
    const auto disk = again.Find("disk|/dev/sdb|2048+100");
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->logName, "Fast_2048_20261273 7");
    EXPECT_EQ(disk->scannedAt, 12);
    const auto image = again.Find("image|/tmp/a\tb%.img|1|2.3");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->logName, "Fast_0_20261273 6");
    EXPECT_FALSE(again.Find("disk|/dev/sdc|0+1").has_value());

    again.RenameLog("/w/0/", "Fast_0_20261273 6", "Fast_0_20261273 6~1");
    EXPECT_EQ(again.Find("image|/tmp/a\tb%.img|1|2.3")->logName, "Fast_0_20261273 6~1");
    again.RenameLog("/w/1/", "Fast_2048_20261273 7", "elsewhere");
    EXPECT_EQ(again.Find("disk|/dev/sdb|2048+100")->logName, "Fast_2048_20261273 7");
    again.ForgetLog("/w/0/", "Fast_0_20261273 6~1");
    EXPECT_FALSE(again.Find("image|/tmp/a\tb%.img|1|2.3").has_value());
}

TEST(CliScanIndex, ForgetsLogsThatAreGone) {
    test::TempDir dir;
    const std::string folder = (dir.Path() / "0").string() + "/";
    fs::create_directories(folder);
    std::ofstream(folder + "Fast_2048_1") << "";
    ScanIndex index(dir / "index");
    index.Put({"kept", folder, "Fast_2048_1", 1});
    index.Put({"gone", folder, "Fast_2048_2", 2});
    index.Put({"folder gone", (dir.Path() / "9").string() + "/", "Fast_2048_1", 3});
    index.DropMissingLogs();
    ASSERT_EQ(index.Entries().size(), 1u);
    EXPECT_EQ(index.Entries().front().identity, "kept");
}

TEST(CliScanIndex, SkipsDamagedLines) {
    test::TempDir dir;
    const fs::path file = dir / "index";
    std::ofstream(file) << "only\tthree\tfields\n"
                        << "\t/w/0/\tFast_1\t5\n"
                        << "good\t/w/0/\tFast_2\t6\n"
                        << "bad time\t/w/0/\tFast_3\tsoon\n"
                        << "esc%2\t/w/%0/\tFast_%4\t7\n";
    ScanIndex index(file);
    ASSERT_EQ(index.Load(), 0);
    ASSERT_EQ(index.Entries().size(), 2u);
    EXPECT_EQ(index.Find("good")->logName, "Fast_2");
    // A '%' that starts no escape stays as it is.
    EXPECT_EQ(index.Find("esc%2")->logName, "Fast_%4");
    EXPECT_EQ(UnescapeField(EscapeField("a%b\tc\nd\re")), "a%b\tc\nd\re");
}

TEST(CliScanIndex, IdentityFollowsTheImageContent) {
    test::TempDir dir;
    const fs::path image = dir / "a.img";
    std::ofstream(image) << "first";
    const std::string before = ImageIdentity(image.string());
    EXPECT_EQ(before, ImageIdentity((dir.Path() / "." / "a.img").string()));
    std::ofstream(image, std::ios::app) << "more";
    EXPECT_NE(before, ImageIdentity(image.string()));
    EXPECT_NE(RegionIdentity(image.string(), 0, 10), RegionIdentity(image.string(), 10, 10));
}

}  // namespace
}  // namespace qm::cli
