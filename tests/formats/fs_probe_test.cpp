/*
 * Checks the FAT, NTFS and ext probes three ways. Hand-built boot sectors and superblocks get one
 * field changed at a time, and the probe's answer is compared with the expected verdict. Volumes
 * made by mkfs tools must pass only their own probe. Partitioned sample disks must be rejected at
 * sector 0 and recognised at the partition start. Each case table starts from one known-good
 * sector, so a failing case points at the single rule its change breaks.
 */
#include "formats/fs_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/fat_format.h"
#include "formats/fat_builders.h"
#include "formats/ntfs_format.h"
#include "formats/ntfs_builders.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The FAT32 boot sector of the identification rules: "FAT32   " at 0x52, 512-byte sectors, FAT16 size 0,
// FAT32 size 0x3C1, 2 FATs, 8 sectors per cluster, 32 reserved sectors, 0x55 0xAA.
Bytes Fat32Sample(uint32_t totalSectors) {
    test::FatBootParams p = test::Fat32Params();
    p.totalSectors32 = totalSectors;
    return test::FatBootSector(p);
}

// 0x0FFFFFF0 × 8 + 1954 still fits in 32 bits. At atLimit, (total − 1954) / 8 gives exactly
// 0x0FFFFFF0 clusters, which is rejected; eight sectors fewer gives 0x0FFFFFEF, which is accepted.
TEST(FatBootSectorProbe, Fat32Sample) {
    // 32 + 2 × 0x3C1 = 1954 sectors before the data; the limit is 0x0FFFFFF0 clusters of 8 sectors.
    const uint32_t atLimit = 0x0FFFFFF0u * 8 + 1954;
    struct Case {
        const char* what;
        uint32_t total;
        bool expected;
    };
    const Case cases[] = {
        {"a typical volume", 0x100000, true},
        {"few clusters: the FAT32 rule still holds", 0x1000, true},
        {"one cluster below the limit", atLimit - 8, true},
        {"at the limit", atLimit, false},
        {"total below the metadata: the count wraps", 100, false},
        {"total 0", 0, false},
    };
    // Each case rebuilds the sample, so only its own total differs.
    for (const Case& c : cases) EXPECT_EQ(IsFatBootSector(Fat32Sample(c.total)), c.expected) << c.what;
}

