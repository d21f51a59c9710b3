/*
 * Tests the NTFS parsing functions against records built by the test builders and against
 * hand-patched bytes. Coverage runs from boot-sector recognition and volume geometry, through
 * fixup application and FILE record recognition, to attribute walking and the $FILE_NAME, $DATA,
 * run-list and $ATTRIBUTE_LIST decoders. OnDisk() gives bytes with block ends moved into the
 * update sequence array, and Plain() gives them restored. Walks over OnDisk() bytes therefore call
 * ApplyFixups first, as ThreeAttributeRecord does. The last test feeds corrupt records through the
 * whole decoding chain in DecodeEverything, where passing means not reading outside the buffer.
 */
#include "formats/ntfs_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntfs_builders.h"
#include "platform/bytes.h"
#include "platform/errors.h"

namespace qm {
namespace {

using test::Bytes;

// ---------------------------------------------------------------------------------------------------
// Boot sector and geometry

TEST(NtfsBootSector, RecognitionRules) {
    // Each row makes one change to a fresh, valid boot sector and states whether recognition must
    // still accept it.
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        bool expected;
    };
    // The accepted rows are 128 sectors per cluster, a sector size of 0 and 4096-byte sectors. The
    // rejected rows are 3 or 0 sectors per cluster, 520-byte sectors, nonzero reserved sectors, 0
    // total sectors, a changed OEM text and either wrong signature.
    const Case cases[] = {
        {"untouched", [](Bytes&) {}, true},
        {"128 sectors per cluster", [](Bytes& b) { b[0x0D] = 0x80; }, true},
        {"bytes per sector 0 (a multiple of 512)", [](Bytes& b) { StoreU16(b, 0x0B, 0); }, true},
        {"4096-byte sectors", [](Bytes& b) { StoreU16(b, 0x0B, 4096); }, true},
        {"3 sectors per cluster", [](Bytes& b) { b[0x0D] = 3; }, false},
        {"0 sectors per cluster", [](Bytes& b) { b[0x0D] = 0; }, false},
        {"bytes per sector 520", [](Bytes& b) { StoreU16(b, 0x0B, 520); }, false},
        {"reserved sectors 1", [](Bytes& b) { StoreU16(b, 0x0E, 1); }, false},
        {"total sectors 0", [](Bytes& b) { StoreU64(b, 0x28, 0); }, false},
        {"OEM text NTFS with a tab", [](Bytes& b) { b[10] = '\t'; }, false},
        {"OEM text of FAT", [](Bytes& b) { std::memcpy(b.data() + 3, "MSDOS5.0", 8); }, false},
        {"signature 55 00", [](Bytes& b) { b[0x1FF] = 0; }, false},
        {"signature AA 55", [](Bytes& b) { b[0x1FE] = 0xAA; b[0x1FF] = 0x55; }, false},
    };
    // Each row starts from a new sector, so no change leaks into the next row.
    for (const Case& c : cases) {
        Bytes b = test::NtfsBootSector();
        c.change(b);
        // Streaming the row's text names the failing row in the gtest output.
        EXPECT_EQ(IsNtfsBootSector(b), c.expected) << c.what;
    }
    // Every FAT field that must be zero, one byte at a time.
    for (size_t offset : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x16u, 0x17u, 0x20u, 0x21u, 0x22u, 0x23u}) {
        // A fresh sector per offset means exactly one byte differs. Offsets 0x15 and 0x18 to 0x1F
        // are not in the list, so this test does not require those bytes to be zero.
        Bytes b = test::NtfsBootSector();
        b[offset] = 1;
        EXPECT_FALSE(IsNtfsBootSector(b)) << "byte " << offset;
    }
    Bytes whole = test::NtfsBootSector();
    // 511 bytes stop one short of the last signature byte at 0x1FF, so recognition must refuse
    // rather than read past the span.
    EXPECT_FALSE(IsNtfsBootSector(ByteSpan(whole).first(511)));
    EXPECT_FALSE(IsNtfsBootSector({}));
}

// Worked example from the first row: 512-byte sectors at 8 per cluster give 4096 cluster bytes,
// and 2 sectors per record give 1024 record bytes. With 4096-byte sectors, one sector is a whole
// 4096-byte record.
TEST(NtfsGeometry, RecordSizeFollowsSectorSizeNotOffset0x40) {
    struct Case {
        uint16_t bytesPerSector;
        uint8_t sectorsPerCluster;
        uint32_t sectorSize, clusterBytes, sectorsPerRecord, recordBytes;
    };
    const Case cases[] = {
        {512, 8, 512, 4096, 2, 1024},
        {512, 0x80, 512, 65536, 2, 1024},
        {0, 1, 512, 512, 2, 1024},           // 0 is replaced by 512
        {1024, 4, 1024, 4096, 1, 1024},
        {4096, 1, 4096, 4096, 1, 4096},
    };
    for (const Case& c : cases) {
        Bytes b = test::NtfsBootSector(c.bytesPerSector, c.sectorsPerCluster);
        // If this byte were honoured, the first row would get a 4096-byte record. The expected
        // 1024 shows the size comes from the sector size instead.
        b[0x40] = 0x01;  // one cluster per record: must be ignored
        NtfsVolume v;
        // ASSERT leaves the whole test, so a failing row also skips the rows after it.
        ASSERT_EQ(NtfsVolumeFromBootSector(b, 0, v), kErrorSuccess) << c.bytesPerSector;
        EXPECT_EQ(v.bytesPerSector, c.sectorSize);
        EXPECT_EQ(v.clusterBytes, c.clusterBytes);
        EXPECT_EQ(v.sectorsPerRecord, c.sectorsPerRecord);
        EXPECT_EQ(v.recordBytes, c.recordBytes);
    }
    // The scan size is twice the sector for 256 and 512, and equal to it for 4096.
    EXPECT_EQ(NtfsScanRecordSize(512), 1024u);
    EXPECT_EQ(NtfsScanRecordSize(256), 512u);
    EXPECT_EQ(NtfsScanRecordSize(4096), 4096u);
}

