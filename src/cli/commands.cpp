#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "cli/cli_text.h"
#include "cli/destination.h"
#include "cli/found_files.h"
#include "cli/report.h"
#include "cli/scan_index.h"
#include "cli/sources.h"
#include "model/categories.h"
#include "model/deep_scan_lock.h"
#include "model/found_item_store.h"
#include "engines/recovery_output.h"
#include "engines/store_backed_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "formats/ntfs_format.h"
#include "model/scan_log_registry.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "storage/read_faults.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "scan/engine_factory.h"
#include "scan/professional_recovery.h"
#include "scan/sweep_state.h"
#include "storage/format_text.h"
#include "storage/image_writer.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT handler sets this flag");

bool CancelledNow() { return g_cancel.load(); }

// Tests stop a run at a known point: with QUILLMOOR_TEST_INTERRUPT_AFTER=N the process raises SIGINT on
// itself at its N-th progress report, exactly as a Ctrl-C at that moment would; with
// QUILLMOOR_TEST_KILL_AFTER=N it raises SIGKILL, as a crash or a pulled plug leaves things.
void CountProgressReport() {
    static long remaining = [] {
        const char* text = std::getenv("QUILLMOOR_TEST_INTERRUPT_AFTER");
        return text != nullptr ? std::atol(text) : 0L;
    }();
    static long killIn = [] {
        const char* text = std::getenv("QUILLMOOR_TEST_KILL_AFTER");
        return text != nullptr ? std::atol(text) : 0L;
    }();
    if (remaining > 0 && --remaining == 0) std::raise(SIGINT);
    if (killIn > 0 && --killIn == 0) std::raise(SIGKILL);
}

}  // namespace

bool ApplyTestUnreadableSectors(std::string& error) {
    const char* text = std::getenv("QUILLMOOR_TEST_UNREADABLE");
    if (text == nullptr) return true;
    const std::string setting(text);
    const size_t colon = setting.find(':');
    error = "QUILLMOOR_TEST_UNREADABLE must read FIRST+COUNT[,FIRST+COUNT...]:PATH";
    if (colon == std::string::npos || colon + 1 == setting.size()) return false;
    std::vector<ByteRange> ranges;
    size_t at = 0;
    while (at < colon) {
        const size_t comma = std::min(setting.find(',', at), colon);
        const std::string item = setting.substr(at, comma - at);
        unsigned long long first = 0;
        unsigned long long count = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%llu+%llu%c", &first, &count, &tail) != 2 || first > UINT64_MAX / 512 ||
            count > UINT64_MAX / 512) {
            return false;
        }
        ranges.push_back({first * 512, count * 512});
        at = comma + 1;
    }
    const std::string path = setting.substr(colon + 1);
    if (const int rc = SimulateUnreadableRanges(path, std::move(ranges)); rc != kErrorSuccess) {
        error = "QUILLMOOR_TEST_UNREADABLE: " + path + ": " + ErrorMessage(rc);
        return false;
    }
    error.clear();
    return true;
}

namespace {

// "1 unreadable sector", "N unreadable sectors".
std::string UnreadableSectorsText(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " unreadable sector" : " unreadable sectors");
}

void PrintError(const std::string& message) { std::fprintf(stderr, "quillmoor-cli: %s\n", message.c_str()); }

ProgressLine MakeProgressLine() { return ProgressLine(stderr, ::isatty(STDERR_FILENO) == 1, nullptr); }

// ---------------------------------------------------------------------------------------------
// Engines

struct OpenedRegion {
    Region region;
    std::unique_ptr<IFileRecoveryParse> engine;
    std::string logFolder;
    std::string logName;
    int scanResult = 0;
    bool cutShort = false;  // part of the region lies past the end of its source
    std::string fingerprint;  // of what the region holds now (see RegionFingerprint)
    int percentReached = 0;   // of the scan run now
    bool deep = false;        // the engine is the deep-scan coordinator
};

CProfessionalRecovery* DeepEngine(IFileRecoveryParse& engine) { return dynamic_cast<CProfessionalRecovery*>(&engine); }

// The deep-scan checkpoint the registry keeps for a region, if any.
std::optional<DeepScanCheckpoint> FindDeepCheckpoint(const Region& region) {
    ScanLogRegistry& registry = GetScanLogRegistry();
    DeepScanCheckpoint checkpoint{};
    const bool found = region.bareImage
                           ? registry.FindCheckpointForImage(Utf8ToUtf16(region.imagePath), checkpoint)
                           : registry.FindCheckpointForDisk(region.tag, region.diskNumber, region.firstSector,
                                                            region.sectorCount, checkpoint);
    if (!found) return std::nullopt;
    return checkpoint;
}

std::u16string CheckpointFolderText(const DeepScanCheckpoint& checkpoint) {
    return std::u16string(checkpoint.folderPath,
                          std::find(checkpoint.folderPath, checkpoint.folderPath + kCheckpointPathChars, u'\0'));
}

// The scan index keeps a region's deep scan beside its quick scan, under an identity of its own.
std::string DeepIdentity(const Region& region) { return region.identity + "\tdeep"; }

// Drops a region's deep-scan checkpoint with its scan folder, so that the next deep scan starts afresh.
void ForgetDeepCheckpoint(const Region& region) {
    if (const auto checkpoint = FindDeepCheckpoint(region)) {
        ScanLogRegistry& registry = GetScanLogRegistry();
        registry.RemoveCheckpoint(CheckpointFolderText(*checkpoint));
        if (const int rc = registry.Save(); rc != kErrorSuccess) {
            PrintError("cannot update the scan log registry: " + ErrorMessage(rc));
        }
    }
}

// Identifies the region through the factory (the same reading and tests that choose its engine), and
// takes the fingerprint of what it holds from the bytes the factory read.
int IdentifyRegion(const Region& region, FileSystemKind& kind, std::string& fingerprint) {
    std::vector<uint8_t> head;
    const int rc = region.bareImage ? IdentifyImage(Utf8ToUtf16(region.imagePath).c_str(), kind, &head)
                                    : IdentifyDiskRegion(region.diskNumber, region.firstSector, kind, &head);
    if (rc != kErrorSuccess) return rc;
    UniqueFd fd;
    uint64_t sourceBytes = 0;
    const std::string& path = region.bareImage ? region.imagePath : region.diskPath;
    if (OpenReadOnly(path, fd) != kErrorSuccess || QueryLength(fd.Get(), sourceBytes) != kErrorSuccess) sourceBytes = 0;
    fingerprint = RegionFingerprint(head.data(), head.size(), sourceBytes);
    return kErrorSuccess;
}

