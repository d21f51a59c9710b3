#include "engines/recovery_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "model/categories.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/work_folder.h"

namespace qm {
namespace fs = std::filesystem;

int OutputFile::Create(std::u16string_view path) {
    m_fd.Reset();
    const std::string native = Utf16ToUtf8(path);
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Win32FromErrno(errno, ErrnoContext::kFile);
    m_fd.Reset(fd);
    return kErrorSuccess;
}

int OutputFile::Write(const void* data, size_t length) {
    if (!m_fd.Valid()) return kErrorInvalidParameter;
    return WriteAll(m_fd.Get(), data, length);
}

int OutputFile::Close() {
    if (!m_fd.Valid()) return kErrorSuccess;
    const int fd = m_fd.Release();
    // A delayed write error (NFS, a full quota) only shows here.
    if (::close(fd) != 0 && errno != EINTR) return Win32FromErrno(errno, ErrnoContext::kWrite);
    return kErrorSuccess;
}

int ProgressPercent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    if (done > UINT64_MAX / 100) return static_cast<int>(done / (total / 100 + 1));
    return static_cast<int>(done * 100 / total);
}

int EnsureFolder(std::u16string_view path) {
    const int rc = CreateFolderTree(fs::path(Utf16ToUtf8(path)));
    return (rc == kErrorAlreadyExists || rc == kErrorFileExists) ? kErrorSuccess : rc;
}

int EnsureParentFolder(std::u16string_view filePath) {
    const fs::path parent = fs::path(Utf16ToUtf8(filePath)).parent_path();
    if (parent.empty()) return kErrorSuccess;
    const int rc = CreateFolderTree(parent);
    return (rc == kErrorAlreadyExists || rc == kErrorFileExists) ? kErrorSuccess : rc;
}

std::u16string ChildPath(std::u16string_view folder, std::string_view itemName) {
    std::u16string path(folder);
    if (path.empty() || (path.back() != u'/')) path.push_back(u'/');
    path += Utf8ToUtf16(SafePathElement(itemName));
    return path;
}

PreviewKind PreviewKindOf(std::string_view itemName) {
    const std::string extension = ExtensionOf(itemName);
    if (itemName.find('.') == std::string_view::npos) return PreviewKind::kBuffer;
    if (PatternContains(kAudioExtensions, extension) || PatternContains(kVideoExtensions, extension)) {
        return PreviewKind::kVideoFile;
    }
    if (PatternContains(kPhotoExtensions, extension)) return PreviewKind::kPhotoFile;
    return PreviewKind::kBuffer;
}

std::u16string PreviewFilePath(PreviewKind kind) {
    if (kind == PreviewKind::kBuffer) return {};
    const fs::path folder = ScanLogFolder();
    const int rc = CreateFolderTree(folder);
    if (rc != kErrorSuccess && rc != kErrorAlreadyExists) return {};
    const fs::path file = folder / (kind == PreviewKind::kVideoFile ? "tmp.avi" : "tmp.jpg");
    std::u16string wide = Utf8ToUtf16(file.string());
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
        const int depth = SeparatorCount(current.path) - baseDepth;
        if (!visited.insert(FolderKey(depth, current.item.identifier)).second) continue;
        std::vector<FoundItem> children;
        result = engine.ListFolder(&current.item, depth, children);
        if (result != kErrorSuccess) continue;
        for (const FoundItem& child : children) {
            const std::u16string childPath = ChildPath(current.path, child.Name());
            if (child.isFolder != 0) {
                result = EnsureFolder(childPath);
                queue.push_back({child, childPath});
                continue;
            }
            result = copyFile(child, childPath);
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
