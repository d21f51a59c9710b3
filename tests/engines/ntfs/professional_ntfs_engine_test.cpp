// The deep NTFS engine on volumes built byte by byte: records found by a sweep become files under
// their folder paths whatever the boot sector and the $MFT record say, the cluster size and the
// volume are learnt from the records, damaged records create nothing, and a damaged folder chain
// still leads to its files.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "deep_ntfs_sweep.h"
#include "engine_test_support.h"
#include "engines/ntfs/professional_ntfs_recovery.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "ntfs_image_builder.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::SynthRun;
using test::SyntheticNtfs;

using test::TextBytes;

// A disk image made of synthetic volumes, swept by the deep engine.
class DeepScan {
public:
    // The image lives inside this scan's own temporary directory, so every DeepScan works on a
    // separate file; m_dir is already constructed when the body runs.
    DeepScan() { m_image = m_dir / "disk.img"; }
    void Write(const std::vector<uint8_t>& bytes) { test::WriteFileBytes(m_image, bytes); }
    void Write(const SyntheticNtfs& volume) { volume.WriteImage(m_image); }
    // Returns the engine's status code unchanged so callers can assert on it; 0 means the image
    // opened.
    int Open() { return engine.OpenImage(Utf8ToUtf16(m_image.string()).c_str(), u'D'); }
    // Opening and then starting a fresh deep log (null name) must both succeed before the sweep
    // reads the image. They are checked with EXPECT rather than ASSERT, so the sweep still runs
    // and its result is returned.
    test::DeepSweepResult OpenAndSweep() {
        EXPECT_EQ(Open(), 0);
        EXPECT_EQ(engine.StartDeepLog(nullptr), 0);
        return test::SweepImage(engine, m_image);
    }
    // Each call recovers into a new numbered file under out/, so recoveries never overwrite each
    // other. The status goes to rc when one is given, and an empty vector comes back when no
    // output file was written.
    std::vector<uint8_t> RecoverFile(const FoundItem& item, int* rc = nullptr) {
        const fs::path out = m_dir / "out" / std::to_string(m_recovered++);
        const int result = engine.Recover(&item, Utf8ToUtf16(out.string()).c_str(), 0);
        if (rc != nullptr) *rc = result;
        return fs::exists(out) ? test::ReadFileBytes(out) : std::vector<uint8_t>{};
    }
    const fs::path& ImagePath() const { return m_image; }

    // Declared before engine, so it is constructed before the engine and destroyed after it.
    test::ScopedDataHome home;
    CProfessionalNtfsRecovery engine;

private:
    test::TempDir m_dir;
    fs::path m_image;
    // Counter that names the recovery outputs 0, 1, 2 and so on.
    int m_recovered = 0;
};

// What a swept volume must give back: every file at its path with its exact content.
struct Expected {
    std::string path;
    std::vector<uint8_t> content;
};

