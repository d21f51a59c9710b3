// IdentifyFileType runs on every free sector of a deep scan. Each iteration identifies 1 GiB of
// 512-byte sectors, cycling through a 16 MiB pool; "sectors/s" is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "signatures/carve_state.h"
#include "signatures/file_types.h"

namespace {

constexpr size_t kSector = 512;
// The pool is 32768 * 512 bytes. A GiB is 2097152 sectors, so each iteration passes over the pool
// 64 times.
constexpr size_t kPoolSectors = 32768;  // 16 MiB
constexpr size_t kSectorsPerGiB = (size_t{1} << 30) / kSector;

const std::vector<uint8_t>& RandomPool() {
    // Built on the first call and shared by every benchmark that uses it; seed 42 gives the same
    // bytes on every run.
    static const std::vector<uint8_t> pool = [] {
        std::vector<uint8_t> bytes(kPoolSectors * kSector);
        std::mt19937_64 random(42);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            // Bytes are taken low byte first from each word, so the pool's contents do not depend
            // on the host's byte order.
            for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
        return bytes;
    }();
    return pool;
}

const std::vector<uint8_t>& ZeroPool() {
    static const std::vector<uint8_t> pool(kPoolSectors * kSector, 0);
    return pool;
}

template <typename Identify>
void RunOverGiB(benchmark::State& state, const std::vector<uint8_t>& pool, Identify identify) {
    // Carve state is reset once before the timed loop, not before each iteration, so iterations
    // share whatever state the calls leave.
    qm::ResetCarveState();
    for (auto _ : state) {
        uint64_t found = 0;
        for (size_t n = 0; n < kSectorsPerGiB; ++n) {
            const uint8_t* sector = pool.data() + (n % kPoolSectors) * kSector;
            // Counts sectors that got a type. DoNotOptimize on the sum keeps the compiler from
            // dropping the identify calls.
            found += identify(sector) != static_cast<uint64_t>(qm::FILE_TYPE_NONE) ? 1u : 0u;
        }
        benchmark::DoNotOptimize(found);
    }
    // kIsRate divides the total sectors by the elapsed time, which gives sectors per second.
    state.counters["sectors/s"] =
        benchmark::Counter(static_cast<double>(kSectorsPerGiB) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kSectorsPerGiB * kSector));
}

uint64_t Dispatch(const uint8_t* sector) {
    return static_cast<uint64_t>(qm::IdentifyFileType(sector, kSector));
}

uint64_t Walk(const uint8_t* sector) {
    // A fresh row of 0 for each sector, so every ordered walk starts from the first row.
    size_t row = 0;
    return static_cast<uint64_t>(qm::IdentifyFileTypeOrdered(qm::ByteSpan(sector, kSector), row));
}

uint64_t FileSystemSector(const uint8_t* sector) {
    // Returns 0 for a file-system sector and FILE_TYPE_NONE otherwise, so RunOverGiB counts
    // file-system sectors as hits as long as FILE_TYPE_NONE is not 0.
    return qm::IsFileSystemSector(sector, kSector) != 0 ? 0 : qm::FILE_TYPE_NONE;
}

void BM_IdentifyRandomGiB(benchmark::State& state) {
    RunOverGiB(state, RandomPool(), Dispatch);
}
void BM_IdentifyZeroGiB(benchmark::State& state) {
    RunOverGiB(state, ZeroPool(), Dispatch);
}
void BM_OrderedWalkRandomGiB(benchmark::State& state) {
    RunOverGiB(state, RandomPool(), Walk);
}
void BM_OrderedWalkZeroGiB(benchmark::State& state) {
    RunOverGiB(state, ZeroPool(), Walk);
}
void BM_IsFileSystemSectorRandomGiB(benchmark::State& state) {
    RunOverGiB(state, RandomPool(), FileSystemSector);
}

}  // namespace

// Wall-clock time is measured rather than CPU time, and results are reported in milliseconds per
// GiB.
BENCHMARK(BM_IdentifyRandomGiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdentifyZeroGiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderedWalkRandomGiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderedWalkZeroGiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsFileSystemSectorRandomGiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
