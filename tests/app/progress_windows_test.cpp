// The four progress windows driven by the real engines on a FAT32 card image made by mkfs.fat and
// mtools, with files deleted the way a user deletes them: a scan, the gathering of the found files, a
// recovery checked by hash, and a disk image checked byte for byte. Clicks and keys go to the
// windows by control name while their workers run, and every window is saved as a screenshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/create_image_process_wnd.h"
#include "app/recover_process_wnd.h"
#include "app/scan_process_wnd.h"
#include "app/search_process_wnd.h"
#include "app/text_format.h"
#include "app_test_support.h"
#include "fat_image.h"
#include "model/categories.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Counts the end-of-work events the windows post to the main window.
class EventSink : public QObject {
public:
    // Raised once for each scan-ended event delivered to this object; the tests expect exactly one
    // per finished or cancelled scan and none when the scan window fails.
    int scanEnded = 0;
    // Raised once for each search-ended event; stays 0 when the search window closes at once for
    // an entry without an engine.
    int searchEnded = 0;
    // Both known event types are counted and every event is still handed to QObject::event, so
    // Qt's own handling of the other events is unchanged.
    bool event(QEvent* e) override {
        if (e->type() == kScanEndedEvent) ++scanEnded;
        if (e->type() == kSearchEndedEvent) ++searchEnded;
        return QObject::event(e);
    }
};

// The card: two photos of the same name in two folders, a picture, a text and a file of a type no
// category lists, all deleted; one photo left alone.
struct Card {
    // Stays false until every tool step has succeeded; SetUp then skips each fixture test with
    // skipReason instead of letting it fail.
    bool ready = false;
    // Text shown by GTEST_SKIP, naming the missing tool or the failed step.
    std::string skipReason;
    fs::path image;
    // Keys are "category/name" as the recovery writes them under the destination. The two
    // same-named photos have an empty original because which of them gets (1) and which gets (2)
    // is not fixed; they are compared as a set instead.
    std::map<std::string, fs::path> deleted;  // name as found -> original
};

// Four globs separated by '|', one per extension on the card, so all five deleted files, including
// the one of a type no category lists, can be gathered.
constexpr char16_t kPattern[] = u"*.jpg|*.png|*.txt|*.xyz";

class ProgressWindows : public testing::Test {
protected:
    // The card is built once for the whole suite and shared by every test. XDG_DATA_HOME points
    // into the temporary folder, so anything the app stores under it stays there.
    static void SetUpTestSuite() {
        s_folder = std::make_unique<test::TempDir>();
        s_dataHome = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (s_folder->Path() / "data").string());
        s_card = BuildCard(s_folder->Path());
    }
    // The environment variable is restored before the folder holding the data home is removed, the
    // reverse of the order in which they were set up.
    static void TearDownTestSuite() {
        s_dataHome.reset();
        s_folder.reset();
    }
    void SetUp() override {
        // Every fixture test needs the card, so all of them are skipped with the same reason when
        // it could not be built.
        if (!s_card.ready) GTEST_SKIP() << s_card.skipReason;
    }

    static Card BuildCard(const fs::path& folder) {
        Card card;
        // Checked before any file is made, so a machine without the FAT tools skips rather than
        // fails.
        if (!test::HaveFatTools()) {
            card.skipReason = "mkfs.fat or mtools is missing";
            return card;
        }
        const fs::path media = folder / "media";
        fs::create_directories(media);
        card.image = folder / "card.img";
        test::FatImage image(card.image);
        // The three photos get different sizes and the last argument differs, so a.jpg and b.jpg
        // hash differently and the set comparison of the two recovered photos can tell them apart.
        if (!test::MakeJpeg(media / "a.jpg", 320, 240, 1) || !test::MakeJpeg(media / "b.jpg", 240, 180, 2) ||
            !test::MakeJpeg(media / "keep.jpg", 200, 150, 3) || !test::MakePng(media / "map.png", 160, 120)) {
            card.skipReason = "ImageMagick is missing";
            return card;
        }
        test::MakeText(media / "notes.txt", 5000, 4);
        test::MakeText(media / "dump.xyz", 3000, 5);
        // ok is chained with && from here on: after the first failing step, no later FAT step is
        // attempted.
        bool ok = image.Format(32, 40 * 1024, 1) && image.MakeDir("DCIM") && image.MakeDir("Backup");
        // Host files go to FAT targets with spaces, folders and a name shared by two folders,
        // which is what the recovery's numbering and category folders are checked against.
        const std::pair<const char*, const char*> copies[] = {
            {"a.jpg", "DCIM/Holiday 2048.jpg"}, {"b.jpg", "Backup/Holiday 2048.jpg"},
            {"map.png", "Map of the trip.png"}, {"notes.txt", "Trip notes.txt"},
            {"dump.xyz", "Sensor dump.xyz"},    {"keep.jpg", "DCIM/Kept photo.jpg"},
        };
        // Every file is copied before any is deleted, so all of them are on the card together
        // before the deletions.
        for (const auto& [host, target] : copies) ok = ok && image.Copy(media / host, target);
        for (const auto& [host, target] : copies) {
            // The host name is compared, not the target, so "DCIM/Kept photo.jpg" is the one copy
            // left undeleted.
            if (std::string(host) != "keep.jpg") ok = ok && image.Delete(target);
        }
        if (!ok) {
            card.skipReason = "the FAT tools failed";
            return card;
        }
        // Expected outputs: both "Holiday 2048.jpg" files go to the photo folder numbered (1) and
        // (2), and the other three go to their category folders under their own names.
        card.deleted = {{"photo/Holiday 2048(1).jpg", ""},
                        {"photo/Holiday 2048(2).jpg", ""},
                        {"photo/Map of the trip.png", media / "map.png"},
                        {"document/Trip notes.txt", media / "notes.txt"},
                        {"others/Sensor dump.xyz", media / "dump.xyz"}};
        card.ready = true;
        return card;
    }

    // Defaults to the suite's card; the cut-image and missing-card tests pass another path. The
    // path is converted to UTF-16 for the engine's wide-character API.
    static CDiskEntry ImageEntry(const fs::path& path = s_card.image) {
        CDiskEntry entry;
        entry.isImage = true;
        entry.imagePath = Utf8ToUtf16(path.string());
        entry.record.tag = 1;
        return entry;
    }

    // A scan without a window, to compare the windows' results with.
    static uint64_t DirectScanCount() {
        // Made through the same factory with depth 0, so it is the reference count every window
        // scan is compared with.
        CDiskEntry entry = ImageEntry();
        auto engine = MakeEngineWithFactory(entry, 0);
        // A factory that yields no engine, or a Scan that returns non-zero, gives 0, so a broken
        // reference scan still shows up as a count mismatch.
        if (!engine || engine->Scan(nullptr) != 0) return 0;
        return engine->GetItemCount();
    }

    // Scans and gathers through the windows; the entry keeps its engine.
    static std::vector<FoundFile> ScanAndGather(CDiskEntry& entry) {
        // Uses the window's own engine factory without a gate, so the scan runs straight to the
        // end and leaves its engine in entry.
        CScanProcessWnd scan(nullptr, {&entry}, 0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(scan.Run(), kResultFinished);
        std::vector<FoundFile> found;
        // The search window fills found by reference; the pattern picks all five deleted files'
        // types.
        CSearchProcessWnd search(nullptr, {&entry}, kPattern, found);
        EXPECT_EQ(search.Run(), kResultFinished);
        return found;
    }

    // The found files of these names, scanned and gathered through the windows.
    static std::vector<FoundFile> ScanAndChoose(CDiskEntry& entry, const std::set<std::string>& names) {
        std::vector<FoundFile> chosen;
        for (const FoundFile& f : ScanAndGather(entry)) {
            // Matches whole names only, so asking for "Holiday 2048.jpg" would take both photos.
            if (names.count(std::string(f.item.Name())) != 0) chosen.push_back(f);
        }
        return chosen;
    }

    // Static inline members are shared by every test of the suite and live from SetUpTestSuite to
    // TearDownTestSuite.
    static inline std::unique_ptr<test::TempDir> s_folder;
    static inline std::unique_ptr<test::ScopedEnv> s_dataHome;
    static inline Card s_card;
};

