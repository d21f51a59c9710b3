// quillmoor-cli as a hostile disk and a careless user would try it: a destination on a FUSE mount of the
// source, links planted in the destination (before and while recovery runs), two recoveries into one
// folder, files whose recorded size is far larger than their volume, and scan logs that no longer
// describe what is in the drive. Every case runs the real program on images made in the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "ntfs_image_builder.h"
#include "support/test_support.h"
#include "synthetic_ntfs.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

bool Sh(const std::string& command, std::string& log) {
    std::string out;
    const int rc = Run("set -e; " + command + " 2>&1", &out);
    if (rc != 0) log += command + "\n" + out + "\n";
    return rc == 0;
}

std::multiset<std::string> Values(const std::map<std::string, std::string>& map) {
    std::multiset<std::string> values;
    for (const auto& [key, value] : map) values.insert(value);
    return values;
}

// "N recovered, M failed" of a recovery's summary; {-1, -1} when it is missing.
std::pair<long, long> Counts(const CliResult& r) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"((\d+) recovered, (\d+) failed)"))) return {-1, -1};
    return {std::stol(m[1].str()), std::stol(m[2].str())};
}

// Photo content: a JFIF header (the scan offers a deleted photo only when its first bytes are one) and
// bytes that differ from file to file.
std::vector<uint8_t> PhotoBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes = RandomBytes(size, seed);
    const uint8_t header[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A FAT16 image made by mkfs.fat with `count` files put there by mcopy and deleted by mdel.
struct FatCard {
    fs::path image;
    std::vector<std::string> names;   // 8.3 names as written (a deleted entry loses the first letter)
    std::vector<std::string> hashes;  // of the deleted files
};

// The names `list --json` gives.
std::set<std::string> ListedNames(const CliResult& list) {
    std::set<std::string> names;
    const std::regex name(R"re("name": "([^"]+)")re");
    for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), name); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

bool MakeFatCard(const fs::path& dir, const std::string& name, int count, uint32_t seed, FatCard& card,
                 std::string& log) {
    card.image = dir / name;
    bool ok = Sh("truncate -s 16M " + ShellQuote(card.image) + " && mkfs.fat -F 16 -i " + std::to_string(0x1000 + seed) +
                     " -n SAFE " + ShellQuote(card.image) + " >/dev/null",
                 log);
    for (int i = 0; i < count && ok; ++i) {
        const std::string file = "P" + std::to_string(seed) + "_" + std::to_string(i) + ".JPG";
        const std::vector<uint8_t> bytes = PhotoBytes(6000 + static_cast<size_t>(i) * 700, seed * 1000 + static_cast<uint32_t>(i));
        WriteFileBytes(dir / file, bytes);
        ok = Sh("mcopy -i " + ShellQuote(card.image) + " " + ShellQuote(dir / file) + " ::/", log);
        card.names.push_back(file);
        card.hashes.push_back(Sha256OfBytes(bytes));
    }
    for (const auto& file : card.names) ok = ok && Sh("mdel -i " + ShellQuote(card.image) + " ::/" + file, log);
    return ok;
}

bool HaveFatTools() { return HaveTool("mkfs.fat") && HaveTool("mcopy") && HaveTool("mdel"); }

// Sets the modification time of `path` back to `st`'s, as a block device's identity never changes.
void KeepTimes(const fs::path& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A FUSE or loop mount made by a command, unmounted at the end.
class ScopedMount {
public:
    ScopedMount(const std::string& command, const fs::path& at) : m_at(at) {
        fs::create_directories(at);
        std::string out;
        m_mounted = Run(command + " 2>&1", &out) == 0;
        m_why = out;
    }
    ~ScopedMount() {
        if (m_mounted) Run("umount " + ShellQuote(m_at) + " 2>/dev/null || umount -l " + ShellQuote(m_at));
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }

private:
    fs::path m_at;
    bool m_mounted = false;
    std::string m_why;
};

// ---------------------------------------------------------------------------------------------------
// Recovering onto the source

// ntfs-3g serves the volume either from the image file itself or from a loop device over it; in both
// cases the mount has no /sys/dev/block entry of its own (or one that names the loop device, not the
// file). Writing below it would overwrite the deleted files' records and clusters.
TEST(CliSafety, RefusesADestinationOnAnNtfs3gMountOfTheSource) {
    if (const std::string why = NtfsImageBuilder::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    TempDir data;
    // A folder name the mount table escapes (\040, \134): the image file is the mount's source.
    NtfsImageBuilder ntfs(dir.Path() / "Lost photos\\card");
    std::string why;
    ASSERT_TRUE(ntfs.Format(16, 4096, why)) << why;
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    std::set<std::string> deleted;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> bytes = PhotoBytes(20000 + static_cast<size_t>(i) * 5000, 40 + static_cast<uint32_t>(i));
        ntfs.WriteFile("photos/p" + std::to_string(i) + ".jpg", bytes);
        deleted.insert(Sha256OfBytes(bytes));
    }
    for (int i = 0; i < 3; ++i) fs::remove(ntfs / ("photos/p" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(ntfs.Unmount());
    const std::string image = ShellQuote(ntfs.ImagePath());

    // The image file mounted by ntfs-3g itself (a "fuse" mount whose source is the file).
    {
        ASSERT_TRUE(ntfs.Mount(why)) << why;
        const fs::path rescued = ntfs.MountPoint() / "rescued";
        const CliResult recover = RunCli(data.Path(), "recover " + image + " --to " + ShellQuote(rescued));
        EXPECT_EQ(recover.status, 2) << Describe(recover);
        EXPECT_NE(recover.err.find("lies on the region"), std::string::npos) << Describe(recover);
        // Refused because the mount was followed to the image, not because it could not be.
        EXPECT_EQ(recover.err.find("cannot tell"), std::string::npos) << Describe(recover);
        const CliResult copy = RunCli(data.Path(), "image " + image + " " + ShellQuote(ntfs.MountPoint() / "copy.img"));
        EXPECT_EQ(copy.status, 2) << Describe(copy);
        EXPECT_EQ(copy.err.find("cannot tell"), std::string::npos) << Describe(copy);
        EXPECT_FALSE(fs::exists(rescued));
        EXPECT_FALSE(fs::exists(ntfs.MountPoint() / "copy.img"));
        ASSERT_TRUE(ntfs.Unmount());
    }

    // A loop device over the image, mounted by ntfs-3g ("fuseblk" on the loop device).
    LoopDevice loop(ntfs.ImagePath());
    if (!loop.Device().empty()) {
        const fs::path at = dir.Path() / "loopmnt";
        const ScopedMount mount("ntfs-3g " + loop.Device() + " " + ShellQuote(at), at);
        ASSERT_TRUE(mount.Mounted()) << mount.Why();
        for (const std::string& source : {loop.Device(), ntfs.ImagePath().string()}) {
            const CliResult r = RunCli(data.Path(), "recover " + ShellQuote(source) + " --to " + ShellQuote(at / "rescued"));
            EXPECT_EQ(r.status, 2) << source << "\n" << Describe(r);
            EXPECT_NE(r.err.find("lies on the region"), std::string::npos) << source << "\n" << Describe(r);
        }
        EXPECT_FALSE(fs::exists(at / "rescued"));
    }

    // Nothing was written onto the volume: its deleted files are still all there, byte for byte.
    const fs::path out = dir.Path() / "out";
    const CliResult recover = RunCli(data.Path(), "recover " + image + " --fresh --to " + ShellQuote(out));
    ASSERT_EQ(recover.status, 0) << Describe(recover);
    const auto got = Values(HashTree(out));
    for (const auto& hash : deleted) EXPECT_EQ(got.count(hash), 1u) << Describe(recover);
}

// ---------------------------------------------------------------------------------------------------
// Writing outside the destination

class CliSafetyFat : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        s_card = FatCard{};
        s_skip.clear();
        if (!HaveFatTools()) {
            s_skip = "needs dosfstools and mtools";
            return;
        }
        std::string log;
        if (!MakeFatCard(s_dir->Path(), "card.img", 40, 7, s_card, log)) s_skip = "building the image failed:\n" + log;
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    }

    // Every deleted file is in `out` exactly `times` times, byte for byte.
    static void ExpectEachRecovered(const fs::path& out, size_t times) {
        const auto got = Values(HashTree(out));
        for (size_t i = 0; i < s_card.hashes.size(); ++i) {
            EXPECT_EQ(got.count(s_card.hashes[i]), times) << s_card.names[i];
        }
    }

    TempDir m_data;
    TempDir m_work;
    static inline std::unique_ptr<TempDir> s_dir;
    static inline std::string s_skip;
    static inline FatCard s_card;
};

// btrfs gives every subvolume a device number of its own that the mount table does not list, so the
// file system of a folder in a subvolume is found through the mount that holds its path.
TEST_F(CliSafetyFat, AFolderInABtrfsSubvolumeIsFollowedToItsDisk) {
    if (!IsRoot() || ToolPath("mkfs.btrfs").empty() || !HaveTool("btrfs")) GTEST_SKIP() << "needs root and btrfs-progs";
    const fs::path volume = m_work / "btrfs.img";
    WriteFileBytes(volume, {});
    fs::resize_file(volume, 200 << 20);
    ASSERT_EQ(test::Run(ToolPath("mkfs.btrfs") + " -q " + ShellQuote(volume) + " >/dev/null 2>&1"), 0);
    const fs::path top = m_work / "top";
    const ScopedMount topMount("mount -o loop " + ShellQuote(volume) + " " + ShellQuote(top), top);
    if (!topMount.Mounted()) GTEST_SKIP() << "btrfs cannot be mounted here: " << topMount.Why();
    ASSERT_EQ(test::Run("btrfs subvolume create " + ShellQuote(top / "home") + " >/dev/null"), 0);
    const fs::path home = m_work / "home";
    const ScopedMount homeMount("mount -o loop,subvol=home " + ShellQuote(volume) + " " + ShellQuote(home), home);
    ASSERT_TRUE(homeMount.Mounted()) << homeMount.Why();
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);

    // Another disk: the card's files are recovered into the subvolume.
    const fs::path out = home / "rescued";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(s_dir->Path() / "card.img") + " --quick --to " + ShellQuote(out));
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectEachRecovered(out, 1);

    // The volume's own image: refused, because the subvolume was followed to the loop device and its file.
    const CliResult own = RunCli(m_data.Path(), "recover " + ShellQuote(volume) + " --to " + ShellQuote(home / "own"));
    EXPECT_EQ(own.status, 2) << Describe(own);
    EXPECT_NE(own.err.find("lies on the region"), std::string::npos) << Describe(own);
    EXPECT_EQ(own.err.find("cannot tell"), std::string::npos) << Describe(own);
    EXPECT_FALSE(fs::exists(home / "own"));
}

TEST_F(CliSafetyFat, LinksPlantedInTheDestinationAreNeverFollowed) {
    const fs::path elsewhere = m_work / "elsewhere";
    fs::create_directories(elsewhere);
    WriteFileBytes(elsewhere / "victim", {'k', 'e', 'e', 'p'});
    const CliResult list = RunCli(m_data.Path(), "list " + ShellQuote(s_card.image) + " --json");
    ASSERT_EQ(list.status, 0) << Describe(list);
    const std::set<std::string> names = ListedNames(list);
    ASSERT_EQ(names.size(), s_card.names.size()) << Describe(list);

    // A category folder that is a link: its files fail, with the reason, and nothing goes through it.
    const fs::path linked = m_work / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(elsewhere, linked / "photo");
    const CliResult refused = RunCli(m_data.Path(), "recover " + ShellQuote(s_card.image) + " --to " + ShellQuote(linked));
    EXPECT_EQ(refused.status, 1) << Describe(refused);
    EXPECT_EQ(Counts(refused), std::make_pair(0L, static_cast<long>(names.size()))) << Describe(refused);
    EXPECT_NE(refused.out.find("links in the destination are never followed"), std::string::npos) << Describe(refused);

    // A link at the very name a file gets: the file takes the next number and the link stays as it was.
    const fs::path dest = m_work / "dest";
    fs::create_directories(dest / "photo");
    const std::string first = *names.begin();
    fs::create_symlink(elsewhere / "victim", dest / "photo" / first);
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(s_card.image) + " --to " + ShellQuote(dest));
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Counts(r), std::make_pair(static_cast<long>(names.size()), 0L)) << Describe(r);
    ExpectEachRecovered(dest, 1);
    EXPECT_TRUE(fs::is_symlink(dest / "photo" / first));
    EXPECT_TRUE(fs::is_regular_file(dest / "photo" / (first.substr(0, first.size() - 4) + "(1)" + first.substr(first.size() - 4))));

    // An image file named by a link: the copy is refused, not written over what the link names.
    fs::create_symlink(elsewhere / "victim", m_work / "copy.img");
    const CliResult image = RunCli(m_data.Path(), "image " + ShellQuote(s_card.image) + " " + ShellQuote(m_work / "copy.img"));
    EXPECT_EQ(image.status, 2) << Describe(image);

    EXPECT_EQ(ReadFileBytes(elsewhere / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(HashTree(elsewhere).size(), 1u) << "a file was written outside the destination";
}

// A link swapped in at the names recovery is about to create, over and over while it runs: the old
// check-then-open let one through now and then and truncated whatever it pointed at. A few rounds make
// that likely; the sound open never follows one.
TEST_F(CliSafetyFat, ALinkSwappedInWhileRecoveryRunsIsNeverFollowed) {
    const fs::path elsewhere = m_work / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<uint8_t> victim = RandomBytes(4096, 99);
    WriteFileBytes(elsewhere / "victim", victim);
    const std::string victimPath = (elsewhere / "victim").string();
    // Scan first, so the race covers the recovery alone.
    const CliResult list = RunCli(m_data.Path(), "list " + ShellQuote(s_card.image) + " --json");
    ASSERT_EQ(list.status, 0) << Describe(list);
    const std::set<std::string> names = ListedNames(list);
    ASSERT_FALSE(names.empty());

    for (int round = 0; round < 8; ++round) {
        const fs::path dest = m_work / ("dest" + std::to_string(round));
        fs::create_directories(dest / "photo");
        std::vector<std::string> targets;
        for (const auto& name : names) targets.push_back((dest / "photo" / name).string());
        std::atomic<bool> stop{false};
        std::thread planter([&] {
            // Each link is there half of the time, so it can be absent when the name is checked and
            // there when the file is opened. Only links this thread made are removed.
            std::vector<bool> planted(targets.size(), false);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                for (size_t i = 0; i < targets.size(); ++i) planted[i] = ::symlink(victimPath.c_str(), targets[i].c_str()) == 0;
                for (size_t i = 0; i < targets.size(); ++i) {
                    if (planted[i]) ::unlink(targets[i].c_str());
                }
            }
        });
        const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(s_card.image) + " --to " + ShellQuote(dest));
        stop = true;
        planter.join();
        ASSERT_EQ(ReadFileBytes(elsewhere / "victim"), victim) << "round " << round << ": recovery wrote through a link\n"
                                                               << Describe(r);
        ASSERT_EQ(HashTree(elsewhere).size(), 1u) << "a file was written outside the destination";
        ASSERT_EQ(r.status, 0) << Describe(r);
        ExpectEachRecovered(dest, 1);
    }
}

