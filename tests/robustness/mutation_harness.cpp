/*
 * Builds small FAT, NTFS and partitioned-disk images. It records the byte ranges of their metadata
 * as typed fields, derives seeded mutants from those fields, and exercises a recovery engine on
 * each result, collecting every broken promise as a text fault. The expected order is
 * Build*Volume, then MakeMutant and ApplyMutant, then ExerciseImage or ExerciseEngine, with
 * Watchdog::Arm and Disarm around each run. BaseVolume carries the data between these steps:
 * bytes, fields, metadataEnd, folderClusters and records. Every builder returns early with
 * skipReason set, leaving bytes empty, when a tool is missing or fails.
 */
#include "mutation_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "model/recovery_parse.h"
#include "fat_image.h"
#include "ntfs_image_builder.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "scan/engine_factory.h"
#include "support/test_support.h"
#include "synthetic_ntfs.h"

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// Bounds of one pass, so that a mutant which makes a huge tree is still exercised in reasonable time.
constexpr size_t kMaxListings = 3000;
// Only the first 400 walked items get the path, recover and preview checks; the rest are only
// listed.
constexpr size_t kMaxItemsExercised = 400;
// Folders listed deeper than this are dropped, which bounds cycles, since a folder reached again
// at a new depth is listed again.
constexpr int kMaxDepth = 256;
// Capacity passed to GetItemPath; the buffer has 16 more units beyond it, so a write past the
// capacity can be seen.
constexpr int kPathCapacity = 1024;
constexpr int kPreviewBytes = 64 * 1024;
// Fill value for path buffers: a unit past the capacity that no longer holds it shows an overrun.
constexpr char16_t kCanary = 0xBEEF;

// Each (offset, length) pair becomes a kBootField, which MutateField's default case changes
// through InterestingValue.
void AddBootFields(BaseVolume& v, std::initializer_list<std::pair<uint32_t, uint32_t>> fields) {
    for (const auto& [offset, length] : fields) v.fields.push_back({offset, length, FieldKind::kBootField, 0});
}

// Reads the FAT entry of a cluster and returns 0 when the entry lies past the image. FAT12 packs
// 1.5 bytes per entry: cluster 5 reads the pair at fatStart+7 and takes its top 12 bits, while
// cluster 4 reads fatStart+6 and takes its low 12 bits. FAT32 drops the top 4 bits of the 32-bit
// value.
uint32_t FatEntryAt(const std::vector<uint8_t>& bytes, uint64_t fatStart, uint32_t bits, uint32_t cluster) {
    const ByteSpan span(bytes);
    if (bits == 12) {
        const uint64_t at = fatStart + cluster + cluster / 2;
        if (!HasBytes(span, at, 2)) return 0;
        const uint32_t pair = LoadU16(span, at);
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    if (bits == 16) {
        const uint64_t at = fatStart + uint64_t{cluster} * 2;
        return HasBytes(span, at, 2) ? LoadU16(span, at) : 0;
    }
    const uint64_t at = fatStart + uint64_t{cluster} * 4;
    return HasBytes(span, at, 4) ? LoadU32(span, at) & 0x0FFFFFFF : 0;
}

// Writes the source files and returns them in a fixed order (notes, long, empty, stay, deep, then
// the photo only if MakeJpeg succeeds); BuildFatVolume picks files by index in this order. Sizes
// follow the cluster size: with 2048-byte clusters, long.txt takes 4 clusters, deep.txt takes 3,
// and empty.txt takes none.
std::vector<fs::path> WriteMedia(const fs::path& media, uint32_t clusterBytes) {
    fs::create_directories(media);
    std::vector<fs::path> files;
    const auto text = [&](const std::string& name, size_t bytes, int seed) {
        MakeText(media / name, bytes, seed);
        files.push_back(media / name);
    };
    text("notes.txt", 700, 1);
    text("long.txt", 3 * clusterBytes + 17, 2);
    text("empty.txt", 0, 3);
    text("stay.txt", 900, 4);
    text("deep.txt", 2 * clusterBytes + 5, 5);
    if (MakeJpeg(media / "photo.jpg", 96, 64, 7)) files.push_back(media / "photo.jpg");
    return files;
}

}  // namespace

