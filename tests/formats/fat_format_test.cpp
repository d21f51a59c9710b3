/*
 * Tests the FAT decoding in formats/fat_format.h against bytes made by the test builders. The
 * tests cover the layout derived from a boot sector, cluster-to-sector mapping, reading FAT
 * entries, short and long directory entries, long-name assembly, date stamps, and the plausibility
 * checks on single entries and whole directory sectors. Most tests are tables of cases: each
 * builds a valid structure, patches single bytes at fixed offsets where needed, and compares the
 * decoder's answer, printing the row's `what` text on failure. Expected FILETIMEs come from the C
 * library's calendar rather than from the code under test. Each test builds its own buffers and
 * assemblers, so no state is shared between tests.
 */
#include "formats/fat_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fat_builders.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace qm {
namespace {

using test::Bytes;
using test::FatDate;
using test::FatTime;

// A FILETIME computed through the C library's calendar, independent of the code under test.
uint64_t ExpectedFileTime(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
    // Zero-initialising the tm leaves tm_isdst and the unused fields at 0. timegm reads the fields
    // as UTC, so the result does not depend on the machine's time zone.
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2021-03-04 becomes tm_year 121, tm_mon 2,
    // tm_mday 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Milliseconds are scaled to nanoseconds for the second argument, so 500 ms is passed as
    // 500000000.
    return FileTimeFromUnix(::timegm(&tm), static_cast<uint32_t>(millisecond) * 1000000u);
}

// ---------------------------------------------------------------------------------------------------
// Layout

TEST(FatLayout, DerivedFromTheBootSector) {
    // dataStart is counted from the volume start. It is reserved sectors plus FAT count times
    // sectors per FAT plus root sectors, e.g. 4 + 2 * 128 + 32 = 292 for the default FAT16
    // parameters.
    struct Case {
        const char* what;
        test::FatBootParams params;
        bool fat32;
        FatVariant variant;
        uint32_t dataStart, rootSectors, rootCluster, sectorsPerFat;
    };
    test::FatBootParams fat16;
    test::FatBootParams floppy;  // 1.44 MB: 224 root entries use 14 sectors
    floppy.sectorsPerCluster = 1;
    floppy.reservedSectors = 1;
    // Root sectors are root entries times 32 bytes over bytes per sector, rounded up, so 224 * 32
    // / 512 = 14.
    floppy.rootEntries = 224;
    floppy.totalSectors16 = 2880;
    floppy.totalSectors32 = 0;
    floppy.sectorsPerFat16 = 9;
    floppy.typeText = "FAT12   ";
    test::FatBootParams bigSectors = fat16;
    // With 4096-byte sectors the same 512 root entries fill only 512 * 32 / 4096 = 4 sectors.
    bigSectors.bytesPerSector = 4096;
    // Starts from the FAT32 parameters but adds a 16-bit FAT size, root entries and a type text
    // that only begins with FAT32. The row expects a FAT16 layout with 200 sectors per FAT and 32
    // root sectors.
    test::FatBootParams notQuite32 = test::Fat32Params();
    notQuite32.sectorsPerFat16 = 200;
    notQuite32.rootEntries = 512;
    notQuite32.typeText = "FAT32xyz";
    // With the FAT32 parameters and an unrelated type text, the row still expects FAT32, so the
    // decision does not rest on the text alone.
    test::FatBootParams otherText32 = test::Fat32Params();
    otherText32.typeText = "MSWIN4.1";
    // A FAT16 sector given the text "FAT32   " and a zero 16-bit FAT size. The row expects FAT32,
    // the boot sector's root cluster 9, and no root sectors even though rootEntries stays 512.
    test::FatBootParams fat16Text32 = fat16;
    fat16Text32.typeText = "FAT32   ";
    fat16Text32.sectorsPerFat16 = 0;
    fat16Text32.sectorsPerFat32 = 100;
    fat16Text32.rootCluster = 9;
    const Case cases[] = {
        {"FAT16, 512 root entries", fat16, false, FatVariant::kFat16, 4 + 2 * 128 + 32, 32, 0, 128},
        {"FAT12 floppy, 224 root entries", floppy, false, FatVariant::kFat12, 1 + 2 * 9 + 14, 14, 0, 9},
        {"4096-byte sectors, 512 root entries", bigSectors, false, FatVariant::kFat16, 4 + 2 * 128 + 4, 4, 0, 128},
        {"FAT32", test::Fat32Params(), true, FatVariant::kFat32, 32 + 2 * 0x3C1, 0, 2, 0x3C1},
        {"type text FAT32xyz is not FAT32", notQuite32, false, FatVariant::kFat16, 32 + 2 * 200 + 32, 32, 0, 200},
        {"FAT32 structure with other type text", otherText32, true, FatVariant::kFat32, 32 + 2 * 0x3C1, 0, 2, 0x3C1},
        {"type text alone makes FAT32", fat16Text32, true, FatVariant::kFat32, 4 + 2 * 100, 0, 9, 100},
    };
    for (const Case& c : cases) {
        FatLayout l;
        // Every row is decoded at volume start 100.
        ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector(c.params), 100, l), kErrorSuccess) << c.what;
        EXPECT_EQ(l.fat32, c.fat32) << c.what;
        EXPECT_EQ(l.variant, c.variant) << c.what;
        EXPECT_EQ(l.dataStart, c.dataStart) << c.what;
        EXPECT_EQ(l.rootSectors, c.rootSectors) << c.what;
        EXPECT_EQ(l.rootCluster, c.rootCluster) << c.what;
        EXPECT_EQ(l.sectorsPerFat, c.sectorsPerFat) << c.what;
        // Unlike dataStart, fatStart includes the volume start: 100 + reserved sectors.
        EXPECT_EQ(l.fatStart, 100u + c.params.reservedSectors) << c.what;
        // Cluster bytes are bytes per sector times sectors per cluster, e.g. 512 * 4 = 2048 for
        // the defaults.
        EXPECT_EQ(l.clusterBytes, uint32_t{c.params.bytesPerSector} * c.params.sectorsPerCluster) << c.what;
    }
}

