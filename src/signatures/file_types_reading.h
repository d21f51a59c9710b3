// The header tests that read further sectors through the CarveState sector source, relative to its
// cursor. Internal to the catalogue.
#pragma once

#include "signatures/file_types.h"

namespace qm::detail {

// Byte 0 is 47 and the packets chain every 188 bytes through the first 4096 bytes at the cursor;
// with the TS continuation flag set, not a run-on from the previous sector or a carved stream.
FileTypeId TransportStreamTest(ByteSpan bytes);
// The sector after the header and the first directory sector decide doc, xls, ppt or plain ole.
FileTypeId OleContentCheck(ByteSpan header);
// Entry names of the zip package in the first 20 sectors decide docx, xlsx or pptx.
FileTypeId PackageContentCheck();

}  // namespace qm::detail
