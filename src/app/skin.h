// Window skins: Qt Designer forms kept in the program's resources under their skin names
// ("xml/ScanProcessWnd.xml"), loaded at run time, their controls found by name.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "app/ini_file.h"

class QWidget;

namespace qm::app {

// Registers the skins and icons compiled into the program; call once before the first window.
void InitResources();

// Builds the skin as a child of `parent`; null when the resource is missing or malformed.
QWidget* LoadSkin(const QString& skinName, QWidget* parent);

// Sets the text of every control that the section names (labels, buttons, group boxes); the key
// "title" sets the window title of `window`.
void ApplyCaptions(QWidget* window, QWidget* skin, const TextSection& captions);

// Delivers a skin's button clicks as notifications named like the toolkit's ("click"), carrying the
// sender's object name, so a window's event table reads as one function of (sender, event).
class CNotifyAdapter : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QString& sender, const QString& event)>;
    CNotifyAdapter(QWidget* skin, Handler handler);

private:
    Handler m_handler;
};

}  // namespace qm::app
