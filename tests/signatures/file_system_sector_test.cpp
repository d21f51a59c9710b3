// IsFileSystemSector on the metadata of file systems made by mkntfs, mkfs.fat/mtools and
// mkfs.exfat, and on crafted sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "catalogue_fixtures.h"

namespace qm::test {
namespace {

// Passes the vector's own size, so every case is judged on exactly the bytes it built, including
// the short records at the end of CraftedSectors.
int IsFsSector(const Bytes& sector) {
    return IsFileSystemSector(sector.data(), sector.size());
}

// The first sector of `image` that starts with `magic`, or an empty vector.
Bytes FirstSectorStartingWith(const Bytes& image, std::string_view magic) {
    // Visits only sector-aligned offsets, and `at + kSector <= size` skips a trailing partial
    // sector, so the copy below never reads past the image.
    for (size_t at = 0; at + kSector <= image.size(); at += kSector) {
        if (std::memcmp(image.data() + at, magic.data(), magic.size()) == 0) {
            return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + kSector));
        }
    }
    // An empty vector means no match; the caller reports a failure and moves on to the next magic
    // instead of testing an empty span.
    return {};
}

TEST(IsFileSystemSector, NtfsMetadataMadeByMkntfs) {
    if (!HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
    TempDir dir;
    const auto path = dir / "ntfs.img";
    // truncate makes an 8 MiB file for mkntfs to format in place; `-s 512` keeps its sectors
    // aligned with kSector, which FirstSectorStartingWith relies on.
    ASSERT_EQ(
        test::Run("truncate -s 8M '" + path.string() + "' && mkntfs -F -q -Q -s 512 '" + path.string() + "'"),
        0);
    const Bytes image = ReadFileBytes(path);
    const Bytes boot(image.begin(), image.begin() + kSector);
    // Bytes 3 to 10 of the boot sector hold the OEM name, which confirms the image is NTFS before
    // the real checks run.
    ASSERT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
    // The boot sector ends a carved file.
    EXPECT_EQ(IsFsSector(boot), 1);
    // The boot sector must count as metadata but must not be taken as the start of a file of some
    // type.
    EXPECT_EQ(IdentifyFileType(boot), FILE_TYPE_NONE);
    // mkntfs leaves $LogFile without restart pages, so RSTR is covered by the crafted cases.
    for (std::string_view magic : {"FILE", "INDX"}) {
        // "FILE" finds an MFT record and "INDX" an index buffer, wherever mkntfs placed them in
        // the image.
        const Bytes sector = FirstSectorStartingWith(image, magic);
        if (sector.empty()) {
            ADD_FAILURE() << "mkntfs wrote no " << magic << " sector";
            continue;
        }
        EXPECT_EQ(IsFsSector(sector), 1) << magic;
    }
}

TEST(IsFileSystemSector, FatDirectoryMadeByMtools) {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    TempDir dir;
    const auto path = dir / "fat.img";
    const std::string img = "'" + path.string() + "'";
    // Makes a FAT16 image with one sector per cluster and the label PHOTOS. It then copies a
    // one-byte file in as PICTURE.JPG and creates DCIM, so the root directory holds a label entry,
    // a file entry and a directory entry.
    ASSERT_EQ(test::Run("mkfs.fat -C -F 16 -s 1 -n PHOTOS " + img + " 8192 && printf 'x' > '" +
                        (dir / "a.txt").string() + "' && mcopy -i " + img + " '" + (dir / "a.txt").string() +
                        "' ::/PICTURE.JPG && mmd -i " + img + " ::/DCIM"),
              0);
    const Bytes image = ReadFileBytes(path);
    const ByteSpan boot(image.data(), kSector);
    // FAT16 root directory: after the reserved sectors and the FATs.
    const size_t rootSector = LoadU16(boot, 14) + static_cast<size_t>(boot[16]) * LoadU16(boot, 22);
    const Bytes root(image.begin() + static_cast<std::ptrdiff_t>(rootSector * kSector),
                     image.begin() + static_cast<std::ptrdiff_t>((rootSector + 1) * kSector));
    // The volume label is the first root entry, so a sector starting with it proves the root was
    // located.
    ASSERT_EQ(std::string(root.begin(), root.begin() + 6), "PHOTOS");
    EXPECT_EQ(IsFsSector(root), 1);
}

TEST(IsFileSystemSector, ExfatBootSectorMadeByMkfsExfat) {
    if (!HaveTool("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is not installed";
    TempDir dir;
    const auto path = dir / "exfat.img";
    ASSERT_EQ(
        test::Run("truncate -s 8M '" + path.string() + "' && mkfs.exfat '" + path.string() + "' >/dev/null"),
        0);
    const Bytes image = ReadFileBytes(path);
    // Only the exFAT boot sector is tested, since it is the first sector of the image.
    EXPECT_EQ(IsFsSector(Bytes(image.begin(), image.begin() + kSector)), 1);
}

TEST(IsFileSystemSector, CraftedSectors) {
    struct Case {
        std::string label;
        int expected;
        std::function<void(Bytes&)> write;
    };
    // Writes the jump bytes EB 52, then `third`, then an 8-byte OEM name at offset 3. The cases
    // vary `third` and the name to show that both must match.
    auto boot = [](Bytes& b, uint8_t third, std::string_view oem) {
        Put(b, 0, {0xEB, 0x52, third});
        Put(b, 3, oem);
    };
    const std::vector<Case> cases = {
        {"zero sector", 0, [](Bytes&) {}},
        {"NTFS file record", 1, [](Bytes& b) { Put(b, 0, "FILE0"); }},
        {"NTFS index buffer", 1, [](Bytes& b) { Put(b, 0, "INDX"); }},
        {"log restart page naming NTFS", 1,
         [](Bytes& b) {
             Put(b, 0, "RSTR");
             // UTF-16LE "NTFS" at 500 ends at 508, inside the sector, so the restart page is
             // accepted.
             Put(b, 500, {'N', 0, 'T', 0, 'F', 0, 'S', 0});
         }},
        {"log restart page naming nothing", 0, [](Bytes& b) { Put(b, 0, "RSTR"); }},
        {"log restart page with NTFS cut at the end", 0,
         [](Bytes& b) {
             Put(b, 0, "RSTR");
             // At 506 only "NTF" fits before the end of the sector, so the name is incomplete and
             // the page is rejected.
             Put(b, 506, {'N', 0, 'T', 0, 'F', 0});
         }},
        {"UTF-16 $STA", 1,
         [](Bytes& b) {
             Put(b, 0, {'$', 0, 'S', 0, 'T', 0, 'A', 0});
         }},
        {"NTFS boot sector", 1, [&](Bytes& b) { boot(b, 0x90, "NTFS    "); }},
        {"FAT boot sector MSDOS5.0", 1, [&](Bytes& b) { boot(b, 0x90, "MSDOS5.0"); }},
        {"FAT boot sector MSWIN4.0", 1, [&](Bytes& b) { boot(b, 0x90, "MSWIN4.0"); }},
        {"FAT boot sector MSWIN4.1", 1, [&](Bytes& b) { boot(b, 0x90, "MSWIN4.1"); }},
        {"exFAT boot sector", 1, [&](Bytes& b) { boot(b, 0x90, "EXFAT   "); }},
        {"boot jump without NOP", 0, [&](Bytes& b) { boot(b, 0x91, "NTFS    "); }},
        {"NTFS without its blanks", 0, [&](Bytes& b) { boot(b, 0x90, "NTFS\0\0\0\0"); }},
        {"jpeg data", 0,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xE0});
             Put(b, 6, "JFIF");
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh zeroed sector, so bytes written by one case never reach
        // the next.
        Bytes sector(kSector, 0);
        c.write(sector);
        EXPECT_EQ(IsFsSector(sector), c.expected) << c.label;
    }
    // Fewer than 32 bytes are never metadata.
    Bytes record(31, 0);
    // A 31-byte record starting with "FILE" is rejected on length alone; adding one byte reaches
    // 32 and is accepted, so the bound is exactly 32.
    Put(record, 0, "FILE");
    EXPECT_EQ(IsFsSector(record), 0);
    record.push_back(0);
    EXPECT_EQ(IsFsSector(record), 1);
    // A null pointer with a nonzero size yields 0 rather than a read.
    EXPECT_EQ(IsFileSystemSector(nullptr, 512), 0);
}

}  // namespace
}  // namespace qm::test
