// quillmoor-cli end to end: the real program on images made by mkfs.fat + mtools, on Debian's NTFS
// forensics sample and on a partitioned image holding both; recovered files are compared by hash
// with the files that were deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = "/usr/share/forensics-samples";
const fs::path kOriginals = kSamples / "original-files";

// Whether python3's own JSON reader accepts `text` (not checked when python3 is missing).
::testing::AssertionResult IsValidJson(const std::string& text) {
    // Without python3 the check passes rather than fails, so a machine lacking the tool still runs
    // every other assertion of the calling test.
    if (!HaveTool("python3")) return ::testing::AssertionSuccess();
    TempDir dir;
    // The text goes through a file instead of the command line, so nothing in the JSON needs shell
    // quoting and it reaches the parser byte for byte.
    WriteFileBytes(dir / "out.json", std::vector<uint8_t>(text.begin(), text.end()));
    std::string errors;
    // The redirections are in order: stderr goes to the captured output first and stdout is then
    // discarded. So `errors` holds only the parser's complaint, and exit status 0 alone means the
    // text parsed.
    if (Run("python3 -m json.tool " + ShellQuote((dir / "out.json").string()) + " 2>&1 >/dev/null", &errors) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not valid JSON (" << errors << "):\n" << text;
}

// Keeps only the distinct values of a map. Callers pass HashTree results (relative path to hash)
// to ask whether a hash was written anywhere, whatever name it got.
std::set<std::string> Values(const std::map<std::string, std::string>& map) {
    std::set<std::string> values;
    for (const auto& [key, value] : map) values.insert(value);
    return values;
}

// The first `count` bytes of a file (all of it when shorter), read in one piece.
std::vector<uint8_t> ReadRange(const fs::path& path, uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    // The buffer is sized to the smaller of `count` and the file's size, so passing UINT64_MAX
    // reads a whole file without over-allocating.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(count, fs::file_size(path))));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Trimmed to what was actually read, so a read that stops early returns fewer bytes instead of
    // trailing zeros.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// One file a recovery must produce. `name` only labels failures; `category` is the folder it must
// land in, empty meaning any folder; `hash` is the SHA-256 of the source file, compared by content
// so renamed results still match.
struct Expected {
    std::string name;
    std::string category;
    std::string hash;
};

// Runs a shell line under `set -e`, so a chain of commands stops at the first failing one. On
// failure it appends the command and its output to `log` when one is given, and returns true only
// for exit status 0.
bool Sh(const std::string& command, std::string* log = nullptr) {
    std::string out;
    const int rc = Run("set -e; " + command, &out);
    if (rc != 0 && log != nullptr) *log += command + "\n" + out + "\n";
    return rc == 0;
}

// Images shared by every test of the binary, built once.
class CliImages : public ::testing::Test {
protected:
    // Builds fat32.img with deleted files, ntfs.img from the compressed sample, and part.img
    // holding both volumes, once for all tests. A failure never aborts: it sets s_skip, which
    // SetUp turns into a skip of every test. The expected-file lists filled here are what the
    // tests compare against.
    static void SetUpTestSuite() {
        // Created before the tool check so Image and TearDownTestSuite have a folder even when the
        // suite is skipped.
        s_dir = std::make_unique<TempDir>();
        if (!HaveTool("mkfs.fat") || !HaveTool("mcopy") || !HaveTool("mdeltree") || !HaveTool("sfdisk") ||
            !HaveTool("xz") || !HaveTool("convert") || !fs::exists(kSamples / "fs.ntfs.xz") ||
            !fs::exists(kOriginals / "pic2")) {
            s_skip = "needs dosfstools, mtools, fdisk, xz-utils, imagemagick and forensics-samples";
            return;
        }
        const fs::path d = s_dir->Path();
        const std::string fat = ShellQuote((d / "fat32.img").string());
        const std::string redJpg = ShellQuote((d / "red.jpg").string());
        const std::string blueJpg = ShellQuote((d / "blue.jpg").string());
        const std::string notes = ShellQuote((d / "notes.xyz").string());
        std::string log;
        // 48 MiB, 512-byte sectors and one sector per cluster. The label DELFAT is searched for
        // byte by byte later in DisksListsEveryRecordAsATableAndAsJson.
        bool ok = Sh("truncate -s 48M " + fat + " && mkfs.fat -F 32 -S 512 -s 1 -n DELFAT " + fat + " >/dev/null", &log);
        ok = ok && Sh("convert -size 40x30 xc:red " + redJpg + " && convert -size 40x30 xc:blue " + blueJpg, &log);
        // Random bytes have no recognisable format, so this file must land in "others".
        // ListsTheLastScanAsJsonWithoutScanningAgain picks its row out by the size 3000.
        ok = ok && Sh("head -c 3000 /dev/urandom > " + notes, &log);
        // keep holds a file that is never deleted; gone and its two subfolders are removed as a
        // whole by mdeltree below.
        ok = ok && Sh("mmd -i " + fat + " ::/keep ::/gone ::/gone/a ::/gone/b", &log);
        // The logo in keep stays live, and RecoversTheDeletedFilesOfAFat32Image checks that its
        // hash is absent from the recovered files.
        ok = ok && Sh("mcopy -i " + fat + " " + ShellQuote((kOriginals / "pic1/debian_logo.jpg").string()) + " ::/keep/", &log);
        // Each entry pairs a source file with the category folder recovery must put it in.
        const std::vector<std::pair<fs::path, std::string>> gone = {
            {kOriginals / "pic2/d-debian.jpg", "photo"},      {kOriginals / "audio2/deleted.mp3", "audio"},
            {kOriginals / "movie2/movie-hello.mp4", "video"}, {kOriginals / "text2/d-text.pdf", "document"},
            {d / "notes.xyz", "others"},
        };
        // Every entry is recorded even when `ok` is already false and its mcopy is skipped; in
        // that case the whole suite is skipped anyway.
        for (const auto& [file, category] : gone) {
            ok = ok && Sh("mcopy -i " + fat + " " + ShellQuote(file.string()) + " ::/gone/", &log);
            // The hash is taken from the host file, so the expectation does not depend on reading
            // anything back from the image.
            s_fatDeleted.push_back({file.filename().string(), category, Sha256OfFile(file)});
        }
        // Two deleted photos of the same name: the second one recovered is numbered.
        ok = ok && Sh("mcopy -i " + fat + " " + redJpg + " ::/gone/a/same.jpg", &log);
        // The second copy is written after the first, which is why the tests expect one of the two
        // results to be numbered with (1).
        ok = ok && Sh("mcopy -i " + fat + " " + blueJpg + " ::/gone/b/same.jpg", &log);
        s_fatDeleted.push_back({"same.jpg", "photo", Sha256OfFile(d / "red.jpg")});
        s_fatDeleted.push_back({"same.jpg", "photo", Sha256OfFile(d / "blue.jpg")});
        // Deleting the tree only marks the entries deleted; their data stays in free clusters, and
        // recovery reads it from there.
        ok = ok && Sh("mdeltree -i " + fat + " ::/gone", &log);

        const std::string ntfs = ShellQuote((d / "ntfs.img").string());
        // Decompresses to stdout, so the compressed sample itself is left untouched.
        ok = ok && Sh("xz -dc " + ShellQuote((kSamples / "fs.ntfs.xz").string()) + " > " + ntfs, &log);
        // Every file in these four folders is expected back from the NTFS sample. With an empty
        // category, only the hash is checked.
        for (const char* folder : {"pic2", "audio2", "movie2", "text2"}) {
            for (const auto& entry : fs::directory_iterator(kOriginals / folder)) {
                // The package's copy of this picture was replaced after the sample disk was made.
                if (entry.path().filename() == "d-debian.png") continue;
                // The empty category makes ExpectRecovered look for the hash anywhere under the
                // output, not in a particular folder.
                s_ntfsDeleted.push_back({entry.path().filename().string(), "", Sha256OfFile(entry.path())});
            }
        }

        // The sample is a disk with one partition; its NTFS volume alone goes into the partitioned image.
        std::string table;
        // sfdisk -d prints the table as text. Its exit status is ignored because the regex below
        // decides whether a partition was found.
        test::Run("sfdisk -d " + ntfs, &table);
        std::smatch m;
        // Takes the first "start=…, size=…" line: the partition's first sector and its length,
        // both in 512-byte sectors.
        if (!std::regex_search(table, m, std::regex(R"(start=\s*(\d+), size=\s*(\d+))"))) {
            s_skip = "cannot read the NTFS sample's partition table:\n" + table;
            return;
        }
        const std::string volume = ShellQuote((d / "ntfs-volume.img").string());
        // Cuts exactly that partition out. ntfs-volume.img becomes partition 2 of part.img, and
        // later tests compare partition copies and MFT offsets against it.
        ok = ok && Sh("dd if=" + ntfs + " of=" + volume + " bs=512 skip=" + m[1].str() + " count=" + m[2].str() +
                          " status=none",
                      &log);

        // MBR: FAT32 (type c) at 2048, NTFS (type 7) right after it, then 20000 sectors of nothing (more
        // than a cylinder, so the disk list shows them as a third, unallocated record).
        const uint64_t fatSectors = fs::file_size(d / "fat32.img") / 512;
        const uint64_t ntfsSectors = std::stoull(m[2].str());
        // NTFS follows the FAT volume directly. For example, 48 MiB is 98304 sectors, so NTFS
        // starts at 2048 + 98304 = 100352, the value the disks listing must report.
        s_ntfsStart = 2048 + fatSectors;
        // Total disk length in sectors: the 2048-sector lead-in, both volumes, and the
        // 20000-sector tail that stays unallocated.
        const uint64_t total = s_ntfsStart + ntfsSectors + 20000;
        const std::string part = ShellQuote((d / "part.img").string());
        // truncate makes the file at full length before the table and volumes are written into it.
        ok = ok && Sh("truncate -s " + std::to_string(total * 512) + " " + part, &log);
        // The doubled backslashes reach printf as \n, so sfdisk receives a three-line script: a
        // dos label, FAT32 (type c) and NTFS (type 7).
        ok = ok && Sh("printf 'label: dos\\nstart=2048, size=" + std::to_string(fatSectors) + ", type=c\\nstart=" +
                          std::to_string(s_ntfsStart) + ", size=" + std::to_string(ntfsSectors) +
                          ", type=7\\n' | sfdisk -q " + part,
                      &log);
        // conv=notrunc writes into the middle of part.img without cutting off what follows the
        // written range.
        ok = ok && Sh("dd if=" + fat + " of=" + part + " bs=512 seek=2048 conv=notrunc status=none", &log);
        ok = ok && Sh("dd if=" + volume + " of=" + part + " bs=512 seek=" + std::to_string(s_ntfsStart) +
                          " conv=notrunc status=none",
                      &log);
        // One skip message carries the log of every failed step, so a broken setup is explained in
        // each skipped test.
        if (!ok) s_skip = "building the images failed:\n" + log;
    }

    // Destroys the shared TempDir after the last test of the suite.
    static void TearDownTestSuite() { s_dir.reset(); }

    // Every test of the fixture skips with the setup's reason when the images could not be built.
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    }

    // Valid only after SetUpTestSuite has created s_dir.
    static fs::path Image(const char* name) { return s_dir->Path() / name; }

    // For each expected file it checks two things: its hash appears anywhere under `out`, and when
    // a category is set, somewhere under out/category. Extra files in `out` are not looked at, and
    // matching by hash lets renamed results, such as lost first letters or (1) suffixes, still
    // count.
    static void ExpectRecovered(const fs::path& out, const std::vector<Expected>& expected) {
        const std::set<std::string> got = Values(HashTree(out));
        for (const auto& e : expected) {
            EXPECT_TRUE(got.count(e.hash) != 0) << e.name << " was not recovered intact into " << out;
            if (!e.category.empty()) {
                bool inCategory = false;
                // Hashes the category folder again for each expected file and looks for a matching
                // hash.
                for (const auto& [path, hash] : HashTree(out / e.category)) inCategory = inCategory || hash == e.hash;
                EXPECT_TRUE(inCategory) << e.name << " is not in " << e.category << "/";
            }
        }
    }

    // A data home of its own for each test, passed to every RunCli call, so scan logs from one
    // test are never reused by another.
    ScopedDataHome m_data;
    // Scratch folder of the test, holding outputs, damaged copies and temporary images.
    TempDir m_work;

    // Shared by all tests and set only in SetUpTestSuite; the tests read them but never change
    // them.
    static inline std::unique_ptr<TempDir> s_dir;
    static inline std::string s_skip;
    static inline std::vector<Expected> s_fatDeleted;
    static inline std::vector<Expected> s_ntfsDeleted;
    // First sector of the NTFS partition in part.img; the disks listing and the cut-image test
    // compare against it.
    static inline uint64_t s_ntfsStart = 0;
};

TEST_F(CliImages, RecoversTheDeletedFilesOfAFat32Image) {
    const fs::path out = m_work / "out";
    // A full (not --quick) recovery of the whole FAT image into a folder that does not exist yet.
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    // With 5 listed files plus the two same.jpg copies, the summary must read "7 recovered, 0
    // failed".
    EXPECT_NE(r.out.find(std::to_string(s_fatDeleted.size()) + " recovered, 0 failed"), std::string::npos) << r.out;
    ExpectRecovered(out, s_fatDeleted);
    // The clash rule: the two deleted photos named same.jpg come back under one name (as the engine
    // reads a deleted short name), the second numbered before its extension.
    const auto tree = HashTree(out);
    const std::string red = Sha256OfFile(s_dir->Path() / "red.jpg");
    const std::string blue = Sha256OfFile(s_dir->Path() / "blue.jpg");
    std::string redPath, bluePath;
    // Finds where each of the two same-named photos was written, by its content hash.
    for (const auto& [path, hash] : tree) {
        if (hash == red) redPath = path;
        if (hash == blue) bluePath = path;
    }
    ASSERT_FALSE(redPath.empty() || bluePath.empty()) << Describe(r);
    // The numbered name is longer by "(1)", so the shorter path is the one written first,
    // whichever colour it holds.
    const std::string first = std::min(redPath, bluePath, [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    });
    const std::string second = first == redPath ? bluePath : redPath;
    // Guards the substr below, which strips the four-character ".jpg".
    ASSERT_GT(first.size(), 4u);
    // For example, first "photo/!ame.jpg" gives "photo/!ame" + "(1).jpg", which must be exactly
    // the other path.
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "(1).jpg") << Describe(r);
    // The file that was not deleted is not recovered.
    EXPECT_EQ(Values(tree).count(Sha256OfFile(kOriginals / "pic1/debian_logo.jpg")), 0u);

    // A second recovery into the same folder numbers every name again instead of overwriting.
    const CliResult again = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " +
                                                      ShellQuote(out.string()) + " --types video");
    // This run reuses the scan log written by the first recovery in the same data home, and
    // restricts output to the video category.
    ASSERT_EQ(again.status, 0) << Describe(again);
    EXPECT_NE(again.err.find("Using the last scan"), std::string::npos) << Describe(again);
    // movie-hello.mp4 keeps its long name.
    EXPECT_TRUE(fs::exists(out / "video" / "movie-hello(1).mp4")) << Describe(again);
    // The numbered copy has the same content as the first one.
    EXPECT_EQ(Sha256OfFile(out / "video" / "movie-hello(1).mp4"), Sha256OfFile(out / "video" / "movie-hello.mp4"));
}