TEST(NtfsGeometry, MftSectorAndItsErrors) {
    NtfsVolume v;
    Bytes b = test::NtfsBootSector(512, 8, 0x100000, 0xC0000);
    // The second argument is the partition's first sector, and it is added to the MFT's sector.
    ASSERT_EQ(NtfsVolumeFromBootSector(b, 2048, v), kErrorSuccess);
    EXPECT_EQ(v.mftCluster, 0xC0000u);
    // Worked number: 0xC0000 clusters times 8 sectors is 0x600000, and with the partition offset
    // 2048 that gives sector 6293504.
    EXPECT_EQ(v.mftSector, 2048u + 0xC0000u * 8);
    EXPECT_EQ(v.totalSectors, 0x100000u);

    // The deep engine's sector size replaces the boot sector's.
    ASSERT_EQ(NtfsVolumeFromBootSector(b, 0, v, 4096), kErrorSuccess);
    EXPECT_EQ(v.recordBytes, 4096u);
    EXPECT_EQ(v.clusterBytes, 8u * 4096);

    // A hostile MFT cluster whose sector does not fit in 64 bits.
    Bytes huge = test::NtfsBootSector(512, 128, 1, ~uint64_t{0} / 64);
    EXPECT_EQ(NtfsVolumeFromBootSector(huge, 0, v), kErrorInvalidParameter);
    // This cluster number times 1 still fits, but adding the partition offset of 100 wraps. The
    // addition is checked too, not only the product.
    Bytes nearEnd = test::NtfsBootSector(512, 1, 1, ~uint64_t{0} - 10);
    EXPECT_EQ(NtfsVolumeFromBootSector(nearEnd, 100, v), kErrorInvalidParameter);
    // Found by fuzzing: boot code text over the MFT cluster field (0x6120740000000004 × 8 sectors).
    Bytes text = test::NtfsBootSector(512, 8, 0x2003F0002000000, 0x6120740000000004);
    // The sector still passes recognition, so the refusal below has to come from the geometry
    // step's own overflow check.
    ASSERT_TRUE(IsNtfsBootSector(text));
    EXPECT_EQ(NtfsVolumeFromBootSector(text, 512, v), kErrorInvalidParameter);

    Bytes notNtfs = test::NtfsBootSector();
    // With the signature broken, NtfsVolumeFromBootSector refuses with kErrorInvalidParameter
    // instead of computing geometry.
    notNtfs[0x1FE] = 0;
    EXPECT_EQ(NtfsVolumeFromBootSector(notNtfs, 0, v), kErrorInvalidParameter);
}

// ---------------------------------------------------------------------------------------------------
// Fixups and record recognition

TEST(NtfsFixups, RestoresBlockEndsOn512And4096ByteSectors) {
    // The same record layout is checked on three sector sizes. Each size uses its own record size
    // and sectors-per-record count.
    for (uint32_t sector : {512u, 1024u, 4096u}) {
        const uint32_t recordSize = NtfsRecordSize(sector);
        test::NtfsRecordBuilder builder(recordSize, sector);
        builder.Add(test::FileNameAttribute(u"a.jpg", kNtfsNameWin32));
        Bytes expected = builder.Plain();
        Bytes disk = builder.OnDisk();
        // This guarantees OnDisk really moved bytes, so an ApplyFixups that does nothing cannot
        // pass the comparison below.
        ASSERT_NE(disk, expected);
        // A return of 0 is success. The refusal test below shows -1 for failure.
        EXPECT_EQ(ApplyFixups(disk, NtfsSectorsPerRecord(sector), sector), 0);
        // The array itself stays as it was on disk; everything else is the plain record.
        Bytes withoutArray = disk;
        // Slots start at 0x32, two bytes per 512-byte block. A 1024-byte record copies 4 bytes,
        // and a 4096-byte record copies 16.
        std::memcpy(withoutArray.data() + 0x32, expected.data() + 0x32, 2 * (recordSize / 512));
        EXPECT_EQ(withoutArray, expected) << sector;
    }

    // 512-byte sectors: 510 from 0x32 and 1022 from 0x34, nothing else.
    Bytes r(1024, 0x11);
    StoreU16(r, 0x32, 0xBEEF);
    StoreU16(r, 0x34, 0xCAFE);
    // The expected buffer is the original with just the two block ends replaced. Any other write
    // would show up in the full comparison.
    Bytes before = r;
    ASSERT_EQ(ApplyFixups(r, 2, 512), 0);
    EXPECT_EQ(LoadU16(r, 510), 0xBEEF);
    EXPECT_EQ(LoadU16(r, 1022), 0xCAFE);
    StoreU16(before, 510, 0xBEEF);
    StoreU16(before, 1022, 0xCAFE);
    EXPECT_EQ(r, before);

    // A 4096-byte record on 4096-byte sectors, as mkntfs and Windows write it: nine array words (the
    // number and eight slots), one per 512-byte block. Restoring only the word at 4094 (from 0x32, the
    // true value of offset 510) would corrupt it and leave seven block ends holding the number.
    Bytes big(4096, 0x22);
    // Eight slots go at 0x32 through 0x40, holding 0x1000 to 0x1007. The word at 0x30 stays at the
    // 0x2222 filler.
    for (size_t i = 0; i < 8; ++i) StoreU16(big, 0x32 + 2 * i, static_cast<uint16_t>(0x1000 + i));
    Bytes bigBefore = big;
    ASSERT_EQ(ApplyFixups(big, 1, 4096), 0);
    // Slot i lands at the end of 512-byte block i. Slot 0 goes to 510 and slot 7 to 4094, even
    // though the whole record is one 4096-byte sector.
    for (size_t i = 0; i < 8; ++i) StoreU16(bigBefore, (i + 1) * 512 - 2, static_cast<uint16_t>(0x1000 + i));
    EXPECT_EQ(big, bigBefore);

    // A record smaller than a block is fixed up per sector.
    Bytes small(256, 0x33);
    StoreU16(small, 0x32, 0xAAAA);
    StoreU16(small, 0x34, 0xBBBB);
    ASSERT_EQ(ApplyFixups(small, 2, 128), 0);
    EXPECT_EQ(LoadU16(small, 126), 0xAAAA);
    EXPECT_EQ(LoadU16(small, 254), 0xBBBB);
    // 512 bytes of 256-byte sectors are one block: one slot, at 510.
    Bytes block(512, 0x44);
    StoreU16(block, 0x32, 0xCCCC);
    ASSERT_EQ(ApplyFixups(block, 2, 256), 0);
    EXPECT_EQ(LoadU16(block, 254), 0x4444);
    EXPECT_EQ(LoadU16(block, 510), 0xCCCC);
}

