// Where the desktop program writes a recovered file: destination/category/name, numbered on a clash.
#pragma once

#include <QString>
#include <functional>
#include <string_view>

namespace qm::app {

// destination + "/" + the category folder of the name's extension + "/" + the name made safe as one
// path element. When that path is taken, "(1)", "(2)", ... go before the extension
// ("2048.jpg" -> "2048(1).jpg"); a name that would grow past 255 bytes loses the end of its base.
QString RecoveryPath(const QString& destination, std::string_view itemName,
                     const std::function<bool(const QString&)>& exists = {});

}  // namespace qm::app