TEST_F(CliImages, ListsTheLastScanAsJsonWithoutScanningAgain) {
    const std::string image = ShellQuote(Image("fat32.img").string());
    // A quick scan only, so every row listed later must carry the quick-fat origin.
    const CliResult scan = RunCli(m_data.Path(), "scan " + image + " --quick");
    ASSERT_EQ(scan.status, 0) << Describe(scan);
    // 3 photo counts d-debian.jpg and both same.jpg; the totals add up to s_fatDeleted's 7.
    EXPECT_NE(scan.out.find("Found " + std::to_string(s_fatDeleted.size()) + " files: 3 photo, 1 audio, 1 video, 1 document, 0 archive, 1 others"),
              std::string::npos)
        << Describe(scan);
    // The scan log folder lies under the test's own data home, which is what keeps tests apart.
    EXPECT_NE(scan.out.find("Scan log folder: " + (m_data.Path() / "ZelmoQuillmoor" / "ScanLog").string()),
              std::string::npos)
        << Describe(scan);
    // Progress goes to stderr so stdout stays parseable for --json.
    EXPECT_NE(scan.err.find("Scanning:"), std::string::npos) << "no progress on stderr\n" << Describe(scan);

    // Lists without scanning: the program must reload the log written by the scan above.
    const CliResult list = RunCli(m_data.Path(), "list " + image + " --json");
    ASSERT_EQ(list.status, 0) << Describe(list);
    EXPECT_TRUE(IsValidJson(list.out));
    EXPECT_NE(list.err.find("Using the last scan"), std::string::npos) << Describe(list);
    // Groups: 1 name, 2 path, 3 size, 4 modified, 5 created, 6 category, 7 origin, 8 intact, 9
    // firstByte. The spacing and field order are fixed, so a changed layout stops rows from
    // matching and shows up as a wrong count below.
    const std::regex row(
        R"re(\{"name": "([^"]*)", "path": "([^"]*)", "size": (\d+), "modified": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)?", )re"
        R"re("created": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)?", "category": "(\w+)", "origin": "([\w-]+)", "intact": (true|false), )re"
        R"re("region": "[^"]*", "firstByte": (\d+|null)\})re");
    // The mp3's exact byte size identifies its row, because its listed name has lost a letter.
    const std::string mp3Size = std::to_string(fs::file_size(kOriginals / "audio2/deleted.mp3"));
    std::multiset<std::string> names;
    for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), row); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        names.insert(m[1].str());
        EXPECT_EQ(m[7].str(), "quick-fat") << m[0];
        EXPECT_FALSE(m[4].str().empty()) << "FAT keeps a modification time: " << m[0];
        // A deleted short name comes back with its first letter lost ("!eleted.mp3"), so files are
        // told apart by size.
        if (m[3].str() == mp3Size) {
            EXPECT_EQ(m[6].str(), "audio") << m[0];
            EXPECT_NE(m[1].str().find("eleted.mp3"), std::string::npos) << m[0];
            // The deleted folder gone appears with its first letter lost as well, so its path
            // contains "one/".
            EXPECT_NE(m[2].str().find("one/"), std::string::npos) << "folder path: " << m[0];
        }
        if (m[3].str() == "3000") {
            EXPECT_EQ(m[6].str(), "others") << m[0];
        }
    }
    // A multiset, so the two same.jpg rows count twice and the total must equal all 7 deleted
    // files.
    EXPECT_EQ(names.size(), s_fatDeleted.size()) << list.out;
    EXPECT_EQ(names.count("movie-hello.mp4"), 1u) << list.out;
    EXPECT_EQ(list.out.front(), '[');

    // The table has the same fields, one file a line.
    const CliResult table = RunCli(m_data.Path(), "list " + image);
    ASSERT_EQ(table.status, 0) << Describe(table);
    const std::string iso = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
    // The table header names the same fields as the JSON, in this order.
    EXPECT_TRUE(std::regex_search(table.out, std::regex("SIZE +MODIFIED +CREATED +CATEGORY +ORIGIN +INTACT +PATH\n")))
        << table.out;
    // The mp3 row: size in KB, both timestamps, audio, quick-fat, intact "yes", then a path inside
    // the deleted folder.
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\n[0-9.]+ KB +" + iso + " +" + iso +
                                                        " +audio +quick-fat +yes +[^\n]*one/[^\n]*eleted\\.mp3\n")))
        << table.out;

    // Filters: category words and extensions.
    const CliResult audio = RunCli(m_data.Path(), "list " + image + " --json --types audio,document --ext MP3");
    ASSERT_EQ(audio.status, 0) << Describe(audio);
    // Type words combine with extensions: of audio or document files, only the mp3 matches --ext
    // MP3, which is given in upper case.
    EXPECT_NE(audio.out.find("\"size\": " + mp3Size + ","), std::string::npos) << audio.out;
    // Searching again after the first "quick-fat" must fail, which leaves exactly one row.
    EXPECT_EQ(audio.out.find("quick-fat", audio.out.find("quick-fat") + 1), std::string::npos) << "one file: " << audio.out;
    EXPECT_EQ(audio.out.find("d-text.pdf"), std::string::npos) << audio.out;
    // archive is a known category with no files in this image.
    const CliResult none = RunCli(m_data.Path(), "list " + image + " --json --types archive");
    ASSERT_EQ(none.status, 0) << Describe(none);
    // An empty result is still a valid JSON array, followed by a newline.
    EXPECT_EQ(none.out, "[]\n");
}

TEST_F(CliImages, FailedFilesAreListedAndTheRestContinues) {
    // A file where the video folder should be: the video cannot be written, everything else is.
    const fs::path out = m_work / "out";
    fs::create_directories(out);
    // A plain file named "video" takes the place of the category folder, so writing the video
    // fails.
    WriteFileBytes(out / "video", {'x'});
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " + ShellQuote(out.string()));
    // Exit status 1 marks a recovery where some files failed and the rest were written.
    ASSERT_EQ(r.status, 1) << Describe(r);
    // One fewer than the 7 deleted files is recovered, and the one failure is counted.
    EXPECT_NE(r.out.find(std::to_string(s_fatDeleted.size() - 1) + " recovered, 1 failed"), std::string::npos) << Describe(r);
    // The failed file is named on its own two-space-indented line as the full destination path and
    // a colon.
    EXPECT_NE(r.out.find("  " + (out / "video" / "movie-hello.mp4").string() + ": "), std::string::npos) << Describe(r);
    std::vector<Expected> rest;
    for (const auto& e : s_fatDeleted) {
        // The video is the only entry in the video category, so every other file must still be
        // written.
        if (e.category != "video") rest.push_back(e);
    }
    ExpectRecovered(out, rest);
    // The file that was in the way is left exactly as it was.
    EXPECT_EQ(ReadFileBytes(out / "video"), std::vector<uint8_t>{'x'});
}

