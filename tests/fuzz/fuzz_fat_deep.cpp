// Feeds arbitrary bytes to the deep FAT engine. The input is both the region the engine reads from (its
// folder-start, high-word, depth and intact reads land in it) and the sectors the sweep hands over:
// every 512-byte sector goes to DirectoryStartHandler or DirectoryFragmentHandler as the deep scan
// would, and the whole input to ParseDirectoryBlock with a geometry taken from its first bytes. Every
// few hundred inputs the sweep is finished (waiting blocks, pending files, folders and lost folders)
// and the engine replaced.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/fat/professional_fat_recovery.h"
#include "formats/fat_format.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {
namespace fs = std::filesystem;

constexpr size_t kSector = 512;
constexpr size_t kRegionBytes = 1 << 20;
constexpr int kInputsPerSweep = 256;

fs::path g_dir;
int g_fd = -1;
std::unique_ptr<qm::CProfessionalFatRecovery> g_engine;
int g_inputs = 0;

void StartEngine() {
    if (g_engine) g_engine->FinishFatScan();
    g_engine.reset();
    std::error_code ec;
    fs::remove_all(g_dir / "data", ec);
    fs::create_directories(g_dir / "data");
    g_engine = std::make_unique<qm::CProfessionalFatRecovery>();
    const std::u16string image = qm::Utf8ToUtf16((g_dir / "region.img").string());
    if (g_engine->OpenImage(image.c_str(), 0) != 0 || g_engine->OpenFatScanLog(nullptr) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fs::temp_directory_path() / ("quillmoor-fuzz-deep-fat-" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    ::setenv("XDG_DATA_HOME", (g_dir / "data").c_str(), 1);
    const fs::path image = g_dir / "region.img";
    g_fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (g_fd < 0 || ::ftruncate(g_fd, kRegionBytes) != 0) std::abort();
    std::atexit([] {
        g_engine.reset();
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    });
    StartEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    if (size > kRegionBytes) return 0;
    static std::vector<uint8_t> zeros(kRegionBytes, 0);
    static size_t written = 0;
    // The region holds this input from its start and zeros after it.
    if (::pwrite(g_fd, zeros.data(), written, 0) != static_cast<ssize_t>(written) ||
        ::pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    written = size;

    if (++g_inputs % kInputsPerSweep == 0) StartEngine();
    CProfessionalFatRecovery& engine = *g_engine;
    const ByteSpan bytes(data, size);
    if (size >= 16 && data[0] == 0xFA) engine.PrepareFatScan();
    for (size_t at = 0; at + kSector <= size; at += kSector) {
        const ByteSpan sector = bytes.subspan(at, kSector);
        if (IsDotPair(sector)) {
            engine.DirectoryStartHandler(sector, at / kSector);
        } else if (IsPlausibleDirSector(sector)) {
            engine.DirectoryFragmentHandler(sector, at / kSector);
        }
    }
    if (size >= 12) {
        FatGeometry geometry;
        geometry.sectorsPerCluster = LoadU8(bytes, 1);
        geometry.dataStart = LoadU16(bytes, 2);
        geometry.rootSectors = LoadU8(bytes, 4);
        const uint32_t folder = LoadU32(bytes, 5);
        const bool withGeometry = geometry.sectorsPerCluster != 0 && (data[9] & 1) != 0;
        engine.ParseDirectoryBlock(bytes.subspan(12), LoadU16(bytes, 10), folder, withGeometry ? &geometry : nullptr);
    }
    return 0;
}