TEST(DeepNtfsScan, ListsLiveAndDeletedFilesUnderTheirFoldersWhateverIsLeftOfTheBootSectorAndMft) {
    // 8 MiB with 1 KiB clusters: the region's default cluster (512 bytes) is wrong, so the right one
    // has to be learnt from the records.
    SyntheticNtfs volume(16384, 2, 64);
    // Docs is live and Old, beneath it, is deleted, so paths must be rebuilt through both live and
    // deleted folders.
    const uint32_t docs = volume.AddFolder(test::kRootRecord, u"Docs", true);
    const uint32_t old = volume.AddFolder(docs, u"Old", false);
    // Paths are relative to the volume root with '/' separators; the Add calls below use these
    // entries by index.
    std::vector<Expected> expected = {
        {"Docs/note.txt", TextBytes("a deleted note")},
        {"Docs/Old/big.bin", test::PatternBytes(20000, 1)},
        {"Docs/live.txt", TextBytes("still here")},
        {"top.bin", test::PatternBytes(3000, 2)},
        {"Docs/Old/frag.bin", test::PatternBytes(4 * 1024 + 100, 3)},
    };
    volume.AddResidentFile(docs, u"note.txt", expected[0].content, false);
    // 20000 bytes need 20 clusters of 1 KiB (19.5 rounded up), which AddFile allocates
    // contiguously.
    volume.AddFile(old, u"big.bin", expected[1].content, false);
    volume.AddResidentFile(docs, u"live.txt", expected[2].content, true);
    volume.AddFile(test::kRootRecord, u"top.bin", expected[3].content, true);
    // The 3 clusters allocated between the two runs leave a gap. So frag.bin's 4196 bytes sit in
    // two non-adjacent runs of 2 and 3 clusters: 2048 bytes at first and 2148 at second.
    const uint64_t first = volume.AllocateClusters(2);
    volume.AllocateClusters(3);
    const uint64_t second = volume.AllocateClusters(3);
    volume.AddFile(old, u"frag.bin", expected[4].content, false,
                   {{2, static_cast<int64_t>(first)}, {3, static_cast<int64_t>(second)}});
    // System records never become items, even when their flags say "deleted file".
    volume.SetRecord(3, 0, {test::FileNameAttribute(test::kRootRecord, u"$Volume", 3, 0),
                            test::ResidentAttribute(0x80, TextBytes("x"))});

    // Each case starts from this same image and damages its own copy.
    const std::vector<uint8_t> intact = volume.Image();
    // Byte offset of MFT record 0; records are 1 KiB, hence the 1024-byte wipe below.
    const auto mftRecord0 = static_cast<std::ptrdiff_t>(volume.MftSector() * 512);
    struct Case {
        const char* name;
        bool wipeBoot;
        bool wipeMftRecord;
        size_t mapEntries;  // MFTs learnt
    } cases[] = {
        {"boot sector and $MFT intact", false, false, 1},
        {"boot sector overwritten", true, false, 1},
        {"boot sector and $MFT record overwritten", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = intact;
        // Zeroes the first sector, where the boot sector sits.
        if (c.wipeBoot) std::fill(image.begin(), image.begin() + 512, uint8_t{0});
        if (c.wipeMftRecord) std::fill(image.begin() + mftRecord0, image.begin() + mftRecord0 + 1024, uint8_t{0});
        DeepScan scan;
        scan.Write(image);
        const auto sweep = scan.OpenAndSweep();
        EXPECT_EQ(sweep.folderPassRc, 0);
        // Record 0 alone places the MFT once the boot sector is gone. With both gone no MFT is
        // registered, yet every file below must still be found.
        ASSERT_EQ(scan.engine.GetMftMap().size(), c.mapEntries);
        if (c.mapEntries != 0) {
            EXPECT_EQ(scan.engine.GetMftMap().begin()->first, volume.MftSector());
            // Two sectors per cluster is the volume's own value, not the region default.
            EXPECT_EQ(scan.engine.GetMftMap().begin()->second.sectorsPerCluster, 2u);
        }

        const auto tree = test::WalkFoundTree(scan.engine);
        std::set<std::string> paths;
        for (const auto& [path, entry] : tree) paths.insert(path);
        std::set<std::string> wanted = {"Docs", "Docs/Old"};
        for (const Expected& e : expected) wanted.insert(e.path);
        // Exact set equality: the system records, including the $Volume record flagged as a
        // deleted file, must add nothing beyond the two folders and five files.
        EXPECT_EQ(paths, wanted);
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.path);
            ASSERT_TRUE(tree.count(e.path));
            const FoundItem& item = tree.at(e.path).item;
            EXPECT_EQ(item.origin, kOriginDeepNtfs);
            // The volume starts at sector 0 of the image.
            EXPECT_EQ(item.volumeStart, 0u);
            EXPECT_EQ(item.size, e.content.size());
            const std::string folder = fs::path(e.path).parent_path().string();
            // ItemPathOf gives the parent folder with a trailing slash, and an empty string for
            // files at the root such as top.bin.
            EXPECT_EQ(test::ItemPathOf(scan.engine, item), folder.empty() ? "" : folder + "/");
            int rc = -1;
            EXPECT_EQ(scan.RecoverFile(item, &rc), e.content);
            EXPECT_EQ(rc, 0);
        }
        // Expected in every case, including the one with no MFT known: 1 KiB is learnt from the
        // records, not taken from the 512-byte default.
        EXPECT_EQ(tree.at("Docs/Old/big.bin").item.clusterBytes, 1024);
    }
}

TEST(DeepNtfsScan, AReopenedLogListsAndRecoversWithoutASweep) {
    SyntheticNtfs volume(16384, 2, 64);
    const uint32_t docs = volume.AddFolder(test::kRootRecord, u"Docs", false);
    const std::vector<uint8_t> content = test::PatternBytes(5000, 8);
    volume.AddFile(docs, u"kept.bin", content, false);
    DeepScan scan;
    scan.Write(volume);
    scan.OpenAndSweep();
    // The log's name lets another engine reopen the same results.
    const std::u16string log = scan.engine.LogName();
    ASSERT_FALSE(log.empty());
    const uint64_t count = scan.engine.GetItemCount();

    // A second engine on the same image reuses the log by name instead of sweeping. Its item count
    // and tree must match, and recovery must still read the data from the image.
    CProfessionalNtfsRecovery reopened;
    ASSERT_EQ(reopened.OpenImage(Utf8ToUtf16(scan.ImagePath().string()).c_str(), u'D'), 0);
    ASSERT_EQ(reopened.StartDeepLog(log.c_str()), 0);
    EXPECT_EQ(reopened.GetItemCount(), count);
    const auto tree = test::WalkFoundTree(reopened);
    ASSERT_TRUE(tree.count("Docs/kept.bin"));
    test::TempDir out;
    const fs::path target = out / "kept.bin";
    ASSERT_EQ(reopened.Recover(&tree.at("Docs/kept.bin").item, Utf8ToUtf16(target.string()).c_str(), 0), 0);
    EXPECT_EQ(test::ReadFileBytes(target), content);
}

