/*
 * Builds the skinned message box. A type index picks a row of kKinds, which gives the skin file,
 * the default title's message id and the icon; a type out of range falls back to the first row.
 * The constructor loads the skin and applies captions from the language store. It then fills the
 * title, message and icon labels it finds by object name, sets the button captions and the default
 * button, and sends the skin's click notifications to done. Show runs the box modally and turns
 * every result other than the confirming answer into the cancel answer.
 */
#include "app/message_box.h"

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/language_store.h"
#include "app/skin.h"

namespace qm::app {

namespace {

// One kind of box. The rows of kKinds follow the order of MessageBoxType, so a type value indexes
// its row directly.
struct BoxKind {
    const char* skin;
    const char* titleKey;
    const char* icon;
};

constexpr BoxKind kKinds[] = {
    {"MessageBox_Error", "MSG0401", ":/icons/box_error.svg"},
    {"MessageBox_Confirm", "MSG0402", ":/icons/box_confirm.svg"},
    {"MessageBox_Information", "MSG0403", ":/icons/box_information.svg"},
    {"MessageBox_Question", "MSG0404", ":/icons/box_question.svg"},
    {"MessageBox_Warning", "MSG0405", ":/icons/box_warning.svg"},
};

// Any type outside 0..4 maps to row 0, so 7 or -1 gets the error skin, title and icon. The bound 5
// is the number of rows in kKinds.
const BoxKind& KindOf(int type) {
    return kKinds[type >= 0 && type < 5 ? type : 0];
}

}  // namespace

QString CMessageBox::SkinOf(int type) {
    return QString::fromLatin1(KindOf(type).skin) + QStringLiteral(".xml");
}

QString CMessageBox::DefaultTitleKeyOf(int type) {
    return QString::fromLatin1(KindOf(type).titleKey);
}

CMessageBox::CMessageBox(QWidget* parent, int type, const QString& title, const QString& text, int width,
                         int height, const QString& okText, const QString& cancelText, bool cancelIsDefault)
    : QDialog(parent) {
    const BoxKind& kind = KindOf(type);
    // The dialog is named after its kind's skin, for example MessageBox_Warning for type 4.
    setObjectName(QString::fromLatin1(kind.skin));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // When the skin does not load, the controls are looked up on the dialog itself, so each
    // findChild below finds nothing and that step is skipped.
    QWidget* skin = LoadSkin(QStringLiteral("xml/") + SkinOf(type), this);
    if (skin != nullptr) layout->addWidget(skin);
    QWidget* root = skin != nullptr ? skin : this;

    CLanguageStore& store = CLanguageStore::Get();
    TextSection messages = store.Section(QString::fromLatin1(kMessagesSection));
    ApplyCaptions(this, root, store.Section(QStringLiteral("MessageBox")));

    // A non-empty title from the caller wins; otherwise the kind's title id is looked up in the
    // messages section.
    const QString shownTitle =
        title.isEmpty() ? CLanguageStore::Text(messages, QString::fromLatin1(kind.titleKey)) : title;
    setWindowTitle(shownTitle);
    if (auto* titleLabel = root->findChild<QLabel*>(QStringLiteral("title"))) titleLabel->setText(shownTitle);
    if (auto* message = root->findChild<QLabel*>(QStringLiteral("message"))) message->setText(text);
    if (auto* icon = root->findChild<QLabel*>(QStringLiteral("icon"))) {
        // The icon is three text lines high, so it grows with the system font. A 17-pixel line
        // height gives a 51-pixel square, rendered at the screen's pixel ratio.
        const int side = fontMetrics().height() * 3;
        icon->setPixmap(QIcon(QString::fromLatin1(kind.icon)).pixmap(QSize(side, side), devicePixelRatioF()));
        icon->setFixedSize(side, side);
    }
    auto* cancel = root->findChild<QPushButton*>(QStringLiteral("cancelbtn"));
    if (cancel != nullptr && !cancelText.isEmpty()) cancel->setText(cancelText);
    if (auto* ok = root->findChild<QPushButton*>(QStringLiteral("okbtn"))) {
        if (!okText.isEmpty()) ok->setText(okText);
        ok->setDefault(true);
        ok->setFocus();
        // OK is the default, focused button unless the caller asked for cancel, and the swap
        // happens only when the skin has both buttons.
        if (cancelIsDefault && cancel != nullptr) {
            ok->setDefault(false);
            cancel->setDefault(true);
            cancel->setFocus();
        }
    }

    // The adapter is parented to the skin root, so it lives as long as the box. Only clicks
    // matter, and the close button answers as cancel.
    new CNotifyAdapter(root, [this](const QString& sender, const QString& event) {
        if (event != QStringLiteral("click")) return;
        if (sender == QStringLiteral("okbtn")) done(kAnswerConfirm);
        if (sender == QStringLiteral("cancelbtn") || sender == QStringLiteral("closebtn"))
            done(kAnswerCancel);
    });

    // The sizes callers give are the smallest the box takes; longer texts and larger fonts grow it.
    setMinimumWidth(width);
    // At a large system font the wrapped text needs more height than the caller's size gives.
    int needed = height;
    // The height is measured at the minimum width, where the text wraps the most, and the caller's
    // height stays the floor.
    if (layout->hasHeightForWidth()) needed = std::max(needed, layout->totalHeightForWidth(width));
    resize(width, needed);
}

int CMessageBox::Show(QWidget* parent, int type, const QString& title, const QString& text, int width,
                      int height, const QString& okText, const QString& cancelText, bool cancelIsDefault) {
    CMessageBox box(parent, type, title, text, width, height, okText, cancelText, cancelIsDefault);
    const int answer = box.exec();
    // Escape and the window's close button make exec return 0, which is mapped to the cancel
    // answer here, as is any value other than the confirming one.
    return answer == kAnswerConfirm ? kAnswerConfirm : kAnswerCancel;
}

}  // namespace qm::app
