/*
 * Keeps a counter of numbered scan folders and a list of deep-scan checkpoints in a "config" file
 * under a base folder; Load reads it at construction, and Save rewrites it whole. A new scan takes
 * a folder through BeginScanFolder, which raises the counter and clears whatever checkpoint and
 * folder sat at that number. While a checkpoint is matched, GetScanFolder returns that
 * checkpoint's folder instead. FindCheckpointForDisk and FindCheckpointForImage match a region by
 * its volume's free bytes or an image by its write time; a mismatch drops the checkpoint and
 * deletes its folder. GetScanLogRegistry shares one registry per base folder.
 */
#include "model/scan_log_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "model/found_item_store.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "storage/sector_reader.h"

namespace qm {

namespace {

// Layout of "config": an 8-byte counter, then whole DeepScanCheckpoint records back to back.
constexpr size_t kCounterBytes = 8;
constexpr const char* kConfigName = "config";
constexpr const char* kConfigTmpName = "config.tmp";

// Only A to Z are folded, so non-ASCII letters that differ only in case still compare unequal.
char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

std::u16string_view FolderOf(const DeepScanCheckpoint& checkpoint) {
    return FieldText(checkpoint.folderPath, kCheckpointPathChars);
}

std::u16string_view ImageOf(const DeepScanCheckpoint& checkpoint) {
    return FieldText(checkpoint.imagePath, kCheckpointPathChars);
}

// A disk checkpoint is one with an empty image path, and its region must agree in disk, first
// sector and sector count.
bool SameDiskRegion(const DeepScanCheckpoint& checkpoint, int diskNumber, uint64_t firstSector,
                    uint64_t sectorCount) {
    return ImageOf(checkpoint).empty() && checkpoint.diskNumber == diskNumber &&
           checkpoint.firstSector == firstSector && checkpoint.sectorCount == sectorCount;
}

// Makes a rename inside the folder durable.
void SyncFolder(const std::filesystem::path& folder) {
    // A folder that cannot be opened is skipped silently: the rename has already happened, and
    // only its durability is lost.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Strips trailing slashes, so "/w/7/" becomes "/w/7" and filename() yields "7" rather than an
// empty leaf; the size check keeps a lone "/".
std::filesystem::path WithoutTrailingSeparator(std::u16string_view folder) {
    std::string text = Utf16ToUtf8(folder);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

int FileWriteTime(std::u16string_view path, uint64_t& fileTime) {
    // Zeroed first, so a failed stat leaves 0.
    fileTime = 0;
    struct stat st {};
    if (stat(Utf16ToUtf8(path).c_str(), &st) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    fileTime = FileTimeFromTimespec(st.st_mtim);
    return kErrorSuccess;
}

ScanLogRegistry::ScanLogRegistry() : ScanLogRegistry(ScanLogFolder()) {}

ScanLogRegistry::ScanLogRegistry(std::filesystem::path baseFolder) : m_baseFolder(std::move(baseFolder)) {
    Load();
}

std::filesystem::path ScanLogRegistry::ConfigPath() const {
    return m_baseFolder / kConfigName;
}

// State is reset before reading, so a missing, unreadable or short file leaves counter 0 and no
// checkpoints.
void ScanLogRegistry::Load() {
    m_checkpoints.clear();
    m_counter = 0;
    ClearMatch();

    const std::filesystem::path config = ConfigPath();
    const std::filesystem::path tmp = m_baseFolder / kConfigTmpName;
    std::error_code ec;
    // A crash after "config.tmp" was written but before it replaced "config" leaves it alone.
    if (!std::filesystem::exists(config, ec) && std::filesystem::is_regular_file(tmp, ec)) {
        std::filesystem::rename(tmp, config, ec);
    }

    UniqueFd file;
    if (OpenReadOnly(config.string(), file) != kErrorSuccess) return;
    struct stat st {};
    if (fstat(file.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kCounterBytes)) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // The result of ReadAt is not checked; only `got` decides what is used.
    ReadAt(file.Get(), bytes.data(), bytes.size(), 0, got);
    if (got < kCounterBytes) return;
    bytes.resize(got);
    m_counter = LoadU64(bytes, 0);
    // A partial trailing record is dropped: 8 bytes plus 2.5 records' worth gives 2 entries.
    const size_t entries = (got - kCounterBytes) / sizeof(DeepScanCheckpoint);
    m_checkpoints.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
        std::memcpy(&m_checkpoints[i], bytes.data() + kCounterBytes + i * sizeof(DeepScanCheckpoint),
                    sizeof(DeepScanCheckpoint));
        // Paths are read as zero-terminated texts whatever the file holds.
        m_checkpoints[i].imagePath[kCheckpointPathChars - 1] = u'\0';
        m_checkpoints[i].folderPath[kCheckpointPathChars - 1] = u'\0';
    }
}

int ScanLogRegistry::Save() {
    const int created = CreateFolderTree(m_baseFolder);
    // An existing base folder is fine; any other failure aborts before "config" is touched.
    if (created != kErrorSuccess && created != kErrorAlreadyExists) return created;

    // "config" is replaced in one rename of a file already on disk, so a crash leaves either the old
    // or the new content, never neither.
    const std::filesystem::path tmp = m_baseFolder / kConfigTmpName;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    UniqueFd file(fd);
    uint8_t counter[kCounterBytes];
    std::memcpy(counter, &m_counter, sizeof(counter));
    int err = WriteAll(file.Get(), counter, sizeof(counter));
    if (err == kErrorSuccess && !m_checkpoints.empty()) {
        err = WriteAll(file.Get(), m_checkpoints.data(), m_checkpoints.size() * sizeof(DeepScanCheckpoint));
    }
    // The data is synced before the rename, so the renamed file never exposes unwritten content.
    if (err == kErrorSuccess && fsync(file.Get()) != 0) err = Win32FromErrno(errno, ErrnoContext::kWrite);
    if (close(file.Release()) != 0 && err == kErrorSuccess) err = Win32FromErrno(errno, ErrnoContext::kWrite);
    // On any write failure the temporary file is removed and "config" keeps its old content.
    if (err != kErrorSuccess) {
        unlink(tmp.c_str());
        return err;
    }
    // If this rename fails, "config.tmp" stays behind, and Load only adopts it when "config" is
    // missing.
    if (rename(tmp.c_str(), ConfigPath().c_str()) != 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    SyncFolder(m_baseFolder);
    return kErrorSuccess;
}

std::u16string ScanLogRegistry::FolderPathFor(uint64_t number) const {
    // Base "/w" with number 7 gives "/w/7/"; the trailing slash is why RemoveCheckpoint and
    // FindLog strip separators.
    return Utf8ToUtf16(m_baseFolder.string()) + u"/" + Utf8ToUtf16(std::to_string(number)) + u"/";
}

std::u16string ScanLogRegistry::GetScanFolder() const {
    return m_matched ? m_matchedFolder : FolderPathFor(m_counter);
}

// Any checkpoint and folder left under the new number are removed so the scan starts empty. The
// raised counter reaches disk only at the next Save.
void ScanLogRegistry::BeginScanFolder() {
    ++m_counter;
    ClearMatch();
    RemoveCheckpoint(FolderPathFor(m_counter));
}

void ScanLogRegistry::ReleaseScanFolder() {
    // Floored at 0; the folder of the released number is not removed here.
    if (m_counter > 0) --m_counter;
}

bool ScanLogRegistry::IsDeletableScanFolder(const std::filesystem::path& folder) const {
    // lexically_normal resolves ".." first, so "/w/7/../x" becomes "/w/x" and fails the
    // digits-only leaf test, while "/w/7" passes when the base is "/w".
    const std::filesystem::path normal = folder.lexically_normal();
    const std::string leaf = normal.filename().string();
    if (leaf.empty() || !std::all_of(leaf.begin(), leaf.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return normal.parent_path() == m_baseFolder.lexically_normal();
}

void ScanLogRegistry::RemoveCheckpoint(std::u16string_view folderPath) {
    const std::u16string folder(folderPath);
    // Folder paths compare with ASCII case folding, and only the first matching checkpoint is
    // erased.
    const auto it =
        std::find_if(m_checkpoints.begin(), m_checkpoints.end(),
                     [&](const DeepScanCheckpoint& c) { return EqualIgnoringCase(FolderOf(c), folder); });
    if (it != m_checkpoints.end()) m_checkpoints.erase(it);

    // Only a numbered scan folder of this base folder is ever deleted, whatever a damaged "config"
    // names.
    const std::filesystem::path path = WithoutTrailingSeparator(folder);
    if (!IsDeletableScanFolder(path)) return;
    std::error_code ec;
    // symlink_status does not follow links, so a symlink named like a scan folder is not a
    // directory here and is left alone.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        std::filesystem::remove_all(path, ec);
    }
}

void ScanLogRegistry::Match(const DeepScanCheckpoint& checkpoint, DeepScanCheckpoint& out) {
    m_matched = true;
    m_matchedFolder = std::u16string(FolderOf(checkpoint));
    std::memcpy(&out, &checkpoint, sizeof(DeepScanCheckpoint));
}

void ScanLogRegistry::ClearMatch() {
    m_matched = false;
    m_matchedFolder.clear();
}

bool ScanLogRegistry::FindCheckpointForDisk(uint16_t /*volumeTag*/, int diskNumber, uint64_t firstSector,
                                            uint64_t sectorCount, DeepScanCheckpoint& out) {
    // When the free bytes cannot be read, 0 is compared against the saved value.
    uint64_t freeBytes = 0;
    if (GetVolumeFreeBytes(diskNumber, firstSector, freeBytes) != kErrorSuccess) freeBytes = 0;
    // Only the first checkpoint for the region is examined; a match needs the free byte count
    // saved with it to equal the current one.
    for (const DeepScanCheckpoint& checkpoint : m_checkpoints) {
        if (!SameDiskRegion(checkpoint, diskNumber, firstSector, sectorCount)) continue;
        if (checkpoint.freeBytes == freeBytes) {
            Match(checkpoint, out);
            return true;
        }
        // The folder text is copied before RemoveCheckpoint, because erasing the checkpoint
        // invalidates the view into it.
        const std::u16string stale(FolderOf(checkpoint));
        ClearMatch();
        RemoveCheckpoint(stale);
        return false;
    }
    ClearMatch();
    return false;
}

bool ScanLogRegistry::FindCheckpointForImage(std::u16string_view imagePath, DeepScanCheckpoint& out) {
    ClearMatch();
    if (imagePath.empty()) return false;
    // An image that cannot be read now (its drive unplugged) keeps its checkpoint for later.
    uint64_t writeTime = 0;
    // The image path must be readable now; unlike folder paths, it is compared case-sensitively.
    if (FileWriteTime(imagePath, writeTime) != kErrorSuccess) return false;
    for (const DeepScanCheckpoint& checkpoint : m_checkpoints) {
        if (ImageOf(checkpoint) != imagePath) continue;
        if (checkpoint.imageWriteTime == writeTime) {
            Match(checkpoint, out);
            return true;
        }
        const std::u16string stale(FolderOf(checkpoint));
        RemoveCheckpoint(stale);
        return false;
    }
    return false;
}

int ScanLogRegistry::SaveCheckpoint(uint16_t /*volumeTag*/, int diskNumber, uint64_t firstSector,
                                    uint64_t sectorCount, const ScanResumePoint& resume,
                                    std::u16string_view folderPath, std::u16string_view imagePath) {
    // Each path must leave room for its terminator in the fixed field; an empty folder is invalid,
    // and an over-long one is reported as too long.
    if (folderPath.empty() || folderPath.size() >= kCheckpointPathChars ||
        imagePath.size() >= kCheckpointPathChars)
        return folderPath.empty() ? kErrorInvalidParameter : kErrorFilenameTooLong;

    uint64_t freeBytes = 0;
    uint64_t writeTime = 0;
    // A disk region records free bytes and an image records its write time; the other value stays
    // 0.
    if (imagePath.empty()) {
        if (GetVolumeFreeBytes(diskNumber, firstSector, freeBytes) != kErrorSuccess) freeBytes = 0;
    } else if (int err = FileWriteTime(imagePath, writeTime); err != kErrorSuccess) {
        return err;
    }

    // The region's checkpoint is found by region alone: when the scanned volume holds the work folder,
    // its free space changed while the scan wrote its logs, and the checkpoint must be replaced, not
    // treated as stale (which would delete the folder being saved).
    auto it = std::find_if(m_checkpoints.begin(), m_checkpoints.end(), [&](const DeepScanCheckpoint& c) {
        return imagePath.empty() ? SameDiskRegion(c, diskNumber, firstSector, sectorCount)
                                 : ImageOf(c) == imagePath;
    });
    if (it == m_checkpoints.end()) {
        m_checkpoints.push_back(DeepScanCheckpoint{});
        it = std::prev(m_checkpoints.end());
    }
    DeepScanCheckpoint& checkpoint = *it;
    checkpoint.diskNumber = diskNumber;
    checkpoint.reserved = 0;
    checkpoint.firstSector = firstSector;
    checkpoint.sectorCount = sectorCount;
    checkpoint.extentOffset = resume.extentOffset;
    checkpoint.extentLength = resume.extentLength;
    checkpoint.extentPosition = resume.extentPosition;
    checkpoint.sectorsDone = resume.sectorsDone;
    checkpoint.itemsFound = resume.itemsFound;
    checkpoint.freeBytes = freeBytes;
    checkpoint.imageWriteTime = writeTime;
    // Both fields are cleared first, so a shorter path leaves no tail of the old one.
    std::fill(std::begin(checkpoint.imagePath), std::end(checkpoint.imagePath), u'\0');
    std::fill(std::begin(checkpoint.folderPath), std::end(checkpoint.folderPath), u'\0');
    CopyToField(imagePath, checkpoint.imagePath, kCheckpointPathChars);
    CopyToField(folderPath, checkpoint.folderPath, kCheckpointPathChars);
    // Every checkpoint update rewrites the whole "config" file, including the current counter.
    return Save();
}

int ScanLogRegistry::FindLog(std::u16string_view scanFolder, std::string_view prefix,
                             std::u16string& fileName) {
    fileName.clear();
    const std::filesystem::path folder = WithoutTrailingSeparator(scanFolder);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        const int err = Win32FromErrno(ec.value(), ErrnoContext::kFolder);
        // A missing scan folder is reported as path-not-found rather than file-not-found.
        return err == kErrorFileNotFound ? kErrorPathNotFound : err;
    }
    // Directory order means nothing on Linux: the first name in byte order is taken, and the relation
    // and folder-name files (which carry the same prefix) are never taken for a record file.
    std::string best;
    bool found = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // The prefix may occur anywhere in the name, not only at its start.
        if (name.find(prefix) == std::string::npos) continue;
        if (name.ends_with(kRelationSuffix) || name.ends_with(kDirInfoSuffix)) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        // Byte order prefers a name over its "~2" variant, because a string sorts before any
        // longer string it begins.
        if (!found || name < best) {
            best = name;
            found = true;
        }
    }
    // When nothing matches, the result is success with an empty name.
    if (found) fileName = Utf8ToUtf16(best);
    return kErrorSuccess;
}

namespace {

std::mutex g_registryMutex;
std::unique_ptr<ScanLogRegistry> g_registry;

}  // namespace

ScanLogRegistry& GetScanLogRegistry() {
    std::lock_guard lock(g_registryMutex);
    const std::filesystem::path base = ScanLogFolder();
    // The base folder is looked up on every call; when it differs, a fresh registry is built,
    // which loads its own "config".
    if (!g_registry || g_registry->BaseFolder() != base) g_registry = std::make_unique<ScanLogRegistry>(base);
    return *g_registry;
}

void ResetScanLogRegistryForTests() {
    std::lock_guard lock(g_registryMutex);
    // The next GetScanLogRegistry call builds and loads a new registry.
    g_registry.reset();
}

}  // namespace qm