// A missing file yields "<missing>", which never equals a real hash. Two missing files would
// compare equal, though, so callers also compare against a real original.
std::string Sha(const fs::path& path) {
    return fs::exists(path) ? test::Sha256OfFile(path) : "<missing>";
}

TEST_F(ProgressWindows, ScanGatherAndRecoverEndToEnd) {
    // Scan, seen halfway.
    CDiskEntry entry = ImageEntry();
    // The gate is shared between the test and every engine the factory wraps, so the test can see
    // the worker reach it and let it go.
    auto gate = std::make_shared<test::Gate>(3);
    EventSink sink;
    // The factory wraps the real engine, so only the pausing differs from a plain scan; the count
    // check at the end of this step relies on that.
    CScanProcessWnd scan(nullptr, {&entry}, 0,
                         [&](const CDiskEntry& e, int deep) -> std::unique_ptr<IFileRecoveryParse> {
                             return std::make_unique<test::GatedEngine>(MakeEngineWithFactory(e, deep), gate);
                         });
    // The sink stands in for the main window, so the end-of-scan event it posts can be counted.
    scan.SetMainWindow(&sink);
    QString stageWhileRunning;
    // The label is read while the worker is held at the gate, so it shows the running stage and
    // not the final text.
    test::When([&] { return gate->Reached(); },
               [&] {
                   // Lets the queued updates from the worker reach the labels before they are
                   // read.
                   QCoreApplication::processEvents();
                   stageWhileRunning = test::LabelText(&scan, "stage");
                   test::SaveScreenshot(&scan, "ScanProcessWnd");
                   // Both the action and the last callback release the gate, so whichever of them
                   // runs, the held worker goes on and Run can return.
                   gate->Release();
               },
               [&] { gate->Release(); });
    ASSERT_EQ(scan.Run(), kResultFinished);
    // The end event is posted, so it has to be delivered before the counter is checked.
    test::DrainEvents();
    EXPECT_EQ(sink.scanEnded, 1);
    EXPECT_EQ(stageWhileRunning,
              QStringLiteral("Scanning the image file ") + QString::fromStdString(s_card.image.string()));
    EXPECT_EQ(test::LabelText(&scan, "percent"), "Progress: 100%");
    ASSERT_TRUE(entry.engine);
    // The wrapped engine found as many items as a plain scan, so holding the worker lost nothing.
    EXPECT_EQ(entry.engine->GetItemCount(), DirectScanCount());

    // Gathering, seen halfway.
    std::vector<FoundFile> found;
    // The scanned engine stays in the entry but is wrapped in a new gate, so the gathering reuses
    // the scan's results and can be held halfway.
    auto searchGate = std::make_shared<test::Gate>(1);
    entry.engine = std::make_unique<test::GatedEngine>(std::move(entry.engine), searchGate);
    CSearchProcessWnd search(nullptr, {&entry}, kPattern, found);
    search.SetMainWindow(&sink);
    test::When([&] { return searchGate->Reached(); },
               [&] {
                   QCoreApplication::processEvents();
                   EXPECT_EQ(test::LabelText(&search, "stage"),
                             QStringLiteral("Gathering the files found in ") +
                                 QString::fromStdString(s_card.image.string()));
                   test::SaveScreenshot(&search, "SearchProcessWnd");
                   searchGate->Release();
               },
               [&] { searchGate->Release(); });
    ASSERT_EQ(search.Run(), kResultFinished);
    test::DrainEvents();
    EXPECT_EQ(sink.searchEnded, 1);
    std::multiset<std::string> names;
    for (const FoundFile& f : found) {
        names.insert(std::string(f.item.Name()));
        // Each found file points at the entry's current engine, the wrapper, and the recovery
        // below reads through it.
        EXPECT_EQ(f.engine, entry.engine.get());
    }
    for (const char* name :
         {"Holiday 2048.jpg", "Map of the trip.png", "Trip notes.txt", "Sensor dump.xyz"}) {
        EXPECT_GE(names.count(name), 1u) << name;
    }
    // Exactly two same-named photos, one from each folder, so the numbering below has two files to
    // number.
    EXPECT_EQ(names.count("Holiday 2048.jpg"), 2u);

    // Recovery into a folder that already holds a photo of that name: both found photos are numbered.
    const fs::path out = s_folder->Path() / "recovered";
    // A file already holding the plain photo name must be left alone, and both found photos must
    // take numbered names instead.
    fs::create_directories(out / "photo");
    test::WriteFileBytes(out / "photo" / "Holiday 2048.jpg", {'m', 'i', 'n', 'e'});
    std::vector<FoundFile> chosen;
    for (const FoundFile& f : found) {
        // Builds the key the way the recovery names its outputs: for example "Trip notes.txt" is
        // classified and becomes "document/Trip notes.txt", which is a key in the deleted map.
        if (s_card.deleted.count(CategoryName(ClassifyName(f.item.Name())) + std::string("/") +
                                 std::string(f.item.Name())) ||
            std::string(f.item.Name()) == "Holiday 2048.jpg") {
            chosen.push_back(f);
        }
    }
    // Five: two photos, the picture, the text and the file of the unlisted type; the kept photo
    // has a name that matches neither condition.
    ASSERT_EQ(chosen.size(), 5u);
    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), chosen);
    // The action runs once the Finish button shows, meaning the work is done; the fallback ends
    // the dialog as failed, so the ASSERT on Run fails instead of waiting.
    test::When([&] { return recover.findChild<QPushButton*>("FinishBtn")->isVisible(); },
               [&] {
                   // Cancel and Finish are not shown together once the work is done.
                   EXPECT_FALSE(recover.findChild<QPushButton*>("CancelBtn")->isVisible());
                   test::SaveScreenshot(&recover, "RecoverProcessWnd");
                   // The details button says what its next press does, and keeps its Alt key.
                   auto* details = recover.findChild<QPushButton*>("DetailBtn");
                   // Recorded so that showing and hiding the details can be checked to restore the
                   // same size.
                   const QSize compact = recover.size();
                   // The '&' marks the Alt key, and it has to survive the caption change to "Hide
                   // &Details" and back.
                   EXPECT_EQ(details->text(), "&Details");
                   EXPECT_TRUE(test::Click(&recover, "DetailBtn"));
                   QCoreApplication::processEvents();
                   EXPECT_TRUE(recover.findChild<QTableView*>("DetailList")->isVisible());
                   EXPECT_EQ(details->text(), "Hide &Details");
                   test::SaveScreenshot(&recover, "RecoverProcessWnd_Details");
                   EXPECT_TRUE(test::Click(&recover, "DetailBtn"));
                   QCoreApplication::processEvents();
                   EXPECT_FALSE(recover.findChild<QTableView*>("DetailList")->isVisible());
                   EXPECT_EQ(details->text(), "&Details");
                   EXPECT_EQ(recover.size(), compact);
                   // Finish is what makes Run return kResultFinished.
                   EXPECT_TRUE(test::Click(&recover, "FinishBtn"));
               },
               [&] { recover.done(kResultFailed); });
    ASSERT_EQ(recover.Run(), kResultFinished);
    // Five of five succeed, including both renamed photos, despite the file already in the way.
    EXPECT_EQ(test::LabelText(&recover, "recovered"), "Recovered 5 of 5 files: 5 succeeded, 0 failed");
    const CRecoveryDetailModel& rows = recover.DetailModel();
    ASSERT_EQ(rows.rowCount(), 5);
    for (int i = 0; i < rows.rowCount(); ++i)
        EXPECT_EQ(rows.Row(i).outcome, "Success") << rows.Row(i).path.toStdString();

    // The earlier file is byte for byte unchanged: "mine" was not overwritten.
    EXPECT_EQ(test::ReadFileBytes(out / "photo" / "Holiday 2048.jpg"),
              std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
    // Compared as sets because which photo became (1) and which became (2) is not fixed.
    const std::set<std::string> photos = {Sha(out / "photo" / "Holiday 2048(1).jpg"),
                                          Sha(out / "photo" / "Holiday 2048(2).jpg")};
    EXPECT_EQ(photos, std::set<std::string>({Sha(s_folder->Path() / "media" / "a.jpg"),
                                             Sha(s_folder->Path() / "media" / "b.jpg")}));
    for (const auto& [name, original] : s_card.deleted) {
        // An empty original marks the two photos, already checked as a set above.
        if (!original.empty()) {
            EXPECT_EQ(Sha(out / name), Sha(original)) << name;
        }
    }
}