// Each step is chained with &&, so the first failing mtools call skips the rest and the whole
// volume is skipped rather than left half built.
BaseVolume BuildFatVolume(const fs::path& folder, int fatBits) {
    BaseVolume v;
    v.label = "Fat" + std::to_string(fatBits);
    if (!HaveFatTools()) {
        v.skipReason = "mkfs.fat or mtools is missing";
        return v;
    }
    fs::create_directories(folder);
    FatImage image(folder / (v.label + ".img"));
    // FAT32 needs 65,525 clusters: 33 MiB with one sector per cluster is close to the smallest.
    const uint32_t sizeKiB = fatBits == 12 ? 1024 : fatBits == 16 ? 8 * 1024 : 33 * 1024;
    // A format failure leaves bytes empty and sets skipReason.
    if (!image.Format(fatBits, sizeKiB, fatBits == 12 ? 0 : 1)) {
        v.skipReason = "mkfs.fat failed";
        return v;
    }
    // Read right after formatting, only to learn the cluster size that WriteMedia sizes its files
    // by.
    const std::vector<uint8_t> boot0 = image.Bytes();
    // Bytes per sector times sectors per cluster, e.g. 512 × 4 = 2048.
    const uint32_t clusterBytes = uint32_t{LoadU16(ByteSpan(boot0), 11)} * boot0[13];
    const std::vector<fs::path> media = WriteMedia(folder / "media", clusterBytes);
    // Files are copied into Docs and then all but stay.txt are deleted, and the Gone tree and
    // rootfile.txt are deleted too. The image therefore holds deleted entries and chains next to
    // live ones.
    bool ok = image.MakeDir("Keep") && image.MakeDir("Docs") && image.MakeDir("Gone") && image.MakeDir("Gone/Sub");
    for (const fs::path& file : media) {
        const std::string name = file.filename().string();
        ok = ok && image.Copy(file, "Docs/" + name);
    }
    // By index: media[0] notes.txt, media[1] long.txt, media[3] stay.txt, media[4] deep.txt.
    ok = ok && image.Copy(media.front(), "Gone/a long file name.txt") && image.Copy(media[1], "Gone/Sub/inner.txt") &&
         image.Copy(media[3], "Keep/stay.txt") && image.Copy(media[4], "rootfile.txt");
    for (const fs::path& file : media) {
        if (file.filename() != "stay.txt") ok = ok && image.Delete("Docs/" + file.filename().string());
    }
    ok = ok && image.DeleteTree("Gone") && image.Delete("rootfile.txt");
    if (!ok) {
        v.skipReason = "mtools failed";
        return v;
    }
    v.bytes = image.Bytes();

    const ByteSpan b(v.bytes);
    // The standard boot-sector fields: sector size, cluster size, reserved sectors, FAT count,
    // root entries, 16-bit total, 16-bit FAT size, 32-bit total, 32-bit FAT size, FAT32 root
    // cluster, FSInfo sector and the signature.
    AddBootFields(v, {{11, 2}, {13, 1}, {14, 2}, {16, 1}, {17, 2}, {19, 2}, {22, 2}, {32, 4}, {36, 4}, {44, 4},
                      {48, 2}, {510, 2}});
    // The whole boot sector is also a kAnyByte field, so random byte runs and whole-structure
    // wipes can land anywhere in it.
    v.fields.push_back({0, 512, FieldKind::kAnyByte, 0});
    if (fatBits == 32) {
        v.fields.push_back({512, 512, FieldKind::kAnyByte, 0});       // FSInfo
        v.fields.push_back({6 * 512, 512, FieldKind::kAnyByte, 0});   // backup boot sector
    }
    const uint32_t bps = LoadU16(b, 11);
    const uint32_t spc = b[13];
    const uint64_t reserved = LoadU16(b, 14);
    const uint32_t fats = b[16];
    const uint32_t rootEntries = LoadU16(b, 17);
    const uint64_t fatSectors = LoadU16(b, 22) != 0 ? LoadU16(b, 22) : LoadU32(b, 36);
    const uint64_t fatStart = reserved * bps;
    const uint64_t rootStart = (reserved + fats * fatSectors) * bps;
    // Data starts after the fixed root, rounded up to whole sectors. With 1 reserved sector, 2
    // FATs of 3 sectors and 512 entries, rootStart = 7 × 512 = 3584 and dataStart = 3584 + 16384 =
    // 19968. FAT32 has 0 root entries, so its data starts at rootStart.
    const uint64_t dataStart = rootStart + (uint64_t{rootEntries} * 32 + bps - 1) / bps * bps;
    const uint64_t clusterSize = uint64_t{bps} * spc;
    // Whole clusters only; a partial cluster at the end of the image is ignored.
    const uint64_t clusters = (v.bytes.size() - dataStart) / clusterSize;
    // A start value; folder clusters below push it further, and MakeMutant truncates below it half
    // the time.
    v.metadataEnd = dataStart;

    // FAT entries in use (free ones too near the used ones, where deleted chains lived).
    uint32_t lastUsed = 2;
    // Cluster numbers start at 2, so index c maps to the entry for cluster c; lastUsed ends as the
    // highest non-free entry.
    for (uint32_t c = 2; c < clusters + 2; ++c) {
        if (FatEntryAt(v.bytes, fatStart, static_cast<uint32_t>(fatBits), c) != 0) lastUsed = c;
    }
    // Up to 8 free entries past the last used one are included. Each field is 2 bytes for FAT12
    // and FAT16 (for FAT12 the pair that holds the entry) and 4 for FAT32, and it carries the FAT
    // width and the cluster for MutateField.
    for (uint32_t c = 2; c <= lastUsed + 8 && c < clusters + 2; ++c) {
        const uint64_t at = fatBits == 12 ? fatStart + c + c / 2 : fatStart + uint64_t{c} * (fatBits == 16 ? 2 : 4);
        v.fields.push_back({at, fatBits == 32 ? 4u : 2u, FieldKind::kFatEntry, static_cast<uint32_t>(fatBits), c});
    }

    // Directory entries: the fixed root of FAT12/16, and every cluster that starts with a "." entry or
    // is the FAT32 root, with the clusters its chain continues into.
    std::set<uint64_t> dirClusters;
    // The FAT32 root cluster comes from offset 44 of the boot sector.
    if (fatBits == 32) dirClusters.insert(LoadU32(b, 44));
    // Any cluster that starts with a "." name and the directory attribute bit counts as a folder's
    // first cluster, whether or not that folder is still live; c + 2 turns the data index into a
    // cluster number.
    for (uint64_t c = 0; c < clusters; ++c) {
        const uint64_t at = dataStart + c * clusterSize;
        if (std::equal(v.bytes.begin() + static_cast<ptrdiff_t>(at), v.bytes.begin() + static_cast<ptrdiff_t>(at + 11),
                       ".          ") &&
            (v.bytes[at + 11] & 0x10) != 0) {
            dirClusters.insert(c + 2);
        }
    }
    // Follows each chain for up to 64 steps. It stops at free or out-of-range values such as
    // end-of-chain markers, and at a cluster already collected, so cycles and chains shared by two
    // starts end.
    std::set<uint64_t> chained;
    for (uint64_t c : dirClusters) {
        for (int steps = 0; steps < 64 && c >= 2 && c < clusters + 2 && chained.insert(c).second; ++steps) {
            c = FatEntryAt(v.bytes, fatStart, static_cast<uint32_t>(fatBits), static_cast<uint32_t>(c));
        }
    }
    // Adds every whole 32-byte slot whose first byte is non-zero. Deleted entries, which keep a
    // non-zero first byte, are included; empty slots are not.
    const auto addSlots = [&](uint64_t start, uint64_t length) {
        for (uint64_t at = start; at + 32 <= start + length; at += 32) {
            if (v.bytes[at] != 0) v.fields.push_back({at, 32, FieldKind::kDirEntry, 0});
        }
    };
    if (fatBits != 32) addSlots(rootStart, uint64_t{rootEntries} * 32);
    for (uint64_t c : chained) {
        // Folder clusters let MutateField point a directory entry back at a folder and make a
        // cycle.
        v.folderClusters.push_back(static_cast<uint32_t>(c));
        addSlots(dataStart + (c - 2) * clusterSize, clusterSize);
        // Raised to the end of cluster c: cluster 2 ends at dataStart + clusterSize.
        v.metadataEnd = std::max(v.metadataEnd, dataStart + (c - 1) * clusterSize);
    }
    return v;
}

