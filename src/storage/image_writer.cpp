#include "storage/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "storage/read_faults.h"
#include "storage/sector_reader.h"

namespace qm {
namespace {

// Every byte equals its successor and the first is zero; memcmp runs this at memory speed.
bool AllZero(const uint8_t* data, size_t length) {
    return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

std::string SysfsBlockPath(dev_t device) {
    std::error_code ec;
    const auto path = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
    return ec ? std::string() : path.string();
}

// True when a file system on device `dev` lives on the block device `disk`: the disk itself or one of
// its partitions. An image written there would overwrite the free space it is meant to preserve.
bool LivesOnDisk(dev_t dev, dev_t disk) {
    if (dev == disk) return true;
    const std::string diskPath = SysfsBlockPath(disk);
    const std::string devPath = SysfsBlockPath(dev);
    return !diskPath.empty() && !devPath.empty() && std::filesystem::path(devPath).parent_path() == diskPath;
}

// The device of the file system that holds `path`, or of its folder when the file does not exist yet.
std::optional<dev_t> FileSystemDeviceOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (::stat(folder.c_str(), &st) == 0) return st.st_dev;
    return std::nullopt;
}

// The first line of every map this writer makes; a map beside a later, undamaged image of the same
// name is only removed when it carries it.
constexpr std::string_view kMapFirstLine = "# Mapfile. Created by Quillmoor";

std::string MapPathOf(const std::string& imagePath) { return imagePath + ".map"; }

void AppendMapLine(std::string& text, uint64_t position, uint64_t size, char status) {
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", position, size, status);
    text += line;
}

bool IsOwnMap(const std::string& path) {
    UniqueFd fd;
    if (OpenReadOnly(path, fd) != kErrorSuccess) return false;
    std::string head(kMapFirstLine.size(), '\0');
    size_t got = 0;
    ReadAt(fd.Get(), head.data(), head.size(), 0, got);
    return got == head.size() && head == kMapFirstLine;
}

}  // namespace

uint64_t DiskImageWriter::Now() const { return m_tickSource != nullptr ? m_tickSource() : TickMs(); }

int DiskImageWriter::Open(int diskNumber, std::u16string_view destination) {
    const auto path = DiskPath(diskNumber);
    if (!path) return kErrorFileNotFound;
    if (const int rc = OpenReadOnly(*path, m_source); rc != 0) return rc;
    DiskGeometry geometry;
    if (const int rc = QueryGeometry(m_source.Get(), geometry); rc != 0) return rc;
    if (geometry.bytesPerSector == 0) return kErrorInvalidParameter;
    m_sectorSize = geometry.bytesPerSector;
    if (m_sectorCount == 0) {
        uint64_t length = 0;
        if (QueryLength(m_source.Get(), length) != 0) length = 0;
        m_sectorCount = TotalSectorsOf(length, geometry);
    }
    if (QueryLength(m_source.Get(), m_sourceBytes) != 0) m_sourceBytes = UINT64_MAX;
    // The source position and the image length must both be representable as byte offsets.
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
    if (m_firstSector > kMaxOffset / m_sectorSize || m_sectorCount > kMaxOffset / m_sectorSize ||
        m_firstSector * m_sectorSize > kMaxOffset - m_sectorCount * m_sectorSize) {
        return kErrorInvalidParameter;
    }

    const std::string destinationPath = Utf16ToUtf8(destination);
    if (destinationPath.empty()) return kErrorInvalidParameter;
    // Opened without O_TRUNC: the checks below must run before anything of an existing file is lost.
    struct stat source {};
    if (::fstat(m_source.Get(), &source) != 0) return Win32FromErrno(errno);
    if (S_ISBLK(source.st_mode)) {
        const auto place = FileSystemDeviceOf(destinationPath);
        if (place && LivesOnDisk(*place, source.st_rdev)) return kErrorInvalidParameter;
    }
    // O_NONBLOCK only so that naming a FIFO cannot hang the open; it is refused below. A link planted at
    // the name is not followed.
    const int fd = ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ELOOP) return kErrorInvalidParameter;
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    m_destination.Reset(fd);
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat target {};
    if (::fstat(fd, &target) != 0) return Win32FromErrno(errno);
    // Writing into the disk being rescued would destroy what the image is meant to save.
    if (!S_ISREG(target.st_mode)) return kErrorInvalidParameter;
    if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return kErrorInvalidParameter;
    // An older, longer file must not leave its tail behind the new image.
    if (::ftruncate(fd, 0) != 0) return Win32FromErrno(errno, ErrnoContext::kWrite);
    return kErrorSuccess;
}

