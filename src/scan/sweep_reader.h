// The read-ahead half of the deep-scan sweep. A thread of its own reads the region's extents in large
// blocks, a few steps ahead of the sweep that hands sectors to the engines; it marks the sectors the
// device would not give and, when asked, tags every other sector with the test it passes (NTFS record,
// folder start, directory fragment). The tags are pure functions of the sector's bytes, so the
// sweep's results do not depend on where a block begins or ends, nor on which thread tags it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/sector_reader.h"

namespace qm {

// A run of sectors to sweep, counted from the region's start.
struct SweepExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum SectorClass : uint8_t {
    kSectorCarve = 0,       // none of the file-system tests holds: offered to carving
    kSectorNtfsRecord = 1,  // IsFileRecord
    kSectorDirStart = 2,    // IsDotPair
    kSectorDirFragment = 3, // IsPlausibleDirSector
    kSectorUnreadable = 4,  // the device gave nothing for it: skipped
};

// The class of one sector of `sectorSize` bytes; `recordSize` is the scan's NTFS record size.
SectorClass ClassifySectorBytes(const uint8_t* sector, uint32_t sectorSize, uint32_t recordSize);

struct SweepBlock {
    SweepExtent extent;
    uint64_t position = 0;  // first sector of the block within its extent
    uint32_t sectors = 0;
    uint32_t unreadable = 0;
    bool hole = false;             // all zeros, not read: bytes and classes are empty
    std::vector<uint8_t> bytes;    // sectors × sector size
    std::vector<uint8_t> classes;  // one SectorClass per sector (kSectorCarve: not tagged when the
                                   // reader does not classify)
    bool classified = false;
};

// The next extent at or after `offset` (region sectors); a length of 0 ends the sweep.
using NextExtentFunction = std::function<SweepExtent(uint64_t offset)>;

class SweepReader {
public:
    struct Options {
        uint64_t volumeStart = 0;   // absolute sector of the region's start
        uint32_t sectorSize = 512;
        uint32_t recordSize = 1024;
        uint32_t blockBytes = 1u << 20;
        uint32_t depth = 3;         // blocks read ahead of the sweep
        bool threaded = true;       // false: each block is read when the sweep asks for it
        // An image file's holes hold nothing but zeros; a block inside one is handed out as a hole,
        // without its bytes, when the caller knows zero sectors yield nothing.
        bool skipHoles = false;
        // Tag the sectors on the reader's thread (the sweep then only dispatches); otherwise the
        // tags are left to the sweep and only unreadable sectors are marked.
        bool classify = true;
    };

    SweepReader() = default;
    ~SweepReader();
    SweepReader(const SweepReader&) = delete;
    SweepReader& operator=(const SweepReader&) = delete;

    // Opens its own descriptor on the same source as the sweep (an image path, else the disk number).
    int Open(const std::u16string& imagePath, int diskNumber);
    // Starts reading at `position` within `first`; `next` is asked for every later extent (on the
    // reader's thread, which is then the only caller of whatever it consults).
    void Start(const Options& options, SweepExtent first, uint64_t position, NextExtentFunction next);
    // The block that holds region sector `want`, or the first block after it when `want` lies in no
    // extent still to come; blocks that end at or before `want` are dropped. Null at the end of the
    // sweep. The block stays valid until the next call.
    const SweepBlock* Next(uint64_t want);
    void Stop();

    // Sectors the device would not give, for the scan's report.
    uint64_t UnreadableSectors() const;

private:
    void Run();
    // Reads the next block at or after region sector `want`; false at the end of the sweep.
    bool Produce(SweepBlock& block, uint64_t want);
    void ReadBlock(SweepBlock& block, uint64_t absoluteFirst, uint32_t count);
    bool IsHole(uint64_t absoluteFirst, uint32_t count) const;

    SectorReader m_source;
    bool m_regularFile = false;
    Options m_options;
    NextExtentFunction m_next;
    SweepExtent m_extent;
    uint64_t m_position = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<SweepBlock>> m_ready;
    std::vector<std::unique_ptr<SweepBlock>> m_free;
    std::unique_ptr<SweepBlock> m_current;
    uint64_t m_want = 0;
    bool m_finished = false;
    bool m_stop = false;
    uint64_t m_unreadable = 0;
    std::thread m_thread;
};

}  // namespace qm