TEST(DeepNtfsRecords, DirectoriesSystemFilesAndDamagedRecordsCreateNothing) {
    // A 4 MiB volume with 4 KiB clusters and 32 records.
    SyntheticNtfs volume(8192, 8, 32);
    DeepScan scan;
    scan.Write(volume);
    ASSERT_EQ(scan.Open(), 0);
    std::vector<uint8_t> early = test::EncodeFileRecord(40, 0, {test::FileNameAttribute(5, u"a.txt", 1, 1)});
    // ProcessFoundRecord refuses records until a deep log exists.
    EXPECT_EQ(scan.engine.ProcessFoundRecord(early, 100), kErrorInvalidParameter) << "no log started";
    ASSERT_EQ(scan.engine.StartDeepLog(nullptr), 0);

    // Every record here has a $FILE_NAME under record 5 and 3 bytes of resident data, so only the
    // flags and the number vary.
    const auto file = [](uint32_t number, uint16_t flags) {
        return test::EncodeFileRecord(number, flags, {test::FileNameAttribute(5, u"f.txt", 1, 3),
                                                      test::ResidentAttribute(0x80, TextBytes("abc"))});
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        int result;
        bool creates;
    };
    std::vector<Case> cases;
    // Flags 0 mean neither in use nor directory: a deleted file still becomes an item.
    cases.push_back({"deleted file", file(40, 0), 0, true});
    cases.push_back({"live file", file(41, test::kFlagInUse), 0, true});
    cases.push_back({"live directory", file(42, test::kFlagInUse | test::kFlagDirectory), 0, false});
    cases.push_back({"deleted directory", file(43, test::kFlagDirectory), 0, false});
    // Record number 3 is a system record, so it yields nothing even with deleted-file flags.
    cases.push_back({"system file", file(3, 0), 0, false});
    // A base record reference of 40 marks this as an extension of another record; it is accepted
    // with 0 but lists nothing by itself.
    cases.push_back({"extension record", test::EncodeFileRecord(44, 0, {test::ResidentAttribute(0x80, TextBytes("x"))},
                                                                1024, 512, 40),
                     0, false});
    Case noSignature{"no FILE signature", file(45, 0), kNtfsNoFileRecord, false};
    // Breaking the FILE signature gives its own code, distinct from the malformed-header cases.
    noSignature.record[0] = 'B';
    cases.push_back(noSignature);
    Case overUse{"bytes in use beyond the record", file(46, 0), kErrorInvalidParameter, false};
    // 0x18 holds the bytes in use; 1028 exceeds the 1024-byte record.
    StoreU32(overUse.record, 0x18, 1028);
    cases.push_back(overUse);
    Case farAttribute{"first attribute beyond the record", file(47, 0), kErrorInvalidParameter, false};
    // 0x14 holds the first attribute's offset; 1100 points past the record.
    StoreU16(farAttribute.record, 0x14, 1100);
    cases.push_back(farAttribute);
    Case inverted{"bytes in use below the first attribute", file(48, 0), kErrorInvalidParameter, false};
    // The first attribute starts at 0x38, after the update sequence array of a 1024-byte record
    // with 512-byte sectors, so an in-use size of 0x30 ends before it.
    StoreU32(inverted.record, 0x18, 0x30);
    cases.push_back(inverted);
    Case runaway{"attribute length beyond the record", file(49, 0), 0, true};
    StoreU32(runaway.record, 0x38 + 4, 0x7FFFFFF0);  // the $FILE_NAME's length: walk stops, no name
    runaway.creates = false;
    cases.push_back(runaway);

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are compared around each call, so every case is judged on its own.
        const uint64_t before = scan.engine.GetItemCount();
        EXPECT_EQ(scan.engine.ProcessFoundRecord(c.record, 200), c.result);
        EXPECT_EQ(scan.engine.GetItemCount(), before + (c.creates ? 1 : 0));
    }
    std::vector<uint8_t> shortRecord = file(50, 0);
    // Half a record: shorter than the 1024 bytes the record itself states.
    shortRecord.resize(512);
    EXPECT_EQ(scan.engine.ProcessFoundRecord(shortRecord, 300), kErrorInvalidParameter);
}

TEST(DeepNtfsGeometry, DefaultClusterSectorsFollowTheRegionSize) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const struct {
        uint64_t bytes;
        uint32_t sectorBytes;
        uint32_t expected;
    } cases[] = {
        {100ull * 1024 * kMiB, 512, 8}, {300 * kMiB, 512, 1},  {7 * kMiB, 512, 8},     {8 * kMiB, 512, 1},
        {512 * kMiB, 512, 1},           {600 * kMiB, 512, 2}, {1536 * kMiB, 512, 4}, {3072 * kMiB, 512, 8},
        {40 * kMiB, 4096, 8},           {300 * kMiB, 4096, 1}, {20000 * kMiB, 4096, 8},
    };
    // The first argument is the region's sector count, so each byte size is divided by its sector
    // size. The result is in sectors: 1 with 4096-byte sectors and 8 with 512-byte sectors both
    // mean 4 KiB. Neighbouring sizes (7 and 8 MiB, 512 and 600 MiB) pin where the result changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes / kMiB) + " MiB, " + std::to_string(c.sectorBytes) + "-byte sectors");
        EXPECT_EQ(DefaultClusterSectors(c.bytes / c.sectorBytes, c.sectorBytes), c.expected);
    }
}

