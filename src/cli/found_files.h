// The files a scan found, gathered from an engine through its browsing operations.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "model/categories.h"
#include "model/found_item.h"
#include "model/recovery_parse.h"

namespace qm::cli {

struct FoundFile {
    FoundItem item{};
    std::string folderPath;  // GetItemPath, UTF-8, "a/b/" style; empty in the root
    // The same path with every folder name made safe as one path element, for --keep-paths: a '/' or
    // '\\' inside a folder's name stays inside that one element.
    std::string keptPath;
    Category category = Category::kOthers;
    size_t region = 0;  // which of the command's regions (engines) found it
};

// Every file record of the engine: the folder tree walked from the root through ListFolder (each
// folder once, so a damaged tree that lists a folder inside itself ends), then the records that a
// search over every category list finds outside the tree. Files keep the walk's order. 0, or
// RECOVERY_CANCELLED when `cancelled` says so between folders.
int CollectFiles(IFileRecoveryParse& engine, size_t region, std::vector<FoundFile>& out,
                 bool (*cancelled)() = nullptr);

// --types and --ext: the category must be among `types` (empty: any) and the extension among
// `extensions` (empty: any).
bool PassesFilter(const FoundFile& file, const std::vector<Category>& types,
                  const std::vector<std::string>& extensions);

using CategoryCounts = std::array<size_t, 6>;
CategoryCounts CountByCategory(const std::vector<FoundFile>& files);
// "12 photo, 3 audio, 2 video, 0 document, 0 archive, 1 others"
std::string CategorySummary(const CategoryCounts& counts);

}  // namespace qm::cli