TEST(FatBootSectorProbe, RulesAndRejections) {
    struct Case {
        const char* what;
        bool fat32;
        // A captureless lambda converts to this function pointer and applies the case's one
        // change.
        void (*change)(Bytes&);
        bool expected;
    };
    const Case cases[] = {
        {"FAT16 as built", false, [](Bytes&) {}, true},
        {"FAT16 with a 16-bit total only", false, [](Bytes& b) { StoreU32(b, 0x20, 0); StoreU16(b, 0x13, 60000); }, true},
        {"FAT16 on 1024-byte sectors", false, [](Bytes& b) { StoreU16(b, 0x0B, 1024); }, true},
        {"FAT16 ending in 0x55 0x00", false, [](Bytes& b) { b[0x1FF] = 0; }, false},
        {"FAT32 ending in 0x55 0x00", true, [](Bytes& b) { b[0x1FF] = 0; }, false},
        {"exFAT: bytes per sector 0", false, [](Bytes& b) { StoreU16(b, 0x0B, 0); }, false},
        {"bytes per sector 520", false, [](Bytes& b) { StoreU16(b, 0x0B, 520); }, false},
        {"sectors per cluster 0", false, [](Bytes& b) { b[0x0D] = 0; }, false},
        {"sectors per cluster 3", false, [](Bytes& b) { b[0x0D] = 3; }, false},
        {"no FATs", false, [](Bytes& b) { b[0x10] = 0; }, false},
        {"FAT16 without a FAT size", false, [](Bytes& b) { StoreU16(b, 0x16, 0); }, false},
        // Other type text: FAT32 by its structure (FAT16 size 0, a FAT32 size, no root entries, a root cluster).
        {"FAT32 type text FAT32xyz", true, [](Bytes& b) { std::memcpy(b.data() + 0x52, "FAT32xyz", 8); }, true},
        {"FAT32 type text of spaces", true, [](Bytes& b) { std::memset(b.data() + 0x52, ' ', 8); }, true},
        {"other text and root cluster 1", true,
         [](Bytes& b) {
             std::memcpy(b.data() + 0x52, "MSWIN4.1", 8);
             // Clusters are numbered from 2, so a root cluster of 1 fails the structural FAT32
             // rule.
             StoreU32(b, 0x2C, 1);
         },
         false},
        {"other text and 512 root entries", true,
         [](Bytes& b) {
             std::memcpy(b.data() + 0x52, "MSWIN4.1", 8);
             // A FAT32 volume has no fixed root entries, so a nonzero count breaks the rule.
             StoreU16(b, 0x11, 512);
         },
         false},
        {"other text and no 32-bit FAT size", true,
         [](Bytes& b) {
             std::memcpy(b.data() + 0x52, "MSWIN4.1", 8);
             // Without a 32-bit FAT size, nothing is left to identify FAT32 once the type text is
             // gone.
             StoreU32(b, 0x24, 0);
         },
         false},
        {"FAT32 without a 32-bit total", true, [](Bytes& b) { StoreU32(b, 0x20, 0); StoreU16(b, 0x13, 60000); }, false},
        {"BitLocker OEM text", true, [](Bytes& b) { std::memcpy(b.data() + 3, "-FVE-FS-", 8); }, false},
        {"BitLocker OEM text on FAT16", false, [](Bytes& b) { std::memcpy(b.data() + 3, "-FVE-FS-", 8); }, false},
        {"BitLocker marker at 480", true,
         [](Bytes& b) {
             std::memset(b.data() + 480, 0x78, 8);
             std::memset(b.data() + 488, 0xFF, 19);
             b[507] = 0x00;
             b[508] = 0x1F;
             b[509] = 0x2C;
         },
         false},
        {"almost the BitLocker marker", true,
         [](Bytes& b) {
             std::memset(b.data() + 480, 0x78, 8);
             std::memset(b.data() + 488, 0xFF, 19);
             b[507] = 0x00;
             b[508] = 0x1F;
             // Only byte 509 differs from the previous case, so a near match must not be rejected.
             b[509] = 0x2D;
         },
         true},
    };
    for (const Case& c : cases) {
        // FAT16 cases start from the default builder parameters; FAT32 cases start from a typical
        // 0x100000-sector volume.
        Bytes b = c.fat32 ? Fat32Sample(0x100000) : test::FatBootSector({});
        c.change(b);
        EXPECT_EQ(IsFatBootSector(b), c.expected) << c.what;
    }
    const Bytes good = test::FatBootSector({});
    // One byte short of a sector, the sector ending checked above is cut off.
    EXPECT_FALSE(IsFatBootSector(ByteSpan(good).first(511)));
    // Each probe must reject the other format's well-formed sector.
    EXPECT_FALSE(IsFatBootSector(test::NtfsBootSector()));
    EXPECT_FALSE(IsNtfsBootSector(good));
}

// Builds a minimal consistent superblock: 8192 blocks in one group of 8192 and 2048 inodes in one
// group of 2048. Block size is 1024 shifted left by logBlockSize, so log 0 means 1024 bytes and
// log 2 means 4096 bytes.
Bytes ExtSuperblock(uint32_t logBlockSize, uint32_t firstDataBlock) {
    Bytes sb(1024, 0);
    StoreU32(sb, 0x00, 2048);    // inodes
    StoreU32(sb, 0x04, 8192);    // blocks
    StoreU32(sb, 0x14, firstDataBlock);
    StoreU32(sb, 0x18, logBlockSize);
    StoreU32(sb, 0x20, 8192);    // blocks per group
    StoreU32(sb, 0x28, 2048);    // inodes per group
    StoreU16(sb, 0x38, 0xEF53);
    StoreU32(sb, 0x54, 11);      // first non-reserved inode
    return sb;
}