TEST(DeepNtfsGeometry, ClusterSizeIsLearntOnlyFromARecordThatStatesItWhole) {
    // A 4 MiB volume with 4 KiB clusters; an opened engine is what InferClusterSize is called on.
    SyntheticNtfs volume(8192, 8, 32);
    DeepScan scan;
    scan.Write(volume);
    ASSERT_EQ(scan.Open(), 0);
    // Puts one $DATA attribute after a $FILE_NAME in record 40, so each case varies only the data
    // attribute.
    const auto withData = [](std::vector<uint8_t> data) {
        return test::EncodeFileRecord(40, 0, {test::FileNameAttribute(5, u"f.bin", 1, 0), data});
    };
    std::vector<uint8_t> tornExtent = test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 8192);
    // 0x18 is the last VCN. Claiming VCNs 0..5 while the runs cover only 2 clusters means the
    // allocated size does not describe these runs.
    StoreU64(tornExtent, 0x18, 5);  // the attribute goes on in another record
    std::vector<uint8_t> notFile = withData(test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 8192));
    // Changes FILE to FXLE, so the record is rejected outright.
    notFile[1] = 'X';
    const struct {
        const char* name;
        std::vector<uint8_t> record;
        int result;
        uint32_t expected;  // from 5
    } cases[] = {
        {"allocated 8192 in one run of 2 clusters", withData(test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 8192)), 0, 8},
        {"allocated 1536 in runs of 1 and 2 clusters",
         withData(test::NonResidentAttribute(0x80, {{1, 100}, {2, 300}}, 1500, 1536)), 0, 1},
        {"sparse run counted", withData(test::NonResidentAttribute(0x80, {{2, 100}, {2, -1}}, 8000, 8192)), 0, 4},
        {"resident data", withData(test::ResidentAttribute(0x80, TextBytes("abc"))), 0, 5},
        {"12 sectors per cluster", withData(test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 12288)), 0, 5},
        {"allocated size not whole sectors", withData(test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 8000)), 0, 5},
        {"extent of a longer attribute", withData(tornExtent), 0, 5},
        {"attribute list first",
         test::EncodeFileRecord(40, 0, {test::ResidentAttribute(0x20, test::AttributeListEntry(0x80, 41)),
                                        test::NonResidentAttribute(0x80, {{2, 100}}, 5000, 8192)}),
         0, 5},
        {"no $DATA", test::EncodeFileRecord(40, 0, {test::FileNameAttribute(5, u"f", 1, 0)}), 0, 5},
        {"no FILE signature", notFile, kErrorInvalidParameter, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> record = c.record;
        // An unchanged 5 shows no size was learnt. The learning cases give 8 (8192 bytes over 2
        // clusters is 4096), 1 (1536 over 3 is 512) and 4 (8192 over 2 real plus 2 sparse clusters
        // is 2048). 12288/2 is 12 sectors and is refused, and 8000/2 is 4000 bytes, not whole
        // sectors.
        uint32_t sectorsPerCluster = 5;
        EXPECT_EQ(scan.engine.InferClusterSize(record, sectorsPerCluster), c.result);
        EXPECT_EQ(sectorsPerCluster, c.expected);
    }
}

