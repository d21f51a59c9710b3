// Deep FAT engine: a region of 62,500 directory sectors (1,000,000 entries: 15,625 folders of one
// 4-sector cluster, each file a long name of two entries and its short entry) whose boot sector and FATs
// are gone. Reports directory sectors per second through the sweep's handlers and through
// ParseDirectoryBlock alone, and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deep_fat_sweep.h"
#include "engines/fat/professional_fat_recovery.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {
namespace fs = std::filesystem;

// Each folder is one 4-sector cluster of 2,048 bytes, which holds 64 directory entries of 32
// bytes, so 15,625 folders give 62,500 directory sectors.
constexpr uint32_t kFolders = 15625;
constexpr uint32_t kSectorsPerCluster = 4;
// Directory clusters begin at sector 2048. Nothing is written before it, so no boot sector or FAT
// exists for the engine to find.
constexpr uint64_t kDataStart = 2048;
constexpr size_t kSector = 512;
constexpr uint64_t kDirectorySectors = uint64_t{kFolders} * kSectorsPerCluster;

void PutU16(uint8_t* p, uint16_t v) { qm::StoreU16({p, 2}, 0, v); }
void PutU32(uint8_t* p, uint32_t v) { qm::StoreU32({p, 4}, 0, v); }

// Fills one 32-byte short entry. The cluster is split into halves: for 100005 (0x186A5), offset 20
// gets 0x0001 and offset 26 gets 0x86A5.
void ShortEntry(uint8_t* e, const char* name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::memcpy(e, name11, 11);
    e[11] = attributes;
    PutU16(e + 14, 0x6000);  // 12:00:00
    PutU16(e + 16, 0x50B1);  // 2020-05-17
    PutU16(e + 18, 0x50B1);
    PutU16(e + 20, static_cast<uint16_t>(cluster >> 16));
    PutU16(e + 22, 0x6000);
    PutU16(e + 24, 0x50B1);
    PutU16(e + 26, static_cast<uint16_t>(cluster));
    PutU32(e + 28, size);
}

// Two long-name entries holding the 26 units of `name` (zero-padded), the one with the end first.
void LongEntries(uint8_t* e, const std::string& name, uint8_t checksum) {
    for (int part = 0; part < 2; ++part) {
        uint8_t* entry = e + 32 * part;
        // Part 0 is order 2 with the 0x40 last-entry flag and holds units 13..25. Part 1 is order
        // 1 and holds units 0..12.
        const int order = 2 - part;
        entry[0] = static_cast<uint8_t>(order | (part == 0 ? 0x40 : 0));
        entry[11] = 0x0F;
        entry[13] = checksum;
        // Byte offsets of the 13 name units in a long entry. They skip bytes 11–13 (attribute,
        // type, checksum) and 26–27.
        static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < 13; ++i) {
            const size_t at = static_cast<size_t>(order - 1) * 13 + static_cast<size_t>(i);
            // Bytes are widened one by one, so only single-byte names come out right. For "Holiday
            // 0.jpg" (13 characters) order 1 takes all of it. Order 2 gets one 0 unit, then twelve
            // 0xFFFF units.
            const uint16_t unit = at < name.size() ? static_cast<uint8_t>(name[at]) : (at == name.size() ? 0 : 0xFFFF);
            PutU16(entry + kOffsets[i], unit);
        }
    }
}

// Built once by TheRegion and shared by both benchmarks, so writing the image is never timed. The
// destructor deletes the folder at exit.
struct Region {
    fs::path dir;
    fs::path image;
    std::u16string path;