// Two recoveries into one folder at the same time: each file of each comes out whole under a name of
// its own; none overwrites the other's.
TEST_F(CliSafetyFat, TwoRecoveriesIntoOneFolderKeepEveryFile) {
    ASSERT_EQ(RunCli(m_data.Path(), "scan " + ShellQuote(s_card.image)).status, 0);
    const fs::path dest = m_work / "dest";
    const std::string args = "recover " + ShellQuote(s_card.image) + " --to " + ShellQuote(dest);
    auto first = std::async(std::launch::async, [&] { return RunCli(m_data.Path(), args); });
    auto second = std::async(std::launch::async, [&] { return RunCli(m_data.Path(), args); });
    const CliResult a = first.get();
    const CliResult b = second.get();
    ASSERT_EQ(a.status, 0) << Describe(a);
    ASSERT_EQ(b.status, 0) << Describe(b);
    EXPECT_EQ(HashTree(dest).size(), 2 * s_card.names.size());
    ExpectEachRecovered(dest, 2);
}

// ---------------------------------------------------------------------------------------------------
// Unbounded output

// Crafted entries that claim far more than their volume: an NTFS file of 1 TiB made of one sparse run on
// a 16 MiB volume, and a FAT entry of size 0xFFFFFFFF on a 16 MiB volume whose image file was extended
// (sparse) to 5 GiB. The program runs with a 256 MiB file-size limit, so the old behaviour (zeros until
// the destination is full) ends it with SIGXFSZ.
TEST(CliSafety, FileSizesAreBoundedByTheVolume) {
    TempDir dir;
    TempDir data;
    constexpr uint64_t kVolumeBytes = 16 << 20;

    SyntheticNtfs ntfs(kVolumeBytes / 512, 8, 64);
    const std::vector<uint8_t> normal = PatternBytes(10000, 3);
    ntfs.AddFile(kRootRecord, u"normal.bin", normal, false);
    const uint64_t tib = uint64_t{1} << 40;
    ntfs.SetRecord(ntfs.NextRecord(), 0,
                   {FileNameAttribute(kRootRecord, u"huge.bin", 1, tib),
                    NonResidentAttribute(0x80, {{tib / ntfs.ClusterBytes(), -1}}, tib, tib)});
    const fs::path ntfsImage = dir.Path() / "sparse.ntfs";
    ntfs.WriteImage(ntfsImage);

    fs::path fatImage;
    std::string fatNormalHash;
    if (HaveFatTools()) {
        std::string log;
        FatCard card;
        ASSERT_TRUE(MakeFatCard(dir.Path(), "big.fat", 2, 11, card, log)) << log;
        // The first deleted entry's size field (offset 28 of the 32-byte entry) becomes 0xFFFFFFFF.
        std::vector<uint8_t> bytes = ReadFileBytes(card.image);
        const std::string shortName = "11_0   JPG";  // "P11_0   JPG" with its first byte replaced by 0xE5
        const auto at = std::search(bytes.begin(), bytes.end(), shortName.begin(), shortName.end());
        ASSERT_NE(at, bytes.end());
        const size_t entry = static_cast<size_t>(at - bytes.begin()) - 1;
        ASSERT_EQ(bytes[entry], 0xE5);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(entry + 28), 4, uint8_t{0xFF});
        WriteFileBytes(card.image, bytes);
        ASSERT_EQ(::truncate(card.image.c_str(), static_cast<off_t>(5ULL << 30)), 0);
        fatImage = card.image;
        fatNormalHash = card.hashes[1];
    }

    struct Case {
        fs::path image;
        std::string huge;        // the recovered name of the oversized file ends so
        std::string normalHash;  // a file beside it that must come out whole
    };
    const Case cases[] = {
        {ntfsImage, "huge.bin", Sha256OfBytes(normal)},
        {fatImage, "11_0.jpg", fatNormalHash},
    };
    for (const auto& c : cases) {
        if (c.image.empty()) continue;  // no FAT tools
        const fs::path out = dir.Path() / ("out-" + c.image.filename().string());
        const CliResult r = RunCli(data.Path(), "recover " + ShellQuote(c.image) + " --to " + ShellQuote(out), "", "", "ulimit -f 262144");
        EXPECT_EQ(r.status, 1) << c.image << "\n" << Describe(r);
        EXPECT_EQ(Counts(r).second, 1L) << Describe(r);
        EXPECT_NE(r.out.find(c.huge + ": its recorded size"), std::string::npos) << Describe(r);
        EXPECT_NE(r.out.find("more than its volume holds"), std::string::npos) << Describe(r);
        uint64_t hugeBytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_LE(entry.file_size(), kVolumeBytes) << entry.path();
            const std::string name = entry.path().filename().string();
            if (name.size() >= c.huge.size() && name.compare(name.size() - c.huge.size(), c.huge.size(), c.huge) == 0) {
                struct stat st {};
                ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
                hugeBytes = static_cast<uint64_t>(st.st_blocks) * 512;
            }
        }
        // The sparse run is a hole in the copy, not megabytes of zeros.
        if (c.image == ntfsImage) {
            EXPECT_LT(hugeBytes, uint64_t{1} << 20);
        }
        EXPECT_EQ(Values(HashTree(out)).count(c.normalHash), 1u) << Describe(r);
    }
}