TEST(DeepNtfsVolumes, RecordsBelongToTheMftThatPlacesThemExactly) {
    // Two volumes on one disk, the second at an odd sector so that records straddle the sweep's reads.
    SyntheticNtfs first(8192, 8, 64);
    // 4 KiB clusters on the first volume and 1 KiB on the second, so each file's clusterBytes
    // shows which volume's geometry was applied.
    SyntheticNtfs second(8192, 2, 64);
    const uint32_t a = first.AddFolder(test::kRootRecord, u"DocsA", false);
    const uint32_t b = second.AddFolder(test::kRootRecord, u"DocsB", false);
    ASSERT_EQ(a, b) << "both folders must share a record number";
    const std::vector<uint8_t> fileA = test::PatternBytes(9000, 11);
    const std::vector<uint8_t> fileB = test::PatternBytes(7000, 12);
    first.AddFile(a, u"a.bin", fileA, false);
    second.AddFile(b, u"b.bin", fileB, false);
    constexpr uint64_t kFirstStart = 2048;
    // 85 sectors past a 64 KiB boundary: the record of b.bin ends up across two reads.
    constexpr uint64_t kSecondStart = 2048 + 8192 + 85;
    // Zero-filled disk with 100 spare sectors after the second volume.
    std::vector<uint8_t> disk((kSecondStart + 8192 + 100) * 512, 0);
    const std::vector<uint8_t> imageA = first.Image();
    const std::vector<uint8_t> imageB = second.Image();
    std::copy(imageA.begin(), imageA.end(), disk.begin() + kFirstStart * 512);
    std::copy(imageB.begin(), imageB.end(), disk.begin() + kSecondStart * 512);

    DeepScan scan;
    scan.Write(disk);
    const auto sweep = scan.OpenAndSweep();
    // At least one read had to be redone because a record was split across two reads.
    EXPECT_GT(sweep.reread, 0u);
    const MftMap& map = scan.engine.GetMftMap();
    // One MFT per volume, keyed by absolute sector: the volume's start plus its own MFT sector.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, kFirstStart + first.MftSector());
    EXPECT_EQ(map.rbegin()->first, kSecondStart + second.MftSector());
    std::vector<DataRun> runs;
    // Record a of the second volume lies exactly 2*a sectors past its MFT start (1 KiB records,
    // 512-byte sectors), so that MFT owns it. Two sectors further on, where record a+1 would sit,
    // no MFT places record number a, and 0 comes back.
    EXPECT_EQ(scan.engine.FindOwningMft(a, kSecondStart + second.MftSector() + 2 * a, 8, runs),
              kSecondStart + second.MftSector());
    EXPECT_EQ(scan.engine.FindOwningMft(a, kSecondStart + second.MftSector() + 2 * a + 2, 8, runs), 0u);

    const auto tree = test::WalkFoundTree(scan.engine);
    std::set<std::string> paths;
    for (const auto& [path, entry] : tree) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"DocsA", "DocsA/a.bin", "DocsB", "DocsB/b.bin"}));
    ASSERT_TRUE(tree.count("DocsA/a.bin") && tree.count("DocsB/b.bin"));
    EXPECT_EQ(tree.at("DocsA/a.bin").item.volumeStart, kFirstStart);
    EXPECT_EQ(tree.at("DocsA/a.bin").item.clusterBytes, 4096);
    EXPECT_EQ(tree.at("DocsB/b.bin").item.volumeStart, kSecondStart);
    EXPECT_EQ(tree.at("DocsB/b.bin").item.clusterBytes, 1024);
    EXPECT_EQ(scan.RecoverFile(tree.at("DocsA/a.bin").item), fileA);
    EXPECT_EQ(scan.RecoverFile(tree.at("DocsB/b.bin").item), fileB);

    // The first partition opened as a region of the disk: its boot sector names its MFT, and the other
    // volume lies outside the sweep.
    test::ScopedEnv disks("QUILLMOOR_DISKS", scan.ImagePath().string());
    CProfessionalNtfsRecovery partition;
    // Disk 0 from sector 2048 for 8192 sectors is exactly the first volume. Its MFT is registered
    // when the disk is opened, from the boot sector, before any sweep.
    ASSERT_EQ(partition.OpenDisk(0, kFirstStart, 8192, u'P'), 0);
    EXPECT_EQ(partition.GetMftMap().size(), 1u);
    ASSERT_EQ(partition.StartDeepLog(nullptr), 0);
    test::SweepDisk(partition, 0);
    const auto inPartition = test::WalkFoundTree(partition);
    std::set<std::string> partitionPaths;
    for (const auto& [path, entry] : inPartition) partitionPaths.insert(path);
    // The second volume lies outside the region, so only DocsA is found.
    EXPECT_EQ(partitionPaths, (std::set<std::string>{"DocsA", "DocsA/a.bin"}));
    ASSERT_TRUE(inPartition.count("DocsA"));
    // Folder items carry their MFT record number as identifier.
    EXPECT_EQ(inPartition.at("DocsA").item.identifier, static_cast<int32_t>(a));
    EXPECT_EQ(inPartition.at("DocsA/a.bin").item.volumeStart, kFirstStart);
}