TEST(NtfsFixups, RefusesWithoutTouchingTheBuffer) {
    struct Case {
        const char* what;
        size_t size;
        uint8_t first;
        uint32_t sectorsPerRecord, bytesPerSector;
    };
    // Each row must return -1. The rows cover a zero first byte, fewer bytes than sectors × sector
    // size, a slot array past the buffer, sector sizes of 0 and 1, and a sector count whose
    // product overflows.
    const Case cases[] = {
        {"first byte 0", 1024, 0, 2, 512},
        {"record shorter than its sectors", 1000, 'F', 2, 512},
        {"one 4096-byte sector in 1024 bytes", 1024, 'F', 1, 4096},
        {"array longer than the buffer", 0x40, 'F', 16, 2},
        {"sector size 1", 1024, 'F', 2, 1},
        {"sector size 0", 1024, 'F', 2, 0},
        {"huge sector count", 1024, 'F', 0xFFFFFFFF, 512},
    };
    for (const Case& c : cases) {
        // Only the first byte is set, and the rest is filler 0x5A, so any partial write before the
        // refusal would change the buffer.
        Bytes r(c.size, 0x5A);
        r[0] = c.first;
        // The const copy is compared after the call to prove that a refusal writes nothing.
        const Bytes before = r;
        EXPECT_EQ(ApplyFixups(r, c.sectorsPerRecord, c.bytesPerSector), -1) << c.what;
        EXPECT_EQ(r, before) << c.what;
    }
    // An empty buffer is refused, with no read attempted.
    EXPECT_EQ(ApplyFixups({}, 2, 512), -1);
}

TEST(NtfsFileRecord, Recognition) {
    test::NtfsRecordBuilder builder(1024, 512);
    builder.Add(test::FileNameAttribute(u"x", kNtfsNameWin32));
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        uint32_t recordSize;
        bool expected;
    };
    // The changes are made on OnDisk bytes, so the block ends still hold the USN. Bytes in use
    // equal to the record size passes and one more fails. Allocated 4096 against a 1024 record is
    // refused. A changed end of the first sector fails, while a changed end of the second is
    // accepted.
    const Case cases[] = {
        {"as on disk", [](Bytes&) {}, 1024, true},
        {"bytes in use equal to the record size", [](Bytes& r) { StoreU32(r, 0x18, 1024); }, 1024, true},
        {"bytes allocated 4096 on 512-byte sectors", [](Bytes& r) { StoreU32(r, 0x1C, 4096); }, 1024, false},
        {"bytes in use past the record", [](Bytes& r) { StoreU32(r, 0x18, 1025); }, 1024, false},
        {"bytes in use 0xFFFFFFFF", [](Bytes& r) { StoreU32(r, 0x18, 0xFFFFFFFF); }, 1024, false},
        {"torn first sector", [](Bytes& r) { StoreU16(r, 0x1FE, 0x9999); }, 1024, false},
        {"signature BAAD", [](Bytes& r) { std::memcpy(r.data(), "BAAD", 4); }, 1024, false},
        {"second sector end is not compared", [](Bytes& r) { StoreU16(r, 0x3FE, 0x9999); }, 1024, true},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh copy, so earlier patches do not carry over.
        Bytes r = builder.OnDisk();
        c.change(r);
        EXPECT_EQ(IsFileRecord(r, c.recordSize), c.expected) << c.what;
    }
    // One 4096-byte record on a 4096-byte sector: the USN still sits at 0x1FE.
    test::NtfsRecordBuilder big(4096, 4096);
    // For a single-sector record, the end of block one at 0x1FE still holds the USN, and that word
    // is what is compared.
    EXPECT_TRUE(IsFileRecord(big.OnDisk(), 4096));
    // The same bytes claim 4096 bytes allocated, so checking them as a 1024-byte record fails, as
    // with the allocated-size row above.
    EXPECT_FALSE(IsFileRecord(big.OnDisk(), 1024));

    Bytes r = builder.OnDisk();
    // 0x1FF bytes cannot hold the whole word at 0x1FE, so it is refused. 0x200 bytes are enough,
    // because only the first sector is checked.
    EXPECT_FALSE(IsFileRecord(ByteSpan(r).first(0x1FF), 1024));
    EXPECT_TRUE(IsFileRecord(ByteSpan(r).first(0x200), 1024));
}

TEST(NtfsFileRecord, HeaderFields) {
    test::NtfsRecordBuilder builder(1024, 512);
    // The builder setters return the builder, so calls chain. Directory flags without the in-use
    // bit give a directory record that is not in use.
    builder.Flags(kNtfsRecordDirectory).RecordNumber(77).Usn(0x0B0A);
    Bytes r = builder.OnDisk();
    NtfsRecordHeader h;
    ASSERT_TRUE(ReadNtfsRecordHeader(r, h));
    // The USN at 0x30 and two slots end the array at 0x36. The first attribute starts at the next
    // 8-byte boundary, 0x38.
    EXPECT_EQ(h.firstAttributeOffset, 0x38);
    EXPECT_EQ(h.recordNumber, 77u);
    EXPECT_EQ(h.updateSequenceNumber, 0x0B0A);
    EXPECT_EQ(h.bytesAllocated, 1024u);
    EXPECT_TRUE(h.IsDirectory());
    EXPECT_FALSE(h.InUse());
    EXPECT_FALSE(h.IsDeletedFile());
    // Clearing the flags at 0x16 gives a record that is neither in use nor a directory, which is
    // what IsDeletedFile reports.
    StoreU16(r, 0x16, 0);
    ASSERT_TRUE(ReadNtfsRecordHeader(r, h));
    EXPECT_TRUE(h.IsDeletedFile());
    // 0x31 bytes are too few for the header fields, so reading fails.
    EXPECT_FALSE(ReadNtfsRecordHeader(ByteSpan(r).first(0x31), h));
    // Only a wrong signature is changed here, and it alone makes the header read fail.
    r[0] = 'X';
    EXPECT_FALSE(ReadNtfsRecordHeader(r, h));
}

// ---------------------------------------------------------------------------------------------------
// Attribute walk

std::vector<uint32_t> WalkTypes(ByteSpan record, size_t bound) {
    // Collects the types the walker yields, in order. It also checks that each attribute's byte
    // span lies inside the record and matches its stated length.
    std::vector<uint32_t> types;
    NtfsAttributeWalker walker(record, bound);
    NtfsAttribute a;
    while (walker.Next(a)) {
        EXPECT_LE(a.offset + a.bytes.size(), record.size());
        EXPECT_EQ(a.bytes.size(), a.length);
        types.push_back(a.type);
    }
    return types;
}

Bytes ThreeAttributeRecord() {
    // The three attributes have types 0x10, 0x30 and kNtfsAttrData (0x80), which are the values
    // the walk tests expect.
    test::NtfsRecordBuilder b(1024, 512);
    b.Add(test::ResidentAttribute(0x10, Bytes(0x30, 0)))
        .Add(test::FileNameAttribute(u"a.txt", kNtfsNameWin32))
        .Add(test::ResidentAttribute(kNtfsAttrData, Bytes(5, 'x')));
    Bytes r = b.OnDisk();
    // Fixups run first so the block ends hold attribute bytes again and not the USN; the walk
    // tests work on the restored record.
    EXPECT_EQ(ApplyFixups(r, 2, 512), 0);
    return r;
}

