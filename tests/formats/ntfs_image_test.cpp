// Decodes volumes made by mkntfs (with files written by ntfscp) and checks the geometry against what
// ntfsinfo reports and the decoded file contents against the originals by hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "formats/ntfs_format.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// "Name: value" lines of ntfsinfo -m.
std::map<std::string, uint64_t> NtfsInfo(const std::string& tool, const fs::path& image) {
    std::string out;
    // The path is put inside single quotes for the shell, and Run's exit status is ignored here. A
    // failed run shows up later as missing keys at the ASSERT on the three sizes.
    test::Run(tool + " -m '" + image.string() + "'", &out);
    std::map<std::string, uint64_t> values;
    // Each match is a tab-indented name made of letters, underscores and spaces, then a colon and
    // a decimal number. Lines whose value is not all digits never match, so they are left out.
    // emplace keeps the first value when a name repeats.
    const std::regex line(R"(\t([A-Za-z_ ]+): (\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        values.emplace((*it)[1].str(), std::stoull((*it)[2].str()));
    }
    return values;
}

// One mkntfs layout under test. Both fields are passed straight to mkntfs as -s and -c.
struct Geometry {
    uint32_t sectorSize;
    uint32_t clusterSize;
};

class NtfsImageTest : public ::testing::TestWithParam<Geometry> {};