TEST_F(ProgressWindows, AFailedFileIsListedAndTheOthersGoOn) {
    CDiskEntry entry = ImageEntry();
    const std::vector<FoundFile> chosen = ScanAndChoose(entry, {"Trip notes.txt", "Map of the trip.png"});
    ASSERT_EQ(chosen.size(), 2u);
    // A file where the "document" folder should be: the text cannot be written, the picture can.
    const fs::path out = s_folder->Path() / "blocked";
    fs::create_directories(out);
    // A regular file named "document" sits where the text's category folder has to be made, so
    // only the text fails.
    test::WriteFileBytes(out / "document", {'x'});
    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), chosen);
    test::When([&] { return recover.findChild<QPushButton*>("FinishBtn")->isVisible(); },
               [&] { EXPECT_TRUE(test::Click(&recover, "closebtn") || (recover.close(), true)); },
               [&] { recover.done(kResultFailed); });
    ASSERT_EQ(recover.Run(), kResultFinished);
    EXPECT_EQ(test::LabelText(&recover, "recovered"), "Recovered 2 of 2 files: 1 succeeded, 1 failed");
    const CRecoveryDetailModel& rows = recover.DetailModel();
    ASSERT_EQ(rows.rowCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const RecoveryDetailRow& row = rows.Row(i);
        // Rows are told apart by path because their order is not assumed.
        if (row.path.endsWith("Trip notes.txt")) {
            EXPECT_TRUE(row.failed);
            EXPECT_NE(row.outcome, "Success");
            // The failed row carries a reason, not an empty outcome.
            EXPECT_FALSE(row.outcome.isEmpty());
        } else {
            EXPECT_FALSE(row.failed) << row.outcome.toStdString();
        }
    }
    // The picture, whose folder was not blocked, was still written whole.
    EXPECT_EQ(Sha(out / "photo" / "Map of the trip.png"), Sha(s_folder->Path() / "media" / "map.png"));
}

