// The file signature catalogue: one ordered table of file-name extensions, type ids and header tests.
// Identification runs the tests in table order and the first answer wins, so the order is part of the
// behaviour (the fla row precedes the OLE family, the Office Open XML family precedes zip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace qm {

class SectorReader;

using FileTypeId = int;

inline constexpr FileTypeId FILE_TYPE_DOC = 0;
inline constexpr FileTypeId FILE_TYPE_DOCX = 1;
inline constexpr FileTypeId FILE_TYPE_OLE = 2;
inline constexpr FileTypeId FILE_TYPE_XLS = 3;
inline constexpr FileTypeId FILE_TYPE_XLSX = 4;
inline constexpr FileTypeId FILE_TYPE_PPT = 5;
inline constexpr FileTypeId FILE_TYPE_PPTX = 6;
inline constexpr FileTypeId FILE_TYPE_MSO07 = 7;
inline constexpr FileTypeId FILE_TYPE_PDF = 8;
inline constexpr FileTypeId FILE_TYPE_GHO = 9;
inline constexpr FileTypeId FILE_TYPE_JPG = 10;
inline constexpr FileTypeId FILE_TYPE_MP2 = 11;
inline constexpr FileTypeId FILE_TYPE_MP3 = 12;
inline constexpr FileTypeId FILE_TYPE_MID = 13;
inline constexpr FileTypeId FILE_TYPE_MMF = 14;
inline constexpr FileTypeId FILE_TYPE_MPEG = 15;
inline constexpr FileTypeId FILE_TYPE_3GP = 16;
inline constexpr FileTypeId FILE_TYPE_MOV = 17;
inline constexpr FileTypeId FILE_TYPE_MP4 = 18;
inline constexpr FileTypeId FILE_TYPE_MKV = 19;
inline constexpr FileTypeId FILE_TYPE_TS = 20;
inline constexpr FileTypeId FILE_TYPE_WAV = 21;
inline constexpr FileTypeId FILE_TYPE_AVI = 22;
inline constexpr FileTypeId FILE_TYPE_RMVB = 23;
inline constexpr FileTypeId FILE_TYPE_WMV = 24;
inline constexpr FileTypeId FILE_TYPE_APE = 25;
inline constexpr FileTypeId FILE_TYPE_SWF = 26;
inline constexpr FileTypeId FILE_TYPE_FLV = 27;
inline constexpr FileTypeId FILE_TYPE_PSD = 28;
inline constexpr FileTypeId FILE_TYPE_BMP = 29;
inline constexpr FileTypeId FILE_TYPE_PNG = 30;
inline constexpr FileTypeId FILE_TYPE_GIF = 31;
inline constexpr FileTypeId FILE_TYPE_TIF = 32;
inline constexpr FileTypeId FILE_TYPE_CAB = 33;
inline constexpr FileTypeId FILE_TYPE_7Z = 34;
inline constexpr FileTypeId FILE_TYPE_ZIP = 35;
inline constexpr FileTypeId FILE_TYPE_GZ = 36;
inline constexpr FileTypeId FILE_TYPE_RAR = 37;
inline constexpr FileTypeId FILE_TYPE_PST = 38;
inline constexpr FileTypeId FILE_TYPE_DB = 39;
inline constexpr FileTypeId FILE_TYPE_DBX = 40;
inline constexpr FileTypeId FILE_TYPE_EXE = 41;
inline constexpr FileTypeId FILE_TYPE_DLL = 42;
inline constexpr FileTypeId FILE_TYPE_SYS = 43;
inline constexpr FileTypeId FILE_TYPE_FLA = 44;
inline constexpr FileTypeId FILE_TYPE_TTF = 45;
inline constexpr FileTypeId FILE_TYPE_ICO = 46;
inline constexpr FileTypeId FILE_TYPE_MTS = 47;
inline constexpr FileTypeId FILE_TYPE_MXF = 48;
inline constexpr FileTypeId FILE_TYPE_NONE = 49;
// Types carved beyond the original table; their ids follow FILE_TYPE_NONE so every earlier id keeps
// its number in scan logs and checkpoints.
inline constexpr FileTypeId FILE_TYPE_M4A = 50;
inline constexpr FileTypeId FILE_TYPE_OGG = 51;

// A header test looks at the bytes of one sector and answers the id it recognises, or FILE_TYPE_NONE.
// The transport stream, OLE and Office Open XML tests also read further sectors through CarveState.
using HeaderTest = FileTypeId (*)(ByteSpan bytes);

struct FileTypeEntry {
    std::string_view extension;  // lower case, without the dot; empty in the terminator row
    FileTypeId typeId;
    HeaderTest headerTest;  // null in the terminator row
    bool hasLengthRule;     // rows 1 to 37 and the rows after 85: the carving length rules know how long
                            // such a file is
};

// The 87 rows in identification order, followed by the terminator row (typeId FILE_TYPE_NONE). Rows
// 86 and 87 (m4a, ogg) came later and stand last, so the earlier rows keep their numbers.
inline constexpr size_t kFileTypeRowCount = 87;
std::span<const FileTypeEntry> FileTypeTable();  // kFileTypeRowCount + 1 entries, terminator last

// The type that starts in this sector, or FILE_TYPE_NONE. Uses the sector size, source and cursor of
// CarveState for the tests that read further sectors.
FileTypeId IdentifyFileType(const uint8_t* bytes, size_t count);
FileTypeId IdentifyFileType(ByteSpan bytes);
// As IdentifyFileType; `row` receives the index (0-based) of the table row whose test answered, or
// kFileTypeRowCount (the terminator) when none did.
FileTypeId IdentifyFileTypeRow(ByteSpan bytes, size_t& row);
// The plain walk over every row in table order; IdentifyFileType must answer exactly the same.
FileTypeId IdentifyFileTypeOrdered(ByteSpan bytes, size_t& row);

// Does the first sector of a file still carry the signature its extension promises? 1 match, 0
// mismatch. `extension` is without the dot, in any case; an extension not in the table passes (1).
// Sets the CarveState sector size, source, candidate start and cursor, and clears the TS
// continuation flag.
int CheckFileHeader(const uint8_t* bytes, size_t count, std::string_view extension, SectorReader* source,
                    int sectorSize, uint64_t firstSector);
int CheckFileHeader(ByteSpan bytes, std::string_view extension, SectorReader* source, int sectorSize,
                    uint64_t firstSector);

// 1 when the sector is file-system metadata (NTFS record, index or log page, a boot sector, a
// plausible FAT directory sector), else 0.
int IsFileSystemSector(const uint8_t* bytes, size_t count);
int IsFileSystemSector(ByteSpan bytes);

// The first table row with this extension (case-insensitive), or null.
const FileTypeEntry* FindFileTypeByExtension(std::string_view extension);
// The extension a carved file of this id receives: that of the first row with the id; empty for
// FILE_TYPE_NONE or an unknown id.
std::string_view CarvedExtension(FileTypeId id);

}  // namespace qm
