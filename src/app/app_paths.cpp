/*
 * Finds the folder of shipped files by looking for a Languages folder beside the program and then
 * in ../share/quillmoor, and builds the user's settings path from XDG_CONFIG_HOME or ~/.config.
 */
#include "app/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qm::app {

QString ShippedFolderFor(const QString& programDir) {
    const QDir beside(programDir);
    if (beside.exists(QStringLiteral("Languages"))) return beside.absolutePath() + u'/';
    const QString installed = QDir::cleanPath(programDir + QStringLiteral("/../share/quillmoor"));
    if (QFileInfo(installed + QStringLiteral("/Languages")).isDir()) return installed + u'/';
    return beside.absolutePath() + u'/';
}

const QString& ApplicationDirectory() {
    static const QString directory = ShippedFolderFor(QCoreApplication::applicationDirPath());
    return directory;
}

QString UserConfigPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and the home folder is used instead.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/quillmoor/config.ini");
}

}  // namespace qm::app
