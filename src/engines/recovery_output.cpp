/*
 * Creates output folders and files for recovered and preview data without following links below a
 * registered root. OutputRoot::Open registers the root's descriptor in a mutex-guarded global
 * list. OpenOutputFolder finds the deepest root containing a folder, duplicates its descriptor and
 * walks each remaining element with openat and O_NOFOLLOW; outside any root it opens the folder by
 * name. OutputFile::Create uses that folder descriptor to check free space and create the file
 * exclusively, numbering clashes through ClashName. Write turns zero blocks into holes, tracked by
 * m_length and m_endsInHole, and Close settles them. RecoverFolderTree walks a tree breadth first,
 * handing each file to the caller's copy function.
 */
#include "engines/recovery_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "model/categories.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

// A hostile destination could hold any number of planted names; past this many clashes the file is
// not created.
constexpr int kMaxClashes = 100000;
// Zero blocks of at least this size are written as holes.
constexpr size_t kHoleBytes = 4096;
// A path element longer than this is refused in a folder walk, and ClashName keeps numbered names
// within it.
constexpr size_t kMaxElementBytes = 255;

// Every open OutputRoot. The mutex guards the list because roots register and unregister in their
// Open and destructor while FindRoot reads it.
std::mutex g_rootsMutex;
std::vector<const OutputRoot*> g_roots;

// Keeps a lone "/", so "/a/b//" becomes "/a/b" and "///" becomes "/".
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The registered root that `folder` lies in (the deepest one): a descriptor of its own (the root may
// close meanwhile), its path, and the part of `folder` below it.
bool FindRoot(const std::string& folder, UniqueFd& rootFd, std::string& rootPath, std::string& below) {
    const std::lock_guard<std::mutex> lock(g_rootsMutex);
    size_t best = 0;
    bool found = false;
    for (const OutputRoot* root : g_roots) {
        const std::string path = WithoutTrailingSlash(Utf16ToUtf8(root->Path()));
        // A prefix counts only at an element boundary: root "/data" contains "/data/x" but not
        // "/database". Root "/" contains every absolute folder.
        const bool inside = folder == path || (folder.size() > path.size() && folder.compare(0, path.size(), path) == 0 &&
                                               (folder[path.size()] == '/' || path == "/"));
        // The longest match wins: with roots "/a" and "/a/b", folder "/a/b/c" uses "/a/b" with
        // below "/c".
        if (!inside || (found && path.size() <= best)) continue;
        found = true;
        best = path.size();
        // The duplicate is taken under the lock, so the root closing later leaves this descriptor
        // usable. A failed dup leaves rootFd invalid, and the caller checks for that.
        rootFd.Reset(::fcntl(root->Descriptor(), F_DUPFD_CLOEXEC, 0));
        rootPath = path;
        below = folder.substr(path.size());
    }
    return found;
}

// Opens `folder` for creating files in it. Below a registered root every step is taken with openat and
// O_NOFOLLOW from the root's descriptor (created with mkdirat when `create`); a step that meets a link
// or a file fails with 267. Elsewhere the folder is opened as the caller named it.
int OpenOutputFolder(const std::string& folder, bool create, UniqueFd& out, std::string& actual) {
    UniqueFd current;
    std::string rootPath;
    std::string below;
    // Outside every root, the folder is created and opened by name, following any links, as the
    // caller gave it.
    if (!FindRoot(folder, current, rootPath, below)) {
        if (create) {
            const int rc = CreateFolderTree(fs::path(folder));
            if (rc != kErrorSuccess && rc != kErrorAlreadyExists && rc != kErrorFileExists) return rc;
        }
        // An empty folder, which comes from a bare file name, means the working directory.
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFolder);
        out.Reset(fd);
        actual = folder;
        return kErrorSuccess;
    }
    // errno here comes from the failed descriptor duplication in FindRoot.
    if (!current.Valid()) return Win32FromErrno(errno, ErrnoContext::kFolder);
    actual = rootPath;
    size_t start = 0;
    // The <= lets the last element, which has no trailing slash, be handled. Empty elements and
    // "." are skipped, so "/x//./y" yields x and then y.
    while (start <= below.size()) {
        size_t slash = below.find('/', start);
        if (slash == std::string::npos) slash = below.size();
        const std::string element = below.substr(start, slash - start);
        start = slash + 1;
        if (element.empty() || element == ".") continue;
        // ".." would climb out of the root, so it is refused rather than resolved.
        if (element == ".." || element.size() > kMaxElementBytes) return kErrorInvalidParameter;
        // An existing entry is accepted here; the openat that follows decides whether it really is
        // a folder.
        if (create && ::mkdirat(current.Get(), element.c_str(), 0755) != 0 && errno != EEXIST) {
            return Win32FromErrno(errno, ErrnoContext::kFolder);
        }
        const int next = ::openat(current.Get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // ELOOP: a link stands there; ENOTDIR: a file does. Neither is followed or replaced.
        if (next < 0) return errno == ELOOP || errno == ENOTDIR ? kErrorDirectory : Win32FromErrno(errno, ErrnoContext::kFolder);
        // Each step's descriptor replaces the previous one, so only the deepest stays open.
        current.Reset(next);
        // actual is rebuilt from the root path and the accepted elements only, so skipped "." and
        // empty parts are left out.
        if (actual.empty() || actual.back() != '/') actual.push_back('/');
        actual += element;
    }
    out = std::move(current);
    return kErrorSuccess;
}

// True only for a non-empty block of zeros: the block equals itself shifted by one byte only when
// all bytes match, and the first byte is zero.
bool IsAllZero(const uint8_t* bytes, size_t length) {
    return length != 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

}  // namespace

// Unregisters the root so FindRoot never reaches a destroyed one.
OutputRoot::~OutputRoot() {
    const std::lock_guard<std::mutex> lock(g_rootsMutex);
    std::erase(g_roots, this);
}

// Reopening first unregisters and closes the old descriptor; after any failure below, the root
// stays unregistered.
int OutputRoot::Open(std::u16string_view folder) {
    {
        const std::lock_guard<std::mutex> lock(g_rootsMutex);
        std::erase(g_roots, this);
    }
    m_fd.Reset();
    const std::string native = WithoutTrailingSlash(Utf16ToUtf8(folder));
    // Only an empty argument is empty here, since a run of slashes is kept as "/".
    if (native.empty()) return kErrorInvalidParameter;
    const int rc = CreateFolderTree(fs::path(native));
    if (rc != kErrorSuccess && rc != kErrorAlreadyExists && rc != kErrorFileExists) return rc;
    // Opened without O_NOFOLLOW, so links in the root's own path are followed once, here.
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFolder);
    m_fd.Reset(fd);
    m_path = Utf8ToUtf16(native);
    const std::lock_guard<std::mutex> lock(g_rootsMutex);
    // Registered only after the descriptor and path are set, so FindRoot never sees a half-opened
    // root.
    g_roots.push_back(this);
    return kErrorSuccess;
}

