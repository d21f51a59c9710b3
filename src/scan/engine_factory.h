// Identifies the file system at the start of a region and creates the engine that fits it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/recovery_parse.h"
#include "platform/bytes.h"

namespace qm {

enum class FileSystemKind { kFat = 2, kNtfs = 3, kExt = 4, kOther = 5 };

// Tests the first 16 KiB of a region in order: NTFS boot sector, FAT boot sector, ext superblock.
FileSystemKind IdentifyFileSystem(ByteSpan regionStart);

// Reads the first 16 KiB of a disk region or an image and identifies them as the factory does: 0 with
// `kind` set, or why they could not be read (38 when the region or image is shorter than 16 KiB, 87
// for a region that no offset reaches). Disk regions of a mounted file system are flushed first. With
// `regionStart`, the bytes read are handed back.
int IdentifyDiskRegion(int diskNumber, uint64_t firstSector, FileSystemKind& kind,
                       std::vector<uint8_t>* regionStart = nullptr);
int IdentifyImage(const char16_t* imagePath, FileSystemKind& kind, std::vector<uint8_t>* regionStart = nullptr);

// The quick engine of the region's file system (none for an unknown one), or with `deep` the deep-scan
// coordinator, opened on the region. Null when the source cannot be opened or read.
std::unique_ptr<IFileRecoveryParse> CreateEngineForDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                                        uint16_t volumeTag, int deep);
std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const char16_t* imagePath, uint16_t volumeTag, int deep);

}  // namespace qm
