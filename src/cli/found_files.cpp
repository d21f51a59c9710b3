#include "cli/found_files.h"

#include <deque>
#include <set>
#include <utility>

#include "cli/destination.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm::cli {
namespace {

// Folder paths longer than this are cut by the engine's 122 answer; the name still identifies the file.
constexpr int kPathCapacity = 32768;

std::string FolderPathOf(IFileRecoveryParse& engine, const FoundItem& item) {
    std::u16string buffer(static_cast<size_t>(kPathCapacity), u'\0');
    if (engine.GetItemPath(&item, buffer.data(), kPathCapacity) != kErrorSuccess) return {};
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    std::string path = Utf16ToUtf8(buffer);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

std::u16string AllListsPattern() {
    std::u16string pattern;
    for (Category c : kAllCategories) pattern += CategoryExtensions(c);
    return pattern;
}

}  // namespace

int CollectFiles(IFileRecoveryParse& engine, size_t region, std::vector<FoundFile>& out, bool (*cancelled)()) {
    // Records are told apart by origin and record number: a coordinator merges several stores.
    std::set<std::pair<int32_t, int32_t>> seen;
    auto add = [&](const FoundItem& item, const std::string* folderPath, const std::string* keptPath) {
        if (item.isFolder != 0 || !seen.insert({item.origin, item.recordNumber}).second) return;
        FoundFile file;
        file.item = item;
        file.folderPath = folderPath != nullptr ? *folderPath : FolderPathOf(engine, item);
        // Outside the walk only the engine's joined path is known; its separators are taken as such.
        file.keptPath = keptPath != nullptr ? *keptPath : KeptFolderPath(file.folderPath);
        file.category = ClassifyName(item.Name());
        file.region = region;
        out.push_back(std::move(file));
    };

    // The walk carries each folder's path down from the root, so a file's path costs nothing more
    // than its own text (asking the engine would climb the whole tree once per file). A path that
    // outgrows the engine's capacity is left empty, as the engine would leave it.
    struct Pending {
        bool root = true;
        FoundItem folder{};
        int depth = 0;
        std::string path;
        std::string kept;
        size_t pathUnits = 0;
        bool pathTooLong = false;
    };
    static const std::string kNoPath;
    std::deque<Pending> queue;
    queue.push_back(Pending{});
    // A damaged tree can list a folder inside itself, and an engine may list by identifier alone; each
    // folder record and each folder key is walked once, so the walk ends after every folder was seen.
    std::set<uint64_t> visitedKeys;
    std::set<std::pair<int32_t, int32_t>> visitedFolders;
    while (!queue.empty()) {
        if (cancelled != nullptr && cancelled()) return RECOVERY_CANCELLED;
        const Pending current = queue.front();
        queue.pop_front();
        std::vector<FoundItem> children;
        const int rc = current.root ? engine.ListFolder(nullptr, 0, children)
                                    : engine.ListFolder(&current.folder, current.depth, children);
        if (rc != kErrorSuccess) continue;
        for (const FoundItem& child : children) {
            if (child.isFolder == 0) {
                add(child, current.pathTooLong ? &kNoPath : &current.path, current.pathTooLong ? &kNoPath : &current.kept);
                continue;
            }
            const int childDepth = current.depth + 1;
            if (!visitedFolders.insert({child.origin, child.recordNumber}).second) continue;
            if (!visitedKeys.insert(FolderKey(childDepth, child.identifier)).second) continue;
            Pending next{false, child, childDepth, {}, {}, current.pathUnits, current.pathTooLong};
            if (!next.pathTooLong) {
                // The name as the disk has it; the walk knows where one folder's name ends, so a '/'
                // or '\\' inside it never becomes a folder of its own below the destination.
                const std::string name(child.Name());
                next.pathUnits += Utf8ToUtf16(name).size() + 1;
                next.pathTooLong = next.pathUnits >= static_cast<size_t>(kPathCapacity);
                if (!next.pathTooLong) {
                    next.path = current.path + name + "/";
                    next.kept = current.kept + SafePathElement(name) + "/";
                }
            }
            queue.push_back(std::move(next));
        }
    }

    std::vector<FoundItem> hits;
    engine.SetSearchCallback(nullptr, nullptr);
    if (engine.Search(AllListsPattern().c_str(), hits) == RECOVERY_CANCELLED) return RECOVERY_CANCELLED;
    for (const FoundItem& hit : hits) add(hit, nullptr, nullptr);
    return kErrorSuccess;
}

bool PassesFilter(const FoundFile& file, const std::vector<Category>& types,
                  const std::vector<std::string>& extensions) {
    if (!types.empty()) {
        bool wanted = false;
        for (Category c : types) wanted = wanted || c == file.category;
        if (!wanted) return false;
    }
    if (!extensions.empty()) {
        const std::string extension = ExtensionOf(file.item.Name());
        bool wanted = false;
        for (const auto& e : extensions) wanted = wanted || e == extension;
        if (!wanted) return false;
    }
    return true;
}

CategoryCounts CountByCategory(const std::vector<FoundFile>& files) {
    CategoryCounts counts{};
    for (const auto& file : files) ++counts[static_cast<size_t>(file.category)];
    return counts;
}

std::string CategorySummary(const CategoryCounts& counts) {
    std::string text;
    for (Category c : kAllCategories) {
        if (!text.empty()) text += ", ";
        text += std::to_string(counts[static_cast<size_t>(c)]) + " " + CategoryName(c);
    }
    return text;
}

}  // namespace qm::cli
