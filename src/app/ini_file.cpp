/*
 * Reads INI text into sections and writes one key back into a settings file. DecodeText turns raw
 * bytes into a QString, accepting UTF-16LE only with its BOM and treating everything else as
 * UTF-8. ParseIniSections and ParseIniTexts build on it, and SplitIniLine splits each line into
 * key and value. WriteIniValue decodes and splits the file the same way, edits the line list in
 * memory and saves it through QSaveFile, so the old file stays as it was until commit succeeds.
 */
#include "app/ini_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qm::app {

namespace {

// Without a UTF-16LE BOM the bytes are UTF-8, with or without its BOM.
QString DecodeText(const QByteArray& bytes) {
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE) {
        // Two bytes per UTF-16 unit after the BOM; an odd last byte is left out (7 bytes give 2
        // units).
        const qsizetype units = (bytes.size() - 2) / 2;
        QString text(units, Qt::Uninitialized);
        for (qsizetype i = 0; i < units; ++i) {
            const auto low = static_cast<uint8_t>(bytes[2 + 2 * i]);
            const auto high = static_cast<uint8_t>(bytes[3 + 2 * i]);
            // Little-endian: the first byte of a pair is the low half, so FF FE 41 00 becomes "A".
            text[i] = QChar(static_cast<char16_t>(low | (high << 8)));
        }
        return text;
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.mid(3));
    return QString::fromUtf8(bytes);
}

// "[name]" with optional blanks around the name; text after ']' is ignored.
bool SectionHeader(const QString& line, QString& name) {
    // The line has already been trimmed by the caller, so a header indented with blanks still
    // starts with '['.
    if (!line.startsWith(u'[')) return false;
    const qsizetype close = line.indexOf(u']');
    if (close < 0) return false;
    // For "[ Messages ]", close is 11 and the name is "Messages".
    name = line.mid(1, close - 1).trimmed();
    return true;
}

}  // namespace

QList<IniSection> ParseIniSections(const QByteArray& bytes) {
    QList<IniSection> sections;
    const QString text = DecodeText(bytes);
    // Splitting on '\n' alone is enough for CRLF files, because the trim below also removes the
    // '\r' left at each line end.
    for (QStringView raw : QStringView(text).split(u'\n')) {
        const QString line = raw.trimmed().toString();
        // Blank lines and ';' comments are dropped wherever they appear, so they never reach a
        // section's lines.
        if (line.isEmpty() || line.startsWith(u';')) continue;
        QString name;
        if (SectionHeader(line, name)) {
            sections.append({name, {}});
        } else if (!sections.isEmpty()) {
            // Lines before the first header have no section to go to and are discarded.
            sections.last().lines.append(line);
        }
    }
    return sections;
}

void SplitIniLine(const QString& line, QString& key, QString& value) {
    const qsizetype equals = line.indexOf(u'=');
    // A line without '=' yields the whole trimmed line as key and an empty value.
    if (equals < 0) {
        key = line.trimmed();
        value.clear();
        return;
    }
    key = line.left(equals).trimmed();
    value = line.mid(equals + 1).trimmed();
}

TextSections ParseIniTexts(const QByteArray& bytes) {
    TextSections texts;
    for (const IniSection& section : ParseIniSections(bytes)) {
        // operator[] returns the existing map for a repeated section name, so both sections' keys
        // land in one map, and insert lets later keys replace earlier ones.
        TextSection& target = texts[section.name];
        for (const QString& line : section.lines) {
            QString key, value;
            SplitIniLine(line, key, value);
            target.insert(key, value);
        }
    }
    return texts;
}

QByteArray ReadWholeFile(const QString& path) {
    QFile file(path);
    // Missing and unreadable files look the same to callers: an empty array, which parses to no
    // sections.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool WriteIniValue(const QString& path, const QString& section, const QString& key, const QString& value) {
    const QString text = DecodeText(ReadWholeFile(path));
    // An empty or missing file gives no lines at all, not one empty line, so the new section is
    // not preceded by a blank.
    QStringList lines = text.isEmpty() ? QStringList() : text.split(u'\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();

    const QString entry = key + u'=' + value;
    // inSection marks the first section whose name matches, compared without case. sectionEnd is
    // one past its last non-empty line, and written stops the loop once a key is replaced.
    bool inSection = false;
    qsizetype sectionEnd = -1;
    bool written = false;
    for (qsizetype i = 0; i < lines.size() && !written; ++i) {
        const QString line = lines[i].trimmed();
        QString name;
        if (SectionHeader(line, name)) {
            // Only the first matching section is searched: the next header ends it, even if the
            // same section name appears again later.
            if (inSection) break;
            inSection = name.compare(section, Qt::CaseInsensitive) == 0;
            // A matching section with no lines yet gets its entry right after its header.
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        // Blank lines inside the section do not move sectionEnd, so a new key goes after the last
        // real line and not after a trailing gap.
        if (!line.isEmpty()) sectionEnd = i + 1;
        QString lineKey, lineValue;
        SplitIniLine(line, lineKey, lineValue);
        // A commented-out line such as ";Default=x" is never taken as the key, even though
        // SplitIniLine would read "Default" from it.
        if (!line.startsWith(u';') && lineKey.compare(key, Qt::CaseInsensitive) == 0) {
            // The replacing line uses the caller's spelling of the key and drops the old line's
            // indentation.
            lines[i] = entry;
            written = true;
        }
    }
    if (!written) {
        if (sectionEnd < 0) {
            // A new section is separated from existing text by one blank line.
            if (!lines.isEmpty()) lines.append(QString());
            lines.append(u'[' + section + u']');
            lines.append(entry);
        } else {
            lines.insert(sectionEnd, entry);
        }
    }

    // mkpath returns true when the folder already exists, so only a failure to create it stops the
    // write.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray out;
    // Every line, the last included, ends in '\n', and the output is UTF-8 without BOM, even when
    // the file was read as UTF-16.
    for (const QString& line : lines) out += line.toUtf8() + '\n';
    file.write(out);
    // Nothing replaces the target until commit; a failed write leaves the old file in place and
    // returns false.
    return file.commit();
}

}  // namespace qm::app
