// The fixed-offset header tests on crafted first sectors: each signature is recognised from its
// minimum byte count on, and the near misses that real data produces are not.
#include <gtest/gtest.h>

#include <functional>

#include "catalogue_fixtures.h"

namespace qm::test {
namespace {

TEST(HeaderTests, EachSignatureIsRecognisedFromItsMinimumByteCount) {
    // Resets the shared carving state so that flags such as mtsContinuation left by other tests
    // cannot change which row matches.
    ScopedCarveState carve;
    for (const CraftedHeader& header : CraftedHeaders()) {
        SCOPED_TRACE(header.label);
        // IdentifyFileTypeRow reports which table row matched; the ASSERT keeps the FileTypeTable
        // index below in range.
        size_t row = 0;
        EXPECT_EQ(IdentifyFileTypeRow(header.sector, row), header.expected);
        ASSERT_LT(row, kFileTypeRowCount);
        // The row's own header test is called directly as well as through the table walk, so each
        // signature's minimum is checked both ways.
        const HeaderTest test = FileTypeTable()[row].headerTest;
        // Exactly-sized copies, so that a read past the end is a sanitizer error.
        const Bytes atMinimum(header.sector.begin(),
                              header.sector.begin() + static_cast<std::ptrdiff_t>(header.minimum));
        // One byte less than the minimum must fail, which pins the minimum exactly rather than
        // only bounding it from above.
        const Bytes belowMinimum(atMinimum.begin(), atMinimum.end() - 1);
        EXPECT_EQ(IdentifyFileType(atMinimum.data(), atMinimum.size()), header.expected);
        EXPECT_EQ(test(atMinimum), header.expected);
        EXPECT_EQ(test(belowMinimum), FILE_TYPE_NONE);
    }
}

struct NearMiss {
    std::string label;
    FileTypeId expected;
    std::function<void(Bytes&)> write;
};

TEST(HeaderTests, NearMissesAreNotRecognised) {
    ScopedCarveState carve;
    // Writes "MZ" and the PE pointer at 60. The PE signature and the characteristics at pe + 22
    // are written only if pe + 24 fits in the buffer. With pe 0xFFFFFFF0 only the pointer is
    // present, while with 488 the header is written (488 + 24 = 512) and is still rejected.
    auto exe = [](Bytes& b, uint32_t pe, uint16_t characteristics) {
        Put(b, 0, "MZ");
        PutU32(b, 60, pe);
        if (static_cast<size_t>(pe) + 24 <= b.size()) {
            Put(b, pe, {'P', 'E', 0, 0});
            PutU16(b, pe + 22, characteristics);
        }
    };
    // Builds an icon with two directory entries of 16 bytes starting at 6. The first image has
    // size 100 at offset 38, just past the directory, so it ends at 138. The second entry at 22
    // gets size 50 and `secondOffset`: 138 chains directly, while 139 leaves a gap.
    auto icoTwo = [](Bytes& b, uint32_t secondOffset, uint8_t reserved) {
        Put(b, 0, {0, 0, 1, 0, 2, 0});
        PutU32(b, 6 + 8, 100);
        PutU32(b, 6 + 12, 38);  // 6 + 2 * 16
        // Offset 3 of a directory entry is its reserved byte; any nonzero value there rejects the
        // icon.
        b[22 + 3] = reserved;
        PutU32(b, 22 + 8, 50);
        PutU32(b, 22 + 12, secondOffset);
    };
    const std::vector<NearMiss> cases = {
        {"mpeg pack header without a system header in 32 bytes", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0xBA});
             // The system header code at 30 ends at 34, beyond the first 32 bytes, so the pack
             // header is rejected. At 28 it ends at 32 and is accepted.
             Put(b, 30, {0, 0, 1, 0xBB});
         }},
        {"mpeg pack header with the system header at 28", FILE_TYPE_MPEG,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0xBA});
             Put(b, 28, {0, 0, 1, 0xBB});
         }},
        {"ftyp of a HEIF photo (brand heic), not a video", FILE_TYPE_NONE, [](Bytes& b) { Put(b, 4, "ftypheic"); }},
        {"swf compressed with version 5", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'C', 'W', 'S', 5});
         }},
        {"swf compressed with version 16", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'C', 'W', 'S', 16});
         }},
        {"swf plain with version 6", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'F', 'W', 'S', 6});
         }},
        {"RIFF AVI without LIST", FILE_TYPE_NONE,
         [](Bytes& b) {
             // An AVI needs LIST after the form type, while a WAVE with LIST before fmt is
             // rejected.
             Put(b, 0, "RIFF");
             Put(b, 8, "AVI JUNK");
         }},
        {"RIFF WAVE with LIST before fmt", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, "RIFF");
             Put(b, 8, "WAVELIST");
         }},
        {"flv version 2", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'F', 'L', 'V', 2, 5, 0, 0, 0, 9});
         }},
        // ID3v2 flags: 80, 40 and 20 are defined, the low five bits must be clear.
        {"ID3 flags 20 (experimental)", FILE_TYPE_MP3,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0, 0x20, 0, 0, 0, 1});
         }},
        {"ID3 flags E0", FILE_TYPE_MP3,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0, 0xE0, 0, 0, 0, 1});
         }},
        {"ID3 flags 10", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 1});
         }},
        {"ID3 flags 01", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0, 0x01, 0, 0, 0, 1});
         }},
        {"ID3 version FF", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 1});
         }},
        {"ID3 revision FF", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'I', 'D', '3', 3, 0xFF, 0, 0, 0, 0, 1});
         }},
        {"ID3 size byte with bit 7", FILE_TYPE_NONE,
         [](Bytes& b) {
             // Byte 7 is part of the size field, and setting its top bit rejects the tag.
             Put(b, 0, {'I', 'D', '3', 3, 0, 0, 0, 0x80, 0, 1});
         }},
        {"MThd with header length 7", FILE_TYPE_NONE,
         [](Bytes& b) {
             // The header length is 7, and the track at 14 follows the 6-byte header that a length
             // of 6 would describe, so only the length field is wrong.
             Put(b, 0, {'M', 'T', 'h', 'd', 0, 0, 0, 7});
             Put(b, 14, "MTrk");
         }},
        {"gif with upper-case letter", FILE_TYPE_NONE, [](Bytes& b) { Put(b, 0, "GIF89A"); }},
        {"gif with a letter for a digit", FILE_TYPE_NONE, [](Bytes& b) { Put(b, 0, "GIF8xa"); }},
        {"bmp with a version 5 info header", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, "BM");
             PutU32(b, 14, 124);
         }},
        {"bmp with a reserved field set", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, "BM");
             PutU16(b, 8, 1);
             // The info header size is set to 40 so that the reserved field at 8 is the only
             // defect.
             PutU32(b, 14, 40);
         }},
        {"jpg APP1 that says JFIF", FILE_TYPE_NONE,
         [](Bytes& b) {
             // The APP marker and its identifier must agree: APP1 goes with Exif and APP0 with
             // JFIF. Each mismatch is rejected.
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xE1});
             Put(b, 6, "JFIF");
         }},
        {"jpg APP0 that says Exif", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xE0});
             Put(b, 6, "Exif");
         }},
        {"jpg with a quantisation table first", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0xFF, 0xD8, 0xFF, 0xDB});
         }},
        {"ico with no images", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0, 0, 1, 0, 0, 0});
         }},
        {"ico directory longer than the sector", FILE_TYPE_NONE,
         [](Bytes& b) {
             // A count of 32 images needs 6 + 32 * 16 = 518 bytes of directory, which is more than
             // one sector.
             Put(b, 0, {0, 0, 1, 0, 32, 0});
         }},
        {"ico chain intact", FILE_TYPE_ICO, [&](Bytes& b) { icoTwo(b, 138, 0); }},
        {"ico second image not after the first", FILE_TYPE_NONE, [&](Bytes& b) { icoTwo(b, 139, 0); }},
        {"ico reserved byte set", FILE_TYPE_NONE, [&](Bytes& b) { icoTwo(b, 138, 1); }},
        {"gz with FTEXT flag", FILE_TYPE_NONE,
         [](Bytes& b) {
             // Each gzip case changes one byte from a base of method 8, flags 0, extra flags 2 and
             // OS 3. Here the flags byte at 3 is 1.
             Put(b, 0, {0x1F, 0x8B, 8, 1, 0, 0, 0, 0, 2, 3});
         }},
        {"gz with extra flags 0", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3});
         }},
        {"gz with OS 14", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 14});
         }},
        {"gz with method 7", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 2, 3});
         }},
        {"exe with PE at 488", FILE_TYPE_NONE, [&](Bytes& b) { exe(b, 488, 0x0102); }},
        {"exe with PE far outside the sector", FILE_TYPE_NONE, [&](Bytes& b) { exe(b, 0xFFFFFFF0, 0x0102); }},
        {"exe not marked executable", FILE_TYPE_NONE, [&](Bytes& b) { exe(b, 64, 0x2100); }},
        {"MZ without a PE signature", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, "MZ");
             PutU32(b, 60, 64);
         }},
        {"ttf with no tables", FILE_TYPE_NONE,
         [](Bytes& b) {
             // The font's table count is at 4 and its entry selector at 8. One table makes a
             // directory ending at 12 + 16 = 28, where the next case places the version; 40 tables
             // would need 652 bytes.
             Put(b, 0, {0, 1, 0, 0, 0, 0, 0, 16, 0, 1, 0, 1});
         }},
        {"ttf with entry selector 0", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0, 1, 0, 0, 0, 1, 0, 16, 0, 0, 0, 1});
             Put(b, 28, {0, 1, 0, 0});
         }},
        {"ttf without version after the directory", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0, 1, 0, 0, 0, 1, 0, 16, 0, 1, 0, 1});
         }},
        {"ttf directory longer than the sector", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {0, 1, 0, 0, 0, 40, 0, 16, 0, 1, 0, 1});
         }},
        {"pst without SM", FILE_TYPE_NONE,
         [](Bytes& b) {
             // After "!BDN", offset 8 must hold "SM", so "XX" there is rejected.
             Put(b, 0, "!BDN");
             Put(b, 8, "XX");
         }},
        {"SQLite header without its zero byte", FILE_TYPE_NONE,
         [](Bytes& b) { Put(b, 0, "SQLite format 3!"); }},
        {"rar without its 7th byte", FILE_TYPE_NONE,
         [](Bytes& b) {
             Put(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01});
         }},
        {"mts PAT with another section length", FILE_TYPE_NONE,
         [](Bytes& b) {
             // A 4-byte time stamp comes before the 0x47 sync byte. The section length byte here
             // is 0x0D, while the accepted packets in the next tests use 0x11.
             Put(b, 4, {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00});
         }},
    };
    for (const NearMiss& c : cases) {
        Bytes sector(kSector, 0);
        c.write(sector);
        // Confirms no writer changed the length, so every case is judged on one whole sector.
        ASSERT_EQ(sector.size(), kSector) << c.label;
        EXPECT_EQ(IdentifyFileType(sector), c.expected) << c.label;
    }
}