namespace {

// Adds the record header, attribute headers, run lists and file names of one FILE record.
void AddRecordFields(BaseVolume& v, uint64_t record, uint32_t recordSize) {
    // Header fields are 6 bytes at 0x20, 4 bytes from 0x18 to 0x2C, and 2 bytes below 0x18.
    const ByteSpan b(v.bytes);
    for (uint32_t offset : {4u, 6u, 0x10u, 0x12u, 0x14u, 0x16u, 0x18u, 0x1Cu, 0x20u, 0x2Cu}) {
        v.fields.push_back({record + offset, offset == 0x20 ? 6u : offset >= 0x18 ? 4u : 2u, FieldKind::kRecordHeader, 0});
    }
    // The walk starts at the first-attribute offset from the header. It ends at the 0xFFFFFFFF end
    // marker, at a length under 16, at an attribute that runs past the record, or after 32
    // attributes.
    uint32_t at = LoadU16(b, record + 0x14);
    for (int guard = 0; guard < 32 && at + 16 <= recordSize; ++guard) {
        const uint32_t type = LoadU32(b, record + at);
        const uint32_t length = LoadU32(b, record + at + 4);
        if (type == 0xFFFFFFFF || length < 16 || at + length > recordSize) break;
        const uint64_t attr = record + at;
        // Only offsets inside the attribute are added; offsets 8, 9 and 10 are single bytes and
        // the rest are 4 bytes.
        for (uint32_t offset : {0u, 4u, 8u, 9u, 10u, 0x10u, 0x14u, 0x18u, 0x20u, 0x28u, 0x30u, 0x38u}) {
            if (offset < length) v.fields.push_back({attr + offset, offset >= 0x10 ? 4u : offset >= 8 ? 1u : 4u,
                                                     FieldKind::kAttribute, 0});
        }
        // A non-zero byte 8 marks a non-resident attribute, and its run list runs from the offset
        // at 0x20 to the attribute's end.
        if (v.bytes[attr + 8] != 0 && length > 0x40) {
            const uint32_t runs = LoadU16(b, attr + 0x20);
            if (runs < length) v.fields.push_back({attr + runs, length - runs, FieldKind::kRunList, 0});
        } else if (type == 0x30 && length >= 0x18) {
            const uint32_t content = LoadU16(b, attr + 0x14);
            if (content + 0x42 <= length) v.fields.push_back({attr + content, length - content, FieldKind::kFileName, 0});
        }
        at += length;
    }
}

void AddNtfsFields(BaseVolume& v) {
    const ByteSpan b(v.bytes);
    // Sector size, cluster size, total sectors, MFT cluster, MFT mirror cluster, record size,
    // index size and the signature.
    AddBootFields(v, {{11, 2}, {13, 1}, {0x28, 8}, {0x30, 8}, {0x38, 8}, {0x40, 1}, {0x44, 1}, {510, 2}});
    v.fields.push_back({0, 512, FieldKind::kAnyByte, 0});
    // The backup boot sector is the volume's last sector.
    const uint64_t backup = LoadU64(b, 0x28) * LoadU16(b, 11);
    // Added only when the image holds a full 512 bytes at that offset.
    if (HasBytes(b, backup, 512)) v.fields.push_back({backup, 512, FieldKind::kAnyByte, 0});
    const uint64_t clusterBytes = uint64_t{LoadU16(b, 11)} * b[13];
    const int8_t perRecord = static_cast<int8_t>(b[0x40]);
    // A negative byte gives 2 to the power of its magnitude: -10 gives 1024 bytes. A positive byte
    // counts whole clusters.
    const uint32_t recordSize = perRecord < 0 ? 1u << static_cast<uint32_t>(-perRecord) : static_cast<uint32_t>(static_cast<uint64_t>(perRecord) * clusterBytes);
    const uint64_t mft = LoadU64(b, 0x30) * clusterBytes;
    // Scans at most 512 records and stops at the first one that would run past the image; slots
    // without the signature are skipped but do not stop the scan.
    for (uint32_t n = 0; n < 512; ++n) {
        const uint64_t record = mft + uint64_t{n} * recordSize;
        if (!HasBytes(b, record, recordSize)) break;
        if (LoadU32(b, record) != 0x454C4946) continue;  // "FILE"
        // Number and sequence (from 0x10) are kept so MutateField can forge parent references to
        // real records.
        v.records.emplace_back(n, LoadU16(b, record + 0x10));
        // User records carry the deleted files; give them more weight than the system records.
        AddRecordFields(v, record, recordSize);
        // Adding the same fields twice makes a uniform pick from v.fields land on them twice as
        // often.
        if (n >= 16) AddRecordFields(v, record, recordSize);
        // The whole record is also a kAnyByte field, long enough to be chosen for a
        // whole-structure wipe.
        v.fields.push_back({record, recordSize, FieldKind::kAnyByte, 0});
        v.metadataEnd = std::max(v.metadataEnd, record + recordSize);
    }
}

// The characters become bytes as they stand, with no terminator.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// A sectorBytes of 0 asks for the default sector size. The tool path needs the builder and mkntfs,
// and the label and bytes are set only after a successful unmount. A failure at any earlier step
// falls through with empty bytes.
BaseVolume BuildNtfsVolume(const fs::path& folder, uint32_t sectorBytes) {
    BaseVolume v;
    fs::create_directories(folder);
    if (NtfsImageBuilder::Unavailable().empty() && HaveTool("mkntfs")) {
        NtfsImageBuilder image(folder);
        std::string why;
        if (image.Format(8, sectorBytes == 0 ? 1024 : sectorBytes, why, sectorBytes) && image.Mount(why)) {
            image.WriteFile("Docs/small.txt", Bytes("a small resident file"));
            image.WriteFile("Docs/big.bin", PatternBytes(20000, 1));
            image.WriteFile("Docs/keep.txt", Bytes("live"));
            image.WriteFile("Gone/inner.bin", PatternBytes(9000, 2));
            image.WriteFile("Gone/Sub/deep.txt", PatternBytes(3000, 3));
            // Data is flushed before the removals, so the removed files leave deleted records and
            // used clusters in the unmounted image, while Docs/keep.txt stays live.
            Run("sync");
            fs::remove(image / "Docs/small.txt");
            fs::remove(image / "Docs/big.bin");
            fs::remove_all(image / "Gone");
            if (image.Unmount()) {
                v.label = sectorBytes == 0 ? "Ntfs" : "Ntfs" + std::to_string(sectorBytes);
                v.bytes = ReadFileBytes(image.ImagePath());
            }
        }
    }
    // Only the default sector size has a byte-built fallback; other sizes are skipped.
    if (v.bytes.empty() && sectorBytes != 0) {
        v.skipReason = "a volume of " + std::to_string(sectorBytes) + "-byte sectors needs mkntfs and ntfs-3g";
        return v;
    }
    if (v.bytes.empty()) {
        // No FUSE here: the byte-built volume has the same structures.
        SyntheticNtfs volume(8192, 2, 64);
        const uint32_t docs = volume.AddFolder(kRootRecord, u"Docs", true);
        const uint32_t gone = volume.AddFolder(kRootRecord, u"Gone", false);
        const uint32_t sub = volume.AddFolder(gone, u"Sub", false);
        volume.AddResidentFile(docs, u"small.txt", Bytes("a small resident file"), false);
        volume.AddFile(docs, u"big.bin", PatternBytes(20000, 1), false);
        volume.AddResidentFile(docs, u"keep.txt", Bytes("live"), true);
        volume.AddFile(gone, u"inner.bin", PatternBytes(9000, 2), false);
        volume.AddFile(sub, u"deep.txt", PatternBytes(3000, 3), false);
        v.label = "NtfsSynthetic";
        v.bytes = volume.Image();
    }
    // Fields are gathered the same way for both the tool-built and the byte-built image.
    AddNtfsFields(v);
    return v;
}

// Each volume starts on a multiple of 2048 sectors. With a 2048-sector first volume, secondStart =
// (2048 + 2048 + 2047) / 2048 × 2048 = 4096. The disk keeps 2048 spare sectors after the second
// volume.
BaseVolume BuildPartitionedDisk(const fs::path& folder, const BaseVolume& first, const BaseVolume& second,
                                bool gpt) {
    BaseVolume v;
    v.label = gpt ? "GptDisk" : "MbrDisk";
    if (!first.skipReason.empty() || !second.skipReason.empty() || first.bytes.empty() || second.bytes.empty()) {
        v.skipReason = "the volumes could not be built";
        return v;
    }
    const std::string sfdisk = ToolPath("sfdisk");
    if (sfdisk.empty()) {
        v.skipReason = "sfdisk is missing";
        return v;
    }
    fs::create_directories(folder);
    const uint64_t firstStart = 2048;
    // Rounded up to whole 512-byte sectors, so a partial last sector still gets its own.
    const uint64_t firstSectors = (first.bytes.size() + 511) / 512;
    const uint64_t secondStart = (firstStart + firstSectors + 2047) / 2048 * 2048;
    const uint64_t secondSectors = (second.bytes.size() + 511) / 512;
    const uint64_t totalSectors = secondStart + secondSectors + 2048;
    std::vector<uint8_t> disk(totalSectors * 512, 0);
    std::copy(first.bytes.begin(), first.bytes.end(), disk.begin() + static_cast<ptrdiff_t>(firstStart * 512));
    std::copy(second.bytes.begin(), second.bytes.end(), disk.begin() + static_cast<ptrdiff_t>(secondStart * 512));
    const fs::path image = folder / (v.label + ".img");
    WriteFileBytes(image, disk);
    // The partition type, a GUID for GPT or a one-byte type code for MBR, is given to both
    // partitions.
    const std::string type = gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "6";
    const std::string script = std::string("label: ") + (gpt ? "gpt" : "dos") + "\n" + std::to_string(firstStart) +
                               "," + std::to_string(firstSectors) + "," + type + "\n" + std::to_string(secondStart) +
                               "," + std::to_string(secondSectors) + "," + type + "\n";
    // Partitions are written into a plain file; the two options stop sfdisk from asking the kernel
    // to re-read a partition table.
    if (Run("printf '" + script + "' | " + sfdisk + " --no-reread --no-tell-kernel -q " + ShellQuote(image.string())) != 0) {
        v.skipReason = "sfdisk failed";
        return v;
    }
    // Read back so the image includes the table that sfdisk wrote around the copied volumes.
    v.bytes = ReadFileBytes(image);
    // Each of the four 16-byte MBR entries from 446 has a type byte at +4, a start sector at +8
    // and a sector count at +12.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t entry = 446 + 16 * i;
        v.fields.push_back({entry + 4, 1, FieldKind::kBootField, 0});
        v.fields.push_back({entry + 8, 4, FieldKind::kBootField, 0});
        v.fields.push_back({entry + 12, 4, FieldKind::kBootField, 0});
    }
    v.fields.push_back({510, 2, FieldKind::kBootField, 0});
    if (gpt) {
        // GPT header fields at sector 1: 4 bytes below 0x20 and from 0x50 on, and 8 bytes between.
        for (uint32_t offset : {0x0Cu, 0x10u, 0x20u, 0x28u, 0x30u, 0x48u, 0x50u, 0x54u}) {
            v.fields.push_back({512 + offset, offset >= 0x50 || offset < 0x20 ? 4u : 8u, FieldKind::kBootField, 0});
        }
        // The first two 128-byte partition entries: the 16-byte type GUID as any bytes, then the
        // first and last sector.
        for (uint32_t i = 0; i < 2; ++i) {
            v.fields.push_back({1024 + 128 * i, 16, FieldKind::kAnyByte, 0});
            v.fields.push_back({1024 + 128 * i + 32, 8, FieldKind::kBootField, 0});
            v.fields.push_back({1024 + 128 * i + 40, 8, FieldKind::kBootField, 0});
        }
    }
    // Only the boot fields of each volume are carried over, shifted by the partition's byte start;
    // their FAT, directory and record fields are not.
    for (const auto& [volume, start] : {std::pair{&first, firstStart}, std::pair{&second, secondStart}}) {
        for (const Field& field : volume->fields) {
            if (field.kind != FieldKind::kBootField) continue;
            Field moved = field;
            moved.offset += start * 512;
            v.fields.push_back(moved);
        }
    }
    // Truncation aimed at metadata falls inside the table area, the first volume, or the first
    // 4096 bytes of the second volume.
    v.metadataEnd = secondStart * 512 + 4096;
    return v;
}

