// Where Quillmoor keeps its own files: $XDG_DATA_HOME (else ~/.local/share)/ZelmoQuillmoor.
#pragma once

#include <filesystem>

namespace qm {

std::filesystem::path AppDataFolder();
std::filesystem::path WorkFolder();     // <app data>/ZelmoQuillmoor
std::filesystem::path ScanLogFolder();  // <app data>/ZelmoQuillmoor/ScanLog

// Creates a folder and its missing parents. 0, 183 when it already existed, or the Win32 error.
int CreateFolderTree(const std::filesystem::path& folder);

}  // namespace qm
