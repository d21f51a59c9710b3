// quillmoor-cli end to end on NTFS volumes made by mkntfs and changed through ntfs-3g's FUSE mount, under
// the deep scan it runs by default: files deleted through the mount, a card quick-formatted FAT32 over an
// NTFS photo library, and --keep-paths with folder names that NTFS allows and a Linux path must not take
// as they stand. Recovered files are compared by hash with the files that were written.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "fat_image.h"
#include "ntfs_image_builder.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// One file of `list --json`, its strings unescaped.
struct Row {
    std::string name;
    std::string path;
    uint64_t size = 0;
    std::string category;
    std::string origin;
    std::optional<uint64_t> firstByte;
};

std::string JsonText(const std::string& escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            out.push_back(escaped[i]);
            continue;
        }
        const char c = escaped[++i];
        if (c == 'u' && i + 4 < escaped.size()) {
            // The program escapes only control characters this way.
            out.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 4), nullptr, 16)));
            i += 4;
        } else {
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        }
    }
    return out;
}

std::vector<Row> Rows(const std::string& json) {
    static const std::regex row(
        R"re(\{"name": "((?:[^"\\]|\\.)*)", "path": "((?:[^"\\]|\\.)*)", "size": (\d+), .*?"category": "(\w+)", )re"
        R"re("origin": "([\w-]+)", .*"firstByte": (\d+|null)\})re");
    std::vector<Row> rows;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        Row r{JsonText(m[1].str()), JsonText(m[2].str()), std::stoull(m[3].str()), m[4].str(), m[5].str(), std::nullopt};
        if (m[6].str() != "null") r.firstByte = std::stoull(m[6].str());
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<uint8_t> ReadAt(const fs::path& file, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

// Photo content: a JFIF header (a deleted photo is offered only when its first bytes are one) and bytes
// that differ from file to file.
std::vector<uint8_t> PhotoBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes = RandomBytes(size, seed);
    const uint8_t header[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

// Every entry below `root`, walked one folder at a time through descriptors (recovered trees can be
// deeper than PATH_MAX): `visit(relative path, element names, type, file descriptor or -1)`.
using Visit = std::function<void(const std::string&, const std::vector<std::string>&, unsigned char, int)>;
void WalkBelow(int dirFd, const std::string& prefix, std::vector<std::string>& elements, const Visit& visit) {
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        elements.push_back(name);
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            visit(path, elements, DT_DIR, -1);
            if (sub >= 0) {
                WalkBelow(sub, path, elements, visit);
                ::close(sub);
            }
        } else if (S_ISREG(st.st_mode)) {
            const int file = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            visit(path, elements, DT_REG, file);
            if (file >= 0) ::close(file);
        } else {
            visit(path, elements, S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN, -1);
        }
        elements.pop_back();
    }
    ::closedir(dir);
}

std::string Sha256OfFd(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    return Sha256OfBytes(bytes);
}

bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += length;
    }
    return true;
}

// Replaces, in the file records of an NTFS image, every file name `from` (a whole $FILE_NAME name: its
// length byte stands two bytes before it) by `to` of the same length. The number of names replaced.
int RenameInRecords(std::vector<uint8_t>& image, const std::string& from, const std::string& to) {
    std::vector<uint8_t> needle, replacement;
    for (const char c : from) needle.insert(needle.end(), {static_cast<uint8_t>(c), 0});
    for (const char c : to) replacement.insert(replacement.end(), {static_cast<uint8_t>(c), 0});
    int replaced = 0;
    for (auto at = image.begin(); (at = std::search(at, image.end(), needle.begin(), needle.end())) != image.end();
         at += static_cast<std::ptrdiff_t>(needle.size())) {
        const size_t offset = static_cast<size_t>(at - image.begin());
        const size_t record = offset - offset % 1024;
        if (offset < 2 || image[offset - 2] != from.size() || !std::equal(image.begin() + static_cast<std::ptrdiff_t>(record),
                                                                           image.begin() + static_cast<std::ptrdiff_t>(record) + 4,
                                                                           "FILE")) {
            continue;
        }
        std::copy(replacement.begin(), replacement.end(), at);
        ++replaced;
    }
    return replaced;
}

class CliNtfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = NtfsImageBuilder::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // Unmounts and checks the driver let go of the image.
    static void Unmount(NtfsImageBuilder& ntfs) { ASSERT_TRUE(ntfs.Unmount()) << "ntfs-3g did not let go of the image"; }

    ScopedDataHome m_data;
    TempDir m_work;
};

// Files deleted through ntfs-3g: the quick phase names them with their folders, and the photo whose
// file record a later file took comes back from its clusters by carving. `list --json` says which engine
// found each file and where its first byte lies on the source.
TEST_F(CliNtfs, DeletedFilesComeBackByHashWithTheirOriginsAndFirstBytes) {
    if (!HaveTool("convert") || !HaveTool("ffmpeg")) GTEST_SKIP() << "needs imagemagick and ffmpeg";
    const fs::path media = m_work / "media";
    fs::create_directories(media);
    struct Made {
        std::string volumePath;
        std::string category;
        bool made;
    };
    const std::vector<Made> files = {
        {"Photos/2025/beach.jpg", "photo", MakeJpeg(media / "beach.jpg", 320, 240, 3)},
        {"Photos/2025/logo.png", "photo", MakePng(media / "logo.png", 200, 120)},
        {"Music/tone.mp3", "audio", MakeMp3(media / "tone.mp3", 1.0)},
        {"Video/clip.mp4", "video", MakeMp4(media / "clip.mp4", 1.0)},
        {"Keep/kept.jpg", "photo", MakeJpeg(media / "kept.jpg", 160, 120, 4)},
        {"reused.jpg", "photo", MakeJpeg(media / "reused.jpg", 240, 180, 5)},
    };
    for (const auto& f : files) ASSERT_TRUE(f.made) << f.volumePath;
    const auto hostFile = [&](const Made& f) { return media / fs::path(f.volumePath).filename(); };

    NtfsImageBuilder ntfs(m_work.Path());
    std::string why;
    ASSERT_TRUE(ntfs.Format(24, 4096, why)) << why;
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    for (const auto& f : files) ntfs.WriteFile(f.volumePath, ReadFileBytes(hostFile(f)));
    fs::remove(ntfs / "reused.jpg");
    Unmount(ntfs);
    // Mounted again, ntfs-3g gives the next new file the lowest free record: the one reused.jpg had.
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    ntfs.WriteFile("Notes/new.txt", {'n', 'e', 'w', '\n'});
    fs::remove_all(ntfs / "Photos");
    fs::remove_all(ntfs / "Music");
    fs::remove_all(ntfs / "Video");
    Unmount(ntfs);
    const fs::path image = ntfs.ImagePath();

    const CliResult list = RunCli(m_data.Path(), "list " + ShellQuote(image.string()) + " --json");
    ASSERT_EQ(list.status, 0) << Describe(list);
    const std::vector<Row> rows = Rows(list.out);
    for (const auto& f : files) {
        SCOPED_TRACE(f.volumePath);
        const fs::path volumePath(f.volumePath);
        const std::string folder = volumePath.has_parent_path() ? volumePath.parent_path().string() + "/" : "";
        const auto named = std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
            return r.name == volumePath.filename().string() && r.path == folder;
        });
        const bool deleted = f.volumePath.rfind("Keep/", 0) != 0 && f.volumePath != "reused.jpg";
        EXPECT_EQ(named, deleted ? 1 : 0) << list.out;
        for (const Row& r : rows) {
            if (r.name != volumePath.filename().string()) continue;
            EXPECT_EQ(r.origin, "quick-ntfs");
            EXPECT_EQ(r.category, f.category);
            EXPECT_EQ(r.size, fs::file_size(hostFile(f)));
            ASSERT_TRUE(r.firstByte.has_value()) << list.out;
            const size_t head = static_cast<size_t>(std::min<uint64_t>(r.size, 4096));
            EXPECT_EQ(ReadAt(image, *r.firstByte, head), ReadAt(hostFile(f), 0, head));
        }
    }
    // The photo that lost its record: one carved file, starting where its data lies.
    std::vector<Row> carved;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(carved), [](const Row& r) { return r.origin == "carved"; });
    ASSERT_EQ(carved.size(), 1u) << list.out;
    EXPECT_EQ(carved[0].category, "photo");
    ASSERT_TRUE(carved[0].firstByte.has_value());
    const size_t head = static_cast<size_t>(std::min<uint64_t>(fs::file_size(media / "reused.jpg"), 4096));
    EXPECT_EQ(ReadAt(image, *carved[0].firstByte, head), ReadAt(media / "reused.jpg", 0, head));

    const fs::path out = m_work / "out";
    const CliResult recover = RunCli(m_data.Path(), "recover " + ShellQuote(image.string()) + " --to " + ShellQuote(out.string()));
    ASSERT_EQ(recover.status, 0) << Describe(recover);
    EXPECT_NE(recover.err.find("Using the last scan"), std::string::npos) << Describe(recover);
    const auto tree = HashTree(out);
    for (const auto& f : files) {
        const std::string hash = Sha256OfFile(hostFile(f));
        const auto at = std::find_if(tree.begin(), tree.end(), [&](const auto& entry) { return entry.second == hash; });
        if (f.volumePath.rfind("Keep/", 0) == 0) {
            EXPECT_EQ(at, tree.end()) << "a file that was never deleted came back: " << at->first;
            continue;
        }
        ASSERT_NE(at, tree.end()) << f.volumePath << " was not recovered intact\n" << Describe(recover);
        EXPECT_EQ(at->first.substr(0, f.category.size() + 1), f.category + "/") << at->first;
    }
}