TEST(ExtSuperblockProbe, Rules) {
    struct Case {
        const char* what;
        uint32_t log, first;
        void (*change)(Bytes&);
        bool expected;
    };
    // The table shows that the first data block must be 1 with 1024-byte blocks and 0 otherwise; a
    // superblock's group counts must agree, e.g. 24576 blocks make 3 groups but 2048 inodes make
    // 1.
    const Case cases[] = {
        {"1024-byte blocks, first data block 1", 0, 1, [](Bytes&) {}, true},
        {"4096-byte blocks, first data block 0", 2, 0, [](Bytes&) {}, true},
        {"4096-byte blocks, first data block 1", 2, 1, [](Bytes&) {}, false},
        {"1024-byte blocks, first data block 0", 0, 0, [](Bytes&) {}, false},
        {"wrong magic", 2, 0, [](Bytes& b) { StoreU16(b, 0x38, 0xEF54); }, false},
        {"no inodes", 2, 0, [](Bytes& b) { StoreU32(b, 0x00, 0); }, false},
        {"no blocks", 2, 0, [](Bytes& b) { StoreU32(b, 0x04, 0); }, false},
        {"no blocks per group", 2, 0, [](Bytes& b) { StoreU32(b, 0x20, 0); }, false},
        {"no inodes per group", 2, 0, [](Bytes& b) { StoreU32(b, 0x28, 0); }, false},
        {"first inode 2", 2, 0, [](Bytes& b) { StoreU32(b, 0x54, 2); }, false},
        {"group counts differ", 2, 0, [](Bytes& b) { StoreU32(b, 0x04, 8192 * 3); }, false},
        {"group counts agree over three groups", 2, 0,
         [](Bytes& b) { StoreU32(b, 0x04, 8192 * 3); StoreU32(b, 0x00, 2048 * 3); }, true},
        {"inodes not above the first inode", 2, 0,
         [](Bytes& b) { StoreU32(b, 0x00, 11); StoreU32(b, 0x28, 11); }, false},
    };
    for (const Case& c : cases) {
        Bytes sb = ExtSuperblock(c.log, c.first);
        c.change(sb);
        EXPECT_EQ(IsExtSuperblock(sb), c.expected) << c.what;
    }
    // The last field read ends at 0x54 + 4 = 0x58, so 0x57 bytes are too few.
    EXPECT_FALSE(IsExtSuperblock(ByteSpan(ExtSuperblock(2, 0)).first(0x57)));
    EXPECT_TRUE(IsExtSuperblock(ByteSpan(ExtSuperblock(2, 0)).first(0x58)));
}

// ---------------------------------------------------------------------------------------------------
// Volumes made by the real tools: each is recognised by its own test and by no other.