// The test formats an image, copies files in with ntfscp and parses the image with the format
// functions. It checks the boot sector against ntfsinfo, reads record 0 to place the MFT, then
// walks every MFT record to read the files back. It ends by scanning every sector for stray
// records.
TEST_P(NtfsImageTest, BootSectorAndRecordsMatchTheTools) {
    const std::string mkntfs = test::ToolPath("mkntfs"), ntfscp = test::ToolPath("ntfscp"), ntfsinfo = test::ToolPath("ntfsinfo");
    if (mkntfs.empty() || ntfscp.empty() || ntfsinfo.empty()) GTEST_SKIP() << "ntfs-3g tools are missing";
    const Geometry g = GetParam();
    test::TempDir dir;
    const fs::path image = dir / "ntfs.img";
    test::WriteFileBytes(image, {});
    // The empty file is grown to 16 MiB of zeros, which gives mkntfs a fixed volume size to
    // format.
    fs::resize_file(image, 16 << 20);
    ASSERT_EQ(test::Run(mkntfs + " -F -Q -q -s " + std::to_string(g.sectorSize) + " -c " +
                        std::to_string(g.clusterSize) + " '" + image.string() + "'"),
              0);
    const std::vector<uint8_t> photo = test::RandomBytes(150000, 7);
    const std::vector<uint8_t> note = test::RandomBytes(100, 8);
    test::WriteFileBytes(dir / "photo", photo);
    test::WriteFileBytes(dir / "note", note);
    // The copy's name contains non-ASCII bytes. The same literal is looked up in found below, so
    // the decoded name must round-trip byte for byte.
    ASSERT_EQ(test::Run(ntfscp + " '" + image.string() + "' '" + (dir / "photo").string() + "' 'Photo \xC3\xA9t\xC3\xA9.jpg'"), 0);
    ASSERT_EQ(test::Run(ntfscp + " '" + image.string() + "' '" + (dir / "note").string() + "' 'note.txt'"), 0);
    // A file extended by ntfstruncate gets a hole: a run with no offset field, read as zeros.
    const std::string ntfsls = test::ToolPath("ntfsls"), ntfstruncate = test::ToolPath("ntfstruncate");
    std::vector<uint8_t> sparse = test::RandomBytes(40000, 9);
    const bool haveSparse = !ntfsls.empty() && !ntfstruncate.empty();
    if (haveSparse) {
        test::WriteFileBytes(dir / "sparse", sparse);
        ASSERT_EQ(test::Run(ntfscp + " '" + image.string() + "' '" + (dir / "sparse").string() + "' 'sparse.bin'"), 0);
        std::string listing;
        // ntfsls -i lists each name with its record number. The regex below takes the number in
        // front of sparse.bin, which ntfstruncate needs as its target.
        ASSERT_EQ(test::Run(ntfsls + " -i '" + image.string() + "'", &listing), 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"((\d+)\s+sparse\.bin)"))) << listing;
        ASSERT_EQ(test::Run(ntfstruncate + " '" + image.string() + "' " + m[1].str() + " 200000"), 0);
        // ntfstruncate grows the file from 40000 to 200000 bytes. The expected content is
        // therefore the original bytes followed by zeros up to 200000.
        sparse.resize(200000, 0);
    }
    const std::map<std::string, uint64_t> info = NtfsInfo(ntfsinfo, image);
    ASSERT_TRUE(info.count("Sector Size") && info.count("Cluster Size") && info.count("MFT Record Size"));

    std::vector<uint8_t> disk(fs::file_size(image));
    {
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
        // good() is false if fewer than disk.size() bytes were read, so a short read stops the
        // test before any parsing.
        ASSERT_TRUE(in.good());
    }
    const ByteSpan bytes(disk);
    // The boot sector is always taken as the first 512 bytes, even for the 4096-byte sector
    // geometries.
    ASSERT_TRUE(IsNtfsBootSector(bytes.first(512)));
    NtfsVolume v;
    ASSERT_EQ(NtfsVolumeFromBootSector(bytes.first(512), 0, v), kErrorSuccess);
    EXPECT_EQ(v.bytesPerSector, info.at("Sector Size"));
    EXPECT_EQ(v.clusterBytes, info.at("Cluster Size"));
    EXPECT_EQ(v.recordBytes, info.at("MFT Record Size"));
    EXPECT_EQ(v.mftCluster, info.at("LCN of Data Attribute for FILE_MFT"));
    // ntfsinfo reports the size in clusters while the volume keeps sectors, so the count is
    // divided by sectorsPerCluster. For example, 32768 sectors at 8 per cluster give 4096
    // clusters.
    EXPECT_EQ(v.totalSectors / v.sectorsPerCluster, info.at("Volume Size in Clusters"));

    // Record 0 is $MFT; its own run list places the MFT.
    const size_t mftOffset = v.mftSector * v.bytesPerSector;
    ASSERT_LE(mftOffset + v.recordBytes, disk.size());
    // Recognition uses the scan size for the sector size, not recordBytes. The deep scan below
    // calls IsFileRecord the same way.
    ASSERT_TRUE(IsFileRecord(bytes.subspan(mftOffset), NtfsScanRecordSize(v.bytesPerSector)));
    std::vector<uint8_t> mft(disk.begin() + static_cast<std::ptrdiff_t>(mftOffset),
                             disk.begin() + static_cast<std::ptrdiff_t>(mftOffset + v.recordBytes));
    // The record is copied out so that the fixups can rewrite sector ends in place without
    // touching disk. A nonzero result fails the test.
    ASSERT_EQ(ApplyFixups(mft, v.sectorsPerRecord, v.bytesPerSector), 0);
    NtfsRecordHeader header;
    ASSERT_TRUE(ReadNtfsRecordHeader(mft, header));
    EXPECT_EQ(header.recordNumber, 0u);
    EXPECT_TRUE(header.InUse());
    NtfsFileName name;
    ASSERT_TRUE(FindPreferredFileName(mft, header.bytesInUse, name));
    EXPECT_EQ(name.name, "$MFT");
    // The files copied in below are expected to have this same parent (see the check near the end
    // of the record loop).
    EXPECT_EQ(name.parentRecord, 5u);
    NtfsAttribute data;
    ASSERT_TRUE(FindAttribute(mft, header.bytesInUse, kNtfsAttrData, data));
    ASSERT_TRUE(data.nonResident);
    // The first extent of $MFT's own $DATA must start at the cluster the boot sector named.
    const std::vector<NtfsExtent> mftExtents = RunsToExtents(DecodeRunList(data.bytes));
    ASSERT_FALSE(mftExtents.empty());
    EXPECT_EQ(mftExtents[0].firstCluster, v.mftCluster);
    uint64_t mftSize = 0;
    // The $DATA size says how many record slots are really part of the MFT. It bounds the walk
    // below, since the last cluster may hold more slots than that.
    ASSERT_TRUE(FindUnnamedDataSize(mft, header.bytesInUse, mftSize));

    // Every record of the MFT: find the two files by name and read them back through their $DATA.
    std::map<std::string, std::vector<uint8_t>> found;
    // These are the non-sparse clusters of user files, collected so the deep scan can check that
    // no record is found inside file data.
    std::vector<NtfsExtent> fileExtents;
    size_t sparseRuns = 0;
    uint64_t recordIndex = 0;
    for (const NtfsExtent& e : mftExtents) {
        // c is the byte offset within one extent, and recordIndex keeps counting across extents.
        // With 4096-byte clusters and 1024-byte records, one cluster yields four records.
        for (uint64_t c = 0; c < e.clusterCount * v.clusterBytes; c += v.recordBytes, ++recordIndex) {
            // break leaves recordIndex unchanged. Every later extent therefore also stops at its
            // first slot once the size is reached.
            if (recordIndex * v.recordBytes >= mftSize) break;
            const uint64_t at = e.firstCluster * v.clusterBytes + c;
            ASSERT_LE(at + v.recordBytes, disk.size());
            std::vector<uint8_t> rec(disk.begin() + static_cast<std::ptrdiff_t>(at),
                                     disk.begin() + static_cast<std::ptrdiff_t>(at + v.recordBytes));
            // Slots that fail recognition (never-written space) are skipped, not failed.
            if (!IsFileRecord(rec, NtfsScanRecordSize(v.bytesPerSector))) continue;
            ASSERT_EQ(ApplyFixups(rec, v.sectorsPerRecord, v.bytesPerSector), 0);
            NtfsRecordHeader h;
            ASSERT_TRUE(ReadNtfsRecordHeader(rec, h));
            // mkntfs formats unused records with number 0; records in use carry their index.
            if (h.InUse()) {
                // Only in-use records are checked against their index, because mkntfs writes 0
                // into unused ones.
                EXPECT_EQ(h.recordNumber, recordIndex);
            }
            NtfsFileName fn;
            // Records with no file name and system records below kNtfsFirstUserRecord are skipped,
            // leaving only user files.
            if (!FindPreferredFileName(rec, h.bytesInUse, fn) || h.recordNumber < kNtfsFirstUserRecord) continue;
            NtfsAttribute a;
            if (!FindAttribute(rec, h.bytesInUse, kNtfsAttrData, a)) continue;
            NtfsDataAttribute d;
            ASSERT_TRUE(DecodeDataAttribute(a, d));
            ASSERT_TRUE(d.hasSize);
            std::vector<uint8_t> content;
            if (!d.nonResident) {
                ASSERT_LE(d.size, d.residentContent.size());
                content.assign(d.residentContent.begin(), d.residentContent.begin() + static_cast<std::ptrdiff_t>(d.size));
            } else {
                for (const NtfsExtent& x : RunsToExtents(DecodeRunList(a.bytes))) {
                    if (x.sparse) {
                        sparseRuns += fn.name == "sparse.bin";
                        // A hole has no clusters on disk. It adds clusterCount × clusterBytes zero
                        // bytes, and only holes of sparse.bin are counted.
                        content.resize(content.size() + x.clusterCount * v.clusterBytes, 0);
                        continue;
                    }
                    fileExtents.push_back(x);
                    const uint64_t from = x.firstCluster * v.clusterBytes;
                    const uint64_t length = x.clusterCount * v.clusterBytes;
                    ASSERT_LE(from + length, disk.size());
                    content.insert(content.end(), disk.begin() + static_cast<std::ptrdiff_t>(from),
                                   disk.begin() + static_cast<std::ptrdiff_t>(from + length));
                }
                ASSERT_GE(content.size(), d.size);
                // Whole clusters were appended, so the tail past the $DATA size is cluster slack
                // and is cut off. For example, 150000 bytes in 4096-byte clusters read as 151552
                // bytes.
                content.resize(d.size);
            }
            EXPECT_EQ(fn.parentRecord, 5u) << fn.name;
            // A later record with the same name overwrites the earlier entry.
            found[fn.name] = content;
        }
    }
    ASSERT_TRUE(found.count("Photo \xC3\xA9t\xC3\xA9.jpg"));
    ASSERT_TRUE(found.count("note.txt"));
    EXPECT_EQ(test::Sha256OfBytes(found["Photo \xC3\xA9t\xC3\xA9.jpg"]), test::Sha256OfBytes(photo));
    EXPECT_EQ(test::Sha256OfBytes(found["note.txt"]), test::Sha256OfBytes(note));
    if (haveSparse) {
        ASSERT_TRUE(found.count("sparse.bin"));
        // Extending once with ntfstruncate should leave exactly one hole run.
        EXPECT_EQ(sparseRuns, 1u);
        EXPECT_EQ(test::Sha256OfBytes(found["sparse.bin"]), test::Sha256OfBytes(sparse));
    }

    // A deep scan tests every sector: records are found only where the MFT or its mirror keep them,
    // and never inside file contents.
    NtfsAttribute mirrorData;
    // Record 1 sits directly after record 0. Its $DATA places the MFT mirror, whose copies are
    // legitimate extra hits in the scan.
    std::vector<uint8_t> mirrorRecord(disk.begin() + static_cast<std::ptrdiff_t>(mftOffset + v.recordBytes),
                                      disk.begin() + static_cast<std::ptrdiff_t>(mftOffset + 2 * v.recordBytes));
    ASSERT_EQ(ApplyFixups(mirrorRecord, v.sectorsPerRecord, v.bytesPerSector), 0);
    // The length bound is read straight from offset 0x18 of the header, not through
    // ReadNtfsRecordHeader.
    ASSERT_TRUE(FindAttribute(mirrorRecord, LoadU32(mirrorRecord, 0x18), kNtfsAttrData, mirrorData));
    std::vector<NtfsExtent> metadata = mftExtents;
    for (const NtfsExtent& e : RunsToExtents(DecodeRunList(mirrorData.bytes))) metadata.push_back(e);
    // An extent covers the half-open byte range [firstCluster, firstCluster + clusterCount) ×
    // clusterBytes.
    auto inside = [&](const std::vector<NtfsExtent>& extents, uint64_t byte) {
        for (const NtfsExtent& e : extents) {
            if (byte >= e.firstCluster * v.clusterBytes && byte < (e.firstCluster + e.clusterCount) * v.clusterBytes) {
                return true;
            }
        }
        return false;
    };
    size_t hits = 0;
    const uint32_t scanRecord = NtfsScanRecordSize(v.bytesPerSector);
    // Every sector start is tried, and a candidate needs scanRecord bytes before the disk ends.
    for (uint64_t at = 0; at + scanRecord <= disk.size(); at += v.bytesPerSector) {
        if (!IsFileRecord(bytes.subspan(at, scanRecord), scanRecord)) continue;
        ++hits;
        EXPECT_TRUE(inside(metadata, at)) << "record outside the MFT at byte " << at;
        EXPECT_FALSE(inside(fileExtents, at)) << "record inside file data at byte " << at;
    }
    // The scan must find at least the system records below kNtfsFirstUserRecord plus four more,
    // which guards against a scan that silently finds nothing.
    EXPECT_GE(hits, size_t{kNtfsFirstUserRecord} + 4);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsImageTest,
                         ::testing::Values(Geometry{512, 4096}, Geometry{512, 1024}, Geometry{4096, 4096},
                                           Geometry{1024, 8192}),
                         [](const ::testing::TestParamInfo<Geometry>& p) {
                             // This yields names such as Sector512Cluster4096. Names must be
                             // unique, so no two entries may share both sizes.
                             return "Sector" + std::to_string(p.param.sectorSize) + "Cluster" +
                                    std::to_string(p.param.clusterSize);
                         });

}  // namespace
}  // namespace qm
