#include "signatures/file_types.h"

#include <array>
#include <cstring>
#include <string_view>

#include "signatures/carve_state.h"
#include "signatures/file_types_reading.h"
#include "formats/fat_format.h"

namespace qm {
namespace {

constexpr FileTypeId kNone = FILE_TYPE_NONE;

template <size_t N>
bool BytesAt(ByteSpan data, size_t offset, const uint8_t (&expected)[N]) {
    return HasBytes(data, offset, N) && std::memcmp(data.data() + offset, expected, N) == 0;
}

bool TextAt(ByteSpan data, size_t offset, std::string_view text) {
    return HasBytes(data, offset, text.size()) &&
           std::memcmp(data.data() + offset, text.data(), text.size()) == 0;
}

// Whether the 4-byte pattern starts anywhere in data[0, limit).
bool ContainsWithin(ByteSpan data, size_t limit, const uint8_t (&pattern)[4]) {
    if (limit > data.size()) limit = data.size();
    for (size_t at = 0; at + 4 <= limit; ++at) {
        if (std::memcmp(data.data() + at, pattern, 4) == 0) return true;
    }
    return false;
}

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Each test answers kNone below its minimum byte count; offsets are from the sector's first byte.

FileTypeId TestMpeg(ByteSpan b) {
    // Program stream: a pack header followed by the system header; elementary video: a sequence
    // header followed by a group-of-pictures header.
    constexpr uint8_t kPack[] = {0, 0, 1, 0xBA}, kSystem[] = {0, 0, 1, 0xBB};
    constexpr uint8_t kSequence[] = {0, 0, 1, 0xB3}, kGroup[] = {0, 0, 1, 0xB8};
    if (b.size() < 16) return kNone;
    if (BytesAt(b, 0, kPack) && ContainsWithin(b, 32, kSystem)) return FILE_TYPE_MPEG;
    if (BytesAt(b, 0, kSequence) && ContainsWithin(b, 32, kGroup)) return FILE_TYPE_MPEG;
    return kNone;
}

// Major brands of MP4 files besides the ISO ones: "mp41" (action cameras), "avc1", "M4V " (iTunes
// video), "XAVC" (Sony cameras), "MSNV" (Sony handhelds), "CAEP" (Canon cameras). Each is an ordinary
// ISO media file; leaving them out would lose those cameras' videos to the carving sweep.
constexpr std::string_view kMp4Brands[] = {"iso", "mp42", "mp41", "avc1", "M4V ", "XAVC", "MSNV", "CAEP"};

FileTypeId TestMp4(ByteSpan b) {
    if (b.size() < 32 || !TextAt(b, 4, "ftyp")) return kNone;
    for (const std::string_view brand : kMp4Brands) {
        if (TextAt(b, 8, brand)) return FILE_TYPE_MP4;
    }
    return kNone;
}

FileTypeId TestRmvb(ByteSpan b) {
    return b.size() >= 4 && TextAt(b, 0, ".RMF") ? FILE_TYPE_RMVB : kNone;
}

FileTypeId TestWmv(ByteSpan b) {
    // ASF Header Object GUID {75B22630-668E-11CF-A6D9-00AA0062CE6C}.
    constexpr uint8_t kAsfHeader[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    return b.size() >= 24 && BytesAt(b, 0, kAsfHeader) ? FILE_TYPE_WMV : kNone;
}

FileTypeId TestSwf(ByteSpan b) {
    if (b.size() < 8) return kNone;
    // Byte 3 is the format version; zlib-compressed files began with version 6.
    if (TextAt(b, 0, "CWS") && b[3] >= 6 && b[3] <= 15) return FILE_TYPE_SWF;
    if (TextAt(b, 0, "FWS") && b[3] < 6) return FILE_TYPE_SWF;
    return kNone;
}

FileTypeId TestAvi(ByteSpan b) {
    return b.size() >= 16 && TextAt(b, 0, "RIFF") && TextAt(b, 8, "AVI ") && TextAt(b, 12, "LIST")
               ? FILE_TYPE_AVI
               : kNone;
}

FileTypeId TestFlv(ByteSpan b) {
    // Version 1; bytes 5..8 are the big-endian header size 9.
    constexpr uint8_t kHeaderSize[] = {0, 0, 0, 9};
    return b.size() >= 16 && TextAt(b, 0, "FLV") && b[3] == 1 && BytesAt(b, 5, kHeaderSize) ? FILE_TYPE_FLV
                                                                                            : kNone;
}

FileTypeId Test3gp(ByteSpan b) {
    return b.size() >= 32 && TextAt(b, 4, "ftyp") && TextAt(b, 8, "3gp") ? FILE_TYPE_3GP : kNone;
}

FileTypeId TestMkv(ByteSpan b) {
    constexpr uint8_t kEbml[] = {0x1A, 0x45, 0xDF, 0xA3};
    return b.size() >= 16 && BytesAt(b, 0, kEbml) ? FILE_TYPE_MKV : kNone;
}

FileTypeId TestTs(ByteSpan b) {
    return detail::TransportStreamTest(b);
}

FileTypeId TestMts(ByteSpan b) {
    // A 192-byte packet: a 4-byte time stamp, then the sync byte of a PAT packet whose section
    // begins at byte 8 (pointer 00, table 00, length 0x011, stream 0000, version C1, section 00).
    constexpr uint8_t kPatSection[] = {0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00};
    if (b.size() < 16 || !BytesAt(b, 8, kPatSection)) return kNone;
    // Inside an MTS file being carved, a packet with a running time stamp continues it.
    if (GetCarveState().mtsContinuation != 0 && LoadU32(b, 0) != 0) return kNone;
    return FILE_TYPE_MTS;
}

FileTypeId TestMxf(ByteSpan b) {
    // SMPTE header partition pack key.
    constexpr uint8_t kPartitionKey[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                         0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
    return b.size() >= 16 && BytesAt(b, 0, kPartitionKey) ? FILE_TYPE_MXF : kNone;
}

FileTypeId TestMp3(ByteSpan b) {
    // ID3v2: version bytes 3 and 4 below FF, flag byte 5 uses only its top three bits, and the
    // tag size at 6..9 is four 7-bit bytes.
    if (b.size() < 10 || !TextAt(b, 0, "ID3")) return kNone;
    if (b[3] == 0xFF || b[4] == 0xFF || (b[5] & 0x1F) != 0) return kNone;
    for (size_t i = 6; i <= 9; ++i) {
        if (b[i] >= 0x80) return kNone;
    }
    return FILE_TYPE_MP3;
}

FileTypeId TestMid(ByteSpan b) {
    constexpr uint8_t kHeaderLength[] = {0, 0, 0, 6};
    return b.size() >= 16 && TextAt(b, 0, "MThd") && BytesAt(b, 4, kHeaderLength) && TextAt(b, 14, "MTrk")
               ? FILE_TYPE_MID
               : kNone;
}

FileTypeId TestApe(ByteSpan b) {
    return b.size() >= 4 && TextAt(b, 0, "MAC ") ? FILE_TYPE_APE : kNone;
}

FileTypeId TestWav(ByteSpan b) {
    return b.size() >= 16 && TextAt(b, 0, "RIFF") && TextAt(b, 8, "WAVE") && TextAt(b, 12, "fmt ")
               ? FILE_TYPE_WAV
               : kNone;
}

FileTypeId TestMov(ByteSpan b) {
    if (b.size() < 16) return kNone;
    return TextAt(b, 0, "moov") || (TextAt(b, 4, "ftyp") && TextAt(b, 8, "qt  ")) ? FILE_TYPE_MOV : kNone;
}

FileTypeId TestMp2(ByteSpan b) {
    constexpr uint8_t kFrame[] = {0xFF, 0xFD, 0xE4, 0x00};
    return b.size() >= 4 && BytesAt(b, 0, kFrame) ? FILE_TYPE_MP2 : kNone;
}

FileTypeId TestMmf(ByteSpan b) {
    return b.size() >= 4 && TextAt(b, 0, "MMMD") ? FILE_TYPE_MMF : kNone;
}

constexpr uint8_t kOleSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

FileTypeId TestFla(ByteSpan b) {
    constexpr uint8_t kOleLead[] = {0xD0, 0xCF, 0x11, 0xE0};
    return b.size() >= 16 && BytesAt(b, 0, kOleLead) ? FILE_TYPE_FLA : kNone;
}

FileTypeId TestGif(ByteSpan b) {
    // "GIF87a" / "GIF89a": two version digits and a lower-case letter.
    if (b.size() < 8 || !TextAt(b, 0, "GIF")) return kNone;
    return IsDigit(b[3]) && IsDigit(b[4]) && b[5] >= 'a' && b[5] <= 'z' ? FILE_TYPE_GIF : kNone;
}

FileTypeId TestBmp(ByteSpan b) {
    // Reserved u16s at 6 and 8; the info header size at 14 is 40 (BITMAPINFOHEADER).
    if (b.size() < 40 || !(TextAt(b, 0, "BM") || TextAt(b, 0, "BA"))) return kNone;
    return LoadU16(b, 6) == 0 && LoadU16(b, 8) == 0 && LoadU32(b, 14) == 40 ? FILE_TYPE_BMP : kNone;
}

FileTypeId TestJpg(ByteSpan b) {
    // SOI followed by an APP0 JFIF or APP1 Exif segment; the segment's identifier follows its length.
    constexpr uint8_t kApp0[] = {0xFF, 0xD8, 0xFF, 0xE0}, kApp1[] = {0xFF, 0xD8, 0xFF, 0xE1};
    if (b.size() < 16) return kNone;
    if (BytesAt(b, 0, kApp0) && TextAt(b, 6, "JFIF")) return FILE_TYPE_JPG;
    if (BytesAt(b, 0, kApp1) && TextAt(b, 6, "Exif")) return FILE_TYPE_JPG;
    return kNone;
}

FileTypeId TestPng(ByteSpan b) {
    constexpr uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && BytesAt(b, 0, kSignature) ? FILE_TYPE_PNG : kNone;
}

FileTypeId TestPsd(ByteSpan b) {
    return b.size() >= 40 && TextAt(b, 0, "8BPS") ? FILE_TYPE_PSD : kNone;
}

FileTypeId TestTif(ByteSpan b) {
    constexpr uint8_t kBig[] = {0x4D, 0x4D, 0x00, 0x2A}, kLittle[] = {0x49, 0x49, 0x2A, 0x00};
    return b.size() >= 4 && (BytesAt(b, 0, kBig) || BytesAt(b, 0, kLittle)) ? FILE_TYPE_TIF : kNone;
}

FileTypeId TestIco(ByteSpan b) {
    // ICONDIR: reserved 0, type 1, image count n at 4; n 16-byte entries from 6. The images follow
    // the directory back to back, each entry's offset (+12) the end of the one before.
    constexpr uint8_t kIconDir[] = {0, 0, 1, 0};
    if (b.size() < 16 || !BytesAt(b, 0, kIconDir)) return kNone;
    const size_t count = LoadU16(b, 4);
    if (count == 0 || b.size() < 6 + 16 * count) return kNone;
    uint64_t expected = 6 + 16 * static_cast<uint64_t>(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = 6 + 16 * i;
        if (b[entry + 3] != 0 || LoadU32(b, entry + 12) != expected) return kNone;
        expected += LoadU32(b, entry + 8);
    }
    return FILE_TYPE_ICO;
}

FileTypeId TestOle(ByteSpan b) {
    if (b.size() < 8 || !BytesAt(b, 0, kOleSignature)) return kNone;
    return detail::OleContentCheck(b);
}

FileTypeId TestOfficePackage(ByteSpan b) {
    constexpr uint8_t kLocalHeader[] = {'P', 'K', 3, 4};
    if (b.size() < 31) return kNone;
    if (!BytesAt(b, 0, kLocalHeader) && !TextAt(b, 31, "[Content_Types].xml")) return kNone;
    return detail::PackageContentCheck();
}

FileTypeId TestPdf(ByteSpan b) {
    return b.size() >= 5 && TextAt(b, 0, "%PDF-") ? FILE_TYPE_PDF : kNone;
}

FileTypeId TestGz(ByteSpan b) {
    // ID 1F 8B, method 8 (deflate); flags 00 or 08 (FNAME); extra flags 2 or 4; OS 0..13 or 255.
    constexpr uint8_t kDeflate[] = {0x1F, 0x8B, 0x08};
    if (b.size() < 16 || !BytesAt(b, 0, kDeflate)) return kNone;
    if (b[3] != 0x00 && b[3] != 0x08) return kNone;
    if (b[8] != 0x02 && b[8] != 0x04) return kNone;
    return b[9] <= 0x0D || b[9] == 0xFF ? FILE_TYPE_GZ : kNone;
}

FileTypeId Test7z(ByteSpan b) {
    constexpr uint8_t kSignature[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27};
    return b.size() >= 5 && BytesAt(b, 0, kSignature) ? FILE_TYPE_7Z : kNone;
}

FileTypeId TestZip(ByteSpan b) {
    constexpr uint8_t kLocalHeader[] = {'P', 'K', 3, 4};
    return b.size() >= 48 && BytesAt(b, 0, kLocalHeader) ? FILE_TYPE_ZIP : kNone;
}

FileTypeId TestRar(ByteSpan b) {
    constexpr uint8_t kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    return b.size() >= 7 && BytesAt(b, 0, kSignature) ? FILE_TYPE_RAR : kNone;
}

FileTypeId TestCab(ByteSpan b) {
    return b.size() >= 36 && TextAt(b, 0, "MSCF") ? FILE_TYPE_CAB : kNone;
}

FileTypeId TestExecutable(ByteSpan b) {
    // e_lfanew at 60 points at "PE\0\0"; the COFF characteristics are at +22 of it.
    constexpr uint8_t kPe[] = {'P', 'E', 0, 0};
    if (b.size() < 512 || !TextAt(b, 0, "MZ")) return kNone;
    const uint32_t pe = LoadU32(b, 60);
    if (pe >= 488 || !BytesAt(b, pe, kPe)) return kNone;
    const uint16_t characteristics = LoadU16(b, pe + 22);
    if ((characteristics & 0x0002) == 0) return kNone;          // IMAGE_FILE_EXECUTABLE_IMAGE
    if ((characteristics & 0x1000) != 0) return FILE_TYPE_SYS;  // IMAGE_FILE_SYSTEM
    if ((characteristics & 0x2000) != 0) return FILE_TYPE_DLL;  // IMAGE_FILE_DLL
    return FILE_TYPE_EXE;
}

FileTypeId TestGho(ByteSpan b) {
    constexpr uint8_t kSignature[] = {0xFE, 0xEF, 0x00, 0x00};
    return b.size() >= 4 && BytesAt(b, 0, kSignature) ? FILE_TYPE_GHO : kNone;
}

FileTypeId TestDb(ByteSpan b) {
    constexpr std::string_view kHeader("SQLite format 3\0", 16);
    return b.size() >= 16 && TextAt(b, 0, kHeader) ? FILE_TYPE_DB : kNone;
}

FileTypeId TestDbx(ByteSpan b) {
    constexpr uint8_t kSignature[] = {0xCF, 0xAD, 0x12, 0xFE};
    return b.size() >= 16 && BytesAt(b, 0, kSignature) ? FILE_TYPE_DBX : kNone;
}

FileTypeId TestPst(ByteSpan b) {
    return b.size() >= 16 && TextAt(b, 0, "!BDN") && TextAt(b, 8, "SM") ? FILE_TYPE_PST : kNone;
}

FileTypeId TestTtf(ByteSpan b) {
    // sfnt version 1.0, then big-endian numTables at 4 and three non-zero search fields; the table
    // records (16 bytes each from 12) are followed by the first table, whose version is 1.0 too.
    constexpr uint8_t kVersion[] = {0x00, 0x01, 0x00, 0x00};
    if (b.size() < 16 || !BytesAt(b, 0, kVersion)) return kNone;
    const size_t tables = LoadBe16(b, 4);
    if (tables == 0 || LoadU16(b, 6) == 0 || LoadU16(b, 8) == 0 || LoadU16(b, 10) == 0) return kNone;
    if (b.size() < 16 + 16 * tables) return kNone;
    return BytesAt(b, 12 + 16 * tables, kVersion) ? FILE_TYPE_TTF : kNone;
}

FileTypeId TestM4a(ByteSpan b) {
    // iTunes audio and audio books: the major brand says so; the boxes are those of mp4.
    if (b.size() < 32 || !TextAt(b, 4, "ftyp")) return kNone;
    return TextAt(b, 8, "M4A ") || TextAt(b, 8, "M4B ") || TextAt(b, 8, "M4P ") ? FILE_TYPE_M4A : kNone;
}

FileTypeId TestOgg(ByteSpan b) {
    // The first page of a stream: "OggS", version 0, header type with only the beginning-of-stream
    // flag, page sequence number 0, and a segment table that fits the sector.
    if (b.size() < 28 || !TextAt(b, 0, "OggS") || b[4] != 0 || b[5] != 0x02) return kNone;
    if (LoadU32(b, 18) != 0) return kNone;
    return b[26] != 0 && b.size() >= 27u + b[26] ? FILE_TYPE_OGG : kNone;
}

constexpr FileTypeEntry Row(std::string_view extension, FileTypeId id, HeaderTest test, bool carvable) {
    return FileTypeEntry{extension, id, test, carvable};
}

constexpr std::array<FileTypeEntry, kFileTypeRowCount + 1> kTable = {{
    // Rows 1 to 37: types the carving engine can measure; video first.
    Row("mpeg", FILE_TYPE_MPEG, TestMpeg, true),
    Row("mpg", FILE_TYPE_MPEG, TestMpeg, true),
    Row("vob", FILE_TYPE_MPEG, TestMpeg, true),
    Row("mp4", FILE_TYPE_MP4, TestMp4, true),
    Row("rmvb", FILE_TYPE_RMVB, TestRmvb, true),
    Row("rm", FILE_TYPE_RMVB, TestRmvb, true),
    Row("wmv", FILE_TYPE_WMV, TestWmv, true),
    Row("asf", FILE_TYPE_WMV, TestWmv, true),
    Row("wma", FILE_TYPE_WMV, TestWmv, true),
    Row("swf", FILE_TYPE_SWF, TestSwf, true),
    Row("avi", FILE_TYPE_AVI, TestAvi, true),
    Row("flv", FILE_TYPE_FLV, TestFlv, true),
    Row("3gp", FILE_TYPE_3GP, Test3gp, true),
    Row("mkv", FILE_TYPE_MKV, TestMkv, true),
    Row("ts", FILE_TYPE_TS, TestTs, true),
    Row("mts", FILE_TYPE_MTS, TestMts, true),
    Row("mxf", FILE_TYPE_MXF, TestMxf, true),
    Row("mp3", FILE_TYPE_MP3, TestMp3, true),
    Row("mid", FILE_TYPE_MID, TestMid, true),
    Row("ape", FILE_TYPE_APE, TestApe, true),
    Row("wav", FILE_TYPE_WAV, TestWav, true),
    Row("mov", FILE_TYPE_MOV, TestMov, true),
    Row("mp2", FILE_TYPE_MP2, TestMp2, true),
    Row("mmf", FILE_TYPE_MMF, TestMmf, true),
    // Before the OLE family: every compound document is identified (and carved) as fla.
    Row("fla", FILE_TYPE_FLA, TestFla, true),
    Row("gif", FILE_TYPE_GIF, TestGif, true),
    Row("bmp", FILE_TYPE_BMP, TestBmp, true),
    Row("dib", FILE_TYPE_BMP, TestBmp, true),
    Row("jpg", FILE_TYPE_JPG, TestJpg, true),
    Row("jpeg", FILE_TYPE_JPG, TestJpg, true),
    Row("jpe", FILE_TYPE_JPG, TestJpg, true),
    Row("jfif", FILE_TYPE_JPG, TestJpg, true),
    Row("png", FILE_TYPE_PNG, TestPng, true),
    Row("psd", FILE_TYPE_PSD, TestPsd, true),
    Row("tif", FILE_TYPE_TIF, TestTif, true),
    Row("tiff", FILE_TYPE_TIF, TestTif, true),
    Row("ico", FILE_TYPE_ICO, TestIco, true),
    // Rows 38 to 85: recognised, never carved.
    Row("doc", FILE_TYPE_DOC, TestOle, false),
    Row("dot", FILE_TYPE_DOC, TestOle, false),
    Row("wps", FILE_TYPE_DOC, TestOle, false),
    Row("wpt", FILE_TYPE_DOC, TestOle, false),
    Row("xls", FILE_TYPE_XLS, TestOle, false),
    Row("xlt", FILE_TYPE_XLS, TestOle, false),
    Row("xla", FILE_TYPE_XLS, TestOle, false),
    Row("et", FILE_TYPE_XLS, TestOle, false),
    Row("ett", FILE_TYPE_XLS, TestOle, false),
    Row("ppt", FILE_TYPE_PPT, TestOle, false),
    Row("pot", FILE_TYPE_PPT, TestOle, false),
    Row("pps", FILE_TYPE_PPT, TestOle, false),
    Row("dps", FILE_TYPE_PPT, TestOle, false),
    Row("dpt", FILE_TYPE_PPT, TestOle, false),
    Row("ole", FILE_TYPE_OLE, TestOle, false),
    // Before zip: a package with word/, ppt/ or xl/ entries is an Office document.
    Row("docx", FILE_TYPE_DOCX, TestOfficePackage, false),
    Row("docm", FILE_TYPE_DOCX, TestOfficePackage, false),
    Row("dotm", FILE_TYPE_DOCX, TestOfficePackage, false),
    Row("dotx", FILE_TYPE_DOCX, TestOfficePackage, false),
    Row("xlsx", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xlsb", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xlsm", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xlsx", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xlam", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xltx", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("xltm", FILE_TYPE_XLSX, TestOfficePackage, false),
    Row("pptx", FILE_TYPE_PPTX, TestOfficePackage, false),
    Row("pptm", FILE_TYPE_PPTX, TestOfficePackage, false),
    Row("potx", FILE_TYPE_PPTX, TestOfficePackage, false),
    Row("potm", FILE_TYPE_PPTX, TestOfficePackage, false),
    Row("ppsx", FILE_TYPE_PPTX, TestOfficePackage, false),
    Row("ppsm", FILE_TYPE_PPTX, TestOfficePackage, false),
    // The package test never answers 7, so a .mso07 file never matches.
    Row("mso07", FILE_TYPE_MSO07, TestOfficePackage, false),
    Row("pdf", FILE_TYPE_PDF, TestPdf, false),
    Row("gz", FILE_TYPE_GZ, TestGz, false),
    Row("gzip", FILE_TYPE_GZ, TestGz, false),
    Row("7z", FILE_TYPE_7Z, Test7z, false),
    Row("zip", FILE_TYPE_ZIP, TestZip, false),
    Row("rar", FILE_TYPE_RAR, TestRar, false),
    Row("cab", FILE_TYPE_CAB, TestCab, false),
    Row("exe", FILE_TYPE_EXE, TestExecutable, false),
    Row("dll", FILE_TYPE_DLL, TestExecutable, false),
    Row("sys", FILE_TYPE_SYS, TestExecutable, false),
    Row("gho", FILE_TYPE_GHO, TestGho, false),
    Row("db", FILE_TYPE_DB, TestDb, false),
    Row("dbx", FILE_TYPE_DBX, TestDbx, false),
    Row("pst", FILE_TYPE_PST, TestPst, false),
    Row("ttf", FILE_TYPE_TTF, TestTtf, false),
    // Carvable types added after the table above; last, so that no earlier row moves.
    Row("m4a", FILE_TYPE_M4A, TestM4a, true),
    Row("ogg", FILE_TYPE_OGG, TestOgg, true),
    Row({}, FILE_TYPE_NONE, nullptr, false),
}};
static_assert(kTable[kFileTypeRowCount].headerTest == nullptr, "the terminator row ends the table");
static_assert(kFileTypeRowCount < 256, "the dispatch stores row numbers as bytes");

// The first bytes a test can answer for; a test absent here looks at later offsets first (ftyp at
// 4, the MTS PAT at 8, "[Content_Types].xml" at 31) and is tried for every first byte.
struct LeadBytes {
    HeaderTest test;
    uint8_t first;
    int second;  // -1 when there is only one
};
constexpr LeadBytes kLeadBytes[] = {
    {TestMpeg, 0x00, -1}, {TestRmvb, '.', -1}, {TestWmv, 0x30, -1},       {TestSwf, 'C', 'F'},
    {TestAvi, 'R', -1},   {TestFlv, 'F', -1},  {TestMkv, 0x1A, -1},       {TestTs, 0x47, -1},
    {TestMxf, 0x06, -1},  {TestMp3, 'I', -1},  {TestMid, 'M', -1},        {TestApe, 'M', -1},
    {TestWav, 'R', -1},   {TestMp2, 0xFF, -1}, {TestMmf, 'M', -1},        {TestFla, 0xD0, -1},
    {TestGif, 'G', -1},   {TestBmp, 'B', -1},  {TestJpg, 0xFF, -1},       {TestPng, 0x89, -1},
    {TestPsd, '8', -1},   {TestTif, 'M', 'I'}, {TestIco, 0x00, -1},       {TestOle, 0xD0, -1},
    {TestPdf, '%', -1},   {TestGz, 0x1F, -1},  {Test7z, '7', -1},         {TestZip, 'P', -1},
    {TestRar, 'R', -1},   {TestCab, 'M', -1},  {TestExecutable, 'M', -1}, {TestGho, 0xFE, -1},
    {TestDb, 'S', -1},    {TestDbx, 0xCF, -1}, {TestPst, '!', -1},        {TestTtf, 0x00, -1},
    {TestOgg, 'O', -1},
};

bool CanLeadWith(HeaderTest test, uint8_t first) {
    for (const LeadBytes& lead : kLeadBytes) {
        if (lead.test == test) return lead.first == first || lead.second == first;
    }
    return true;
}

// For every first byte, the rows worth running, in table order: the first row of each distinct test
// that can answer for that byte. A test that answered 49 answers 49 again for a later row of the
// same test, so skipping repeats and impossible leads keeps the ordered walk's answer and row. The
// tests have no side effects; the ones that read further sectors read the same sectors either way.
struct Dispatch {
    std::array<std::array<uint8_t, kFileTypeRowCount>, 256> rows{};
    std::array<uint8_t, 256> counts{};

    Dispatch() {
        for (size_t first = 0; first < 256; ++first) {
            for (size_t row = 0; row < kFileTypeRowCount; ++row) {
                const HeaderTest test = kTable[row].headerTest;
                bool repeat = false;
                for (size_t earlier = 0; earlier < row; ++earlier)
                    repeat = repeat || kTable[earlier].headerTest == test;
                if (repeat || !CanLeadWith(test, static_cast<uint8_t>(first))) continue;
                rows[first][counts[first]++] = static_cast<uint8_t>(row);
            }
        }
    }
};

const Dispatch& GetDispatch() {
    static const Dispatch dispatch;
    return dispatch;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != b[i]) return false;
    }
    return true;
}

ByteSpan SpanOf(const uint8_t* bytes, size_t count) {
    return bytes == nullptr ? ByteSpan{} : ByteSpan(bytes, count);
}

}  // namespace

std::span<const FileTypeEntry> FileTypeTable() {
    return kTable;
}

FileTypeId IdentifyFileTypeOrdered(ByteSpan bytes, size_t& row) {
    for (row = 0; kTable[row].headerTest != nullptr; ++row) {
        const FileTypeId answer = kTable[row].headerTest(bytes);
        if (answer != FILE_TYPE_NONE) return answer;
    }
    return FILE_TYPE_NONE;
}

FileTypeId IdentifyFileTypeRow(ByteSpan bytes, size_t& row) {
    row = kFileTypeRowCount;
    if (bytes.empty()) return FILE_TYPE_NONE;
    const Dispatch& dispatch = GetDispatch();
    const uint8_t first = bytes[0];
    for (size_t i = 0; i < dispatch.counts[first]; ++i) {
        const size_t candidate = dispatch.rows[first][i];
        const FileTypeId answer = kTable[candidate].headerTest(bytes);
        if (answer != FILE_TYPE_NONE) {
            row = candidate;
            return answer;
        }
    }
    return FILE_TYPE_NONE;
}

FileTypeId IdentifyFileType(ByteSpan bytes) {
    size_t row = 0;
    return IdentifyFileTypeRow(bytes, row);
}

FileTypeId IdentifyFileType(const uint8_t* bytes, size_t count) {
    return IdentifyFileType(SpanOf(bytes, count));
}

const FileTypeEntry* FindFileTypeByExtension(std::string_view extension) {
    if (extension.empty()) return nullptr;
    for (const FileTypeEntry& entry : kTable) {
        if (entry.headerTest != nullptr && EqualsNoCase(extension, entry.extension)) return &entry;
    }
    return nullptr;
}

std::string_view CarvedExtension(FileTypeId id) {
    for (const FileTypeEntry& entry : kTable) {
        if (entry.headerTest != nullptr && entry.typeId == id) return entry.extension;
    }
    return {};
}

int CheckFileHeader(ByteSpan bytes, std::string_view extension, SectorReader* source, int sectorSize,
                    uint64_t firstSector) {
    const FileTypeEntry* entry = FindFileTypeByExtension(extension);
    if (entry == nullptr) return 1;
    CarveState& state = GetCarveState();
    state.sectorSize = sectorSize;
    state.source = source;
    state.candidateStart = firstSector;
    state.cursor = firstSector;
    state.tsContinuation = 0;
    // The MTS continuation rule keeps a carved MTS file's later packets from starting new files; the
    // first sector of a named file is a start by definition, whatever a carving scan left behind. The
    // flag is put back so that a check made in the middle of a sweep does not change the carving.
    const int mtsContinuation = state.mtsContinuation;
    state.mtsContinuation = 0;
    const FileTypeId answer = entry->headerTest(bytes);
    state.mtsContinuation = mtsContinuation;
    return answer == entry->typeId ? 1 : 0;
}

int CheckFileHeader(const uint8_t* bytes, size_t count, std::string_view extension, SectorReader* source,
                    int sectorSize, uint64_t firstSector) {
    return CheckFileHeader(SpanOf(bytes, count), extension, source, sectorSize, firstSector);
}

int IsFileSystemSector(ByteSpan bytes) {
    if (bytes.size() < 32) return 0;
    // NTFS file record, log file restart page (names its file system in UTF-16), index buffer.
    if (TextAt(bytes, 0, "FILE") || TextAt(bytes, 0, "INDX")) return 1;
    constexpr uint8_t kNtfsUtf16[] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    if (TextAt(bytes, 0, "RSTR")) {
        for (size_t at = 0; at + sizeof kNtfsUtf16 <= bytes.size(); ++at) {
            if (std::memcmp(bytes.data() + at, kNtfsUtf16, sizeof kNtfsUtf16) == 0) return 1;
        }
    }
    constexpr uint8_t kStaUtf16[] = {'$', 0, 'S', 0, 'T', 0, 'A', 0};
    if (BytesAt(bytes, 0, kStaUtf16)) return 1;
    // A boot sector: jump EB xx 90, then the OEM name at 3.
    if (bytes[0] == 0xEB && bytes[2] == 0x90) {
        for (std::string_view oem : {"MSDOS5.0", "MSWIN4.0", "MSWIN4.1", "NTFS    ", "EXFAT   "}) {
            if (TextAt(bytes, 3, oem)) return 1;
        }
    }
    return IsPlausibleDirSector(bytes) ? 1 : 0;
}

int IsFileSystemSector(const uint8_t* bytes, size_t count) {
    return IsFileSystemSector(SpanOf(bytes, count));
}

}  // namespace qm