TEST_F(CliImages, RecoversOnlyTheChosenTypes) {
    const fs::path out = m_work / "out";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " +
                                                  ShellQuote(out.string()) + " --types photo --ext jpg --fresh");
    // --fresh makes this run scan anew instead of reusing a log, so the filters act on a new scan.
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto tree = HashTree(out);
    // Photos that are also .jpg: d-debian.jpg and the two same.jpg, nothing else.
    EXPECT_EQ(tree.size(), 3u) << Describe(r);
    // rfind with position 0 tests for the "photo/" prefix.
    for (const auto& [path, hash] : tree) EXPECT_EQ(path.rfind("photo/", 0), 0u) << path;
}

TEST_F(CliImages, RecoversTheDeletedFilesOfTheNtfsSample) {
    const fs::path out = m_work / "out";
    // Full recovery of the NTFS sample; the expected list carries no categories, so only hashes
    // are checked first.
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image("ntfs.img").string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectRecovered(out, s_ntfsDeleted);
    // Names read from NTFS records are kept whole, unlike deleted FAT short names.
    EXPECT_TRUE(fs::exists(out / "video" / "movie-hello.avi")) << Describe(r);
    EXPECT_TRUE(fs::exists(out / "audio" / "deleted.wav")) << Describe(r);

    // The jpg filter is applied to a list reusing the recovery's scan.
    const CliResult list = RunCli(m_data.Path(), "list " + ShellQuote(Image("ntfs.img").string()) + " --json --ext jpg");
    ASSERT_EQ(list.status, 0) << Describe(list);
    EXPECT_NE(list.out.find("\"origin\": \"quick-ntfs\""), std::string::npos) << list.out;
    // A picture whose full name, read from the NTFS records, appears in the listing.
    EXPECT_NE(list.out.find("\"name\": \"IMG_20200608_111614.jpg\""), std::string::npos) << list.out;
}

TEST_F(CliImages, APartitionedImageIsADisk) {
    const std::string part = Image("part.img").string();
    const fs::path all = m_work / "all";
    // The whole disk image is recovered, which covers all three records.
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(part) + " --to " + ShellQuote(all.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectRecovered(all, s_fatDeleted);
    // Files from both volumes arrive in the same destination folder.
    ExpectRecovered(all, s_ntfsDeleted);
    // The deep scan sweeps the unallocated record too; the quick scan names it and leaves it out.
    EXPECT_EQ(r.err.find("no NTFS or FAT"), std::string::npos) << Describe(r);
    const CliResult gap = RunCli(m_data.Path(), "scan " + ShellQuote(part) + " --partition 3 --quick");
    // A quick scan of only the unallocated third record has nothing to read, so it exits 2 with
    // that message.
    EXPECT_EQ(gap.status, 2) << Describe(gap);
    EXPECT_NE(gap.err.find("no NTFS or FAT"), std::string::npos) << Describe(gap);
    const CliResult sweptGap = RunCli(m_data.Path(), "scan " + ShellQuote(part) + " --partition 3");
    // Without --quick the same record is swept and the scan succeeds.
    EXPECT_EQ(sweptGap.status, 0) << Describe(sweptGap);

    // --partition picks one record; disk:N:K names the same record through the disk table.
    const CliResult first = RunCli(m_data.Path(), "list " + ShellQuote(part) + " --partition 1 --json");
    ASSERT_EQ(first.status, 0) << Describe(first);
    // Record 1 is the FAT volume, so only quick-fat rows may appear.
    EXPECT_NE(first.out.find("quick-fat"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("quick-ntfs"), std::string::npos) << first.out;

    // The third argument names the image files the program sees as its disks; here part.img is
    // disk 0.
    const CliResult disks = RunCli(m_data.Path(), "disks --json", part);
    ASSERT_EQ(disks.status, 0) << Describe(disks);
    // Lazy .*? keeps each match within one record: its disk:0:N source, first sector and file
    // system word. This relies on that field order.
    const std::regex record(R"re("source": "(disk:0:\d+)".*?"firstSector": (\d+).*?"fileSystem": "(\w*)")re");
    // Used only as a holder that is either empty or has one "ntfs" entry.
    std::map<std::string, std::string> ntfsSource;
    for (auto it = std::sregex_iterator(disks.out.begin(), disks.out.end(), record); it != std::sregex_iterator(); ++it) {
        if ((*it)[3].str() == "NTFS") {
            // The NTFS record must start where setup placed it.
            EXPECT_EQ((*it)[2].str(), std::to_string(s_ntfsStart));
            ntfsSource["ntfs"] = (*it)[1].str();
        }
    }
    ASSERT_EQ(ntfsSource.count("ntfs"), 1u) << disks.out;
    EXPECT_NE(disks.out.find("\"fileSystem\": \"FAT32\""), std::string::npos) << disks.out;

    // Lists record 2 by its disk-table name instead of by file and --partition.
    const CliResult second = RunCli(m_data.Path(), "list " + ntfsSource["ntfs"] + " --json", part);
    ASSERT_EQ(second.status, 0) << Describe(second);
    EXPECT_NE(second.out.find("quick-ntfs"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("quick-fat"), std::string::npos) << second.out;
    // The records of disk:0 were scanned by the first command under the image's own name; a disk
    // table entry for the same file is the same source, so its scan is reused.
    EXPECT_NE(second.err.find("Using the last scan"), std::string::npos) << Describe(second);
}

TEST_F(CliImages, SourcesStartingAtTheSameSectorKeepTheirOwnScans) {
    // Both regions start at sector 2048, so their quick scans name their logs alike within a minute.
    const std::string ntfs = ShellQuote(Image("ntfs.img").string());
    // Partition 1 of part.img starts at sector 2048, as the NTFS volume inside ntfs.img does, so
    // both regions share a start sector.
    const std::string fat = ShellQuote(Image("part.img").string()) + " --partition 1";
    ASSERT_EQ(RunCli(m_data.Path(), "scan " + ntfs).status, 0);
    // The second scan runs right after the first, in the same data home.
    ASSERT_EQ(RunCli(m_data.Path(), "scan " + fat).status, 0);
    const CliResult ntfsList = RunCli(m_data.Path(), "list --json " + ntfs);
    ASSERT_EQ(ntfsList.status, 0) << Describe(ntfsList);
    EXPECT_NE(ntfsList.err.find("Using the last scan"), std::string::npos) << Describe(ntfsList);
    // The NTFS listing must not have picked up the FAT scan's log.
    EXPECT_EQ(ntfsList.out.find("quick-fat"), std::string::npos) << ntfsList.out;
    const CliResult fatList = RunCli(m_data.Path(), "list --json " + fat);
    ASSERT_EQ(fatList.status, 0) << Describe(fatList);
    EXPECT_NE(fatList.err.find("Using the last scan"), std::string::npos) << Describe(fatList);
    EXPECT_EQ(fatList.out.find("quick-ntfs"), std::string::npos) << fatList.out;
    // Each log holds one scan: no file is listed twice.
    auto rows = [](const std::string& text) {
        // Counts occurrences of the "name" key, one per listed file.
        size_t n = 0;
        for (size_t at = text.find("\"name\""); at != std::string::npos; at = text.find("\"name\"", at + 1)) ++n;
        return n;
    };
    // Exactly the 7 deleted files: a mixed or doubled log would give more.
    EXPECT_EQ(rows(fatList.out), s_fatDeleted.size());
    // A fresh scan replaces the region's log rather than adding to it.
    ASSERT_EQ(RunCli(m_data.Path(), "scan " + fat).status, 0);
    // After a second full scan of the same region the count is still 7.
    EXPECT_EQ(rows(RunCli(m_data.Path(), "list --json " + fat).out), s_fatDeleted.size());
}

TEST_F(CliImages, ImagesAWholeImageAndOnePartition) {
    const std::string part = Image("part.img").string();
    const fs::path copy = m_work / "copy.img";
    const CliResult whole = RunCli(m_data.Path(), "image " + ShellQuote(part) + " " + ShellQuote(copy.string()));
    ASSERT_EQ(whole.status, 0) << Describe(whole);
    // A whole-image copy must be byte-identical to the source.
    EXPECT_EQ(Sha256OfFile(copy), Sha256OfFile(part));

    // The parent folder "sub" does not exist yet; the image command must create it.
    const fs::path ntfsCopy = m_work / "sub" / "ntfs-copy.img";
    const CliResult one = RunCli(m_data.Path(), "image " + ShellQuote(part) + " --partition 2 " + ShellQuote(ntfsCopy.string()));
    ASSERT_EQ(one.status, 0) << Describe(one);
    // The copy of partition 2 equals the volume that setup cut from the sample.
    EXPECT_EQ(Sha256OfFile(ntfsCopy), Sha256OfFile(Image("ntfs-volume.img")));

    // The copy of a partition is scanned like the partition.
    const fs::path out = m_work / "out";
    // The copied partition is a standalone file; recovery must find the NTFS volume in it.
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(ntfsCopy.string()) + " --to " + ShellQuote(out.string()) +
                                                  " --types audio");
    // Four audio files are expected; ogg counts as audio even for the movie sample.
    ASSERT_EQ(r.status, 0) << Describe(r);
    // deleted.mp3, .ogg, .wav and movie-hello.ogg (ogg is on the audio list).
    EXPECT_EQ(HashTree(out / "audio").size(), 4u) << Describe(r);
}


TEST_F(CliImages, CtrlCKeepsWhatWasFound) {
    const std::string image = ShellQuote(Image("ntfs.img").string());
    // The test variable stops the scan after its second progress report, as a Ctrl-C would.
    const CliResult scan = RunCli(m_data.Path(), "scan " + image + " --quick", "", "QUILLMOOR_TEST_INTERRUPT_AFTER=2");
    // 130 is 128 plus the signal number 2, the shell convention for an interrupt.
    ASSERT_EQ(scan.status, 130) << Describe(scan);
    EXPECT_NE(scan.err.find("Stopping"), std::string::npos) << Describe(scan);
    EXPECT_NE(scan.out.find("stopped by Ctrl-C"), std::string::npos) << Describe(scan);
    // The stopped quick scan's log is the last quick scan of the image: list reloads it.
    const CliResult list = RunCli(m_data.Path(), "list " + image + " --quick");
    // A stopped quick scan still leaves a usable log.
    EXPECT_EQ(list.status, 0) << Describe(list);
    EXPECT_NE(list.err.find("Using the last scan"), std::string::npos) << Describe(list);

    const fs::path out = m_work / "out";
    // A fresh, uninterrupted full recovery gives the reference set of whole files.
    const CliResult recover = RunCli(m_data.Path(), "recover " + image + " --fresh --to " + ShellQuote(out.string()));
    ASSERT_EQ(recover.status, 0) << Describe(recover);
    // A second recovery, stopped at its third progress report, reuses that scan and stops part way.
    const CliResult stopped = RunCli(m_data.Path(), "recover " + image + " --to " + ShellQuote((m_work / "half").string()),
                                     "", "QUILLMOOR_TEST_INTERRUPT_AFTER=3");
    // The second recovery stops with the interrupt status.
    EXPECT_EQ(stopped.status, 130) << Describe(stopped);
    EXPECT_NE(stopped.out.find("Stopped by Ctrl-C"), std::string::npos) << Describe(stopped);
    // Fewer files than the uninterrupted run is what shows the stop really came part way.
    EXPECT_LT(HashTree(m_work / "half").size(), HashTree(out).size());
    // A file cut off by the stop is named as incomplete; every other file there is whole, and the
    // summary counts only those.
    const std::set<std::string> whole = Values(HashTree(out));
    std::set<std::string> incomplete;
    // Captures the path of each file that the stop cut short.
    const std::regex cut("  ([^\n]*): stopped by Ctrl-C part way; this file is incomplete\n");
    for (auto it = std::sregex_iterator(stopped.out.begin(), stopped.out.end(), cut); it != std::sregex_iterator(); ++it) {
        // Made relative to "half" so it matches HashTree's path keys.
        incomplete.insert(fs::relative((*it)[1].str(), m_work / "half").string());
    }
    size_t intact = 0;
    for (const auto& [path, hash] : HashTree(m_work / "half")) {
        // Cut files are allowed to differ and are skipped.
        if (incomplete.count(path) != 0) continue;
        // Any file written but not named as incomplete must equal one of the reference recovery's
        // files.
        EXPECT_EQ(whole.count(hash), 1u) << path << " is cut short but not named as incomplete\n" << Describe(stopped);
        ++intact;
    }
    std::smatch counts;
    // The summary's recovered count must equal the whole files only.
    ASSERT_TRUE(std::regex_search(stopped.out, counts, std::regex(R"((\d+) recovered, (\d+) failed)"))) << Describe(stopped);
    EXPECT_EQ(std::stoul(counts[1].str()), intact) << Describe(stopped);
    std::smatch into;
    // The per-category totals must also add up to the whole files only.
    ASSERT_TRUE(std::regex_search(stopped.out, into,
                                  std::regex(R"(Into [^:]*: (\d+) photo, (\d+) audio, (\d+) video, (\d+) document, (\d+) archive, (\d+) others)")))
        << Describe(stopped);
    size_t summed = 0;
    // Sums the six category counts, groups 1 to 6.
    for (size_t i = 1; i <= 6; ++i) summed += std::stoul(into[i].str());
    EXPECT_EQ(summed, intact) << Describe(stopped);

    // An image stopped after five 64 KiB chunks keeps what it copied, and only that.
    const fs::path copy = m_work / "stopped.img";
    const CliResult imaging = RunCli(m_data.Path(), "image " + image + " " + ShellQuote(copy.string()), "",
                                     "QUILLMOOR_TEST_INTERRUPT_AFTER=5");
    // The image command also exits 130 when interrupted.
    EXPECT_EQ(imaging.status, 130) << Describe(imaging);
    // The partial copy is kept, and the output says so.
    EXPECT_NE(imaging.out.find("the partial image stays"), std::string::npos) << Describe(imaging);
    ASSERT_TRUE(fs::exists(copy));
    const uint64_t copied = fs::file_size(copy);
    // Something was copied, but not all of it.
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, fs::file_size(Image("ntfs.img")));
    // What was copied is exactly the start of the source, with no gaps or extra bytes.
    EXPECT_EQ(ReadFileBytes(copy), ReadRange(Image("ntfs.img"), copied));
}

TEST_F(CliImages, DamagedImagesAreReadAsFarAsTheyGo) {
    // Each image cut short (the FAT image after its folders but inside the deleted files' data, the
    // NTFS sample to a third), and each with 64 scrambled bytes every 37 KiB from its start: no crash,
    // no hang, a clear result.
    struct Case {
        const char* source;
        // A non-zero value cuts the copy to that many bytes; zero keeps the whole file and
        // scrambles it.
        uint64_t keepBytes;  // 0: keep all, scramble instead
    };
    // The FAT image is cut at 5 MiB and the NTFS sample at a third of its size; the last two cases
    // scramble full-length copies.
    const Case cases[] = {{"fat32.img", 5u << 20},
                          {"ntfs.img", fs::file_size(Image("ntfs.img")) / 3},
                          {"fat32.img", 0},
                          {"ntfs.img", 0}};
    // A fixed seed gives the same scrambled bytes on every run, so a failure can be repeated.
    std::mt19937 random(20261212);
    int n = 0;
    for (const auto& c : cases) {
        // Labels messages with the image name and "cut" or "scrambled".
        const std::string label = std::string(c.source) + (c.keepBytes != 0 ? " cut" : " scrambled");
        const fs::path damaged = m_work / ("damaged-" + std::to_string(++n) + ".img");
        // UINT64_MAX reads the whole file.
        std::vector<uint8_t> bytes = ReadRange(Image(c.source), UINT64_MAX);
        if (c.keepBytes != 0) {
            bytes.resize(c.keepBytes);
        } else {
            // The at + 64 check keeps each 64-byte block inside the file. The step is 37 × 1024 =
            // 37888 bytes, so blocks start at 0, 37888, 75776 and onward.
            for (size_t at = 0; at + 64 <= bytes.size(); at += 37 * 1024) {
                for (size_t k = 0; k < 64; ++k) bytes[at + k] = static_cast<uint8_t>(random());
            }
        }
        // Writes the damaged copy under a numbered name so each case keeps its own file.
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const fs::path out = m_work / ("out-" + std::to_string(n));
        const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(damaged.string()) + " --to " + ShellQuote(out.string()));
        // Any of success, partial failure or refusal is acceptable; a crash or signal status is
        // not.
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << label << "\n" << Describe(r);
        if (r.status == 1) {
            // A partial failure must say which files failed.
            EXPECT_NE(r.out.find("failed"), std::string::npos) << label << "\n" << Describe(r);
        }
        if (r.status == 2) {
            // A refusal must give its reason on stderr.
            EXPECT_FALSE(r.err.empty()) << label << "\n" << Describe(r);
        }
        // Whatever came back stayed inside the destination's category folders.
        for (const auto& [path, hash] : HashTree(out)) EXPECT_EQ(path.find(".."), std::string::npos) << path;
    }
}

