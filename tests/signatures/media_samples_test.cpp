// Real files made by ffmpeg, ImageMagick, zip, gzip and sqlite3 and Debian's forensics originals:
// their first sectors are identified, pass their extension's check, and every prefix of them is
// handled within its bounds. The first-byte dispatch is held to the ordered walk on all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>

#include "catalogue_fixtures.h"

namespace qm::test {
namespace {

// Renders the first `count` bytes, or all of them if fewer, as lowercase hex with two digits per
// byte and the high nibble first. For example, 0xFF 0xD8 gives "ffd8". It feeds only the trace
// messages.
std::string Hex(const Bytes& bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The samples are fetched anew on each call, but the list of samples that could not be made is
// printed only once per process. The returned reference is whatever MediaSamples hands back.
const std::vector<MediaSample>& Samples() {
    std::vector<std::string> skipped;
    const auto& samples = MediaSamples(&skipped);
    // `skipped` is refilled on every call, so only this static flag stops the same labels from
    // being printed once per test.
    static bool told = false;
    if (!told) {
        for (const std::string& s : skipped) std::cout << "[ no sample ] " << s << "\n";
        told = true;
    }
    return samples;
}

// Every first sector under test: the real samples and the crafted headers, each at sector 1 of an
// image behind a zero sector (so the tests that read on find the rest of the file).
struct Subject {
    std::string label;
    Bytes file;
};

// Real samples and crafted headers go into one list. Crafted labels get a "crafted " prefix, so a
// failure names the source of its bytes. The list is rebuilt on each call.
std::vector<Subject> AllSubjects() {
    std::vector<Subject> subjects;
    for (const MediaSample& sample : Samples()) subjects.push_back({sample.label, sample.bytes});
    for (const CraftedHeader& header : CraftedHeaders())
        subjects.push_back({"crafted " + header.label, header.sector});
    return subjects;
}

TEST(MediaSamples, FirstSectorIsIdentifiedAndPassesItsExtension) {
    ScopedCarveState carve;
    const auto& samples = Samples();
    // With fewer than two samples the test is skipped rather than passing on almost nothing.
    if (samples.size() < 2) GTEST_SKIP() << "no media tools and no forensics originals";
    for (const MediaSample& sample : samples) {
        // The zero sector in front puts the sample at sector 1, the position given to both AimAt
        // and CheckFileHeader below.
        SectorImage image(Concat({Bytes(kSector, 0), sample.bytes}));
        const Bytes first = image.Sector(1);
        SCOPED_TRACE(sample.label + ", first bytes " + Hex(first, 16));
        // As during a deep scan: the transport stream continuation rules are on.
        image.AimAt(1, 1);
        EXPECT_EQ(IdentifyFileType(first.data(), first.size()), sample.expected);
        // The arguments are the image's reader, a 512-byte sector size and header sector 1. An
        // answer of 1 means the extension's check passed.
        EXPECT_EQ(CheckFileHeader(first.data(), first.size(), sample.extension, &image.Reader(), 512, 1), 1);
        // And the check does tell a wrong extension apart.
        const std::string_view wrong = sample.expected == FILE_TYPE_PDF ? "png" : "pdf";
        EXPECT_EQ(CheckFileHeader(first.data(), first.size(), wrong, &image.Reader(), 512, 1), 0);
    }
}

TEST(MediaSamples, CoverTheTypesACameraOrPhoneLeaves) {
    const auto& samples = Samples();
    std::vector<std::string> skipped;
    // MediaSamples is called again only for its skipped list. Any sample that could not be built
    // skips the coverage check instead of failing it.
    MediaSamples(&skipped);
    if (!skipped.empty()) GTEST_SKIP() << skipped.size() << " samples could not be made here";
    std::map<FileTypeId, int> seen;
    for (const MediaSample& sample : samples) ++seen[sample.expected];
    for (FileTypeId id :
         {FILE_TYPE_JPG, FILE_TYPE_PNG,  FILE_TYPE_GIF,  FILE_TYPE_BMP, FILE_TYPE_TIF, FILE_TYPE_PSD,
          FILE_TYPE_ICO, FILE_TYPE_MP4,  FILE_TYPE_MOV,  FILE_TYPE_3GP, FILE_TYPE_AVI, FILE_TYPE_WAV,
          FILE_TYPE_MKV, FILE_TYPE_FLV,  FILE_TYPE_MPEG, FILE_TYPE_TS,  FILE_TYPE_WMV, FILE_TYPE_MP3,
          FILE_TYPE_ZIP, FILE_TYPE_DOCX, FILE_TYPE_FLA}) {
        // `seen[id]` inserts zero for an id no sample produced, so a missing type reads as 0 and
        // fails here.
        EXPECT_GT(seen[id], 0) << "no sample of id " << id;
    }
}

// The smallest byte count each test accepts, by the extension of its first row.
const std::map<std::string_view, size_t>& DesignMinimums() {
    // Each key is the extension of the first table row that uses a distinct header test. That test
    // must answer FILE_TYPE_NONE for fewer bytes than the value. For example, ts needs 188 bytes,
    // one transport packet. There are 43 entries, the count asserted in the prefix test.
    static const std::map<std::string_view, size_t> minimums = {
        {"mpeg", 16}, {"mp4", 32}, {"rmvb", 4}, {"wmv", 24}, {"swf", 8},  {"avi", 16}, {"flv", 16},
        {"3gp", 32},  {"mkv", 16}, {"ts", 188}, {"mts", 16}, {"mxf", 16}, {"mp3", 10}, {"mid", 16},
        {"ape", 4},   {"wav", 16}, {"mov", 16}, {"mp2", 4},  {"mmf", 4},  {"fla", 16}, {"gif", 8},
        {"bmp", 40},  {"jpg", 16}, {"png", 8},  {"psd", 40}, {"tif", 4},  {"ico", 16}, {"doc", 8},
        {"docx", 31}, {"pdf", 5},  {"gz", 16},  {"7z", 5},   {"zip", 48}, {"rar", 7},  {"cab", 36},
        {"exe", 512}, {"gho", 4},  {"db", 16},  {"dbx", 16}, {"pst", 16}, {"ttf", 16},
        {"m4a", 32},  {"ogg", 28},
    };
    return minimums;
}

struct DistinctTest {
    std::string_view extension;
    HeaderTest test;
    size_t minimum;
};

// Walks the table in order up to the terminating row, whose headerTest is null. Family rows that
// share a test are dropped by comparing pointers, so each test appears once, under its first row's
// extension.
std::vector<DistinctTest> DistinctTests() {
    std::vector<DistinctTest> tests;
    for (const FileTypeEntry& entry : FileTypeTable()) {
        if (entry.headerTest == nullptr) break;
        bool known = false;
        for (const DistinctTest& t : tests) known = known || t.test == entry.headerTest;
        if (known) continue;
        const auto found = DesignMinimums().find(entry.extension);
        // A missing minimum is reported and recorded as 0. The test still runs on every prefix,
        // but its short-prefix check can never fire.
        EXPECT_NE(found, DesignMinimums().end()) << "no minimum known for the test of " << entry.extension;
        tests.push_back(
            {entry.extension, entry.headerTest, found == DesignMinimums().end() ? 0 : found->second});
    }
    return tests;
}

TEST(HeaderTests, EveryPrefixOfEverySampleStaysInBoundsAndShortOnesAnswerNone) {
    ScopedCarveState carve;
    const std::vector<DistinctTest> tests = DistinctTests();
    // 43 is one distinct test per DesignMinimums entry. A new test without a minimum fails here
    // and at the EXPECT in DistinctTests.
    ASSERT_EQ(tests.size(), 43u);
    int failures = 0;
    for (const Subject& subject : AllSubjects()) {
        SectorImage image(Concat({Bytes(kSector, 0), subject.file}));
        const Bytes first = image.Sector(1);
        // Prefix lengths run from 0 to kSector inclusive. After 20 failures the inner loops end at
        // once for all remaining subjects, which limits the output.
        for (size_t count = 0; count <= kSector && failures < 20; ++count) {
            // The carve state is aimed again for each length, so every prefix starts from the same
            // position whatever the previous round's calls left behind.
            image.AimAt(1, 1);
            // An exactly-sized heap block: any read past `count` is a sanitizer error.
            const Bytes prefix(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
            const ByteSpan bytes(prefix.data(), prefix.size());
            for (const DistinctTest& t : tests) {
                const FileTypeId answer = t.test(bytes);
                // Only prefixes shorter than a test's minimum must answer none. Longer prefixes
                // only have to stay within their bytes.
                if (count < t.minimum && answer != FILE_TYPE_NONE) {
                    ADD_FAILURE() << subject.label << ": the " << t.extension << " test answered " << answer
                                  << " for " << count << " bytes";
                    ++failures;
                }
            }
            // The results of these calls are ignored. They run each prefix length through
            // identification and the file-system check so that out-of-bounds reads surface.
            IdentifyFileType(prefix.data(), prefix.size());
            IsFileSystemSector(prefix.data(), prefix.size());
            for (std::string_view extension : {"ts", "doc", "docx", "ico", "exe", "ttf"}) {
                CheckFileHeader(prefix.data(), prefix.size(), extension, &image.Reader(), 512, 1);
            }
        }
    }
}

// Compares the dispatch with the ordered walk on one sector; false (with a failure) when they differ.
bool SameAsOrderedWalk(ByteSpan bytes, const std::string& what) {
    size_t fastRow = 0;
    size_t walkRow = 0;
    // Both the id and the row must agree. The same id reached through a different row counts as a
    // mismatch, since the row decides the carved file's extension.
    const FileTypeId fast = IdentifyFileTypeRow(bytes, fastRow);
    const FileTypeId walk = IdentifyFileTypeOrdered(bytes, walkRow);
    if (fast == walk && fastRow == walkRow) return true;
    ADD_FAILURE() << what << ": dispatch answered " << fast << " (row " << fastRow << "), the walk " << walk
                  << " (row " << walkRow << ")";
    return false;
}

TEST(IdentifyDispatch, AnswersExactlyAsTheOrderedWalkOnEverySamplePrefix) {
    ScopedCarveState carve;
    for (const Subject& subject : AllSubjects()) {
        SectorImage image(Concat({Bytes(kSector, 0), subject.file}));
        const Bytes first = image.Sector(1);
        for (int flag : {0, 1}) {
            // Every subject is checked under both flag values. For each subject and flag, the
            // first mismatch ends the length loop, so one fault gives one failure.
            image.AimAt(1, flag, flag);
            for (size_t count = 0; count <= kSector; ++count) {
                // This span points into `first` without copying it, unlike the exactly-sized
                // prefix in the bounds test.
                if (!SameAsOrderedWalk(ByteSpan(first.data(), count),
                                       subject.label + " @" + std::to_string(count))) {
                    break;
                }
            }
        }
    }
}

TEST(IdentifyDispatch, AnswersExactlyAsTheOrderedWalkOnRandomAndSplicedSectors) {
    ScopedCarveState carve;
    // The fixed seed makes every run draw the same noise and the same random sectors. The carve
    // state points at sector 32 of 64 noise sectors.
    std::mt19937_64 random(20261212);
    Bytes noise(64 * kSector);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    SectorImage image(noise);
    image.AimAt(32, 1);

    Bytes sector(kSector);
    // Writes one 64-bit random word per 8 bytes, which requires kSector to be a multiple of 8.
    auto fill = [&] {
        for (size_t i = 0; i < kSector; i += 8) {
            const uint64_t word = random();
            std::memcpy(sector.data() + i, &word, 8);
        }
    };
    int failures = 0;
    // Up to 40000 random sectors are compared. The loop stops after 5 failures, a cap shared with
    // the spliced sectors below.
    for (int i = 0; i < 40000 && failures < 5; ++i) {
        fill();
        failures += SameAsOrderedWalk(sector, "random sector " + std::to_string(i)) ? 0 : 1;
    }
    // Every known signature prefix, cut at several lengths, over noise, under every first byte.
    const Bytes zeros(kSector, 0);
    for (const Subject& subject : AllSubjects()) {
        const Bytes first = PadToSectors(Bytes(
            subject.file.begin(),
            subject.file.begin() + static_cast<std::ptrdiff_t>(std::min(kSector, subject.file.size()))));
        // Each kept prefix length is copied over fresh noise and over zeros. Byte 0 is then set to
        // each of the 256 values, so every first-byte branch of the dispatch is compared with the
        // walk. The noise is refilled once per length, not once per lead byte.
        for (size_t keep : {4u, 8u, 16u, 48u, 512u}) {
            fill();
            std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(keep), sector.begin());
            Bytes blank = zeros;
            std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(keep), blank.begin());
            for (int lead = 0; lead < 256 && failures < 5; ++lead) {
                sector[0] = static_cast<uint8_t>(lead);
                blank[0] = static_cast<uint8_t>(lead);
                failures += SameAsOrderedWalk(sector, subject.label + " over noise") ? 0 : 1;
                failures += SameAsOrderedWalk(blank, subject.label + " over zeros") ? 0 : 1;
            }
        }
    }
    EXPECT_TRUE(SameAsOrderedWalk(zeros, "zero sector"));
}

}  // namespace
}  // namespace qm::test