// The seed is printed in decimal, then each patch's offset in hex and its bytes as two-digit hex
// pairs, so a 2-byte patch of 0x00, 0x0F at 510 reads "@0x1fe=000f". Decimal output is restored
// before the next patch.
std::string Mutant::Describe() const {
    std::ostringstream out;
    out << "seed " << seed << ":";
    for (const Patch& p : patches) {
        out << " @0x" << std::hex << p.offset << "=";
        for (uint8_t byte : p.bytes) out << (byte < 16 ? "0" : "") << int{byte};
        out << std::dec;
    }
    // UINT64_MAX marks both truncateTo and cutAfterScan as unused.
    if (truncateTo != UINT64_MAX) out << " truncate " << truncateTo;
    if (cutAfterScan != UINT64_MAX) out << " cut after scan " << cutAfterScan;
    return out.str();
}

namespace {

// Least significant byte first, keeping only length bytes: 0x1234 with length 2 gives 34 12, and
// higher bytes of a wider value are dropped.
std::vector<uint8_t> LittleEndian(uint64_t value, uint32_t length) {
    std::vector<uint8_t> out(length);
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// Each choice has a one-in-ten chance. all is the field's full range, so a 2-byte field has all =
// 0xFFFF and all / 2 + 1 = 0x8000. current - 1 wraps when current is 0, and the +1, −1 and ×2
// choices are cut back to the field width only by LittleEndian.
uint64_t InterestingValue(std::mt19937& rng, uint32_t length, uint64_t current) {
    const uint64_t all = length >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * length)) - 1;
    switch (rng() % 10) {
        case 0: return 0;
        case 1: return all;
        case 2: return 1;
        case 3: return all / 2 + 1;
        case 4: return current + 1;
        case 5: return current - 1;
        case 6: return current * 2;
        case 7: return current ^ (uint64_t{1} << (rng() % (8 * length)));
        case 8: return rng() % 64;
        default: return (uint64_t{rng()} << 32 | rng()) & all;
    }
}