// A card with one unreadable sector inside a deleted file: recovery writes the file at full length
// with zeros where the card failed, names it as incomplete and exits 1, and every other file comes
// back whole; an image of the card has zeros there too and a map beside it names the sector.
TEST_F(CliImages, AnUnreadableSectorIsZeroFilledNamedAndMapped) {
    // The fault is injected into the shared image by name through the test variable, so the file
    // on disk stays intact.
    const fs::path fat = Image("fat32.img");
    const std::vector<uint8_t> card = ReadRange(fat, UINT64_MAX);
    const fs::path mp3Path = kOriginals / "audio2/deleted.mp3";
    const std::vector<uint8_t> mp3 = ReadRange(mp3Path, UINT64_MAX);
    // More than 8 sectors, so the first 512 bytes and the fourth sector both lie within the file.
    ASSERT_GT(mp3.size(), 8u * 512);
    // Finds the mp3's data in the image by its first 512 bytes. With one sector per cluster, the
    // match falls on a sector boundary.
    const auto start = std::search(card.begin(), card.end(), mp3.begin(), mp3.begin() + 512);
    ASSERT_NE(start, card.end());
    // For example, data found at byte 1048576 is sector 2048, so sector 2051 is made unreadable.
    const uint64_t bad = static_cast<uint64_t>(start - card.begin()) / 512 + 3;  // the file's fourth sector
    // The value gives the first unreadable sector, "+" and a count, then ":" and the file the
    // fault applies to.
    const std::string env = "QUILLMOOR_TEST_UNREADABLE=" + ShellQuote(std::to_string(bad) + "+1:" + fat.string());

    const fs::path out = m_work / "out";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(fat.string()) + " --to " + ShellQuote(out.string()), "", env);
    // Exit 1: recovery completed but one file is incomplete.
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("1 unreadable sector skipped"), std::string::npos) << Describe(r);
    // The deleted entry lost its first letter: "!eleted.mp3".
    std::smatch named;
    ASSERT_TRUE(std::regex_search(r.out, named, std::regex("  ([^\n]*eleted\\.mp3): incomplete: 1 unreadable sector "
                                                           "written as zeros\n")))
        << Describe(r);
    std::vector<uint8_t> expected = mp3;
    // The expected mp3 is the original with bytes 1536 to 2047 (its fourth sector) zeroed and its
    // length unchanged.
    std::fill_n(expected.begin() + 3 * 512, 512, uint8_t{0});
    // Reads the file at the path the incomplete-file message names.
    EXPECT_EQ(ReadRange(named[1].str(), UINT64_MAX), expected);
    std::vector<Expected> others;
    // Every other deleted file must come back whole.
    for (const Expected& e : s_fatDeleted) {
        if (e.name != "deleted.mp3") others.push_back(e);
    }
    ExpectRecovered(out, others);

    const fs::path copy = m_work / "card.img";
    // The same injected fault applies to imaging the card.
    const CliResult imaging = RunCli(m_data.Path(), "image " + ShellQuote(fat.string()) + " " + ShellQuote(copy.string()), "", env);
    EXPECT_EQ(imaging.status, 1) << Describe(imaging);
    EXPECT_NE(imaging.err.find("1 unreadable sector skipped"), std::string::npos) << Describe(imaging);
    std::vector<uint8_t> zeroed = card;
    // The copy equals the card with just the bad sector zeroed.
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(bad * 512), 512, uint8_t{0});
    EXPECT_EQ(ReadRange(copy, UINT64_MAX), zeroed);
    // The map file sits beside the copy, with ".map" appended to its name.
    std::ifstream map(copy.string() + ".map");
    const std::string mapText((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
    char line[64];
    // One map line: the byte offset in 8-digit hex, the length 0x200 (512 bytes), then "-". For
    // example, sector 2051 gives 0x00100600.
    std::snprintf(line, sizeof line, "0x%08llX  0x00000200  -\n", static_cast<unsigned long long>(bad * 512));
    EXPECT_NE(mapText.find(line), std::string::npos) << mapText;

    // The NTFS sample's volume with its MFT record 20 unreadable: the scan goes on and says so.
    const fs::path ntfs = Image("ntfs-volume.img");
    const std::vector<uint8_t> boot = ReadRange(ntfs, 512);
    // Byte 13 of an NTFS boot sector holds the sectors per cluster.
    const uint64_t sectorsPerCluster = boot[13];
    uint64_t mftCluster = 0;
    // The MFT's first cluster is an 8-byte little-endian number at offset 0x30, assembled from its
    // highest byte down.
    for (int i = 7; i >= 0; --i) mftCluster = (mftCluster << 8) | boot[0x30 + static_cast<size_t>(i)];
    // With each MFT record taken as two sectors, record 20 starts 40 sectors after the MFT's first
    // sector.
    const uint64_t record20 = mftCluster * sectorsPerCluster + 20 * 2;
    const CliResult scan = RunCli(m_data.Path(), "scan " + ShellQuote(ntfs.string()), "",
                                  "QUILLMOOR_TEST_UNREADABLE=" + ShellQuote(std::to_string(record20) + "+2:" + ntfs.string()));
    // A scan with two unreadable sectors still succeeds and reports the count on stderr.
    EXPECT_EQ(scan.status, 0) << Describe(scan);
    EXPECT_NE(scan.err.find("2 unreadable sectors skipped"), std::string::npos) << Describe(scan);
}

TEST_F(CliImages, ACutImageSaysSoAndTheRestIsRecovered) {
    // The FAT image cut inside its data, and the partitioned image cut inside its NTFS partition (the
    // disk list clips that record to the file, so only the volume's boot sector tells what is missing).
    const fs::path fatCut = m_work / "fat-cut.img";
    const fs::path partCut = m_work / "part-cut.img";
    // Keeps the whole FAT partition and the first 8 MiB of the NTFS partition.
    std::vector<uint8_t> bytes = ReadRange(Image("part.img"), s_ntfsStart * 512 + (8u << 20));
    WriteFileBytes(partCut, bytes);

    // Cut inside the data, and inside the allocation table (the engine stops early there): one message.
    for (const uint64_t keep : {uint64_t{5} << 20, uint64_t{1100000}}) {
        // The same cut file is overwritten for each case.
        WriteFileBytes(fatCut, ReadRange(Image("fat32.img"), keep));
        const CliResult fat = RunCli(m_data.Path(), "scan " + ShellQuote(fatCut.string()));
        // A scan of a cut image exits 1.
        EXPECT_EQ(fat.status, 1) << Describe(fat);
        EXPECT_NE(fat.err.find("fat-cut.img: the last "), std::string::npos) << Describe(fat);
        EXPECT_NE(fat.err.find("past the end of the source"), std::string::npos) << Describe(fat);
        // find equals rfind only when the program's message prefix appears at most once, so one
        // message is printed, not one per failed read.
        EXPECT_EQ(fat.err.find("quillmoor-cli:"), fat.err.rfind("quillmoor-cli:")) << "one message\n" << Describe(fat);
        // stdout notes that the source ends before the region does.
        EXPECT_NE(fat.out.find("(the source ends before the region does)"), std::string::npos) << Describe(fat);
    }

    // The whole FAT partition comes back by hash; the cut NTFS partition is named once, as record 2.
    const fs::path out = m_work / "out";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(partCut.string()) + " --to " + ShellQuote(out.string()));
    // Either status is accepted, since files in the cut part may fail.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << Describe(r);
    ExpectRecovered(out, s_fatDeleted);
    const size_t warning = r.err.find("past the end of the source");
    ASSERT_NE(warning, std::string::npos) << Describe(r);
    // The warning appears exactly once across the whole disk.
    EXPECT_EQ(r.err.find("past the end of the source", warning + 1), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("part-cut.img record 2: the last "), std::string::npos) << Describe(r);
    // The FAT record is complete, so it gets no warning.
    EXPECT_EQ(r.err.find("part-cut.img record 1: the last "), std::string::npos) << Describe(r);

    // A copy of the cut partition holds what the image holds, and says what is missing.
    const fs::path copy = m_work / "copy.img";
    const CliResult image = RunCli(m_data.Path(), "image " + ShellQuote(partCut.string()) + " --partition 2 " + ShellQuote(copy.string()));
    // Copying a cut partition succeeds but warns about what is missing.
    EXPECT_EQ(image.status, 0) << Describe(image);
    EXPECT_NE(image.err.find("part-cut.img record 2: the last "), std::string::npos) << Describe(image);
    const std::vector<uint8_t> cutBytes = ReadFileBytes(partCut);
    // The copy holds every byte of the cut file from the NTFS start to its end.
    EXPECT_EQ(ReadFileBytes(copy), std::vector<uint8_t>(cutBytes.begin() + static_cast<std::ptrdiff_t>(s_ntfsStart * 512),
                                                        cutBytes.end()));

    // An image that is whole says nothing of the kind.
    const CliResult whole = RunCli(m_data.Path(), "scan " + ShellQuote(Image("part.img").string()));
    EXPECT_EQ(whole.status, 0) << Describe(whole);
    // The uncut image produces no such warning.
    EXPECT_EQ(whole.err.find("past the end"), std::string::npos) << Describe(whole);
}