// An engine that answers success for a copy it left short: the window must not count it recovered.
class ShortCopyEngine : public test::GatedEngine {
public:
    using GatedEngine::GatedEngine;
    // The recovery runs normally; only after a reported success is the written file halved, for
    // example 6000 bytes cut to 3000, so the engine's return code and the file disagree.
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override {
        const int rc = GatedEngine::Recover(item, destination, baseDepth);
        // The UTF-16 destination goes through QString to get the byte path that std::filesystem
        // uses here.
        const fs::path written(QString::fromStdU16String(destination).toStdString());
        // Nothing is cut when the recovery failed or wrote no file, so only a success can come out
        // short.
        if (rc == 0 && fs::exists(written)) fs::resize_file(written, fs::file_size(written) / 2);
        return rc;
    }
};

TEST_F(ProgressWindows, ACopyThatDoesNotHoldItsRecordedSizeIsAFailure) {
    CDiskEntry entry = ImageEntry();
    std::vector<FoundFile> chosen = ScanAndChoose(entry, {"Trip notes.txt", "Map of the trip.png"});
    ASSERT_EQ(chosen.size(), 2u);
    // A separate engine over the same image, so only the files pointed at it are cut while the
    // text keeps its normal engine.
    auto engine = std::make_unique<ShortCopyEngine>(MakeEngineWithFactory(entry, 0), std::make_shared<test::Gate>(-1));
    // This engine has to run its own scan before it can recover items found by the entry's engine.
    ASSERT_EQ(engine->Scan(nullptr), 0);
    for (FoundFile& f : chosen) {
        // Only the picture is routed through the cutting engine, so exactly one row should fail.
        if (std::string(f.item.Name()) == "Map of the trip.png") f.engine = engine.get();
    }
    const fs::path out = s_folder->Path() / "short";
    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), chosen);
    test::When([&] { return recover.findChild<QPushButton*>("FinishBtn")->isVisible(); },
               [&] { EXPECT_TRUE(test::Click(&recover, "FinishBtn")); },
               [&] { recover.done(kResultFailed); });
    ASSERT_EQ(recover.Run(), kResultFinished);
    EXPECT_EQ(test::LabelText(&recover, "recovered"), "Recovered 2 of 2 files: 1 succeeded, 1 failed");
    const CRecoveryDetailModel& rows = recover.DetailModel();
    ASSERT_EQ(rows.rowCount(), 2);
    for (int i = 0; i < rows.rowCount(); ++i) {
        const RecoveryDetailRow& row = rows.Row(i);
        const bool cut = row.path.endsWith("Map of the trip.png");
        EXPECT_EQ(row.failed, cut) << row.path.toStdString();
        EXPECT_EQ(row.outcome, cut ? "Incomplete: the copy does not hold its recorded size" : "Success");
    }
}

// A card that loses its end between the scan and the recovery (pulled out, or an image copy cut short):
// the file whose data is gone has one row, listed as incomplete in words, although the engine first
// reported its last bytes done.
TEST_F(ProgressWindows, AFileCutByTheEndOfTheSourceIsListedAsIncomplete) {
    const fs::path cut = s_folder->Path() / "cut.img";
    // A copy is cut, so the suite's shared card stays whole for the other tests.
    fs::copy_file(s_card.image, cut, fs::copy_options::overwrite_existing);
    CDiskEntry entry = ImageEntry(cut);
    const std::vector<FoundFile> chosen = ScanAndChoose(entry, {"Trip notes.txt"});
    ASSERT_EQ(chosen.size(), 1u);
    // Cut the image one sector into the text's data.
    const std::vector<uint8_t> image = test::ReadFileBytes(cut);
    // The original text: its first 512 bytes are looked for on the image to find where its data
    // starts.
    const std::vector<uint8_t> text = test::ReadFileBytes(s_folder->Path() / "media" / "notes.txt");
    // Over 1024 bytes, so cutting 512 bytes into the data leaves part of the file unreadable.
    ASSERT_GT(text.size(), 1024u);
    // The first place on the image where the text's opening 512 bytes appear is taken as the start
    // of its data.
    const auto at = std::search(image.begin(), image.end(), text.begin(), text.begin() + 512);
    ASSERT_NE(at, image.end());
    // The image ends 512 bytes past that start: for a match at offset 100000 the file becomes
    // 100512 bytes, so the scan saw the whole file but the recovery can read only its beginning.
    fs::resize_file(cut, static_cast<uintmax_t>(at - image.begin()) + 512);

    const fs::path out = s_folder->Path() / "from-cut";
    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), chosen);
    test::When([&] { return recover.findChild<QPushButton*>("FinishBtn")->isVisible(); },
               [&] { EXPECT_TRUE(test::Click(&recover, "FinishBtn")); }, [&] { recover.done(kResultFailed); });
    ASSERT_EQ(recover.Run(), kResultFinished);
    const CRecoveryDetailModel& rows = recover.DetailModel();
    ASSERT_EQ(rows.rowCount(), 1);
    EXPECT_TRUE(rows.Row(0).failed);
    // Data lost from the source is reported in words as incomplete, even though the engine first
    // reported the last bytes done.
    EXPECT_EQ(rows.Row(0).outcome, "Incomplete: part of its data could not be read from the disk");
    EXPECT_EQ(test::LabelText(&recover, "recovered"), "Recovered 1 of 1 files: 0 succeeded, 1 failed");
}

