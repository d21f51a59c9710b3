// The deep NTFS engine on images made by the real tools (mkntfs + ntfs-3g, mkfs.fat, sfdisk, media from
// ffmpeg and ImageMagick): files come back with their names, folder paths and exact contents after the
// volume was quick-formatted as FAT32, from two volumes of one partitioned disk, and from a volume of
// 4 KiB sectors.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "deep_ntfs_sweep.h"
#include "engine_test_support.h"
#include "engines/ntfs/professional_ntfs_recovery.h"
#include "ntfs_image_builder.h"
#include "ntfs_media.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using Files = std::map<std::string, std::vector<uint8_t>>;

// Engine entry points take UTF-16 paths, so the filesystem path goes through its UTF-8 string
// first.
std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

class DeepNtfsEndToEnd : public ::testing::Test {
protected:
    // Every test here needs the real image tools; a non-empty reason from the builder skips the
    // test, and an empty one lets it run.
    void SetUp() override {
        const std::string why = test::NtfsImageBuilder::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Opens `image` whole, sweeps it and checks that every file of `files` is listed at
    // `prefix` + its path, starts its volume at `volumeStart` and comes back byte for byte.
    void ExpectRecovered(CProfessionalNtfsRecovery& engine, const Files& files, const std::string& prefix,
                         uint64_t volumeStart) {
        // Paths in the walked tree are relative to the engine's root, so `prefix` must already
        // hold any leading folder for a lookup to match.
        const auto tree = test::WalkFoundTree(engine);
        for (const auto& [path, bytes] : files) {
            SCOPED_TRACE(prefix + path);
            // An ASSERT inside this void helper returns only from the helper, so a missing file
            // ends this check and the test goes on reporting whatever follows.
            ASSERT_TRUE(tree.count(prefix + path)) << "not listed under its folder";
            const FoundItem& item = tree.at(prefix + path).item;
            EXPECT_EQ(item.size, bytes.size());
            EXPECT_EQ(item.volumeStart, volumeStart);
            // The recovered copy mirrors the file's listed path under the temporary folder's "out"
            // directory, so two files of one name in different folders do not overwrite each
            // other.
            const fs::path target = m_dir / "out" / (prefix + path);
            ASSERT_EQ(engine.Recover(&item, Wide(target).c_str(), 0), 0);
            // Contents are compared by SHA-256 of the written file against SHA-256 of the bytes
            // that were originally written to the volume.
            EXPECT_EQ(test::Sha256OfFile(target), test::Sha256OfBytes(bytes));
        }
    }

    // Gives the engine a data home of its own for the length of the test.
    test::ScopedDataHome m_home;
    test::TempDir m_dir;
};

TEST_F(DeepNtfsEndToEnd, MediaInNestedFoldersComeBackAfterAQuickFormatAsFat32) {
    if (!test::HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
    test::NtfsImageBuilder image(m_dir.Path());
    std::string why;
    // The second argument of 4096 must match the clusterBytes that the fragmented file reports at
    // the end of this test.
    ASSERT_TRUE(image.Format(48, 4096, why)) << why;
    // Mounting may not be possible on this machine, so a failed mount skips the test rather than
    // failing it.
    if (!image.Mount(why)) GTEST_SKIP() << why;

    // A volume in use for a while: the first few hundred MFT records, which the FAT32 tables will
    // cover, belong to files of no interest here.
    fs::create_directories(image / "Old");
    // Creates 450 empty files named 1 to 450 in Old, which use up the early MFT records before any
    // file of interest is written.
    ASSERT_EQ(test::Run("cd '" + (image / "Old").string() + "' && seq 1 450 | xargs touch"), 0);

    Files deleted;
    Files live;
    const fs::path media = m_dir / "media";
    fs::create_directories(media);
    // Each made media file is sorted by extension into a photo, audio or video folder; only
    // icon.png stays live and every other one is deleted.
    const std::vector<std::string> made = test::MakeMedia(media);
    for (const std::string& name : made) {
        const std::string folder = name.ends_with(".jpg") || name.ends_with(".png") ? "Media/Photos/2024/"
                                   : name.ends_with(".wav")                         ? "Media/Audio/"
                                                                                    : "Media/Video/Holiday/";
        (name == "icon.png" ? live : deleted)[folder + name] = test::ReadFileBytes(media / name);
    }
    // At 500 bytes, and labelled as resident, this text is small enough to stay inside its MFT
    // record.
    deleted["Docs/small.txt"] = test::Text(500, "resident");
    deleted["Docs/Letters/letter.txt"] = test::Text(7000, "letter");
    live["Docs/keep.bin"] = test::PatternBytes(40000, 3);
    for (const auto& [path, bytes] : deleted) image.WriteFile(path, bytes);
    for (const auto& [path, bytes] : live) image.WriteFile(path, bytes);
    // Holes of 64 KiB all over the volume, then a file written into them.
    ASSERT_GT(image.Fragment("fill", 64 * 1024), 8u);
    const std::string fragmented = "Media/Video/frag.bin";
    // At 614407 bytes, the file needs at least ten 64 KiB holes of 65536 bytes each. It cannot
    // land in one piece, so its $DATA runs must come back as several.
    deleted[fragmented] = test::PatternBytes(600 * 1024 + 7, 4);
    image.WriteFile(fragmented, deleted[fragmented]);
    // Flushes the written data into the image before the files are removed, so their clusters and
    // records hold real content.
    test::Run("sync");
    for (const auto& [path, bytes] : deleted) fs::remove(image / path);
    // Removing Letters itself deletes a folder record as well as the letter inside it.
    fs::remove_all(image / "Docs" / "Letters");
    ASSERT_TRUE(image.Unmount());
    // A quick FAT32 format with one sector per cluster and one FAT copy rewrites the boot area and
    // tables but leaves most of the old NTFS data in place.
    ASSERT_EQ(test::Run(test::ToolPath("mkfs.fat") + " -F 32 -s 1 -f 1 '" + image.ImagePath().string() + "'"), 0);

    // The hash taken here is compared after the sweep and the recoveries to prove the engine only
    // read the image.
    const std::string imageHash = test::Sha256OfFile(image.ImagePath());
    CProfessionalNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(image.ImagePath()).c_str(), u'N'), 0);
    // After mkfs.fat, the sector size must still come out as 512.
    EXPECT_EQ(engine.BytesPerSector(), 512u);
    ASSERT_EQ(engine.StartDeepLog(nullptr), 0);
    const auto sweep = test::SweepImage(engine, image.ImagePath());
    EXPECT_EQ(sweep.folderPassRc, 0);

