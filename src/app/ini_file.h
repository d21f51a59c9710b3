// INI files as the language texts use them: "[Section]" lines, then one "key=value" per line.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace qm::app {

using TextSection = QMap<QString, QString>;
using TextSections = QMap<QString, TextSection>;

struct IniSection {
    QString name;
    QStringList lines;  // each non-empty line of the section, trimmed, in file order
};

// Sections in file order; a section named twice appears twice. Text is UTF-8 (a BOM is skipped) or
// UTF-16LE with its BOM, as Windows editors save it. Lines before the first section and lines that
// start with ';' are not part of any section.
QList<IniSection> ParseIniSections(const QByteArray& bytes);

// Splits at the first '=': the key before it, the value (which may itself hold '=') after it, both
// trimmed. A line without '=' is a key with an empty value.
void SplitIniLine(const QString& line, QString& key, QString& value);

// Every section's key=value pairs; a section named twice merges into one, later keys winning.
TextSections ParseIniTexts(const QByteArray& bytes);

// Reads a file; an empty array when it is missing or unreadable.
QByteArray ReadWholeFile(const QString& path);

// Sets one key of a settings file, keeping every other line, and creating the file and its folder
// when missing. Written to a temporary file and renamed, so a crash never leaves half a file.
bool WriteIniValue(const QString& path, const QString& section, const QString& key, const QString& value);

}  // namespace qm::app