// A card that held photos on NTFS was quick-formatted FAT32 and used again. The format clears only
// the start of the card: the photos' file records, written after hundreds of older files, lie beyond it,
// so the deep scan lists the photos under their NTFS names and folders; beside them the FAT files
// deleted since and a photo left in free space that only carving finds.
TEST_F(CliNtfs, AReformattedCardGivesBackTheOldNtfsNamesAndFolders) {
    if (!HaveFatTools() || !HaveTool("convert")) GTEST_SKIP() << "needs dosfstools, mtools and imagemagick";
    const fs::path media = m_work / "media";
    fs::create_directories(media);
    const std::vector<std::string> oldPhotos = {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                                "Holiday 2025/Beach/Sunset.jpg"};
    std::map<std::string, std::string> hashes;  // volume path -> sha256
    for (size_t i = 0; i < oldPhotos.size(); ++i) {
        const fs::path file = media / ("old" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(MakeJpeg(file, 320, 240, static_cast<int>(10 + i)));
        hashes[oldPhotos[i]] = Sha256OfFile(file);
    }

    NtfsImageBuilder ntfs(m_work.Path());
    std::string why;
    ASSERT_TRUE(ntfs.Format(40, 4096, why)) << why;
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    // mkntfs puts the record table 16 KiB into the volume; FAT32 on 40 MiB starts its data about 650 KiB
    // in. 800 older files of one record each carry the photos' records past the cleared part and past
    // the few clusters the new FAT files take.
    for (int i = 0; i < 800; ++i) ntfs.WriteFile("Catalogue/" + std::to_string(i) + ".xmp", {'x', '\n'});
    for (size_t i = 0; i < oldPhotos.size(); ++i) {
        ntfs.WriteFile(oldPhotos[i], ReadFileBytes(media / ("old" + std::to_string(i) + ".jpg")));
    }
    Unmount(ntfs);

    const fs::path card = ntfs.ImagePath();
    ASSERT_EQ(test::Run("mkfs.fat -F 32 -n CARD " + ShellQuote(card.string()) + " >/dev/null"), 0);
    const FatImage fat(card);
    ASSERT_TRUE(MakeJpeg(media / "DSC00001.JPG", 200, 150, 20));
    ASSERT_TRUE(MakeJpeg(media / "DSC00002.JPG", 200, 150, 21));
    ASSERT_TRUE(fat.MakeDir("/DCIM") && fat.MakeDir("/DCIM/101MSDCF"));
    ASSERT_TRUE(fat.CopyMany({media / "DSC00001.JPG", media / "DSC00002.JPG"}, "/DCIM/101MSDCF"));
    ASSERT_TRUE(fat.Delete("/DCIM/101MSDCF/DSC00002.JPG"));
    // A photo in free space of both file systems (inside the NTFS record zone, after the FAT files).
    ASSERT_TRUE(MakeJpeg(media / "lost.jpg", 240, 180, 22));
    ASSERT_EQ(test::Run("dd if=" + ShellQuote((media / "lost.jpg").string()) + " of=" + ShellQuote(card.string()) +
                  " bs=512 seek=6144 conv=notrunc status=none"),
              0);

    const std::string source = ShellQuote(card.string());
    const CliResult list = RunCli(m_data.Path(), "list " + source + " --json");
    ASSERT_EQ(list.status, 0) << Describe(list);
    const std::vector<Row> rows = Rows(list.out);
    std::map<std::string, std::string> origins;  // path + name -> origin
    for (const Row& r : rows) origins[r.path + r.name] = r.origin;
    for (const auto& photo : oldPhotos) EXPECT_EQ(origins[photo], "deep-ntfs") << photo << "\n" << list.out;
    EXPECT_EQ(origins["dcim/101msdcf/!sc00002.jpg"], "quick-fat") << list.out;
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.origin == "carved"; }), 1) << list.out;
    // The quick scan sees the FAT volume alone.
    const CliResult quick = RunCli(m_data.Path(), "list " + source + " --json --quick");
    ASSERT_EQ(quick.status, 0) << Describe(quick);
    for (const Row& r : Rows(quick.out)) EXPECT_EQ(r.origin, "quick-fat") << r.path << r.name;

    const fs::path out = m_work / "out";
    const CliResult recover = RunCli(m_data.Path(), "recover " + source + " --keep-paths --types photo --to " + ShellQuote(out.string()));
    ASSERT_EQ(recover.status, 0) << Describe(recover);
    const auto tree = HashTree(out);
    for (const auto& [photo, hash] : hashes) {
        const auto at = tree.find("photo/" + photo);
        ASSERT_NE(at, tree.end()) << photo << " is not in its folder\n" << Describe(recover);
        EXPECT_EQ(at->second, hash) << photo;
    }
    std::set<std::string> recovered;
    for (const auto& [path, hash] : tree) recovered.insert(hash);
    EXPECT_EQ(recovered.count(Sha256OfFile(media / "DSC00002.JPG")), 1u) << "the deleted FAT photo";
    EXPECT_EQ(recovered.count(Sha256OfFile(media / "lost.jpg")), 1u) << "the photo in free space";
    EXPECT_EQ(recovered.count(Sha256OfFile(media / "DSC00001.JPG")), 0u) << "the FAT photo still on the card";
}

