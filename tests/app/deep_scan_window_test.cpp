// The desktop's deep scan over an earlier scan of the same card, from the main window: an interrupted
// scan is taken up or started afresh as the user answers, a finished one is shown again, and either
// way the found files are those of one uninterrupted scan. And a deep scan waits, visibly, while
// another deep scan of this user (another window or the command line) holds the lock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <set>

#include "app/main_wnd.h"
#include "app/scan_process_wnd.h"
#include "app_test_support.h"
#include "fat_image.h"
#include "model/deep_scan_lock.h"
#include "model/scan_log_registry.h"
#include "platform/text.h"
#include "scan/professional_recovery.h"
#include "scan/sweep_state.h"
#include "support/test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

const QString kInterruptedQuestion =
    "A scan of this disk was interrupted earlier. Resume it where it stopped, or start a new scan?";
const QString kFinishedQuestion =
    "This disk was scanned to the end before and seems unchanged since. Show the files that scan found, or scan "
    "the disk again? Scan again if the disk has been used since.";

// What a found file is known by when two scans are compared.
using FoundSet = std::multiset<std::string>;

std::string Key(const FoundItem& item) {
    return std::string(item.Name()) + "|" + std::to_string(item.size) + "|" + std::to_string(item.origin);
}

CDiskEntry ImageEntry(const fs::path& path) {
    CDiskEntry entry;
    entry.isImage = true;
    entry.imagePath = Utf8ToUtf16(path.string());
    entry.record.tag = 1;
    return entry;
}

// The checkpoint the registry keeps for an image, if any.
std::optional<DeepScanCheckpoint> CheckpointOf(const fs::path& image) {
    DeepScanCheckpoint checkpoint{};
    if (!GetScanLogRegistry().FindCheckpointForImage(Utf8ToUtf16(image.string()), checkpoint)) return std::nullopt;
    return checkpoint;
}

int StopHalfwayThroughTheSweep(void*, int percent, int weight, int, uint64_t, uint64_t, uint64_t) {
    return weight == kSweepWeight && percent >= kSweepPercentBase + 50 ? RECOVERY_CANCELLED : 0;
}

class DeepScanWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = std::make_unique<test::TempDir>();
        s_dataHome = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (s_folder->Path() / "data").string());
        s_card = s_folder->Path() / "card.img";
        s_skip = Build(s_card);
    }
    static void TearDownTestSuite() {
        s_dataHome.reset();
        s_folder.reset();
    }
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    }

    // A 40 MB FAT32 card with deleted photos, a picture and a text in two folders, and two photos that
