// The carving sweep over a large raw image: speed beside a plain read, peak memory, and how many
// planted files come back byte-exact. Driven by run_carving_bench.sh, which also runs photorec on the
// same image.
//
//   carving_sweep_bench make <image> <size MiB> <media folder> <manifest>
//       random data with the media files planted at random sectors, one per 16 MiB
//   carving_sweep_bench sweep <image> <manifest>
//       every sector offered to TryCarveAt in 64 KiB reads, as a deep scan does; then every planted
//       file is looked up by its sector and recovered
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engines/carving/file_type_recovery.h"
#include "platform/text.h"
#include "signatures/carve_state.h"

namespace fs = std::filesystem;
using qm::FoundItem;

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kSlot = 16ull << 20;

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Make(const fs::path& image, uint64_t mib, const fs::path& mediaFolder, const fs::path& manifest) {
    std::vector<fs::path> media;
    for (const auto& entry : fs::directory_iterator(mediaFolder)) {
        if (entry.is_regular_file()) media.push_back(entry.path());
    }
    std::sort(media.begin(), media.end());
    if (media.empty()) {
        std::cerr << "no media in " << mediaFolder << "\n";
        return 1;
    }
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::ofstream list(manifest, std::ios::trunc);
    std::mt19937_64 random(20261212);
    const uint64_t slots = (mib << 20) / kSlot;
    std::vector<uint64_t> block(kSlot / 8);
    for (uint64_t slot = 0; slot < slots; ++slot) {
        for (uint64_t& word : block) word = random();
        auto* bytes = reinterpret_cast<uint8_t*>(block.data());
        const fs::path& file = media[slot % media.size()];
        const std::vector<uint8_t> data = ReadAll(file);
        const uint64_t room = kSlot - data.size() - kSector;
        const uint64_t offset = (random() % (room / kSector)) * kSector;
        std::memcpy(bytes + offset, data.data(), data.size());
        // The rest of the file's last sector is zero, as on a card.
        const uint64_t tail = (kSector - data.size() % kSector) % kSector;
        std::memset(bytes + offset + data.size(), 0, tail);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(kSlot));
        list << (slot * kSlot + offset) / kSector << ' ' << data.size() << ' ' << file.string() << '\n';
    }
    return out.good() ? 0 : 1;
}

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int Sweep(const fs::path& image, const fs::path& manifest) {
    qm::CFileTypeRecovery engine;
    if (const int rc = engine.OpenImage(qm::Utf8ToUtf16(image.string()).c_str(), 1); rc != 0) {
        std::cerr << "open failed: " << rc << "\n";
        return 1;
    }
    qm::SectorReader& reader = engine.Reader();
    const uint64_t total = reader.TotalSectors();
    qm::ClearTsExtentList();
    std::vector<uint8_t> chunk(0x10000);
    const uint64_t perChunk = chunk.size() / kSector;
    uint64_t found = 0;
    const auto begin = std::chrono::steady_clock::now();
    uint64_t position = 0;
    while (position < total) {
        const auto n = static_cast<uint32_t>(std::min(perChunk, total - position));
        uint32_t got = 0;
        reader.ReadSectors(chunk.data(), n, position, static_cast<int>(kSector), got);
        if (got == 0) {
            position += n;
            continue;
        }
        // As the coordinator does: each sector of the chunk, stepping as the engine says; a step
        // past the chunk's end continues after the carved file.
        uint64_t i = 0;
        while (i < got) {
            uint64_t step = 1;
            const int rc = engine.TryCarveAt(chunk.data() + i * kSector, kSector, position + i, position, total, -1,
                                             &reader, static_cast<int>(kSector), step, found);
            if (rc == qm::RECOVERY_CANCELLED) return 1;
            i += std::max<uint64_t>(step, 1);
        }
        position += std::max<uint64_t>(i, n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double mib = static_cast<double>(total * kSector) / (1 << 20);

    std::vector<FoundItem> items;
    engine.ListFolder(nullptr, 0, items);
    std::map<uint64_t, FoundItem> bySector;
    for (const FoundItem& item : items) bySector[item.location] = item;

    std::ifstream list(manifest);
    std::string line;
    int planted = 0, exact = 0;
    std::map<std::string, std::pair<int, int>> byType;
    const fs::path scratch = fs::temp_directory_path() / "quill_carving_bench_out";
    fs::create_directories(scratch);
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        uint64_t sector = 0, size = 0;
        std::string path;
        fields >> sector >> size >> path;
        ++planted;
        const std::string ext = fs::path(path).extension().string();
        auto& tally = byType[ext];
        ++tally.first;
        const auto it = bySector.find(sector);
        if (it == bySector.end() || it->second.size != size) continue;
        const fs::path outPath = scratch / std::string(it->second.Name());
        if (engine.Recover(&it->second, qm::Utf8ToUtf16(outPath.string()).c_str(), 0) != 0) continue;
        if (ReadAll(outPath) == ReadAll(path)) {
            ++exact;
            ++tally.second;
        }
        fs::remove(outPath);
    }
    std::printf("sweep: %.0f MiB in %.2f s = %.1f MiB/s, %llu files carved, peak RSS %ld KiB\n", mib, seconds,
                mib / seconds, static_cast<unsigned long long>(found), PeakRssKib());
    std::printf("planted files recovered byte-exact: %d of %d\n", exact, planted);
    for (const auto& [ext, tally] : byType) std::printf("  %-6s %d of %d\n", ext.c_str(), tally.second, tally.first);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "make") return Make(args[1], std::stoull(args[2]), args[3], args[4]);
    if (args.size() == 3 && args[0] == "sweep") return Sweep(args[1], args[2]);
    std::cerr << "usage: carving_sweep_bench make <image> <MiB> <media folder> <manifest>\n"
                 "       carving_sweep_bench sweep <image> <manifest>\n";
    return 2;
}
