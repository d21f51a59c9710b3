// Length rules that follow a format's own statement of its size: box, element, tag, page, directory
// and frame chains. Each answers true with the file's length when the structure holds from the
// header on; false when it does not (the caller then falls back to the plain rule) or when the
// stream stopped (a read failed, the callback asked to stop: `length` then holds what was proven).
// Internal to the carving engine.
#pragma once

#include <cstdint>

#include "engines/carving/carve_reading.h"
#include "signatures/file_types.h"

namespace qm::carving {

// MP4, MOV, 3GP, M4A: top-level boxes, from "ftyp" (or "moov") to the last box of the file.
bool WalkIsoBoxes(CarveStream& stream, uint64_t& length);
// Matroska and WebM: the EBML header and one Segment of known size.
bool WalkMatroska(CarveStream& stream, uint64_t& length);
// FLV: the tag chain, each tag confirmed by the PreviousTagSize after it.
bool WalkFlv(CarveStream& stream, uint64_t& length);
// Ogg: the page chain from the first page to the last page that belongs to the file.
bool WalkOgg(CarveStream& stream, uint64_t& length);
// TIFF: the furthest end among its directories, their tag data and their strips or tiles.
bool WalkTiff(CarveStream& stream, uint64_t& length);
// PSD and PSB: header, colour mode data, resources, layer and mask section, image data.
bool WalkPsd(CarveStream& stream, uint64_t& length);
// ASF (wmv, wma, asf): top-level objects, header, data and the index objects after them.
bool WalkAsf(CarveStream& stream, uint64_t& length);
// JPEG: marker segments, entropy-coded scans, up to the end-of-image marker.
bool WalkJpeg(CarveStream& stream, uint64_t& length);
// MP3: the ID3v2 tag, the chain of MPEG audio frames, and an ID3v1 tag after them.
bool WalkMp3(CarveStream& stream, uint64_t& length);
// MPEG program stream: pack headers, system headers and PES packets, each of its stated length, up to
// the end code or the first bytes that are none of them.
bool WalkMpegProgramStream(CarveStream& stream, uint64_t& length);
// PNG: the chunk chain from the signature to IEND and its CRC.
bool WalkPng(CarveStream& stream, uint64_t& length);
// GIF: screen descriptor, colour table, extension and image blocks with their sub-blocks, trailer.
bool WalkGif(CarveStream& stream, uint64_t& length);
// MPEG transport stream of 192-byte packets (a time stamp, then the 188-byte packet): the chain of
// sync bytes, up to the last whole packet before it breaks.
bool WalkTimestampedPackets(CarveStream& stream, uint64_t& length);
// Standard MIDI file: "MThd" and as many track chunks as its header announces.
bool WalkMidi(CarveStream& stream, uint64_t& length);

}  // namespace qm::carving