TEST(NtfsAttributeWalk, StopRulesAndBounds) {
    const Bytes base = ThreeAttributeRecord();
    const size_t inUse = LoadU32(base, 0x18);
    // Each attribute's length sits at its offset + 4, so the next attribute's offset is this
    // offset plus that length.
    const size_t second = 0x38 + LoadU32(base, 0x38 + 4);
    const size_t third = second + LoadU32(base, second + 4);
    const std::vector<uint32_t> all = {0x10, 0x30, 0x80};

    // Bounding by bytes in use or by the whole buffer gives the same three types. The end marker
    // stops the walk before either bound matters.
    EXPECT_EQ(WalkTypes(base, inUse), all);
    EXPECT_EQ(WalkTypes(base, base.size()), all);

    struct Case {
        const char* what;
        // The offset 0x14 is special-cased below, because that field is 16 bits wide.
        size_t patchAt;   // 0: no patch
        uint32_t value;
        size_t bound;     // 0: bytes in use
        std::vector<uint32_t> expected;
    };
    // The stop types 0, 0xFDFDFDFD and 0xFFFFFFFF end the walk, and so do lengths of 0 or past the
    // bound. A bound of second+8 still drops the second attribute, because it reaches past that
    // bound. Since bound 0 means bytes in use, the "bound 0" row uses 1. A first attribute at 1020
    // leaves only 4 bytes, too few for type and length.
    const Case cases[] = {
        {"type 0 ends the walk", second, 0, 0, {0x10}},
        {"type 0xFDFDFDFD ends the walk", second, 0xFDFDFDFD, 0, {0x10}},
        {"type 0xFFFFFFFF ends the walk", second, 0xFFFFFFFF, 0, {0x10}},
        {"length 0 ends the walk", second + 4, 0, 0, {0x10}},
        {"length past the bound ends the walk", third + 4, 0x1000, 0, {0x10, 0x30}},
        {"length 0xFFFFFFFF", second + 4, 0xFFFFFFFF, 0, {0x10}},
        {"bound inside the second attribute", 0, 0, second + 8, {0x10}},
        {"bound too short for a header", 0, 0, second + 7, {0x10}},
        {"bound 0", 0, 0, 1, {}},
        {"first attribute offset past the record", 0x14, 0xFFF0, 0, {}},
        {"first attribute at the last 4 bytes", 0x14, 1020, 1024, {}},
    };
    for (const Case& c : cases) {
        Bytes r = base;
        // StoreU16 keeps the patch to the two bytes at 0x14, so the flags at 0x16 are left alone.
        if (c.patchAt == 0x14) {
            StoreU16(r, 0x14, static_cast<uint16_t>(c.value));
        } else if (c.patchAt != 0) {
            StoreU32(r, c.patchAt, c.value);
        }
        EXPECT_EQ(WalkTypes(r, c.bound == 0 ? inUse : c.bound), c.expected) << c.what;
    }
}

TEST(NtfsAttributeWalk, GarbageBytesInUseIsClampedToTheBuffer) {
    Bytes r = ThreeAttributeRecord();
    // With 0xFFFFFFFF as the bound, the walk must clamp to the 1024-byte buffer and still find all
    // three attributes.
    StoreU32(r, 0x18, 0xFFFFFFFF);
    EXPECT_EQ(WalkTypes(r, LoadU32(r, 0x18)), (std::vector<uint32_t>{0x10, 0x30, 0x80}));
    // A record filled with a repeating attribute header that claims to run off the end.
    Bytes hostile(1024, 0);
    std::memcpy(hostile.data(), "FILE", 4);
    StoreU16(hostile, 0x14, 0x38);
    // Headers of type 0x80 and length 0x40 are written every 0x40 bytes from 0x38 while 8 header
    // bytes fit. That gives 16 headers, the last at 0x38 + 0x40 × 15 = 1016.
    for (size_t at = 0x38; at + 8 <= hostile.size(); at += 0x40) {
        StoreU32(hostile, at, 0x80);
        StoreU32(hostile, at + 4, 0x40);
    }
    StoreU32(hostile, 0x38 + 0x40 * 15 + 4, 0x41);  // the last one overruns by one byte
    // No end marker is written, so the walk relies on the buffer bound alone. The 15 attributes
    // that fit whole come back, and the one at 1016 reaches past 1024 and is dropped.
    EXPECT_EQ(WalkTypes(hostile, 0xFFFFFFFF).size(), 15u);
}

TEST(NtfsAttributeWalk, FindAttributeTakesTheFirstOfItsType) {
    test::NtfsRecordBuilder b(1024, 512);
    // A named non-resident $DATA (name length 3) comes before a resident one. The test checks that
    // the first match is returned, not the best one.
    b.Add(test::NonResidentAttribute(kNtfsAttrData, {0x11, 0x01, 0x05}, 100, 3))
        .Add(test::ResidentAttribute(kNtfsAttrData, Bytes(7, 'y')));
    // Plain is used because its block ends are already restored, so no fixup call is needed.
    Bytes r = b.Plain();
    NtfsAttribute a;
    ASSERT_TRUE(FindAttribute(r, r.size(), kNtfsAttrData, a));
    EXPECT_TRUE(a.nonResident);
    EXPECT_EQ(a.nameLength, 3);
    // When no attribute has the requested type, the result is false.
    EXPECT_FALSE(FindAttribute(r, r.size(), kNtfsAttrAttributeList, a));
}

// ---------------------------------------------------------------------------------------------------
// $FILE_NAME

