// Feeds arbitrary bytes to the NTFS record path: recognition, fixups, the attribute walk and every
// attribute decoder, and run lists. The first byte picks the sector size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/ntfs_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qm;
    if (size < 1) return 0;
    // Besides real sizes, 256, 0 and 2 are included so that record-size and fixup arithmetic meet
    // zero and tiny sector sizes.
    static constexpr uint32_t kSectorSizes[] = {512, 1024, 4096, 256, 0, 2};
    const uint32_t bytesPerSector = kSectorSizes[data[0] % std::size(kSectorSizes)];
    // The bytes are copied because ApplyFixups rewrites the record in place. Later parsing sees
    // whatever both fixup passes left.
    std::vector<uint8_t> record(data + 1, data + size);
    const ByteSpan bytes(record);

    (void)IsFileRecord(bytes, NtfsScanRecordSize(bytesPerSector));
    (void)ApplyFixups(record, NtfsSectorsPerRecord(bytesPerSector), bytesPerSector);
    (void)ApplyFixups(record, static_cast<uint32_t>(size), 2);

    NtfsRecordHeader header;
    // bytesInUse comes from the input and may exceed the record. Without a valid header, the whole
    // copy is the bound.
    const size_t bound = ReadNtfsRecordHeader(bytes, header) ? header.bytesInUse : record.size();
    NtfsAttributeWalker walker(bytes, bound);
    NtfsAttribute attribute;
    size_t attributes = 0;
    while (walker.Next(attribute)) {
        // Every attribute the walker yields must lie inside the record, whatever bound it was
        // given.
        if (attribute.offset + attribute.bytes.size() > record.size()) __builtin_trap();
        ++attributes;
        NtfsFileName fileName;
        // The decoded name may not reach the on-disk name field's byte size.
        if (DecodeFileName(attribute, fileName) && fileName.name.size() >= kNtfsNameFieldBytes) __builtin_trap();
        NtfsDataAttribute dataAttribute;
        (void)DecodeDataAttribute(attribute, dataAttribute);
        std::vector<DataRun> runs;
        DecodeRunList(attribute.bytes, runs);
        (void)RunsToExtents(runs);
        NtfsAttributeListWalker list(ResidentAttributeListEntries(attribute));
        NtfsAttributeListEntry entry;
        while (list.Next(entry)) {
        }
    }
    // Each attribute consumes at least one byte, so more attributes than bytes would mean the
    // walker failed to advance.
    if (attributes > record.size()) __builtin_trap();
    NtfsFileName preferred;
    (void)FindPreferredFileName(bytes, bound, preferred);
    uint64_t fileSize = 0;
    (void)FindUnnamedDataSize(bytes, bound, fileSize);
    NtfsAttribute first;
    (void)FindAttribute(bytes, ~size_t{0}, kNtfsAttrData, first);

    // The input as one attribute header, and as a list of attribute-list entries.
    (void)DecodeRunList(bytes);
    NtfsAttributeListWalker list(bytes);
    NtfsAttributeListEntry entry;
    while (list.Next(entry)) {
    }
    return 0;
}