// The extension starts at the last dot: "a.tar.gz" with n=3 gives "a.tar(3).gz". A name without a
// dot gets the number at its end.
std::string ClashName(std::string_view safeName, int n) {
    const size_t dot = safeName.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? safeName : safeName.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : safeName.substr(dot);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a short literal + std::string temporary.
    std::string number(1, '(');
    number += std::to_string(n);
    number += ')';
    std::string result;
    // There are three cases. The whole base is kept; or the base is cut at a UTF-8 boundary to
    // leave room for the number and extension; or, when the extension alone leaves no room, the
    // whole name is cut and numbered.
    if (base.size() + number.size() + extension.size() <= kMaxElementBytes) {
        result = std::string(base) + number + std::string(extension);
    } else if (number.size() + extension.size() < kMaxElementBytes) {
        const size_t room = kMaxElementBytes - number.size() - extension.size();
        result = std::string(base.substr(0, Utf8PrefixLength(base, room))) + number + std::string(extension);
    } else {
        // An extension of nearly 255 bytes leaves no room: number the cut name instead.
        const size_t room = kMaxElementBytes - number.size();
        result = std::string(safeName.substr(0, Utf8PrefixLength(safeName, room))) + number;
    }
    return result;
}

// State is reset first, so a failed Create leaves IsOpen false and Length 0, with m_path holding
// the requested path.
int OutputFile::Create(std::u16string_view path, uint64_t expectedBytes, OutputClash clash) {
    m_fd.Reset();
    m_length = 0;
    m_endsInHole = false;
    m_path = std::u16string(path);
    const std::string native = Utf16ToUtf8(path);
    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    // A file directly in "/" gets folder "/"; a bare name gets an empty folder, which means the
    // working directory.
    const std::string folder = slash == std::string::npos ? std::string() : (slash == 0 ? "/" : native.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return kErrorInvalidParameter;
    UniqueFd dir;
    std::string actualFolder;
    // The folder is opened with create false; a kErrorPathNotFound from it is returned as
    // kErrorFileNotFound.
    if (const int rc = OpenOutputFolder(folder, false, dir, actualFolder); rc != kErrorSuccess) {
        return rc == kErrorPathNotFound ? kErrorFileNotFound : rc;
    }
    // Free space is checked on the opened folder's file system. If fstatvfs fails, the check is
    // skipped and creation goes on.
    if (expectedBytes != 0) {
        struct statvfs vfs {};
        if (::fstatvfs(dir.Get(), &vfs) == 0) {
            const auto blockBytes = static_cast<uint64_t>(vfs.f_frsize);
            const auto freeBlocks = static_cast<uint64_t>(vfs.f_bavail);
            // The product saturates at UINT64_MAX rather than wrapping, so a huge block count
            // never looks like little free space.
            const uint64_t freeBytes = blockBytes != 0 && freeBlocks > UINT64_MAX / blockBytes ? UINT64_MAX
                                                                                              : freeBlocks * blockBytes;
            if (freeBytes < expectedBytes) return kErrorDiskFull;
        }
    }
    // n=0 tries the name itself, then ClashName gives "a(1).jpg", "a(2).jpg" and so on for
    // "a.jpg".
    for (int n = 0; n < kMaxClashes; ++n) {
        const std::string used = n == 0 ? name : ClashName(name, n);
        const mode_t mode = clash == OutputClash::kRefuse ? 0600 : 0644;
        // O_EXCL with O_NOFOLLOW fails on any existing entry, including a link, so nothing already
        // there is opened.
        const int fd = ::openat(dir.Get(), used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            m_fd.Reset(fd);
            std::string actual = actualFolder;
            if (!actual.empty() && actual.back() != '/') actual.push_back('/');
            // The reported path is built from the folder actually opened and the name actually
            // used.
            m_path = Utf8ToUtf16(actual + used);
            return kErrorSuccess;
        }
        // With kRefuse, any failure ends the attempt on the first try, a clash included.
        if (errno != EEXIST || clash == OutputClash::kRefuse) return Win32FromErrno(errno, ErrnoContext::kFile);
    }
    return kErrorFileExists;
}

int OutputFile::Write(const void* data, size_t length) {
    if (!m_fd.Valid()) return kErrorInvalidParameter;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Zero runs of at least kHoleBytes are skipped with lseek instead of written; shorter runs are
    // written as data.
    if (length >= kHoleBytes && IsAllZero(bytes, length)) {
        // Keeps m_length within INT64_MAX, so it converts to a signed offset for lseek and
        // ftruncate.
        if (length > static_cast<uint64_t>(INT64_MAX) - m_length) return kErrorInvalidParameter;
        if (::lseek(m_fd.Get(), static_cast<off_t>(length), SEEK_CUR) < 0) {
            return Win32FromErrno(errno, ErrnoContext::kWrite);
        }
        m_length += length;
        m_endsInHole = true;
        return kErrorSuccess;
    }
    // The length and hole flag change only on success, so a failed write leaves them at the last
    // good state.
    const int rc = WriteAll(m_fd.Get(), data, length);
    if (rc == kErrorSuccess) {
        m_length += length;
        m_endsInHole = false;
    }
    return rc;
}

int OutputFile::Close() {
    // A file never opened or already closed closes successfully with nothing done.
    if (!m_fd.Valid()) return kErrorSuccess;
    int result = kErrorSuccess;
    // A trailing hole has no byte written after it; the length must still reach its end.
    if (m_endsInHole && ::ftruncate(m_fd.Get(), static_cast<off_t>(m_length)) != 0) {
        result = Win32FromErrno(errno, ErrnoContext::kWrite);
    }
    m_endsInHole = false;
    // Release hands over the descriptor, so it is closed here once whatever close returns.
    const int fd = m_fd.Release();
    // A delayed write error (NFS, a full quota) only shows here.
    if (::close(fd) != 0 && errno != EINTR && result == kErrorSuccess) {
        result = Win32FromErrno(errno, ErrnoContext::kWrite);
    }
    return result;
}

// The division is guarded so done×100 never overflows. Normally, done 250 of total 1000 gives 25.
// Past UINT64_MAX/100 it divides by total/100+1, which reads slightly low.
int ProgressPercent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    if (done > UINT64_MAX / 100) return static_cast<int>(done / (total / 100 + 1));
    return static_cast<int>(done * 100 / total);
}