// Folder names from a real NTFS volume: what ntfs-3g writes ('...', ESC, a backslash, a tab, a newline,
// 255 bytes, 200 two-byte characters, a tree deeper than PATH_MAX) and names patched afterwards into
// the deleted records ('..', '../../x', 'a/b.'), which NTFS holds but no Linux file system can. With
// --keep-paths each name becomes one safe folder inside DIR; nothing lands outside it and a link planted
// in DIR is not followed.
TEST_F(CliNtfs, KeepPathsKeepsHostileFolderNamesInsideTheDestination) {
    struct Case {
        std::string created;  // the folder name written through ntfs-3g
        std::string patched;  // what it is changed into in the record afterwards ("" to keep it)
        std::string safe;     // the folder it becomes below DIR ("" : a whole-character prefix of at most 255 bytes)
    };
    std::string twoByte;
    for (int i = 0; i < 200; ++i) twoByte += "\xC3\xA9";
    const std::vector<Case> cases = {
        {"...", "", "..."},
        {"e\x1bvil", "", "e_vil"},
        {"back\\slash", "", "back_slash"},
        {"tab\there", "", "tab_here"},
        {"new\nline", "", "new_line"},
        {std::string(255, 'L'), "", std::string(255, 'L')},
        {twoByte, "", ""},
        {"Qz", "..", "_"},
        {"QzQzQzQ", "../../x", ".._.._x"},
        {"QzQz", "a/b.", "a_b."},
    };

    NtfsImageBuilder ntfs(m_work.Path());
    std::string why;
    ASSERT_TRUE(ntfs.Format(16, 4096, why)) << why;
    ASSERT_TRUE(ntfs.Mount(why)) << why;
    std::vector<std::string> hashes;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<uint8_t> photo = PhotoBytes(3000 + i * 100, static_cast<uint32_t>(100 + i));
        ntfs.WriteFile("hostile/" + cases[i].created + "/p" + std::to_string(i) + ".jpg", photo);
        hashes.push_back(Sha256OfBytes(photo));
    }
    // 42 folders of 100 bytes: deeper than one system call can name, written one folder at a time.
    const std::vector<uint8_t> deepPhoto = PhotoBytes(3500, 999);
    std::vector<std::string> nest;
    {
        int fd = ::open((ntfs / "hostile").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int level = 0; level < 42; ++level) {
            nest.push_back((level < 10 ? "0" : "") + std::to_string(level) + std::string(98, static_cast<char>('a' + level % 26)));
            ASSERT_EQ(::mkdirat(fd, nest.back().c_str(), 0755), 0) << level;
            const int next = ::openat(fd, nest.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(fd = next, 0) << level;
        }
        const int file = ::openat(fd, "deep.jpg", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ::close(fd);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, deepPhoto.data(), deepPhoto.size()), static_cast<ssize_t>(deepPhoto.size()));
        ::close(file);
    }
    ASSERT_EQ(test::Run("rm -rf " + ShellQuote((ntfs / "hostile").string())), 0);
    Unmount(ntfs);
    std::vector<uint8_t> bytes = ReadFileBytes(ntfs.ImagePath());
    // Longest placeholders first: "Qz" is part of the others.
    for (const size_t i : {size_t{8}, size_t{9}, size_t{7}}) {
        EXPECT_GE(RenameInRecords(bytes, cases[i].created, cases[i].patched), 1) << cases[i].created;
    }
    WriteFileBytes(ntfs.ImagePath(), bytes);

    // DIR lies three folders below a box that must hold nothing else afterwards.
    const fs::path box = m_work / "box";
    const fs::path out = box / "a" / "b" / "out";
    const std::string source = ShellQuote(ntfs.ImagePath().string());
    const CliResult r = RunCli(m_data.Path(), "recover " + source + " --keep-paths --to " + ShellQuote(out.string()));
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find(std::to_string(cases.size() + 1) + " recovered, 0 failed"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    for (const fs::path& level : {box, box / "a", box / "a" / "b"}) {
        std::vector<std::string> held;
        for (const auto& entry : fs::directory_iterator(level)) held.push_back(entry.path().filename().string());
        EXPECT_EQ(held.size(), 1u) << level;
    }

    // Every element below DIR is one plain name: no climbing, no separators, no terminal controls.
    const int outFd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(outFd, 0);
    std::map<std::string, std::string> tree;
    std::vector<std::string> elements;
    WalkBelow(outFd, "", elements, [&](const std::string& path, const std::vector<std::string>& names, unsigned char type, int file) {
        EXPECT_TRUE(type == DT_DIR || type == DT_REG) << "not a folder or a file: " << path;
        const std::string& name = names.back();
        EXPECT_TRUE(name != "." && name != ".." && name.size() <= 255 && ValidUtf8(name)) << path;
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; }))
            << path;
        if (type == DT_REG && file >= 0) tree[path] = Sha256OfFd(file);
    });
    ::close(outFd);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string file = "/p" + std::to_string(i) + ".jpg";
        const auto at = std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.second == hashes[i]; });
        ASSERT_NE(at, tree.end()) << Describe(r);
        if (!cases[i].safe.empty()) {
            EXPECT_EQ(at->first, "photo/hostile/" + cases[i].safe + file);
        } else {
            const std::string folder = at->first.substr(std::string("photo/hostile/").size(),
                                                        at->first.size() - file.size() - std::string("photo/hostile/").size());
            EXPECT_FALSE(folder.empty());
            EXPECT_EQ(cases[i].created.compare(0, folder.size(), folder), 0) << folder;
        }
    }
    std::string nested = "photo/hostile";
    for (const auto& level : nest) nested += "/" + level;
    EXPECT_EQ(tree[nested + "/deep.jpg"], Sha256OfBytes(deepPhoto)) << Describe(r);

    // A link planted where one of the folders goes is never followed; the other files still come back.
    const fs::path linked = m_work / "linked";
    const fs::path outside = m_work / "outside";
    fs::create_directories(linked / "photo" / "hostile");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, linked / "photo" / "hostile" / "e_vil");
    const CliResult planted = RunCli(m_data.Path(), "recover " + source + " --keep-paths --to " + ShellQuote(linked.string()));
    EXPECT_EQ(planted.status, 1) << Describe(planted);
    EXPECT_NE(planted.out.find(std::to_string(cases.size()) + " recovered, 1 failed"), std::string::npos) << Describe(planted);
    EXPECT_TRUE(fs::is_empty(outside)) << Describe(planted);
}

}  // namespace
}  // namespace qm::test
