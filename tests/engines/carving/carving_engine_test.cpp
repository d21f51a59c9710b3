// The carving engine's operations: what a carved record holds, how the sweep steps, what is not
// carved, cancels, listing, preview and recovery of carved files.
#include <gtest/gtest.h>

#include <filesystem>

#include "carving_fixtures.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "signatures/carve_state.h"

namespace qm::test {
namespace {

// Sector size used to turn the builder's sector numbers into byte offsets, e.g. sector 2048 starts
// at byte 2048 * 512 = 1048576.
constexpr size_t kS = 512;

// Stands in for both the scan progress and the item progress callback: the context pointer is this
// struct, every call returns answer, and calls counts how many reports arrived.
struct Answering {
    int answer = 0;
    int calls = 0;
    int percent = 0, weight = 0, seconds = 0;
    uint64_t done = 0, total = 0, found = 0;
    // Overwrites the fields on each call, so after a run they hold only the last report's values,
    // not a history.
    static int Scan(void* context, int percent, int weight, int seconds, uint64_t done, uint64_t total,
                    uint64_t found) {
        auto* self = static_cast<Answering*>(context);
        ++self->calls;
        self->percent = percent;
        self->weight = weight;
        self->seconds = seconds;
        self->done = done;
        self->total = total;
        self->found = found;
        return self->answer;
    }
    // Ignores its arguments and only counts the call; used as the item callback while recovering.
    static int Item(void* context, int, int, int, const char16_t*) {
        auto* self = static_cast<Answering*>(context);
        ++self->calls;
        return self->answer;
    }
};

TEST(CarvingEngine, RecordsACarvedFileAtTheRootNamedByItsSectorAndStepsOverIt) {
    const CarvingMedia* jpg = FindMedia("jpg JFIF");
    if (jpg == nullptr) GTEST_SKIP() << "no ImageMagick";
    ImageBuilder builder;
    builder.AddRandom(2048, 1);
    const uint64_t start = builder.Add(jpg->bytes);
    builder.AddRandom(2, 2);
    CarvingImage image(builder.Data());
    CFileTypeRecovery& engine = image.Engine();
    EXPECT_EQ(engine.Scan(nullptr), 0);
    ASSERT_EQ(start, 2048u);

    // Both are in-out: found starts at 5 so that a single record shows as exactly one added, and
    // step is replaced by the file's length in whole sectors.
    uint64_t step = 1, found = 5;
    const Bytes& data = image.Data();
    // The arguments are the sector's bytes and their length, the sector number, the sweep's
    // position and its total in sectors, the seconds value passed on to the progress callback, the
    // reader and the sector size, then step and found.
    ASSERT_EQ(engine.TryCarveAt(data.data() + start * kS, kS, start, start, data.size() / kS, 12, &image.Reader(), kS,
                                step, found),
              0);
    EXPECT_EQ(found, 6u);
    // Rounds the length up to whole sectors, e.g. a 1500-byte file gives (1500 + 511) / 512 = 3.
    EXPECT_EQ(step, (jpg->bytes.size() + kS - 1) / kS) << "the sweep resumes at the first sector after the file";

    std::vector<FoundItem> root;
    // A null parent with count 0 lists the root, where every carved file is placed.
    ASSERT_EQ(engine.ListFolder(nullptr, 0, root), 0);
    ASSERT_EQ(root.size(), 1u);
    const FoundItem& item = root[0];
    EXPECT_EQ(item.Name(), "2048.jpg");
    EXPECT_EQ(item.volumeTag, 7);
    EXPECT_EQ(item.origin, kOriginCarving);
    EXPECT_EQ(item.isFolder, 0);
    EXPECT_EQ(item.intact, 1);
    EXPECT_EQ(item.recordNumber, 1);
    EXPECT_EQ(item.identifier, 0);
    EXPECT_EQ(item.clusterBytes, -1);
    EXPECT_EQ(item.size, jpg->bytes.size());
    EXPECT_EQ(item.location, 2048u);
    EXPECT_EQ(item.volumeStart, 0u);
    EXPECT_EQ(item.modified, 0u);
    EXPECT_EQ(engine.GetItemCount(), 1u);

    int count = -1;
    EXPECT_EQ(engine.CountFiles(nullptr, 0, count), 0);
    EXPECT_EQ(count, 1);
    std::vector<FoundItem> inside;
    // Passing a carved file as the parent yields no children and a count of zero.
    EXPECT_EQ(engine.ListFolder(&item, 1, inside), 0);
    EXPECT_TRUE(inside.empty()) << "carved files have no folders";
    EXPECT_EQ(engine.CountFiles(&item, 1, count), 0);
    EXPECT_EQ(count, 0);
    // Pre-filled with "x" so the check below proves GetItemPath wrote the empty path rather than
    // leaving the buffer untouched.
    char16_t path[16] = u"x";
    EXPECT_EQ(engine.GetItemPath(&item, path, 16), 0);
    EXPECT_EQ(path[0], u'\0');
    std::vector<FoundItem> hits;
    // The return value is the number of hits, and the same hit is also appended to the vector.
    EXPECT_EQ(engine.Search(u"*.jpg|", hits), 1);
    EXPECT_EQ(hits.size(), 1u);
    EXPECT_NE(Utf16ToUtf8(engine.LogName()).find("File_Type_"), std::string::npos);

    // A new open starts a new result.
    ASSERT_EQ(engine.OpenImage(Utf8ToUtf16(image.Path().string()).c_str(), 7), 0);
    // Reopening the same image clears the earlier result, so the count falls back to zero.
    EXPECT_EQ(engine.GetItemCount(), 0u);
}

// An image that cannot be opened is refused with its reason; no log is started for it, and the
// result of an earlier open is dropped rather than shown as this image's.
TEST(CarvingEngine, AnImageThatCannotBeOpenedIsRefusedAndStartsNoLog) {
    // Redirects the engine's data home to a scratch directory, so any log file written there can
    // be counted below.
    ScopedDataHome home;
    CFileTypeRecovery engine;
    // A null or empty path is a bad parameter; only a non-empty path that does not exist reports
    // not found.
    EXPECT_EQ(engine.OpenImage(nullptr, 7), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenImage(u"", 7), kErrorInvalidParameter);
    EXPECT_EQ(engine.OpenImage(u"/nonexistent/disk.img", 7), kErrorFileNotFound);
    EXPECT_TRUE(engine.LogName().empty());
    EXPECT_EQ(engine.GetItemCount(), 0u);
    size_t files = 0;
    // Walks the whole data home: any regular file found here would be a log left by the failed
    // opens.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.Path())) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, 0u) << "no empty log was left behind";

    // Eight zero sectors open without error and start a log, which the failing open that follows
    // must drop along with the result.
    CarvingImage image(Bytes(8 * kS, 0));
    ASSERT_FALSE(image.Engine().LogName().empty());
    EXPECT_EQ(image.Engine().OpenImage(u"/nonexistent/disk.img", 7), kErrorFileNotFound);
    EXPECT_TRUE(image.Engine().LogName().empty());
    EXPECT_EQ(image.Engine().GetItemCount(), 0u);
}

TEST(CarvingEngine, FilesInsideAnAviAreCarvedTooAndUncarvableTypesAreSkipped) {
    const CarvingMedia* jpg = FindMedia("jpg JFIF");
    if (jpg == nullptr) GTEST_SKIP() << "no ImageMagick";
    const size_t aviSectors = 40;
    // A minimal RIFF header: the size field at byte 4 is the total less its 8-byte header (40 *
    // 512 - 8 = 20472), then "AVI LIST" fills bytes 8 to 15.
    Bytes avi = Text("RIFF");
    PutLe32(avi, 4, static_cast<uint32_t>(aviSectors * kS - 8));
    PutAt(avi, 8, Text("AVI LIST"));
    // Space padding up to two sectors, so the appended jpg begins exactly at sector aviStart + 2.
    avi.resize(2 * kS, 0x20);
    avi = Cat({avi, jpg->bytes});
    avi.resize(aviSectors * kS, 0x20);
    // A PDF signature padded to one sector, placed right after the avi.
    Bytes pdf = Text("%PDF-1.4\n");
    pdf.resize(kS, 0x20);

    ImageBuilder builder;
    builder.AddRandom(4, 3);
    const uint64_t aviStart = builder.Add(avi);
    const uint64_t pdfStart = builder.Add(pdf);
    builder.AddRandom(2, 4);
    CarvingImage image(builder.Data());

    // The catalogue knows a PDF, but it is not carved: 87 and the caller steps one sector.
    uint64_t step = 1, found = 0;
    // Sweep position 0 of a total of 1 with seconds -1; the call returns 87, and step and found
    // keep their values.
    EXPECT_EQ(image.Engine().TryCarveAt(image.Data().data() + pdfStart * kS, kS, pdfStart, 0, 1, -1, &image.Reader(),
                                        kS, step, found),
              87);
    EXPECT_EQ(step, 1u);
    EXPECT_EQ(found, 0u);

    ASSERT_EQ(image.Sweep(), 0);
    const FoundItem* aviItem = image.Item(std::to_string(aviStart) + ".avi");
    ASSERT_NE(aviItem, nullptr);
    // The record spans the size the RIFF header claims plus those 8 bytes, 40 sectors in all.
    EXPECT_EQ(aviItem->size, aviSectors * kS);
    const FoundItem* inner = image.Item(std::to_string(aviStart + 2) + ".jpg");
    ASSERT_NE(inner, nullptr) << "the sweep went on inside the avi";
    EXPECT_EQ(inner->size, jpg->bytes.size());
    // The pdf's sector yields no record even during a full sweep.
    EXPECT_EQ(image.Item(std::to_string(pdfStart) + ".pdf"), nullptr);
}

TEST(CarvingEngine, AnswersOfTheProgressCallbackWhileMeasuring) {
    const CarvingMedia* mp4 = FindMedia("mp4");
    if (mp4 == nullptr) GTEST_SKIP() << "no ffmpeg";
    ASSERT_GT(mp4->bytes.size(), 2 * kS) << "the measurement must read past the header sector";
    ImageBuilder builder;
    builder.AddRandom(3, 5);
    const uint64_t start = builder.Add(mp4->bytes);
    builder.AddRandom(3, 6);
    struct Case {
        int answer;
        int expected;
        bool recorded;
    };
    // A cancel records nothing and is passed back; any other stop keeps the length found so far.
    for (const Case& c : {Case{RECOVERY_CANCELLED, RECOVERY_CANCELLED, false}, Case{1, 0, true}}) {
        SCOPED_TRACE(c.answer);
        CarvingImage image(builder.Data());
        Answering callback{c.answer};
        // The weight of 90 comes back unchanged in every progress report.
        image.Engine().SetCallbacks(Answering::Scan, nullptr, &callback, 90);
        // found is 3 on entry, so a record shows as 4 and no record leaves it at 3.
        uint64_t step = 1, found = 3;
        EXPECT_EQ(image.Engine().TryCarveAt(image.Data().data() + start * kS, kS, start, 40, 200, 17, &image.Reader(),
                                            kS, step, found),
                  c.expected);
        ASSERT_EQ(callback.calls, 1) << "the first answer other than 0 ends the measurement";
        // The sweep's position plus what the rule has read, over the sweep's total, offset by 10.
        EXPECT_GT(callback.done, 40u);
        // For example, done = 60 of a total of 200 gives 60 * 100 / 200 + 10 = 40.
        EXPECT_EQ(callback.percent, static_cast<int>(callback.done * 100 / 200) + 10);
        EXPECT_EQ(callback.weight, 90);
        EXPECT_EQ(callback.seconds, 17);
        EXPECT_EQ(callback.total, 200u);
        EXPECT_EQ(callback.found, 3u);
        EXPECT_EQ(image.Engine().GetItemCount(), c.recorded ? 1u : 0u);
        EXPECT_EQ(found, c.recorded ? 4u : 3u);
        if (c.recorded) {
            const auto items = image.Items();
            ASSERT_EQ(items.size(), 1u);
            // The measurement stopped early, so the length lies between one sector and the whole
            // file.
            EXPECT_GE(items[0].size, kS);
            EXPECT_LE(items[0].size, mp4->bytes.size());
        }
    }
}

TEST(CarvingEngine, PreviewGoesToATemporaryFileOrTheCallersBuffer) {
    const CarvingMedia* ts = FindMedia("ts");
    const CarvingMedia* jpg = FindMedia("jpg JFIF");
    if (ts == nullptr || jpg == nullptr) GTEST_SKIP() << "no media tools";
    // Four header bytes followed by random data, three sectors (1536 bytes) in all.
    Bytes mp2 = {0xFF, 0xFD, 0xE4, 0x00};
    const Bytes mp2Body = RandomBytes(3 * kS - 4, 7);
    mp2 = Cat({mp2, mp2Body});
    ImageBuilder builder;
    builder.AddRandom(2, 8);
    const uint64_t tsStart = builder.Add(ts->bytes);
    // A zero sector between the files, so each one starts on its own sector.
    builder.AddZeros(1);
    const uint64_t jpgStart = builder.Add(jpg->bytes);
    builder.AddZeros(1);
    const uint64_t mp2Start = builder.Add(mp2);
    builder.Add(jpg->bytes);
    CarvingImage image(builder.Data());
    ASSERT_EQ(image.Sweep(), 0);

    struct Case {
        std::string name;
        std::string tempFile;  // "" for the buffer
        Bytes content;
    };
    const Case cases[] = {
        // "ts" occurs inside the video list's "*.mts".
        {std::to_string(tsStart) + ".ts", "tmp.avi", ts->bytes},
        {std::to_string(jpgStart) + ".jpg", "tmp.jpg", jpg->bytes},
        // mp2 is in none of the lists: its first bytes go to the buffer, at most its length.
        {std::to_string(mp2Start) + ".mp2", "", Slice(mp2, 0, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FoundItem* item = image.Item(c.name);
        ASSERT_NE(item, nullptr);
        // The path starts zeroed and the buffer is filled with 0xEE, so any byte the preview
        // leaves unwritten shows up in the comparisons.
        char16_t path[kPreviewPathCapacity] = {};
        Bytes buffer(1000, 0xEE);
        // In-out: it goes in as the buffer's capacity and comes back as the count placed in the
        // buffer, 0 when the preview went to a file.
        int byteCount = static_cast<int>(buffer.size());
        std::vector<int> percents;
        // Records each percent reported; the last one must be 100.
        auto callback = [](void* context, int percent, int) {
            static_cast<std::vector<int>*>(context)->push_back(percent);
            return 0;
        };
        ASSERT_EQ(image.Engine().ExtractPreview(item, path, buffer.data(), byteCount, callback, &percents), 0);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
        if (c.tempFile.empty()) {
            EXPECT_EQ(path[0], u'\0');
            // The mp2 holds 1536 bytes, so the 1000-byte buffer is filled to its capacity.
            EXPECT_EQ(byteCount, 1000);
            EXPECT_EQ(buffer, c.content);
        } else {
            const std::filesystem::path file = Utf16ToUtf8(path);
            EXPECT_EQ(file.filename(), c.tempFile);
            EXPECT_EQ(byteCount, 0);
            EXPECT_EQ(ReadFileBytes(file), c.content);
        }
    }
    int byteCount = 10;
    // A null item is refused with 87 before any other argument is used.
    EXPECT_EQ(image.Engine().ExtractPreview(nullptr, nullptr, nullptr, byteCount, nullptr, nullptr), 87);
}

TEST(CarvingEngine, RecoveryWritesExactlyTheCarvedBytes) {
    const CarvingMedia* bmp = FindMedia("bmp");
    if (bmp == nullptr) GTEST_SKIP() << "no ImageMagick";
    ImageBuilder builder;
    builder.AddRandom(2, 9);
    const uint64_t start = builder.Add(bmp->bytes);
    builder.AddRandom(2, 10);
    CarvingImage image(builder.Data());
    ASSERT_EQ(image.Sweep(), 0);
    const FoundItem* found = image.Item(std::to_string(start) + ".bmp");
    ASSERT_NE(found, nullptr);
    // Copied so that the oversized variant below can be derived from it.
    const FoundItem item = *found;
    ASSERT_GT(bmp->bytes.size(), 2 * kS);

    TempDir out;
    // Neither "photo" nor "deep" exists yet, so the recovery has to create both directories.
    const auto destination = out / "photo" / "deep" / "x.bmp";
    Answering progress;
    image.Engine().SetCallbacks(nullptr, Answering::Item, &progress, 100);
    ASSERT_EQ(image.Engine().Recover(&item, Utf8ToUtf16(destination.string()).c_str(), 0), 0);
    EXPECT_EQ(ReadFileBytes(destination), bmp->bytes);
    EXPECT_GE(progress.calls, 1);
    // A second recovery to the same name leaves the first file alone and takes the next name.
    ASSERT_EQ(image.Engine().Recover(&item, Utf8ToUtf16(destination.string()).c_str(), 0), 0);
    // The second copy takes the name with "(1)" before the extension.
    EXPECT_EQ(ReadFileBytes(out / "photo" / "deep" / "x(1).bmp"), bmp->bytes);

    // A record read back from a damaged scan log that claims more than the region holds: the file is
    // cut at the region's end and the copy says so.
    FoundItem oversized = item;
    // 2^40 bytes, far beyond the image's end.
    oversized.size = uint64_t{1} << 40;
    const auto cut = out / "cut.bmp";
    EXPECT_EQ(image.Engine().Recover(&oversized, Utf8ToUtf16(cut.string()).c_str(), 0), kErrorFileTooLarge);
    // The cut file holds every byte from the file's first sector to the image's end.
    EXPECT_EQ(ReadFileBytes(cut), Slice(image.Data(), start * kS, image.Data().size() - start * kS));

    // A cancel from the item callback is passed back.
    progress.answer = RECOVERY_CANCELLED;
    EXPECT_EQ(image.Engine().Recover(&item, Utf8ToUtf16((out / "c.png").string()).c_str(), 0), RECOVERY_CANCELLED);

    progress.answer = 0;
    // A null item gives 87 even with a valid destination.
    EXPECT_EQ(image.Engine().Recover(nullptr, Utf8ToUtf16((out / "n.png").string()).c_str(), 0), 87);

    // Sectors that stop answering after the scan (the source shrank under the open reader): the file
    // keeps its size, what could be read is there, the rest is zeros, and the copy says 30.
    const uint64_t keep = start * kS + kS;
    std::filesystem::resize_file(image.Path(), keep);
    const auto damaged = out / "damaged.png";
    EXPECT_EQ(image.Engine().Recover(&item, Utf8ToUtf16(damaged.string()).c_str(), 0), kErrorReadFault);
    Bytes expected = Slice(bmp->bytes, 0, kS);
    // The surviving sector followed by zeros up to the recorded size.
    expected.resize(bmp->bytes.size(), 0);
    EXPECT_EQ(ReadFileBytes(damaged), expected);
}

}  // namespace
}  // namespace qm::test
