// The tests that read further sectors through the sector source: the OLE content check, the Office
// Open XML package check and the transport stream test, on images built in code.
#include <gtest/gtest.h>

#include "catalogue_fixtures.h"

namespace qm::test {
namespace {

using ClassId = std::array<uint8_t, 16>;
constexpr ClassId kNoClass{};
constexpr ClassId kWordClass{0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr ClassId kExcelClass{0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr ClassId kExcel5Class{0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr ClassId kPowerPointClass{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                   0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

// Which of the OLE family's extensions a compound file passes, found through CheckFileHeader.
std::string OleVerdict(SectorImage& image, uint64_t headerSector) {
    const Bytes header = image.Sector(headerSector);
    std::string passed;
    for (std::string_view extension : {"doc", "xls", "ppt", "ole"}) {
        if (CheckFileHeader(header.data(), header.size(), extension, &image.Reader(), 512, headerSector) ==
            1) {
            passed += passed.empty() ? "" : "+";
            passed += extension;
        }
    }
    return passed;
}

TEST(OleContentCheck, DecidesByTheFirstStreamSectorThenTheRootClassThenTheStreamNames) {
    ScopedCarveState carve;
    const Bytes wordFib = {0xEC, 0xA5, 0xC1, 0x00};
    const Bytes biff8 = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00};
    const Bytes biff5 = {0x09, 0x08, 0x08, 0x00, 0x00, 0x05, 0x05, 0x00};
    struct Case {
        std::string label;
        std::u16string stream;
        Bytes data;
        ClassId rootClass;
        std::string verdict;
    };
    const Case cases[] = {
        {"Word FIB in the first stream sector", u"WordDocument", wordFib, kNoClass, "doc"},
        {"Word FIB beats a PowerPoint class", u"Contents", wordFib, kPowerPointClass, "doc"},
        {"BIFF8 BOF in the first stream sector", u"Workbook", biff8, kNoClass, "xls"},
        {"Word class id", u"Contents", {}, kWordClass, "doc"},
        {"Excel class id", u"Contents", {}, kExcelClass, "xls"},
        {"Excel 5 class id", u"Contents", {}, kExcel5Class, "xls"},
        {"PowerPoint class id", u"Contents", {}, kPowerPointClass, "ppt"},
        {"class id decides before the names", u"WordDocument", {}, kPowerPointClass, "ppt"},
        {"WordDocument stream", u"WordDocument", {}, kNoClass, "doc"},
        {"stream names compare without case", u"WORDDOCUMENT", {}, kNoClass, "doc"},
        {"Workbook stream", u"Workbook", {}, kNoClass, "xls"},
        {"Workbook stream of a BIFF5 file", u"Workbook", biff5, kNoClass, "xls"},
        {"Wordbook stream", u"Wordbook", {}, kNoClass, "xls"},
        {"PowerPoint Document stream", u"PowerPoint Document", {}, kNoClass, "ppt"},
        {"name that only starts like WordDocument", u"WordDoc", {}, kNoClass, "ole"},
        {"plain compound file", u"Contents", {}, kNoClass, "ole"},
        {"BIFF5 book stream", u"Book", biff5, kNoClass, "ole"},
    };
    for (const Case& c : cases) {
        CompoundFileLayout layout{c.stream, c.data, c.rootClass};
        // Two sectors of other data in front: every read is relative to the header's sector.
        SectorImage image(Concat({Bytes(2 * kSector, 0x33), BuildCompoundFile(layout)}));
        EXPECT_EQ(OleVerdict(image, 2), c.verdict) << c.label;
        // Identification stops at the fla row whatever the content says.
        image.AimAt(2);
        EXPECT_EQ(IdentifyFileType(image.Sector(2)), FILE_TYPE_FLA) << c.label;
    }
}

TEST(OleContentCheck, UnreadableSectorsFallBackToThePlainCompoundFile) {
    ScopedCarveState carve;
    CompoundFileLayout word{u"WordDocument", {0xEC, 0xA5}, kWordClass};
    const Bytes file = BuildCompoundFile(word);

    // Only the header survives: the sector after it is past the end of the source.
    SectorImage headerOnly(Bytes(file.begin(), file.begin() + kSector));
    EXPECT_EQ(OleVerdict(headerOnly, 0), "ole");

    // The first directory sector points past the end (and the stream sector decides nothing).
    Bytes badDirectory = BuildCompoundFile(CompoundFileLayout{u"WordDocument", {}, kWordClass});
    PutU32(badDirectory, 48, 0xFFFFFFFE);
    SectorImage image(badDirectory);
    EXPECT_EQ(OleVerdict(image, 0), "ole");

    // No sector source at all.
    EXPECT_EQ(CheckFileHeader(file.data(), kSector, "ole", nullptr, 512, 0), 1);
    EXPECT_EQ(CheckFileHeader(file.data(), kSector, "doc", nullptr, 512, 0), 0);

    // A header cut before the directory field still gets its content check.
    SectorImage whole(file);
    EXPECT_EQ(CheckFileHeader(file.data(), 40, "doc", &whole.Reader(), 512, 0), 1);
    const Bytes noFib = BuildCompoundFile(CompoundFileLayout{u"WordDocument", {}, kWordClass});
    SectorImage noFibImage(noFib);
    EXPECT_EQ(CheckFileHeader(noFib.data(), 40, "doc", &noFibImage.Reader(), 512, 0), 0);
    EXPECT_EQ(CheckFileHeader(noFib.data(), 40, "ole", &noFibImage.Reader(), 512, 0), 1);
}

// IdentifyFileType of the package's first sector, with the package at sector 1 of an image.
FileTypeId IdentifyPackage(const Bytes& package) {
    SectorImage image(Concat({Bytes(kSector, 0), package}));
    image.AimAt(1);
    return IdentifyFileType(image.Sector(1));
}

TEST(PackageContentCheck, EntryNamesDecideBetweenOfficeDocumentsAndZip) {
    ScopedCarveState carve;
    const Bytes xml = {'<', 'x', '/', '>'};
    struct Case {
        std::string label;
        std::vector<std::string> names;
        FileTypeId expected;
    };
    const Case cases[] = {
        {"word document", {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}, FILE_TYPE_DOCX},
        {"workbook", {"[Content_Types].xml", "xl/workbook.xml"}, FILE_TYPE_XLSX},
        {"presentation", {"[Content_Types].xml", "ppt/presentation.xml"}, FILE_TYPE_PPTX},
        {"names compare without case", {"XL/Workbook.xml"}, FILE_TYPE_XLSX},
        {"the first deciding name wins", {"ppt/a.xml", "word/b.xml"}, FILE_TYPE_PPTX},
        {"plain archive", {"notes.txt", "photos/a.jpg"}, FILE_TYPE_ZIP},
        {"word only inside the path", {"docs/word/x.xml"}, FILE_TYPE_ZIP},
        {"names shorter than the prefixes", {"x", "wor", "pp"}, FILE_TYPE_ZIP},
    };
    for (const Case& c : cases) {
        std::vector<ZipEntry> entries;
        for (const std::string& name : c.names) entries.push_back(ZipEntry{name, xml});
        EXPECT_EQ(IdentifyPackage(BuildZip(entries)), c.expected) << c.label;
    }
}

TEST(PackageContentCheck, LocalAndCentralHeadersTakeTurns) {
    ScopedCarveState carve;
    const Bytes data(10, 'x');
    // Locals say "a.txt" then "ppt/...", the central directory says "xl/..." first: the first central
    // header is examined before the second local one.
    Bytes package = Concat({ZipLocalHeader("a.txt", data), ZipLocalHeader("ppt/slide.xml", data)});
    const auto centralOffset = static_cast<uint32_t>(package.size());
    const Bytes central =
        Concat({ZipCentralHeader("xl/workbook.xml", data, 0), ZipCentralHeader("b.txt", data, 0)});
    package =
        Concat({package, central, ZipEndRecord(2, static_cast<uint32_t>(central.size()), centralOffset)});
    EXPECT_EQ(IdentifyPackage(package), FILE_TYPE_XLSX);
}

TEST(PackageContentCheck, HeadersAfterTheFirstEndRecordAreNotExamined) {
    ScopedCarveState carve;
    const Bytes data(10, 'x');
    const Bytes plain = BuildZip({{"a.txt", data}});
    const Bytes word = BuildZip({{"word/document.xml", data}});
    EXPECT_EQ(IdentifyPackage(Concat({plain, word})), FILE_TYPE_ZIP);
    EXPECT_EQ(IdentifyPackage(Concat({word, plain})), FILE_TYPE_DOCX);
}

TEST(PackageContentCheck, SignatureSplitAcrossPassesIsSeenThroughTheCarry) {
    ScopedCarveState carve;
    // Each pass reads 2048 bytes; the word entry's local header starts at `at`, straddling the end of
    // the first pass or lying in its last four bytes. There is no central directory to fall back on.
    for (size_t at : {2044u, 2045u, 2046u, 2047u}) {
        const Bytes first = ZipLocalHeader("a.bin", Bytes(at - 35, 'x'));
        ASSERT_EQ(first.size(), at);
        const Bytes package = Concat({first, ZipLocalHeader("word/document.xml", Bytes(10, 'y'))});
        EXPECT_EQ(IdentifyPackage(package), FILE_TYPE_DOCX) << at;
    }
}

TEST(PackageContentCheck, ReadsAtMostTwentySectors) {
    ScopedCarveState carve;
    struct Case {
        size_t firstEntryBytes;
        FileTypeId expected;
    };
    // The word entry's name must lie within the first 20 sectors (10240 bytes).
    const Case cases[] = {
        {9000, FILE_TYPE_DOCX}, {10240 - 35 - 30 - 4, FILE_TYPE_DOCX}, {10300, FILE_TYPE_ZIP}};
    for (const Case& c : cases) {
        const Bytes package =
            BuildZip({{"a.bin", Bytes(c.firstEntryBytes, 'x')}, {"word/document.xml", Bytes(4, 'y')}});
        EXPECT_EQ(IdentifyPackage(package), c.expected) << c.firstEntryBytes;
    }
}

TEST(PackageContentCheck, PackageInTheLastSectorsOfTheSourceIsStillRead) {
    ScopedCarveState carve;
    // One sector of package at the very end: a whole 4-sector read would run past the source.
    const Bytes package = BuildZip({{"word/document.xml", Bytes(8, 'y')}});
    ASSERT_LE(package.size(), kSector);
    SectorImage image(Concat({Bytes(kSector, 0), package}));
    ASSERT_EQ(image.Reader().TotalSectors(), 2u);
    image.AimAt(1);
    EXPECT_EQ(IdentifyFileType(image.Sector(1)), FILE_TYPE_DOCX);
    EXPECT_EQ(CheckFileHeader(image.Sector(1).data(), kSector, "docx", &image.Reader(), 512, 1), 1);
}

TEST(PackageContentCheck, ContentTypesNameAt31AlsoStartsTheCheck) {
    ScopedCarveState carve;
    Bytes sector(kSector, 'z');
    Put(sector, 31, "[Content_Types].xml");
    const Bytes word = ZipLocalHeader("word/document.xml", Bytes(4, 'y'));
    std::copy(word.begin(), word.end(), sector.begin() + 64);
    EXPECT_EQ(IdentifyPackage(sector), FILE_TYPE_DOCX);
    // Without the name the sector starts with nothing the catalogue knows.
    Put(sector, 31, "[Content_Types].xmm");
    EXPECT_EQ(IdentifyPackage(sector), FILE_TYPE_NONE);
}

TEST(PackageContentCheck, Mso07NeverMatches) {
    ScopedCarveState carve;
    for (const char* name : {"word/document.xml", "xl/workbook.xml", "ppt/presentation.xml", "a.txt"}) {
        SectorImage image(BuildZip({{name, Bytes(4, 'y')}}));
        const Bytes first = image.Sector(0);
        EXPECT_EQ(CheckFileHeader(first.data(), first.size(), "mso07", &image.Reader(), 512, 0), 0) << name;
        EXPECT_EQ(CheckFileHeader(first.data(), first.size(), "zip", &image.Reader(), 512, 0), 1) << name;
    }
}

// A transport stream of `packets` packets at sector `at` of an image of zero sectors around it.
struct TsImage {
    explicit TsImage(size_t packets, uint64_t at = 1, size_t trailingZeroSectors = 16)
        : image(Concat({Bytes(static_cast<size_t>(at) * kSector, 0), BuildTransportStream(packets),
                        Bytes(trailingZeroSectors * kSector, 0)})) {}
    SectorImage image;
};

FileTypeId IdentifyAt(SectorImage& image, uint64_t sector, int tsContinuation) {
    image.AimAt(sector, tsContinuation);
    return IdentifyFileType(image.Sector(sector));
}

TEST(TransportStreamTest, ChainedPacketsStartAStreamUnlessItRunsOnFromThePreviousSector) {
    ScopedCarveState carve;
    TsImage ts(400);
    // After a zero sector, with or without the continuation rules.
    EXPECT_EQ(IdentifyAt(ts.image, 1, 1), FILE_TYPE_TS);
    EXPECT_EQ(IdentifyAt(ts.image, 1, 0), FILE_TYPE_TS);
    // 188 and 512 meet every 47 sectors: packet 128 opens sector 1 + 47, and the sector before ends
    // in packet alignment (a packet starts at 324 = 512 - 188).
    const Bytes middle = ts.image.Sector(48);
    ASSERT_EQ(middle[0], 0x47);
    EXPECT_EQ(IdentifyAt(ts.image, 48, 1), FILE_TYPE_NONE);
    EXPECT_EQ(IdentifyAt(ts.image, 48, 0), FILE_TYPE_TS);
    // CheckFileHeader clears the flag, so a .ts file found by its metadata passes mid-stream too.
    EXPECT_EQ(CheckFileHeader(middle.data(), middle.size(), "ts", &ts.image.Reader(), 512, 48), 1);
}

TEST(TransportStreamTest, CarvedStreamsAreNotStartedAgain) {
    ScopedCarveState carve;
    TsImage ts(400);
    struct Case {
        TsExtent extent;
        int flag;
        FileTypeId expected;
    };
    const Case cases[] = {
        {{1, 1}, 1, FILE_TYPE_NONE}, {{0, 1}, 1, FILE_TYPE_NONE}, {{1, 900}, 1, FILE_TYPE_NONE},
        {{0, 0}, 1, FILE_TYPE_TS},   {{2, 9}, 1, FILE_TYPE_TS},   {{1, 1}, 0, FILE_TYPE_TS},
    };
    for (const Case& c : cases) {
        ClearTsExtentList();
        ASSERT_EQ(AddTsExtent(c.extent.firstSector, c.extent.lastSector), 0);
        EXPECT_EQ(IdentifyAt(ts.image, 1, c.flag), c.expected)
            << c.extent.firstSector << ".." << c.extent.lastSector << " flag " << c.flag;
    }
}

TEST(TransportStreamTest, BrokenChainsAndShortSources) {
    ScopedCarveState carve;
    struct Case {
        std::string label;
        size_t brokenPacket;  // its sync byte is cleared; SIZE_MAX for none
        size_t packets;
        size_t trailingZeroSectors;
        FileTypeId expected;
    };
    constexpr size_t kIntact = SIZE_MAX;
    const Case cases[] = {
        {"packet 2 (inside the sector) broken", 2, 100, 16, FILE_TYPE_NONE},
        {"packet 21 (the last of the 4096 bytes) broken", 21, 100, 16, FILE_TYPE_NONE},
        {"packet 22 (past 4096 bytes) broken", 22, 100, 16, FILE_TYPE_TS},
        {"22 packets, then the source ends", kIntact, 22, 0, FILE_TYPE_TS},
        {"21 packets, then zeros", kIntact, 21, 16, FILE_TYPE_NONE},
        {"the source ends before 4096 bytes", kIntact, 10, 0, FILE_TYPE_NONE},
    };
    for (const Case& c : cases) {
        Bytes stream = BuildTransportStream(c.packets);
        if (c.brokenPacket != kIntact) stream[c.brokenPacket * 188] = 0x00;
        SectorImage image(Concat({Bytes(kSector, 0), stream, Bytes(c.trailingZeroSectors * kSector, 0)}));
        EXPECT_EQ(IdentifyAt(image, 1, 1), c.expected) << c.label;
    }

    // Bytes 1 to 3 all zero are not a packet header.
    Bytes zeroHeader = BuildTransportStream(100);
    for (size_t i = 0; i < 100; ++i)
        zeroHeader[i * 188 + 1] = zeroHeader[i * 188 + 2] = zeroHeader[i * 188 + 3] = 0;
    SectorImage image(Concat({Bytes(kSector, 0), zeroHeader}));
    EXPECT_EQ(IdentifyAt(image, 1, 1), FILE_TYPE_NONE);
}

TEST(TransportStreamTest, StreamAtTheFirstSectorHasNoPreviousSectorToRunOnFrom) {
    ScopedCarveState carve;
    TsImage ts(100, 0);
    EXPECT_EQ(IdentifyAt(ts.image, 0, 1), FILE_TYPE_TS);
}

TEST(TransportStreamTest, ByteCountsThatEndOnAPacketBoundaryAreNotOverread) {
    ScopedCarveState carve;
    TsImage ts(100);
    ts.image.AimAt(1);
    const Bytes sector = ts.image.Sector(1);
    // 376 = 2 * 188: the packet starts inside the given bytes are 0 and 188 only.
    for (size_t count : {188u, 376u}) {
        const Bytes exact(sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(IdentifyFileType(exact.data(), exact.size()), FILE_TYPE_TS) << count;
    }
    const Bytes tooShort(sector.begin(), sector.begin() + 187);
    EXPECT_EQ(IdentifyFileType(tooShort.data(), tooShort.size()), FILE_TYPE_NONE);
}

TEST(TransportStreamTest, UnusableSectorSizeOrNoSourceAnswersNone) {
    ScopedCarveState carve;
    TsImage ts(100);
    const Bytes sector = ts.image.Sector(1);
    for (int sectorSize : {0, -512, 100, 1 << 20}) {
        ts.image.AimAt(1);
        GetCarveState().sectorSize = sectorSize;
        EXPECT_EQ(IdentifyFileType(sector), FILE_TYPE_NONE) << sectorSize;
    }
    ts.image.AimAt(1);
    GetCarveState().source = nullptr;
    EXPECT_EQ(IdentifyFileType(sector), FILE_TYPE_NONE);
}

}  // namespace
}  // namespace qm::test
