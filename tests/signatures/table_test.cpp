// The table's order and families, CheckFileHeader's extension handling, and the carving state.
#include <gtest/gtest.h>

#include <string>

#include "catalogue_fixtures.h"

namespace qm::test {
namespace {

// The crafted headers are copied once into a static vector, so the returned reference stays valid.
// A label that matches none exactly throws, which gtest reports as a failure of the calling test.
const CraftedHeader& Crafted(const std::string& label) {
    static const std::vector<CraftedHeader> all = CraftedHeaders();
    for (const CraftedHeader& header : all) {
        if (header.label == label) return header;
    }
    throw std::runtime_error("no crafted header " + label);
}

TEST(FileTypeTable, RowsStandInIdentificationOrderWithTheirIds) {
    // The order decides identification and the name of carved files, so it is checked row by row.
    const std::string expected =
        "mpeg:15 mpg:15 vob:15 mp4:18 rmvb:23 rm:23 wmv:24 asf:24 wma:24 swf:26 avi:22 flv:27 3gp:16 mkv:19 "
        "ts:20 "
        "mts:47 mxf:48 mp3:12 mid:13 ape:25 wav:21 mov:17 mp2:11 mmf:14 fla:44 gif:31 bmp:29 dib:29 jpg:10 "
        "jpeg:10 "
        "jpe:10 jfif:10 png:30 psd:28 tif:32 tiff:32 ico:46 doc:0 dot:0 wps:0 wpt:0 xls:3 xlt:3 xla:3 et:3 "
        "ett:3 "
        "ppt:5 pot:5 pps:5 dps:5 dpt:5 ole:2 docx:1 docm:1 dotm:1 dotx:1 xlsx:4 xlsb:4 xlsm:4 xlsx:4 xlam:4 "
        "xltx:4 "
        "xltm:4 pptx:6 pptm:6 potx:6 potm:6 ppsx:6 ppsm:6 mso07:7 pdf:8 gz:36 gzip:36 7z:34 zip:35 rar:37 "
        "cab:33 "
        "exe:41 dll:42 sys:43 gho:9 db:39 dbx:40 pst:38 ttf:45 m4a:50 ogg:51";
    const auto table = FileTypeTable();
    // The table holds kFileTypeRowCount real rows plus one terminator.
    ASSERT_EQ(table.size(), kFileTypeRowCount + 1);
    std::string actual;
    for (size_t row = 0; row < kFileTypeRowCount; ++row) {
        if (row > 0) actual += ' ';
        actual += std::string(table[row].extension) + ":" + std::to_string(table[row].typeId);
        EXPECT_NE(table[row].headerTest, nullptr) << table[row].extension;
        // Rows 0 to 36 (mpeg through ico) and rows from 85 on (m4a, ogg) have a length rule. Rows
        // 37 (doc) through 84 (ttf) have none.
        EXPECT_EQ(table[row].hasLengthRule, row < 37 || row >= 85) << table[row].extension;
    }
    EXPECT_EQ(actual, expected);
    // The terminator row has no id, no test and no extension. DistinctTests stops its walk at its
    // null test.
    EXPECT_EQ(table[kFileTypeRowCount].typeId, FILE_TYPE_NONE);
    EXPECT_EQ(table[kFileTypeRowCount].headerTest, nullptr);
    EXPECT_TRUE(table[kFileTypeRowCount].extension.empty());
}

TEST(FileTypeTable, FamiliesShareOneTest) {
    const auto table = FileTypeTable();
    // Families are compared by the identity of their header-test pointers, looked up by extension.
    auto testOf = [&](std::string_view extension) { return FindFileTypeByExtension(extension)->headerTest; };
    for (std::string_view ext : {"dot", "wps", "xls", "et", "ppt", "dpt", "ole"})
        EXPECT_EQ(testOf(ext), testOf("doc")) << ext;
    for (std::string_view ext : {"docm", "xlsx", "xltm", "pptx", "ppsm", "mso07"})
        EXPECT_EQ(testOf(ext), testOf("docx")) << ext;
    for (std::string_view ext : {"dll", "sys"}) EXPECT_EQ(testOf(ext), testOf("exe")) << ext;
    EXPECT_NE(testOf("docx"), testOf("zip"));
    EXPECT_NE(testOf("fla"), testOf("doc"));
    (void)table;
}

// An id maps to the extension of its first row. For example, FILE_TYPE_JPG covers jpg, jpeg, jpe
// and jfif and yields "jpg". FILE_TYPE_NONE, -1 and 52 (one past ogg's 51) yield an empty string.
TEST(FileTypeTable, CarvedFilesTakeTheFirstRowsExtension) {
    const std::pair<FileTypeId, std::string_view> cases[] = {
        {FILE_TYPE_MPEG, "mpeg"},
        {FILE_TYPE_RMVB, "rmvb"},
        {FILE_TYPE_WMV, "wmv"},
        {FILE_TYPE_BMP, "bmp"},
        {FILE_TYPE_JPG, "jpg"},
        {FILE_TYPE_TIF, "tif"},
        {FILE_TYPE_FLA, "fla"},
        {FILE_TYPE_XLSX, "xlsx"},
        {FILE_TYPE_TS, "ts"},
        {FILE_TYPE_NONE, ""},
        {-1, ""},
        {FILE_TYPE_M4A, "m4a"},
        {FILE_TYPE_OGG, "ogg"},
        {52, ""},
    };
    for (const auto& [id, extension] : cases) EXPECT_EQ(CarvedExtension(id), extension) << id;
}

TEST(CheckFileHeader, LooksUpTheExtensionWithoutCase) {
    ScopedCarveState carve;
    const Bytes& jpg = Crafted("jpg JFIF").sector;
    // Lookup ignores case, but the match is exact. ".jpg" and "jpgx" count as unknown and pass
    // like "xyz" and the empty string. Known rows of other types, mso07 among them, reject the
    // JPEG.
    const std::pair<std::string_view, int> cases[] = {
        {"jpg", 1},
        {"JPG", 1},
        {"Jpeg", 1},
        {"jpe", 1},
        {"jfif", 1},
        {"png", 0},
        {"bmp", 0},
        {"doc", 0},
        {"mso07", 0},
        // Not in the table: passes without a test.
        {"xyz", 1},
        {"", 1},
        {"jpgx", 1},
        {".jpg", 1},
    };
    for (const auto& [extension, expected] : cases) {
        EXPECT_EQ(CheckFileHeader(jpg.data(), jpg.size(), extension, nullptr, 512, 9), expected) << extension;
    }
}

TEST(CheckFileHeader, UnknownExtensionPassesWithoutTouchingTheState) {
    ScopedCarveState carve;
    // clip.xyz: no bytes at all, and the carving state is left as it was.
    EXPECT_EQ(CheckFileHeader(nullptr, 0, "xyz", nullptr, 4096, 77), 1);
    const CarveState& state = GetCarveState();
    EXPECT_EQ(state.sectorSize, 512);
    EXPECT_EQ(state.cursor, 0u);
    EXPECT_EQ(state.tsContinuation, 1);
    // A known extension with no bytes is a mismatch, not a crash.
    EXPECT_EQ(CheckFileHeader(nullptr, 0, "jpg", nullptr, 512, 77), 0);
    // A known extension fails on a null pointer even when a count of 100 is given.
    EXPECT_EQ(CheckFileHeader(nullptr, 100, "jpg", nullptr, 512, 77), 0);
}

TEST(CheckFileHeader, StoresTheSectorSizeSourceAndPositionAndClearsTsContinuation) {
    ScopedCarveState carve;
    SectorImage image(Crafted("png").sector);
    const Bytes& png = Crafted("png").sector;
    // Unlike the unknown-extension case, a known extension stores the sector size, the source and
    // the position as both candidateStart and cursor, and sets tsContinuation to 0.
    EXPECT_EQ(CheckFileHeader(png.data(), png.size(), "png", &image.Reader(), 4096, 1234), 1);
    const CarveState& state = GetCarveState();
    EXPECT_EQ(state.sectorSize, 4096);
    EXPECT_EQ(state.source, &image.Reader());
    EXPECT_EQ(state.candidateStart, 1234u);
    EXPECT_EQ(state.cursor, 1234u);
    EXPECT_EQ(state.tsContinuation, 0);
}

TEST(CheckFileHeader, FamilyRowsExpectTheirOwnId) {
    ScopedCarveState carve;
    struct Case {
        std::string crafted;
        std::string_view extension;
        int expected;
    };
    // A family row passes only when its test answers that row's own id. A dll sector therefore
    // fails as exe and as sys, and a mov sector fails as mp4.
    const Case cases[] = {
        {"dll", "dll", 1},
        {"dll", "exe", 0},
        {"dll", "sys", 0},
        {"exe", "exe", 1},
        {"sys (system bit wins over dll)", "sys", 1},
        {"sys (system bit wins over dll)", "dll", 0},
        {"asf", "wma", 1},
        {"asf", "asf", 1},
        {"bmp", "dib", 1},
        {"tif little-endian", "tiff", 1},
        {"mpeg pack + system header", "vob", 1},
        {"gz", "gzip", 1},
        {"mov moov", "mp4", 0},
        // Without a sector source the package check finds nothing, so only zip matches.
        {"zip (no sector source behind it)", "zip", 1},
        {"zip (no sector source behind it)", "docx", 0},
        // Without a source the OLE check falls back to the plain compound file.
        {"compound file (fla)", "ole", 1},
        {"compound file (fla)", "doc", 0},
        {"compound file (fla)", "fla", 1},
    };
    for (const Case& c : cases) {
        const Bytes& sector = Crafted(c.crafted).sector;
        EXPECT_EQ(CheckFileHeader(sector.data(), sector.size(), c.extension, nullptr, 512, 0), c.expected)
            << c.crafted << " as ." << c.extension;
    }
}

TEST(CarveState, StartsAsAProcessStartsAndKeepsTransportStreamExtents) {
    ScopedCarveState carve;
    CarveState& state = GetCarveState();
    EXPECT_EQ(&state, &GetCarveState());
    EXPECT_EQ(state.sectorSize, 512);
    EXPECT_EQ(state.tsContinuation, 1);
    EXPECT_EQ(state.mtsContinuation, 0);
    EXPECT_EQ(state.source, nullptr);
    EXPECT_TRUE(state.tsExtents.empty());

    // Extents are inclusive at both ends. 100..199 contains 100 and 199 but not 200, and 500..500
    // holds the single sector 500.
    ASSERT_EQ(AddTsExtent(100, 199), 0);
    ASSERT_EQ(AddTsExtent(500, 500), 0);
    const std::pair<uint64_t, bool> probes[] = {{99, false},  {100, true}, {150, true},  {199, true},
                                                {200, false}, {500, true}, {501, false}, {0, false}};
    for (const auto& [sector, inside] : probes) EXPECT_EQ(TsExtentListContains(sector), inside) << sector;
    ClearTsExtentList();
    EXPECT_FALSE(TsExtentListContains(150));

    // The first call sizes the scratch buffer to kCarveScratchBytes. A second call keeps the same
    // buffer and its contents, as the 0x5A written at byte 7 shows.
    ASSERT_EQ(EnsureCarveScratch(), 0);
    EXPECT_EQ(state.scratch.size(), kCarveScratchBytes);
    state.scratch[7] = 0x5A;
    ASSERT_EQ(EnsureCarveScratch(), 0);
    EXPECT_EQ(state.scratch[7], 0x5A) << "a second call must not reallocate the buffer under a length rule";
}

}  // namespace
}  // namespace qm::test
