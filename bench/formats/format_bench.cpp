// Throughput of the per-sector tests that a deep scan runs on every sector of free space, and of the
// record decoding that follows a hit. Inputs are random sectors (the common case: nothing matches)
// and sectors that pass the cheap first checks so the full rule chains run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "formats/fat_format.h"
#include "formats/ntfs_format.h"
#include "platform/bytes.h"
#include "formats/fs_probe.h"

namespace {

using namespace qm;

constexpr size_t kSector = 512;
constexpr size_t kSectors = 8192;  // 4 MiB per pass

// Bytes are the low byte of each mt19937 draw from the fixed seed 1, so every run tests the same 4
// MiB.
std::vector<uint8_t> RandomSectors() {
    std::vector<uint8_t> bytes(kSector * kSectors);
    std::mt19937 rng(1);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// Directory sectors of sixteen plausible live entries each: every rule of every entry runs.
std::vector<uint8_t> DirectorySectors() {
    // Zero-filled, then one 32-byte entry every 32 bytes, which makes sixteen entries per 512-byte
    // sector.
    std::vector<uint8_t> bytes(kSector * kSectors, 0);
    for (size_t at = 0; at < bytes.size(); at += 32) {
        uint8_t* e = bytes.data() + at;
        // Copies only the eleven name bytes, with no terminator, into the 8.3 name field.
        std::memcpy(e, "PHOTO001JPG", 11);
        // Sets the seventh name byte to the entry's global index mod 10, so names differ within a
        // sector: entry 13 gives "PHOTO031JPG".
        e[6] = static_cast<uint8_t>('0' + (at / 32) % 10);
        e[11] = 0x20;
        std::span<uint8_t> s(e, 32);
        // Offsets 14/16/18/22/24 take packed FAT times and dates (0x6000 is 12:00:00), 26 is start
        // cluster 3 and 28 is a size of 1000 bytes.
        StoreU16(s, 14, 0x6000);
        StoreU16(s, 16, 0x50B1);
        StoreU16(s, 18, 0x50B1);
        StoreU16(s, 22, 0x6000);
        StoreU16(s, 24, 0x50B1);
        StoreU16(s, 26, 3);
        StoreU32(s, 28, 1000);
    }
    return bytes;
}

void BM_DeepScanSectorTests_Random(benchmark::State& state) {
    const std::vector<uint8_t> bytes = RandomSectors();
    for (auto _ : state) {
        size_t hits = 0;
        // Stops one sector early so the two-sector IsFileRecord window stays in bounds: 8191
        // sectors get all five tests and the last gets none.
        for (size_t s = 0; s + 2 * kSector <= bytes.size(); s += kSector) {
            const ByteSpan sector(bytes.data() + s, kSector);
            hits += IsFileRecord(ByteSpan(bytes.data() + s, 2 * kSector), 1024);
            hits += IsPlausibleDirSector(sector);
            hits += IsDotPair(sector);
            hits += IsNtfsBootSector(sector);
            hits += IsFatBootSector(sector);
        }
        benchmark::DoNotOptimize(hits);
    }
    // Reports the whole buffer, including the untested last sector.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DeepScanSectorTests_Random);

void BM_IsPlausibleDirSector_FullEntries(benchmark::State& state) {
    const std::vector<uint8_t> bytes = DirectorySectors();
    // Checks only the first sector; all sectors share the same layout apart from the name digit.
    if (!IsPlausibleDirSector(ByteSpan(bytes.data(), kSector))) state.SkipWithError("fixture is not plausible");
    for (auto _ : state) {
        size_t hits = 0;
        for (size_t s = 0; s < bytes.size(); s += kSector) hits += IsPlausibleDirSector(ByteSpan(bytes.data() + s, kSector));
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_IsPlausibleDirSector_FullEntries);

// A 1024-byte record with a $FILE_NAME and a non-resident $DATA of three runs, decoded as an engine
// would after IsFileRecord: fixups, name, size, run list.
std::vector<uint8_t> SampleRecord() {
    // Header: first attribute at 0x38, flags 1, allocated size 1024, and update sequence number 7
    // at 0x30, repeated at the end of both sectors as fixups expect.
    std::vector<uint8_t> r(1024, 0);
    std::span<uint8_t> s(r);
    std::memcpy(r.data(), "FILE", 4);
    StoreU16(s, 0x14, 0x38);
    StoreU16(s, 0x16, 1);
    StoreU32(s, 0x1C, 1024);
    StoreU16(s, 0x30, 7);
    StoreU16(s, 0x1FE, 7);
    StoreU16(s, 0x3FE, 7);
    size_t at = 0x38;
    const char16_t name[] = u"IMG_20240101_120000.jpg";
    const size_t units = std::size(name) - 1;
    // Name content begins 0x5A into the attribute; 23 UTF-16 units add 46 bytes, 136 after
    // rounding up to 8.
    const size_t fnLength = (0x5A + 2 * units + 7) & ~size_t{7};
    StoreU32(s, at, 0x30);
    StoreU32(s, at + 4, static_cast<uint32_t>(fnLength));
    // Content offset 0x18; the parent reference 5 is the first content field, and the name length
    // and namespace sit at 0x58 and 0x59.
    StoreU16(s, at + 0x14, 0x18);
    StoreU64(s, at + 0x18, 5);
    r[at + 0x58] = static_cast<uint8_t>(units);
    r[at + 0x59] = 1;
    for (size_t i = 0; i < units; ++i) StoreU16(s, at + 0x5A + 2 * i, name[i]);
    at += fnLength;
    // These 13 bytes go at offset 0x40 of the 0x50-byte $DATA attribute, so they fit with 3 bytes
    // to spare.
    const uint8_t runs[] = {0x31, 0x10, 0x00, 0x10, 0x01, 0x21, 0x08, 0x00, 0x02, 0x11, 0x04, 0xF0, 0x00};
    StoreU32(s, at, 0x80);
    StoreU32(s, at + 4, 0x50);
    // Non-resident flag, run-list offset 0x40, and data size 120000 at 0x30.
    r[at + 8] = 1;
    StoreU16(s, at + 0x20, 0x40);
    StoreU64(s, at + 0x30, 120000);
    std::memcpy(r.data() + at + 0x40, runs, sizeof(runs));
    at += 0x50;
    // End marker at 272; the used size at 0x18 becomes 280.
    StoreU32(s, at, 0xFFFFFFFF);
    StoreU32(s, 0x18, static_cast<uint32_t>(at + 8));
    return r;
}

void BM_DecodeFileRecord(benchmark::State& state) {
    const std::vector<uint8_t> original = SampleRecord();
    std::vector<uint8_t> record = original;
    std::vector<DataRun> runs;
    for (auto _ : state) {
        // Restores the original bytes each iteration so every pass decodes the same input,
        // whatever the previous pass's ApplyFixups changed.
        std::memcpy(record.data(), original.data(), record.size());
        if (!IsFileRecord(record, 1024)) state.SkipWithError("fixture is not a record");
        ApplyFixups(record, 2, 512);
        NtfsFileName fileName;
        // Each lookup passes the used size stored at 0x18.
        FindPreferredFileName(record, LoadU32(record, 0x18), fileName);
        uint64_t size = 0;
        FindUnnamedDataSize(record, LoadU32(record, 0x18), size);
        NtfsAttribute data;
        runs.clear();
        if (FindAttribute(record, LoadU32(record, 0x18), kNtfsAttrData, data)) DecodeRunList(data.bytes, runs);
        benchmark::DoNotOptimize(runs.data());
        benchmark::DoNotOptimize(fileName.name.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeFileRecord);

}  // namespace

BENCHMARK_MAIN();
