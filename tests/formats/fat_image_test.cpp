// Decodes FAT12, FAT16 and FAT32 volumes made by mkfs.fat and filled by mtools: the layout against what
// mkfs.fat reports, then every directory walked with the entry decoders and every file read back
// through its cluster chain and compared with the original by hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "formats/fat_format.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Returns the first capture group of the first match as a number, or all ones when nothing
// matches, so a line missing from the mkfs report fails its EXPECT_EQ instead of matching a zero
// field; e.g. "provides (\d+) clusters" on "... provides 2847 clusters" gives 2847.
uint64_t Find(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return ~uint64_t{0};
    return std::stoull(m[1].str());
}

// A short entry paired with the name a directory walk shows for it: the assembled long name when
// long entries came just before it, otherwise its 8.3 text.
struct Entry {
    FatShortEntry shortEntry;
    std::string name;
};

// Keeps references to the image bytes and the layout, not copies, so both must outlive the reader.
// Every chain is followed through the first FAT copy only, the one at fatStart.
class FatVolumeReader {
public:
    FatVolumeReader(const std::vector<uint8_t>& disk, const FatLayout& layout) : m_disk(disk), m_layout(layout) {}

    // The bytes of a cluster chain (cluster 0: the fixed root area), or empty on a broken chain.
    std::vector<uint8_t> Chain(uint32_t first, size_t limit = ~size_t{0}) const {
        std::vector<uint8_t> out;
        const ByteSpan disk(m_disk);
        const size_t bps = m_layout.bytesPerSector;
        uint64_t sector = 0;
        // Cluster 0 returns the whole fixed root area of rootSectors sectors and ignores limit;
        // the test only passes 0 on FAT12 and FAT16, where the root has no clusters.
        if (first == 0) {
            EXPECT_TRUE(FatClusterToSector(m_layout, 0, sector));
            const ByteSpan root = disk.subspan(sector * bps, size_t{m_layout.rootSectors} * bps);
            return {root.begin(), root.end()};
        }
        // ReadFatEntry sees only this one FAT copy, sectorsPerFat sectors long, so an entry beyond
        // it cannot be read.
        const ByteSpan fat = disk.subspan(m_layout.fatStart * bps, size_t{m_layout.sectorsPerFat} * bps);
        std::set<uint32_t> visited;
        uint32_t cluster = first;
        // The limit is checked before each whole cluster is appended, so limit 1 returns exactly
        // the first cluster (2048 bytes with 2048-byte clusters).
        while (out.size() < limit) {
            // Every cluster is recorded so that a chain revisiting one is reported as a failure.
            EXPECT_TRUE(visited.insert(cluster).second) << "cluster chain loops at " << cluster;
            EXPECT_TRUE(FatClusterToSector(m_layout, cluster, sector));
            const ByteSpan bytes = disk.subspan(sector * bps, m_layout.clusterBytes);
            out.insert(out.end(), bytes.begin(), bytes.end());
            uint32_t value = 0;
            // An unreadable FAT entry discards everything gathered so far; callers see this as an
            // empty vector.
            if (!ReadFatEntry(m_layout.variant, fat, cluster, value)) return {};
            // The end mark is tested after the cluster's data is appended, so the last cluster is
            // included.
            if (IsFatEndOfChain(m_layout.variant, value)) break;
            cluster = FatEntryCluster(m_layout.variant, value);
            // Data clusters run from 2 to clusterCount + 1; with clusterCount 2847, a next cluster
            // of 0, 1 or 2849 counts as a broken chain.
            if (cluster < 2 || cluster >= m_layout.clusterCount + 2) return {};
        }
        return out;
    }

    // Lists a chain's cluster numbers without reading data. Unlike Chain, it never reports
    // failure: it stops at a cluster below 2 (so an empty file's cluster 0 gives an empty list),
    // at a repeat, at an unreadable entry or at the end mark.
    std::vector<uint32_t> Clusters(uint32_t first) const {
        std::vector<uint32_t> clusters;
        const ByteSpan fat = ByteSpan(m_disk).subspan(m_layout.fatStart * m_layout.bytesPerSector,
                                                      size_t{m_layout.sectorsPerFat} * m_layout.bytesPerSector);
        std::set<uint32_t> visited;
        for (uint32_t cluster = first; cluster >= 2 && visited.insert(cluster).second;) {
            clusters.push_back(cluster);
            uint32_t value = 0;
            if (!ReadFatEntry(m_layout.variant, fat, cluster, value) || IsFatEndOfChain(m_layout.variant, value)) break;
            cluster = FatEntryCluster(m_layout.variant, value);
        }
        return clusters;
    }

