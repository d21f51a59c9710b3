// Message texts from language files are printf-style formats ("Scanning partition %d"). They come
// from files a translator edits, so they are never handed to printf: each conversion is replaced by
// the next argument's text, and a format that asks for more arguments than it gets reads them empty.
#pragma once

#include <QString>
#include <QStringList>

namespace qm::app {

// Understands %%, flags "-0", a width, the length prefixes h, l, ll, I64 and the conversions
// s S c d i u x X. A width pads the argument (with '0' when that flag is given); an unknown conversion
// stays as written.
QString FormatText(const QString& format, const QStringList& arguments);

// "%d Hour %d Min" from an hour on, "%d Sec" under a minute, "%d Min %d Sec" between.
QString TimeText(int seconds);

// The percent a progress window shows for an engine's percent and weight, within 0..100.
int ShownPercent(int percent, int weight);

}  // namespace qm::app
