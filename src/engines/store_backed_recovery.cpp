/*
 * Answers folder listings, file counts, item paths and name searches from the engine's found-item
 * store, and creates that store. StartStore replaces any earlier store and passes it the search
 * callback kept by SetSearchCallback, so a callback set before a scan reaches the new store. Each
 * query checks its arguments first and answers empty or zero while there is no store. It then
 * calls Flush on the store before reading from it.
 */
#include "engines/store_backed_recovery.h"

#include "platform/errors.h"

namespace qm {

int CStoreBackedRecovery::StartStore(const char16_t* logName, std::string_view prefix, int64_t firstSector) {
    m_store = std::make_unique<FoundItemStore>();
    // The remembered search callback is handed over here because SetSearchCallback only reaches a
    // store that already exists.
    m_store->SetSearchCallback(m_searchCallback, m_searchContext);
    if (logName != nullptr) return m_store->Open(logName);
    return m_store->OpenFresh(prefix, firstSector);
}

int CStoreBackedRecovery::SetCallbacks(ScanProgressCallback scanProgress, ItemProgressCallback itemProgress,
                                       void* context, int weight) {
    m_scanProgress = scanProgress;
    m_itemProgress = itemProgress;
    m_context = context;
    m_weight = weight;
    return kErrorSuccess;
}

uint64_t CStoreBackedRecovery::KeyOf(const FoundItem* folder, int depth) const {
    // A null folder is the root: key depth 0 with the engine's root identifier.
    return folder != nullptr ? FolderKey(depth, folder->identifier) : FolderKey(0, RootFolderIdentifier());
}

int CStoreBackedRecovery::ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) {
    // Arguments are checked before the store, so a bad argument is 87 even before any scan.
    if (folder == nullptr && depth != 0) return kErrorInvalidParameter;
    if (!m_store) return kErrorSuccess;
    m_store->Flush();
    return m_store->ListFolder(KeyOf(folder, depth), out);
}

int CStoreBackedRecovery::CountFiles(const FoundItem* folder, int depth, int& count) {
    // Zeroed first so every early return leaves a count of 0.
    count = 0;
    if (folder == nullptr && depth != 0) return kErrorInvalidParameter;
    if (!m_store) return kErrorSuccess;
    m_store->Flush();
    return m_store->CountFiles(KeyOf(folder, depth), count);
}

uint64_t CStoreBackedRecovery::GetItemCount() { return m_store ? m_store->GetCount() : 0; }

int CStoreBackedRecovery::GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) {
    if (item == nullptr || buffer == nullptr || capacity <= 0) return kErrorInvalidParameter;
    if (!m_store) {
        // Writing one unit is within bounds because capacity was checked to be at least 1.
        buffer[0] = u'\0';
        return kErrorSuccess;
    }
    m_store->Flush();
    return m_store->GetItemPath(*item, buffer, capacity);
}

int CStoreBackedRecovery::SetSearchCallback(SearchProgressCallback callback, void* context) {
    m_searchCallback = callback;
    m_searchContext = context;
    // Kept even without a store; StartStore applies it later.
    if (m_store) m_store->SetSearchCallback(callback, context);
    return kErrorSuccess;
}

int CStoreBackedRecovery::Search(const char16_t* pattern, std::vector<FoundItem>& out) {
    if (pattern == nullptr) return kErrorInvalidParameter;
    if (!m_store) return 0;
    m_store->Flush();
    return m_store->Search(pattern, out);
}

}  // namespace qm
