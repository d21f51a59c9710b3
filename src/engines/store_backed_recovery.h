// The part of an engine that answers from its found-item store: listing, counting, paths, search.
// Every engine that keeps its findings in a scan log derives from this, so the answers for a missing
// store, a missing folder or a bad argument are the same whichever engine a caller holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "model/found_item_store.h"
#include "model/recovery_parse.h"

namespace qm {

class CStoreBackedRecovery : public IFileRecoveryParse {
public:
    // Before a scan (no store): an empty listing, a count of 0, an empty path, no search hits, all 0.
    // A null folder means the root and needs depth 0; a null folder with another depth, a null item,
    // buffer or pattern, or a capacity below 1 is 87.
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override;
    int CountFiles(const FoundItem* folder, int depth, int& count) override;
    uint64_t GetItemCount() override;
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override;
    int SetSearchCallback(SearchProgressCallback callback, void* context) override;
    // 1 when every record was read, RECOVERY_CANCELLED when the callback stopped it, 0 when the log
    // cannot be read (or there is none yet).
    int Search(const char16_t* pattern, std::vector<FoundItem>& out) override;
    // Keeps the callbacks, their context and this engine's share of the overall progress; always 0.
    int SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress, void* context,
                     int weight) override;

    FoundItemStore* Store() { return m_store.get(); }
    // The name of the log the last scan wrote or reopened; empty before a scan.
    std::u16string LogName() const { return m_store ? m_store->LogName() : std::u16string{}; }

protected:
    // The identifier under which the root folder's children are filed.
    virtual int32_t RootFolderIdentifier() const = 0;

    // A new store over the named existing log (a reopened scan) or, with a null name, over a fresh log
    // named for `prefix` and the region's first sector. 0 or the store's error.
    int StartStore(const char16_t* logName, std::string_view prefix, int64_t firstSector);
    void DropStore() { m_store.reset(); }

    std::unique_ptr<FoundItemStore> m_store;
    ScanProgressCallback m_scanProgress = nullptr;
    ItemProgressCallback m_itemProgress = nullptr;
    void* m_context = nullptr;
    // A quick scan run on its own owns the whole progress bar until told otherwise.
    int m_weight = 100;

private:
    uint64_t KeyOf(const FoundItem* folder, int depth) const;

    SearchProgressCallback m_searchCallback = nullptr;
    void* m_searchContext = nullptr;
};

}  // namespace qm