TEST(NtfsFileName, DecodesFieldsAndUtf8Name) {
    // The parent reference's high 16 bits (0x0005) are the sequence number and its low 48 bits the
    // record, 0x1234. The name has 10 UTF-16 units, which become 13 bytes of UTF-8.
    const Bytes attr = test::FileNameAttribute(u"Fot\u00F6 \u65E5.jpg", kNtfsNameWin32, 0x0005000000001234ULL, 123456);
    test::NtfsRecordBuilder b(1024, 512);
    Bytes r = b.Add(attr).Plain();
    NtfsAttribute a;
    // The bound is the record's bytes-in-use field, not the buffer size.
    ASSERT_TRUE(FindAttribute(r, LoadU32(r, 0x18), kNtfsAttrFileName, a));
    NtfsFileName fn;
    ASSERT_TRUE(DecodeFileName(a, fn));
    EXPECT_EQ(fn.name, "Fot\xC3\xB6 \xE6\x97\xA5.jpg");
    EXPECT_EQ(fn.parentRecord, 0x1234u);
    EXPECT_EQ(fn.parentReference, 0x0005000000001234ULL);
    // These timestamps are the values the builder writes, checked to show each field is read from
    // its own offset.
    EXPECT_EQ(fn.created, 0x01D0000000000001ULL);
    EXPECT_EQ(fn.modified, 0x01D0000000000002ULL);
    EXPECT_EQ(fn.accessed, 0x01D0000000000004ULL);
    EXPECT_EQ(fn.realSize, 123456u);
    EXPECT_EQ(fn.nameSpace, kNtfsNameWin32);
    EXPECT_EQ(fn.nameLength, 10);
}

TEST(NtfsFileName, LongNamesAreCutAtACharacterBoundaryWithin259Bytes) {
    // 255 units of a three-byte character: 765 bytes of UTF-8, cut to 86 whole characters (258 bytes).
    const Bytes attr = test::FileNameAttribute(std::u16string(255, u'\u65E5'), kNtfsNameWin32);
    // The attribute is built directly instead of through a walk, so DecodeFileName sees exactly
    // these bytes.
    NtfsAttribute a{kNtfsAttrFileName, static_cast<uint32_t>(attr.size()), false, 0, 0, attr};
    NtfsFileName fn;
    ASSERT_TRUE(DecodeFileName(a, fn));
    // A limit of 259 bytes fits 86 three-byte characters, 258 bytes. Cutting at 259 would split
    // the 87th character.
    EXPECT_EQ(fn.name.size(), 258u);
    // The stored name length stays the on-disk count of 255 UTF-16 units, even though the text is
    // cut.
    EXPECT_EQ(fn.nameLength, 255);
    const Bytes ascii = test::FileNameAttribute(std::u16string(255, u'a'), kNtfsNameWin32);
    NtfsAttribute b{kNtfsAttrFileName, static_cast<uint32_t>(ascii.size()), false, 0, 0, ascii};
    ASSERT_TRUE(DecodeFileName(b, fn));
    // 255 ASCII units become 255 bytes, under the limit, so nothing is cut.
    EXPECT_EQ(fn.name, std::string(255, 'a'));
}

TEST(NtfsFileName, NameBeyondTheAttributeIsNotDecoded) {
    // A name length of 255 in an attribute that ends at the end of a sector.
    Bytes attr = test::FileNameAttribute(u"abc", kNtfsNameWin32);
    // The name length is at attribute offset 0x58. 255 units need 510 bytes after 0x5A, far past
    // this attribute.
    attr[0x58] = 255;
    NtfsAttribute a{kNtfsAttrFileName, static_cast<uint32_t>(attr.size()), false, 0, 0, attr};
    NtfsFileName fn;
    EXPECT_FALSE(DecodeFileName(a, fn));
    // Fixed fields cut short.
    NtfsAttribute shortAttr{kNtfsAttrFileName, 0x50, false, 0, 0, ByteSpan(attr).first(0x50)};
    EXPECT_FALSE(DecodeFileName(shortAttr, fn));
    // Exactly filling the attribute is fine.
    Bytes exact = test::FileNameAttribute(u"abcd", kNtfsNameWin32);
    // The name starts at 0x5A. Four units of 2 bytes end at 0x62, exactly the end of the span.
    const size_t used = 0x5A + 8;
    NtfsAttribute e{kNtfsAttrFileName, static_cast<uint32_t>(used), false, 0, 0, ByteSpan(exact).first(used)};
    ASSERT_TRUE(DecodeFileName(e, fn));
    EXPECT_EQ(fn.name, "abcd");
    // Wrong type or non-resident.
    NtfsAttribute data{kNtfsAttrData, static_cast<uint32_t>(exact.size()), false, 0, 0, exact};
    EXPECT_FALSE(DecodeFileName(data, fn));
    NtfsAttribute nonResident{kNtfsAttrFileName, static_cast<uint32_t>(exact.size()), true, 0, 0, exact};
    EXPECT_FALSE(DecodeFileName(nonResident, fn));
}

// The rows show Win32 beats DOS in either order, Win32-and-DOS counts as Win32, the first of two
// Win32 names wins, and a lone POSIX name is used. Win32 beats DOS and POSIX even when it comes
// last.
TEST(NtfsFileName, Win32NameIsPreferred) {
    struct Case {
        std::vector<std::pair<std::u16string, uint8_t>> names;
        const char* expected;
    };
    const Case cases[] = {
        {{{u"PHOTO~1.JPG", kNtfsNameDos}, {u"Photo of us.jpg", kNtfsNameWin32}}, "Photo of us.jpg"},
        {{{u"Photo of us.jpg", kNtfsNameWin32}, {u"PHOTO~1.JPG", kNtfsNameDos}}, "Photo of us.jpg"},
        {{{u"posix", kNtfsNamePosix}}, "posix"},
        {{{u"both", kNtfsNameWin32AndDos}, {u"later posix", kNtfsNamePosix}}, "both"},
        {{{u"first", kNtfsNameWin32}, {u"second", kNtfsNameWin32}}, "first"},
        {{{u"DOS", kNtfsNameDos}, {u"posix", kNtfsNamePosix}, {u"win", kNtfsNameWin32}}, "win"},
    };
    for (const Case& c : cases) {
        test::NtfsRecordBuilder b(1024, 512);
        for (const auto& [name, space] : c.names) b.Add(test::FileNameAttribute(name, space));
        Bytes r = b.Plain();
        NtfsFileName fn;
        ASSERT_TRUE(FindPreferredFileName(r, LoadU32(r, 0x18), fn));
        EXPECT_EQ(fn.name, c.expected);
    }
    test::NtfsRecordBuilder none(1024, 512);
    // A record with no $FILE_NAME at all makes the search return false.
    Bytes r = none.Add(test::ResidentAttribute(kNtfsAttrData, {})).Plain();
    NtfsFileName fn;
    EXPECT_FALSE(FindPreferredFileName(r, r.size(), fn));
}

// ---------------------------------------------------------------------------------------------------
// $DATA

