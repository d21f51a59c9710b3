// Fixtures of the carving suites: real media made once per test binary, raw images assembled from
// them, and the sector sweep that stands in for the deep-scan coordinator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engines/carving/file_type_recovery.h"
#include "support/test_support.h"

namespace qm::test {

using Bytes = std::vector<uint8_t>;

// One real media file.
struct CarvingMedia {
    std::string label;
    std::string extension;  // that of the carved file
    Bytes bytes;
};

// Made by ffmpeg and ImageMagick the first time it is asked for; `skipped` names the files a missing
// tool or codec prevented.
const std::vector<CarvingMedia>& CarvingMediaSet(std::vector<std::string>* skipped = nullptr);
const CarvingMedia* FindMedia(const std::string& label);

// An image file built piece by piece, each piece starting at a sector boundary.
class ImageBuilder {
public:
    explicit ImageBuilder(size_t sectorSize = 512) : m_sectorSize(sectorSize) {}
    // Appends bytes and pads them with zeros to the next sector boundary; answers the first sector.
    uint64_t Add(const Bytes& bytes);
    uint64_t AddRandom(size_t sectors, uint32_t seed);
    uint64_t AddZeros(size_t sectors);
    uint64_t NextSector() const { return m_bytes.size() / m_sectorSize; }
    const Bytes& Data() const { return m_bytes; }
    Bytes& Data() { return m_bytes; }

private:
    size_t m_sectorSize;
    Bytes m_bytes;
};

// A raw image on disk with a carving engine opened on it (and a private work folder).
class CarvingImage {
public:
    explicit CarvingImage(Bytes bytes, int sectorSize = 512);
    CFileTypeRecovery& Engine() { return m_engine; }
    SectorReader& Reader() { return m_engine.Reader(); }
    const Bytes& Data() const { return m_bytes; }
    const std::filesystem::path& Path() const { return m_path; }
    int SectorSize() const { return m_sectorSize; }

    // Offers every sector from `first` up to `end` (0: the image's end) to TryCarveAt in ascending
    // order, stepping as the engine says. Returns 0, or the first result other than 0 and 87.
    int Sweep(uint64_t first = 0, uint64_t end = 0);
    // The carved items, by name.
    std::vector<FoundItem> Items();
    const FoundItem* Item(const std::string& name);
    // Recovers an item into the temporary folder and returns the bytes written (or the error).
    int Recover(const FoundItem& item, Bytes& out);

private:
    ScopedDataHome m_home;
    TempDir m_dir;
    Bytes m_bytes;
    int m_sectorSize;
    std::filesystem::path m_path;
    CFileTypeRecovery m_engine;
    std::vector<FoundItem> m_items;
    uint64_t m_found = 0;
};

Bytes Slice(const Bytes& bytes, size_t from, size_t count);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Text(std::string_view text);
void PutAt(Bytes& b, size_t offset, const Bytes& bytes);
void PutBe32(Bytes& b, size_t offset, uint32_t value);
void PutLe32(Bytes& b, size_t offset, uint32_t value);

}  // namespace qm::test