// The files a `list --json` names: name, path, origin, size and first byte, one string each.
std::multiset<std::string> ListedFiles(const std::string& json) {
    // A multiset, so two files with the same fields are both counted.
    std::multiset<std::string> files;
    // Groups: 1 name, 2 path, 3 size, 4 origin, 5 firstByte. The fields between these are matched
    // loosely.
    const std::regex row(R"re(\{"name": "([^"]*)", "path": "([^"]*)", "size": (\d+), .*"origin": "([\w-]+)", .*"firstByte": (\d+|null)\})re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // The key is path and name, origin, size and "@" with the first byte, so two scans agree
        // only when all of these match.
        files.insert(m[2].str() + m[1].str() + " " + m[4].str() + " " + m[3].str() + " @" + m[5].str());
    }
    return files;
}

TEST_F(CliImages, TheDeepScanResumesAfterCtrlCAndAfterAKillWithTheSameFiles) {
    // Photos between random data (no file system: carving alone), and the FAT32 volume with deleted
    // files (names from its records, carved files from its free space).
    const fs::path media = m_work / "media.img";
    std::vector<Expected> planted;
    // 25165824 bytes is 24 MiB of random data, with no file system to read.
    ASSERT_TRUE(Sh("head -c 25165824 /dev/urandom > " + ShellQuote(media.string())));
    for (int i = 0; i < 3; ++i) {
        const fs::path photo = m_work / ("planted" + std::to_string(i) + ".jpg");
        // A fractal picture compresses poorly, so the JPEG spreads over several sectors.
        ASSERT_TRUE(Sh("convert -size 160x120 plasma:fractal -quality 90 " + ShellQuote(photo.string())));
        // The photos are written at sectors 3000, 18000 and 33000, about 7.3 MB apart and all
        // within the 24 MiB.
        ASSERT_TRUE(Sh("dd if=" + ShellQuote(photo.string()) + " of=" + ShellQuote(media.string()) + " bs=512 seek=" +
                       std::to_string(3000 + i * 15000) + " conv=notrunc status=none"));
        planted.push_back({photo.filename().string(), "photo", Sha256OfFile(photo)});
    }
    // The same stop-and-resume checks run on the bare media and on the FAT image.
    for (const fs::path& image : {media, Image("fat32.img")}) {
        SCOPED_TRACE(image.filename().string());
        const std::string source = ShellQuote(image.string());
        // A separate data home keeps this reference scan from being resumed by the stop runs
        // below.
        ScopedDataHome whole;
        // A list with no earlier log runs a full scan; its result is the reference set.
        const CliResult once = RunCli(whole.Path(), "list " + source + " --json");
        ASSERT_EQ(once.status, 0) << Describe(once);
        EXPECT_TRUE(IsValidJson(once.out));
        const std::multiset<std::string> expected = ListedFiles(once.out);
        ASSERT_FALSE(expected.empty()) << Describe(once);
        // Counts reference files by origin, matched as the space-delimited word inside each key.
        const auto count = [&](const char* origin) {
            return static_cast<size_t>(std::count_if(expected.begin(), expected.end(), [&](const std::string& f) {
                return f.find(std::string(" ") + origin + " ") != std::string::npos;
            }));
        };
        if (image == media) {
            // On the bare media, carving is the only way to find files, and it finds all three
            // photos.
            EXPECT_EQ(count("carved"), planted.size()) << Describe(once);
        } else {
            // The deleted files' data is found by name; the carved copies of it are not listed twice.
            EXPECT_EQ(count("quick-fat"), s_fatDeleted.size()) << Describe(once);
            // On FAT, data already found by name is not carved a second time.
            EXPECT_EQ(count("carved"), 0u) << Describe(once);
        }

        struct Stop {
            const char* env;
            int status;
        };
        // An interrupt must give 130 and a kill 137 (128 + 9), both after 8 progress reports.
        for (const Stop stop : {Stop{"QUILLMOOR_TEST_INTERRUPT_AFTER=8", 130}, Stop{"QUILLMOOR_TEST_KILL_AFTER=8", 137}}) {
            SCOPED_TRACE(stop.env);
            // Each stop gets an empty data home, so the resume has only the stopped scan's log to
            // work from.
            ScopedDataHome data;
            const CliResult stopped = RunCli(data.Path(), "scan " + source, "", stop.env);
            ASSERT_EQ(stopped.status, stop.status) << Describe(stopped);
            const CliResult resumed = RunCli(data.Path(), "scan " + source);
            ASSERT_EQ(resumed.status, 0) << Describe(resumed);
            // The second scan continues from where the first stopped instead of starting over.
            EXPECT_NE(resumed.err.find("resuming at "), std::string::npos) << Describe(resumed);
            const CliResult list = RunCli(data.Path(), "list " + source + " --json");
            ASSERT_EQ(list.status, 0) << Describe(list);
            // The list reuses the finished log instead of sweeping again.
            EXPECT_NE(list.err.find("Using the last scan"), std::string::npos) << "swept again:\n" << Describe(list);
            // The resumed result equals the uninterrupted reference exactly.
            EXPECT_EQ(ListedFiles(list.out), expected);
        }
        // --fresh sweeps again from the start instead.
        const CliResult fresh = RunCli(whole.Path(), "scan " + source + " --fresh", "", "");
        EXPECT_EQ(fresh.status, 0) << Describe(fresh);
        EXPECT_EQ(fresh.err.find("resuming"), std::string::npos) << Describe(fresh);
    }

    const fs::path out = m_work / "out";
    // A full recovery of the media returns the three planted photos by hash.
    const CliResult recover = RunCli(m_data.Path(), "recover " + ShellQuote(media.string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(recover.status, 0) << Describe(recover);
    ExpectRecovered(out, planted);
    const fs::path fatOut = m_work / "fat-out";
    const CliResult fat = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " + ShellQuote(fatOut.string()));
    ASSERT_EQ(fat.status, 0) << Describe(fat);
    ExpectRecovered(fatOut, s_fatDeleted);
}

TEST_F(CliImages, KeepPathsRecreatesTheFoldersInsideTheDestination) {
    const std::string image = ShellQuote(Image("fat32.img").string());
    // The same layout is expected from a quick and from a full recovery.
    for (const char* depth : {" --quick", ""}) {
        SCOPED_TRACE(depth);
        // Separate destinations: "kept --quick" and "kept".
        const fs::path out = m_work / (std::string("kept") + depth);
        const CliResult r = RunCli(m_data.Path(), "recover " + image + " --keep-paths --to " + ShellQuote(out.string()) + depth);
        ASSERT_EQ(r.status, 0) << Describe(r);
        ExpectRecovered(out, s_fatDeleted);
        // Files sit in their folder path as `list` prints it (a deleted FAT entry loses its first
        // letter, so the deleted folders "a" and "b" both read "!" and their two "same.jpg" meet there).
        const auto tree = HashTree(out);
        // The deleted folder gone reads as "!one", and d-debian.jpg as "!-debian.jpg".
        EXPECT_EQ(tree.count("photo/!one/!-debian.jpg"), 1u) << r.out;
        EXPECT_EQ(tree.count("audio/!one/!eleted.mp3"), 1u) << r.out;
        // Both same.jpg files fall in the same folder path, so the second is numbered there.
        EXPECT_EQ(tree.count("photo/!one/!/!ame.jpg"), 1u) << r.out;
        EXPECT_EQ(tree.count("photo/!one/!/!ame(1).jpg"), 1u) << r.out;
    }
    // A link planted where a folder is to be made is never followed: nothing lands outside.
    const fs::path out = m_work / "planted";
    const fs::path outside = m_work / "outside";
    fs::create_directories(out / "audio");
    fs::create_directories(outside);
    // The link stands where the mp3's folder audio/!one is to be created.
    fs::create_directory_symlink(outside, out / "audio" / "!one");
    const CliResult r = RunCli(m_data.Path(), "recover " + image + " --quick --keep-paths --to " + ShellQuote(out.string()));
    // The folder behind the link cannot be used, so that file fails and the status is 1.
    EXPECT_EQ(r.status, 1) << Describe(r);
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(outside)) << Describe(r);
    EXPECT_NE(r.out.find("links in the destination are never followed"), std::string::npos) << Describe(r);
}

// The report is read back with Python's XML reader: every recovered file has its fileobject, whose
// hash is that of the file written and whose byte runs, read from the image, give the same bytes.
TEST_F(CliImages, TheReportDescribesEveryRecoveredFile) {
    // The report check needs python3, so the test skips without it.
    if (!HaveTool("python3")) GTEST_SKIP() << "needs python3";
    const fs::path check = m_work / "check.py";
    // For each fileobject the script checks: the file lies inside the output folder, its hash and
    // size match, it has a name, and every byte run read from the image at img_offset equals the
    // file's bytes at file_offset. The report must list exactly the files written, and the script
    // prints the count and the origins seen.
    const std::string script = R"py(
import hashlib, os, sys, xml.etree.ElementTree as ET
report, image, out = sys.argv[1:4]
ns = {'d': 'http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'}
root = ET.parse(report).getroot()
seen, origins = set(), set()
with open(image, 'rb') as img:
    for f in root.findall('d:fileobject', ns):
        path = f.find('d:recovered_filename', ns).text
        data = open(path, 'rb').read()
        assert os.path.commonpath([out, path]) == out, path
        assert f.find('d:hashdigest', ns).text == hashlib.sha256(data).hexdigest(), path
        assert int(f.find('d:filesize', ns).text) == len(data), path
        assert f.find('d:filename', ns).text, path
        origins.add(f.find('d:origin', ns).text)
        runs = f.findall('d:byte_runs/d:byte_run', ns)
        # Only data kept inside an NTFS file record (under a kilobyte) has no run on the volume.
        assert runs or len(data) < 1024, path
        for run in runs:
            img.seek(int(run.get('img_offset')))
            start = int(run.get('file_offset'))
            length = int(run.get('len'))
            assert img.read(length) == data[start:start + length], path + ' differs at ' + str(start)
        seen.add(path)
written = {os.path.join(d, n) for d, _, names in os.walk(out) for n in names}
assert seen == written, (sorted(written - seen), sorted(seen - written))
print(len(seen), ' '.join(sorted(origins)))
)py";
    WriteFileBytes(check, std::vector<uint8_t>(script.begin(), script.end()));
    struct Case {
        const char* image;
        const char* depth;
    };
    // The NTFS sample with a quick scan and the FAT image with a full one.
    for (const Case c : {Case{"ntfs.img", " --quick"}, Case{"fat32.img", ""}}) {
        SCOPED_TRACE(std::string(c.image) + c.depth);
        const fs::path out = m_work / (std::string(c.image) + "-out");
        const fs::path report = m_work / (std::string(c.image) + ".xml");
        const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image(c.image).string()) + " --to " +
                                                      ShellQuote(out.string()) + " --report " + ShellQuote(report.string()) + c.depth);
        ASSERT_EQ(r.status, 0) << Describe(r);
        std::string checked;
        // stderr is merged so a failed assertion's traceback appears in `checked`.
        EXPECT_EQ(test::Run("python3 " + ShellQuote(check.string()) + " " + ShellQuote(report.string()) + " " +
                          ShellQuote(Image(c.image).string()) + " " + ShellQuote(out.string()) + " 2>&1",
                      &checked),
                  0)
            << checked;
        // The printed origins must include the scan type of the image used.
        EXPECT_NE(checked.find(std::string(c.image) == "fat32.img" ? "quick-fat" : "quick-ntfs"), std::string::npos) << checked;
    }
}

