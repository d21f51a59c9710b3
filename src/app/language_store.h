// The texts of every window: captions by control name and messages by id, from Languages/<name>.ini.
#pragma once

#include <QString>
#include <QStringList>

#include "app/ini_file.h"

namespace qm::app {

inline constexpr qsizetype kMaxLanguageNameLength = 63;

class CLanguageStore {
public:
    // The process's store, loaded from the shipped folder and the user's settings on first use.
    static CLanguageStore& Get();

    // A store on explicit files (tests, and the process store). `shippedFolder` ends in '/'.
    CLanguageStore(QString shippedFolder, QString userConfigPath);

    // Reads the current language name, the list of languages and the chosen language's texts.
    void Load();

    // The named section's texts; an empty map when the language has no such section.
    TextSection Section(const QString& name) const;
    // The key's text; a missing key yields an empty text and is added to the map empty.
    static QString Text(TextSection& section, const QString& key);

    // One entry per line of the [Languages] section: the shipped lines, then the user's own additions.
    const QStringList& Languages() const { return m_languages; }
    const QString& CurrentLanguage() const { return m_currentLanguage; }

    // Saves the choice in the user's settings and reloads every text. False when the settings file
    // cannot be written (nothing changes then).
    bool SetLanguage(const QString& name);

    QString LanguageFilePath() const;

private:
    QString m_shippedFolder;
    QString m_userConfigPath;
    QString m_currentLanguage = QStringLiteral("English");
    QStringList m_languages;
    TextSections m_texts;
};

// Section and key names shared by the windows.
inline constexpr char kMessagesSection[] = "Messages";

}  // namespace qm::app