TEST(DeepNtfsVolumes, OnlyARecordZeroNamedMftRegistersAnMft) {
    const struct {
        const char16_t* name;
        bool registers;
    } cases[] = {{u"$MFT", true}, {u"$mft", true}, {u"$MfT", true}, {u"$MFTMirr", false}, {u"MFT", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        SyntheticNtfs volume(8192, 8, 32);
        DeepScan scan;
        std::vector<uint8_t> image = volume.Image();
        // Zeroing the boot sector keeps the open from registering an MFT, so any entry must come
        // from the record passed in.
        std::fill(image.begin(), image.begin() + 512, uint8_t{0});
        scan.Write(image);
        ASSERT_EQ(scan.Open(), 0);
        ASSERT_EQ(scan.engine.StartDeepLog(nullptr), 0);
        // Record 0, in use, with a $DATA of 8 clusters at LCN 4 and 32768 bytes; only the name
        // changes between cases.
        std::vector<uint8_t> record = test::EncodeFileRecord(
            0, test::kFlagInUse,
            {test::FileNameAttribute(5, c.name, 3, 32768), test::NonResidentAttribute(0x80, {{8, 4}}, 32768, 32768)});
        EXPECT_EQ(scan.engine.ProcessFoundRecord(record, 5000), 0);
        // The name is matched without regard to case but must be exactly $MFT: $MFTMirr and MFT
        // register nothing.
        EXPECT_EQ(scan.engine.GetMftMap().count(5000), c.registers ? 1u : 0u);
        // Whether it registers or not, record 0 never becomes an item.
        EXPECT_EQ(scan.engine.GetItemCount(), 0u);
    }
}

TEST(DeepNtfsFolders, ABrokenFolderChainStillLeadsToItsFiles) {
    const std::vector<uint8_t> content = test::PatternBytes(3000, 5);
    struct Case {
        const char* name;
        std::function<void(SyntheticNtfs&, uint32_t folder)> damage;
        uint32_t parentOverride;  // 0: the folder
        std::string expectedPath;
        bool folderPassFails;
    };
    // Writes raw bytes over a record slot, bypassing SetRecord, so the slot can hold a record
    // whose own number differs from the slot.
    const auto overwriteSlot = [](SyntheticNtfs& v, uint32_t slot, const std::vector<uint8_t>& record) {
        // Record slots are 1 KiB, one cluster each on this volume.
        v.WriteClusters(v.MftSector() / 2 + slot, record);
    };
    // Files whose parent cannot be confirmed go under LostFolder followed by the parent's record
    // number; 0x00F00000 is 15728640 in decimal.
    const std::vector<Case> cases = {
        {"folder record wiped", [](SyntheticNtfs& v, uint32_t f) { v.WipeRecord(f); }, 0, "LostFolder16/f.bin", false},
        {"slot reused by a folder with another number",
         [&](SyntheticNtfs& v, uint32_t f) {
             // Slot 16 holds a folder record numbered 99, and the number mismatch means it is not
             // the folder the file names.
             overwriteSlot(v, f, test::EncodeFileRecord(99, test::kFlagDirectory, {test::FileNameAttribute(5, u"Other", 1, 0)}));
         },
         0, "LostFolder16/f.bin", false},
        {"slot reused by a file",
         [](SyntheticNtfs& v, uint32_t f) {
             // Flags 0 make slot 16 a deleted file, which cannot be the file's parent folder.
             v.SetRecord(f, 0, {test::FileNameAttribute(5, u"x.txt", 1, 1), test::ResidentAttribute(0x80, TextBytes("x"))});
         },
         0, "LostFolder16/f.bin", false},
        {"parent outside the MFT", [](SyntheticNtfs&, uint32_t) {}, 0x00F00000, "LostFolder15728640/f.bin", false},
        // Without the boot sector and the $MFT record the MFT is taken as contiguous: the parent's
        // place lies past the end of the region, its read fails, and the pass still files the rest.
        {"parent past the region's end",
         [](SyntheticNtfs& v, uint32_t) {
             // One cluster is 1 KiB here, so this zeroes only the first sector, the boot sector.
             v.WriteClusters(0, std::vector<uint8_t>(512, 0));
             // Filling record 0 with 0xAB removes its FILE signature.
             v.WipeRecord(0);
         },
         0x00F00000, "LostFolder15728640/f.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticNtfs volume(16384, 2, 64);
        const uint32_t folder = volume.AddFolder(test::kRootRecord, u"Gone", false);
        // Record 16 is the first free slot after the sixteen system records; the expected
        // LostFolder16 paths depend on that.
        ASSERT_EQ(folder, 16u);
        volume.AddFile(c.parentOverride != 0 ? c.parentOverride : folder, u"f.bin", content, false);
        c.damage(volume, folder);
        DeepScan scan;
        scan.Write(volume);
        const auto sweep = scan.OpenAndSweep();
        // Only the past-the-end case makes the folder pass report a failure.
        EXPECT_EQ(sweep.folderPassRc != 0, c.folderPassFails);
        const auto tree = test::WalkFoundTree(scan.engine);
        ASSERT_TRUE(tree.count(c.expectedPath));
        EXPECT_EQ(scan.RecoverFile(tree.at(c.expectedPath).item), content);
    }
}

TEST(DeepNtfsFolders, AParentLoopIsCutSoItsFilesAreListed) {
    SyntheticNtfs volume(16384, 2, 64);
    // The two loop folders take the next two free record numbers.
    const uint32_t first = volume.NextRecord();
    const uint32_t second = first + 1;
    // Each folder names the other as its parent, so walking up never reaches the root.
    volume.SetRecord(first, test::kFlagDirectory, {test::FileNameAttribute(second, u"One", 1, 0)});
    volume.SetRecord(second, test::kFlagDirectory, {test::FileNameAttribute(first, u"Two", 1, 0)});
    const std::vector<uint8_t> content = TextBytes("inside a loop");
    volume.AddResidentFile(second, u"in.txt", content, false);
    DeepScan scan;
    scan.Write(volume);
    scan.OpenAndSweep();
    const auto tree = test::WalkFoundTree(scan.engine);
    // The expected tree cuts the loop so that One is a top folder with Two beneath it.
    ASSERT_TRUE(tree.count("One/Two/in.txt"));
    EXPECT_EQ(scan.RecoverFile(tree.at("One/Two/in.txt").item), content);
}

TEST(DeepNtfsFolders, FilesFromAnotherPieceOfAnUnknownMftJoinTheirFolder) {
    // The MFT's records 32-63 lie elsewhere on the volume; with the boot sector and the $MFT record
    // gone, a record from there puts its parents at the wrong place under the contiguous guess.
    SyntheticNtfs volume(16384, 8, 64);
    const uint32_t photos = volume.AddFolder(test::kRootRecord, u"Photos", false);
    const uint32_t album = volume.AddFolder(photos, u"Album", false);
    volume.AddResidentFile(album, u"first.txt", TextBytes("first"), false);
    // On this 8 MiB volume with 4 KiB clusters, eight clusters hold 32 KiB, room for 32 records of
    // 1 KiB.
    const uint64_t piece = volume.AllocateClusters(8);
    const std::vector<uint8_t> later = test::EncodeFileRecord(
        40, 0, {test::FileNameAttribute(album, u"later.txt", 1, 5), test::ResidentAttribute(0x80, TextBytes("later"))});
    // Two clusters in is 8 KiB, the ninth slot of the piece; record 40 there agrees with the piece
    // holding records 32-63.
    volume.WriteClusters(piece + 2, later);
    std::vector<uint8_t> image = volume.Image();
    std::fill(image.begin(), image.begin() + 512, uint8_t{0});
    const auto mft = static_cast<std::ptrdiff_t>(volume.MftSector() * 512);
    // With the boot sector and record 0 gone, no run list says where the piece lies.
    std::fill(image.begin() + mft, image.begin() + mft + 1024, uint8_t{0});
    DeepScan scan;
    scan.Write(image);
    scan.OpenAndSweep();
    const auto tree = test::WalkFoundTree(scan.engine);
    ASSERT_TRUE(tree.count("Photos/Album/first.txt"));
    ASSERT_TRUE(tree.count("Photos/Album/later.txt"));
    EXPECT_EQ(scan.RecoverFile(tree.at("Photos/Album/later.txt").item), TextBytes("later"));
}

TEST(DeepNtfsVolumes, TheMirrorOfRecordZeroPlacesAnMftWhoseOwnRecordIsGone) {
    // A folder and its file in a second piece of the MFT; their parent folder in the first piece has
    // no file of its own there. The boot sector and the MFT's record 0 are overwritten (as a quick
    // format does); the copy in $MFTMirr is all that says where the second piece lies.
    SyntheticNtfs volume(16384, 8, 64);
    const uint32_t photos = volume.AddFolder(test::kRootRecord, u"Photos", false);
    // The mirror and the piece are allocated after the MFT, so they lie elsewhere on the volume.
    const uint64_t mirrorCluster = volume.AllocateClusters(1);
    const uint64_t piece = volume.AllocateClusters(8);
    // The MFT's cluster number; this volume has 8 sectors per cluster.
    const uint64_t mftCluster = volume.MftSector() / 8;
    // Record 0 now describes the MFT as two runs of 8 clusters: records 0-31 in place and records
    // 32-63 in the piece.
    volume.SetRecord(0, test::kFlagInUse,
                     {test::FileNameAttribute(test::kRootRecord, u"$MFT", 3, 64 * 1024),
                      test::NonResidentAttribute(0x80, {{8, static_cast<int64_t>(mftCluster)}, {8, static_cast<int64_t>(piece)}},
                                                 64 * 1024, 64 * 1024)});
    // Record 1 names $MFTMirr and points its one-cluster $DATA at mirrorCluster.
    volume.SetRecord(1, test::kFlagInUse,
                     {test::FileNameAttribute(test::kRootRecord, u"$MFTMirr", 3, 4096),
                      test::NonResidentAttribute(0x80, {{1, static_cast<int64_t>(mirrorCluster)}}, 4096, 4096)});
    std::vector<uint8_t> late = test::EncodeFileRecord(40, 0, {test::FileNameAttribute(41, u"later.txt", 1, 5),
                                                               test::ResidentAttribute(0x80, TextBytes("later"))});
    const std::vector<uint8_t> folder = test::EncodeFileRecord(41, test::kFlagDirectory,
                                                               {test::FileNameAttribute(photos, u"Late", 1, 0)});
    // Two consecutive 1 KiB records, 40 then 41, written in one go.
    late.insert(late.end(), folder.begin(), folder.end());
    volume.WriteClusters(piece + 2, late);  // records 40 and 41: 8 KiB into the piece
    std::vector<uint8_t> image = volume.Image();
    const auto mft = static_cast<std::ptrdiff_t>(volume.MftSector() * 512);
    const auto mirror = static_cast<std::ptrdiff_t>(mirrorCluster * 4096);
    // Copies the first four records (4 KiB, one cluster) into the mirror before record 0 is wiped,
    // so the mirror keeps the two-run $MFT.
    std::copy(image.begin() + mft, image.begin() + mft + 4096, image.begin() + mirror);
    std::fill(image.begin(), image.begin() + 512, uint8_t{0});
    std::fill(image.begin() + mft, image.begin() + mft + 1024, uint8_t{0});

    DeepScan scan;
    scan.Write(image);
    scan.OpenAndSweep();
    // The MFT is registered at its real sector, learnt through the mirror's copy of record 0.
    EXPECT_EQ(scan.engine.GetMftMap().count(volume.MftSector()), 1u);
    const auto tree = test::WalkFoundTree(scan.engine);
    ASSERT_TRUE(tree.count("Photos/Late/later.txt"));
    EXPECT_EQ(scan.RecoverFile(tree.at("Photos/Late/later.txt").item), TextBytes("later"));
}

TEST(DeepNtfsRuns, AttributeListsAreFollowedThroughAnMftTheScanMet) {
    // One sector per cluster, so clusters are 512 bytes.
    SyntheticNtfs volume(16384, 1, 64);
    // 3172 bytes: 7 clusters, the last one partly used.
    const std::vector<uint8_t> data = test::PatternBytes(6 * 512 + 100, 21);
    const uint64_t c1 = volume.AllocateClusters(3);
    volume.AllocateClusters(2);
    // A 2-cluster gap separates the runs: c1 has 3 clusters and c2 has 4.
    const uint64_t c2 = volume.AllocateClusters(4);
    // The first 1536 bytes (3 clusters) go to c1 and the remaining 1636 to c2.
    volume.WriteClusters(c1, std::vector<uint8_t>(data.begin(), data.begin() + 1536));
    volume.WriteClusters(c2, std::vector<uint8_t>(data.begin() + 1536, data.end()));
    const uint32_t base = volume.NextRecord();
    const uint32_t ext = base + 1;
    // Builds one $DATA extent. Only the extent starting at VCN 0 states the real size. Each extent
    // covers VCNs lowestVcn..lowestVcn+clusters-1, written over the defaults at 0x10 and 0x18.
    auto extent = [&](uint64_t lcn, uint64_t clusters, uint64_t lowestVcn) {
        std::vector<uint8_t> attr = test::NonResidentAttribute(0x80, {{clusters, static_cast<int64_t>(lcn)}},
                                                               lowestVcn == 0 ? data.size() : 0, 7 * 512);
        StoreU64(attr, 0x10, lowestVcn);
        StoreU64(attr, 0x18, lowestVcn + clusters - 1);
        return attr;
    };
    std::vector<uint8_t> entries;
    // The list says $FILE_NAME is in the base record and $DATA is in ext, in two extents starting
    // at VCN 0 and VCN 3.
    for (const auto& e : {test::AttributeListEntry(0x30, base), test::AttributeListEntry(0x80, ext, 0),
                          test::AttributeListEntry(0x80, ext, 3)}) {
        entries.insert(entries.end(), e.begin(), e.end());
    }
    // The $FILE_NAME states no size: the size comes from the first extent.
    volume.SetRecord(base, 0, {test::ResidentAttribute(0x20, entries), test::FileNameAttribute(5, u"split.bin", 1, 0)});
    // The extension record's base reference points at base.
    volume.SetRecord(ext, 0, {extent(c1, 3, 0), extent(c2, 4, 3)}, base);
    const std::vector<uint8_t> intact = volume.Image();

    for (const bool mftKnown : {true, false}) {
        SCOPED_TRACE(mftKnown ? "$MFT met" : "$MFT and boot sector overwritten");
        std::vector<uint8_t> image = intact;
        if (!mftKnown) {
            std::fill(image.begin(), image.begin() + 512, uint8_t{0});
            const auto at = static_cast<std::ptrdiff_t>(volume.MftSector() * 512);
            // The same damage as in the first test: no boot sector and no record 0.
            std::fill(image.begin() + at, image.begin() + at + 1024, uint8_t{0});
        }
        DeepScan scan;
        scan.Write(image);
        scan.OpenAndSweep();
        const auto tree = test::WalkFoundTree(scan.engine);
        // The file is listed either way; only its data depends on the MFT being known.
        ASSERT_TRUE(tree.count("split.bin"));
        const FoundItem& item = tree.at("split.bin").item;
        std::vector<DataRun> runs;
        int rc = -1;
        const std::vector<uint8_t> recovered = scan.RecoverFile(item, &rc);
        if (mftKnown) {
            EXPECT_EQ(item.size, data.size());
            // The runs from both extents are joined, giving 2.
            EXPECT_EQ(scan.engine.GetAttributeRuns(item.location, 0x80, runs), 0);
            EXPECT_EQ(runs.size(), 2u);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(recovered, data);
        } else {
            // Without a known MFT the runs are refused and recovery returns a nonzero status.
            EXPECT_EQ(scan.engine.GetAttributeRuns(item.location, 0x80, runs), kErrorInvalidParameter);
            EXPECT_NE(rc, 0);
        }
    }
}

TEST(DeepNtfsSlots, AnswersBeforeAndOutsideTheSweep) {
    CProfessionalNtfsRecovery engine;
    // Nonzero starting values show whether the calls touch them.
    uint64_t offset = 5;
    uint64_t length = 6;
    // Before any image is open these return 0 and leave offset unchanged; among them only the
    // folder pass reports an error.
    EXPECT_EQ(engine.Scan(nullptr), 0);
    EXPECT_EQ(engine.NextFreeExtent(offset, length), 0);
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(engine.LoadAllocationBitmap(), 0);
    EXPECT_EQ(engine.RunFolderPass(), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenImage(u"/nonexistent/disk.img", u'D'), kErrorFileNotFound);
    test::TempDir dir;
    // Eight zero sectors: no NTFS structures at all.
    test::WriteFileBytes(dir / "tiny.img", std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(engine.OpenImage(Utf8ToUtf16((dir / "tiny.img").string()).c_str(), u'D'), 0);
    EXPECT_TRUE(engine.GetMftMap().empty());
    // The default for an 8-sector region is 8 sectors per cluster.
    EXPECT_EQ(engine.CurrentClusterSectors(), 8u);
}

}  // namespace
}  // namespace qm
