// Feeds arbitrary bytes to the FAT directory path: the sector and entry tests, entry decoding, long-name
// assembly, short names, stamps and FAT entry reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/fat_format.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    const ByteSpan bytes(data, size);
    (void)IsPlausibleDirSector(bytes);
    (void)IsDotPair(bytes);
    FatLongNameAssembler names;
    // Each step hands over the rest of the input, not exactly one entry. The last entry can be
    // shorter than kFatDirEntryBytes, and every test and decoder must reject such short spans on
    // its own.
    for (size_t at = 0; at < size; at += kFatDirEntryBytes) {
        const ByteSpan entry = bytes.subspan(at);
        (void)IsPlausibleDirEntry(entry);
        (void)IsDotPair(entry);
        FatShortEntry shortEntry;
        if (!DecodeShortEntry(entry, shortEntry)) continue;
        if (shortEntry.IsLongName()) {
            FatLongEntry longEntry;
            (void)DecodeLongEntry(entry, longEntry);
            // A failed Add discards the partial sequence, so broken long-name pieces are not
            // attached to a later short entry.
            if (!names.Add(longEntry)) names.Reset();
            continue;
        }
        // An assembled long name takes priority, and otherwise the short name is formatted. Either
        // way the result is bounded by kMaxNameBytes.
        const std::string name = names.HasName() ? names.TakeName() : FatShortNameText(shortEntry);
        if (name.size() > kMaxNameBytes) __builtin_trap();
        (void)LfnChecksum(shortEntry.name);
        uint64_t time = 0;
        (void)FatCreatedTime(shortEntry, time);
        (void)FatAccessedTime(shortEntry, time);
        (void)FatModifiedTime(shortEntry, time);
        for (FatVariant variant : {FatVariant::kFat12, FatVariant::kFat16, FatVariant::kFat32}) {
            uint32_t value = 0;
            // The first cluster comes from arbitrary bytes and indexes the whole input read as a
            // FAT table for all three variants. This exercises out-of-range indexes and odd 12-bit
            // offsets.
            if (ReadFatEntry(variant, bytes, shortEntry.FirstCluster(true), value)) {
                (void)IsFatEndOfChain(variant, value);
                (void)FatEntryCluster(variant, value);
            }
        }
    }
    (void)names.TakeName();
    return 0;
}
