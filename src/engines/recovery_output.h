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

// A recovered or preview file, opened for writing. An existing file is truncated, so a longer
// earlier file never keeps bytes past what is recovered now.
class OutputFile {
public:
    int Create(std::u16string_view path);
    // Writes everything, repeating partial writes; 112 when the disk is full, else the Win32 error.
    int Write(const void* data, size_t length);
    int Close();
    bool IsOpen() const { return m_fd.Valid(); }

private:
    UniqueFd m_fd;
};

// done × 100 / total without overflow on huge sizes (done ≤ total); 100 for an empty total.
int ProgressPercent(uint64_t done, uint64_t total);

// Creates a folder with its missing parents. An existing folder is success.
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