TEST(FatLayout, VariantByClusterCountAndErrors) {
    // 4084 clusters is FAT12, 4085 is FAT16 (data start 4 + 2 + 32 = 38 sectors, one sector per cluster).
    test::FatBootParams p;
    // One sector per cluster and one sector per FAT give a data start of 4 + 2 * 1 + 32 = 38. The
    // cluster count is then total sectors minus 38.
    p.sectorsPerCluster = 1;
    p.sectorsPerFat16 = 1;
    p.totalSectors32 = 38 + 4084;
    FatLayout l;
    ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector(p), 0, l), kErrorSuccess);
    EXPECT_EQ(l.clusterCount, 4084u);
    EXPECT_EQ(l.variant, FatVariant::kFat12);
    p.totalSectors32 = 38 + 4085;
    ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector(p), 0, l), kErrorSuccess);
    EXPECT_EQ(l.variant, FatVariant::kFat16);
    // Fewer total sectors than the metadata: no clusters, not a negative count.
    p.totalSectors32 = 10;
    ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector(p), 0, l), kErrorSuccess);
    EXPECT_EQ(l.clusterCount, 0u);

    struct Bad {
        const char* what;
        void (*change)(Bytes&);
    };
    // Each row patches a valid FAT32 boot sector at a boot-parameter offset: 11 is bytes per
    // sector, 13 sectors per cluster, 16 the FAT count and 36 the 32-bit FAT size. In the last
    // row, 255 FATs of 0xFFFFFFFF sectors each put the data start past 32 bits.
    const Bad bad[] = {
        {"bytes per sector 0", [](Bytes& b) { StoreU16(b, 11, 0); }},
        {"sectors per cluster 0", [](Bytes& b) { b[13] = 0; }},
        {"data start beyond 32 bits", [](Bytes& b) { b[16] = 255; StoreU32(b, 36, 0xFFFFFFFF); }},
    };
    for (const Bad& c : bad) {
        Bytes b = test::FatBootSector(test::Fat32Params());
        c.change(b);
        EXPECT_EQ(FatLayoutFromBootSector(b, 0, l), kErrorInvalidParameter) << c.what;
    }
    const Bytes b = test::FatBootSector(p);
    // A boot sector cut to 89 bytes is refused instead of being read past its end.
    EXPECT_EQ(FatLayoutFromBootSector(ByteSpan(b).first(89), 0, l), kErrorInvalidParameter);
    // A volume start two below the 64-bit maximum leaves no room to add the reserved sectors, so
    // the layout is refused rather than wrapped.
    EXPECT_EQ(FatLayoutFromBootSector(b, ~uint64_t{0} - 1, l), kErrorInvalidParameter);
}

TEST(FatLayout, ClusterToSector) {
    FatLayout fat16;
    // `{}` gives the default FAT16 parameters; at volume start 2048 its data area begins at 2048 +
    // 292.
    ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector({}), 2048, fat16), kErrorSuccess);
    FatLayout fat32;
    ASSERT_EQ(FatLayoutFromBootSector(test::FatBootSector(test::Fat32Params()), 2048, fat32), kErrorSuccess);
    struct Case {
        const FatLayout* layout;
        uint32_t cluster;
        bool ok;
        uint64_t sector;
    };
    // Cluster 2 is the first data cluster, and each further cluster adds sectors per cluster: 4
    // here for FAT16, and 8 for FAT32 as the last row's factor shows. So cluster 5 lies 3 * 4
    // sectors after cluster 2. On FAT16, cluster 0 stands for the fixed root area 32 sectors
    // before the data. Cluster 1 on FAT16 and cluster 0 on FAT32 have no sector.
    const Case cases[] = {
        {&fat16, 2, true, 2048 + 292},
        {&fat16, 5, true, 2048 + 292 + 3 * 4},
        {&fat16, 0, true, 2048 + 292 - 32},  // the fixed root area
        {&fat16, 1, false, 0},
        {&fat32, 2, true, 2048 + 32 + 2 * 0x3C1},
        {&fat32, 0, false, 0},
        {&fat32, 0xFFFFFFFF, true, 2048 + 32 + 2 * 0x3C1 + uint64_t{0xFFFFFFFD} * 8},
    };
    for (const Case& c : cases) {
        uint64_t sector = 0;
        // The last row's cluster 0xFFFFFFFF gives (0xFFFFFFFF - 2) * 8 computed in 64 bits, so it
        // maps to a sector instead of wrapping.
        EXPECT_EQ(FatClusterToSector(*c.layout, c.cluster, sector), c.ok) << c.cluster;
        if (c.ok) {
            EXPECT_EQ(sector, c.sector) << c.cluster;
        }
    }
    // Moving the volume start close to the 64-bit maximum makes the sum overflow, which
    // FatClusterToSector reports as false.
    FatLayout edge = fat32;
    edge.volumeStart = ~uint64_t{0} - 100;
    uint64_t sector = 0;
    EXPECT_FALSE(FatClusterToSector(edge, 0x1000, sector));
}

// ---------------------------------------------------------------------------------------------------
// FAT entries

