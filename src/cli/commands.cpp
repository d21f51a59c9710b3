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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_text.h"
#include "cli/destination.h"
#include "cli/found_files.h"
#include "cli/scan_index.h"
#include "cli/sources.h"
#include "model/found_item_store.h"
#include "engines/recovery_output.h"
#include "engines/store_backed_recovery.h"
#include "model/scan_log_registry.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "storage/read_faults.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "storage/format_text.h"
#include "storage/image_writer.h"

namespace qm::cli {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT handler sets this flag");

bool CancelledNow() { return g_cancel.load(); }

// Tests stop a run at a known point: with QUILLMOOR_TEST_INTERRUPT_AFTER=N the process raises SIGINT on
// itself at its N-th progress report, exactly as a Ctrl-C at that moment would.
void CountProgressReport() {
    static long remaining = [] {
        const char* text = std::getenv("QUILLMOOR_TEST_INTERRUPT_AFTER");
        return text != nullptr ? std::atol(text) : 0L;
    }();
    if (remaining > 0 && --remaining == 0) std::raise(SIGINT);
}

}  // namespace

bool ApplyTestUnreadableSectors(std::string& error) {
    const char* text = std::getenv("QUILLMOOR_TEST_UNREADABLE");
    if (text == nullptr) return true;
    const std::string spec(text);
    const size_t colon = spec.find(':');
    error = "QUILLMOOR_TEST_UNREADABLE must read FIRST+COUNT[,FIRST+COUNT...]:PATH";
    if (colon == std::string::npos || colon + 1 == spec.size()) return false;
    std::vector<ByteRange> ranges;
    size_t at = 0;
    while (at < colon) {
        const size_t comma = std::min(spec.find(',', at), colon);
        const std::string item = spec.substr(at, comma - at);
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
    const std::string path = spec.substr(colon + 1);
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
};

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
std::unique_ptr<IFileRecoveryParse> CreateEngine(const Region& region, ScanDepth depth, std::string& fingerprint,
                                                  std::string& why) {
    FileSystemKind kind = FileSystemKind::kOther;
    if (const int rc = IdentifyRegion(region, kind, fingerprint); rc != kErrorSuccess) {
        why = region.name + ": cannot read its first sectors (" + ErrorMessage(rc) + ")";
        return nullptr;
    }
    if (kind != FileSystemKind::kNtfs && kind != FileSystemKind::kFat) {
        why = region.name + ": no NTFS or FAT file system here; the quick scan reads only those, and the deep "
                            "scan that sweeps any region is not part of this version";
        return nullptr;
    }
    // Only the quick engines exist in this version, so the default depth runs them too. When the
    // deep-scan coordinator lands, ScanDepth::kDefault passes deep = 1 here and --quick keeps 0.
    static_cast<void>(depth);
    constexpr int kDeep = 0;
    std::unique_ptr<IFileRecoveryParse> engine =
        region.bareImage ? CreateEngineForImage(Utf8ToUtf16(region.imagePath).c_str(), region.tag, kDeep)
                         : CreateEngineForDisk(region.diskNumber, region.firstSector, region.sectorCount, region.tag,
                                               kDeep);
    if (!engine) why = region.name + ": the file system could not be opened (the source may be damaged)";
    return engine;
}

struct ScanContext {
    ProgressLine* line = nullptr;
    int percent = 0;
};

int ScanCallback(void* context, int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                 uint64_t found) {
    CountProgressReport();
    if (CancelledNow()) return RECOVERY_CANCELLED;
    auto* ctx = static_cast<ScanContext*>(context);
    ctx->percent = std::max(ctx->percent, ShownPercent(percent, weight));
    ctx->line->Update(ScanProgressText(percent, weight, secondsLeft, done, total, found));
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
    std::fprintf(stderr, "Scanning %s%s\n", opened.region.name.c_str(),
                 opened.region.fileSystem.empty() ? "" : (" (" + opened.region.fileSystem + ")").c_str());
    ProgressLine line = MakeProgressLine();
    ScanContext context{&line};
    opened.engine->SetCallbacks(&ScanCallback, nullptr, &context, 100);
    opened.scanResult = opened.engine->Scan(nullptr);
    line.Finish();
    opened.percentReached = context.percent;
    if (const uint64_t unreadable = opened.engine->UnreadableSectorCount(); unreadable != 0) {
        PrintError(opened.region.name + ": " + UnreadableSectorsText(unreadable) +
                   " skipped; whatever was listed there could not be found");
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

// Opens an engine on every region; scans each one (kScan) or reloads its last scan (kReuse, scanning
// when there is none). Regions without a usable engine are reported and left out. 0; 2 when no
// region could be opened; RECOVERY_CANCELLED when Ctrl-C stopped a scan (the regions done so far,
// and the stopped one, are in `out`).
int OpenRegions(const ResolvedSource& source, ScanDepth depth, Need need, std::vector<OpenedRegion>& out) {
    // Without a scan log folder every scan would fail on its first found file; say why once, up front.
    const std::u16string logFolder = GetScanLogRegistry().GetScanFolder();
    if (const int rc = EnsureFolder(logFolder); rc != kErrorSuccess) {
        PrintError("cannot create the scan log folder " + Utf16ToUtf8(logFolder) + ": " + ErrorMessage(rc) +
                   " (set XDG_DATA_HOME to a folder you can write)");
        return kExitUsage;
    }
    ScanIndex index(DefaultScanIndexFile());
    index.Load();
    int skipped = 0;
    for (const Region& region : source.regions) {
        std::string why;
        OpenedRegion opened;
        opened.region = region;
        opened.engine = CreateEngine(region, depth, opened.fingerprint, why);
        if (!opened.engine) {
            // Unallocated stretches of a whole disk are expected; say so briefly and go on.
            PrintError(why);
            ++skipped;
            continue;
        }
        std::string note;
        if (need == Need::kReuse && ReopenLastScan(opened, index, note)) {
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

int CollectAll(std::vector<OpenedRegion>& regions, std::vector<FoundFile>& files) {
    for (size_t i = 0; i < regions.size(); ++i) {
        if (CollectFiles(*regions[i].engine, i, files, &CancelledNow) == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
    }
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
    const int rc = OpenRegions(source, options.depth, Need::kScan, regions);
    if (rc == kExitUsage) return kExitUsage;

    std::vector<FoundFile> files;
    for (size_t i = 0; i < regions.size(); ++i) {
        const size_t before = files.size();
        CollectFiles(*regions[i].engine, i, files, nullptr);
        std::printf("%s: %zu files found%s%s\n", regions[i].region.name.c_str(), files.size() - before,
                    regions[i].scanResult == RECOVERY_CANCELLED ? " (scan stopped by Ctrl-C)" : "",
                    regions[i].cutShort ? " (the source ends before the region does)" : "");
    }
    std::printf("Found %zu files: %s\n", files.size(), CategorySummary(CountByCategory(files)).c_str());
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
    const int rc = OpenRegions(source, options.depth, Need::kReuse, regions);
    if (rc == kExitUsage) return kExitUsage;
    std::vector<FoundFile> all;
    if (CollectAll(regions, all) == RECOVERY_CANCELLED) return kExitCancelled;
    std::vector<FoundFile> files;
    for (auto& file : all) {
        if (PassesFilter(file, options.types, options.extensions)) files.push_back(std::move(file));
    }

    if (options.json) {
        std::string json = "[";
        for (const auto& f : files) {
            if (json.size() > 1) json += ",";
            json += "\n  {\"name\": " + JsonString(f.item.Name()) + ", \"path\": " + JsonString(f.folderPath) +
                    ", \"size\": " + std::to_string(f.item.size) + ", \"modified\": " +
                    JsonString(IsoTimeFromFileTime(f.item.modified)) + ", \"created\": " +
                    JsonString(IsoTimeFromFileTime(f.item.created)) + ", \"category\": " +
                    JsonString(CategoryName(f.category)) + ", \"origin\": " + JsonString(OriginName(f.item.origin)) +
                    ", \"intact\": " + (f.item.intact != 0 ? "true" : "false") + ", \"region\": " +
                    JsonString(regions[f.region].region.name) + "}";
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
    if (::fstatat(root.Descriptor(), path.c_str() + rootPath.size(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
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
    const int openRc = OpenRegions(source, options.depth, options.fresh ? Need::kScan : Need::kReuse, regions);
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
    ProgressLine line = MakeProgressLine();
    for (size_t i = 0; i < files.size(); ++i) {
        if (CancelledNow()) {
            cancelled = true;
            break;
        }
        const FoundFile& file = files[i];
        const std::string path = RecoveryPath(destinationText, CategoryName(file.category), file.item.Name());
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
    if (cancelled) {
        std::printf("Stopped by Ctrl-C after %zu of %zu files\n", recovered + failures.size(), files.size());
        return kExitCancelled;
    }
    return failures.empty() ? kExitOk : kExitSomeFailed;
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