// Links planted in the destination, where a category folder or a file would go, are never followed:
// nothing is written outside the destination, the files of the blocked category are listed as failed,
// a file whose name is taken by a link is recovered under the next free name.
TEST_F(ProgressWindows, LinksPlantedInTheDestinationAreNeverFollowed) {
    CDiskEntry entry = ImageEntry();
    const std::vector<FoundFile> chosen = ScanAndChoose(entry, {"Trip notes.txt", "Map of the trip.png"});
    ASSERT_EQ(chosen.size(), 2u);
    const fs::path out = s_folder->Path() / "planted";
    const fs::path elsewhere = s_folder->Path() / "elsewhere";
    // "document" is a real folder, while "photo" is a link to a folder outside the destination.
    fs::create_directories(out / "document");
    fs::create_directories(elsewhere);
    const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
    test::WriteFileBytes(elsewhere / "victim.txt", victimBytes);
    // A directory link where the photo category folder would be created; following it would write
    // the picture into "elsewhere".
    fs::create_directory_symlink(elsewhere, out / "photo");
    // A link to an existing file takes the text's own name; writing through it would overwrite
    // victim.txt.
    fs::create_symlink(elsewhere / "victim.txt", out / "document" / "Trip notes.txt");
    // A dangling link takes the next name, (1); writing through it would create a new file in
    // "elsewhere", so the text has to move on to (2).
    fs::create_symlink(elsewhere / "not yet there.txt", out / "document" / "Trip notes(1).txt");

    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), chosen);
    test::When([&] { return recover.findChild<QPushButton*>("FinishBtn")->isVisible(); },
               [&] {
                   EXPECT_TRUE(test::Click(&recover, "DetailBtn"));
                   QCoreApplication::processEvents();
                   test::SaveScreenshot(&recover, "RecoverProcessWnd_LinkInDestination");
                   EXPECT_TRUE(test::Click(&recover, "FinishBtn"));
               },
               [&] { recover.done(kResultFailed); });
    ASSERT_EQ(recover.Run(), kResultFinished);
    EXPECT_EQ(test::LabelText(&recover, "recovered"), "Recovered 2 of 2 files: 1 succeeded, 1 failed");

    // Outside the destination nothing changed, and the links are as planted.
    std::vector<fs::path> outside;
    // Only victim.txt in "elsewhere" shows that no file was created through either link.
    for (const auto& e : fs::directory_iterator(elsewhere)) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<fs::path>{"victim.txt"});
    EXPECT_EQ(test::ReadFileBytes(elsewhere / "victim.txt"), victimBytes);
    // The links themselves are not replaced by files or folders.
    EXPECT_TRUE(fs::is_symlink(out / "photo"));
    EXPECT_TRUE(fs::is_symlink(out / "document" / "Trip notes.txt"));
    EXPECT_TRUE(fs::is_symlink(out / "document" / "Trip notes(1).txt"));
    // The text lands at (2), the first name held by neither link, with the original's content.
    EXPECT_EQ(Sha(out / "document" / "Trip notes(2).txt"), Sha(s_folder->Path() / "media" / "notes.txt"));

    const CRecoveryDetailModel& rows = recover.DetailModel();
    ASSERT_EQ(rows.rowCount(), 2);
    for (int i = 0; i < rows.rowCount(); ++i) {
        const RecoveryDetailRow& row = rows.Row(i);
        SCOPED_TRACE(row.path.toStdString());
        // The picture's row is the one under the linked photo folder; it fails with a reason
        // naming the thing in the way.
        if (row.path.contains("/photo/")) {
            EXPECT_TRUE(row.failed);
            EXPECT_EQ(row.outcome, "Not written: a link or a file is in the way of its folder");
        } else {
            EXPECT_FALSE(row.failed) << row.outcome.toStdString();
            EXPECT_TRUE(row.path.endsWith("document/Trip notes(2).txt"));
        }
    }
}

// Cancel asked by the cancel button or by Escape, declined or confirmed while the worker is paused
// at a progress report.
TEST_F(ProgressWindows, ScanCancelDeclinedGoesOnAndConfirmedKeepsTheResults) {
    // Taken once, before the loop, to compare with the declined run's count.
    const uint64_t fullCount = DirectScanCount();
    // The declined run uses Escape and Enter, the confirmed run the cancel and OK buttons, so both
    // ways of asking and both answers are covered.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        CDiskEntry entry = ImageEntry();
        auto gate = std::make_shared<test::Gate>(2);
        // Captured from the factory so the engine's own scan result can be read after the window
        // has finished.
        test::GatedEngine* gated = nullptr;
        EventSink sink;
        CScanProcessWnd scan(
            nullptr, {&entry}, 0, [&](const CDiskEntry& e, int deep) -> std::unique_ptr<IFileRecoveryParse> {
                auto engine = std::make_unique<test::GatedEngine>(MakeEngineWithFactory(e, deep), gate);
                gated = engine.get();
                return engine;
            });
        scan.SetMainWindow(&sink);
        QString question;
        test::When([&] { return gate->Reached(); },
                   [&] {
                       // The watch for the question box is set before the button or key that opens
                       // it, so it is already waiting when the box appears.
                       test::When([] { return test::OpenMessageBox() != nullptr; },
                                  [&] {
                                      QWidget* box = test::OpenMessageBox();
                                      question = test::LabelText(box, "message");
                                      if (confirm) {
                                          EXPECT_TRUE(test::Click(box, "okbtn"));
                                      } else {
                                          test::SaveScreenshot(box, "ScanProcessWnd_CancelQuestion");
                                          // Enter is the safe answer: the scan goes on.
                                          QTest::keyClick(box, Qt::Key_Return);
                                      }
                                      // The worker is let go only after the answer, so it meets
                                      // the cancel request, or none, at its next step.
                                      gate->Release();
                                  },
                                  [&] { gate->Release(); });
                       if (confirm) {
                           // The confirmed run asks through the button; the declined run asks
                           // through Escape.
                           EXPECT_TRUE(test::Click(&scan, "cancelbtn"));
                       } else {
                           QTest::keyClick(&scan, Qt::Key_Escape);
                       }
                   },
                   [&] { gate->Release(); });
        // Run returns kResultFinished even when the scan was stopped, since the files found so far
        // are kept.
        ASSERT_EQ(scan.Run(), kResultFinished);
        test::DrainEvents();
        EXPECT_EQ(question, "Stop the scan? The files found so far are kept and shown to you.");
        // Either way the main window hears that the scan has ended, and gathers what was found.
        EXPECT_EQ(sink.scanEnded, 1);
        ASSERT_NE(gated, nullptr);
        if (confirm) {
            // The confirmed cancel reaches the engine, which ends its scan with
            // RECOVERY_CANCELLED.
            EXPECT_EQ(gated->LastScanResult(), RECOVERY_CANCELLED);
            EXPECT_TRUE(scan.CancelRequested());
        } else {
            EXPECT_EQ(gated->LastScanResult(), 0);
            // After declining, the scan ran to the end with the full count and 100%.
            EXPECT_EQ(entry.engine->GetItemCount(), fullCount);
            EXPECT_EQ(test::LabelText(&scan, "percent"), "Progress: 100%");
        }
    }
}

