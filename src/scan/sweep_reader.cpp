/*
 * Reads the region for the deep sweep, block by block. It either runs on a thread of its own that
 * keeps up to depth blocks queued, or, unthreaded, reads inline in each Next call. The sweep
 * passes Next the region sector it needs, and Produce uses it to skip whatever the sweep has
 * stepped over. Under m_mutex, blocks move between the ready queue the reader fills, the one
 * current block the sweep holds, and a free list that Run reuses. ReadBlock retries failed reads
 * in smaller pieces, zeroes and tags the sectors it cannot get, and can classify the rest.
 */
#include "scan/sweep_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "formats/fat_format.h"
#include "formats/ntfs_format.h"
#include "platform/errors.h"

namespace qm {
namespace {

// After a failed read the block is read again in pieces of this size, and a piece that fails sector
// by sector, so that one bad sector costs one sector and not a block.
constexpr uint32_t kRetryPieceBytes = 0x10000;

}  // namespace

// The order of the tests decides the class of a sector that passes more than one: an NTFS record
// wins over a folder start, and either wins over a directory fragment.
SectorClass ClassifySectorBytes(const uint8_t* sector, uint32_t sectorSize, uint32_t recordSize) {
    const ByteSpan bytes(sector, sectorSize);
    // Both tests begin with the sector's first byte ("FILE", "."); looking at it first spares the
    // calls for nearly every sector.
    if (sector[0] == 'F' && IsFileRecord(bytes, recordSize)) return kSectorNtfsRecord;
    if (sector[0] == '.' && IsDotPair(bytes)) return kSectorDirStart;
    if (IsPlausibleDirSector(bytes)) return kSectorDirFragment;
    return kSectorCarve;
}

SweepReader::~SweepReader() { Stop(); }

int SweepReader::Open(const std::u16string& imagePath, int diskNumber) {
    // An empty image path selects the physical disk; any other path opens the image file and
    // ignores the disk number.
    const int rc = imagePath.empty() ? m_source.OpenPhysicalDisk(diskNumber) : m_source.OpenImageFile(imagePath);
    // The sweep reads the region once from start to end; the kernel may read ahead further and drop
    // what was read sooner.
    if (rc == kErrorSuccess) ::posix_fadvise(m_source.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    // Only a regular file can report holes through SEEK_DATA, so IsHole answers false for a disk
    // device or when the open or fstat failed.
    m_regularFile = rc == kErrorSuccess && ::fstat(m_source.Descriptor(), &st) == 0 && S_ISREG(st.st_mode);
    return rc;
}

void SweepReader::Start(const Options& options, SweepExtent first, uint64_t position, NextExtentFunction next) {
    // Stop joins a reader thread left from an earlier Start, so the fields below are not written
    // while that thread still runs Produce.
    Stop();
    m_options = options;
    // A zero sector size, a block smaller than one sector or a depth of 0 still gives at least one
    // sector per block and one block of read-ahead.
    if (m_options.sectorSize == 0) m_options.sectorSize = 512;
    m_options.blockBytes = std::max(m_options.blockBytes, m_options.sectorSize);
    m_options.depth = std::max<uint32_t>(m_options.depth, 1);
    m_next = std::move(next);
    m_extent = first;
    m_position = position;
    m_ready.clear();
    m_current.reset();
    m_want = 0;
    m_finished = false;
    m_stop = false;
    m_unreadable = 0;
    // Without a thread, Next calls Produce itself and the queue, free list and condition variable
    // stay unused.
    if (m_options.threaded) m_thread = std::thread([this] { Run(); });
}

void SweepReader::Stop() {
    {
        std::lock_guard lock(m_mutex);
        // Only Start clears m_stop, so after Stop a threaded Next serves what is queued and then
        // returns null.
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

uint64_t SweepReader::UnreadableSectors() const {
    std::lock_guard lock(m_mutex);
    return m_unreadable;
}

const SweepBlock* SweepReader::Next(uint64_t want) {
    if (!m_options.threaded) {
        // Unthreaded, one block is reused for every read; the pointer handed out before is
        // overwritten by the next Produce.
        if (!m_current) m_current = std::make_unique<SweepBlock>();
        for (;;) {
            if (m_finished || !Produce(*m_current, want)) {
                m_finished = true;
                return nullptr;
            }
            m_unreadable += m_current->unreadable;
            if (m_current->extent.offset + m_current->position + m_current->sectors > want) return m_current.get();
        }
    }
    std::unique_lock lock(m_mutex);
    // The block handed out by the last call goes back to the free list, which is why it stays
    // valid only until this call.
    if (m_current) m_free.push_back(std::move(m_current));
    // Publishing want lets the reader skip ahead in Produce; the notify also wakes a reader
    // waiting for room in the queue.
    m_want = want;
    m_changed.notify_all();
    for (;;) {
        while (!m_ready.empty()) {
            std::unique_ptr<SweepBlock> block = std::move(m_ready.front());
            m_ready.pop_front();
            m_changed.notify_all();
            // Blocks queued before the sweep jumped ahead are recycled unused: with want 1000, a
            // block of 256 sectors at position 512 of an extent at 0 ends at 768 and is dropped.
            if (block->extent.offset + block->position + block->sectors <= want) {
                m_free.push_back(std::move(block));
                continue;
            }
            m_current = std::move(block);
            return m_current.get();
        }
        // The end is reported only after the ready queue has been drained.
        if (m_finished || m_stop) return nullptr;
        m_changed.wait(lock);
    }
}

void SweepReader::Run() {
    for (;;) {
        std::unique_ptr<SweepBlock> block;
        uint64_t want = 0;
        {
            std::unique_lock lock(m_mutex);
            // The reader sleeps while depth blocks are already queued; want is copied under the
            // lock because the sweep writes it.
            m_changed.wait(lock, [&] { return m_stop || m_ready.size() < m_options.depth; });
            if (m_stop) return;
            want = m_want;
            if (!m_free.empty()) {
                block = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!block) block = std::make_unique<SweepBlock>();
        // Produce runs outside the lock so the sweep can take queued blocks meanwhile; on this
        // thread alone it touches m_extent, m_position and m_next.
        const bool more = Produce(*block, want);
        std::lock_guard lock(m_mutex);
        if (!more) {
            m_finished = true;
            m_changed.notify_all();
            return;
        }
        m_unreadable += block->unreadable;
        m_ready.push_back(std::move(block));
        m_changed.notify_all();
    }
}

bool SweepReader::Produce(SweepBlock& block, uint64_t want) {
    // Catch up with the sweep when a carved file made it step over what was not read yet.
    while (m_extent.length != 0 && m_extent.offset + m_extent.length <= want) {
        m_extent = m_next(m_extent.offset + m_extent.length);
        m_position = 0;
    }
    if (m_extent.length == 0) return false;
    // A position behind want jumps forward: for an extent at 100, position 0 and want 300, reading
    // resumes at position 200.
    if (m_extent.offset + m_position < want) m_position = want - m_extent.offset;

    const uint32_t blockSectors = m_options.blockBytes / m_options.sectorSize;
    // A block never crosses its extent's end: 1 MiB of 512-byte sectors is 2048 sectors, cut to
    // 500 when 500 remain.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(blockSectors, m_extent.length - m_position));
    block.extent = m_extent;
    block.position = m_position;
    const uint64_t absoluteFirst = m_options.volumeStart + m_extent.offset + m_position;
    if (m_options.skipHoles && IsHole(absoluteFirst, count)) {
        block.sectors = count;
        block.unreadable = 0;
        block.hole = true;
        block.bytes.clear();
        block.classes.clear();
    } else {
        block.hole = false;
        ReadBlock(block, absoluteFirst, count);
    }
    m_position += count;
    if (m_position >= m_extent.length) {
        m_extent = m_next(m_extent.offset + m_extent.length);
        m_position = 0;
    }
    return true;
}

bool SweepReader::IsHole(uint64_t absoluteFirst, uint32_t count) const {
    // Blocks that reach past the source's end are never holes, so ReadBlock can mark their missing
    // sectors unreadable.
    if (!m_regularFile || absoluteFirst + count > m_source.TotalSectors()) return false;
    const uint64_t start = absoluteFirst * m_options.sectorSize;
    const uint64_t end = start + uint64_t{count} * m_options.sectorSize;
    if (start > static_cast<uint64_t>(INT64_MAX)) return false;
    const off_t data = ::lseek(m_source.Descriptor(), static_cast<off_t>(start), SEEK_DATA);
    // No data at or after the start (ENXIO) inside the file, or the next data only after the block.
    if (data < 0) return errno == ENXIO;
    // For 512-byte sectors, a block at sector 2048 of 2048 sectors spans 1 to 2 MiB and is a hole
    // when data resumes at 2 MiB or later.
    return static_cast<uint64_t>(data) >= end;
}

void SweepReader::ReadBlock(SweepBlock& block, uint64_t absoluteFirst, uint32_t count) {
    const uint32_t sectorSize = m_options.sectorSize;
    block.sectors = count;
    block.unreadable = 0;
    block.bytes.resize(static_cast<size_t>(count) * sectorSize);
    block.classes.assign(count, kSectorCarve);

    const uint64_t available = m_source.TotalSectors() > absoluteFirst ? m_source.TotalSectors() - absoluteFirst : 0;
    const auto inSource = static_cast<uint32_t>(std::min<uint64_t>(count, available));
    const auto readSize = static_cast<int>(sectorSize);
    uint32_t got = 0;
    // The whole block is tried in one read first; the result is judged only by got, the count of
    // sectors delivered.
    if (inSource != 0) m_source.ReadSectors(block.bytes.data(), inSource, absoluteFirst, readSize, got);

    std::vector<bool> bad(count, false);
    for (uint32_t i = inSource; i < count; ++i) bad[i] = true;
    // Pieces are 64 KiB: 128 sectors of 512 bytes, 16 of 4096, and at least one sector when a
    // sector is larger.
    const uint32_t pieceSectors = std::max<uint32_t>(kRetryPieceBytes / sectorSize, 1);
    for (uint32_t at = got; at < inSource;) {
        const uint32_t piece = std::min(pieceSectors, inSource - at);
        uint8_t* out = block.bytes.data() + static_cast<size_t>(at) * sectorSize;
        uint32_t pieceGot = 0;
        if (m_source.ReadSectors(out, piece, absoluteFirst + at, readSize, pieceGot) != kErrorSuccess) {
            // Only a failed piece falls back to single sectors, starting at the first sector the
            // piece did not deliver.
            for (uint32_t k = pieceGot; k < piece; ++k) {
                uint32_t one = 0;
                m_source.ReadSectors(out + static_cast<size_t>(k) * sectorSize, 1, absoluteFirst + at + k, readSize, one);
                if (one != 1) bad[at + k] = true;
            }
        }
        at += piece;
    }

    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* sector = block.bytes.data() + static_cast<size_t>(i) * sectorSize;
        if (bad[i]) {
            // Zeroing keeps bytes left from a recycled block away from the engines; a bad sector
            // is never classified.
            std::memset(sector, 0, sectorSize);
            block.classes[i] = kSectorUnreadable;
            ++block.unreadable;
            continue;
        }
        if (m_options.classify) block.classes[i] = ClassifySectorBytes(sector, sectorSize, m_options.recordSize);
    }
    block.classified = m_options.classify;
}

}  // namespace qm
