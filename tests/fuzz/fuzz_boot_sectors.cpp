// Feeds arbitrary bytes to the identification tests and the geometry derived from boot sectors.
#include <cstddef>
#include <cstdint>

#include "formats/fat_format.h"
#include "formats/ntfs_format.h"
#include "formats/fs_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    const ByteSpan bytes(data, size);
    const bool ntfs = IsNtfsBootSector(bytes);
    (void)IsFatBootSector(bytes);
    (void)IsExtSuperblock(bytes);
    if (size > 1024) (void)IsExtSuperblock(bytes.subspan(1024));

    NtfsVolume volume;
    const int ntfsResult = NtfsVolumeFromBootSector(bytes, size, volume);
    // A recognised boot sector may still be refused (an MFT sector beyond 64 bits), never the reverse.
    if (ntfsResult == 0 && !ntfs) __builtin_trap();
    if (ntfsResult == 0 && (volume.recordBytes == 0 || volume.clusterBytes == 0)) __builtin_trap();

    FatLayout layout;
    if (FatLayoutFromBootSector(bytes, size, layout) == 0) {
        if (layout.sectorsPerCluster == 0 || layout.bytesPerSector == 0) __builtin_trap();
        uint64_t sector = 0;
        for (uint32_t cluster : {0u, 1u, 2u, 3u, layout.clusterCount, layout.clusterCount + 1, 0xFFFFFFFFu}) {
            (void)FatClusterToSector(layout, cluster, sector);
        }
    }
    return 0;
}