// Returns the main patch and appends any companion patches to extra. The caller stores the
// companions after it, so where they overlap the companions win when ApplyMutant writes them in
// order.
Patch MutateField(const BaseVolume& base, const Field& field, std::mt19937& rng, std::vector<Patch>& extra) {
    const ByteSpan b(base.bytes);
    Patch patch;
    patch.offset = field.offset;
    switch (field.kind) {
        case FieldKind::kFatEntry: {
            // Entry values that break chains: free, end of chain, bad, self, back to cluster 2, huge.
            const uint64_t cluster = field.cluster;
            // For FAT12 these two bytes hold this entry plus half of its neighbour.
            const uint64_t current = field.length == 4 ? LoadU32(b, field.offset) : LoadU16(b, field.offset);
            const uint64_t values[] = {0, 0x0FFFFFFF, 0x0FFFFFF7, 2, 3, current + 1, current - 1, 0xFFFFFFFF, 0x00FFFFF0,
                                       cluster, static_cast<uint64_t>(rng())};
            uint64_t value = values[rng() % std::size(values)];
            // A FAT12 entry shares a byte with its neighbour: shift it into its half of the pair.
            if (field.fatBits == 12) value = (cluster & 1) != 0 ? (current & 0xF) | (value << 4) : (current & 0xF000) | (value & 0xFFF);
            // FAT12 and FAT16 fields are 2 bytes, so any higher bits are dropped.
            if (field.length == 2) value &= 0xFFFF;
            patch.bytes = LittleEndian(value, field.length);
            break;
        }
        case FieldKind::kDirEntry: {
            // One field of the entry: first name byte, attributes, first cluster high/low, size, or any byte.
            static constexpr std::pair<uint32_t, uint32_t> kParts[] = {{0, 1}, {11, 1}, {20, 2}, {26, 2}, {28, 4},
                                                                       {13, 1}, {1, 1}};
            // One time in eight the whole 11-byte name is replaced.
            if (rng() % 8 == 0) {
                // Names that must never become a path of their own: dot names and separators.
                static constexpr const char* kNames[] = {"..         ", ".          ", "/ETC    PAS", "A\\B     TXT",
                                                         "..      TXT"};
                const char* name = kNames[rng() % std::size(kNames)];
                patch.bytes.assign(name, name + 11);
                // Both companion patches come after the name, so a deleted marker overwrites the
                // name's first byte and the directory bit overwrites the attribute byte.
                if (rng() % 2 == 0) extra.push_back({field.offset, {0xE5}});
                if (rng() % 2 == 0) extra.push_back({field.offset + 11, {0x10}});
                return patch;
            }
            const auto [offset, length] = kParts[rng() % std::size(kParts)];
            // The high half of the cluster number is at 20 and the low half at 26, and both are
            // written so the entry names a real folder cluster.
            if ((offset == 20 || offset == 26) && !base.folderClusters.empty() && rng() % 2 == 0) {
                // Point the entry at a folder cluster (its own, its parent's, a sibling's): a cycle.
                const uint32_t cluster = base.folderClusters[rng() % base.folderClusters.size()];
                extra.push_back({field.offset + 20, LittleEndian(cluster >> 16, 2)});
                patch.offset = field.offset + 26;
                patch.bytes = LittleEndian(cluster & 0xFFFF, 2);
                if (rng() % 2 == 0) extra.push_back({field.offset + 11, {0x10}});
                return patch;
            }
            patch.offset = field.offset + offset;
            const uint64_t current = length == 1 ? b[patch.offset] : length == 2 ? LoadU16(b, patch.offset) : LoadU32(b, patch.offset);
            uint64_t value = InterestingValue(rng, length, current);
            // Half the time the first name byte instead takes a special value, such as the deleted
            // marker 0xE5 or the end-of-directory 0.
            if (offset == 0 && rng() % 2 == 0) value = std::array<uint8_t, 5>{0xE5, 0x00, '.', 0x05, '/'}[rng() % 5];
            // Half the time the attribute instead takes a known flag set, such as long-name 0x0F,
            // directory 0x10 or volume label 0x08.
            if (offset == 11 && rng() % 2 == 0) value = std::array<uint8_t, 4>{0x0F, 0x10, 0x08, 0x3F}[rng() % 4];
            patch.bytes = LittleEndian(value, length);
            break;
        }
        case FieldKind::kFileName:
            // Writes the length in UTF-16 units, sets the next byte to 3, then writes the units as
            // little-endian 16-bit values.
            if (rng() % 4 == 0 && field.length >= 0x46) {
                // Name length (0x40) and units (0x42): "..", ".", "/", "\\".
                static constexpr std::pair<uint8_t, const char*> kNames[] = {{2, ".."}, {1, "."}, {1, "/"}, {1, "\\"},
                                                                            {3, "../"}};
                const auto [units, text] = kNames[rng() % std::size(kNames)];
                patch.offset = field.offset + 0x40;
                patch.bytes = {units, 3};
                for (uint8_t i = 0; i < units; ++i) {
                    patch.bytes.push_back(static_cast<uint8_t>(text[i]));
                    patch.bytes.push_back(0);
                }
                return patch;
            }
            if (!base.records.empty() && rng() % 2 == 0) {
                // Parent reference (offset 0, 6 bytes record number, 2 bytes sequence) to any record.
                const auto [number, sequence] = base.records[rng() % base.records.size()];
                // Record number in the low 48 bits and sequence in the top 16: record 5 with
                // sequence 5 gives 0x0005000000000005.
                patch.bytes = LittleEndian(uint64_t{number} | uint64_t{sequence} << 48, 8);
                return patch;
            }
            // Otherwise a file name gets the same random byte run as the raw kinds.
            [[fallthrough]];
        case FieldKind::kRunList:
        case FieldKind::kAnyByte: {
            // Starts at a random offset and writes 1 to 4 bytes, cut at the field's end: a 2-byte
            // field starting at 1 gets one byte. Each byte is 0xFF a third of the time, and
            // otherwise 0 or random with equal chance.
            const uint32_t at = static_cast<uint32_t>(rng() % field.length);
            const uint32_t length = std::min<uint32_t>(1 + static_cast<uint32_t>(rng() % 4), field.length - at);
            patch.offset = field.offset + at;
            for (uint32_t i = 0; i < length; ++i) {
                patch.bytes.push_back(rng() % 3 == 0 ? uint8_t{0xFF} : rng() % 2 == 0 ? uint8_t{0} : static_cast<uint8_t>(rng()));
            }
            break;
        }
        // Boot, record-header and attribute fields: the current little-endian value is read and
        // replaced through InterestingValue.
        default: {
            uint64_t current = 0;
            for (uint32_t i = 0; i < field.length; ++i) current |= uint64_t{base.bytes[field.offset + i]} << (8 * i);
            patch.bytes = LittleEndian(InterestingValue(rng, field.length, current), field.length);
            break;
        }
    }
    return patch;
}

}  // namespace