// A deep scan whose engine holds an earlier scan of the region asks first: take up an interrupted scan
// or start afresh, show a finished scan's result again or scan again. The quick scan never asks.
TEST_F(ProgressWindows, ADeepScanAsksAboutAnEarlierScanOfTheRegion) {
    const QString interrupted =
        "A scan of this disk was interrupted earlier. Resume it where it stopped, or start a new scan?";
    const QString finished =
        "This disk was scanned to the end before and seems unchanged since. Show the files that scan found, or "
        "scan the disk again? Scan again if the disk has been used since.";
    // Each case sets the depth, what the hooks report about an earlier scan, which button to press
    // and the expected question, captions and number of fresh starts.
    struct Case {
        const char* label;
        int depth;
        EarlierScan earlier;
        const char* answer;  // button of the question; nullptr: no question expected
        // How many times the fresh-start hook must be called: once only when the drop button is
        // pressed.
        int startedAfresh;
        QString question, keepCaption, dropCaption;
    } const cases[] = {
        {"resumed", 1, EarlierScan::kInterrupted, "okbtn", 0, interrupted, "&Resume", "&New Scan"},
        {"started afresh", 1, EarlierScan::kInterrupted, "cancelbtn", 1, interrupted, "&Resume", "&New Scan"},
        {"finished shown again", 1, EarlierScan::kFinished, "okbtn", 0, finished, "&Show Results", "Scan &Again"},
        {"finished scanned again", 1, EarlierScan::kFinished, "cancelbtn", 1, finished, "&Show Results",
         "Scan &Again"},
        {"no earlier scan", 1, EarlierScan::kNone, nullptr, 0, {}, {}, {}},
        {"quick scan", 0, EarlierScan::kInterrupted, nullptr, 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CDiskEntry entry = ImageEntry();
        // Counters bumped by the hooks and read after Run.
        std::atomic_int asked = 0, afresh = 0;
        // A quick engine stands in for the deep one: these hooks decide what it holds.
        CScanProcessWnd scan(nullptr, {&entry}, c.depth,
                             [](const CDiskEntry& e, int) { return MakeEngineWithFactory(e, 0); });
        // The first hook reports what the engine holds; the second is called when the scan starts
        // afresh.
        scan.SetResumeHooks({[&](IFileRecoveryParse&) {
                                 ++asked;
                                 return c.earlier;
                             },
                             [&](IFileRecoveryParse&) { ++afresh; }});
        QString question, keepCaption, dropCaption;
        if (c.answer != nullptr) {
            test::When([] { return test::OpenMessageBox() != nullptr; },
                       [&] {
                           QWidget* box = test::OpenMessageBox();
                           question = test::LabelText(box, "message");
                           keepCaption = box->findChild<QPushButton*>("okbtn")->text();
                           dropCaption = box->findChild<QPushButton*>("cancelbtn")->text();
                           // Screenshots are taken only for the keep answers, one per kind of
                           // question.
                           if (c.startedAfresh == 0) {
                               test::SaveScreenshot(box, c.earlier == EarlierScan::kFinished
                                                             ? "ScanProcessWnd_FinishedScanQuestion"
                                                             : "ScanProcessWnd_ResumeQuestion");
                           }
                           EXPECT_TRUE(test::Click(box, c.answer));
                       },
                       [&] { QApplication::closeAllWindows(); });
        }
        EXPECT_EQ(scan.Run(), kResultFinished);
        // The deep scan consults the first hook exactly once; the quick scan never does, even when
        // it would report an interrupted scan.
        EXPECT_EQ(asked, c.depth == 1 ? 1 : 0);
        EXPECT_EQ(afresh, c.startedAfresh);
        EXPECT_EQ(question, c.question);
        EXPECT_EQ(keepCaption, c.keepCaption);
        EXPECT_EQ(dropCaption, c.dropCaption);
        // Every answer ends with the full item count.
        EXPECT_EQ(entry.engine->GetItemCount(), DirectScanCount());
    }
}

TEST_F(ProgressWindows, RecoveryAndGatheringCancelledCloseWithTwo) {
    CDiskEntry entry = ImageEntry();
    std::vector<FoundFile> found = ScanAndGather(entry);
    // At least the five deleted files are found, so stopping after the first leaves others
    // unwritten.
    ASSERT_GE(found.size(), 5u);

    // Recovery: stopped at its first file's report; no further file is written.
    auto gate = std::make_shared<test::Gate>(1);
    entry.engine = std::make_unique<test::GatedEngine>(std::move(entry.engine), gate);
    // The found files still point at the engine now held inside the wrapper, so they are pointed
    // at the wrapper to make the recovery pass through the gate.
    for (FoundFile& f : found) f.engine = entry.engine.get();
    const fs::path out = s_folder->Path() / "stopped";
    CRecoverProcessWnd recover(nullptr, QString::fromStdString(out.string()), found);
    test::When(
        [&] { return gate->Reached(); },
        [&] {
            test::When(
                [] { return test::OpenMessageBox() != nullptr; },
                [&] {
                    EXPECT_EQ(
                        test::LabelText(test::OpenMessageBox(), "message"),
                        "Stop the recovery? The files already recovered stay in the destination folder.");
                    EXPECT_TRUE(test::Click(test::OpenMessageBox(), "okbtn"));
                    gate->Release();
                },
                [&] { gate->Release(); });
            // Cancel is clicked while the worker is held; the question is answered by the watch
            // set up above, which then releases the gate.
            EXPECT_TRUE(test::Click(&recover, "CancelBtn"));
        },
        [&] { gate->Release(); });
    // A confirmed cancel makes Run return kResultCancelled.
    EXPECT_EQ(recover.Run(), kResultCancelled);
    size_t written = 0;
    // The destination may not exist at all when nothing was written.
    if (fs::exists(out)) {
        for (const auto& file : fs::recursive_directory_iterator(out))
            written += file.is_regular_file() ? 1u : 0u;
    }
    // At most the one file whose report held the gate is written.
    EXPECT_LE(written, 1u);

    // Gathering: stopped at its first report; the main window still hears of the end.
    std::vector<FoundFile> gathered;
    auto searchGate = std::make_shared<test::Gate>(1);
    entry.engine = std::make_unique<test::GatedEngine>(std::move(entry.engine), searchGate);
    EventSink sink;
    CSearchProcessWnd search(nullptr, {&entry}, kPattern, gathered);
    search.SetMainWindow(&sink);
    test::When([&] { return searchGate->Reached(); },
               [&] {
                   test::When([] { return test::OpenMessageBox() != nullptr; },
                              [&] {
                                  EXPECT_TRUE(test::Click(test::OpenMessageBox(), "okbtn"));
                                  searchGate->Release();
                              },
                              [&] { searchGate->Release(); });
                   // Escape asks the same question as the cancel button in the search window.
                   QTest::keyClick(&search, Qt::Key_Escape);
               },
               [&] { searchGate->Release(); });
    EXPECT_EQ(search.Run(), kResultCancelled);
    test::DrainEvents();
    EXPECT_EQ(sink.searchEnded, 1);
    // A cancelled gathering hands back no files, though the main window still hears the end.
    EXPECT_TRUE(gathered.empty());
}

TEST_F(ProgressWindows, FailuresCloseWithThreeOrOneAndPostNothing) {
    // No engine for the entry: the scan window fails.
    CDiskEntry missing = ImageEntry(s_folder->Path() / "no such card.img");
    EventSink sink;
    CScanProcessWnd scan(nullptr, {&missing}, 0);
    scan.SetMainWindow(&sink);
    // Failure comes from Run's return code.
    EXPECT_EQ(scan.Run(), kResultFailed);
    // An entry without an engine: the search window closes at once.
    std::vector<FoundFile> gathered;
    CSearchProcessWnd search(nullptr, {&missing}, kPattern, gathered);
    search.SetMainWindow(&sink);
    // With no engine on the entry, the search window finishes at once instead of failing.
    EXPECT_EQ(search.Run(), kResultFinished);
    test::DrainEvents();
    // Neither window posts an end event on these paths.
    EXPECT_EQ(sink.scanEnded, 0);
    EXPECT_EQ(sink.searchEnded, 0);
    EXPECT_TRUE(gathered.empty());
}

TEST_F(ProgressWindows, ImageWindowCopiesTheDiskByteForByte) {
    // The disk list in the environment holds only the card image, and the record asks for disk
    // number 0.
    test::ScopedEnv disks("QUILLMOOR_DISKS", s_card.image.string());
    PartitionRecord wholeDisk;
    wholeDisk.diskNumber = 0;
    struct Case {
        const char* label;
        fs::path destination;
        int result;
    } const cases[] = {
        {"whole disk", s_folder->Path() / "copy.img", kResultFinished},
        {"missing folder", s_folder->Path() / "no such folder" / "copy.img", kResultFailed},
        {"onto the source itself", s_card.image, kResultFailed},
    };
    const std::string sourceHash = Sha(s_card.image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Passing true asks for the whole disk rather than the partition's sectors.
        CCreateImageProcessWnd window(nullptr, wholeDisk, true,
                                      QString::fromStdString(c.destination.string()));
        // The writer's own result is printed when the code does not match.
        EXPECT_EQ(window.Run(), c.result) << window.WriterResult();
        if (c.result == kResultFinished) {
            EXPECT_EQ(Sha(c.destination), sourceHash);
            EXPECT_EQ(test::LabelText(&window, "percent"), "Progress: 100%");
        }
    }
    EXPECT_EQ(Sha(s_card.image), sourceHash);
}

// A large source (a sparse file) so the copy is surely under way when the user asks to stop.
TEST_F(ProgressWindows, ImageCancelDeclinedGoesOnOrConfirmedStops) {
    const fs::path big = s_folder->Path() / "big disk.img";
    {
        // An empty file grown to 2 GiB (2 << 30 = 2147483648 bytes) without writing its contents.
        std::ofstream(big, std::ios::binary).close();
        fs::resize_file(big, 2ull << 30);
    }
    test::ScopedEnv disks("QUILLMOOR_DISKS", big.string());
    PartitionRecord partition;
    partition.diskNumber = 0;
    // The partition starts at sector 2048 and spans 128 * 2048 sectors, 128 MiB, the size checked
    // after a declined cancel.
    partition.firstSector = 2048;
    partition.sectorCount = 128 * 2048;  // 128 MiB: declining lets it finish in a moment
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        const fs::path copy = s_folder->Path() / (confirm ? "stopped.img" : "finished.img");
        // confirm also picks whole disk over partition: the confirmed run asks for all 2 GiB, so
        // stopping surely leaves it short, while the declined run copies only 128 MiB.
        CCreateImageProcessWnd window(nullptr, partition, confirm, QString::fromStdString(copy.string()));
        // Asked at once: the question holds the writer at its first report, long before 128 MiB are copied.
        test::When([&] { return window.isVisible(); },
                   [&] {
                       test::When([] { return test::OpenMessageBox() != nullptr; },
                                  [&] {
                                      QWidget* box = test::OpenMessageBox();
                                      // Only the first 30 characters of the question are compared.
                                      EXPECT_EQ(test::LabelText(box, "message").left(30),
                                                "Stop saving the disk image? Th");
                                      // The confirmed run stops the copy; the declined run answers
                                      // with the box's cancel button, and the copy goes on.
                                      EXPECT_TRUE(test::Click(box, confirm ? "okbtn" : "cancelbtn"));
                                  });
                       // Clicking the window's cancel button is what opens the question.
                       EXPECT_TRUE(test::Click(&window, "cancelbtn"));
                   },
                   [&] { window.done(kResultFailed); });
        const int result = window.Run();
        if (confirm) {
            // The whole disk (2 GiB) was asked for; what was written stops short of it.
            EXPECT_EQ(result, kResultCancelled);
            EXPECT_EQ(window.WriterResult(), RECOVERY_CANCELLED);
            EXPECT_LT(fs::file_size(copy), fs::file_size(big));
        } else {
            EXPECT_EQ(result, kResultFinished);
            EXPECT_EQ(fs::file_size(copy), 128ull << 20);
        }
        // Each copy is removed so the two runs do not add up on disk.
        fs::remove(copy);
    }
}

