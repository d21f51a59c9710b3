/*
 * Builds destination/category/name for a recovered item, testing whether a name is taken with the
 * caller's exists function when one is given, and with the file system otherwise.
 */
#include "app/recovery_path.h"

#include <QFileInfo>
#include <string>

#include "engines/recovery_output.h"
#include "model/categories.h"
#include "platform/text.h"

namespace qm::app {

QString RecoveryPath(const QString& destination, std::string_view itemName,
                     const std::function<bool(const QString&)>& exists) {
    const auto taken = [&](const QString& path) { return exists ? exists(path) : QFileInfo::exists(path); };
    const std::string safeName = SafePathElement(itemName);
    const QString folder =
        destination + u'/' + QString::fromLatin1(CategoryName(ClassifyName(itemName))) + u'/';
    QString path = folder + QString::fromStdString(safeName);
    // Tries numbered names from 1 upward while the path is taken; after 999999 tries, the last
    // numbered path is returned even if it is taken.
    for (int n = 1; taken(path) && n < 1000000; ++n)
        path = folder + QString::fromStdString(ClashName(safeName, n));
    return path;
}

}  // namespace qm::app