    Region() {
        dir = fs::temp_directory_path() / ("quillmoor-deep-fat-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "data");
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        image = dir / "region.img";
        path = qm::Utf8ToUtf16(image.string());
        std::ofstream out(image, std::ios::binary);
        // Seeking past the first 2,048 sectors leaves them as zeros in the file.
        out.seekp(static_cast<std::streamoff>(kDataStart * kSector));
        std::vector<uint8_t> cluster(kSectorsPerCluster * kSector);
        uint32_t file = 0;
        for (uint32_t folder = 0; folder < kFolders; ++folder) {
            std::fill(cluster.begin(), cluster.end(), 0);
            // Folder n lives in cluster n + 2, because data clusters are numbered from 2. Its ".."
            // names cluster 2, or 0 for the first folder.
            const uint32_t self = folder + 2;
            ShortEntry(cluster.data(), ".          ", 0x10, self, 0);
            ShortEntry(cluster.data() + 32, "..         ", 0x10, folder == 0 ? 0 : 2, 0);
            // Slots 2..63: twenty files of three entries, then two unused slots.
            for (size_t slot = 2; slot + 3 <= 64; slot += 3, ++file) {
                char name11[12];
                // "P" plus seven digits plus "JPG" fills exactly the 11 name bytes. Taking the
                // number modulo 10,000,000 keeps it to seven digits.
                std::snprintf(name11, sizeof name11, "P%07uJPG", file % 10000000);
                const std::string name = "Holiday " + std::to_string(file) + ".jpg";
                // The checksum is taken over the short name written two slots later, which ties
                // the long entries to it.
                LongEntries(cluster.data() + slot * 32, name,
                            qm::LfnChecksum(qm::ByteSpan(reinterpret_cast<const uint8_t*>(name11), 11)));
                // File clusters start at 100,000, far past the image's last sector. Only directory
                // data exists, and 312,500 files are described in all.
                ShortEntry(cluster.data() + (slot + 2) * 32, name11, 0x20, 100000 + file, 4096);
            }
            out.write(reinterpret_cast<const char*>(cluster.data()), static_cast<std::streamsize>(cluster.size()));
        }
        // Writing one byte at the end extends the file by 4,096 zero sectors after the
        // directories. The image is 68,644 sectors in total.
        out.seekp(static_cast<std::streamoff>((kDataStart + kDirectorySectors + 4096) * kSector - 1));
        out.put('\0');
    }
    ~Region() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Region& TheRegion() {
    static Region region;
    return region;
}

// On Linux ru_maxrss is in KiB.
double PeakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DeepFatSweep(benchmark::State& state) {
    Region& region = TheRegion();
    uint64_t items = 0;
    qm::test::DeepFatSweepCounts counts;
    for (auto _ : state) {
        qm::CProfessionalFatRecovery engine;
        counts = {};
        // A fresh engine and zeroed counts each iteration mean the figures checked after the loop
        // come from the last run only.
        if (engine.OpenImage(region.path.c_str(), 0) != 0 || qm::test::SweepDeepFat(engine, region.path, &counts) != 0) {
            state.SkipWithError("sweep failed");
            return;
        }
        items = engine.GetItemCount();
        benchmark::DoNotOptimize(items);
    }
    // Each directory sector must be counted exactly once, either as the start of a folder or as a
    // fragment.
    if (counts.starts + counts.fragments != kDirectorySectors) state.SkipWithError("not every directory sector was seen");
    state.counters["dir_sectors_per_s"] =
        benchmark::Counter(static_cast<double>(kDirectorySectors), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["items"] = static_cast<double>(items);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_DeepFatSweep)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The parser alone, on the region's directory sectors with the geometry given.
void BM_ParseDirectoryBlock(benchmark::State& state) {
    Region& region = TheRegion();
    qm::SectorReader reader;
    if (reader.OpenImageFile(region.path) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // All 62,500 sectors (about 32 MB) are read once before the loop, so the timed part is parsing
    // alone.
    std::vector<uint8_t> sectors(kDirectorySectors * kSector);
    uint32_t got = 0;
    reader.ReadSectors(sectors.data(), static_cast<uint32_t>(kDirectorySectors), kDataStart, kSector, got);
    const qm::FatGeometry geometry{kSectorsPerCluster, static_cast<uint32_t>(kDataStart), 0, 32};
    for (auto _ : state) {
        qm::CProfessionalFatRecovery engine;
        if (engine.OpenImage(region.path.c_str(), 0) != 0 || engine.OpenFatScanLog(nullptr) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint64_t i = 0; i < kDirectorySectors; ++i) {
            // Sector i lies in cluster i / 4 + 2. For example, sector 9 is in cluster 4, the third
            // folder.
            const auto folder = static_cast<uint32_t>(i / kSectorsPerCluster + 2);
            engine.ParseDirectoryBlock(qm::ByteSpan(sectors).subspan(i * kSector, kSector), kDataStart + i, folder,
                                       &geometry);
        }
        // Called after every block has been passed, matching OpenFatScanLog at the start.
        engine.FinishFatScan();
    }
    state.counters["dir_sectors_per_s"] =
        benchmark::Counter(static_cast<double>(kDirectorySectors), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ParseDirectoryBlock)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