// What the scan and image windows show for the reports the engines and the image writer make.
TEST(ProgressDisplay, PercentTimeAndCountTexts) {
    struct ScanCase {
        // The shown percent is percent * weight / 100 with integer division: 110 * 90 = 9900 gives
        // 99, 50 * 9 gives 4, and 30 * 95 gives 28.
        int percent, weight, seconds;
        uint64_t done, total, found;
        int shown;
        const char* time;
        const char* sectors;  // nullptr: hidden
        const char* files;
    } const scanCases[] = {
        {110, 90, 30, 0, 0, 0, 99, "Time left: 30 Sec", nullptr, nullptr},
        {50, 9, 100, 0, 0, 0, 4, "Estimating the time left…", nullptr, nullptr},
        {30, 95, -1, 0, 0, 0, 28, "Estimating the time left…", nullptr, nullptr},
        {100, 100, -1, 0, 0, 0, 100, "", nullptr, nullptr},
        {50, 100, 3725, 0, 0, 0, 50, "Time left: 1 Hour 2 Min", nullptr, nullptr},
        {40, 90, 75, 1024, 81920, 17, 36, "Time left: 1 Min 15 Sec", "Sectors scanned: 1024 / 81920",
         "Files found: 17"},
    };
    // A window with no entries, used only to show what the callback reports.
    CScanProcessWnd scan(nullptr, {}, 0);
    for (const ScanCase& c : scanCases) {
        SCOPED_TRACE(testing::Message() << c.percent << "% weight " << c.weight << " seconds " << c.seconds);
        // The callback is static and takes the window as its context; 0 is returned in every case.
        EXPECT_EQ(
            CScanProcessWnd::ScanCallback(&scan, c.percent, c.weight, c.seconds, c.done, c.total, c.found),
            0);
        QCoreApplication::processEvents();
        EXPECT_EQ(scan.findChild<QProgressBar*>("progress")->value(), c.shown);
        EXPECT_EQ(test::LabelText(&scan, "percent"), QStringLiteral("Progress: %1%").arg(c.shown));
        // Times: 3725 seconds, 1 h 2 min 5 s, shows only hours and minutes; -1 seconds and the
        // weight-9 case show the estimating text; 100% shows nothing.
        EXPECT_EQ(test::LabelText(&scan, "time"), QString::fromUtf8(c.time));
        // The sectors and files labels stay hidden unless a total of sectors is reported, as in
        // the last case only.
        EXPECT_EQ(scan.findChild<QLabel*>("sectors")->isVisibleTo(&scan), c.sectors != nullptr);
        EXPECT_EQ(scan.findChild<QLabel*>("totalfile")->isVisibleTo(&scan), c.files != nullptr);
        if (c.sectors != nullptr) {
            EXPECT_EQ(test::LabelText(&scan, "sectors"), c.sectors);
            EXPECT_EQ(test::LabelText(&scan, "totalfile"), c.files);
        }
    }

    PartitionRecord source;
    CCreateImageProcessWnd image(nullptr, source, false,
                                 QStringLiteral("/media/backup/Card of the holidays.img"));
    EXPECT_EQ(test::LabelText(&image, "stage"),
              "Saving the disk image to /media/backup/Card of the holidays.img");
    // Tuples of percent, sectors done, sectors total, seconds left and expected time: 3281250 of
    // 7812500 sectors is 42%, and 65 seconds shows as 1 Min 5 Sec.
    const std::tuple<int, uint64_t, uint64_t, int, const char*> imageCases[] = {
        {0, 0, 7812500, -1, "Estimating the time left…"},
        {42, 3281250, 7812500, 65, "Time left: 1 Min 5 Sec"},
    };
    for (const auto& [percent, done, total, seconds, time] : imageCases) {
        EXPECT_EQ(CCreateImageProcessWnd::ImageCallback(&image, percent, done, total, seconds), 0);
        QCoreApplication::processEvents();
        // The image window shows the percent it is given, without any weighting.
        EXPECT_EQ(test::LabelText(&image, "percent"), QStringLiteral("Progress: %1%").arg(percent));
        EXPECT_EQ(test::LabelText(&image, "time"), QString::fromUtf8(time));
        EXPECT_EQ(test::LabelText(&image, "sectors"),
                  QStringLiteral("Sectors copied: %1 / %2").arg(done).arg(total));
    }
    // Sized to its content after the label updates so the screenshot holds the full texts.
    image.adjustSize();
    test::SaveScreenshot(&image, "CreateImageProcessWnd");
}

