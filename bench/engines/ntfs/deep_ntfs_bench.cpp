// Deep NTFS engine: records per second through ProcessFoundRecord and the process's peak memory over a
// region of 1,000,000 records, then the folder pass. The region is a sparse image: only the first
// records (the folders the files name as parents) and the data clusters a content check reads are
// on disk; the file records come from templates, as a sweep would hand them in, each at the sector
// a contiguous MFT puts it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/ntfs/professional_ntfs_recovery.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "synthetic_ntfs.h"

namespace {
namespace fs = std::filesystem;

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kFolders = 1000;
constexpr uint32_t kFolderRecords = 1100;  // the MFT part written to the image

void BM_DeepRecords1M(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-deep-ntfs-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "data");
    const fs::path image = folder / "region.img";
    // 4 KiB clusters; the MFT at cluster 4 reaches 1 GiB past it for a million records.
    const uint64_t sectors = 4 * 8 + uint64_t{kRecords} * 2 + 200000;
    std::vector<uint32_t> folders;
    uint64_t photoCluster = 0;
    {
        qm::test::SyntheticNtfs volume(40000, 8, kFolderRecords);
        for (uint32_t i = 0; i < kFolders; ++i) {
            folders.push_back(volume.AddFolder(qm::test::kRootRecord, u"folder" + qm::Utf8ToUtf16(std::to_string(i)),
                                               i % 2 == 0));
        }
        photoCluster = volume.AllocateClusters(1);
        std::vector<uint8_t> jpeg(4096, 0x55);
        jpeg[0] = 0xFF;
        jpeg[1] = 0xD8;
        jpeg[2] = 0xFF;
        volume.WriteClusters(photoCluster, jpeg);
        volume.WriteImage(image);
    }
    fs::resize_file(image, sectors * 512);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

    // Nine resident notes and one non-resident photo in every ten records.
    const std::vector<uint8_t> note =
        qm::test::EncodeFileRecord(0, 0, {qm::test::FileNameAttribute(5, u"note-of-some-length.txt", 1, 200),
                                          qm::test::ResidentAttribute(0x80, std::vector<uint8_t>(200, 'x'))});
    const std::vector<uint8_t> photo = qm::test::EncodeFileRecord(
        0, 0, {qm::test::FileNameAttribute(5, u"holiday-photo.jpg", 1, 4000),
               qm::test::NonResidentAttribute(0x80, {{1, static_cast<int64_t>(photoCluster)}}, 4000, 4096)});
    // The $FILE_NAME starts at 0x38 in both; its content (parent reference first) 0x18 after that.
    constexpr size_t kParentAt = 0x38 + 0x18;
    const uint64_t mftSector = 4 * 8;

    uint64_t items = 0;
    double seconds = 0;
    std::vector<uint8_t> record(1024);
    for (auto _ : state) {
        qm::CProfessionalNtfsRecovery engine;
        if (engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), u'B') != 0 || engine.StartDeepLog(nullptr) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t n = kFolderRecords; n < kFolderRecords + kRecords; ++n) {
            const std::vector<uint8_t>& source = (n % 10) == 0 ? photo : note;
            std::memcpy(record.data(), source.data(), record.size());
            qm::StoreU32(record, 0x2C, n);
            qm::StoreU32(record, kParentAt, folders[n % kFolders]);
            engine.ProcessFoundRecord(record, mftSector + uint64_t{n} * 2);
        }
        engine.RunFolderPass();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        items = engine.GetItemCount();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["records_per_s"] = static_cast<double>(kRecords) / seconds;
    state.counters["items"] = static_cast<double>(items);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_DeepRecords1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
