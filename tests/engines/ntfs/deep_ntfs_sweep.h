// Drives the deep NTFS engine the way the deep scan does: every sector of the opened region, in
// ascending order, that passes IsFileRecord goes to ProcessFoundRecord (a record reaching past the end
// of a 64 KiB read is read afresh, 8192 bytes), then RunFolderPass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engines/ntfs/professional_ntfs_recovery.h"
#include "formats/ntfs_format.h"
#include "platform/text.h"
#include "storage/sector_reader.h"

namespace qm::test {

struct DeepSweepResult {
    int openRc = 0;        // of the sweep's own reader
    int folderPassRc = 0;  // RunFolderPass's answer
    uint64_t records = 0;  // records handed to the engine
    uint64_t reread = 0;   // of those, records read afresh at a buffer end
};

inline DeepSweepResult SweepRegion(CProfessionalNtfsRecovery& engine, SectorReader& reader) {
    DeepSweepResult result;
    const uint32_t bps = engine.BytesPerSector();
    const uint32_t recordSize = engine.RecordSize();
    const uint64_t first = engine.VolumeStart();
    const uint64_t count = engine.VolumeSectors();
    const uint32_t perRead = 0x10000 / bps;
    std::vector<uint8_t> buffer(0x10000);
    std::vector<uint8_t> again(kDeepRecordReadBytes);
    for (uint64_t at = 0; at < count; at += perRead) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(perRead, count - at));
        uint32_t got = 0;
        reader.ReadSectors(buffer.data(), n, first + at, static_cast<int>(bps), got);
        for (uint32_t s = 0; s < got; ++s) {
            const std::span<uint8_t> rest(buffer.data() + size_t{s} * bps, size_t{got - s} * bps);
            if (!IsFileRecord(rest, recordSize)) continue;
            const uint64_t sector = first + at + s;
            ++result.records;
            if (rest.size() >= recordSize) {
                engine.ProcessFoundRecord(rest.first(recordSize), sector);
                continue;
            }
            ++result.reread;
            const auto want = static_cast<uint32_t>(
                std::min<uint64_t>(kDeepRecordReadBytes / bps, first + count - sector));
            uint32_t gotAgain = 0;
            reader.ReadSectors(again.data(), want, sector, static_cast<int>(bps), gotAgain);
            engine.ProcessFoundRecord(std::span<uint8_t>(again.data(), size_t{gotAgain} * bps), sector);
        }
    }
    result.folderPassRc = engine.RunFolderPass();
    return result;
}

inline DeepSweepResult SweepImage(CProfessionalNtfsRecovery& engine, const std::filesystem::path& image) {
    SectorReader reader;
    DeepSweepResult result;
    result.openRc = reader.OpenImageFile(Utf8ToUtf16(image.string()));
    if (result.openRc != 0) return result;
    return SweepRegion(engine, reader);
}

inline DeepSweepResult SweepDisk(CProfessionalNtfsRecovery& engine, int diskNumber) {
    SectorReader reader;
    DeepSweepResult result;
    result.openRc = reader.OpenPhysicalDisk(diskNumber);
    if (result.openRc != 0) return result;
    return SweepRegion(engine, reader);
}

}  // namespace qm::test
