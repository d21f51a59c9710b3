// The deep scan and recovery of a whole image, as a user runs it: speed beside a plain read, peak
// memory, and how many planted files come back byte-exact. Driven by run_deep_scan_bench.sh, which
// also times `cat` and photorec on the same image.
//
//   deep_scan_bench make <image> <size MiB> <media folder> <manifest>
//       random data with the media files planted at random sectors, one per 16 MiB; each file's last
//       sector is filled up with zeros, as a file system writes it
//   deep_scan_bench scan <image> <manifest> <output folder> [plain]
//       the deep scan through the engine factory, then every found file of the searchable types
//       recovered into the output folder; "plain" sweeps in 64 KiB reads without the reader thread
//   deep_scan_bench sparse <image> <size GiB>
//       a sparse image (all holes) of that size, for the cost per GiB of the sweep itself
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/categories.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "scan/professional_recovery.h"

namespace fs = std::filesystem;

namespace {

// Sector size used to place files and to count the sector numbers written to the manifest.
constexpr uint64_t kSector = 512;
// Each planted file gets its own 16 MiB slot. That is 32768 sectors, so slot n starts at sector n
// * 32768 of the image.
constexpr uint64_t kSlot = 16ull << 20;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::error_code ec;
    std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(path, ec)));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Shrinks the vector to what was actually read, so a short read gives a shorter vector rather
    // than trailing zeros.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

int Make(const fs::path& image, uint64_t mib, const fs::path& mediaFolder, const fs::path& manifest) {
    std::vector<fs::path> media;
    for (const auto& entry : fs::directory_iterator(mediaFolder)) {
        // Only files under half a slot are planted. That leaves at least 8 MiB of random data in
        // every slot and keeps the room computed below positive.
        if (entry.is_regular_file() && entry.file_size() < kSlot / 2) media.push_back(entry.path());
    }
    // Sorted so that the same folder always fills slots in the same order; with the fixed seed
    // below, the image is the same on every run.
    std::sort(media.begin(), media.end());
    if (media.empty()) {
        std::cerr << "no media in " << mediaFolder << "\n";
        return 1;
    }
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::ofstream list(manifest, std::ios::trunc);
    std::mt19937_64 random(151215);
    // Counts whole slots only: a size that is not a multiple of 16 MiB is rounded down, and a size
    // under 16 MiB gives an empty image. Files are reused in turn, since slot n takes media[n %
    // count].
    const uint64_t slots = (mib << 20) / kSlot;
    std::vector<uint64_t> words(kSlot / 8);
    for (uint64_t slot = 0; slot < slots; ++slot) {
        for (uint64_t& word : words) word = random();
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        const fs::path& file = media[slot % media.size()];
        const std::vector<uint8_t> content = ReadAll(file);
        // Number of sector offsets at which the file and its zero slack still fit inside the slot.
        // For a 1000-byte file, (16777216 - 1000) / 512 = 32766, minus 1 is 32765, so it starts at
        // one of sectors 0 to 32764 of its slot.
        const uint64_t room = (kSlot - content.size()) / kSector - 1;
        const uint64_t at = random() % room;
        std::memcpy(bytes + at * kSector, content.data(), content.size());
        // Bytes from the file's end to the next sector boundary. For 1000 bytes, 1000 % 512 = 488,
        // so 24 zero bytes fill it to 1024; a size already on a boundary gives 0.
        const size_t slack = (kSector - content.size() % kSector) % kSector;
        std::memset(bytes + at * kSector + content.size(), 0, slack);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(kSlot));
        // Each manifest line holds the absolute start sector, the exact size and the source path,
        // separated by single spaces, which is the form ScanImage reads back with >>.
        list << slot * (kSlot / kSector) + at << ' ' << content.size() << ' ' << file.string() << '\n';
    }
    // Reports success only if every write to the image went through; the manifest stream is not
    // checked.
    return out ? 0 : 1;
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is the peak for the whole process so far, so later calls
    // never report less.
    return usage.ru_maxrss;
}

