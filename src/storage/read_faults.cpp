/*
 * Keeps a process-wide list of files or devices, each with byte ranges that reads must fail on,
 * and checks every positioned read against that list. Each entry is keyed by the device and inode
 * from stat, so a path used for marking and a descriptor used for reading only need to name the
 * same object. A mutex guards the list. An atomic flag lets ReadSourceAt skip the fstat and the
 * lock while nothing is marked, and a counter tallies the refused reads.
 */
#include "storage/read_faults.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/device.h"
#include "platform/errors.h"

namespace qm {
namespace {

struct MarkedFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<ByteRange> ranges;
};

std::atomic<bool> g_anyMarked{false};
std::atomic<uint64_t> g_failedReads{0};

std::mutex& MarksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<MarkedFile>& Marks() {
    static std::vector<MarkedFile> marks;
    return marks;
}

bool Touches(const std::vector<ByteRange>& ranges, uint64_t offset, size_t length) {
    for (const ByteRange& range : ranges) {
        // Overlap of the half-open spans is tested by subtraction, so no end offset is computed.
        // With a range at 100 of 10 bytes, a read at 95 of 5 bytes gives 5 < 5 and does not touch
        // it, while one of 6 bytes does. A read at 109 gives 9 < 10 and touches it, but one at 110
        // does not.
        const bool touches = offset < range.offset ? range.offset - offset < length : offset - range.offset < range.length;
        if (touches) return true;
    }
    return false;
}

}  // namespace

int SimulateUnreadableRanges(const std::string& path, std::vector<ByteRange> ranges) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    // A block device is known by the device it is, a file by where it lives.
    const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    const ino_t inode = S_ISBLK(st.st_mode) ? 0 : st.st_ino;
    const std::lock_guard<std::mutex> lock(MarksMutex());
    auto& marks = Marks();
    std::erase_if(marks, [&](const MarkedFile& m) { return m.device == device && m.inode == inode; });
    marks.push_back({device, inode, std::move(ranges)});
    g_anyMarked.store(true, std::memory_order_relaxed);
    return kErrorSuccess;
}

void ClearSimulatedUnreadableRanges() {
    const std::lock_guard<std::mutex> lock(MarksMutex());
    Marks().clear();
    g_anyMarked.store(false, std::memory_order_relaxed);
    g_failedReads.store(0, std::memory_order_relaxed);
}

uint64_t SimulatedFailedReads() { return g_failedReads.load(std::memory_order_relaxed); }

int ReadSourceAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got) {
    if (g_anyMarked.load(std::memory_order_relaxed) && length != 0) {
        struct stat st {};
        // When fstat fails, the descriptor is read without any check.
        if (::fstat(fd, &st) == 0) {
            const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
            const ino_t inode = S_ISBLK(st.st_mode) ? 0 : st.st_ino;
            const std::lock_guard<std::mutex> lock(MarksMutex());
            for (const MarkedFile& mark : Marks()) {
                if (mark.device == device && mark.inode == inode && Touches(mark.ranges, offset, length)) {
                    // The list stays locked while it is scanned, so a concurrent Clear cannot
                    // empty it mid-loop.
                    g_failedReads.fetch_add(1, std::memory_order_relaxed);
                    got = 0;
                    return kErrorReadFault;
                }
            }
        }
    }
    return ReadAt(fd, buffer, length, offset, got);
}

}  // namespace qm