TEST(NtfsData, ResidentAndNonResidentSizes) {
    {
        const Bytes attr = test::ResidentAttribute(kNtfsAttrData, Bytes{'h', 'e', 'l', 'l', 'o'});
        NtfsAttribute a{kNtfsAttrData, static_cast<uint32_t>(attr.size()), false, 0, 0, attr};
        NtfsDataAttribute d;
        ASSERT_TRUE(DecodeDataAttribute(a, d));
        EXPECT_TRUE(d.hasSize);
        EXPECT_EQ(d.size, 5u);
        // Content runs to the attribute's 8-byte alignment.
        ASSERT_EQ(d.residentContent.size(), 8u);
        EXPECT_EQ(std::string(d.residentContent.begin(), d.residentContent.begin() + 5), "hello");
    }
    {
        Bytes attr = test::ResidentAttribute(kNtfsAttrData, Bytes(3, 1));
        // With the content offset past the attribute, decoding still succeeds but yields no
        // content instead of reading past the end.
        StoreU16(attr, 0x14, 0x200);  // content offset past the attribute
        NtfsAttribute a{kNtfsAttrData, static_cast<uint32_t>(attr.size()), false, 0, 0, attr};
        NtfsDataAttribute d;
        ASSERT_TRUE(DecodeDataAttribute(a, d));
        EXPECT_TRUE(d.residentContent.empty());
    }
    {
        // A non-resident real size wider than 32 bits checks that the full 64-bit field at 0x30 is
        // read.
        const Bytes attr = test::NonResidentAttribute(kNtfsAttrData, {0x21, 0x10, 0x00, 0x01}, 0x123456789ULL);
        NtfsAttribute a{kNtfsAttrData, static_cast<uint32_t>(attr.size()), true, 0, 0, attr};
        NtfsDataAttribute d;
        ASSERT_TRUE(DecodeDataAttribute(a, d));
        EXPECT_TRUE(d.hasSize);
        EXPECT_EQ(d.size, 0x123456789ULL);
        // 48 bytes or fewer: no real size.
        NtfsAttribute cut{kNtfsAttrData, 48, true, 0, 0, ByteSpan(attr).first(48)};
        ASSERT_TRUE(DecodeDataAttribute(cut, d));
        EXPECT_FALSE(d.hasSize);
    }
    // The unnamed stream decides the file size even when a named one comes first.
    test::NtfsRecordBuilder b(1024, 512);
    // The named stream (name length 4, size 999) comes first. The file size must come from the
    // later unnamed one.
    b.Add(test::NonResidentAttribute(kNtfsAttrData, {0x11, 1, 1}, 999, 4))
        .Add(test::NonResidentAttribute(kNtfsAttrData, {0x11, 1, 1}, 4242));
    Bytes r = b.Plain();
    uint64_t size = 0;
    ASSERT_TRUE(FindUnnamedDataSize(r, LoadU32(r, 0x18), size));
    EXPECT_EQ(size, 4242u);
    test::NtfsRecordBuilder onlyNamed(1024, 512);
    Bytes n = onlyNamed.Add(test::NonResidentAttribute(kNtfsAttrData, {0x11, 1, 1}, 999, 4)).Plain();
    // With only a named $DATA present, no size is reported.
    EXPECT_FALSE(FindUnnamedDataSize(n, n.size(), size));
}

// ---------------------------------------------------------------------------------------------------
// Run lists

Bytes RunAttribute(const Bytes& runList) { return test::NonResidentAttribute(kNtfsAttrData, runList, 0); }

