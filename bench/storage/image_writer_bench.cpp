// Image writer throughput: a 256 MiB region of an image file copied into a new image, once with data
// in every chunk and once from an empty (all-zero) region that the writer leaves as holes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "platform/text.h"
#include "storage/image_writer.h"

namespace {
namespace fs = std::filesystem;

constexpr uint64_t kRegionBytes = uint64_t{256} << 20;

fs::path BenchFolder() {
    static const fs::path folder = [] {
        fs::path p = fs::temp_directory_path() / ("quill_image_bench_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return folder;
}

// A source with noise in its first half and zeros in its second half.
fs::path Source() {
    static const fs::path path = [] {
        const fs::path p = BenchFolder() / "source.img";
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(1 << 16);
        for (uint64_t done = 0; done < kRegionBytes; done += block.size() * 8) {
            for (auto& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        out.close();
        fs::resize_file(p, 2 * kRegionBytes);
        return p;
    }();
    return path;
}

void Copy(benchmark::State& state, uint64_t firstSector) {
    const fs::path source = Source();
    ::setenv("QUILLMOOR_DISKS", source.c_str(), 1);
    const std::u16string destination = qm::Utf8ToUtf16((BenchFolder() / "copy.img").string());
    // One untimed copy first, so that the page cache holds the source and the figures are the writer's.
    qm::CreateImage(0, firstSector, kRegionBytes / 512, destination, nullptr, nullptr);
    for (auto _ : state) {
        const int rc = qm::CreateImage(0, firstSector, kRegionBytes / 512, destination, nullptr, nullptr);
        if (rc != 0) state.SkipWithError("CreateImage failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRegionBytes));
}

void BM_CopyData(benchmark::State& state) { Copy(state, 0); }
void BM_CopyEmptyRegion(benchmark::State& state) { Copy(state, kRegionBytes / 512); }

BENCHMARK(BM_CopyData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyEmptyRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(BenchFolder(), ec);
    return 0;
}