// Closing a window while its worker is inside a progress report: the window waits for its worker,
// which sees the cancel and ends before the window is gone.
TEST_F(ProgressWindows, AWindowNeverOutlivesItsWorker) {
    CDiskEntry entry = ImageEntry();
    auto gate = std::make_shared<test::Gate>(2);
    test::GatedEngine* gated = nullptr;
    // Held by unique_ptr so the window can be destroyed while its worker is still held at the
    // gate.
    auto scan = std::make_unique<CScanProcessWnd>(
        nullptr, std::vector<CDiskEntry*>{&entry}, 0,
        [&](const CDiskEntry& e, int deep) -> std::unique_ptr<IFileRecoveryParse> {
            auto engine = std::make_unique<test::GatedEngine>(MakeEngineWithFactory(e, deep), gate);
            gated = engine.get();
            return engine;
        });
    // Showing the window starts its worker; the wait below relies on that.
    scan->show();
    // Waits up to 60000 ms for the worker to reach the gate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->Reached(); }, 60000));
    // The gate is released from another thread 200 ms later, while the main thread is inside the
    // destructor; without it the destructor would wait on a worker that never moves.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate->Release();
    });
    // Destroying the window has to cancel and wait for the worker before its memory is gone.
    scan.reset();
    releaser.join();
    ASSERT_NE(gated, nullptr);
    // The worker saw the cancel sent by the closing window and ended its scan as cancelled.
    EXPECT_EQ(gated->LastScanResult(), RECOVERY_CANCELLED);
}

}  // namespace
}  // namespace qm::app