// Deterministic per seed: the same base and seed always give the same mutant, which Describe can
// reproduce. A roll of 0 truncates, a roll of 1 cuts after the scan, and a roll above 1 always
// patches. Rolls 0 and 1 also patch half the time.
Mutant MakeMutant(const BaseVolume& base, uint32_t seed) {
    Mutant m;
    m.seed = seed;
    std::mt19937 rng(static_cast<uint32_t>(seed * 2654435761u + 17u));
    const uint32_t roll = static_cast<uint32_t>(rng() % 10);
    if (roll == 0) {
        // Truncated: mostly inside the metadata, sometimes anywhere.
        const uint64_t limit = rng() % 2 == 0 ? std::max<uint64_t>(base.metadataEnd, 1) : base.bytes.size();
        m.truncateTo = rng() % limit;
        if (rng() % 3 == 0) m.truncateTo = m.truncateTo / 512 * 512;
    }
    // A cut offset on a sector boundary below the image size, applied only later by ExerciseImage,
    // after the scan.
    if (roll == 1) m.cutAfterScan = uint64_t{rng()} % base.bytes.size() / 512 * 512;
    if (roll > 1 || rng() % 2 == 0) {
        // Usually 1 to 4 patched fields, and 1 to 12 when the inner roll hits one time in four.
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? 12 : 4));
        for (uint32_t i = 0; i < count && !base.fields.empty(); ++i) {
            std::vector<Patch> extra;
            const Field& field = base.fields[rng() % base.fields.size()];
            // Structures of at least 32 bytes are wiped whole one time in twelve, instead of
            // getting a field mutation.
            if (field.length >= 32 && rng() % 12 == 0) {
                // The whole structure gone: zeros, noise, or a copy of another one of its kind.
                Patch wipe{field.offset, std::vector<uint8_t>(field.length, 0)};
                const uint32_t how = static_cast<uint32_t>(rng() % 3);
                if (how == 1) {
                    for (uint8_t& byte : wipe.bytes) byte = static_cast<uint8_t>(rng());
                } else if (how == 2) {
                    const Field& other = base.fields[rng() % base.fields.size()];
                    // A copy is made only from a field of equal length; otherwise the wipe stays
                    // zeros.
                    if (other.length == field.length) {
                        std::copy_n(base.bytes.begin() + static_cast<ptrdiff_t>(other.offset), field.length,
                                    wipe.bytes.begin());
                    }
                }
                m.patches.push_back(std::move(wipe));
                continue;
            }
            m.patches.push_back(MutateField(base, field, rng, extra));
            m.patches.insert(m.patches.end(), extra.begin(), extra.end());
        }
    }
    return m;
}