TEST(NtfsRunList, DecodingTable) {
    struct Case {
        const char* what;
        Bytes runList;
        std::vector<DataRun> expected;
    };
    // The header's low nibble gives the byte count of the length, and its high nibble that of the
    // signed, little-endian offset delta. For example, 0x21 means one length byte and two offset
    // bytes. A zero offset size makes a sparse run. Both rows with an eight-byte field end the
    // list, while seven-byte fields are accepted.
    const Case cases[] = {
        {"header 0 ends the list", {0x00, 0x21, 0x01, 0x10, 0x00}, {}},
        {"0x21: one-byte length, two-byte offset", {0x21, 0x08, 0x34, 0x12}, {{8, 0x1234, false}}},
        {"offset 0xFF is -1", {0x21, 0x08, 0x00, 0x10, 0x11, 0x02, 0xFF}, {{8, 0x1000, false}, {2, -1, false}}},
        {"offset 0x00 0x80 is -32768", {0x21, 0x01, 0x00, 0x80}, {{1, -32768, false}}},
        {"five-byte negative offset", {0x51, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF}, {{4, -0x100000000LL, false}}},
        {"offset 0x7F stays positive", {0x11, 0x01, 0x7F}, {{1, 0x7F, false}}},
        {"seven-byte offset with the sign bit", {0x71, 0x01, 1, 0, 0, 0, 0, 0, 0x80}, {{1, -0x80000000000000 + 1, false}}},
        {"m = 0: sparse run with delta 0", {0x11, 0x05, 0x20, 0x01, 0x10, 0x11, 0x03, 0x04},
         {{5, 0x20, false}, {16, 0, true}, {3, 4, false}}},
        {"0x81 ends the list", {0x11, 0x01, 0x02, 0x81, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {{1, 2, false}}},
        {"0x18 ends the list", {0x11, 0x01, 0x02, 0x18, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {{1, 2, false}}},
        {"a five-byte length is taken whole", {0x15, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07}, {{0x100000001ULL, 7, false}}},
        {"a seven-byte length of 2^48 clusters", {0x07, 0, 0, 0, 0, 0, 0, 0x01}, {{uint64_t{1} << 48, 0, true}}},
        {"zero-length run is still a run", {0x01, 0x00, 0x11, 0x01, 0x02}, {{0, 0, true}, {1, 2, false}}},
    };
    for (const Case& c : cases) {
        // Each run list is wrapped in a non-resident attribute at offset 0x40 and decoded from the
        // attribute bytes.
        EXPECT_EQ(DecodeRunList(RunAttribute(c.runList)), c.expected) << c.what;
    }
}

TEST(NtfsRunList, BoundsOfTheAttribute) {
    // A run list longer than one sector (a file in hundreds of fragments in a 1024-byte record) is read
    // to the attribute's end: 200 runs of 3 bytes, 600 bytes from offset 0x40.
    Bytes runs200;
    std::vector<DataRun> expected200;
    for (int i = 0; i < 200; ++i) {
        runs200.insert(runs200.end(), {0x11, 0x01, 0x02});
        expected200.push_back({1, 2, false});
    }
    Bytes big = RunAttribute(runs200);
    // 200 runs of 3 bytes are 600 bytes from 0x40. The attribute is over 512 bytes, so decoding
    // must not stop at a sector boundary.
    ASSERT_GT(LoadU32(big, 4), 512u);
    EXPECT_EQ(DecodeRunList(big), expected200);
    // The stated length still bounds it: cut to 100 runs' worth, 100 runs come back.
    StoreU32(big, 4, 0x40 + 100 * 3);
    EXPECT_EQ(DecodeRunList(big).size(), 100u);

    // Run-list offset at or past the attribute's length.
    Bytes a = RunAttribute({0x11, 0x01, 0x02});
    // The run-list offset at 0x20 set to the attribute's size leaves no run bytes, and 0xFFFF lies
    // far past the end.
    StoreU16(a, 0x20, static_cast<uint16_t>(a.size()));
    EXPECT_TRUE(DecodeRunList(a).empty());
    StoreU16(a, 0x20, 0xFFFF);
    EXPECT_TRUE(DecodeRunList(a).empty());

    // A run header at the last byte of the attribute: its fields would lie beyond it.
    Bytes last = RunAttribute({});
    // Header 0x11 needs two more bytes, but it is the last byte of the attribute, so nothing is
    // decoded.
    last[last.size() - 1] = 0x11;
    StoreU16(last, 0x20, static_cast<uint16_t>(last.size() - 1));
    EXPECT_TRUE(DecodeRunList(last).empty());

    // A run that straddles the stated length is not decoded, even when the buffer goes on.
    Bytes straddle = RunAttribute({0x11, 0x01, 0x02, 0x33, 1, 2, 3, 4, 5, 6});
    // Length 0x40 + 6 holds the first run and only 3 of the second run's 7 bytes (header 0x33: 1 +
    // 3 + 3).
    StoreU32(straddle, 4, 0x40 + 3 + 3);
    EXPECT_EQ(DecodeRunList(straddle), (std::vector<DataRun>{{1, 2, false}}));

    // An attribute length beyond the buffer: decoding stays inside the span.
    Bytes cut = RunAttribute({0x11, 0x01, 0x02, 0x44, 1, 2, 3, 4, 5, 6, 7, 8});
    // The span is 0x40 + 7 bytes, while the stated length is larger. The second run (0x44, 9
    // bytes) is cut by the span and dropped.
    const ByteSpan head = ByteSpan(cut).first(0x40 + 3 + 4);
    EXPECT_EQ(DecodeRunList(head), (std::vector<DataRun>{{1, 2, false}}));
    // 0x21 bytes end in the middle of the run-list offset word at 0x20, so no list is read.
    EXPECT_TRUE(DecodeRunList(ByteSpan(cut).first(0x21)).empty());

    // Appends to what the caller has.
    std::vector<DataRun> runs{{9, 9, false}};
    // This overload appends to the caller's vector and keeps what is already there.
    DecodeRunList(RunAttribute({0x11, 0x01, 0x02}), runs);
    EXPECT_EQ(runs, (std::vector<DataRun>{{9, 9, false}, {1, 2, false}}));
}

TEST(NtfsRunList, ExtentsAccumulateDeltas) {
    // The offsets are deltas. The first extent starts at 0x1000, the second at 0x1000 − 0x800 =
    // 0x800, the sparse run leaves the position at 0x800, and the last starts at 0x800 + 0x10 =
    // 0x810.
    const std::vector<DataRun> runs = {{8, 0x1000, false}, {2, -0x800, false}, {4, 0, true}, {1, 0x10, false}};
    const std::vector<NtfsExtent> extents = RunsToExtents(runs);
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_EQ(extents[0].firstCluster, 0x1000u);
    EXPECT_EQ(extents[1].firstCluster, 0x800u);
    EXPECT_EQ(extents[2].firstCluster, 0x800u);
    EXPECT_TRUE(extents[2].sparse);
    EXPECT_EQ(extents[3].firstCluster, 0x810u);
    EXPECT_EQ(extents[3].clusterCount, 1u);
}

// ---------------------------------------------------------------------------------------------------
// $ATTRIBUTE_LIST

TEST(NtfsAttributeList, EntriesAndStops) {
    Bytes content;
    // Each entry is 0x20 bytes. The recordNumber seen below keeps only the reference's low 48
    // bits: 0xFFFF123456789ABC becomes 0x123456789ABC, and 0x0001000000000040 becomes 0x40.
    for (const Bytes& e : {test::AttributeListEntry(0x10, 0x0001000000000040ULL),
                           test::AttributeListEntry(kNtfsAttrData, 0xFFFF123456789ABCULL),
                           test::AttributeListEntry(kNtfsAttrIndexAllocation, 77)}) {
        content.insert(content.end(), e.begin(), e.end());
    }
    const Bytes attr = test::ResidentAttribute(kNtfsAttrAttributeList, content);
    NtfsAttribute a{kNtfsAttrAttributeList, static_cast<uint32_t>(attr.size()), false, 0, 0, attr};
    // For a resident list, the span is the attribute's content, the same size as the three
    // concatenated entries.
    const ByteSpan entries = ResidentAttributeListEntries(a);
    ASSERT_EQ(entries.size(), content.size());

    auto walk = [](ByteSpan bytes) {
        std::vector<std::pair<uint32_t, uint64_t>> seen;
        NtfsAttributeListWalker w(bytes);
        NtfsAttributeListEntry e;
        while (w.Next(e)) seen.emplace_back(e.type, e.recordNumber);
        return seen;
    };
    const std::vector<std::pair<uint32_t, uint64_t>> all = {
        {0x10, 0x40}, {kNtfsAttrData, 0x123456789ABCULL}, {kNtfsAttrIndexAllocation, 77}};
    EXPECT_EQ(walk(entries), all);

    struct Case {
        const char* what;
        size_t at;
        bool sixteen;
        uint32_t value;
        size_t keep;
    };
    // Each row patches the second entry, which starts at 0x20: its type at 0x20 or its 16-bit
    // length at 0x24. A bad type or a length of 0 or 0x17 stops before it. A length of 0xFFFF
    // still yields it, but the walk cannot step past it.
    const Case cases[] = {
        {"type 0", 0x20, false, 0, 1},
        {"type 0xFFFFFFFF", 0x20, false, 0xFFFFFFFF, 1},
        {"length 0", 0x24, true, 0, 1},
        {"length below the entry's fields", 0x24, true, 0x17, 1},
        {"length past the end", 0x24, true, 0xFFFF, 2},
    };
    for (const Case& c : cases) {
        Bytes changed = content;
        if (c.sixteen) {
            StoreU16(changed, c.at, static_cast<uint16_t>(c.value));
        } else {
            StoreU32(changed, c.at, c.value);
        }
        EXPECT_EQ(walk(changed).size(), c.keep) << c.what;
    }
    // An entry cut short by the end of the buffer.
    EXPECT_EQ(walk(ByteSpan(content).first(0x20 + 0x17)).size(), 1u);

    NtfsAttribute nonResident = a;
    nonResident.nonResident = true;
    // A non-resident list has no resident content, so the span is empty.
    EXPECT_TRUE(ResidentAttributeListEntries(nonResident).empty());
    // 0x18 bytes end where the content would start, so the span is empty.
    NtfsAttribute tiny{kNtfsAttrAttributeList, 0x18, false, 0, 0, ByteSpan(attr).first(0x18)};
    EXPECT_TRUE(ResidentAttributeListEntries(tiny).empty());
}

// ---------------------------------------------------------------------------------------------------
// Hostile records: every row once crashed or could crash a careless decoder. Each runs the whole
// decoding path (walk, names, data, runs, lists) on the bytes as given.

void DecodeEverything(Bytes record, uint32_t bytesPerSector) {
    (void)IsFileRecord(record, NtfsScanRecordSize(bytesPerSector));
    (void)ApplyFixups(record, NtfsSectorsPerRecord(bytesPerSector), bytesPerSector);
    // The bound comes from bytes in use only when its 4 bytes exist. Otherwise the buffer size is
    // used. The record is taken by value, so fixups change a copy.
    const size_t bound = HasBytes(record, 0x18, 4) ? LoadU32(record, 0x18) : record.size();
    NtfsAttributeWalker walker(record, bound);
    NtfsAttribute a;
    // Every decoder runs on every attribute whatever its type, so each decoder must refuse input
    // it does not handle.
    while (walker.Next(a)) {
        NtfsFileName fn;
        (void)DecodeFileName(a, fn);
        NtfsDataAttribute d;
        (void)DecodeDataAttribute(a, d);
        (void)DecodeRunList(a.bytes);
        NtfsAttributeListWalker list(ResidentAttributeListEntries(a));
        NtfsAttributeListEntry e;
        // The loop body is empty on purpose: walking the list exercises its bounds checks.
        while (list.Next(e)) {
        }
    }
    NtfsFileName fn;
    (void)FindPreferredFileName(record, bound, fn);
    uint64_t size = 0;
    (void)FindUnnamedDataSize(record, bound, size);
}

TEST(NtfsHostileRecords, RegressionTable) {
    // The signature and first-attribute offset are written only when the buffer is long enough for
    // them, so the short cases stay well formed.
    auto record = [](size_t size) {
        Bytes r(size, 0);
        if (size >= 4) std::memcpy(r.data(), "FILE", 4);
        if (size >= 0x16) StoreU16(r, 0x14, 0x38);
        return r;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes r = ThreeAttributeRecord();
        StoreU32(r, 0x18, 0xFFFFFFFF);
        cases.push_back({"bytes in use 0xFFFFFFFF", r});
    }
    {
        Bytes r = record(1024);
        StoreU32(r, 0x18, 1024);
        StoreU32(r, 0x38, kNtfsAttrFileName);
        StoreU32(r, 0x3C, 2000);
        cases.push_back({"attribute length past the record", r});
    }
    {
        Bytes r = record(1024);
        StoreU32(r, 0x18, 1024);
        Bytes attr = RunAttribute({});
        // The empty-run attribute goes at the record's end. Its run-list offset points at the last
        // byte, where header 0x77 would need 14 more bytes.
        std::memcpy(r.data() + 1024 - attr.size(), attr.data(), attr.size());
        StoreU16(r, 0x14, static_cast<uint16_t>(1024 - attr.size()));
        r[1023] = 0x77;
        StoreU16(r, 1024 - attr.size() + 0x20, static_cast<uint16_t>(attr.size() - 1));
        cases.push_back({"run header at the last byte", r});
    }
    {
        Bytes r = record(512);
        StoreU32(r, 0x18, 512);
        Bytes attr = test::FileNameAttribute(u"abc", 1);
        const size_t at = 512 - attr.size();
        std::memcpy(r.data() + at, attr.data(), attr.size());
        // The filename attribute ends exactly at byte 512, and its name length of 255 points past
        // the buffer.
        r[at + 0x58] = 255;
        StoreU16(r, 0x14, static_cast<uint16_t>(at));
        cases.push_back({"name length 255 at the end of a sector", r});
    }
    {
        Bytes r = record(1024);
        StoreU32(r, 0x18, 1024);
        Bytes attr = test::ResidentAttribute(kNtfsAttrAttributeList, test::AttributeListEntry(0x80, 5));
        // The content starts at attribute offset 0x18, so this sets the first entry's length to
        // 0xFFFF.
        StoreU16(attr, 0x18 + 4, 0xFFFF);
        std::memcpy(r.data() + 0x38, attr.data(), attr.size());
        cases.push_back({"attribute list entry longer than the list", r});
    }
    {
        Bytes r = record(1024);
        StoreU32(r, 0x18, 1024);
        StoreU32(r, 0x38, kNtfsAttrData);
        StoreU32(r, 0x3C, 9);  // shorter than any header
        // Byte 0x40 is attribute offset 8, which marks the nine-byte attribute non-resident.
        // Non-resident fields are then looked for far beyond its length.
        r[0x40] = 1;
        cases.push_back({"nine-byte non-resident attribute", r});
    }
    {
        Bytes r = record(1024);
        StoreU16(r, 0x14, 0xFFFF);
        cases.push_back({"first attribute offset 0xFFFF", r});
    }
    cases.push_back({"four bytes", record(4)});
    cases.push_back({"empty", {}});
    {
        // Every field is 0xFF, including bytes in use, except the signature, the first offset and
        // the $DATA type at 0x38.
        Bytes r(1024, 0xFF);
        std::memcpy(r.data(), "FILE", 4);
        StoreU16(r, 0x14, 0x38);
        StoreU32(r, 0x38, kNtfsAttrData);
        cases.push_back({"all 0xFF", r});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sector sizes run because the scan record size and the fixup geometry differ between
        // them.
        DecodeEverything(c.bytes, 512);
        DecodeEverything(c.bytes, 4096);
    }
    // The designed outcome of the first rows: nothing past the buffer is believed.
    NtfsFileName fn;
    // cases[3] is the name-length-255 row. Even with an unlimited bound, no name is decoded from
    // bytes past the buffer.
    EXPECT_FALSE(FindPreferredFileName(cases[3].bytes, 0xFFFFFFFF, fn));
    // cases[1] is the row whose attribute length is 2000 in a 1024-byte record. The walk yields
    // nothing instead of that attribute.
    EXPECT_TRUE(WalkTypes(cases[1].bytes, 1024).empty());
}

}  // namespace
}  // namespace qm
