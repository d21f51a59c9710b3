// Simulated unreadable sectors, the seam every source read of this library passes through. Tests mark
// byte ranges of one image file or device as unreadable; any read that touches one then fails with 30
// and delivers nothing, the way a drive rejects a whole request that covers a bad sector. Without a
// marked file a read costs one relaxed atomic load more than a plain positioned read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Marks `ranges` of the file or device at `path` (matched by device and inode, so every descriptor of
// it is affected) as unreadable, replacing earlier marks of that file. 0, or the error of stat.
int SimulateUnreadableRanges(const std::string& path, std::vector<ByteRange> ranges);
void ClearSimulatedUnreadableRanges();
// Reads failed by the marks since they were last cleared.
uint64_t SimulatedFailedReads();

// ReadAt for a source: `got` bytes arrived from `offset`; 0 when all of `length` did.
int ReadSourceAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got);

}  // namespace qm