int EnsureFolder(std::u16string_view path) {
    UniqueFd fd;
    std::string actual;
    return OpenOutputFolder(WithoutTrailingSlash(Utf16ToUtf8(path)), true, fd, actual);
}

int EnsureParentFolder(std::u16string_view filePath) {
    const fs::path parent = fs::path(Utf16ToUtf8(filePath)).parent_path();
    if (parent.empty()) return kErrorSuccess;
    return EnsureFolder(Utf8ToUtf16(parent.string()));
}

std::u16string ChildPath(std::u16string_view folder, std::string_view itemName) {
    std::u16string path(folder);
    // A separator is added unless the folder already ends in one; an empty folder gives "/name".
    if (path.empty() || (path.back() != u'/')) path.push_back(u'/');
    path += Utf8ToUtf16(SafePathElement(itemName));
    return path;
}

PreviewKind PreviewKindOf(std::string_view itemName) {
    const std::string extension = ExtensionOf(itemName);
    // A name with no dot has no extension and goes to the buffer.
    if (itemName.find('.') == std::string_view::npos) return PreviewKind::kBuffer;
    if (PatternContains(kAudioExtensions, extension) || PatternContains(kVideoExtensions, extension)) {
        return PreviewKind::kVideoFile;
    }
    if (PatternContains(kPhotoExtensions, extension)) return PreviewKind::kPhotoFile;
    return PreviewKind::kBuffer;
}