// Patches are written in order, so a later one overwrites an earlier one, and bytes past the image
// are dropped. Truncation comes last; cutAfterScan is not applied here.
std::vector<uint8_t> ApplyMutant(const BaseVolume& base, const Mutant& mutant) {
    std::vector<uint8_t> bytes = base.bytes;
    for (const Patch& p : mutant.patches) {
        for (size_t i = 0; i < p.bytes.size() && p.offset + i < bytes.size(); ++i) bytes[p.offset + i] = p.bytes[i];
    }
    if (mutant.truncateTo < bytes.size()) bytes.resize(mutant.truncateTo);
    return bytes;
}

// The thread starts at construction and sleeps until the first Arm.
Watchdog::Watchdog() : m_thread([this] { Loop(); }) {}

// Setting the flag under the lock before notifying makes sure Loop sees it and returns, so join
// does not block.
Watchdog::~Watchdog() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// The notification wakes Loop so it waits on the new deadline instead of an old one.
void Watchdog::Arm(const std::string& what, std::chrono::seconds budget) {
    {
        std::lock_guard lock(m_mutex);
        m_what = what;
        m_deadline = std::chrono::steady_clock::now() + budget;
        m_armed = true;
    }
    m_wake.notify_all();
}

// No notification is needed: Loop wakes at the old deadline, finds nothing armed, and goes back to
// waiting.
void Watchdog::Disarm() {
    std::lock_guard lock(m_mutex);
    m_armed = false;
}

// A timeout ends the process only if the same arm is still active. A re-Arm changes the deadline,
// and a Disarm or a spurious wake just restarts the wait. _Exit ends the process without running
// destructors, since a hung engine call cannot be unwound.
void Watchdog::Loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (!m_armed) {
            m_wake.wait(lock);
            continue;
        }
        const auto deadline = m_deadline;
        if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_armed && m_deadline == deadline) {
            std::fprintf(stderr, "\nHUNG: %s did not return within its budget\n", m_what.c_str());
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
}

namespace {

struct Walked {
    FoundItem item;
    // This is the depth passed back to ListFolder and CountFiles for the item's own children.
    int depth;  // depth of the folder that lists it
};

std::u16string Wide(const fs::path& path) { return Utf8ToUtf16(path.string()); }

// The name check catches siblings such as a "dest2" folder next to dest, which the prefix test
// below would let through. Folders that do not exist are ignored through the error code.
void CheckTreeUnder(const fs::path& root, const fs::path& dest, std::vector<std::string>& faults) {
    // Only "home" (the work folder) and the path down to the destination may exist under the root.
    const std::map<fs::path, std::set<std::string>> allowed = {
        {root, {"home", "a"}}, {root / "a", {"b"}}, {root / "a" / "b", {"dest"}}};
    for (const auto& [folder, names] : allowed) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!names.count(name)) faults.push_back("created outside the destination: " + entry.path().string());
        }
    }
    std::error_code ec;
    // If dest cannot be canonicalised, the error code stops the loop before it starts.
    const fs::path canonicalDest = fs::canonical(dest, ec);
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) faults.push_back("symbolic link made: " + it->path().string());
        const fs::path real = fs::weakly_canonical(it->path(), ec);
        const std::string text = real.string();
        if (text.rfind(canonicalDest.string(), 0) != 0) faults.push_back("escaped the destination: " + text);
    }
}

}  // namespace

// Scans once, then shrinks the image file if a cut is set, so the later listing and recovery read
// a shorter file than was scanned. An image that no engine accepts yields no faults.
std::vector<std::string> ExerciseImage(const fs::path& image, const fs::path& workRoot, size_t* itemCount,
                                       uint64_t cutAfterScan) {
    std::vector<std::string> faults;
    fs::create_directories(workRoot / "home");
    const fs::path dest = workRoot / "a" / "b" / "dest";
    fs::create_directories(dest);
    ScopedEnv home("XDG_DATA_HOME", (workRoot / "home").string());

    auto engine = CreateEngineForImage(Wide(image).c_str(), 9, 0);
    if (engine) {
        engine->Scan(nullptr);
        engine->GetItemCount();
    }
    std::error_code cutError;
    if (cutAfterScan != UINT64_MAX) fs::resize_file(image, cutAfterScan, cutError);
    if (!engine) return faults;
    return ExerciseEngine(*engine, workRoot, itemCount);
}