TEST_F(CliImages, BadInputGetsOneLineAndExit2) {
    const fs::path empty = m_work / "empty.img";
    const fs::path tiny = m_work / "tiny.img";
    const fs::path garbage = m_work / "garbage.img";
    const fs::path plainFile = m_work / "plain.txt";
    // Each input exercises one refusal message: empty, under one sector, random bytes with no file
    // system, and a plain file that cannot be a folder.
    WriteFileBytes(empty, {});
    // 100 bytes is smaller than one 512-byte sector.
    WriteFileBytes(tiny, std::vector<uint8_t>(100, 0x5A));
    ASSERT_TRUE(Sh("head -c 1048576 /dev/urandom > " + ShellQuote(garbage.string())));
    WriteFileBytes(plainFile, {'x'});
    const std::string fat = ShellQuote(Image("fat32.img").string());
    struct Case {
        std::string args;
        std::string disks;
        std::string message;
    };
    // Each case gives the arguments, the disk list (empty for none) and a part of the expected
    // message.
    const std::vector<Case> cases = {
        {"scan " + ShellQuote((m_work / "missing.img").string()), "", "no such file"},
        {"scan " + ShellQuote(m_work.Path().string()), "", "is a folder"},
        {"list " + ShellQuote(empty.string()), "", "empty (0 bytes)"},
        {"scan " + ShellQuote(tiny.string()), "", "smaller than one sector"},
        {"scan " + ShellQuote(garbage.string()) + " --quick", "", "no NTFS or FAT"},
        {"scan disk:7", Image("fat32.img").string(), "disk 7 does not exist"},
        {"scan disk:0:9", Image("part.img").string(), "has 3 record(s); there is no record 9"},
        {"scan " + fat + " --partition 2", "", "no partition table"},
        {"recover " + fat + " --to " + ShellQuote((plainFile / "sub").string()), "", "cannot create"},
        {"recover " + fat + " --to " + ShellQuote(plainFile.string()), "", "not a folder"},
        {"recover " + fat, "", "needs --to"},
        {"recover " + fat + " --to " + ShellQuote((m_work / "out").string()) + " --report " +
             ShellQuote(m_work.Path().string()),
         "", "give the report file's name"},
        {"recover " + fat + " --to " + ShellQuote((m_work / "out").string()) + " --report " + fat, "",
         "the report " + Image("fat32.img").string() + " would lie on the region being recovered from"},
        {"recover " + fat + " --to " + ShellQuote((m_work / "out").string()) + " --report /dev/null", "",
         "/dev/null is not a regular file"},
        {"image " + fat + " " + ShellQuote((plainFile / "x.img").string()), "", "cannot create"},
        {"image " + fat + " " + fat, "", "would lie on the disk region"},
        {"image " + fat + " /dev/null", "", "not a regular file"},
        {"list " + fat + " --types pictures", "", "unknown type"},
        {"rescue " + fat, "", "unknown command"},
        {"scan " + fat + " --turbo", "", "unknown option"},
    };
    // Every case must exit 2 with its message, the program's prefix, and exactly one line: the
    // first newline is the last character.
    for (const auto& c : cases) {
        const CliResult r = RunCli(m_data.Path(), c.args, c.disks);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << Describe(r);
        EXPECT_NE(r.err.find("quillmoor-cli: "), std::string::npos) << c.args;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << c.args << "\n" << r.err;
    }
    // None of the refused commands replaced or removed the plain file.
    EXPECT_TRUE(fs::is_regular_file(plainFile));

    // A work folder that cannot be created stops a scan before it starts, with one line.
    const std::string recoverTo = "recover --to " + ShellQuote((m_work / "out").string()) + " ";
    // scan, list and recover all need the scan log folder.
    for (const std::string& command : {std::string("scan "), std::string("list "), recoverTo}) {
        // The data home lies under a regular file, so no folder can be made there.
        const CliResult r = RunCli(plainFile / "data", command + fat);
        EXPECT_EQ(r.status, 2) << command << "\n" << Describe(r);
        EXPECT_NE(r.err.find("cannot create the scan log folder"), std::string::npos) << command << "\n" << Describe(r);
        // The message points to XDG_DATA_HOME as the setting to change.
        EXPECT_NE(r.err.find("XDG_DATA_HOME"), std::string::npos) << Describe(r);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << command << "\n" << r.err;
    }
}

TEST_F(CliImages, NoPermissionOnADeviceSaysHowToGetIt) {
    // Creating device nodes and switching users both need root.
    if (!IsRoot() || !HaveTool("setpriv")) GTEST_SKIP() << "needs root to make a device node and setpriv";
    // A block device node (loop0's numbers) that only root may open; opening fails before any driver.
    const fs::path node = m_work / "disk";
    // A block node with mode 0600, so only root may open it.
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) GTEST_SKIP() << "mknod is not allowed here";
    // The folders are opened to all users so the unprivileged run can reach the node and the data
    // home.
    fs::permissions(m_work.Path(), fs::perms::all);
    fs::permissions(m_data.Path(), fs::perms::all);
    TempDir errDir;
    fs::permissions(errDir.Path(), fs::perms::all);
    std::string out;
    // setpriv runs the scan as uid and gid 65534 with no extra groups, so opening the node is
    // refused.
    const int status = test::Run("(setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_DATA_HOME=" +
                               ShellQuote(m_data.Path().string()) + " " + ShellQuote(kCli) + " scan " + ShellQuote(node.string()) +
                               ") 2>&1",
                           &out);
    // The refusal is a one-line exit 2 that names the disk group as the way to get access.
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("no permission"), std::string::npos) << out;
    EXPECT_NE(out.find("'disk' group"), std::string::npos) << out;
}

