#include "app/recovery_path.h"

#include <QFileInfo>
#include <string>

#include "model/categories.h"
#include "platform/text.h"

namespace qm::app {

namespace {

constexpr size_t kMaxElementBytes = 255;

// base + "(n)" + extension, the base cut at a character boundary when the whole would not fit.
std::string NumberedName(const std::string& safeName, int n) {
    const size_t dot = safeName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string extension = hasExtension ? safeName.substr(dot) : std::string();
    std::string base = hasExtension ? safeName.substr(0, dot) : safeName;
    const std::string number = "(" + std::to_string(n) + ")";
    const size_t tail = number.size() + extension.size();
    if (base.size() + tail > kMaxElementBytes) {
        base.resize(tail < kMaxElementBytes ? Utf8PrefixLength(base, kMaxElementBytes - tail) : 0);
    }
    return base + number + extension;
}

}  // namespace

QString RecoveryPath(const QString& destination, std::string_view itemName,
                     const std::function<bool(const QString&)>& exists) {
    const auto taken = [&](const QString& path) { return exists ? exists(path) : QFileInfo::exists(path); };
    const std::string safeName = SafePathElement(itemName);
    const QString folder =
        destination + u'/' + QString::fromLatin1(CategoryName(ClassifyName(itemName))) + u'/';
    QString path = folder + QString::fromStdString(safeName);
    for (int n = 1; taken(path) && n < 1000000; ++n)
        path = folder + QString::fromStdString(NumberedName(safeName, n));
    return path;
}

}  // namespace qm::app