    // Walks a directory's 32-byte entries, feeding long-name entries to the assembler and giving
    // the assembled name to the short entry that follows them.
    std::vector<Entry> Directory(uint32_t first) const {
        const std::vector<uint8_t> bytes = Chain(first);
        std::vector<Entry> entries;
        FatLongNameAssembler names;
        // The bound drops a trailing partial entry; a broken chain arrives empty and yields no
        // entries.
        for (size_t at = 0; at + kFatDirEntryBytes <= bytes.size(); at += kFatDirEntryBytes) {
            const ByteSpan raw = ByteSpan(bytes).subspan(at, kFatDirEntryBytes);
            // The end marker stops the walk, so slots after it are never decoded.
            if (raw[0] == kFatEntryEnd) break;
            // Byte 11 is the attribute byte; long-name entries are told apart there before the
            // short decoder sees them.
            if (raw[11] == kFatAttrLongName) {
                FatLongEntry l;
                EXPECT_TRUE(DecodeLongEntry(raw, l));
                EXPECT_TRUE(names.Add(l));
                continue;
            }
            Entry e;
            EXPECT_TRUE(DecodeShortEntry(raw, e.shortEntry));
            e.name = names.HasName() ? names.TakeName() : FatShortNameText(e.shortEntry);
            // Reset after every short entry, including those skipped below, so a long name never
            // carries over to a later entry.
            names.Reset();
            // The label and the "." and ".." entries are dropped so that the walk does not recurse
            // into a folder or its parent; deleted entries pass through to the caller.
            if (e.shortEntry.IsVolumeLabel() || e.shortEntry.name[0] == '.') continue;
            entries.push_back(e);
        }
        return entries;
    }

private:
    const std::vector<uint8_t>& m_disk;
    const FatLayout& m_layout;
};

// fatBits goes to mkfs.fat -F, sectorSize to -S, and kilobytes is the image size in KiB.
struct Params {
    int fatBits;
    uint32_t kilobytes;
    uint32_t sectorSize;
};

class FatImageTest : public ::testing::TestWithParam<Params> {};

