// Where the desktop program finds its shipped files and keeps the user's settings.
#pragma once

#include <QString>

namespace qm::app {

// The folder of the shipped config.ini and Languages/, ending in '/': beside the program in the build
// tree, ../share/quillmoor/ once installed. Computed once per process.
const QString& ApplicationDirectory();

// The user's own settings file, $XDG_CONFIG_HOME/quillmoor/config.ini (else ~/.config/...). It is read
// before the shipped one, because the installed folder is read-only.
QString UserConfigPath();

// Resolves the shipped folder for a program in `programDir`: the folder itself when it holds
// Languages/, else ../share/quillmoor/ when that does.
QString ShippedFolderFor(const QString& programDir);

}  // namespace qm::app
