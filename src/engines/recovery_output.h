// Writing found data out: recovered files, preview files, and the breadth-first copy of a folder tree.
// Every engine's extraction uses these, so names from a disk are made safe in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "platform/device.h"

namespace qm {

// The folder that recovered files go into. While an OutputRoot is open, every folder and file whose
// path lies below it is created relative to its descriptor: no symbolic link below it is followed (a
// link, or a file, standing where a folder should be fails with 267), so nothing planted in the
// destination can send a recovered file elsewhere. Links above it are the user's own choice and are
// followed once, when it is opened.
class OutputRoot {
public:
    OutputRoot() = default;
    ~OutputRoot();
    OutputRoot(const OutputRoot&) = delete;
    OutputRoot& operator=(const OutputRoot&) = delete;

    // Creates `folder` (with missing parents) and opens it. 0 or the Win32 error.
    int Open(std::u16string_view folder);
    int Descriptor() const { return m_fd.Get(); }
    const std::u16string& Path() const { return m_path; }

private:
    UniqueFd m_fd;
    std::u16string m_path;
};

// How a name that is already taken is handled.
enum class OutputClash {
    kNumber,  // "(1)", "(2)", ... before the extension: a recovered file never replaces anything
    // 80: the caller removed the old file first (previews), so a clash means a race. A preview shows
    // someone's private photo, so its file is readable by its owner only.
    kRefuse,
};

// A recovered or preview file, opened for writing. It is always a new file: O_EXCL and O_NOFOLLOW,
// so an existing file or a link planted at its name is never written through.
class OutputFile {
public:
    // Creates the file and its missing folders. When `expectedBytes` is more than the free space of
    // the destination, nothing is created and the result is 112.
    int Create(std::u16string_view path, uint64_t expectedBytes = 0, OutputClash clash = OutputClash::kNumber);
    // Writes everything, repeating partial writes; 112 when the disk is full, else the Win32 error.
    // Whole blocks of zeros become holes, so a sparse file takes no room for its gaps.
    int Write(const void* data, size_t length);
    int Close();
    bool IsOpen() const { return m_fd.Valid(); }
    // The path actually created (numbered on a clash); the requested path before Create succeeds.
    const std::u16string& Path() const { return m_path; }
    // Bytes of the file so far, holes included.
    uint64_t Length() const { return m_length; }

private:
    UniqueFd m_fd;
    std::u16string m_path;
    uint64_t m_length = 0;
    bool m_endsInHole = false;
};

// The name the n-th clash gives: base + "(n)" + extension ("2048.jpg" -> "2048(1).jpg"), cut at a
// character boundary to stay within 255 bytes.
std::string ClashName(std::string_view safeName, int n);

// done × 100 / total without overflow on huge sizes (done ≤ total); 100 for an empty total.
int ProgressPercent(uint64_t done, uint64_t total);

// Creates a folder with its missing parents. An existing folder is success; below an open OutputRoot,
// a link or a file in its place is 267.
int EnsureFolder(std::u16string_view path);
// Creates the folder that will hold `filePath`.
int EnsureParentFolder(std::u16string_view filePath);

// folder + "/" + the item's name made safe to be one path element.
std::u16string ChildPath(std::u16string_view folder, std::string_view itemName);

enum class PreviewKind { kBuffer, kVideoFile, kPhotoFile };
// Audio and video preview through "tmp.avi", photos through "tmp.jpg", anything else into a buffer.
PreviewKind PreviewKindOf(std::string_view itemName);
// The preview file's path in the scan-log folder (created when missing); empty when the kind is
// kBuffer or the path would not fit the caller's 260-unit buffer.
std::u16string PreviewFilePath(PreviewKind kind);

// Copies one child of a folder tree to `path`; folders are created by the walk itself.
using CopyItemFn = std::function<int(const FoundItem& item, const std::u16string& path)>;

// Recovers a folder item: creates `destination`, then copies the subtree breadth first, listing each
// folder through the engine at depth = separator count of its destination path − baseDepth. Stops
// only on RECOVERY_CANCELLED; otherwise the result is that of the last step.
int RecoverFolderTree(IFileRecoveryParse& engine, const FoundItem& folder, std::u16string_view destination,
                      int baseDepth, const CopyItemFn& copyFile);

// Recovers a file item: creates the destination's folder, then copies it.
int RecoverFileItem(const FoundItem& item, std::u16string_view destination, const CopyItemFn& copyFile);

}  // namespace qm
