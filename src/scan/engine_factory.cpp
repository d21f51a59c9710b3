#include "scan/engine_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "engines/fat/fast_fat_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "formats/ntfs_format.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "engines/ext/fast_ext_recovery.h"
#include "formats/fs_probe.h"
#include "scan/professional_recovery.h"

namespace qm {
namespace {

// The factory identifies from this much of the region's start.
constexpr size_t kIdentifyBytes = 0x4000;
// The ext superblock is the 1024 bytes at offset 1024 of the volume.
constexpr size_t kExtSuperblockOffset = 1024;
constexpr size_t kExtSuperblockBytes = 1024;
constexpr size_t kBootSectorBytes = 512;

// Where the region of the disk that starts at `firstSector` is mounted, if it is a mounted partition
// (or a whole disk carrying a mounted file system).
std::optional<std::string> RegionMountPoint(const std::string& diskPath, int diskFd, uint64_t firstSector,
                                            uint32_t sectorSize) {
    struct stat st {};
    if (::fstat(diskFd, &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    if (firstSector == 0) {
        if (auto mount = MountPointOf(major(st.st_rdev), minor(st.st_rdev))) return mount;
    }
    for (const auto& part : SysfsPartitions(diskPath)) {
        if (part.start512 > UINT64_MAX / 512 || part.start512 * 512 / sectorSize != firstSector) continue;
        if (part.start512 * 512 % sectorSize != 0) continue;
        return MountPointOf(part.major, part.minor);
    }
    return std::nullopt;
}

// What the volume's own cache holds must reach the disk before the region is read raw.
void FlushMountedRegion(const std::string& diskPath, int diskFd, uint64_t firstSector, uint32_t sectorSize) {
    const auto mount = RegionMountPoint(diskPath, diskFd, firstSector, sectorSize);
    if (!mount) return;
    UniqueFd dir(::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::syncfs(dir.Get());
}

std::unique_ptr<IFileRecoveryParse> CreateQuickEngine(FileSystemKind kind) {
    switch (kind) {
        case FileSystemKind::kNtfs: return std::make_unique<CFastNtfsRecovery>();
        case FileSystemKind::kFat: return std::make_unique<CFastFatRecovery>();
        case FileSystemKind::kExt: return std::make_unique<CFastExtRecovery>();
        case FileSystemKind::kOther: break;
    }
    return nullptr;
}

// A deep scan gets the coordinator whatever the region holds: it decides sector by sector.
std::unique_ptr<IFileRecoveryParse> CreateEngine(FileSystemKind kind, int deep) {
    if (deep != 0) return std::make_unique<CProfessionalRecovery>();
    return CreateQuickEngine(kind);
}

}  // namespace

FileSystemKind IdentifyFileSystem(ByteSpan regionStart) {
    if (regionStart.size() >= kBootSectorBytes) {
        const ByteSpan boot = regionStart.first(kBootSectorBytes);
        if (IsNtfsBootSector(boot)) return FileSystemKind::kNtfs;
        if (IsFatBootSector(boot)) return FileSystemKind::kFat;
    }
    if (HasBytes(regionStart, kExtSuperblockOffset, kExtSuperblockBytes) &&
        IsExtSuperblock(regionStart.subspan(kExtSuperblockOffset, kExtSuperblockBytes))) {
        return FileSystemKind::kExt;
    }
    return FileSystemKind::kOther;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForDisk(int diskNumber, uint64_t firstSector, uint64_t sectorCount,
                                                        uint16_t volumeTag, int deep) {
    const auto path = DiskPath(diskNumber);
    if (!path) return nullptr;
    UniqueFd disk;
    if (OpenReadOnly(*path, disk) != 0) return nullptr;
    DiskGeometry geometry;
    const uint32_t sectorSize =
        QueryGeometry(disk.Get(), geometry) == 0 && geometry.bytesPerSector != 0 ? geometry.bytesPerSector : 512;
    FlushMountedRegion(*path, disk.Get(), firstSector, sectorSize);
    if (firstSector > static_cast<uint64_t>(INT64_MAX) / sectorSize) return nullptr;

    std::vector<uint8_t> start(kIdentifyBytes);
    size_t got = 0;
    if (ReadAt(disk.Get(), start.data(), start.size(), firstSector * sectorSize, got) != 0 || got != start.size()) {
        return nullptr;
    }
    auto engine = CreateEngine(IdentifyFileSystem(start), deep);
    // The engine's own open result is not looked at here: a failed open shows when it scans.
    if (engine) engine->OpenDisk(diskNumber, firstSector, sectorCount, volumeTag);
    return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const char16_t* imagePath, uint16_t volumeTag, int deep) {
    if (imagePath == nullptr) return nullptr;
    UniqueFd image;
    if (OpenReadOnly(Utf16ToUtf8(imagePath), image) != 0) return nullptr;
    std::vector<uint8_t> start(kIdentifyBytes);
    size_t got = 0;
    if (ReadAt(image.Get(), start.data(), start.size(), 0, got) != 0 || got != start.size()) return nullptr;
    auto engine = CreateEngine(IdentifyFileSystem(start), deep);
    if (engine) engine->OpenImage(imagePath, volumeTag);
    return engine;
}

}  // namespace qm