// Closes a descriptor when it goes out of scope; copying is deleted so one descriptor is never
// closed twice, and a negative value means there is nothing to close.
struct UniqueFdForTest {
    explicit UniqueFdForTest(int f) : fd(f) {}
    ~UniqueFdForTest() {
        if (fd >= 0) ::close(fd);
    }
    UniqueFdForTest(const UniqueFdForTest&) = delete;
    UniqueFdForTest& operator=(const UniqueFdForTest&) = delete;
    int fd;
};

TEST_F(CliImages, ABlockDeviceIsReadAsItsDisk) {
    // Attaches part.img to a loop device; an empty device name means that was not possible.
    LoopDevice loop(Image("part.img"));
    if (loop.Device().empty()) GTEST_SKIP() << "needs root and a free loop device";
    // Probes that the device can actually be opened for reading before testing the program on it.
    UniqueFdForTest probe(::open(loop.Device().c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) GTEST_SKIP() << loop.Device() << " cannot be read here";
    // The machine's own disk table (no QUILLMOOR_DISKS) lists the loop device; every record is read.
    const fs::path out = m_work / "out";
    // No disk list is passed, so the program finds the device on its own.
    const CliResult r = RunCli(m_data.Path(), "recover " + loop.Device() + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    {
        // Attaches the program's output to any failure in this block.
        SCOPED_TRACE(Describe(r));
        ExpectRecovered(out, s_fatDeleted);
        ExpectRecovered(out, s_ntfsDeleted);
    }
    const CliResult second = RunCli(m_data.Path(), "list " + loop.Device() + " --partition 2 --json");
    ASSERT_EQ(second.status, 0) << Describe(second);
    EXPECT_NE(second.out.find("quick-ntfs"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("quick-fat"), std::string::npos) << second.out;
    // The list reuses the scan that the recovery made of the same device.
    EXPECT_NE(second.err.find("Using the last scan"), std::string::npos) << Describe(second);
}

TEST_F(CliImages, RefusesADestinationOnTheScannedDisk) {
    // The disk that holds this test's temporary folder, named by its block device.
    struct stat st {};
    // st_dev identifies the device that holds the test's temporary folder.
    ASSERT_EQ(::stat(m_work.Path().c_str(), &st), 0);
    // /sys/dev/block/MAJOR:MINOR/uevent describes that device.
    const fs::path uevent =
        fs::path("/sys/dev/block") / (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))) / "uevent";
    std::ifstream in(uevent);
    std::string line, device;
    while (std::getline(in, line)) {
        // The DEVNAME line gives the name under /dev.
        if (line.rfind("DEVNAME=", 0) == 0) device = "/dev/" + line.substr(8);
    }
    struct stat devStat {};
    // Skips when the folder is not on a real block device, for example on a tmpfs.
    if (device.empty() || ::stat(device.c_str(), &devStat) != 0 || !S_ISBLK(devStat.st_mode)) {
        GTEST_SKIP() << "the temporary folder is not on a block device here";
    }
    UniqueFdForTest probe(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) GTEST_SKIP() << device << " cannot be read here";
    // Recovers the whole device into a folder on that same device.
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(device) + " --to " + ShellQuote((m_work / "out").string()));
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("lies on the region"), std::string::npos) << Describe(r);
    // The refusal comes before the destination is created.
    EXPECT_FALSE(fs::exists(m_work / "out"));
}

// Replaces the first UTF-16LE occurrence of `from` in `bytes` by `to` (same length); false when absent.
bool PatchUtf16(std::vector<uint8_t>& bytes, const std::u16string& from, const std::u16string& to) {
    // Builds the little-endian byte pattern of `from`: each char16_t as its low byte, then its
    // high byte.
    std::vector<uint8_t> needle;
    for (const char16_t c : from) {
        needle.push_back(static_cast<uint8_t>(c & 0xFF));
        needle.push_back(static_cast<uint8_t>(c >> 8));
    }
    const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    // Fails, leaving `bytes` unchanged, when the pattern is absent or the lengths differ, since
    // the patch must not shift any bytes.
    if (at == bytes.end() || from.size() != to.size()) return false;
    auto out = at;
    // Overwrites only the first occurrence.
    for (const char16_t c : to) {
        *out++ = static_cast<uint8_t>(c & 0xFF);
        *out++ = static_cast<uint8_t>(c >> 8);
    }
    return true;
}