TEST(FatEntries, ReadingAndEndOfChain) {
    // Each row holds a small FAT and the cluster whose entry is read. It also gives the raw value
    // expected, whether that value ends a chain, and the next cluster after masking.
    struct Case {
        const char* what;
        FatVariant variant;
        Bytes fat;
        uint32_t cluster;
        uint32_t value;
        bool end;
        uint32_t next;
    };
    // FAT32 entries are 4 bytes at cluster * 4 and end a chain when their low 28 bits reach
    // 0x0FFFFFF8. So 0xFFFFFFFF ends with cluster 0x0FFFFFFF, while 0xF0000005 just points to 5.
    // FAT16 entries are 2 bytes at cluster * 2 and end from 0xFFF8. In each variant the value just
    // below the end range counts as a successor, not an end.
    const Case cases[] = {
        {"FAT32 0xFFFFFFFF ends", FatVariant::kFat32, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 2,
         0xFFFFFFFF, true, 0x0FFFFFFF},
        {"FAT32 0x0FFFFFF8 ends", FatVariant::kFat32, {0, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0x0F}, 1, 0x0FFFFFF8, true,
         0x0FFFFFF8},
        {"FAT32 bad mark 0x0FFFFFF7 is a successor", FatVariant::kFat32, {0xF7, 0xFF, 0xFF, 0x0F}, 0, 0x0FFFFFF7,
         false, 0x0FFFFFF7},
        {"FAT32 upper bits are not part of the cluster", FatVariant::kFat32, {0x05, 0, 0, 0xF0}, 0, 0xF0000005,
         false, 5},
        {"FAT16 0xFFF8 ends", FatVariant::kFat16, {0, 0, 0xF8, 0xFF}, 1, 0xFFF8, true, 0xFFF8},
        {"FAT16 0xFFF7 is a successor", FatVariant::kFat16, {0xF7, 0xFF}, 0, 0xFFF7, false, 0xFFF7},
        {"FAT16 successor", FatVariant::kFat16, {0, 0, 0, 0, 0x34, 0x12}, 2, 0x1234, false, 0x1234},
        // FAT12: clusters 2 and 3 share bytes 3-5: 0x003 and 0xFFF packed as 03 F0 FF.
        {"FAT12 even cluster", FatVariant::kFat12, {0xF0, 0xFF, 0xFF, 0x03, 0xF0, 0xFF}, 2, 0x003, false, 3},
        {"FAT12 odd cluster ends", FatVariant::kFat12, {0xF0, 0xFF, 0xFF, 0x03, 0xF0, 0xFF}, 3, 0xFFF, true, 0xFFF},
        {"FAT12 0xFF7 is a successor", FatVariant::kFat12, {0, 0, 0, 0xF7, 0x0F, 0}, 2, 0xFF7, false, 0xFF7},
        {"FAT12 0xFF8 ends", FatVariant::kFat12, {0, 0, 0, 0x00, 0x80, 0xFF}, 3, 0xFF8, true, 0xFF8},
    };
    // For FAT12 the rows place cluster n's entry at byte n * 3 / 2. Cluster 2 reads bytes 3-4 as
    // 0xF003 and keeps the low 12 bits, 0x003. Cluster 3 reads bytes 4-5 as 0xFFF0 and shifts
    // right by 4, giving 0xFFF.
    for (const Case& c : cases) {
        uint32_t value = 0;
        ASSERT_TRUE(ReadFatEntry(c.variant, c.fat, c.cluster, value)) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(IsFatEndOfChain(c.variant, value), c.end) << c.what;
        EXPECT_EQ(FatEntryCluster(c.variant, value), c.next) << c.what;
    }
    uint32_t value = 0;
    // A six-byte FAT holds whole entries for FAT32 cluster 0, FAT16 clusters 0-2 and FAT12
    // clusters 0-3. Any read that would touch byte 6 or beyond returns false.
    const Bytes six(6, 0xFF);
    EXPECT_FALSE(ReadFatEntry(FatVariant::kFat32, six, 1, value));
    EXPECT_FALSE(ReadFatEntry(FatVariant::kFat16, six, 3, value));
    EXPECT_TRUE(ReadFatEntry(FatVariant::kFat12, six, 2, value));
    EXPECT_FALSE(ReadFatEntry(FatVariant::kFat12, six, 4, value));  // bytes 6-7
    // Cluster 0xFFFFFFFF fails on the size check, not on a wrapped offset; the next line shows the
    // offset kept in 64 bits as 0xFFFFFFFF * 4.
    EXPECT_FALSE(ReadFatEntry(FatVariant::kFat32, six, 0xFFFFFFFF, value));
    EXPECT_EQ(FatEntryOffset(FatVariant::kFat32, 0xFFFFFFFF), uint64_t{0xFFFFFFFF} * 4);
    EXPECT_TRUE(IsFatFreeEntry(0));
}

// ---------------------------------------------------------------------------------------------------
// Directory entries and names

TEST(FatDirectoryEntries, ShortEntryFieldsAndFirstCluster) {
    test::ShortEntryFields s;
    s.clusterHigh = 0x0012;
    s.clusterLow = 0x3456;
    s.size = 0xDEADBEEF;
    s.createHundredths = 150;
    const Bytes e = test::ShortEntry(s);
    FatShortEntry entry;
    ASSERT_TRUE(DecodeShortEntry(e, entry));
    // On FAT32 the first cluster puts the high word 0x0012 above the low word 0x3456. Otherwise
    // only the low word counts.
    EXPECT_EQ(entry.FirstCluster(true), 0x00123456u);
    EXPECT_EQ(entry.FirstCluster(false), 0x3456u);
    EXPECT_EQ(entry.size, 0xDEADBEEFu);
    EXPECT_EQ(entry.createHundredths, 150);
    EXPECT_EQ(entry.writeTime, s.writeTime);
    EXPECT_EQ(entry.accessDate, s.accessDate);
    // A 31-byte span is one byte short of an entry and is refused.
    EXPECT_FALSE(DecodeShortEntry(ByteSpan(e).first(31), entry));
}