// ---------------------------------------------------------------------------------------------------
// Scan logs that do not describe what is in the drive

// The same path, the same size and time, another card: its own files are recovered, never the old
// card's names filled with the new card's bytes.
TEST(CliSafety, ASwappedCardUnderOnePathIsScannedAfresh) {
    if (!HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
    TempDir dir;
    TempDir data;
    std::string log;
    FatCard first, second;
    ASSERT_TRUE(MakeFatCard(dir.Path(), "first.img", 3, 21, first, log)) << log;
    ASSERT_TRUE(MakeFatCard(dir.Path(), "second.img", 4, 22, second, log)) << log;
    const fs::path slot = dir.Path() / "slot.img";

    // The card in the slot is an image file that keeps its size and time; with root, also a loop device
    // that gets the other file behind it.
    fs::copy_file(first.image, slot);
    struct stat st {};
    ASSERT_EQ(::stat(slot.c_str(), &st), 0);
    ASSERT_EQ(RunCli(data.Path(), "scan " + ShellQuote(slot)).status, 0);
    fs::copy_file(second.image, slot, fs::copy_options::overwrite_existing);
    KeepTimes(slot, st);
    const fs::path out = dir.Path() / "out";
    const CliResult r = RunCli(data.Path(), "recover " + ShellQuote(slot) + " --to " + ShellQuote(out));
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err.find("Using the last scan"), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("does not hold what it held"), std::string::npos) << Describe(r);
    const auto got = Values(HashTree(out));
    EXPECT_EQ(got.size(), second.hashes.size()) << Describe(r);
    for (const auto& hash : second.hashes) EXPECT_EQ(got.count(hash), 1u) << Describe(r);

    LoopDevice loop(first.image);
    if (loop.Device().empty()) GTEST_SKIP() << "the loop-device half needs root and a free loop device";
    ASSERT_EQ(RunCli(data.Path(), "scan " + loop.Device()).status, 0);
    // The other card in the same slot: the same device node now reads the second image.
    ASSERT_EQ(test::Run("losetup -d " + loop.Device() + " && for i in 1 2 3 4 5 6 7 8 9 10; do losetup " + loop.Device() +
                        " " + ShellQuote(second.image) + " 2>/dev/null && exit 0; sleep 0.2; done; exit 1"),
              0);
    const fs::path loopOut = dir.Path() / "loop-out";
    const CliResult swapped = RunCli(data.Path(), "recover " + loop.Device() + " --to " + ShellQuote(loopOut));
    ASSERT_EQ(swapped.status, 0) << Describe(swapped);
    EXPECT_NE(swapped.err.find("does not hold what it held"), std::string::npos) << Describe(swapped);
    const auto fromLoop = Values(HashTree(loopOut));
    EXPECT_EQ(fromLoop.size(), second.hashes.size()) << Describe(swapped);
    for (const auto& hash : second.hashes) EXPECT_EQ(fromLoop.count(hash), 1u) << Describe(swapped);
}