// The engine for a region, or a one-line reason why there is none.
// The deep scan sweeps any region; the quick scan needs an NTFS or FAT file system.
std::unique_ptr<IFileRecoveryParse> CreateEngine(const Region& region, ScanDepth depth, std::string& fingerprint,
                                                  std::string& why) {
    FileSystemKind kind = FileSystemKind::kOther;
    if (const int rc = IdentifyRegion(region, kind, fingerprint); rc != kErrorSuccess) {
        why = region.name + ": cannot read its first sectors (" + ErrorMessage(rc) + ")";
        return nullptr;
    }
    const bool deep = depth == ScanDepth::kDefault;
    if (!deep && kind != FileSystemKind::kNtfs && kind != FileSystemKind::kFat) {
        why = region.name + ": no NTFS or FAT file system here; the quick scan reads only those (leave out --quick "
                            "for the deep scan, which sweeps any region)";
        return nullptr;
    }
    const int deepFlag = deep ? 1 : 0;
    std::unique_ptr<IFileRecoveryParse> engine =
        region.bareImage ? CreateEngineForImage(Utf8ToUtf16(region.imagePath).c_str(), region.tag, deepFlag)
                         : CreateEngineForDisk(region.diskNumber, region.firstSector, region.sectorCount, region.tag,
                                               deepFlag);
    if (!engine) {
        why = region.name + (deep ? ": the region could not be opened" : ": the file system could not be opened") +
              " (the source may be damaged)";
    }
    return engine;
}

struct ScanContext {
    ProgressLine* line = nullptr;
    int percent = 0;
    bool deep = false;
    bool resuming = false;  // say once where the resumed sweep takes up
};

int ScanCallback(void* context, int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                 uint64_t found) {
    CountProgressReport();
    if (CancelledNow()) return RECOVERY_CANCELLED;
    auto* ctx = static_cast<ScanContext*>(context);
    // The deep scan's sweep reports sectors from percent 10 on; its first report after a resume says
    // where the saved checkpoint put it.
    const bool sweeping = ctx->deep && weight != kQuickPhaseWeight && percent >= kSweepPercentBase && total != 0;
    if (ctx->resuming && sweeping) {
        ctx->resuming = false;
        ctx->line->Finish();
        std::fprintf(stderr, "resuming at %d %%\n", ShownPercent(percent, weight));
    }
    ctx->percent = std::max(ctx->percent, ShownPercent(percent, weight));
    ctx->line->Update(ScanProgressText(percent, weight, secondsLeft, done, total, found, sweeping));
    return 0;
}

// Scans one region afresh and records its log in the index.
int ScanAfresh(OpenedRegion& opened, ScanIndex& index) {
    const std::string folder = Utf16ToUtf8(GetScanLogRegistry().GetScanFolder());

    // A cut image makes the engines fail quietly on every folder and record past its end; say so once.
    if (const uint64_t missing = MissingBytesOfRegion(opened.region); missing != 0) {
        opened.cutShort = true;
        PrintError(opened.region.name + ": the last " + Utf16ToUtf8(FormatSize(missing)) +
                   " of this region lie past the end of the source (an image cut short?); only what lies before "
                   "can be read");
    }
    CProfessionalRecovery* deep = DeepEngine(*opened.engine);
    const bool resuming = deep != nullptr && deep->IsResuming();
    std::fprintf(stderr, "%s %s%s\n",
                 deep == nullptr ? "Quick scan of" : (resuming ? "Resuming the interrupted deep scan of" : "Deep scan of"),
                 opened.region.name.c_str(),
                 opened.region.fileSystem.empty() ? "" : (" (" + opened.region.fileSystem + ")").c_str());
    if (deep != nullptr) {
        // The checkpoint knows the region by path and time only; the index keeps the fingerprint of
        // what is swept, so that a swapped card under the same name is never taken for it. It is
        // written before the sweep, which a killed process leaves checkpointed; it names the
        // registry's file, which holds every checkpoint.
        ScanIndexEntry entry{DeepIdentity(opened.region), GetScanLogRegistry().BaseFolder().string(), "config",
                             static_cast<int64_t>(std::time(nullptr))};
        entry.fingerprint = opened.fingerprint;
        const int rc = index.Update([&](ScanIndex& current) { current.Put(entry); });
        if (rc != kErrorSuccess) {
            PrintError("cannot write the scan index " + index.File().string() + ": " + ErrorMessage(rc));
        }
    }
    ProgressLine line = MakeProgressLine();
    ScanContext context{&line, 0, deep != nullptr, resuming};
    opened.engine->SetCallbacks(&ScanCallback, nullptr, &context, 100);
    opened.scanResult = opened.engine->Scan(nullptr);
    line.Finish();
    opened.percentReached = context.percent;
    if (const uint64_t unreadable = opened.engine->UnreadableSectorCount(); unreadable != 0) {
        PrintError(opened.region.name + ": " + UnreadableSectorsText(unreadable) +
                   " skipped; whatever was stored there could not be found");
    }
    if (deep != nullptr) {
        // The deep scan keeps its logs and checkpoint in a scan folder of its own; a cancelled sweep
        // saved where it stopped there, and the next scan of the region takes it up.
        if (const auto checkpoint = FindDeepCheckpoint(opened.region)) {
            opened.logFolder = Utf16ToUtf8(CheckpointFolderText(*checkpoint));
            while (opened.logFolder.size() > 1 && opened.logFolder.back() == '/') opened.logFolder.pop_back();
        }
        return opened.scanResult;
    }

    // Every scan writes a log of its own; the engine names it.
    std::string logName;
    if (const auto* storeBacked = dynamic_cast<const CStoreBackedRecovery*>(opened.engine.get())) {
        logName = Utf16ToUtf8(storeBacked->LogName());
    }
    opened.logFolder = folder;
    opened.logName = logName;
    if (!logName.empty()) {
        ScanIndexEntry entry{opened.region.identity, folder, logName, static_cast<int64_t>(std::time(nullptr))};
        entry.fingerprint = opened.fingerprint;
        // A cut image's scan ends where the source does; that is as far as any scan of it can go.
        entry.finished = opened.scanResult == kErrorSuccess || (opened.cutShort && opened.scanResult != RECOVERY_CANCELLED);
        entry.percent = entry.finished ? 100 : std::min(opened.percentReached, 99);
        const int rc = index.Update([&](ScanIndex& current) {
            current.Put(entry);
            current.DropMissingLogs();
        });
        if (rc != kErrorSuccess) {
            PrintError("cannot write the scan index " + index.File().string() + ": " + ErrorMessage(rc));
        }
    }
    return opened.scanResult;
}

// Reopens the region's last scan log; false when there is none that can be used. A log of something
// else than the region holds now (a swapped card, a rewritten image) is never used.
bool ReopenLastScan(OpenedRegion& opened, const ScanIndex& index, std::string& note) {
    const auto entry = index.Find(opened.region.identity);
    if (!entry) return false;
    if (entry->fingerprint.empty() || entry->fingerprint != opened.fingerprint) {
        PrintError(opened.region.name + " does not hold what it held at its last scan (another card or disk, or "
                                        "a new file system); scanning it afresh");
        return false;
    }
    // The store opens logs in the registry's current scan folder; a log elsewhere cannot be reopened.
    const std::string folder = Utf16ToUtf8(GetScanLogRegistry().GetScanFolder());
    std::error_code ec;
    if (fs::path(entry->scanFolder) != fs::path(folder) || !fs::is_regular_file(fs::path(folder) / entry->logName, ec)) {
        return false;
    }
    if (opened.engine->Scan(Utf8ToUtf16(entry->logName).c_str()) != kErrorSuccess) return false;
    opened.logFolder = folder;
    opened.logName = entry->logName;
    if (!entry->finished) note = "from an interrupted scan: " + std::to_string(entry->percent) + " %";
    return true;
}

