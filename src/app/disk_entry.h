// One scannable entry of the main window's disk list, with the engine its last scan created.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/recovery_parse.h"
#include "storage/disk_enumerator.h"

namespace qm::app {

struct CDiskEntry {
    PartitionRecord record;  // for a partition, unallocated space or a whole disk
    bool isImage = false;
    std::u16string imagePath;  // for a loaded image file
    std::unique_ptr<IFileRecoveryParse> engine;

    // Volumes on Linux carry no letters; a tag from 'A' to 'Z' is one all the same.
    bool HasDriveLetter() const { return record.tag >= u'A' && record.tag <= u'Z'; }
};

// Creates the engine for an entry (the engine factory; tests put their own in its place).
using EngineMaker = std::function<std::unique_ptr<IFileRecoveryParse>(const CDiskEntry& entry, int deep)>;
std::unique_ptr<IFileRecoveryParse> MakeEngineWithFactory(const CDiskEntry& entry, int deep);

// A found file with the engine that found it.
struct FoundFile {
    FoundItem item;
    IFileRecoveryParse* engine = nullptr;
    // The folder it was found in, "a/b/" as the engine names it; empty in the root or when unknown.
    std::u16string folderPath;
    bool hasFolderPath = false;  // the engine answered with a path (possibly the root's empty one)
};

}  // namespace qm::app