TEST(FatDirectoryEntries, ShortNameText) {
    struct Case {
        const char* name11;
        uint8_t attributes;
        const char* expected;
    };
    // The expected text lower-cases the name, drops the padding spaces, and adds a dot only when
    // the extension is not blank. Folders drop their extension. A leading 0xE5 becomes '!' and any
    // other byte above 0x7F becomes '?', so "\xE5\xE5" gives "!?".
    const Case cases[] = {
        {"PHOTO   JPG", 0x20, "photo.jpg"},
        {"README     ", 0x20, "readme"},
        {"A       B  ", 0x20, "a.b"},
        {"DCIM       ", 0x10, "dcim"},
        {"FOLDER  EXT", 0x10, "folder"},  // folders take the base only
        {"\xE5HOTO   JPG", 0x20, "!hoto.jpg"},
        {"MY-FILE1TX ", 0x20, "my-file1.tx"},
        {"CAF\x82    TXT", 0x20, "caf?.txt"},
        {"\xE5\xE5      TXT", 0x20, "!?.txt"},
    };
    for (const Case& c : cases) {
        FatShortEntry entry;
        ASSERT_TRUE(DecodeShortEntry(test::ShortEntry(c.name11, c.attributes), entry));
        EXPECT_EQ(FatShortNameText(entry), c.expected) << c.name11;
    }
}

TEST(FatDirectoryEntries, LongEntryAndChecksum) {
    // 23 UTF-16 units need two 13-unit entries.
    const std::vector<Bytes> entries = test::LongEntries(u"A fairly long name.jpeg", "AFAIRL~1JPE");
    ASSERT_EQ(entries.size(), 2u);
    FatLongEntry first;
    ASSERT_TRUE(DecodeLongEntry(entries[0], first));
    // 0x42 is the last-entry flag 0x40 with sequence number 2. This first entry in disk order
    // holds units 13-22, " name.jpeg", followed by a 0 terminator and 0xFFFF padding.
    EXPECT_EQ(first.order, 0x42);
    EXPECT_EQ(first.attributes, 0x0F);
    EXPECT_EQ(first.units[0], u' ');  // unit 14 of the name starts the second part
    EXPECT_EQ(first.units[9], u'g');
    EXPECT_EQ(first.units[10], 0x0000);
    EXPECT_EQ(first.units[11], 0xFFFF);
    const uint8_t name[11] = {'A', 'F', 'A', 'I', 'R', 'L', '~', '1', 'J', 'P', 'E'};
    EXPECT_EQ(LfnChecksum(name), first.checksum);
    // LfnChecksum takes a raw array or an 11-byte span alike, while the 10-byte span yields 0.
    EXPECT_EQ(LfnChecksum(ByteSpan(name, 11)), first.checksum);
    EXPECT_EQ(LfnChecksum(ByteSpan(name, 10)), 0);
    FatLongEntry tooShort;
    EXPECT_FALSE(DecodeLongEntry(ByteSpan(entries[0]).first(31), tooShort));
}

TEST(FatLongNames, AssemblyFillsBackwards) {
    FatLongNameAssembler a;
    EXPECT_FALSE(a.HasName());
    // Each added entry's 13 units go in front of those already gathered. Adding the entries in
    // disk order, end of the name first, therefore yields the name forward.
    for (const Bytes& e : test::LongEntries(u"A fairly long name.jpeg", "AFAIRL~1JPE")) {
        FatLongEntry l;
        ASSERT_TRUE(DecodeLongEntry(e, l));
        ASSERT_TRUE(a.Add(l));
    }
    EXPECT_TRUE(a.HasName());
    EXPECT_EQ(a.Units(), u"A fairly long name.jpeg");
    // TakeName returns the name as UTF-8 and empties the assembler, so the second call returns an
    // empty string.
    EXPECT_EQ(a.TakeName(), "A fairly long name.jpeg");
    EXPECT_FALSE(a.HasName());
    EXPECT_EQ(a.TakeName(), "");

    // Exactly 13 units: no terminator inside the entry, the buffer's own zero ends the name.
    for (const Bytes& e : test::LongEntries(u"thirteen.jpg!", "THIRTE~1JPG")) {
        FatLongEntry l;
        ASSERT_TRUE(DecodeLongEntry(e, l));
        ASSERT_TRUE(a.Add(l));
    }
    EXPECT_EQ(a.TakeName(), "thirteen.jpg!");

    // A leading U+00E5 (byte 0xE5 in a Western code page) becomes '!'; non-ASCII stays UTF-8.
    for (const Bytes& e : test::LongEntries(u"\u00E5r \u00E5r.png", "R R~1   PNG")) {
        FatLongEntry l;
        ASSERT_TRUE(DecodeLongEntry(e, l));
        // The result of Add is not checked here; only the taken name is.
        a.Add(l);
    }
    // Only the leading å is replaced. The second is kept as its two UTF-8 bytes C3 A5.
    EXPECT_EQ(a.TakeName(), "!r \xC3\xA5r.png");
}