TEST_P(FatImageTest, LayoutNamesAndContentsMatchTheTools) {
    const std::string mkfs = test::ToolPath("mkfs.fat"), mcopy = test::ToolPath("mcopy"), mmd = test::ToolPath("mmd"), mdel = test::ToolPath("mdel");
    // Tools missing from the host skip the test rather than failing it.
    if (mkfs.empty() || mcopy.empty() || mmd.empty() || mdel.empty()) GTEST_SKIP() << "dosfstools or mtools missing";
    const Params p = GetParam();
    test::TempDir dir;
    const fs::path image = dir / "fat.img";
    std::string report;
    ASSERT_EQ(test::Run(mkfs + " -C -v -F " + std::to_string(p.fatBits) + " -S " + std::to_string(p.sectorSize) +
                            " '" + image.string() + "' " + std::to_string(p.kilobytes),
                        &report),
              0)
        << report;

    // Files: a long name, a short one, one in a folder, one deleted, and one written into the hole the
    // deleted one left so that its chain is fragmented.
    // Names as stored by mtools; a name that fits 8.3 in upper case gets no long entry and reads back
    // in lower case.
    const std::map<std::string, std::string> decodedNames = {{"NOTE.TXT", "note.txt"},
                                                             {"DCIM/IMG_0001.JPG", "dcim/img_0001.jpg"}};
    // Keys are paths inside the image; each file's bytes come from its own seed, 1 to 7.
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"A very long name for a photo.jpg", test::RandomBytes(30000, 1)},
        {"NOTE.TXT", test::RandomBytes(700, 2)},
        {"gone.bin", test::RandomBytes(5000, 3)},
        {"keep.bin", test::RandomBytes(3000, 4)},
        {"Fragmented \xC3\xA9t\xC3\xA9 video.mp4", test::RandomBytes(26000, 5)},
        {"DCIM/IMG_0001.JPG", test::RandomBytes(9000, 6)},
        {"Lost holiday photo.jpg", test::RandomBytes(4000, 7)},
    };
    // Environment assignments prefixed to every mtools command.
    const std::string target = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 ";
    auto copy = [&](const std::string& name) {
        // The host file is named by a hash of the image path, so names with slashes, spaces or
        // UTF-8 bytes never become host paths.
        const fs::path source = dir / ("src" + std::to_string(std::hash<std::string>{}(name)));
        test::WriteFileBytes(source, files.at(name));
        // -i selects the image, and "::/" addresses the path inside it.
        return test::Run(target + mcopy + " -i '" + image.string() + "' '" + source.string() + "' '::/" + name + "'");
    };
    ASSERT_EQ(copy("A very long name for a photo.jpg"), 0);
    ASSERT_EQ(copy("NOTE.TXT"), 0);
    ASSERT_EQ(copy("gone.bin"), 0);
    ASSERT_EQ(copy("keep.bin"), 0);
    // gone.bin is deleted before the 26000-byte copy so that its freed clusters are free when that
    // copy is written.
    ASSERT_EQ(test::Run(target + mdel + " -i '" + image.string() + "' ::/gone.bin"), 0);
    ASSERT_EQ(copy("Fragmented \xC3\xA9t\xC3\xA9 video.mp4"), 0);
    ASSERT_EQ(test::Run(target + mmd + " -i '" + image.string() + "' ::/DCIM"), 0);
    ASSERT_EQ(copy("DCIM/IMG_0001.JPG"), 0);
    // Deleted last, so that no later file takes its directory slot.
    ASSERT_EQ(copy("Lost holiday photo.jpg"), 0);
    ASSERT_EQ(test::Run(target + mdel + " -i '" + image.string() + "' '::/Lost holiday photo.jpg'"), 0);

    std::vector<uint8_t> disk(fs::file_size(image));
    {
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
        // good() confirms that all file_size bytes were read.
        ASSERT_TRUE(in.good());
    }
    FatLayout layout;
    // Offset 0: the image is a bare volume with no partition table.
    ASSERT_EQ(FatLayoutFromBootSector(disk, 0, layout), kErrorSuccess);
    // Each field must equal the number mkfs.fat -v printed; a pattern with no match yields all
    // ones and fails.
    EXPECT_EQ(layout.bytesPerSector, Find(report, R"(logical sector size is (\d+))"));
    EXPECT_EQ(layout.sectorsPerCluster, Find(report, R"(FATs and (\d+) sectors? per cluster)"));
    EXPECT_EQ(layout.numberOfFats, Find(report, R"(filesystem has (\d+) )"));
    // This compares the report with the requested width, confirming that mkfs.fat honoured -F.
    EXPECT_EQ(static_cast<uint64_t>(p.fatBits), Find(report, R"(filesystem has \d+ (\d+)-bit FATs)"));
    EXPECT_EQ(layout.sectorsPerFat, Find(report, R"(FAT size is (\d+) sectors?)"));
    EXPECT_EQ(layout.clusterCount, Find(report, R"(provides (\d+) clusters)"));
    EXPECT_EQ(layout.reservedSectors, Find(report, R"(There (?:is|are) (\d+) reserved sectors?)"));
    const FatVariant expected = p.fatBits == 12 ? FatVariant::kFat12
                                : p.fatBits == 16 ? FatVariant::kFat16
                                                  : FatVariant::kFat32;
    EXPECT_EQ(layout.variant, expected);
    EXPECT_EQ(layout.fat32, p.fatBits == 32);
    // FAT32 has no fixed root area, so rootSectors is only compared on FAT12 and FAT16.
    if (p.fatBits != 32) {
        EXPECT_EQ(layout.rootSectors, Find(report, R"(Root directory contains \d+ slots and uses (\d+) sectors)"));
    }

    const FatVolumeReader reader(disk, layout);
    // Root cluster 0 makes Chain read the fixed root area.
    const uint32_t root = layout.fat32 ? layout.rootCluster : 0;
    const std::vector<uint8_t> rootBytes = reader.Chain(root);
    ASSERT_GE(rootBytes.size(), layout.bytesPerSector);
    EXPECT_TRUE(IsPlausibleDirSector(ByteSpan(rootBytes).first(layout.bytesPerSector)));

    std::map<std::string, std::vector<uint8_t>> recovered;
    std::set<std::string> deleted;
    std::set<uint32_t> dataClusters;
    std::set<uint64_t> folderSectors;
    uint64_t rootSector = 0;
    ASSERT_TRUE(FatClusterToSector(layout, root, rootSector));
    // A stack of (path prefix, first cluster); prefixes end in "/", so a file in DCIM gets a path
    // like "dcim/img_0001.jpg".
    std::vector<std::pair<std::string, uint32_t>> folders = {{"", root}};
    while (!folders.empty()) {
        const auto [prefix, cluster] = folders.back();
        folders.pop_back();
        // The root is skipped here because it has no "." / ".." pair.
        if (cluster != root) {
            uint64_t sector = 0;
            ASSERT_TRUE(FatClusterToSector(layout, cluster, sector));
            folderSectors.insert(sector);
            // Limit 1 reads only the first cluster, which holds "." and ".."; 64 bytes is two
            // 32-byte entries.
            const std::vector<uint8_t> first = reader.Chain(cluster, 1);
            ASSERT_GE(first.size(), 64u);
            EXPECT_TRUE(IsDotPair(first)) << prefix;
        }
        for (const Entry& e : reader.Directory(cluster)) {
            const std::string path = prefix + e.name;
            // Deleted entries are keyed by their assembled long name, so the test can look for
            // "Lost holiday photo.jpg" by name.
            if (e.shortEntry.IsDeleted()) {
                deleted.insert(path);
                EXPECT_EQ(FatShortNameText(e.shortEntry).substr(0, 1), "!") << path;
                continue;
            }
            if (e.shortEntry.IsFolder()) {
                folders.emplace_back(path + "/", e.shortEntry.FirstCluster(layout.fat32));
                continue;
            }
            // These clusters feed the deep scan below, which must never find directory data inside
            // them.
            for (uint32_t c : reader.Clusters(e.shortEntry.FirstCluster(layout.fat32))) dataClusters.insert(c);
            std::vector<uint8_t> content = reader.Chain(e.shortEntry.FirstCluster(layout.fat32));
            // The chain holds whole clusters, so it is cut to the recorded size; e.g. the 700-byte
            // NOTE.TXT on 2048-byte clusters reads 2048 bytes and is resized to 700.
            ASSERT_GE(content.size(), e.shortEntry.size) << path;
            content.resize(e.shortEntry.size);
            recovered[path] = content;
        }
    }
    for (const auto& [name, bytes] : files) {
        // The two deleted files are checked for absence further down.
        if (name == "gone.bin" || name == "Lost holiday photo.jpg") continue;
        const std::string decoded = decodedNames.count(name) ? decodedNames.at(name) : name;
        ASSERT_TRUE(recovered.count(decoded)) << decoded;
        EXPECT_EQ(test::Sha256OfBytes(recovered[decoded]), test::Sha256OfBytes(bytes)) << decoded;
    }
    // A deep scan tests every sector: the root's first sector is a directory run, each folder starts
    // with a "." / ".." pair, and no sector of file contents is taken for either.
    size_t runs = 0;
    const size_t bps = layout.bytesPerSector;
    // Only whole sectors are scanned; a trailing partial sector is ignored.
    for (uint64_t sector = 0; (sector + 1) * bps <= disk.size(); ++sector) {
        const ByteSpan bytes = ByteSpan(disk).subspan(sector * bps, bps);
        const bool run = IsPlausibleDirSector(bytes);
        const bool dots = IsDotPair(bytes);
        if (!run && !dots) continue;
        // Plausible runs are counted in every area, but only data-area sectors are checked against
        // file clusters.
        runs += run;
        if (sector < layout.dataStart) continue;
        // Maps the sector to its cluster; with dataStart 33 and 1 sector per cluster, sector 40 is
        // cluster 40 - 33 + 2 = 9.
        const uint32_t cluster = static_cast<uint32_t>((sector - layout.dataStart) / layout.sectorsPerCluster + 2);
        // A hit here means a probe took random file bytes for a directory.
        EXPECT_FALSE(dataClusters.count(cluster)) << "directory found in file data at sector " << sector;
    }
    EXPECT_GE(runs, 1u);
    EXPECT_TRUE(IsPlausibleDirSector(ByteSpan(disk).subspan(rootSector * bps, bps)));
    for (uint64_t sector : folderSectors) EXPECT_TRUE(IsDotPair(ByteSpan(disk).subspan(sector * bps, bps))) << sector;

    EXPECT_FALSE(recovered.count("gone.bin"));
    EXPECT_FALSE(recovered.count("Lost holiday photo.jpg"));
    // The deleted file keeps its long name: deletion marks only byte 0 of each entry.
    EXPECT_TRUE(deleted.count("Lost holiday photo.jpg")) << "deleted entries: " << deleted.size();
}

// The five (fatBits, sectorSize) pairs are all distinct, so the generated names such as
// Fat12Sector2048 are unique.
INSTANTIATE_TEST_SUITE_P(Variants, FatImageTest,
                         ::testing::Values(Params{12, 1440, 512}, Params{16, 20000, 512}, Params{32, 40000, 512},
                                           Params{16, 80000, 4096}, Params{12, 4000, 2048}),
                         [](const ::testing::TestParamInfo<Params>& param) {
                             return "Fat" + std::to_string(param.param.fatBits) + "Sector" +
                                    std::to_string(param.param.sectorSize);
                         });

}  // namespace
}  // namespace qm