int DiskImageWriter::Copy() {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kImageChunkBytes]);
    if (!buffer) return kErrorNotEnoughMemory;
    const uint64_t total = m_sectorCount * m_sectorSize;
    const uint64_t sourceStart = m_firstSector * m_sectorSize;
    uint64_t remaining = total;
    uint64_t copied = 0;
    const uint64_t start = Now();
    uint64_t lastEstimate = start;
    m_copiedBytes = 0;
    int secondsLeft = -1;
    const SectorReadFn read = [&](uint8_t* out, uint32_t count, uint64_t first, uint32_t& got) {
        size_t bytes = 0;
        const int rc = ReadSourceAt(m_source.Get(), out, size_t{count} * m_sectorSize, sourceStart + first * m_sectorSize,
                                    bytes);
        got = static_cast<uint32_t>(bytes / m_sectorSize);
        return rc;
    };
    while (remaining != 0) {
        // Past the end of the source there is nothing to read, good or bad: the copy ends there.
        const uint64_t position = sourceStart + copied;
        const uint64_t available = position < m_sourceBytes ? m_sourceBytes - position : 0;
        const uint64_t want = std::min<uint64_t>({remaining, kImageChunkBytes, available});
        const size_t bytesRead = static_cast<size_t>(want / m_sectorSize * m_sectorSize);
        if (bytesRead == 0) return kErrorReadFault;
        uint32_t unreadable = 0;
        if (const int rc = SalvageSectors(read, buffer.get(), static_cast<uint32_t>(bytesRead / m_sectorSize),
                                          copied / m_sectorSize, m_sectorSize, m_unreadable, unreadable);
            rc != kErrorSuccess) {
            return rc;
        }
        // The destination was emptied when it was opened, so an all-zero chunk can stay a hole: images
        // of mostly empty disks cost only their data. The final length is set after the copy.
        if (!AllZero(buffer.get(), bytesRead)) {
            if (const int rc = WriteAllAt(m_destination.Get(), buffer.get(), bytesRead, copied); rc != 0) return rc;
        }
        remaining -= bytesRead;
        copied += bytesRead;
        m_copiedBytes = copied;

        const uint64_t now = Now();
        if (now - lastEstimate > kImageEstimateIntervalMs) {
            const uint64_t elapsedSeconds = (now - start) / 1000;
            uint64_t rate = elapsedSeconds != 0 ? copied / elapsedSeconds : copied;
            if (rate == 0) rate = 1;
            const uint64_t left = (total - copied) / rate;
            secondsLeft = left > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(left);
            lastEstimate = now;
        }
        if (m_callback != nullptr) {
            const auto percent = static_cast<int>(static_cast<unsigned __int128>(copied) * 100 / total);
            const int answer = m_callback(m_context, percent, copied / m_sectorSize, total / m_sectorSize, secondsLeft);
            if (answer != 0) return answer;
        }
    }
    return kErrorSuccess;
}

int DiskImageWriter::CreateImage(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                 std::u16string_view destination, ImageProgressCallback callback, void* context) {
    m_firstSector = firstSector;
    m_sectorCount = sectorCount;
    m_callback = callback;
    m_context = context;
    m_sectorSize = 512;
    m_unreadable.Clear();
    m_mapPath.clear();
    int rc = Open(diskNumber, destination);
    if (rc == kErrorSuccess) {
        m_copiedBytes = 0;
        rc = Copy();
        // Whatever ended the copy, the file holds exactly the bytes copied, trailing holes included.
        if (::ftruncate(m_destination.Get(), static_cast<off_t>(m_copiedBytes)) != 0 && rc == kErrorSuccess) {
            rc = Win32FromErrno(errno, ErrnoContext::kWrite);
        }
        // A full-length image with zeros in place of sectors it could not read is not a complete copy.
        if (rc == kErrorSuccess && m_unreadable.Count() != 0) rc = kErrorReadFault;
        WriteMap(Utf16ToUtf8(destination), rc);
    }
    m_source.Reset();
    m_destination.Reset();
    return rc;
}

// The map lists the whole region in order: '+' copied, '-' unreadable (zeros in the image), '?' not
// reached because the copy stopped. Positions and sizes are bytes from the region's start, so the same
// offsets hold in the image.
int DiskImageWriter::WriteMap(const std::string& imagePath, int result) {
    const std::string mapPath = MapPathOf(imagePath);
    if (m_unreadable.Count() == 0) {
        if (IsOwnMap(mapPath)) ::unlink(mapPath.c_str());
        return kErrorSuccess;
    }
    const uint64_t total = m_sectorCount * m_sectorSize;
    std::string text(kMapFirstLine);
    text += "\n# Unreadable sectors are '-' and hold zeros in the image; '+' was copied, '?' was not reached.\n";
    text += "# Sector size " + std::to_string(m_sectorSize) + " bytes; first sector of the region " +
            std::to_string(m_firstSector) + "; " + std::to_string(m_unreadable.Count()) + " unreadable sectors.\n";
    text += "# current_pos  current_status  current_pass\n";
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n", m_copiedBytes,
                  result == kErrorSuccess || result == kErrorReadFault ? '+' : '?');
    text += status;
    text += "#      pos        size  status\n";
    uint64_t position = 0;
    for (const SectorRun& run : m_unreadable.Runs()) {
        const uint64_t first = run.firstSector * m_sectorSize;
        const uint64_t end = std::min(m_copiedBytes, first + run.sectorCount * m_sectorSize);
        if (first >= end) continue;
        if (first > position) AppendMapLine(text, position, first - position, '+');
        AppendMapLine(text, first, end - first, '-');
        position = end;
    }
    if (m_copiedBytes > position) AppendMapLine(text, position, m_copiedBytes - position, '+');
    if (total > m_copiedBytes) AppendMapLine(text, m_copiedBytes, total - m_copiedBytes, '?');

    // Like the image: never through a link, never into anything but a regular file.
    const int fd = ::open(mapPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    UniqueFd map(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kErrorInvalidParameter;
    if (::ftruncate(fd, 0) != 0) return Win32FromErrno(errno, ErrnoContext::kWrite);
    if (const int rc = WriteAll(fd, text.data(), text.size()); rc != kErrorSuccess) return rc;
    m_mapPath = Utf8ToUtf16(mapPath);
    return kErrorSuccess;
}

int CreateImage(int diskNumber, uint64_t firstSector, uint64_t sectorCount, std::u16string_view destination,
                ImageProgressCallback callback, void* context, ImageDamage* damage) {
    DiskImageWriter writer;
    const int rc = writer.CreateImage(diskNumber, firstSector, sectorCount, destination, callback, context);
    if (damage != nullptr) {
        damage->unreadableSectors = writer.Unreadable().Count();
        damage->mapPath = writer.MapPath();
    }
    return rc;
}

}  // namespace qm