// only carving finds.
    static std::string Build(const fs::path& card) {
        if (!test::HaveFatTools()) return "mkfs.fat or mtools is missing";
        const fs::path media = s_folder->Path() / "media";
        fs::create_directories(media);
        for (int i = 0; i < 4; ++i) {
            if (!test::MakeJpeg(media / ("p" + std::to_string(i) + ".jpg"), 320 + 40 * i, 240, 20 + i))
                return "ImageMagick is missing";
        }
        if (!test::MakePng(media / "map.png", 160, 120)) return "ImageMagick is missing";
        test::MakeText(media / "notes.txt", 9000, 3);
        test::FatImage image(card);
        bool ok = image.Format(32, 40 * 1024, 1) && image.MakeDir("DCIM") && image.MakeDir("Trip");
        const std::pair<const char*, const char*> copies[] = {
            {"p0.jpg", "DCIM/IMG_0001.jpg"}, {"p1.jpg", "DCIM/IMG_0002.jpg"}, {"p2.jpg", "Trip/Beach.jpg"},
            {"p3.jpg", "Trip/Kept.jpg"},     {"map.png", "Trip/Map.png"},     {"notes.txt", "Notes.txt"},
        };
        for (const auto& [host, target] : copies) ok = ok && image.Copy(media / host, target);
        for (const auto& [host, target] : copies) {
            if (std::string(host) != "p3.jpg") ok = ok && image.Delete(target);
        }
        if (!ok) return "the FAT tools failed";
        // Two photos that no folder names any more, in free space before and after the point where the
        // interrupted scans stop: only the sweep finds them.
        for (const auto& [seed, offset] : {std::pair{40, 12u << 20}, std::pair{41, 30u << 20}}) {
            const fs::path loose = media / ("loose" + std::to_string(seed) + ".jpg");
            if (!test::MakeJpeg(loose, 300, 200, seed)) return "ImageMagick is missing";
            image.Patch(offset, test::ReadFileBytes(loose));
        }
        return std::string();
    }

    // A copy of the card under a name of its own, so that each case has its own region and checkpoint.
    static fs::path CardCopy(const std::string& name) {
        const fs::path copy = s_folder->Path() / name;
        fs::copy_file(s_card, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    // One uninterrupted deep scan, gathered with the pattern the main window uses.
    static FoundSet UninterruptedScan(const fs::path& image, const std::u16string& pattern) {
        CDiskEntry entry = ImageEntry(image);
        auto engine = MakeEngineWithFactory(entry, 1);
        std::vector<FoundItem> found;
        EXPECT_TRUE(engine && engine->Scan(nullptr) == 0 && engine->Search(pattern.c_str(), found) == 0);
        FoundSet keys;
        for (const FoundItem& item : found) keys.insert(Key(item));
        return keys;
    }

    // A deep scan stopped halfway through its sweep: it leaves the checkpoint of an interrupted scan.
    static fs::path InterruptedScan(const fs::path& image) {
        {
            CDiskEntry entry = ImageEntry(image);
            auto engine = MakeEngineWithFactory(entry, 1);
            EXPECT_TRUE(engine);
            if (!engine) return {};
            engine->SetCallbacks(&StopHalfwayThroughTheSweep, nullptr, nullptr, 100);
            EXPECT_EQ(engine->Scan(nullptr), RECOVERY_CANCELLED);
        }
        const auto checkpoint = CheckpointOf(image);
        EXPECT_TRUE(checkpoint.has_value());
        if (!checkpoint) return {};
        EXPECT_FALSE(DeepCheckpointComplete(*checkpoint));
        return CheckpointFolderPath(*checkpoint);
    }

    static inline std::unique_ptr<test::TempDir> s_folder;
    static inline std::unique_ptr<test::ScopedEnv> s_dataHome;
    static inline fs::path s_card;
    static inline std::string s_skip;
};

// Scans an image from the main window as a user does, answering the question about an earlier scan
// with `answer` ("okbtn", "cancelbtn"); `question` receives its text, empty when none was asked.
FoundSet ScanFromTheMainWindow(const fs::path& image, const char* answer, QString& question,
                               const QString& screenshot = {}) {
    CMainWnd window;
    PlaceCentred(&window);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(test::Click(&window, "BtnRecoverMode"));
    EXPECT_TRUE(window.AddImageFile(QString::fromStdString(image.string())));
    question.clear();
    // Watches for the question while the scan runs; it goes with this function.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* box = test::OpenMessageBox();
        if (box == nullptr || !question.isEmpty()) return;
        question = test::LabelText(box, "message");
        if (!screenshot.isEmpty()) test::SaveScreenshot(box, screenshot);
        EXPECT_TRUE(test::Click(box, answer));
    });
    watcher.start(10);
    EXPECT_TRUE(test::Click(&window, "BtnScan"));
    QElapsedTimer clock;
    clock.start();
    while (window.CurrentPage() != CMainWnd::kPageRecover && clock.elapsed() < 120000) QTest::qWait(10);
    EXPECT_EQ(window.CurrentPage(), CMainWnd::kPageRecover);
    FoundSet keys;
    for (const FoundFile& file : window.Results()) keys.insert(Key(file.item));
    return keys;
}