TEST(HeaderTests, MtsPacketWithARunningTimeStampContinuesAnMtsFile) {
    ScopedCarveState carve;
    Bytes sector(kSector, 0);
    Put(sector, 4, {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00});
    struct Case {
        uint32_t timeStamp;
        int flag;
        FileTypeId expected;
    };
    // A nonzero time stamp starts an MTS file only while mtsContinuation is 0. With the flag set,
    // a running time stamp marks a continuation instead. A zero time stamp is MTS either way.
    const Case cases[] = {
        {0x01020304, 0, FILE_TYPE_MTS},
        {0x01020304, 1, FILE_TYPE_NONE},
        {0, 1, FILE_TYPE_MTS},
        {0, 0, FILE_TYPE_MTS},
    };
    for (const Case& c : cases) {
        PutU32(sector, 0, c.timeStamp);
        // Sets the shared flag directly; ScopedCarveState restores it when the test ends.
        GetCarveState().mtsContinuation = c.flag;
        EXPECT_EQ(IdentifyFileType(sector), c.expected) << std::hex << c.timeStamp << " flag " << c.flag;
    }
}

TEST(CheckFileHeader, MtsFileWithATimeStampPassesWhateverACarvingScanLeftBehind) {
    ScopedCarveState carve;
    Bytes sector(kSector, 0);
    Put(sector, 0, {0x00, 0x2A, 0x5F, 0x10});
    Put(sector, 4, {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00});
    GetCarveState().mtsContinuation = 1;
    // IdentifyFileType rejects this sector with the flag set, as shown below. CheckFileHeader for
    // "mts" still passes it and leaves the scan's flag at 1.
    EXPECT_EQ(CheckFileHeader(sector, "mts", nullptr, 512, 40), 1);
    EXPECT_EQ(GetCarveState().mtsContinuation, 1) << "the carving scan's flag is left as it was";
    EXPECT_EQ(IdentifyFileType(sector), FILE_TYPE_NONE);
}

TEST(HeaderTests, CompoundFileIsIdentifiedAsFlaUnlessTooShortForTheFlaTest) {
    ScopedCarveState carve;
    Bytes sector(kSector, 0);
    Put(sector, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    // With a full sector, the table walk reaches the fla row before the OLE rows.
    EXPECT_EQ(IdentifyFileType(sector), FILE_TYPE_FLA);
    // fla needs 16 bytes, the OLE family 8: in between, the walk reaches the OLE rows, and with no
    // sector to read the OLE check answers its default.
    const Bytes twelve(sector.begin(), sector.begin() + 12);
    // 12 bytes lie between the OLE minimum of 8 and the fla minimum of 16, so only the OLE rows
    // can match. With 7 bytes, neither can.
    EXPECT_EQ(IdentifyFileType(twelve), FILE_TYPE_OLE);
    const Bytes seven(sector.begin(), sector.begin() + 7);
    EXPECT_EQ(IdentifyFileType(seven), FILE_TYPE_NONE);
}

}  // namespace
}  // namespace qm::test
