// The sweep that drives the deep FAT engine in tests, in the way the deep scan drives it: every sector
// of the region in ascending order, those that begin a folder to DirectoryStartHandler, other runs of
// directory entries to DirectoryFragmentHandler, then FinishFatScan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/fat/professional_fat_recovery.h"
#include "formats/fat_format.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "storage/sector_reader.h"

namespace qm::test {

// Counts of the sectors handed over.
struct DeepFatSweepCounts {
    uint64_t starts = 0;
    uint64_t fragments = 0;
};

// OpenFatScanLog (new log), PrepareFatScan, the sweep of `image` and FinishFatScan on an engine opened
// on that image. The result is FinishFatScan's, or the error of the log or of opening the image.
inline int SweepDeepFat(CProfessionalFatRecovery& engine, const std::u16string& image,
                        DeepFatSweepCounts* counts = nullptr) {
    if (const int rc = engine.OpenFatScanLog(nullptr); rc != kErrorSuccess) return rc;
    SectorReader reader;
    if (const int rc = reader.OpenImageFile(image); rc != kErrorSuccess) return rc;
    engine.PrepareFatScan();
    const uint32_t sectorSize = engine.SectorSize();
    const uint64_t end = engine.VolumeStart() + engine.SectorCount();
    const uint32_t perRead = std::max<uint32_t>(1, 0x10000 / sectorSize);
    std::vector<uint8_t> buffer(size_t{perRead} * sectorSize);
    for (uint64_t at = engine.VolumeStart(); at < end;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(perRead, end - at));
        uint32_t got = 0;
        reader.ReadSectors(buffer.data(), n, at, static_cast<int>(sectorSize), got);
        if (got == 0) {
            ++at;  // an unreadable sector is skipped, not the end of the sweep
            continue;
        }
        for (uint32_t i = 0; i < got; ++i) {
            const ByteSpan sector(buffer.data() + size_t{i} * sectorSize, sectorSize);
            if (IsDotPair(sector)) {
                engine.DirectoryStartHandler(sector, at + i);
                if (counts != nullptr) ++counts->starts;
            } else if (IsPlausibleDirSector(sector)) {
                engine.DirectoryFragmentHandler(sector, at + i);
                if (counts != nullptr) ++counts->fragments;
            }
        }
        at += got;
    }
    return engine.FinishFatScan();
}

}  // namespace qm::test