std::vector<std::string> ExerciseEngine(IFileRecoveryParse& scanned, const fs::path& workRoot, size_t* itemCount) {
    std::vector<std::string> faults;
    IFileRecoveryParse* engine = &scanned;
    const fs::path dest = workRoot / "a" / "b" / "dest";
    fs::create_directories(dest);

    // Root first, then every folder it leads to, as the user interface expands them.
    std::vector<Walked> items;
    // Breadth first: each folder's children are listed one level deeper than the folder.
    std::deque<Walked> pending;
    std::set<std::pair<int, int32_t>> seen;
    size_t listings = 0;
    {
        // The root is listed at depth 0 and its folders are queued at depth 1.
        std::vector<FoundItem> children;
        engine->ListFolder(nullptr, 0, children);
        ++listings;
        for (const FoundItem& child : children) {
            items.push_back({child, 0});
            if (child.isFolder != 0) pending.push_back({child, 1});
        }
    }
    // Folders still queued after kMaxListings listings are never listed.
    while (!pending.empty() && listings < kMaxListings) {
        const Walked folder = pending.front();
        pending.pop_front();
        // A folder is listed once per depth. A self-referencing folder is relisted at depths 1 to
        // 256 and then dropped.
        if (folder.depth > kMaxDepth || !seen.insert({folder.depth, folder.item.identifier}).second) continue;
        std::vector<FoundItem> children;
        engine->ListFolder(&folder.item, folder.depth, children);
        ++listings;
        int count = 0;
        // The count is requested for effect only and is never checked.
        engine->CountFiles(&folder.item, folder.depth, count);
        for (const FoundItem& child : children) {
            items.push_back({child, folder.depth});
            if (child.isFolder != 0) pending.push_back({child, folder.depth + 1});
        }
    }
    int total = 0;
    engine->CountFiles(nullptr, 0, total);
    // The count includes items listed more than once through cycles.
    if (itemCount != nullptr) *itemCount = items.size();

    std::vector<FoundItem> hits;
    // Both searches run only to prove they return; the second pattern list ends with an empty
    // alternative.
    engine->Search(u"*", hits);
    hits.clear();
    engine->Search(u"*.txt|*.JPG|", hits);

    std::vector<char16_t> pathBuffer(kPathCapacity + 16, kCanary);
    std::vector<uint8_t> preview(kPreviewBytes);
    std::vector<char16_t> previewPath(kPreviewPathCapacity + 16, kCanary);
    const size_t limit = std::min(items.size(), kMaxItemsExercised);
    for (size_t i = 0; i < limit; ++i) {
        const FoundItem& item = items[i].item;
        // The small capacity of 5 forces truncation of almost any path.
        for (int capacity : {kPathCapacity, 5}) {
            std::fill(pathBuffer.begin(), pathBuffer.end(), kCanary);
            engine->GetItemPath(&item, pathBuffer.data(), capacity);
            // Only units from the capacity onward are checked; units inside it may hold anything.
            if (!std::all_of(pathBuffer.begin() + capacity, pathBuffer.end(), [](char16_t c) { return c == kCanary; })) {
                faults.push_back("GetItemPath wrote past its capacity " + std::to_string(capacity));
            }
        }
        if (item.isFolder != 0) {
            const fs::path target = dest / ("d" + std::to_string(i));
            const std::u16string wide = Wide(target);
            // Folders are recovered but not size-checked; only the final tree check covers them.
            engine->Recover(&item, wide.c_str(), SeparatorCount(wide) - 1);
            continue;
        }
        const fs::path target = dest / ("f" + std::to_string(i));
        engine->Recover(&item, Wide(target).c_str(), 0);
        std::error_code ec;
        if (fs::is_regular_file(target, ec)) {
            const uint64_t size = fs::file_size(target, ec);
            // Each recovered file is checked against its item's size and then removed, so later
            // items start from an empty dest.
            if (!ec && size > item.size) {
                faults.push_back("recovered " + std::to_string(size) + " bytes of an item of " +
                                 std::to_string(item.size) + ": " + std::string(item.Name()));
            }
            fs::remove(target, ec);
        }
        std::fill(previewPath.begin(), previewPath.end(), kCanary);
        // In: the buffer size; out: the bytes reported, which must not exceed it.
        int byteCount = kPreviewBytes;
        engine->ExtractPreview(&item, previewPath.data(), preview.data(), byteCount, nullptr, nullptr);
        if (byteCount > kPreviewBytes) faults.push_back("preview reported more bytes than its buffer");
        if (!std::all_of(previewPath.begin() + kPreviewPathCapacity, previewPath.end(),
                         [](char16_t c) { return c == kCanary; })) {
            faults.push_back("preview path written past its capacity");
        }
    }
    // The deep scan walks free space extent by extent: each must lie at or after the offset asked for,
    // so that the walk ends.
    if (engine->LoadAllocationBitmap() == 0) {
        // Walks extents from offset 0 while the bitmap loads with 0. A zero length ends the walk;
        // an extent behind the asked offset or one that overflows is a fault. A walk that reaches
        // 2,000,000 extents is reported as never ending.
        uint64_t offset = 0;
        int guard = 0;
        for (; guard < 2000000; ++guard) {
            const uint64_t asked = offset;
            uint64_t length = 0;
            engine->NextFreeExtent(offset, length);
            if (length == 0) break;
            if (offset < asked) {
                faults.push_back("NextFreeExtent went back from " + std::to_string(asked) + " to " + std::to_string(offset));
                break;
            }
            if (offset > UINT64_MAX - length) {
                faults.push_back("NextFreeExtent extent wraps around");
                break;
            }
            offset += length;
        }
        if (guard == 2000000) faults.push_back("NextFreeExtent never ends");
    }
    // Checked last, after every recovery has run.
    CheckTreeUnder(workRoot, dest, faults);
    return faults;
}

// Reads the count as a decimal number; an unset or empty variable gives the fallback, and text
// with no leading digits gives 0.
uint32_t MutantCount(uint32_t fallback) {
    const char* text = std::getenv("QUILLMOOR_MUTANTS");
    if (text == nullptr || *text == '\0') return fallback;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace qm::test