    // Live and deleted files are checked alike, all at volume start 0, because the image is a bare
    // volume.
    Files all = deleted;
    all.insert(live.begin(), live.end());
    ExpectRecovered(engine, all, "", 0);
    const auto tree = test::WalkFoundTree(engine);
    ASSERT_TRUE(tree.count(fragmented));
    std::vector<DataRun> runs;
    // 0x80 is the NTFS $DATA attribute type; more than one run shows that the fragmented layout
    // was rebuilt rather than read as one extent.
    ASSERT_EQ(engine.GetAttributeRuns(tree.at(fragmented).item.location, 0x80, runs), 0);
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(tree.at(fragmented).item.clusterBytes, 4096);
    EXPECT_EQ(test::Sha256OfFile(image.ImagePath()), imageHash) << "the source was written to";
}

TEST_F(DeepNtfsEndToEnd, TwoVolumesOfOnePartitionedDiskKeepTheirOwnFilesAndFolders) {
    if (!test::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
    // The second partition starts off any 64 KiB boundary, so the sweep meets records across reads.
    const uint64_t starts[] = {2048, 2048 + 32768 + 85};
    const char* prefixes[] = {"VolA/", "VolB/"};
    Files files[2];
    const fs::path disk = m_dir / "disk.img";
    // Forty MiB is 81920 sectors, enough for the second partition, which ends at sector 67669.
    ASSERT_EQ(test::Run("truncate -s 40M '" + disk.string() + "'"), 0);
    // Builds a DOS partition table with two partitions of type 7, each 32768 sectors (16 MiB)
    // long, at the two start sectors.
    ASSERT_EQ(test::Run("printf 'label: dos\\nstart=2048, size=32768, type=7\\nstart=" + std::to_string(starts[1]) +
                        ", size=32768, type=7\\n' | " + test::ToolPath("sfdisk") + " -q '" + disk.string() + "'"),
              0);
    for (uint32_t v = 0; v < 2; ++v) {
        const fs::path folder = m_dir / ("vol" + std::to_string(v));
        fs::create_directories(folder);
        test::NtfsImageBuilder image(folder);
        std::string why;
        // The two 16 MiB volumes use different cluster sizes, 4096 and 2048 bytes.
        ASSERT_TRUE(image.Format(16, v == 0 ? 4096 : 2048, why)) << why;
        if (!image.Mount(why)) GTEST_SKIP() << why;
        const std::string prefix = prefixes[v];
        // Sizes and seeds differ per volume, so mixing up the two volumes' data would change the
        // hashes. The VolA/ and VolB/ prefixes keep each volume's files under their own top
        // folder.
        files[v][prefix + "Nested/Deeper/data.bin"] = test::PatternBytes(50000 + 1000 * v, 30 + v);
        files[v][prefix + "Nested/note.txt"] = test::Text(300 + v, prefix);
        files[v][prefix + "top.bin"] = test::PatternBytes(9000, 40 + v);
        for (const auto& [path, bytes] : files[v]) image.WriteFile(path, bytes);
        test::Run("sync");
        for (const auto& [path, bytes] : files[v]) fs::remove(image / path);
        ASSERT_TRUE(image.Unmount());
        // Copies the volume image into the disk at its partition start in 512-byte sectors;
        // conv=notrunc keeps the rest of the disk as it was.
        ASSERT_EQ(test::Run("dd if='" + image.ImagePath().string() + "' of='" + disk.string() +
                            "' bs=512 seek=" + std::to_string(starts[v]) + " conv=notrunc status=none"),
                  0);
    }

    CProfessionalNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(disk).c_str(), u'N'), 0);
    ASSERT_EQ(engine.StartDeepLog(nullptr), 0);
    const auto sweep = test::SweepImage(engine, disk);
    // The misaligned second partition must force at least one record to be read afresh.
    EXPECT_GT(sweep.reread, 0u);
    std::set<uint64_t> volumes;
    for (const auto& [key, entry] : engine.GetMftMap()) {
        std::vector<DataRun> runs;
        // Seeds the sectors-per-cluster value that LocateVolume receives by reference for each
        // MFT-map entry; only the returned volume start is collected.
        uint32_t spc = 8;
        volumes.insert(engine.LocateVolume(key, 0, spc, runs));
    }
    // Both partition starts must be located from the records the sweep found.
    EXPECT_TRUE(volumes.count(starts[0]) && volumes.count(starts[1]));
    // The prefix is empty here because the file keys already begin with VolA/ or VolB/, while
    // volumeStart must be that partition's first sector.
    for (uint32_t v = 0; v < 2; ++v) ExpectRecovered(engine, files[v], "", starts[v]);
    // Folders of equal record numbers in the two volumes stay apart: no folder lists a name twice.
    const auto tree = test::WalkFoundTree(engine);
    // Lists every folder again one level deeper than its entry depth and fails when any child name
    // appears twice in one folder.
    for (const auto& [path, entry] : tree) {
        if (entry.item.isFolder == 0) continue;
        std::vector<FoundItem> children;
        ASSERT_EQ(engine.ListFolder(&entry.item, entry.depth + 1, children), 0);
        std::set<std::string> names;
        for (const FoundItem& child : children) EXPECT_TRUE(names.insert(std::string(child.Name())).second) << path;
    }
}

