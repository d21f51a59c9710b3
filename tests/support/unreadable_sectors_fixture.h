// Unreadable sectors on an image file for the length of a test, through the storage library's seam.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "storage/read_faults.h"
#include "storage/unreadable_sectors.h"

namespace qm::test {

class ScopedUnreadableSectors {
public:
    // `runs` in 512-byte sectors from the start of the file.
    ScopedUnreadableSectors(const std::filesystem::path& file, const std::vector<SectorRun>& runs) {
        std::vector<ByteRange> ranges;
        for (const SectorRun& run : runs) ranges.push_back({run.firstSector * 512, run.sectorCount * 512});
        EXPECT_EQ(SimulateUnreadableRanges(file.string(), ranges), 0) << file;
    }
    ~ScopedUnreadableSectors() { ClearSimulatedUnreadableRanges(); }
    ScopedUnreadableSectors(const ScopedUnreadableSectors&) = delete;
    ScopedUnreadableSectors& operator=(const ScopedUnreadableSectors&) = delete;
};

}  // namespace qm::test
