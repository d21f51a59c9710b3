/*
 * Holds the chosen language's texts and the list of languages offered. Load reads the shipped
 * config.ini and the user's settings file. It takes the language name from the user's
 * [DefaultLanguage] Default key, falling back to the shipped one and then to English. It then
 * parses Languages/<name>.ini into sections of key/value texts. SetLanguage writes the choice
 * through WriteIniValue and calls Load again, so a caller's own copies of sections must be fetched
 * again afterwards.
 */
#include "app/language_store.h"

#include "app/app_paths.h"

namespace qm::app {

namespace {

const QString kDefaultLanguage = QStringLiteral("English");

// The value of `key` in `section`, or empty: the last line wins, as the settings writer keeps one.
QString FindValue(const QList<IniSection>& sections, const QString& sectionName, const QString& keyName) {
    // Section and key names are both compared without case, and every section with that name is
    // searched, so a key repeated later in the file overrides earlier ones.
    QString found;
    for (const IniSection& section : sections) {
        if (section.name.compare(sectionName, Qt::CaseInsensitive) != 0) continue;
        for (const QString& line : section.lines) {
            QString key, value;
            SplitIniLine(line, key, value);
            if (key.compare(keyName, Qt::CaseInsensitive) == 0) found = value;
        }
    }
    return found;
}

void AppendLanguageLines(const QList<IniSection>& sections, QStringList& languages) {
    for (const IniSection& section : sections) {
        if (section.name.compare(QStringLiteral("Languages"), Qt::CaseInsensitive) != 0) continue;
        for (const QString& line : section.lines) {
            // Duplicates are found by exact, case-sensitive text, so a user line repeating a
            // shipped one is not added twice.
            if (!languages.contains(line)) languages.append(line);
        }
    }
}

// A language name becomes a file name: one that could leave the Languages folder is not used.
bool UsableLanguageName(const QString& name) {
    // Rejects names holding '/' or '\\' and the names "." and ".."; a name such as "..x" is
    // accepted, since it cannot climb out of the folder alone.
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') && name != QStringLiteral("..") &&
           name != QStringLiteral(".");
}

}  // namespace

CLanguageStore& CLanguageStore::Get() {
    // Built and loaded once, on the first call; later calls return the same object.
    static CLanguageStore store = [] {
        CLanguageStore loaded(ApplicationDirectory(), UserConfigPath());
        loaded.Load();
        return loaded;
    }();
    return store;
}

CLanguageStore::CLanguageStore(QString shippedFolder, QString userConfigPath)
    : m_shippedFolder(std::move(shippedFolder)), m_userConfigPath(std::move(userConfigPath)) {}

void CLanguageStore::Load() {
    const QList<IniSection> shipped =
        ParseIniSections(ReadWholeFile(m_shippedFolder + QStringLiteral("config.ini")));
    const QList<IniSection> user = ParseIniSections(ReadWholeFile(m_userConfigPath));

    // The user's choice wins only if it is a usable name; an unusable one falls through to the
    // shipped default.
    QString name = FindValue(user, QStringLiteral("DefaultLanguage"), QStringLiteral("Default"));
    if (!UsableLanguageName(name))
        name = FindValue(shipped, QStringLiteral("DefaultLanguage"), QStringLiteral("Default"));
    if (!UsableLanguageName(name)) name = kDefaultLanguage;
    // The name is cut to kMaxLanguageNameLength (63) characters after it has been checked.
    m_currentLanguage = name.left(kMaxLanguageNameLength);

    m_languages.clear();
    AppendLanguageLines(shipped, m_languages);
    AppendLanguageLines(user, m_languages);

    // A missing language file leaves the texts empty, and every Text lookup then yields an empty
    // string.
    m_texts = ParseIniTexts(ReadWholeFile(LanguageFilePath()));
}

QString CLanguageStore::LanguageFilePath() const {
    return m_shippedFolder + QStringLiteral("Languages/") + m_currentLanguage + QStringLiteral(".ini");
}

TextSection CLanguageStore::Section(const QString& name) const {
    // Returns a copy, so keys that Text adds to it do not reach the store.
    return m_texts.value(name);
}

QString CLanguageStore::Text(TextSection& section, const QString& key) {
    auto it = section.find(key);
    // The empty entry is inserted, so a later lookup of the same key finds it without inserting
    // again.
    if (it == section.end()) it = section.insert(key, QString());
    return it.value();
}

bool CLanguageStore::SetLanguage(const QString& name) {
    if (!UsableLanguageName(name)) return false;
    if (!WriteIniValue(m_userConfigPath, QStringLiteral("DefaultLanguage"), QStringLiteral("Default"),
                       name.left(kMaxLanguageNameLength))) {
        return false;
    }
    // Load rereads both files, so a name not listed anywhere still becomes current if it passes
    // the name check.
    Load();
    return true;
}

}  // namespace qm::app