Bytes ReadHead(const fs::path& path, uint64_t offset, size_t length) {
    Bytes bytes(length, 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // Shrinks to what was actually read, so a short file yields a short vector that callers check
    // by size.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

struct Made {
    const char* tool;
    // The path follows the arguments; the size is set on the file beforehand, not passed to the
    // tool.
    const char* arguments;  // the image path and size follow
    const char* size;
    bool ntfs, fat, ext;
};

class ProbeImageTest : public ::testing::TestWithParam<Made> {};

TEST_P(ProbeImageTest, OnlyItsOwnTestHolds) {
    const Made m = GetParam();
    const std::string tool = test::ToolPath(m.tool);
    if (tool.empty()) GTEST_SKIP() << m.tool << " is missing";
    test::TempDir dir;
    const fs::path image = dir / "volume.img";
    test::WriteFileBytes(image, {});
    // The image must exist at its final size before the tool runs; the size is in KiB.
    fs::resize_file(image, std::stoull(m.size) * 1024);
    std::string out;
    ASSERT_EQ(test::Run(tool + " " + m.arguments + " '" + image.string() + "'", &out), 0) << out;
    // 0x4000 bytes cover the boot sector at 0 and an ext superblock at bytes 1024 to 2047.
    const Bytes head = ReadHead(image, 0, 0x4000);
    ASSERT_EQ(head.size(), 0x4000u);
    const ByteSpan boot = ByteSpan(head).first(512);
    EXPECT_EQ(IsNtfsBootSector(boot), m.ntfs);
    EXPECT_EQ(IsFatBootSector(boot), m.fat);
    EXPECT_EQ(IsExtSuperblock(ByteSpan(head).subspan(1024, 1024)), m.ext);
    if (m.ext) {
        // The same superblock with first data block 1 is not ext unless its blocks are 1024 bytes.
        Bytes sb(head.begin() + 1024, head.begin() + 2048);
        // Log block size 0 means 1024-byte blocks, which need first data block 1; setting the
        // other value breaks that rule either way.
        const bool kiloBlocks = LoadU32(sb, 0x18) == 0;
        StoreU32(sb, 0x14, kiloBlocks ? 0 : 1);
        EXPECT_FALSE(IsExtSuperblock(sb));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ProbeImageTest,
    ::testing::Values(Made{"mkfs.fat", "-F 12", "1440", false, true, false},
                      Made{"mkfs.fat", "-F 16", "20000", false, true, false},
                      Made{"mkfs.fat", "-F 32", "40000", false, true, false},
                      Made{"mkntfs", "-F -Q -q", "8192", true, false, false},
                      Made{"mkfs.exfat", "", "8192", false, false, false},
                      Made{"mkfs.ext4", "-q -F -b 4096", "8192", false, false, true},
                      Made{"mkfs.ext2", "-q -F -b 1024", "8192", false, false, true},
                      Made{"mkfs.ext4", "-q -F -b 1024", "8192", false, false, true}),
    [](const ::testing::TestParamInfo<Made>& param) {
        // The index keeps the repeated tools distinct, and dots become underscores because gtest
        // names allow only letters, digits and underscores.
        std::string name = std::string(param.param.tool) + "_" + std::to_string(param.index);
        for (char& c : name) {
            if (c == '.') c = '_';
        }
        return name;
    });

// Debian's forensics samples: partitioned disks whose one partition starts at sector 2048.
TEST(ProbeForensicsSamples, PartitionBootSectors) {
    const std::string xz = test::ToolPath("xz");
    const fs::path ntfs = "/usr/share/forensics-samples-ntfs/fs.ntfs.xz";
    const fs::path vfat = "/usr/share/forensics-samples-vfat/fs.vfat.xz";
    // Each sample is looked for in its own package directory first, then in a shared one.
    fs::path ntfsPath = fs::exists(ntfs) ? ntfs : fs::path("/usr/share/forensics-samples/fs.ntfs.xz");
    fs::path vfatPath = fs::exists(vfat) ? vfat : fs::path("/usr/share/forensics-samples/fs.vfat.xz");
    if (xz.empty() || !fs::exists(ntfsPath) || !fs::exists(vfatPath)) GTEST_SKIP() << "forensics samples missing";
    test::TempDir dir;
    // Partition start: sector 2048 of 512 bytes is byte 1048576.
    const uint64_t start = 2048 * 512;
    for (const auto& [path, isNtfs] : {std::pair{ntfsPath, true}, std::pair{vfatPath, false}}) {
        const fs::path head = dir / "head.img";
        std::string out;  // (with no output argument Run would send stdout to /dev/null)
        // head keeps only the partition start plus 0x4000 bytes, so the full image is never
        // decompressed to disk.
        ASSERT_EQ(test::Run(xz + " -dc '" + path.string() + "' | head -c " + std::to_string(start + 0x4000) + " > '" +
                                head.string() + "'",
                            &out),
                  0)
            << out;
        const Bytes mbr = ReadHead(head, 0, 512);
        ASSERT_EQ(mbr.size(), 512u);
        // The disk's sector 0 is a partition table, which neither test takes for a volume.
        EXPECT_FALSE(IsNtfsBootSector(mbr));
        EXPECT_FALSE(IsFatBootSector(mbr));
        // The first MBR partition entry is at 0x1BE, and its starting sector is at offset 8 within
        // it.
        ASSERT_EQ(LoadU32(mbr, 0x1BE + 8), 2048u);
        const Bytes boot = ReadHead(head, start, 512);
        ASSERT_EQ(boot.size(), 512u);
        EXPECT_EQ(IsNtfsBootSector(boot), isNtfs) << path;
        EXPECT_EQ(IsFatBootSector(boot), !isNtfs) << path;
        if (isNtfs) {
            NtfsVolume v;
            // Given the partition start 2048, the volume reports absolute sectors, as the MFT
            // check below shows.
            ASSERT_EQ(NtfsVolumeFromBootSector(boot, 2048, v), kErrorSuccess);
            EXPECT_EQ(v.mftSector, 2048 + v.mftCluster * v.sectorsPerCluster);
        } else {
            FatLayout l;
            ASSERT_EQ(FatLayoutFromBootSector(boot, 2048, l), kErrorSuccess);
            EXPECT_TRUE(l.fat32);
            // fatStart is absolute: partition start plus reserved sectors.
            EXPECT_EQ(l.fatStart, 2048u + l.reservedSectors);
        }
    }
}

}  // namespace
}  // namespace qm
