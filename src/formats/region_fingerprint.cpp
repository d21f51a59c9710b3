/*
 * Builds a short text from a region's first sector: a 64-bit hash of up to 512 of its bytes, the
 * volume serial when the sector is a whole boot sector, and the byte count of the region's holder.
 */
#include "formats/region_fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

namespace qm {

namespace {

// Sixteen zero-padded lower-case hex digits: 255 gives "00000000000000ff".
std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string RegionFingerprint(const uint8_t* firstSector, size_t length, uint64_t sourceBytes) {
    const size_t sector = std::min<size_t>(length, 512);
    std::string serial = "-";
    const ByteSpan boot(firstSector, sector);
    // Unless there is a full sector with the signature at 510, the serial stays "-".
    if (HasBytes(boot, 0, 512) && LoadU16(boot, 510) == 0xAA55) {
        if (std::memcmp(firstSector + 3, "NTFS    ", 8) == 0) {
            serial = Hex(LoadU64(boot, 0x48));  // NTFS volume serial number
        } else if (LoadU16(boot, 0x16) == 0) {
            serial = Hex(LoadU32(boot, 0x43));  // FAT32: serial after the extended BPB at 0x40
        } else {
            serial = Hex(LoadU32(boot, 0x27));  // FAT12/16: serial at 0x27
        }
    }
    return "boot " + Hex(Fnv1a64(boot)) + " serial " + serial + " bytes " + std::to_string(sourceBytes);
}

}  // namespace qm