TEST(FatLongNames, EveryLegalLengthAssemblesAndATwentyFirstEntryDoesNot) {
    // 248 to 255 units take 20 entries, the most a legal name has.
    for (const size_t length : {size_t{247}, size_t{248}, size_t{255}}) {
        const std::u16string name = std::u16string(length - 4, u'n') + u".jpg";
        const std::vector<Bytes> entries = test::LongEntries(name, "NNNNNN~1JPG");
        // The entry count is the length over 13 rounded up: 247 units take 19 entries, while 248
        // and 255 take 20.
        ASSERT_EQ(entries.size(), (length + 12) / 13) << length;
        FatLongNameAssembler a;
        for (const Bytes& e : entries) {
            FatLongEntry l;
            ASSERT_TRUE(DecodeLongEntry(e, l));
            ASSERT_TRUE(a.Add(l)) << length;
            // Each entry, including the one of order 0x40 | 20, must also pass the single-entry
            // plausibility check.
            EXPECT_TRUE(IsPlausibleDirEntry(e)) << "order " << int{l.order};
        }
        EXPECT_EQ(a.Units(), name) << length;
    }
    FatLongNameAssembler a;
    FatLongEntry l;
    // Add accepts the same entry again and again, so the limit is on units held. 20 adds give 260
    // units, and the 21st is refused without changing them.
    for (size_t i = 0; i < 13; ++i) l.units[i] = static_cast<char16_t>(0x65E5);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Add(l)) << i;
    EXPECT_EQ(a.Units().size(), 260u);
    EXPECT_FALSE(a.Add(l));
    EXPECT_EQ(a.Units().size(), 260u);
    // 260 three-byte characters are cut at a character boundary within 259 bytes.
    const std::string name = a.TakeName();
    // U+65E5 takes three UTF-8 bytes, so whole characters fit 86 times within 259 bytes, which is
    // 258 bytes.
    EXPECT_EQ(name.size(), 258u);
    EXPECT_EQ(name.substr(0, 3), "\xE6\x97\xA5");
    // An entry whose first unit is 0 gives no name.
    FatLongEntry empty;
    a.Reset();
    // Add still succeeds for an entry that holds no name.
    ASSERT_TRUE(a.Add(empty));
    EXPECT_FALSE(a.HasName());
    EXPECT_EQ(a.TakeName(), "");
    // Reset restores the full capacity.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Add(l));
    a.Reset();
    EXPECT_FALSE(a.HasName());
    EXPECT_TRUE(a.Add(l));
}

TEST(FatLongNames, ALongUtf8NameKeepsItsExtension) {
    // 200 two-byte characters and ".jpeg": 405 bytes of UTF-8, cut in the base.
    const std::u16string name = std::u16string(200, u'\u00E9') + u".jpeg";
    FatLongNameAssembler a;
    for (const Bytes& e : test::LongEntries(name, "EEEEEE~1JPE")) {
        FatLongEntry l;
        ASSERT_TRUE(DecodeLongEntry(e, l));
        ASSERT_TRUE(a.Add(l));
    }
    const std::string taken = a.TakeName();
    EXPECT_LE(taken.size(), 259u);
    EXPECT_TRUE(taken.ends_with(".jpeg")) << taken;
    // The base keeps 127 characters, 254 bytes, and the 5-byte ".jpeg" follows, for 259 bytes in
    // all.
    EXPECT_EQ(taken.size(), 127 * 2 + 5u);
}

// ---------------------------------------------------------------------------------------------------
// Dates and times

