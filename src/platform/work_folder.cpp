/*
 * Derives the program's folders under XDG_DATA_HOME or HOME/.local/share, and creates folder
 * trees, reporting Win32 codes.
 */
#include "platform/work_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/errors.h"

namespace qm {

std::filesystem::path AppDataFolder() {
    // A relative XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        // An empty or missing HOME falls back to the password entry, then to /tmp.
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr) home = pw->pw_dir;
    }
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share";
}

std::filesystem::path WorkFolder() { return AppDataFolder() / "ZelmoQuillmoor"; }

std::filesystem::path ScanLogFolder() { return WorkFolder() / "ScanLog"; }

int CreateFolderTree(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return kErrorAlreadyExists;
    std::filesystem::create_directories(folder, ec);
    // The folder context makes EEXIST come back as 183.
    if (ec) return Win32FromErrno(ec.value(), ErrnoContext::kFolder);
    return kErrorSuccess;
}

}  // namespace qm
