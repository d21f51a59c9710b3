// Feeds arbitrary bytes to the deep NTFS engine as records met by a sweep: the input fills every record
// slot of a small region (after an NTFS boot sector or none), each slot that passes IsFileRecord goes to
// ProcessFoundRecord, then the folder pass runs and every item found has its runs looked up and a
// preview taken into a buffer. The first byte picks the sector size, the boot sector and the MFT's place.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/ntfs/professional_ntfs_recovery.h"
#include "formats/ntfs_format.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {
namespace fs = std::filesystem;

// The region's file and the scan logs live in a private folder for the whole run.
struct Workspace {
    Workspace() {
        folder = fs::temp_directory_path() / ("quill-fuzz-deep-" + std::to_string(getpid()));
        fs::create_directories(folder / "home");
        setenv("XDG_DATA_HOME", (folder / "home").c_str(), 1);
        image = folder / "region.img";
    }
    fs::path folder;
    fs::path image;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    static const Workspace workspace;
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const uint32_t bytesPerSector = (control & 1) != 0 ? 4096 : 512;
    const bool boot = (control & 2) != 0;
    const uint32_t recordSize = NtfsRecordSize(bytesPerSector);
    constexpr uint32_t kSlots = 24;

    // Sector 0: an NTFS boot sector naming the MFT at cluster 1..4 (8 sectors per cluster), or zeros.
    // The MFT region after it holds the input in every slot.
    std::vector<uint8_t> region(size_t{bytesPerSector} * 8 * (1 + kSlots), 0);
    if (boot) {
        const char oem[] = "NTFS    ";
        std::copy(oem, oem + 8, region.begin() + 3);
        StoreU16(region, 0x0B, static_cast<uint16_t>(bytesPerSector));
        region[0x0D] = 8;
        region[0x28] = static_cast<uint8_t>(region.size() / bytesPerSector);
        region[0x29] = static_cast<uint8_t>((region.size() / bytesPerSector) >> 8);
        region[0x30] = static_cast<uint8_t>(1 + ((control >> 2) & 3));
        region[0x1FE] = 0x55;
        region[0x1FF] = 0xAA;
    }
    const size_t mftStart = size_t{bytesPerSector} * 8;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const size_t at = mftStart + size_t{slot} * recordSize;
        const size_t n = std::min<size_t>(size - 1, recordSize);
        if (at + recordSize > region.size()) break;
        std::copy(data + 1, data + 1 + n, region.begin() + static_cast<std::ptrdiff_t>(at));
    }
    {
        std::ofstream out(workspace.image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(region.data()), static_cast<std::streamsize>(region.size()));
    }

    {
        CProfessionalNtfsRecovery engine;
        if (engine.OpenImage(Utf8ToUtf16(workspace.image.string()).c_str(), u'F') != 0) return 0;
        if (engine.StartDeepLog(nullptr) != 0) return 0;
        const uint32_t bps = engine.BytesPerSector();
        for (size_t at = 0; at + bps <= region.size(); at += bps) {
            const std::span<uint8_t> rest(region.data() + at, region.size() - at);
            if (!IsFileRecord(rest, engine.RecordSize())) continue;
            std::vector<uint8_t> copy(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), kDeepRecordReadBytes));
            engine.ProcessFoundRecord(copy, at / bps);
        }
        engine.RunFolderPass();
        std::vector<uint8_t> record(data + 1, data + size);
        uint32_t sectorsPerCluster = 8;
        engine.InferClusterSize(record, sectorsPerCluster);
        const uint64_t count = engine.GetItemCount();
        std::vector<uint8_t> preview(4096);
        for (uint32_t i = 1; i <= count && i <= 64; ++i) {
            FoundItem item{};
            if (engine.Store() == nullptr || engine.Store()->ReadRecord(static_cast<int32_t>(i), item) != 0) break;
            std::vector<DataRun> runs;
            engine.GetAttributeRuns(item.location, kNtfsAttrData, runs);
            int length = static_cast<int>(preview.size());
            engine.ExtractPreview(&item, nullptr, preview.data(), length, nullptr, nullptr);
            if (length < 0 || length > static_cast<int>(preview.size())) __builtin_trap();
        }
    }
    std::error_code ec;
    fs::remove_all(workspace.folder / "home" / "ZelmoQuillmoor", ec);
    return 0;
}
