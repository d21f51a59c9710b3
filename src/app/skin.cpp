/*
 * Loads window skins from the compiled-in resources, fills their controls' texts from a caption
 * section, and turns button clicks into named notifications. InitResources must run first, so that
 * the ":/" paths LoadSkin opens exist. ApplyCaptions and CNotifyAdapter then work on the widget
 * tree LoadSkin returned and find its controls by object name.
 */
#include "app/skin.h"

#include <QAbstractButton>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QUiLoader>
#include <QWidget>

// The resources live in a static library, whose initialiser the linker would otherwise leave out.
static void InitAppResources() {
    // Q_INIT_RESOURCE has to be used outside any namespace, so it is called from this wrapper.
    Q_INIT_RESOURCE(app_resources);
}

namespace qm::app {

void InitResources() {
    InitAppResources();
}

QWidget* LoadSkin(const QString& skinName, QWidget* parent) {
    QFile file(QStringLiteral(":/") + skinName);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QUiLoader loader;
    // QUiLoader returns null when the form cannot be built.
    return loader.load(&file, parent);
}

void ApplyCaptions(QWidget* window, QWidget* skin, const TextSection& captions) {
    for (auto it = captions.begin(); it != captions.end(); ++it) {
        if (it.key() == QStringLiteral("title")) {
            // An empty title value leaves the window's current title as it is.
            if (window != nullptr && it.value().size() > 0) window->setWindowTitle(it.value());
            continue;
        }
        QWidget* control = skin->findChild<QWidget*>(it.key());
        // Names with no matching control, and controls that are not labels, buttons or group
        // boxes, are left alone.
        if (control == nullptr) continue;
        if (auto* label = qobject_cast<QLabel*>(control)) {
            label->setText(it.value());
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            button->setText(it.value());
        } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            group->setTitle(it.value());
        }
    }
}

CNotifyAdapter::CNotifyAdapter(QWidget* skin, Handler handler)
    : QObject(skin), m_handler(std::move(handler)) {
    // Only the buttons present at this point are connected, and each button's name is captured
    // when it is connected.
    for (QAbstractButton* button : skin->findChildren<QAbstractButton*>()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, name = button->objectName()] { m_handler(name, QStringLiteral("click")); });
    }
}

}  // namespace qm::app