std::u16string PreviewFilePath(PreviewKind kind) {
    // Each kind uses one fixed name in the scan-log folder, so a new preview takes the previous
    // one's place, which PreviewTarget removes first.
    if (kind == PreviewKind::kBuffer) return {};
    const fs::path folder = ScanLogFolder();
    const int rc = CreateFolderTree(folder);
    if (rc != kErrorSuccess && rc != kErrorAlreadyExists) return {};
    const fs::path file = folder / (kind == PreviewKind::kVideoFile ? "tmp.avi" : "tmp.jpg");
    std::u16string wide = Utf8ToUtf16(file.string());
    // The path must fit kPreviewPathCapacity with its terminator, hence >=. An empty result sends
    // PreviewTarget to buffer mode.
    if (wide.size() >= static_cast<size_t>(kPreviewPathCapacity)) return {};
    return wide;
}

int RecoverFolderTree(IFileRecoveryParse& engine, const FoundItem& folder, std::u16string_view destination,
                      int baseDepth, const CopyItemFn& copyFile) {
    if (const int rc = EnsureFolder(destination); rc != kErrorSuccess) return rc;
    struct Pending {
        FoundItem item;
        std::u16string path;  // the folder's own destination
    };
    std::deque<Pending> queue;
    queue.push_back({folder, std::u16string(destination)});
    // A damaged tree can list a folder inside itself; each folder key is walked once.
    std::set<uint64_t> visited;
    int result = kErrorSuccess;
    while (!queue.empty()) {
        Pending current = std::move(queue.front());
        queue.pop_front();
        // When baseDepth is the separator count of `destination`, the top folder is depth 0 and
        // each level below adds one, since ChildPath adds one separator.
        const int depth = SeparatorCount(current.path) - baseDepth;
        // The key pairs depth with identifier, so a folder reached again at the same depth is
        // skipped.
        if (!visited.insert(FolderKey(depth, current.item.identifier)).second) continue;
        std::vector<FoundItem> children;
        result = engine.ListFolder(&current.item, depth, children);
        // A folder that cannot be listed is skipped; its error stays as the result unless a later
        // step replaces it.
        if (result != kErrorSuccess) continue;
        for (const FoundItem& child : children) {
            const std::u16string childPath = ChildPath(current.path, child.Name());
            if (child.isFolder != 0) {
                // The child folder is queued whatever EnsureFolder returns.
                result = EnsureFolder(childPath);
                queue.push_back({child, childPath});
                continue;
            }
            result = copyFile(child, childPath);
            // Only a cancel stops the walk; any other failure moves on to the next child.
            if (result == RECOVERY_CANCELLED) return result;
        }
    }
    return result;
}

int RecoverFileItem(const FoundItem& item, std::u16string_view destination, const CopyItemFn& copyFile) {
    if (const int rc = EnsureParentFolder(destination); rc != kErrorSuccess) return rc;
    return copyFile(item, std::u16string(destination));
}

}  // namespace qm