TEST(FatStamps, Conversion) {
    // Each row is a FAT date word, time word and hundredths, whether the stamp is valid, and the
    // FILETIME expected when it is.
    struct Case {
        const char* what;
        uint16_t date, time;
        uint8_t hundredths;
        bool valid;
        uint64_t expected;
    };
    // Hundredths add to the two-second time. 150 gives 1.5 s, so 12:00:00 becomes 12:00:01.500,
    // and 199 after 58 s gives 59.990 s, while 200 would reach 60 s and is refused. 2107-12-31 is
    // the last day the 7-bit year field holds. 2000 is a leap year while 2001 and 2100 are not.
    // The 1990 and 2050 rows equal kFatPlausibleFirstTime and kFatPlausibleLastTime exactly.
    const Case cases[] = {
        {"12:00:00 + 150 hundredths", FatDate(2021, 3, 4), FatTime(12, 0, 0), 150, true,
         ExpectedFileTime(2021, 3, 4, 12, 0, 1, 500)},
        {"1990-01-01 00:00:00", FatDate(1990, 1, 1), 0, 0, true, kFatPlausibleFirstTime},
        {"2050-01-01 00:00:00", FatDate(2050, 1, 1), 0, 0, true, kFatPlausibleLastTime},
        {"1980-01-01", FatDate(1980, 1, 1), 0, 0, true, ExpectedFileTime(1980, 1, 1, 0, 0, 0)},
        {"2107-12-31 23:59:58", FatDate(2107, 12, 31), FatTime(23, 59, 58), 0, true,
         ExpectedFileTime(2107, 12, 31, 23, 59, 58)},
        {"2000-02-29", FatDate(2000, 2, 29), 0, 0, true, ExpectedFileTime(2000, 2, 29, 0, 0, 0)},
        {"58 s + 199 hundredths", FatDate(2010, 6, 30), FatTime(8, 15, 58), 199, true,
         ExpectedFileTime(2010, 6, 30, 8, 15, 59, 990)},
        {"date word 0", 0, 0, 0, false, 0},
        {"day 0", FatDate(2010, 1, 0), 0, 0, false, 0},
        {"month 13", FatDate(2010, 13, 1), 0, 0, false, 0},
        {"2001-02-29", FatDate(2001, 2, 29), 0, 0, false, 0},
        {"2100-02-29", FatDate(2100, 2, 29), 0, 0, false, 0},
        {"2010-04-31", FatDate(2010, 4, 31), 0, 0, false, 0},
        {"hour 24", FatDate(2010, 1, 1), static_cast<uint16_t>(24 << 11), 0, false, 0},
        {"minute 60", FatDate(2010, 1, 1), static_cast<uint16_t>(60 << 5), 0, false, 0},
        {"seconds field 30 (60 s)", FatDate(2010, 1, 1), 30, 0, false, 0},
        {"58 s + 200 hundredths", FatDate(2010, 1, 1), FatTime(0, 0, 58), 200, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t t = 0;
        // A valid stamp is compared with the expected time; for an invalid one only the false
        // result is checked.
        EXPECT_EQ(FatStampToFileTime(c.date, c.time, c.hundredths, t), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(t, c.expected) << c.what;
        }
    }
}

TEST(FatStamps, EntryStampsUseTheirOwnFields) {
    test::ShortEntryFields s;
    s.createDate = FatDate(2001, 2, 3);
    s.createTime = FatTime(4, 5, 6);
    s.createHundredths = 99;
    s.accessDate = FatDate(2002, 3, 4);
    s.writeDate = FatDate(2003, 4, 5);
    s.writeTime = FatTime(6, 7, 8);
    FatShortEntry e;
    DecodeShortEntry(test::ShortEntry(s), e);
    uint64_t t = 0;
    // The creation stamp adds 99 hundredths, 990 ms. The access stamp has only a date, so it falls
    // at midnight, and the write stamp carries no hundredths.
    ASSERT_TRUE(FatCreatedTime(e, t));
    EXPECT_EQ(t, ExpectedFileTime(2001, 2, 3, 4, 5, 6, 990));
    ASSERT_TRUE(FatAccessedTime(e, t));
    EXPECT_EQ(t, ExpectedFileTime(2002, 3, 4, 0, 0, 0));
    ASSERT_TRUE(FatModifiedTime(e, t));
    EXPECT_EQ(t, ExpectedFileTime(2003, 4, 5, 6, 7, 8));
}

// ---------------------------------------------------------------------------------------------------
// Plausibility

Bytes DotPair() {
    // "." points at cluster 5 and ".." at cluster 0; both are folders of size 0.
    return test::Concat({test::ShortEntry(".          ", 0x10, 0, 5), test::ShortEntry("..         ", 0x10, 0, 0)});
}

TEST(FatPlausibility, DotPair) {
    EXPECT_TRUE(IsDotPair(DotPair()));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each row patches one byte of the 64-byte pair. Offsets 0 and 33 are name bytes of the first
    // and second entry, 11 and 43 are their attribute bytes, and 28 and 63 lie in their size
    // fields at 28-31 and 60-63.
    const Case cases[] = {
        {"first name not '.'", 0, 'X'},
        {"second name not '..'", 33, ' '},
        {"first not a folder", 11, 0x20},
        {"second not a folder", 43, 0x20},
        {"first with a size", 28, 1},
        {"second with a size", 63, 1},
    };
    for (const Case& c : cases) {
        Bytes b = DotPair();
        b[c.at] = c.value;
        EXPECT_FALSE(IsDotPair(b)) << c.what;
    }
    // Without its last byte the second entry is incomplete, so the pair is refused.
    EXPECT_FALSE(IsDotPair(ByteSpan(DotPair()).first(63)));
}

TEST(FatPlausibility, EntryRulesInOrder) {
    test::ShortEntryFields file;
    // Each row copies the default archive file and applies one change, so a failing row differs
    // from a passing file only in that field.
    auto with = [&](auto change) {
        test::ShortEntryFields s = file;
        change(s);
        return test::ShortEntry(s);
    };
    struct Case {
        const char* what;
        Bytes entry;
        bool expected;
    };
    // The long entries come from a real name, so their checksum and padding are valid. The copies
    // below change only byte 0, the order, or byte 26, the first byte of the cluster word.
    Bytes lfn = test::LongEntries(u"name.txt", "NAME    TXT")[0];
    Bytes lfnDeep = lfn;
    // 0x40 | 21 is one entry more than the 20 that a 255-unit name needs. The same entry marked
    // deleted with 0xE5 passes.
    lfnDeep[0] = 0x40 | 21;
    Bytes lfn18 = lfn;
    lfn18[0] = 0x40 | 18;
    Bytes lfn20 = lfn;
    lfn20[0] = 0x40 | 20;
    Bytes lfnDeleted = lfnDeep;
    lfnDeleted[0] = 0xE5;
    Bytes lfnCluster = lfn;
    lfnCluster[26] = 1;
    const Case cases[] = {
        {"live archive file", test::ShortEntry(file), true},
        // Rule 1: "." then ".." decides before the name bytes are looked at.
        {"dot pair", DotPair(), true},
        {"'..' alone", test::ShortEntry("..         ", 0x10, 0, 0), false},
        // Rule 2.
        {"empty file with a cluster", with([](auto& s) { s.size = 0; }), false},
        {"empty file without a cluster", with([](auto& s) { s.size = 0; s.clusterLow = 0; }), true},
        {"empty file with a high cluster word", with([](auto& s) { s.size = 0; s.clusterLow = 0; s.clusterHigh = 1; }),
         false},
        // Rule 3.
        {"volume label", with([](auto& s) { s.name11 = "My Photos  "; s.attributes = 0x08; s.size = 0; s.clusterLow = 0; }),
         true},
        {"volume label with a size", with([](auto& s) { s.attributes = 0x08; s.clusterLow = 0; }), false},
        {"label bit with archive", with([](auto& s) { s.attributes = 0x28; }), false},
        // Rule 4.
        {"read-only folder", with([](auto& s) { s.attributes = 0x11; s.size = 0; }), false},
        // Rule 5.
        {"bit 0x40", with([](auto& s) { s.attributes = 0x60; }), false},
        {"bit 0x80", with([](auto& s) { s.attributes = 0xA0; }), false},
        // Rule 6.
        // Rule 6.
        {"long entry of order 18", lfn18, true},
        {"long entry of order 20", lfn20, true},
        {"long entry of order 21", lfnDeep, false},
        {"deleted long entry", lfnDeleted, true},
        // Rule 7.
        {"live file of 1989", with([](auto& s) { s.writeDate = FatDate(1989, 12, 31); }), false},
        {"live file created 2050-01-01 00:00:02",
         with([](auto& s) { s.createDate = FatDate(2050, 1, 1); s.createTime = FatTime(0, 0, 2); }), false},
        {"live file created 2050-01-01 00:00:00",
         with([](auto& s) { s.createDate = FatDate(2050, 1, 1); s.createTime = 0; s.accessDate = FatDate(2049, 1, 1); }),
         true},
        {"deleted file of 1989", with([](auto& s) { s.name11 = "\xE5ILE    TXT"; s.writeDate = FatDate(1989, 1, 1); }),
         true},
        {"deleted file created 2050-01-01 00:00:02",
         with([](auto& s) { s.name11 = "\xE5ILE    TXT"; s.createDate = FatDate(2050, 1, 1); s.createTime = 2; }), true},
        {"live file without an access date", with([](auto& s) { s.accessDate = 0; }), false},
        {"folder of 1985", with([](auto& s) { s.attributes = 0x10; s.size = 0; s.createDate = FatDate(1985, 1, 1); }),
         true},
        // Rule 8.
        {"lower-case name", with([](auto& s) { s.name11 = "File    TXT"; }), false},
        {"'?' in the name", with([](auto& s) { s.name11 = "FI?E    TXT"; }), false},
        {"control byte in the name", with([](auto& s) { s.name11 = "FI\x05" "E    TXT"; }), false},
        {"'.' in the name", with([](auto& s) { s.name11 = "FILE.   TXT"; }), false},
        {"high bytes pass", with([](auto& s) { s.name11 = "\x81\x40\xE5\xFF    TXT"; }), true},
        // Rule 9.
        {"live folder with a size", with([](auto& s) { s.attributes = 0x10; }), false},
        {"deleted folder with a size", with([](auto& s) { s.name11 = "\xE5OLDER     "; s.attributes = 0x10; }), true},
        // Rule 10.
        {"long entry with a cluster", lfnCluster, false},
        // Rule 12.
        {"no attribute bits", with([](auto& s) { s.attributes = 0x00; }), false},
        {"read-only without archive", with([](auto& s) { s.attributes = 0x01; }), false},
        {"hidden system archive", with([](auto& s) { s.attributes = 0x27; }), true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPlausibleDirEntry(c.entry), c.expected) << c.what;
    // One byte short of an entry, the span is refused.
    EXPECT_FALSE(IsPlausibleDirEntry(ByteSpan(test::ShortEntry(file)).first(31)));
}

// Pads the entries with zeros to the sector size, cutting them if they are longer. A zero first
// byte marks the end of the directory.
Bytes Sector(const std::vector<Bytes>& entries, size_t size = 512) {
    Bytes s = test::Concat(entries);
    s.resize(size, 0);
    return s;
}

TEST(FatPlausibility, DirectorySectors) {
    const Bytes a = test::ShortEntry("PHOTO   JPG");
    const Bytes b = test::ShortEntry("SONG    MP3", 0x20, 4000, 9);
    const std::vector<Bytes> longRun = test::LongEntries(u"A fairly long name.jpeg", "AFAIRL~1JPE");
    const Bytes longShort = test::ShortEntry("AFAIRL~1JPE");
    Bytes deletedShort = longShort;
    deletedShort[0] = 0xE5;  // deletion changes the name, so the checksum no longer matches
    std::vector<Bytes> deletedRun = longRun;
    for (Bytes& e : deletedRun) e[0] = 0xE5;
    const Bytes wrongShort = test::ShortEntry("OTHER   JPG");
    std::vector<Bytes> mixedChecksums = longRun;
    // Byte 13 of a long entry holds the checksum, so flipping its low bit makes the second entry's
    // checksum differ from the first's.
    mixedChecksums[1][13] ^= 1;

    Bytes stray = Sector({a, b});
    // A nonzero byte after the zero end marker makes the sector implausible.
    stray[500] = 1;
    // A deleted folder whose bytes 17-30 repeat bytes 1-14: plausible alone, rejected as filler.
    // Byte 16 and the copied 'P' at 17 make a valid creation date (2020-01-01), so only the repeat
    // itself can reject it.
    Bytes filler(32, 0);
    filler[0] = 0xE5;
    std::memset(filler.data() + 1, 'P', 10);
    filler[11] = 0x10;
    filler[16] = 0x21;
    std::memcpy(filler.data() + 17, filler.data() + 1, 14);
    Bytes notFiller = filler;
    // Changing the last repeated byte breaks the repeat, so the same entry is accepted.
    notFiller[30] ^= 1;
    EXPECT_TRUE(IsPlausibleDirEntry(filler));
    // A deleted file with no creation date; the sector rows refuse it.
    test::ShortEntryFields undated;
    undated.name11 = "\xE5ILE    TXT";
    undated.createDate = 0;
    // In dbcsGood each byte from 0x81 up is followed by a second byte (0x81 0x81, 0x82 0xA0). In
    // dbcsBad the byte 0x81 is followed by 'A'.
    Bytes dbcsGood = test::ShortEntry("\x81\x81\x82\xA0    TXT");
    Bytes dbcsBad = test::ShortEntry("\x81" "A      TXT");
    Bytes dbcsDeleted = test::ShortEntry("\xE5" "A      TXT");

    struct Case {
        const char* what;
        Bytes sector;
        bool expected;
    };
    // Beyond the single-entry rules, the sector check refuses these cases: a zero first byte,
    // bytes after the end marker, and "."/".." names. It also refuses long runs with differing
    // checksums or a non-matching short entry, and a run followed by the end marker. The filler
    // repeat, a missing creation date, inner spaces and a lead byte without its pair are refused
    // too. A run may stop at the buffer's end, and a deleted short entry passes after live or
    // deleted long entries.
    const Case cases[] = {
        {"two entries then zeros", Sector({a, b}), true},
        {"a full cluster of entries", Sector(std::vector<Bytes>(128, a), 4096), true},
        {"first byte 0", Sector({}), false},
        {"a stray byte after the end marker", stray, false},
        {"'..' alone", Sector({test::ShortEntry("..         ", 0x10, 0, 0), a}), false},
        // "." / ".." pass entry by entry, but their names hold '.'; the caller tests IsDotPair itself.
        {"dot pair", Sector({DotPair(), a}), false},
        {"long name with its short entry", Sector({longRun[0], longRun[1], longShort, a}), true},
        {"long name with a foreign short entry", Sector({longRun[0], longRun[1], wrongShort}), false},
        {"deleted long-name run", Sector({deletedRun[0], deletedRun[1], deletedShort}), true},
        {"live long-name run, deleted short entry", Sector({longRun[0], longRun[1], deletedShort}), true},
        {"long entries with two checksums", Sector({mixedChecksums[0], mixedChecksums[1], longShort}), false},
        {"long name cut by the end of the buffer", Sector({a, longRun[0], longRun[1]}, 96), true},
        {"long name followed by the end marker", Sector({longRun[0], longRun[1]}), false},
        {"filler pattern", Sector({filler}), false},
        {"the same entry, not a repeat", Sector({notFiller}), true},
        {"short entry without a creation date", Sector({test::ShortEntry(undated)}), false},
        {"space inside the base name", Sector({test::ShortEntry("AB CD   TXT")}), false},
        {"space inside the extension", Sector({test::ShortEntry("ABCD    T X")}), false},
        {"double-byte pairs", Sector({dbcsGood}), true},
        {"a lead byte without its trail byte", Sector({dbcsBad}), false},
        {"0xE5 deletion mark is not a lead byte", Sector({dbcsDeleted}), true},
        {"one implausible entry", Sector({a, test::ShortEntry("bad     txt")}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPlausibleDirSector(c.sector), c.expected) << c.what;
    // An empty buffer and one shorter than an entry are both refused.
    EXPECT_FALSE(IsPlausibleDirSector({}));
    EXPECT_FALSE(IsPlausibleDirSector(ByteSpan(Sector({a})).first(31)));
    // A trailing partial entry is not judged.
    EXPECT_TRUE(IsPlausibleDirSector(ByteSpan(Sector({a, b})).first(64 + 31)));
}

// Hostile sectors: each row once broke, or could break, a careless decoder. Each row states how the
// sector and each of its entries are judged; the long entries the folder walk would collect from it
// go through one assembler, whose name must stay a whole UTF-8 text within the name limit.
TEST(FatPlausibility, HostileSectorsRegressionTable) {
    // The per-entry vector is compared whole, so its length also checks that only complete 32-byte
    // entries are judged.
    struct Row {
        const char* what;
        Bytes bytes;
        bool sector;                // IsPlausibleDirSector
        std::vector<bool> entries;  // IsPlausibleDirEntry at each whole 32-byte entry
        std::optional<size_t> nameBytes = std::nullopt;  // of the assembled name, where it is certain
    };
    std::vector<Row> rows;
    // Reserved attribute bits set in every entry.
    rows.push_back({"all 0xFF", Bytes(512, 0xFF), false, std::vector<bool>(16, false), 0});
    // Long-name entries whose cluster word is not 0.
    rows.push_back({"all 0x0F", Bytes(512, 0x0F), false, std::vector<bool>(16, false), 0});
    {
        // 200 two-byte characters: 400 bytes of UTF-8, cut to the name limit between two characters.
        Bytes run;
        for (const Bytes& e : test::LongEntries(std::u16string(200, u'\u00E9'), "EEEEEE~1   ")) {
            // Only entries with the long-name attribute at byte 11 join the run.
            if (e[11] == kFatAttrLongName) run.insert(run.end(), e.begin(), e.end());
        }
        // 200 units take 16 entries. Their 400 bytes of UTF-8 are cut to 129 characters, 258
        // bytes.
        rows.push_back({"a long name past the name limit", run, true, std::vector<bool>(run.size() / 32, true), 258});
    }
    {
        // A long-name run cut by the end of the buffer: its short entry may start the next sector.
        Bytes lfns;
        // Sixteen copies of the entry for "x", each with order byte 1, fill 512 bytes with no
        // short entry. The name length is left unchecked.
        for (int i = 0; i < 16; ++i) {
            Bytes e = test::LongEntries(u"x", "X          ")[0];
            e[0] = 1;
            lfns.insert(lfns.end(), e.begin(), e.end());
        }
        rows.push_back({"long entries to the very end", lfns, true, std::vector<bool>(16, true)});
    }
    {
        // The byte after the entry is no entry and is not judged.
        Bytes e = test::LongEntries(u"x", "X          ")[0];
        // One long entry plus a single 'A' byte makes 33 bytes; the assembled name is the 1-byte
        // "x".
        rows.push_back({"one long entry in 33 bytes", test::Concat({e, Bytes(1, 0x41)}), true, {true}, 1});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ByteSpan bytes(row.bytes);
        EXPECT_EQ(IsPlausibleDirSector(bytes), row.sector);
        std::vector<bool> entries;
        FatLongNameAssembler assembler;
        // Steps over whole entries only; a partial tail is checked separately below.
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const bool plausible = IsPlausibleDirEntry(bytes.subspan(at));
            entries.push_back(plausible);
            FatLongEntry entry;
            // DecodeLongEntry succeeds on any 32 whole bytes, whatever the attribute. Only
            // plausible entries carrying the long-name attribute reach the assembler.
            ASSERT_TRUE(DecodeLongEntry(bytes.subspan(at), entry));
            if (plausible && entry.attributes == kFatAttrLongName) assembler.Add(entry);
        }
        EXPECT_EQ(entries, row.entries);
        // A partial entry is never decoded.
        FatLongEntry tail;
        if (bytes.size() % 32 != 0) {
            EXPECT_FALSE(DecodeLongEntry(bytes.subspan(bytes.size() / 32 * 32), tail));
        }
        const std::string name = assembler.TakeName();
        // Every row must stay within kMaxNameBytes, including rows without an exact expected
        // length.
        EXPECT_LE(name.size(), kMaxNameBytes);
        if (row.nameBytes) {
            EXPECT_EQ(name.size(), *row.nameBytes) << name;
        }
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(name)), name) << "the name is whole UTF-8";
    }
}

}  // namespace
}  // namespace qm
