/*
 * Renders translator-supplied printf-style formats by substitution only, and maps an engine's
 * percent onto the 0..100 a progress bar shows. FormatText walks the format once: it copies plain
 * characters, and for each recognised conversion it takes the next argument and pads it to the
 * given width.
 */
#include "app/text_format.h"

#include <algorithm>

#include "storage/format_text.h"

namespace qm::app {

QString FormatText(const QString& format, const QStringList& arguments) {
    QString out;
    out.reserve(format.size() + 32);
    qsizetype next = 0;
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i + 1 < n && format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        bool zeroPad = false, leftAlign = false;
        for (; j < n && (format[j] == u'0' || format[j] == u'-'); ++j)
            (format[j] == u'0' ? zeroPad : leftAlign) = true;
        int width = 0;
        // The width stops growing once it reaches 1000. For example, "%05d" with "42" gives
        // "00042" and "%-4s" with "ab" gives "ab  "; with both flags the padding is spaces.
        for (; j < n && format[j].isDigit() && width < 1000; ++j) width = width * 10 + format[j].digitValue();
        if (format.mid(j, 3) == QStringLiteral("I64")) {
            j += 3;
        } else {
            while (j < n && (format[j] == u'l' || format[j] == u'h')) ++j;
        }
        static const QString kConversions = QStringLiteral("sScdiuxX");
        // A conversion that is unrecognised or cut off is copied as written and uses no argument.
        // Setting i = j-1 lets the loop copy the character at j as an ordinary one, so "%5q" stays
        // "%5q" and a trailing "%" stays "%".
        if (j >= n || !kConversions.contains(format[j])) {
            out += format.mid(i, j - i);
            i = j - 1;
            continue;
        }
        QString argument = next < arguments.size() ? arguments[next] : QString();
        // next advances even past the end of the list, so every later conversion also reads an
        // empty argument.
        ++next;
        if (argument.size() < width) {
            const QString pad(width - argument.size(), zeroPad && !leftAlign ? u'0' : u' ');
            argument = leftAlign ? argument + pad : pad + argument;
        }
        out += argument;
        i = j;
    }
    return out;
}

QString TimeText(int seconds) { return QString::fromStdU16String(FormatDuration(seconds)); }

int ShownPercent(int percent, int weight) {
    // The product is taken in long long so percent*weight cannot overflow int; for example, 50
    // with weight 40 gives 20.
    const long long shown = static_cast<long long>(percent) * weight / 100;
    return static_cast<int>(std::clamp<long long>(shown, 0, 100));
}

}  // namespace qm::app