TEST_F(DeepScanWindow, AnEarlierScanIsTakenUpOrDoneAgainWithTheSameFiles) {
    std::u16string pattern;
    {
        CMainWnd window;
        pattern = window.SearchPattern().toStdU16String();
    }
    const FoundSet reference = UninterruptedScan(CardCopy("reference.img"), pattern);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(std::count_if(reference.begin(), reference.end(),
                            [](const std::string& key) { return key.ends_with("|4"); }),
              2)
        << testing::PrintToString(reference);
    // Every deleted photo is among them (a deleted short name loses its first letter).
    for (const char* name : {"mg_0001.jpg", "mg_0002.jpg", "Beach.jpg"}) {
        EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [&](const std::string& key) {
            return key.find(name) != std::string::npos;
        })) << name << " in " << testing::PrintToString(reference);
    }

    struct Case {
        const char* label;
        const char* answer;
        bool sameFolder;  // the earlier scan's folder is the one the result lies in
        const char* screenshot;
    } const cases[] = {
        {"resumed", "okbtn", true, "MainWnd_ResumeQuestion"},
        {"started afresh", "cancelbtn", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path image = CardCopy(std::string("card-") + c.answer + ".img");
        const fs::path interrupted = InterruptedScan(image);
        ASSERT_FALSE(interrupted.empty());
        QString question;
        const FoundSet found = ScanFromTheMainWindow(image, c.answer, question, c.screenshot);
        EXPECT_EQ(question, kInterruptedQuestion);
        EXPECT_EQ(found, reference);
        const auto after = CheckpointOf(image);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(DeepCheckpointComplete(*after));
        EXPECT_EQ(CheckpointFolderPath(*after) == interrupted, c.sameFolder);
        // Starting afresh drops the interrupted scan's folder with its logs.
        EXPECT_EQ(fs::exists(interrupted), c.sameFolder);

        if (c.sameFolder) {
            // Scanned to its end now: the next scan offers its result again, which is the same.
            const FoundSet again = ScanFromTheMainWindow(image, "okbtn", question, "MainWnd_FinishedScanQuestion");
            EXPECT_EQ(question, kFinishedQuestion);
            EXPECT_EQ(again, reference);
            const auto kept = CheckpointOf(image);
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(CheckpointFolderPath(*kept), interrupted);
        }
    }

    // A card scanned for the first time asks nothing.
    QString question;
    EXPECT_EQ(ScanFromTheMainWindow(CardCopy("card-new.img"), "okbtn", question), reference);
    EXPECT_EQ(question, "");
}

// While another deep scan holds the lock, the window says that it waits; it starts when the lock is
// free, or ends without scanning when the user stops it.
TEST_F(DeepScanWindow, ADeepScanWaitsVisiblyForAnotherOne) {
    const QString waiting = "Waiting for another scan to end (in another Quillmoor window or on the command line)…";
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while waiting" : "started when free");
        DeepScanLock other;
        ASSERT_EQ(other.Take({}, {}), 0);
        CDiskEntry entry = ImageEntry(CardCopy("card-waiting.img"));
        CScanProcessWnd scan(nullptr, {&entry}, 1);
        scan.SetResumeHooks(DeepScanResumeHooks());
        QString stageWhileWaiting;
        test::When([&] { return test::LabelText(&scan, "stage") == waiting; },
                   [&] {
                       stageWhileWaiting = test::LabelText(&scan, "stage");
                       EXPECT_EQ(test::LabelText(&scan, "time"), "");
                       if (!stop) {
                           test::SaveScreenshot(&scan, "ScanProcessWnd_Waiting");
                           other.Release();
                           return;
                       }
                       test::When([] { return test::OpenMessageBox() != nullptr; },
                                  [] { EXPECT_TRUE(test::Click(test::OpenMessageBox(), "okbtn")); });
                       EXPECT_TRUE(test::Click(&scan, "cancelbtn"));
                   },
                   [&] { other.Release(); });
        EXPECT_EQ(scan.Run(), kResultFinished);
        EXPECT_EQ(stageWhileWaiting, waiting);
        if (stop) {
            EXPECT_FALSE(entry.engine);
        } else {
            ASSERT_TRUE(entry.engine);
            EXPECT_GT(entry.engine->GetItemCount(), 0u);
        }
    }
}

}  // namespace
}  // namespace qm::app
