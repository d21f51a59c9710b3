// The message box of every window: refusals, questions and confirmations, in five kinds.
#pragma once

#include <QDialog>
#include <QString>

namespace qm::app {

enum MessageBoxType {
    kBoxError = 0,
    kBoxConfirm = 1,
    kBoxInformation = 2,
    kBoxQuestion = 3,
    kBoxWarning = 4
};

// The answers Show gives.
inline constexpr int kAnswerConfirm = 1;
inline constexpr int kAnswerCancel = 2;

class CMessageBox : public QDialog {
    Q_OBJECT
public:
    // An unknown type is shown as an error. An empty title takes the type's default title.
    // Non-empty `okText` and `cancelText` replace the buttons' usual captions, so that a question can
    // name its answers ("Stop" and "Continue" rather than "OK" and "Cancel"). `cancelIsDefault` puts
    // Enter on the cancel button, for a question whose confirming answer throws work away.
    CMessageBox(QWidget* parent, int type, const QString& title, const QString& text, int width, int height,
                const QString& okText = {}, const QString& cancelText = {}, bool cancelIsDefault = false);

    // Shows the box modally over `parent`: 1 when the confirming button was pressed, 2 for the cancel
    // button, Escape or the window's close button.
    static int Show(QWidget* parent, int type, const QString& title, const QString& text, int width,
                    int height, const QString& okText = {}, const QString& cancelText = {},
                    bool cancelIsDefault = false);

    // The skin file and the default title's message id of a type.
    static QString SkinOf(int type);
    static QString DefaultTitleKeyOf(int type);
};

}  // namespace qm::app