// Scans of three images started together: each later list reloads the scan of its own image.
TEST(CliSafety, ConcurrentScansEachKeepTheirOwnLog) {
    if (!HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
    TempDir dir;
    TempDir data;
    std::string log;
    std::vector<FatCard> cards(3);
    for (size_t i = 0; i < cards.size(); ++i) {
        ASSERT_TRUE(MakeFatCard(dir.Path(), "card" + std::to_string(i) + ".img", 2 + static_cast<int>(i),
                                30 + static_cast<uint32_t>(i), cards[i], log))
            << log;
    }
    std::vector<std::future<CliResult>> scans;
    for (const auto& card : cards) {
        scans.push_back(std::async(std::launch::async, [&] { return RunCli(data.Path(), "scan " + ShellQuote(card.image)); }));
    }
    for (auto& scan : scans) {
        const CliResult r = scan.get();
        ASSERT_EQ(r.status, 0) << Describe(r);
    }
    for (const auto& card : cards) {
        const CliResult list = RunCli(data.Path(), "list " + ShellQuote(card.image) + " --json");
        ASSERT_EQ(list.status, 0) << Describe(list);
        EXPECT_NE(list.err.find("Using the last scan"), std::string::npos) << Describe(list);
        // Deleted 8.3 entries lose their first letter; the rest of each name is this card's.
        std::set<std::string> expected;
        for (const auto& name : card.names) expected.insert(Lower(name.substr(1)));
        std::set<std::string> listed;
        for (const auto& name : ListedNames(list)) listed.insert(name.substr(1));
        EXPECT_EQ(listed, expected) << Describe(list);
    }
}

// A quick scan stopped by Ctrl-C is reused only with a word of warning; a finished scan replaces it.
TEST(CliSafety, AnInterruptedScanIsReusedWithAWarning) {
    if (!HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools";
    TempDir dir;
    TempDir data;
    std::string log;
    FatCard card;
    ASSERT_TRUE(MakeFatCard(dir.Path(), "card.img", 3, 41, card, log)) << log;
    const std::string image = ShellQuote(card.image);
    const CliResult stopped =
        RunCli(data.Path(), "scan " + image + " --quick", "", "QUILLMOOR_TEST_INTERRUPT_AFTER=2");
    ASSERT_EQ(stopped.status, 130) << Describe(stopped);
    const CliResult list = RunCli(data.Path(), "list " + image + " --quick");
    EXPECT_EQ(list.status, 0) << Describe(list);
    EXPECT_TRUE(std::regex_search(list.err, std::regex(R"(from an interrupted scan: \d+ %)"))) << Describe(list);

    ASSERT_EQ(RunCli(data.Path(), "scan " + image + " --quick").status, 0);
    const CliResult again = RunCli(data.Path(), "list " + image + " --quick");
    EXPECT_NE(again.err.find("Using the last scan"), std::string::npos) << Describe(again);
    EXPECT_EQ(again.err.find("interrupted"), std::string::npos) << Describe(again);
}

// The drive was written to after its scan (as ntfs-3g does when the destination is on the source): a
// file whose record now holds less, or no file at all, fails in words and is never counted.
TEST(CliSafety, FilesChangedSinceTheScanFailInWords) {
    TempDir dir;
    TempDir data;
    const auto build = [](bool changed) {
        SyntheticNtfs volume(16384, 8, 64);
        volume.AddFile(kRootRecord, u"kept.bin", PatternBytes(9000, 5), false);
        const uint32_t shrunk = volume.AddResidentFile(
            kRootRecord, u"shrunk.txt", std::vector<uint8_t>(changed ? 10 : 300, 'x'), false);
        const uint32_t gone = volume.AddResidentFile(kRootRecord, u"gone.txt", std::vector<uint8_t>(200, 'y'), false);
        static_cast<void>(shrunk);
        if (changed) volume.WipeRecord(gone);
        return volume;
    };
    const fs::path image = dir.Path() / "drive.img";
    build(false).WriteImage(image);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    ASSERT_EQ(RunCli(data.Path(), "scan " + ShellQuote(image)).status, 0);
    // Same boot sector, same size and time: to the program this is the drive it scanned.
    build(true).WriteImage(image);
    KeepTimes(image, st);

    const fs::path out = dir.Path() / "out";
    const CliResult r = RunCli(data.Path(), "recover " + ShellQuote(image) + " --to " + ShellQuote(out));
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("Using the last scan"), std::string::npos) << Describe(r);
    EXPECT_EQ(Counts(r), std::make_pair(1L, 2L)) << Describe(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(shrunk\.txt: [a-z][^\n]*)"))) << Describe(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(gone\.txt: [a-z][^\n]*)"))) << Describe(r);
    EXPECT_EQ(r.out.find("Error -"), std::string::npos) << Describe(r);
    EXPECT_EQ(Values(HashTree(out)).count(Sha256OfBytes(PatternBytes(9000, 5))), 1u) << Describe(r);
}

}  // namespace
}  // namespace qm::test
