// Helpers shared by the NTFS engine suites: walking an engine's found tree and recovering from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/found_item.h"
#include "model/recovery_parse.h"
#include "platform/text.h"

namespace qm::test {

// A text's bytes, as file content for the synthetic volumes.
inline std::vector<uint8_t> TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

struct FoundEntry {
    FoundItem item{};
    int depth = 0;  // depth of the folder the item is listed in
};

// Every item reachable from the root, keyed by its path ("Docs/Old/b.bin"; folders without a slash).
inline std::map<std::string, FoundEntry> WalkFoundTree(IFileRecoveryParse& engine) {
    std::map<std::string, FoundEntry> out;
    struct Pending {
        bool root;
        FoundItem folder;
        int depth;
        std::string path;
    };
    std::vector<Pending> queue{{true, FoundItem{}, 0, ""}};
    for (size_t i = 0; i < queue.size() && i < 100000; ++i) {
        const Pending current = queue[i];
        std::vector<FoundItem> children;
        engine.ListFolder(current.root ? nullptr : &current.folder, current.root ? 0 : current.depth, children);
        for (const FoundItem& child : children) {
            const std::string path = current.path + std::string(child.Name());
            out[path] = {child, current.root ? 0 : current.depth};
            if (child.isFolder != 0) queue.push_back({false, child, (current.root ? 0 : current.depth) + 1, path + "/"});
        }
    }
    return out;
}

inline std::string ItemPathOf(IFileRecoveryParse& engine, const FoundItem& item) {
    char16_t buffer[1024] = {};
    if (engine.GetItemPath(&item, buffer, 1024) != 0) return "<error>";
    return Utf16ToUtf8(buffer);
}

}  // namespace qm::test