TEST_F(CliImages, NamesFromTheDiskAreMadeSafe) {
    // Long names written by mtools, then changed in the image into "..", a name with ESC (a terminal
    // control) and one with quotes and a backslash; the long-name checksum covers only the short name,
    // so the entries stay valid. The folder is deleted afterwards.
    const fs::path image = m_work / "names.img";
    const fs::path payload = m_work / "payload.bin";
    // All three files have the same 4-byte content, so each is checked by one hash.
    WriteFileBytes(payload, {'r', 'e', 'd', '\n'});
    std::string log;
    bool ok = Sh("truncate -s 40M " + ShellQuote(image.string()) + " && mkfs.fat -F 32 " + ShellQuote(image.string()) + " >/dev/null", &log);
    ok = ok && Sh("mmd -i " + ShellQuote(image.string()) + " ::/d", &log);
    // The Q letters are placeholders of the same length as the characters patched in below.
    for (const char* name : {"qQ", "eQvil.txt", "aQbQc.pdf"}) {
        ok = ok && Sh("mcopy -i " + ShellQuote(image.string()) + " " + ShellQuote(payload.string()) + " ::/d/" + name, &log);
    }
    ASSERT_TRUE(ok) << log;
    std::vector<uint8_t> bytes = ReadFileBytes(image);
    // The terminating NUL is part of the match, so only the complete long name "qQ" is replaced.
    ASSERT_TRUE(PatchUtf16(bytes, std::u16string(u"qQ\0", 3), std::u16string(u"..\0", 3)));
    ASSERT_TRUE(PatchUtf16(bytes, u"eQvil", u"e\x1bvil"));
    ASSERT_TRUE(PatchUtf16(bytes, u"aQbQc", u"a\"b\\c"));
    // The patched bytes are written back before the folder is deleted.
    WriteFileBytes(image, bytes);
    // The folder is deleted afterwards, so recovery must read the patched long names from deleted
    // entries.
    ASSERT_TRUE(Sh("mdeltree -i " + ShellQuote(image.string()) + " ::/d", &log)) << log;

    const fs::path out = m_work / "out";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(image.string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto tree = HashTree(out);
    // No name was dropped or merged: three files come back.
    EXPECT_EQ(tree.size(), 3u) << Describe(r);
    for (const auto& [path, hash] : tree) {
        EXPECT_EQ(hash, Sha256OfFile(payload)) << path;
        // One category folder, then one plain name element.
        const fs::path relative(path);
        // Exactly two path elements, so ".." could not climb out of the category folder.
        EXPECT_EQ(std::distance(relative.begin(), relative.end()), 2) << path;
        EXPECT_EQ(path.find('\x1b'), std::string::npos) << path;
        EXPECT_EQ(path.find(".."), std::string::npos) << path;
    }
    // ESC and backslash are each replaced by "_" in file names; the quote is kept.
    EXPECT_TRUE(fs::exists(out / "document" / "e_vil.txt")) << Describe(r);
    EXPECT_TRUE(fs::exists(out / "document" / "a\"b_c.pdf")) << Describe(r);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);

    // The listing shows the names as the disk has them, escaped in JSON and with controls replaced on
    // the terminal.
    const CliResult json = RunCli(m_data.Path(), "list " + ShellQuote(image.string()) + " --json");
    ASSERT_EQ(json.status, 0) << Describe(json);
    EXPECT_TRUE(IsValidJson(json.out));
    // JSON shows ".." as the disk has it, since it is only text there.
    EXPECT_NE(json.out.find(R"("name": "..")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("name": "e\u001bvil.txt")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("name": "a\"b\\c.pdf")"), std::string::npos) << json.out;
    const CliResult text = RunCli(m_data.Path(), "list " + ShellQuote(image.string()));
    ASSERT_EQ(text.status, 0) << Describe(text);
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    // On the terminal, ESC is shown as "?".
    EXPECT_NE(text.out.find("e?vil.txt"), std::string::npos) << text.out;
}

TEST_F(CliImages, DisksListsEveryRecordAsATableAndAsJson) {
    // The partitioned image, and a bare FAT image whose label holds ESC (a terminal control).
    const fs::path labelled = m_work / "labelled.img";
    std::vector<uint8_t> bytes = ReadFileBytes(Image("fat32.img"));
    // The search includes the trailing space that pads the label field, so "DELFAT" text without
    // that padding is not patched.
    const std::string label = "DELFAT ";
    size_t patched = 0;
    // Patches every copy of the label found in the image.
    for (auto at = std::search(bytes.begin(), bytes.end(), label.begin(), label.end()); at != bytes.end();
         at = std::search(at + 1, bytes.end(), label.begin(), label.end())) {
        // The third character, "L", becomes ESC, giving "DE\x1bFAT".
        at[2] = 0x1B;
        ++patched;
    }
    ASSERT_GE(patched, 1u);
    WriteFileBytes(labelled, bytes);
    // Two disks separated by a colon: part.img is disk 0 and the labelled image is disk 1.
    const std::string disks = Image("part.img").string() + ":" + labelled.string();

    const CliResult json = RunCli(m_data.Path(), "disks --json", disks);
    ASSERT_EQ(json.status, 0) << Describe(json);
    EXPECT_TRUE(IsValidJson(json.out));
    // Groups: 1 number, 2 source, 3 disk, 4 record, 5 device, 6 firstSector, 7 sectors, 8 bytes, 9
    // size, 10 fileSystem, 11 label, 12 removable. The label group also accepts backslash escapes.
    const std::regex record(
        R"re(\{"number": (\d+), "source": "(disk:\d+:\d+)", "disk": (\d+), "record": (\d+), "device": "([^"]*)", )re"
        R"re("firstSector": (\d+), "sectors": (\d+), "bytes": (\d+), "size": "([\d.]+ (?:Bytes|KB|MB|GB|TB))", )re"
        R"re("fileSystem": "(\w*)", "label": "((?:[^"\\]|\\.)*)", "removable": (true|false), "mountPoint": "[^"]*"\})re");
    std::vector<std::smatch> rows;
    for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), record); it != std::sregex_iterator(); ++it) {
        rows.push_back(*it);
    }
    // Four records in list order: FAT, NTFS and the unallocated tail of disk 0, then the bare FAT
    // volume as disk 1.
    ASSERT_EQ(rows.size(), 4u) << json.out;  // FAT, NTFS and unallocated space; the bare FAT volume
    const uint64_t fatSectors = fs::file_size(Image("fat32.img")) / 512;
    struct Want {
        std::string source, firstSector, sectors, size, fileSystem, label;
    };
    // Empty fields are not checked. 9.77 MB is 20000 × 512 = 10240000 bytes divided by 1048576,
    // and 48.00 MB is 50331648 bytes.
    const Want wanted[] = {
        {"disk:0:1", "2048", std::to_string(fatSectors), "48.00 MB", "FAT32", "DELFAT"},
        {"disk:0:2", std::to_string(s_ntfsStart), "", "", "NTFS", ""},
        {"disk:0:3", "", "20000", "9.77 MB", "", ""},
        {"disk:1:1", "0", std::to_string(fatSectors), "48.00 MB", "FAT32", "DE\\u001bFAT"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& m = rows[i];
        const Want& w = wanted[i];
        EXPECT_EQ(m[2].str(), w.source) << m[0];
        // Records are numbered 1 to 4 in list order, across both disks.
        EXPECT_EQ(m[1].str(), std::to_string(i + 1)) << "numbered in list order: " << m[0];
        if (!w.firstSector.empty()) {
            EXPECT_EQ(m[6].str(), w.firstSector) << m[0];
        }
        if (!w.sectors.empty()) {
            EXPECT_EQ(m[7].str(), w.sectors) << m[0];
        }
        // bytes is always sectors times 512.
        EXPECT_EQ(std::stoull(m[8].str()), std::stoull(m[7].str()) * 512) << m[0];
        if (!w.size.empty()) {
            EXPECT_EQ(m[9].str(), w.size) << m[0];
        }
        EXPECT_EQ(m[10].str(), w.fileSystem) << m[0];
        EXPECT_EQ(m[11].str(), w.label) << m[0];
        EXPECT_EQ(m[12].str(), "false") << "image files are not removable: " << m[0];
    }

    const CliResult table = RunCli(m_data.Path(), "disks", disks);
    ASSERT_EQ(table.status, 0) << Describe(table);
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    // The table row for disk:0:1: number 1, start 2048, FAT32, not removable, label DELFAT, no
    // mount point.
    EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(disk:0:1 +1 +2048 +\d+ +48\.00 MB +FAT32 +no +DELFAT +-)")))
        << table.out;
    // The ESC in the label is shown as "?" on the terminal.
    EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(disk:1:1 +4 +0 +\d+ +48\.00 MB +FAT32 +no +DE\?FAT +-)")))
        << table.out;
}

// A file system mounted for one test (tmpfs, or a loop mount of an image), unmounted at the end.
class ScopedMount {
public:
    // `how` is what goes between "mount" and the mount point.
    ScopedMount(const std::string& how, const fs::path& at) : m_at(at) {
        // The mount point is created before mounting.
        fs::create_directories(at);
        std::string out;
        // Mounting is attempted only as root; its output is discarded, and failure leaves
        // Mounted() false.
        m_mounted = IsRoot() && test::Run("mount " + how + " " + ShellQuote(at.string()) + " 2>&1", &out) == 0;
    }
    ~ScopedMount() {
        // Unmounts only what this object mounted, falling back to a lazy unmount when the normal
        // one fails.
        if (m_mounted) test::Run("umount " + ShellQuote(m_at.string()) + " 2>/dev/null || umount -l " + ShellQuote(m_at.string()));
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

TEST_F(CliImages, AFullDestinationListsTheFailuresAndTheRestContinues) {
    // 1 MiB of room: the 4 MB video cannot fit, the small files can.
    const fs::path small = m_work / "small";
    // A 1 MiB tmpfs, too small for the video.
    const ScopedMount mount("-t tmpfs -o size=1m tmpfs", small);
    if (!mount.Mounted()) GTEST_SKIP() << "needs root and a tmpfs mount";
    const fs::path out = small / "out";
    const CliResult r = RunCli(m_data.Path(), "recover " + ShellQuote(Image("fat32.img").string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 1) << Describe(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((\d+) recovered, (\d+) failed)"))) << Describe(r);
    // The recovered and failed counts are read from the summary line.
    const size_t recovered = std::stoul(m[1].str());
    const size_t failed = std::stoul(m[2].str());
    EXPECT_EQ(recovered + failed, s_fatDeleted.size()) << Describe(r);
    EXPECT_GE(failed, 1u);
    // Files after a failure are still attempted and some succeed.
    EXPECT_GE(recovered, 1u) << "the files after a failure are still tried\n" << Describe(r);
    // Each failure on a line of its own, with its path and the reason in words.
    std::set<std::string> failedPaths;
    // Regex metacharacters in the destination path are escaped ($& is the matched character), so
    // the path matches literally.
    const std::regex failure("  (" + std::regex_replace(out.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                             R"(/[^\n]*): There is not enough space on the disk\.)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), failure); it != std::sregex_iterator(); ++it) {
        failedPaths.insert(fs::relative((*it)[1].str(), out).string());
    }
    // Each failure is named once, with the out-of-space reason.
    EXPECT_EQ(failedPaths.size(), failed) << Describe(r);
    EXPECT_EQ(failedPaths.count("video/movie-hello.mp4"), 1u) << Describe(r);
    // Every file not named as failed is whole.
    std::set<std::string> deleted;
    for (const auto& e : s_fatDeleted) deleted.insert(e.hash);
    size_t whole = 0;
    for (const auto& [path, hash] : HashTree(out)) {
        if (failedPaths.count(path) != 0) continue;
        // Files that were not named as failed must be exact copies of deleted files.
        EXPECT_EQ(deleted.count(hash), 1u) << path << " was reported recovered but differs";
        ++whole;
    }
    // The count of whole files equals the summary's recovered count.
    EXPECT_EQ(whole, recovered);

    // The image writer checks the free space before it starts.
    const CliResult image = RunCli(m_data.Path(), "image " + ShellQuote(Image("fat32.img").string()) + " " +
                                                      ShellQuote((small / "copy.img").string()));
    // Imaging checks the free space before writing, exits 2, and leaves no file.
    EXPECT_EQ(image.status, 2) << Describe(image);
    EXPECT_NE(image.err.find("not enough free space"), std::string::npos) << Describe(image);
    EXPECT_FALSE(fs::exists(small / "copy.img"));
}

TEST_F(CliImages, RefusesADestinationOnTheRegionItReads) {
    // A disk image with the FAT volume as partition 1 and an ext4 volume as partition 2; partition 2 is
    // mounted through a loop device, so its files lie inside the image file.
    const fs::path disk = m_work / "disk.img";
    const fs::path ext = m_work / "ext.img";
    const uint64_t fatSectors = fs::file_size(Image("fat32.img")) / 512;
    // The ext4 partition follows the FAT one directly, as in part.img.
    const uint64_t extStart = 2048 + fatSectors;
    const uint64_t extSectors = 163840;  // 80 MiB: room for the recovered files and a copy of partition 1
    std::string log;
    // The remaining steps run only when mkfs.ext4 is present.
    bool ok = HaveTool("mkfs.ext4");
    ok = ok && Sh("truncate -s " + std::to_string((extStart + extSectors) * 512) + " " + ShellQuote(disk.string()), &log);
    // Type 83 marks the second partition as a Linux one.
    ok = ok && Sh("printf 'label: dos\\nstart=2048, size=" + std::to_string(fatSectors) + ", type=c\\nstart=" +
                      std::to_string(extStart) + ", size=" + std::to_string(extSectors) + ", type=83\\n' | sfdisk -q " +
                      ShellQuote(disk.string()),
                  &log);
    ok = ok && Sh("dd if=" + ShellQuote(Image("fat32.img").string()) + " of=" + ShellQuote(disk.string()) +
                      " bs=512 seek=2048 conv=notrunc status=none",
                  &log);
    // mkfs.ext4 is run through ToolPath, not a bare name.
    ok = ok && Sh("truncate -s " + std::to_string(extSectors * 512) + " " + ShellQuote(ext.string()) + " && " +
                      ToolPath("mkfs.ext4") + " -q " + ShellQuote(ext.string()),
                  &log);
    ok = ok && Sh("dd if=" + ShellQuote(ext.string()) + " of=" + ShellQuote(disk.string()) + " bs=512 seek=" +
                      std::to_string(extStart) + " conv=notrunc status=none",
                  &log);
    if (!ok) GTEST_SKIP() << "needs mkfs.ext4 and sfdisk\n" << log;
    const fs::path mnt = m_work / "mnt";
    // offset and sizelimit make the loop mount cover exactly partition 2's bytes, so files written
    // there change disk.img itself.
    const ScopedMount mount("-o loop,offset=" + std::to_string(extStart * 512) + ",sizelimit=" +
                                std::to_string(extSectors * 512) + " " + ShellQuote(disk.string()),
                            mnt);
    if (!mount.Mounted()) GTEST_SKIP() << "needs root and loop mounts of ext4";

    const std::string source = ShellQuote(disk.string());
    struct Case {
        std::string args;
        std::string message;
    };
    // The whole disk contains partition 2, and partition 2 is itself the region, so each of these
    // destinations lies on what is being read.
    const Case refused[] = {
        {"recover " + source + " --to " + ShellQuote((mnt / "out").string()), "lies on the region"},
        {"recover " + source + " --partition 2 --to " + ShellQuote((mnt / "out").string()), "lies on the region"},
        {"image " + source + " " + ShellQuote((mnt / "copy.img").string()), "would lie on the disk region"},
    };
    for (const auto& c : refused) {
        const CliResult r = RunCli(m_data.Path(), c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << Describe(r);
    }
    // The refused runs created nothing on the mount.
    EXPECT_FALSE(fs::exists(mnt / "out"));
    EXPECT_FALSE(fs::exists(mnt / "copy.img"));

    // Partition 1 does not overlap partition 2: recovering it there, or copying it there, is allowed.
    const CliResult r = RunCli(m_data.Path(), "recover " + source + " --partition 1 --to " + ShellQuote((mnt / "out").string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectRecovered(mnt / "out", s_fatDeleted);
    const CliResult copy = RunCli(m_data.Path(), "image " + source + " --partition 1 " + ShellQuote((mnt / "one.img").string()));
    ASSERT_EQ(copy.status, 0) << Describe(copy);
    // The copy of partition 1 equals the original FAT image.
    EXPECT_EQ(Sha256OfFile(mnt / "one.img"), Sha256OfFile(Image("fat32.img")));
}

// A plain test outside the fixture, so it runs even when the images could not be built.
TEST(CliProgram, HelpAndVersion) {
    for (const char* command : {"", "disks ", "scan ", "list ", "recover ", "image "}) {
        std::string out;
        // Each command's --help exits 0 and prints a usage line that names the command.
        EXPECT_EQ(test::Run(ShellQuote(kCli) + " " + command + "--help", &out), 0) << command;
        EXPECT_NE(out.find("Usage: quillmoor-cli " + std::string(command)), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(test::Run(ShellQuote(kCli) + " --version", &out), 0);
    EXPECT_EQ(out.rfind("quillmoor-cli ", 0), 0u) << out;
    // Running with no arguments is a usage error with exit status 2.
    EXPECT_EQ(test::Run(ShellQuote(kCli), &out), 2);
}

}  // namespace
}  // namespace qm::test
