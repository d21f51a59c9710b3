// The message box as a person meets it: its kind's title and buttons, the answer of each button
// and of the keyboard, and the text that grows the box rather than being cut.
#include "app/message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/language_store.h"
#include "app_test_support.h"

namespace qm::app {
namespace {

// Each row gives a kind, the object name that selects its skin, the title shown when the caller
// passes none, and whether a Cancel button is visible.
struct BoxCase {
    int type;
    const char* skin;
    const char* defaultTitle;
    bool hasCancel;
};

TEST(MessageBox, EachKindHasItsSkinDefaultTitleAndButtons) {
    // Kinds 7 and -1 are outside the known ones and are expected to get the error box's skin,
    // title and buttons.
    const BoxCase cases[] = {
        {kBoxError, "MessageBox_Error", "Error", false},
        {kBoxConfirm, "MessageBox_Confirm", "Please Confirm", true},
        {kBoxInformation, "MessageBox_Information", "Information", false},
        {kBoxQuestion, "MessageBox_Question", "Question", true},
        {kBoxWarning, "MessageBox_Warning", "Warning", true},
        {7, "MessageBox_Error", "Error", false},
        {-1, "MessageBox_Error", "Error", false},
    };
    const QString text = QStringLiteral(
        "Quillmoor cannot read this disk. Check that it is still connected and that you may read it, then "
        "try again.");
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.type);
        // An empty title asks for the kind's default title. The 350 by 150 size is the caller's,
        // and the box may grow past it but not shrink below 350 wide.
        CMessageBox box(nullptr, c.type, QString(), text, 350, 150);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.objectName(), c.skin);
        EXPECT_EQ(box.windowTitle(), c.defaultTitle);
        EXPECT_EQ(test::LabelText(&box, "title"), c.defaultTitle);
        EXPECT_EQ(test::LabelText(&box, "message"), text);
        auto* ok = box.findChild<QPushButton*>("okbtn");
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), "OK");
        EXPECT_TRUE(ok->isDefault());
        auto* cancel = box.findChild<QPushButton*>("cancelbtn");
        EXPECT_EQ(cancel != nullptr && cancel->isVisible(), c.hasCancel);
        // The whole text is readable: the message label gets the height its wrapped lines need.
        auto* message = box.findChild<QLabel*>("message");
        // heightForWidth at the label's current width is the height its wrapped lines need, so a
        // smaller height would cut the text.
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        EXPECT_GE(box.width(), 350);
        // Screenshots are named by object name, so kinds 7 and -1 would overwrite the error box's
        // picture; only kinds 0 to 4 are saved.
        if (c.type >= 0 && c.type <= 4) test::SaveScreenshot(&box, box.objectName());
    }

    // A large system font wraps the text into more lines than the caller's height holds: the box grows.
    const QFont usual = QApplication::font();
    QFont large = usual;
    large.setPointSizeF(usual.pointSizeF() * 1.6);
    QApplication::setFont(large);
    {
        CMessageBox box(nullptr, kBoxError, QString(), text, 350, 150);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        auto* message = box.findChild<QLabel*>("message");
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        test::SaveScreenshot(&box, "MessageBox_Error_LargeFont");
    }
    QApplication::setFont(usual);

    // A title given by the caller replaces the default in both the window title and the title
    // label.
    CMessageBox titled(nullptr, kBoxWarning, QStringLiteral("Stop the scan?"), text, 350, 160);
    EXPECT_EQ(titled.windowTitle(), "Stop the scan?");
    EXPECT_EQ(test::LabelText(&titled, "title"), "Stop the scan?");
}

TEST(MessageBox, AnswersOfButtonsAndKeys) {
    struct Answer {
        const char* label;
        std::function<void(QWidget*)> act;
        int expected;
    } const answers[] = {
        {"OK button", [](QWidget* box) { test::Click(box, "okbtn"); }, kAnswerConfirm},
        {"Cancel button", [](QWidget* box) { test::Click(box, "cancelbtn"); }, kAnswerCancel},
        {"Enter", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Return); }, kAnswerConfirm},
        {"Escape", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); }, kAnswerCancel},
        {"window closed", [](QWidget* box) { box->close(); }, kAnswerCancel},
    };
    // When watches for the box that Show opens and acts on it while Show's modal loop runs. The
    // third callback closes all windows.
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.label);
        test::When([] { return test::OpenMessageBox() != nullptr; }, [&] { a.act(test::OpenMessageBox()); },
                   [] { QApplication::closeAllWindows(); });
        // Enter confirms because OK is the default button, while Escape and closing the window
        // both count as Cancel.
        EXPECT_EQ(CMessageBox::Show(nullptr, kBoxQuestion, QString(), QStringLiteral("Continue?"), 300, 150),
                  a.expected);
    }
}

}  // namespace
}  // namespace qm::app