TEST_F(DeepNtfsEndToEnd, FourKibSectorVolumeIsReadInWholeSectorRecords) {
    test::NtfsImageBuilder image(m_dir.Path());
    std::string why;
    // The fourth argument asks for 4096-byte sectors on a 32 MiB volume.
    ASSERT_TRUE(image.Format(32, 4096, why, 4096)) << why;
    if (!image.Mount(why)) GTEST_SKIP() << why;
    Files files = {
        {"A/small.txt", test::Text(300, "small")},
        {"A/B/medium.bin", test::PatternBytes(123457, 41)},
        {"root.bin", test::PatternBytes(9000, 42)},
    };
    for (const auto& [path, bytes] : files) image.WriteFile(path, bytes);
    test::Run("sync");
    for (const auto& [path, bytes] : files) fs::remove(image / path);
    ASSERT_TRUE(image.Unmount());

    CProfessionalNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(Wide(image.ImagePath()).c_str(), u'N'), 0);
    EXPECT_EQ(engine.BytesPerSector(), 4096u);
    // An MFT record must fill exactly one 4096-byte sector here.
    EXPECT_EQ(engine.RecordSize(), 4096u);
    ASSERT_EQ(engine.StartDeepLog(nullptr), 0);
    const auto sweep = test::SweepImage(engine, image.ImagePath());
    // More than sixteen records must be handed to the engine by a sweep that steps in 4096-byte
    // sectors.
    EXPECT_GT(sweep.records, 16u);
    ExpectRecovered(engine, files, "", 0);

    // The same volume on a disk of 4 KiB logical sectors: the sector size comes from the device.
    test::LoopDevice loop(image.ImagePath(), false, 4096);
    if (loop.Device().empty()) GTEST_SKIP() << "no loop device of 4 KiB sectors here";
    // Points the engine's disk list at the loop device, so disk number 0 in OpenDisk and SweepDisk
    // reads it.
    test::ScopedEnv disks("QUILLMOOR_DISKS", loop.Device());
    CProfessionalNtfsRecovery onDisk;
    // The region is counted in 4096-byte sectors, so the file size is divided by 4096 rather than
    // 512.
    ASSERT_EQ(onDisk.OpenDisk(0, 0, fs::file_size(image.ImagePath()) / 4096, u'L'), 0);
    EXPECT_EQ(onDisk.BytesPerSector(), 4096u);
    ASSERT_EQ(onDisk.StartDeepLog(nullptr), 0);
    test::SweepDisk(onDisk, 0);
    ExpectRecovered(onDisk, files, "", 0);
}

}  // namespace
}  // namespace qm
