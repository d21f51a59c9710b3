// What a region holds, in a few words, to tell a swapped card or a rewritten image from the one that
// was scanned under the same name and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

// A hash of the region's first sector (the boot sector), the volume serial read from it (NTFS or FAT),
// and the length of the device or file that holds the region.
std::string RegionFingerprint(const uint8_t* firstSector, size_t length, uint64_t sourceBytes);

}  // namespace qm