int ScanImage(const fs::path& image, const fs::path& manifest, const fs::path& output, bool plain) {
    struct Planted {
        uint64_t sector, size;
        fs::path file;
    };
    std::vector<Planted> planted;
    {
        std::ifstream in(manifest);
        Planted p;
        std::string path;
        // Reads manifest lines until a field fails to parse, which ends the planted list.
        while (in >> p.sector >> p.size >> path) {
            p.file = path;
            planted.push_back(p);
        }
    }
    // The scan time includes opening the image through the factory.
    const auto scanStart = Clock::now();
    auto engine = qm::CreateEngineForImage(qm::Utf8ToUtf16(image.string()).c_str(), 1, 1);
    // Only the deep-scan engine type provides SetSweepOptions, Search and UnreadableSectors, so
    // any other engine ends the run with result 1.
    auto* deep = dynamic_cast<qm::CProfessionalRecovery*>(engine.get());
    if (deep == nullptr) {
        std::cerr << "no deep-scan engine for " << image << "\n";
        return 1;
    }
    // 0x10000 is the 64 KiB read size of the plain sweep.
    if (plain) deep->SetSweepOptions({0x10000, 1, false, 2000, false});
    const int scanned = deep->Scan(nullptr);
    const double scanSeconds = Seconds(scanStart);

    // Joins the extension lists of all five searchable categories into one search pattern.
    std::u16string pattern;
    for (std::u16string_view list : {qm::kPhotoExtensions, qm::kAudioExtensions, qm::kVideoExtensions,
                                     qm::kDocumentExtensions, qm::kArchiveExtensions}) {
        pattern += list;
    }
    std::vector<qm::FoundItem> found;
    deep->Search(pattern.c_str(), found);
    const auto recoverStart = Clock::now();
    fs::create_directories(output);
    std::map<uint64_t, fs::path> recoveredAt;
    for (const qm::FoundItem& item : found) {
        // The record number and origin in the name stop two found items with the same file name
        // from overwriting each other's output.
        const fs::path target = output / (std::to_string(item.recordNumber) + "_" + std::to_string(item.origin) + "_" +
                                          std::string(item.Name()));
        // Only carved items whose Recover returned 0 are kept for the byte-exact check. They are
        // keyed by location, which is then matched against the manifest's start sector.
        if (deep->Recover(&item, qm::Utf8ToUtf16(target.string()).c_str(), 0) == 0 &&
            item.origin == qm::kOriginCarving) {
            recoveredAt[item.location] = target;
        }
    }
    const double recoverSeconds = Seconds(recoverStart);

    // Per-extension tally: first is byte-exact recoveries, second is planted files. A planted file
    // counts only when a carved item starts at its exact sector and the whole recovered file
    // equals the source, so even one extra trailing byte is a miss.
    size_t exact = 0;
    std::map<std::string, std::pair<int, int>> byKind;
    for (const Planted& p : planted) {
        const std::string kind = p.file.extension().string();
        ++byKind[kind].second;
        const auto hit = recoveredAt.find(p.sector);
        if (hit != recoveredAt.end() && ReadAll(hit->second) == ReadAll(p.file)) {
            ++exact;
            ++byKind[kind].first;
        }
    }
    // Throughput divides the image size in MiB by the scan time alone; recovery time is not
    // included.
    const double mib = static_cast<double>(fs::file_size(image)) / (1 << 20);
    std::printf("quillmoor %s: scan %.2f s (%.0f MiB/s, result %d), recovery of %zu files %.2f s, total %.2f s\n",
                plain ? "plain 64 KiB sweep" : "deep scan", scanSeconds, mib / scanSeconds, scanned, found.size(),
                recoverSeconds, scanSeconds + recoverSeconds);
    std::printf("quillmoor byte-exact: %zu of %zu planted; peak RSS %ld KiB; unreadable sectors %llu\n", exact,
                planted.size(), PeakRssKiB(), static_cast<unsigned long long>(deep->UnreadableSectors()));
    for (const auto& [kind, counts] : byKind) std::printf("  %s %d of %d\n", kind.c_str(), counts.first, counts.second);
    return 0;
}

int Sparse(const fs::path& image, uint64_t gib) {
    {
        // The temporary stream creates or empties the file and is closed at the end of the block,
        // before the resize.
        std::ofstream(image, std::ios::trunc);
    }
    // Growing the file with resize_file writes no data, so the whole image is holes that read as
    // zeros; gib << 30 converts GiB to bytes.
    fs::resize_file(image, gib << 30);
    const auto start = Clock::now();
    auto engine = qm::CreateEngineForImage(qm::Utf8ToUtf16(image.string()).c_str(), 1, 1);
    auto* deep = dynamic_cast<qm::CProfessionalRecovery*>(engine.get());
    if (deep == nullptr) return 1;
    const int scanned = deep->Scan(nullptr);
    // This timing covers both engine creation and the scan.
    const double seconds = Seconds(start);
    std::printf("sparse %llu GiB: %.2f s (%.2f s per GiB, result %d, %llu items), peak RSS %ld KiB\n",
                static_cast<unsigned long long>(gib), seconds, seconds / static_cast<double>(gib), scanned,
                static_cast<unsigned long long>(deep->GetItemCount()), PeakRssKiB());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // std::stoull throws on a non-numeric size, and nothing here catches it. An unknown verb or a
    // wrong argument count falls through to the usage text and exit code 2.
    if (args.size() == 5 && args[0] == "make") return Make(args[1], std::stoull(args[2]), args[3], args[4]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "scan") {
        return ScanImage(args[1], args[2], args[3], args.size() == 5 && args[4] == "plain");
    }
    if (args.size() == 3 && args[0] == "sparse") return Sparse(args[1], std::stoull(args[2]));
    std::cerr << "usage: deep_scan_bench make IMAGE MIB MEDIA MANIFEST | scan IMAGE MANIFEST OUT [plain] | "
                 "sparse IMAGE GIB\n";
    return 2;
}