enum class Need { kScan, kReuse };

// Whether the index names a quick scan of the region whose log is still there.
bool HasQuickScan(const Region& region, const ScanIndex& index) {
    const auto entry = index.Find(region.identity);
    std::error_code ec;
    return entry && !entry->fingerprint.empty() &&
           fs::is_regular_file(fs::path(entry->scanFolder) / entry->logName, ec);
}

// Opens an engine on every region; scans each one (kScan) or reloads its last scan (kReuse, scanning
// when there is none). Regions without a usable engine are reported and left out. 0; 2 when no
// region could be opened; RECOVERY_CANCELLED when Ctrl-C stopped a scan (the regions done so far,
// and the stopped one, are in `out`).
int OpenRegions(const ResolvedSource& source, ScanDepth depth, Need need, bool fresh, std::vector<OpenedRegion>& out) {
    // Without a scan log folder every scan would fail on its first found file; say why once, up front.
    const std::u16string logFolder = GetScanLogRegistry().GetScanFolder();
    if (const int rc = EnsureFolder(logFolder); rc != kErrorSuccess) {
        PrintError("cannot create the scan log folder " + Utf16ToUtf8(logFolder) + ": " + ErrorMessage(rc) +
                   " (set XDG_DATA_HOME to a folder you can write)");
        return kExitUsage;
    }
    // Deep scans of one user run one at a time; this process keeps the lock until it ends.
    static DeepScanLock deepLock;
    if (depth == ScanDepth::kDefault && !deepLock.Held()) {
        const int rc = deepLock.Take([] { std::fprintf(stderr, "Waiting for another deep scan of this user to end...\n"); },
                                     [] { return CancelledNow(); });
        if (rc == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
        if (rc != kErrorSuccess) {
            PrintError("cannot open " + DeepScanLock::LockPath() + ": " + ErrorMessage(rc));
            return kExitUsage;
        }
    }
    ScanIndex index(DefaultScanIndexFile());
    index.Load();
    int skipped = 0;
    for (const Region& region : source.regions) {
        std::string why;
        OpenedRegion opened;
        opened.region = region;
        bool reuseDeep = false;
        if (depth == ScanDepth::kDefault && !fresh && FindDeepCheckpoint(region)) {
            // A checkpoint of something else than the region holds now (a swapped card, a rewritten
            // image that kept its time) is never taken up.
            std::string fingerprint;
            FileSystemKind kind = FileSystemKind::kOther;
            const auto entry = index.Find(DeepIdentity(region));
            if (IdentifyRegion(region, kind, fingerprint) != kErrorSuccess || !entry || entry->fingerprint.empty() ||
                entry->fingerprint != fingerprint) {
                PrintError(region.name + " does not hold what it held at its last scan (another card or disk, or "
                                         "a new file system); scanning it afresh");
                ForgetDeepCheckpoint(region);
            }
        }
        if (depth == ScanDepth::kDefault) {
            // `scan` takes up an interrupted deep scan (a finished one is done again); `list` and
            // `recover` reload the last one, finished or not. --fresh always starts afresh.
            const auto checkpoint = fresh ? std::nullopt : FindDeepCheckpoint(region);
            const bool complete = checkpoint && DeepCheckpointComplete(*checkpoint);
            if (fresh || (need == Need::kScan && complete)) ForgetDeepCheckpoint(region);
            reuseDeep = need == Need::kReuse && checkpoint.has_value();
        }
        // Without a deep scan to reload, `list` and `recover` use the region's last quick scan.
        const ScanDepth engineDepth =
            depth == ScanDepth::kDefault && need == Need::kReuse && !reuseDeep && HasQuickScan(region, index)
                ? ScanDepth::kQuick
                : depth;
        opened.engine = CreateEngine(region, engineDepth, opened.fingerprint, why);
        if (!opened.engine) {
            // Unallocated stretches of a whole disk are expected; say so briefly and go on.
            PrintError(why);
            ++skipped;
            continue;
        }
        opened.deep = DeepEngine(*opened.engine) != nullptr;
        std::string note;
        if (reuseDeep && opened.deep && DeepEngine(*opened.engine)->IsResuming()) {
            const auto checkpoint = FindDeepCheckpoint(region);
            if (checkpoint && DeepEngine(*opened.engine)->ResumesFinishedScan()) {
                // A finished deep scan: the coordinator reloads its logs without sweeping.
                opened.scanResult = opened.engine->Scan(nullptr);
                opened.logFolder = Utf16ToUtf8(CheckpointFolderText(*checkpoint));
                while (opened.logFolder.size() > 1 && opened.logFolder.back() == '/') opened.logFolder.pop_back();
                std::fprintf(stderr, "Using the last scan of %s (the deep scan kept in %s)\n", region.name.c_str(), opened.logFolder.c_str());
                out.push_back(std::move(opened));
                continue;
            }
            std::fprintf(stderr, "The last deep scan of %s was interrupted; finishing it first\n", region.name.c_str());
        }
        if (need == Need::kReuse && !opened.deep && ReopenLastScan(opened, index, note)) {
            std::fprintf(stderr, "Using the last scan of %s (%s)%s\n", region.name.c_str(), opened.logName.c_str(),
                         note.empty() ? "" : ("; " + note + ", so files it had not reached are missing (scan it again to "
                                                           "find them)").c_str());
            out.push_back(std::move(opened));
            continue;
        }
        const int rc = ScanAfresh(opened, index);
        const bool cutShort = opened.cutShort;
        out.push_back(std::move(opened));
        if (rc == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
        // On a cut image the early stop is the end of the source, which was reported before the scan.
        if (rc != kErrorSuccess && !cutShort) {
            PrintError(region.name + ": the scan stopped early (" + ErrorMessage(rc) +
                       "); what it found so far is kept");
        }
    }
    if (out.empty()) {
        if (skipped > 0 && source.regions.size() == 1) return kExitUsage;
        PrintError("nothing on this source could be scanned");
        return kExitUsage;
    }
    return kErrorSuccess;
}

int ResolveFromOptions(const Options& options, ResolvedSource& source) {
    SourceSpec wanted;
    std::string error;
    if (!ParseSource(options.source, wanted, error) || ResolveSource(wanted, options.partition, source, error) != 0) {
        PrintError(error);
        return kExitUsage;
    }
    return kExitOk;
}

// An NTFS file's data runs, read from its file record by the engine that found it.
int NtfsDataRuns(OpenedRegion& opened, const FoundItem& item, std::vector<DataRun>& runs) {
    if (CProfessionalRecovery* deep = DeepEngine(*opened.engine)) {
        return deep->DeepNtfs().GetAttributeRuns(item.location, kNtfsAttrData, runs);
    }
    if (auto* quick = dynamic_cast<CFastNtfsRecovery*>(opened.engine.get())) {
        return quick->GetAttributeRuns(item.location, kNtfsAttrData, runs);
    }
    return kErrorNotReady;
}

// Where a file's data begins on the source (the image file or the whole disk), in bytes: the first
// cluster of a FAT file, the first run of an NTFS file's data, the first sector of a carved one.
// Nothing for folders, empty files, resident or sparse NTFS data, and positions that would overflow.
// `knownRuns`, when given, are the NTFS file's data runs already read, so its record is not read again.
std::optional<uint64_t> FirstByteOnSource(OpenedRegion& opened, const FoundItem& item,
                                          const std::vector<DataRun>* knownRuns = nullptr) {
    if (item.isFolder != 0 || item.size == 0) return std::nullopt;
    CProfessionalRecovery* deep = DeepEngine(*opened.engine);
    const uint64_t sectorBytes = deep != nullptr ? deep->SectorSize()
                                 : opened.region.bareImage ? 512u
                                                           : opened.region.bytesPerSector;
    if (sectorBytes == 0) return std::nullopt;
    constexpr uint64_t kMax = UINT64_MAX / 2;
    uint64_t sector = 0;
    uint64_t extra = 0;
    if (item.origin == kOriginCarving) {
        sector = item.location;
    } else if (item.origin == kOriginQuickFat || item.origin == kOriginDeepFat) {
        if (item.identifier < 2 || item.clusterBytes <= 0) return std::nullopt;
        const uint64_t index = static_cast<uint32_t>(item.identifier) - 2u;
        if (item.volumeStart > kMax || item.dataStart > kMax || index > kMax / static_cast<uint32_t>(item.clusterBytes)) {
            return std::nullopt;
        }
        sector = item.volumeStart + item.dataStart;
        extra = index * static_cast<uint32_t>(item.clusterBytes);
    } else if (item.origin == kOriginQuickNtfs || item.origin == kOriginDeepNtfs) {
        if (item.clusterBytes <= 0) return std::nullopt;
        std::vector<DataRun> read;
        if (knownRuns == nullptr) {
            if (NtfsDataRuns(opened, item, read) != kErrorSuccess) return std::nullopt;
            knownRuns = &read;
        }
        const std::vector<DataRun>& runs = *knownRuns;
        if (runs.empty() || runs.front().sparse || runs.front().delta < 0) return std::nullopt;
        const auto cluster = static_cast<uint64_t>(runs.front().delta);
        if (item.volumeStart > kMax || cluster > kMax / static_cast<uint32_t>(item.clusterBytes)) return std::nullopt;
        sector = item.volumeStart;
        extra = cluster * static_cast<uint32_t>(item.clusterBytes);
    } else {
        return std::nullopt;
    }
    if (sector > kMax / sectorBytes || sector * sectorBytes > kMax - extra) return std::nullopt;
    return sector * sectorBytes + extra;
}

// Where a recovered file's bytes lie on the source: an NTFS file's data runs (sparse runs hold no
// bytes), otherwise one run from its first byte, as the engines read deleted FAT files and carved
// files. Empty when the start is not known.
std::vector<ReportRun> RunsOnSource(OpenedRegion& opened, const FoundItem& item) {
    std::vector<ReportRun> out;
    const bool ntfs = item.origin == kOriginQuickNtfs || item.origin == kOriginDeepNtfs;
    if (!ntfs) {
        if (const auto first = FirstByteOnSource(opened, item)) out.push_back({0, *first, item.size});
        return out;
    }
    // One read of the file's record serves both its first byte and its runs.
    std::vector<DataRun> runs;
    if (item.isFolder != 0 || item.size == 0 || NtfsDataRuns(opened, item, runs) != kErrorSuccess) return out;
    const auto first = FirstByteOnSource(opened, item, &runs);
    if (!first) return out;
    const uint64_t clusterBytes = static_cast<uint32_t>(item.clusterBytes);
    const uint64_t volumeByte = *first - static_cast<uint64_t>(runs.front().delta) * clusterBytes;
    uint64_t fileOffset = 0;
    int64_t cluster = 0;
    for (const DataRun& run : runs) {
        if (fileOffset >= item.size) break;
        if (run.length > (UINT64_MAX / 2) / clusterBytes) break;
        const uint64_t length = std::min(run.length * clusterBytes, item.size - fileOffset);
        if (!run.sparse) {
            cluster += run.delta;
            if (cluster < 0 || static_cast<uint64_t>(cluster) > (UINT64_MAX / 2) / clusterBytes) break;
            out.push_back({fileOffset, volumeByte + static_cast<uint64_t>(cluster) * clusterBytes, length});
        }
        fileOffset += length;
    }
    return out;
}

std::string OriginSummary(const std::vector<FoundFile>& files) {
    static constexpr int32_t kOrigins[] = {kOriginQuickNtfs, kOriginQuickFat, kOriginDeepNtfs, kOriginDeepFat,
                                           kOriginCarving};
    std::string text;
    for (const int32_t origin : kOrigins) {
        const auto count = std::count_if(files.begin(), files.end(), [&](const FoundFile& f) { return f.item.origin == origin; });
        if (count == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + OriginName(origin);
    }
    return text.empty() ? "none" : text;
}

// A deep scan finds some files twice, and only the copy with its folder is listed:
// - through file records and folder sectors it finds again the deleted files its quick phase named; the
//   deep copy (often under a "LostFolder") goes when it starts at the same byte with the same name and
//   size as a quick one;
// - it carves the data of files its file-system engines found by name; the carved copy goes when it
//   starts at the same byte and is of the same type (a camera's ".thm" thumbnail is a JPEG).
// Carved files elsewhere, or of another type, stay. Each file's first byte is looked up once (for NTFS
// it takes a read of the file's record). With `firstBytes`, every kept file's first byte is given back
// there, in the order of `files`, so that no record is read twice.
void DropDeepScanCopies(std::vector<OpenedRegion>& regions, std::vector<FoundFile>& files,
                        std::vector<std::optional<uint64_t>>* firstBytes = nullptr) {
    std::vector<std::optional<uint64_t>> starts(files.size());
    bool anyDeep = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const bool deep = regions[files[i].region].deep;
        anyDeep = anyDeep || deep;
        if (deep || firstBytes != nullptr) starts[i] = FirstByteOnSource(regions[files[i].region], files[i].item);
    }
    if (!anyDeep) {
        if (firstBytes != nullptr) *firstBytes = std::move(starts);
        return;
    }
    const auto isQuick = [](const FoundItem& item) {
        return item.origin == kOriginQuickFat || item.origin == kOriginQuickNtfs;
    };
    const auto isDeep = [](const FoundItem& item) {
        return item.origin == kOriginDeepFat || item.origin == kOriginDeepNtfs;
    };
    std::set<std::tuple<size_t, uint64_t, uint64_t, std::string>> quick;
    std::map<std::pair<size_t, uint64_t>, std::vector<std::string>> namedStarts;
    for (size_t i = 0; i < files.size(); ++i) {
        const FoundFile& f = files[i];
        if (!starts[i] || !regions[f.region].deep || f.item.origin == kOriginCarving) continue;
        if (isQuick(f.item)) quick.insert({f.region, *starts[i], f.item.size, AsciiLower(f.item.Name())});
        namedStarts[{f.region, *starts[i]}].push_back(ExtensionOf(f.item.Name()));
    }
    const auto isCopy = [&](size_t i) {
        const FoundFile& f = files[i];
        if (!starts[i] || !regions[f.region].deep) return false;
        if (isDeep(f.item)) return quick.count({f.region, *starts[i], f.item.size, AsciiLower(f.item.Name())}) != 0;
        if (f.item.origin != kOriginCarving) return false;
        const auto hit = namedStarts.find({f.region, *starts[i]});
        if (hit == namedStarts.end()) return false;
        const std::string carved = ExtensionOf(f.item.Name());
        return std::any_of(hit->second.begin(), hit->second.end(), [&](const std::string& named) {
            return named == carved || (carved == "jpg" && (named == "thm" || named == "jpeg"));
        });
    };
    size_t kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (isCopy(i)) continue;
        if (kept != i) {
            files[kept] = std::move(files[i]);
            starts[kept] = starts[i];
        }
        ++kept;
    }
    files.resize(kept);
    if (firstBytes != nullptr) {
        starts.resize(kept);
        *firstBytes = std::move(starts);
    }
}

int CollectAll(std::vector<OpenedRegion>& regions, std::vector<FoundFile>& files,
               std::vector<std::optional<uint64_t>>* firstBytes = nullptr) {
    for (size_t i = 0; i < regions.size(); ++i) {
        if (CollectFiles(*regions[i].engine, i, files, &CancelledNow) == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
    }
    DropDeepScanCopies(regions, files, firstBytes);
    return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------------
// disks

std::string Pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

void RequestCancel() { g_cancel.store(true); }

int RunDisks(const Options& options) {
    DiskEnumerator enumerator;
    if (enumerator.Refresh() == 0) {
        PrintError("cannot list disks: neither QUILLMOOR_DISKS nor /sys/block is there");
        return kExitUsage;
    }
    std::vector<PartitionRecord> records;
    enumerator.GetAll(records);
    const std::vector<std::string> table = DiskTable();

    std::string json = "[";
    std::string text = Pad("SOURCE", 12) + Pad("NO", 4) + Pad("FIRST SECTOR", 14) + Pad("SECTORS", 14) +
                       Pad("SIZE", 11) + Pad("FS", 7) + Pad("REMOVABLE", 10) + Pad("LABEL", 16) + "MOUNT POINT\n";
    int lastDisk = -1;
    int indexInDisk = 0;
    for (const auto& record : records) {
        indexInDisk = record.diskNumber == lastDisk ? indexInDisk + 1 : 1;
        lastDisk = record.diskNumber;
        const std::string diskPath =
            record.diskNumber >= 0 && static_cast<size_t>(record.diskNumber) < table.size()
                ? table[static_cast<size_t>(record.diskNumber)]
                : std::string();
        const bool removable = !diskPath.empty() && IsRemovableDevice(diskPath);
        const std::string source = "disk:" + std::to_string(record.diskNumber) + ":" + std::to_string(indexInDisk);
        const std::string size = Utf16ToUtf8(FormatSize(record.totalBytes));
        const std::string fsName = Utf16ToUtf8(record.fileSystemName);
        const std::string label = Utf16ToUtf8(record.label);
        const std::string mount = Utf16ToUtf8(record.mountPoint);
        if (json.size() > 1) json += ",";
        json += "\n  {\"number\": " + std::to_string(record.tag) + ", \"source\": " + JsonString(source) +
                ", \"disk\": " + std::to_string(record.diskNumber) + ", \"record\": " + std::to_string(indexInDisk) +
                ", \"device\": " + JsonString(diskPath) + ", \"firstSector\": " + std::to_string(record.firstSector) +
                ", \"sectors\": " + std::to_string(record.sectorCount) + ", \"bytes\": " +
                std::to_string(record.totalBytes) + ", \"size\": " + JsonString(size) + ", \"fileSystem\": " +
                JsonString(fsName) + ", \"label\": " + JsonString(label) + ", \"removable\": " +
                (removable ? "true" : "false") + ", \"mountPoint\": " + JsonString(mount) + "}";
        text += Pad(source, 12) + Pad(std::to_string(record.tag), 4) + Pad(std::to_string(record.firstSector), 14) +
                Pad(std::to_string(record.sectorCount), 14) + Pad(size, 11) +
                Pad(fsName.empty() ? "-" : fsName, 7) + Pad(removable ? "yes" : "no", 10) +
                Pad(label.empty() ? "-" : PrintableText(label), 16) + (mount.empty() ? "-" : PrintableText(mount)) +
                "\n";
    }
    json += records.empty() ? "]\n" : "\n]\n";
    std::fputs(options.json ? json.c_str() : text.c_str(), stdout);
    if (records.empty()) {
        PrintError(::geteuid() == 0 ? "no disk could be read (the system does not allow raw disk access here)"
                                    : "no disk could be read: run as root (sudo) or join the 'disk' group");
    }
    return kExitOk;
}

int RunScan(const Options& options) {
    ResolvedSource source;
    if (const int rc = ResolveFromOptions(options, source); rc != kExitOk) return rc;
    std::vector<OpenedRegion> regions;
    const int rc = OpenRegions(source, options.depth, Need::kScan, options.fresh, regions);
    if (rc == kExitUsage) return kExitUsage;

    std::vector<FoundFile> files;
    for (size_t i = 0; i < regions.size(); ++i) {
        const size_t before = files.size();
        std::vector<FoundFile> found;
        CollectFiles(*regions[i].engine, i, found, nullptr);
        DropDeepScanCopies(regions, found);
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        std::printf("%s: %zu files found%s%s\n", regions[i].region.name.c_str(), files.size() - before,
                    regions[i].scanResult == RECOVERY_CANCELLED ? " (scan stopped by Ctrl-C)" : "",
                    regions[i].cutShort ? " (the source ends before the region does)" : "");
    }
    std::printf("Found %zu files: %s\n", files.size(), CategorySummary(CountByCategory(files)).c_str());
    std::printf("By origin: %s\n", OriginSummary(files).c_str());
    std::set<std::string> folders;
    for (const auto& opened : regions) {
        if (!opened.logFolder.empty()) folders.insert(opened.logFolder);
    }
    for (const auto& folder : folders) std::printf("Scan log folder: %s\n", folder.c_str());
    if (rc == RECOVERY_CANCELLED) return kExitCancelled;
    bool failed = false;
    for (const auto& opened : regions) failed = failed || opened.scanResult != kErrorSuccess || opened.cutShort;
    return failed ? kExitSomeFailed : kExitOk;
}

int RunList(const Options& options) {
    ResolvedSource source;
    if (const int rc = ResolveFromOptions(options, source); rc != kExitOk) return rc;
    std::vector<OpenedRegion> regions;
    const int rc = OpenRegions(source, options.depth, Need::kReuse, false, regions);
    if (rc == kExitUsage) return kExitUsage;
    std::vector<FoundFile> all;
    std::vector<std::optional<uint64_t>> allFirstBytes;
    if (CollectAll(regions, all, options.json ? &allFirstBytes : nullptr) == RECOVERY_CANCELLED) return kExitCancelled;
    std::vector<FoundFile> files;
    std::vector<std::optional<uint64_t>> firstBytes;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!PassesFilter(all[i], options.types, options.extensions)) continue;
        files.push_back(std::move(all[i]));
        if (options.json) firstBytes.push_back(allFirstBytes[i]);
    }

    if (options.json) {
        std::string json = "[";
        for (size_t i = 0; i < files.size(); ++i) {
            const FoundFile& f = files[i];
            if (json.size() > 1) json += ",";
            json += "\n  {\"name\": " + JsonString(f.item.Name()) + ", \"path\": " + JsonString(f.folderPath) +
                    ", \"size\": " + std::to_string(f.item.size) + ", \"modified\": " +
                    JsonString(IsoTimeFromFileTime(f.item.modified)) + ", \"created\": " +
                    JsonString(IsoTimeFromFileTime(f.item.created)) + ", \"category\": " +
                    JsonString(CategoryName(f.category)) + ", \"origin\": " + JsonString(OriginName(f.item.origin)) +
                    ", \"intact\": " + (f.item.intact != 0 ? "true" : "false") + ", \"region\": " +
                    JsonString(regions[f.region].region.name) + ", \"firstByte\": ";
            json += firstBytes[i] ? std::to_string(*firstBytes[i]) : "null";
            json += "}";
        }
        json += files.empty() ? "]\n" : "\n]\n";
        std::fputs(json.c_str(), stdout);
    } else {
        std::printf("%s%s%s%s%s%s%s\n", Pad("SIZE", 12).c_str(), Pad("MODIFIED", 22).c_str(),
                    Pad("CREATED", 22).c_str(), Pad("CATEGORY", 10).c_str(), Pad("ORIGIN", 12).c_str(),
                    Pad("INTACT", 8).c_str(), "PATH");
        for (const auto& f : files) {
            const std::string modified = IsoTimeFromFileTime(f.item.modified);
            const std::string created = IsoTimeFromFileTime(f.item.created);
            const std::string path = PrintableText(f.folderPath + std::string(f.item.Name()));
            std::printf("%s%s%s%s%s%s%s\n", Pad(Utf16ToUtf8(FormatSize(f.item.size)), 12).c_str(),
                        Pad(modified.empty() ? "-" : modified, 22).c_str(), Pad(created.empty() ? "-" : created, 22).c_str(),
                        Pad(CategoryName(f.category), 10).c_str(), Pad(OriginName(f.item.origin), 12).c_str(),
                        Pad(f.item.intact != 0 ? "yes" : "no", 8).c_str(), path.c_str());
        }
        std::printf("%zu files: %s\n", files.size(), CategorySummary(CountByCategory(files)).c_str());
    }
    return rc == RECOVERY_CANCELLED ? kExitCancelled : kExitOk;
}

namespace {

enum class OnSource { kNo, kYes, kUnknown };

// Whether anything written below `destination` could land on a region of `source`. `why` says what
// could not be told.
OnSource LiesOnSource(const fs::path& destination, const ResolvedSource& source, std::string& why) {
    const auto held = RangesHoldingPath(destination, why);
    if (!held) return OnSource::kUnknown;
    for (const auto& region : source.regions) {
        const std::string& path = region.bareImage ? region.imagePath : region.diskPath;
        uint64_t first = 0;
        uint64_t count = UINT64_MAX;
        if (!region.bareImage) {
            first = region.firstSector * region.bytesPerSector;
            if (region.sectorCount != 0) count = region.sectorCount * region.bytesPerSector;
        }
        const auto range = RangeOfSource(path, first, count);
        if (!range) {
            why = "cannot open " + path + " to compare";
            return OnSource::kUnknown;
        }
        for (const auto& target : *held) {
            if (RangesOverlap(target, *range)) return OnSource::kYes;
        }
    }
    return OnSource::kNo;
}

struct RecoverContext {
    int lastError = 0;
    bool reported = false;
    std::string writtenPath;  // the path the engine actually wrote (numbered when the name was taken)
};

int ItemCallback(void* context, int percent, int weight, int errorCode, const char16_t* destinationPath) {
    CountProgressReport();
    auto* ctx = static_cast<RecoverContext*>(context);
    if (destinationPath != nullptr && destinationPath[0] != u'\0') ctx->writtenPath = Utf16ToUtf8(destinationPath);
    if (errorCode != 0) ctx->lastError = errorCode;
    if (ShownPercent(percent, weight) >= 100) ctx->reported = true;
    return CancelledNow() ? RECOVERY_CANCELLED : 0;
}

// The length of the file at `path` below the open destination, not following a link at its name.
std::optional<uint64_t> LengthBelow(const OutputRoot& root, const std::string& path) {
    std::string rootPath = Utf16ToUtf8(root.Path());
    if (rootPath.empty() || rootPath.back() != '/') rootPath.push_back('/');
    if (path.size() <= rootPath.size() || path.compare(0, rootPath.size(), rootPath) != 0) return std::nullopt;
    struct stat st {};
    if (StatNoFollow(root.Descriptor(), path.substr(rootPath.size()), st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// Why a file failed, in words: never an engine's internal code.
std::string FailureText(int code, const FoundItem& item, std::optional<uint64_t> written) {
    const std::string recorded = Utf16ToUtf8(FormatSize(item.size));
    switch (code) {
        case kErrorFileTooLarge:
            return "its recorded size (" + recorded + ") is more than its volume holds, so its record is damaged; " +
                   (written ? "only the first " + Utf16ToUtf8(FormatSize(*written)) + " were written" : "it was cut");
        case kErrorFileCorrupt:
            return "its record on the disk no longer describes it (overwritten since the scan, or damaged)";
        case kErrorHandleEof:
            return "its data on the disk ends before its recorded size (" + recorded + ")";
        case kErrorDirectory:
            return "a link or a file stands where its folder should be (links in the destination are never followed)";
        default: break;
    }
    if (code < 0) return "it could not be read from the disk (its record may have been overwritten)";
    const std::string text = ErrorMessage(code);
    if (text.rfind("Error ", 0) == 0) return "it could not be recovered (system error " + std::to_string(code) + ")";
    return text;
}

}  // namespace

// Whether the report may be written at a file with this status: a regular file that is none of the
// sources. The source check by path misses the image file itself, and a device would be overwritten.
bool ReportTargetAllowed(const struct stat& st, const ResolvedSource& source) {
    if (!S_ISREG(st.st_mode)) return false;
    for (const Region& region : source.regions) {
        struct stat held {};
        const std::string& path = region.bareImage ? region.imagePath : region.diskPath;
        if (::stat(path.c_str(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return false;
    }
    return true;
}

int RunRecover(const Options& options) {
    ResolvedSource source;
    if (const int rc = ResolveFromOptions(options, source); rc != kExitOk) return rc;

    std::error_code ec;
    const fs::path destination = fs::absolute(options.destination, ec);
    std::string why;
    switch (LiesOnSource(destination, source, why)) {
        case OnSource::kYes:
            PrintError(options.destination +
                       " lies on the region being recovered from; writing there could overwrite the deleted files. "
                       "Choose a folder on another drive");
            return kExitUsage;
        case OnSource::kUnknown:
            PrintError("cannot tell whether " + options.destination + " lies on the region being recovered from (" +
                       why + "); writing there could overwrite the deleted files. Choose a folder on another drive");
            return kExitUsage;
        case OnSource::kNo: break;
    }
    if (!options.reportPath.empty()) {
        std::string reportWhy;
        if (fs::is_directory(options.reportPath, ec)) {
            PrintError(options.reportPath + " is a folder; give the report file's name");
            return kExitUsage;
        }
        struct stat existing {};
        const bool exists = ::stat(options.reportPath.c_str(), &existing) == 0;
        if (exists && !S_ISREG(existing.st_mode)) {
            PrintError(options.reportPath + " is not a regular file; give the report file's name");
            return kExitUsage;
        }
        if ((exists && !ReportTargetAllowed(existing, source)) ||
            LiesOnSource(fs::absolute(options.reportPath, ec), source, reportWhy) != OnSource::kNo) {
            PrintError("the report " + options.reportPath + " would lie on the region being recovered from (or this "
                       "cannot be told); choose a file on another drive");
            return kExitUsage;
        }
    }
    if (fs::exists(destination, ec) && !fs::is_directory(destination, ec)) {
        PrintError(options.destination + " exists and is not a folder");
        return kExitUsage;
    }
    std::string destinationText = destination.lexically_normal().string();
    while (destinationText.size() > 1 && destinationText.back() == '/') destinationText.pop_back();
    // Everything below the destination is made through this descriptor, never through a link.
    OutputRoot root;
    if (const int rc = root.Open(Utf8ToUtf16(destinationText)); rc != kErrorSuccess) {
        PrintError("cannot create " + options.destination + ": " + ErrorMessage(rc));
        return kExitUsage;
    }

    std::vector<OpenedRegion> regions;
    const int openRc =
        OpenRegions(source, options.depth, options.fresh ? Need::kScan : Need::kReuse, options.fresh, regions);
    if (openRc == kExitUsage) return kExitUsage;
    if (openRc == RECOVERY_CANCELLED) {
        std::fprintf(stderr, "Scan stopped by Ctrl-C; nothing was recovered\n");
        return kExitCancelled;
    }
    std::vector<FoundFile> all;
    if (CollectAll(regions, all) == RECOVERY_CANCELLED) return kExitCancelled;
    std::vector<FoundFile> files;
    for (auto& file : all) {
        if (PassesFilter(file, options.types, options.extensions)) files.push_back(std::move(file));
    }

    struct Failure {
        std::string path;
        std::string message;
    };
    std::vector<Failure> failures;
    size_t recovered = 0;
    uint64_t unreadableTotal = 0;
    CategoryCounts recoveredCounts{};
    bool cancelled = false;
    const int baseDepth = SeparatorCount(Utf8ToUtf16(destinationText));
    RecoveryNamer namer;
    std::vector<ReportFile> reported;
    ProgressLine line = MakeProgressLine();
    for (size_t i = 0; i < files.size(); ++i) {
        if (CancelledNow()) {
            cancelled = true;
            break;
        }
        const FoundFile& file = files[i];
        const std::string path =
            namer.Path(destinationText, CategoryName(file.category),
                       options.keepPaths ? file.keptPath : std::string(), file.item.Name());
        line.Update(RecoverProgressText(i, files.size(), failures.size(), PrintableText(path)));
        RecoverContext context;
        IFileRecoveryParse& engine = *regions[file.region].engine;
        engine.SetCallbacks(nullptr, &ItemCallback, &context, 100);
        const uint64_t unreadableBefore = engine.UnreadableSectorCount();
        const int rc = engine.Recover(&file.item, Utf8ToUtf16(path).c_str(), baseDepth);
        // The engine numbers the name when another file took it meanwhile; it reports the one it used.
        const std::string written = context.writtenPath.empty() ? path : context.writtenPath;
        const uint64_t unreadable = engine.UnreadableSectorCount() - unreadableBefore;
        unreadableTotal += unreadable;
        if (rc == RECOVERY_CANCELLED) {
            // The engine leaves what it wrote of this file; it must not pass for a recovered one.
            if (LengthBelow(root, written)) {
                failures.push_back({written, "stopped by Ctrl-C part way; this file is incomplete"});
            }
            cancelled = true;
            break;
        }
        const int error = rc != kErrorSuccess ? rc : context.lastError;
        const std::optional<uint64_t> length = file.item.isFolder != 0 ? std::nullopt : LengthBelow(root, written);
        if (error == kErrorSuccess && file.item.isFolder == 0 && (!length || *length != file.item.size)) {
            // Whatever the engine answered, a file that does not hold its recorded size is not recovered.
            failures.push_back({written, length ? "it came out as " + Utf16ToUtf8(FormatSize(*length)) + " of its recorded " +
                                                      Utf16ToUtf8(FormatSize(file.item.size))
                                                : "it was not written"});
            continue;
        }
        if (error == kErrorReadFault && unreadable != 0) {
            failures.push_back({written, "incomplete: " + UnreadableSectorsText(unreadable) + " written as zeros"});
        } else if (error != kErrorSuccess) {
            failures.push_back({written, FailureText(error, file.item, length)});
        } else {
            ++recovered;
            ++recoveredCounts[static_cast<size_t>(file.category)];
            if (!options.reportPath.empty()) {
                ReportFile entry;
                entry.originalPath = file.folderPath + std::string(file.item.Name());
                entry.recoveredPath = written;
                entry.size = file.item.size;
                entry.modified = IsoTimeFromFileTime(file.item.modified);
                entry.created = IsoTimeFromFileTime(file.item.created);
                entry.accessed = IsoTimeFromFileTime(file.item.accessed);
                entry.origin = OriginName(file.item.origin);
                entry.category = CategoryName(file.category);
                entry.runs = RunsOnSource(regions[file.region], file.item);
                // The hash is of the file as it lies in DIR, opened below the destination's descriptor.
                const std::string relative = written.substr(std::min(written.size(), destinationText.size() + 1));
                const UniqueFd fd = OpenNoFollow(root.Descriptor(), relative, O_RDONLY);
                if (const auto hash = fd.Valid() ? Sha256OfDescriptor(fd.Get()) : std::nullopt) entry.sha256 = *hash;
                reported.push_back(std::move(entry));
            }
        }
    }
    line.Update(RecoverProgressText(recovered + failures.size(), files.size(), failures.size(), ""));
    line.Finish();

    std::printf("%zu recovered, %zu failed\n", recovered, failures.size());
    for (const auto& failure : failures) {
        std::printf("  %s: %s\n", PrintableText(failure.path).c_str(), failure.message.c_str());
    }
    std::printf("Into %s: %s\n", destinationText.c_str(), CategorySummary(recoveredCounts).c_str());
    if (unreadableTotal != 0) std::printf("%s skipped\n", UnreadableSectorsText(unreadableTotal).c_str());
    bool reportFailed = false;
    if (!options.reportPath.empty()) {
        const std::string xml = DfxmlReport(options.source, "quillmoor-cli recover " + options.source + " --to " + options.destination,
                                            VersionText().substr(std::string("quillmoor-cli ").size(),
                                                                 VersionText().size() - std::string("quillmoor-cli \n").size()),
                                            reported);
        // A link planted at the report's name is not followed.
        // Emptied only once it is known to be no source: something may have taken the name meanwhile.
        UniqueFd fd(::open(options.reportPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat opened {};
        if (fd.Valid() && (::fstat(fd.Get(), &opened) != 0 || !ReportTargetAllowed(opened, source) ||
                           ::ftruncate(fd.Get(), 0) != 0)) {
            fd.Reset();
        }
        size_t done = 0;
        while (fd.Valid() && done < xml.size()) {
            const ssize_t n = ::write(fd.Get(), xml.data() + done, xml.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (!fd.Valid() || done != xml.size() || ::fsync(fd.Get()) != 0) {
            PrintError("cannot write the report " + options.reportPath);
            reportFailed = true;
        } else {
            std::printf("Report: %s (%zu files)\n", options.reportPath.c_str(), reported.size());
        }
    }
    if (cancelled) {
        std::printf("Stopped by Ctrl-C after %zu of %zu files\n", recovered + failures.size(), files.size());
        return kExitCancelled;
    }
    return failures.empty() && !reportFailed ? kExitOk : kExitSomeFailed;
}

namespace {

int ImageCallback(void* context, int percent, uint64_t done, uint64_t total, int secondsLeft) {
    CountProgressReport();
    if (CancelledNow()) return RECOVERY_CANCELLED;
    static_cast<ProgressLine*>(context)->Update(ImageProgressText(percent, done, total, secondsLeft));
    return 0;
}

}  // namespace

int RunImage(const Options& options) {
    ResolvedSource source;
    if (const int rc = ResolveFromOptions(options, source); rc != kExitOk) return rc;

    int diskNumber = source.diskNumber;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    uint64_t bytes = 0;
    ResolvedSource covered = source;
    if (source.wholeDisk) {
        const auto path = DiskPath(diskNumber);
        UniqueFd fd;
        if (!path || OpenReadOnly(*path, fd) != kErrorSuccess || QueryLength(fd.Get(), bytes) != kErrorSuccess) {
            PrintError("cannot read the length of " + options.source);
            return kExitUsage;
        }
        Region whole;
        whole.diskPath = *path;
        whole.sectorCount = 0;
        covered.regions = {whole};
    } else {
        const Region& region = source.regions.front();
        diskNumber = region.diskNumber;
        firstSector = region.firstSector;
        sectorCount = region.sectorCount;
        bytes = sectorCount * region.bytesPerSector;
    }

    std::error_code ec;
    const fs::path out = fs::absolute(options.imagePath, ec);
    if (fs::is_directory(out, ec)) {
        PrintError(options.imagePath + " is a folder; give the image file's name");
        return kExitUsage;
    }
    // The writer truncates and fills OUT.img; a device or pipe named by mistake, or a link planted at
    // its name, is never written.
    if (const fs::file_status status = fs::symlink_status(out, ec);
        fs::exists(status) && !fs::is_regular_file(status)) {
        PrintError(options.imagePath + " is not a regular file; give the name of an image file to create");
        return kExitUsage;
    }
    if (const int rc = EnsureParentFolder(Utf8ToUtf16(out.string())); rc != kErrorSuccess) {
        PrintError("cannot create the folder of " + options.imagePath + ": " + ErrorMessage(rc));
        return kExitUsage;
    }
    ImageDestination facts = ProbeImageDestination(out);
    std::string why;
    const OnSource onSource = LiesOnSource(out, covered, why);
    if (onSource == OnSource::kUnknown) {
        PrintError("cannot tell whether " + options.imagePath + " lies on the region being copied (" + why +
                   "); choose a folder on another drive");
        return kExitUsage;
    }
    facts.onSource = onSource == OnSource::kYes;
    struct stat outStat {};
    if (::stat(out.c_str(), &outStat) == 0) {
        for (const auto& region : covered.regions) {
            struct stat sourceStat {};
            const std::string& sourcePath = region.bareImage ? region.imagePath : region.diskPath;
            if (::stat(sourcePath.c_str(), &sourceStat) == 0 && sourceStat.st_dev == outStat.st_dev &&
                sourceStat.st_ino == outStat.st_ino) {
                facts.onSource = true;
            }
        }
    }
    if (const std::string problem = ImageDestinationProblem(facts, bytes); !problem.empty()) {
        PrintError(problem);
        return kExitUsage;
    }

    // The copy holds what the source holds; a volume that reaches past a cut image stays cut in it.
    for (const Region& region : source.regions) {
        if (const uint64_t missing = MissingBytesOfRegion(region); missing != 0) {
            PrintError(region.name + ": the last " + Utf16ToUtf8(FormatSize(missing)) +
                       " of this region lie past the end of the source (an image cut short?); the copy ends "
                       "where the source does");
        }
    }
    std::fprintf(stderr, "Copying %s (%s) into %s\n", options.source.c_str(), Utf16ToUtf8(FormatSize(bytes)).c_str(),
                 out.string().c_str());
    ProgressLine line = MakeProgressLine();
    ImageDamage damage;
    const int rc =
        CreateImage(diskNumber, firstSector, sectorCount, Utf8ToUtf16(out.string()), &ImageCallback, &line, &damage);
    line.Finish();
    if (damage.unreadableSectors != 0) {
        const std::string map = damage.mapPath.empty() ? std::string("could not be written beside the image")
                                                        : "is in " + Utf16ToUtf8(damage.mapPath);
        PrintError(UnreadableSectorsText(damage.unreadableSectors) +
                   " skipped; zeros stand in for them in the image, and their list " + map);
    }
    if (rc == RECOVERY_CANCELLED) {
        std::printf("Stopped by Ctrl-C; the partial image stays in %s\n", out.string().c_str());
        return kExitCancelled;
    }
    if (rc == kErrorReadFault && damage.unreadableSectors != 0 && fs::file_size(out, ec) == bytes) {
        std::printf("Image written with gaps: %s (%s)\n", out.string().c_str(), Utf16ToUtf8(FormatSize(bytes)).c_str());
        return kExitSomeFailed;
    }
    if (rc != kErrorSuccess) {
        PrintError("the image is incomplete: " + ErrorMessage(rc) + " (what was copied stays in " + out.string() + ")");
        return kExitSomeFailed;
    }
    std::printf("Image written: %s (%s)\n", out.string().c_str(), Utf16ToUtf8(FormatSize(bytes)).c_str());
    return kExitOk;
}

}  // namespace qm::cli
