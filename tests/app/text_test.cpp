// Language texts: the INI rules, where the language choice is read from and written to, the message
// formats, and the shipped language files against what the program looks up.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <fstream>
#include <set>

#include "app/ini_file.h"
#include "app/language_store.h"
#include "app/text_format.h"
#include "support/test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a path such as config/quillmoor/config.ini can be written
// into a fresh temporary folder. Binary mode writes "\n" unchanged, which the exact byte
// comparisons in the WriteIniValue test rely on.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the raw bytes back without any newline translation, so expected file contents are compared
// byte for byte.
std::string ReadText(const fs::path& path) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// One parse expectation. keysInSection counts every entry of the expected section, not only the
// checked key; sections defaults to 1 for the usual single-section input.
struct IniCase {
    const char* label;
    QByteArray text;
    QString section, key, value;  // the expected entry; an empty section expects no sections at all
    qsizetype keysInSection;
    qsizetype sections = 1;
};

// Worked cases: "url=a=b=c" splits at the first '=' into key "url" and value "a=b=c". A line
// without '=' becomes a key with an empty value. "[S] a=1 [T] x=y [S] b=2" yields two sections,
// with S holding both a and b. Lines before the first section and lines starting with ';' are
// dropped.
TEST(IniFile, LinesSplitAtTheFirstEqualsAndSectionsMerge) {
    // The UTF-16LE case passes an explicit length of 16 because the literal contains NUL bytes,
    // which would otherwise end the QByteArray at the first zero.
    const IniCase cases[] = {
        {"plain", "[S]\nkey=value\n", "S", "key", "value", 1},
        {"no equals sign", "[S]\nwhole line here\n", "S", "whole line here", "", 1},
        {"value holding equals", "[S]\nurl=a=b=c\n", "S", "url", "a=b=c", 1},
        {"sections named twice merge", "[S]\na=1\n[T]\nx=y\n[S]\nb=2\n", "S", "b", "2", 2, 2},
        {"blanks and CRLF", "[S]\r\n  spaced key =  spaced value \r\n", "S", "spaced key", "spaced value", 1},
        {"later key wins", "[S]\nk=1\nk=2\n", "S", "k", "2", 1},
        {"empty key", "[S]\n=orphan\n", "S", "", "orphan", 1},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[S]\nk=\xC3\xA9t\xC3\xA9\n", "S", "k",
         QString::fromUtf8("\xC3\xA9t\xC3\xA9"), 1},
        {"UTF-16LE with its mark", QByteArray("\xFF\xFE[\0S\0]\0\n\0k\0=\0v\0", 16), "S", "k", "v", 1},
        {"comments and lines before a section", "k=v\n;[Hidden]\n[S]\n;c=1\nk=v\n", "S", "k", "v", 1},
    };
    // ASSERT_TRUE returns from the whole test, so a missing section stops the remaining cases as
    // well.
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.label);
        const TextSections texts = ParseIniTexts(c.text);
        ASSERT_TRUE(texts.contains(c.section));
        EXPECT_EQ(texts.size(), c.sections);
        EXPECT_EQ(texts[c.section].size(), c.keysInSection);
        // The "<absent>" default separates a key that is missing from a key that is present with
        // an empty value, as in the no-equals case.
        EXPECT_EQ(texts[c.section].value(c.key, QStringLiteral("<absent>")), c.value);
    }
}

// Three states of the file: it is absent (the file and its "sub" folder are created), the key
// exists (only that line changes, and the comment and other sections stay), or only the section
// exists (the key is added after the section's last entry, before the blank line that precedes
// [Tail]).
TEST(IniFile, WritingOneValueKeepsEveryOtherLine) {
    test::TempDir dir;
    const fs::path file = dir / "sub" / "config.ini";
    const QString path = QString::fromStdString(file.string());
    ASSERT_TRUE(WriteIniValue(path, "DefaultLanguage", "Default", "German"));
    EXPECT_EQ(ReadText(file), "[DefaultLanguage]\nDefault=German\n");

    WriteText(file, "; mine\n[Other]\nx=1\n[DefaultLanguage]\nDefault=English\nKeep=this\n[Tail]\ny=2\n");
    ASSERT_TRUE(WriteIniValue(path, "DefaultLanguage", "Default", "French"));
    EXPECT_EQ(ReadText(file),
              "; mine\n[Other]\nx=1\n[DefaultLanguage]\nDefault=French\nKeep=this\n[Tail]\ny=2\n");

    WriteText(file, "[DefaultLanguage]\nKeep=this\n\n[Tail]\ny=2\n");
    ASSERT_TRUE(WriteIniValue(path, "DefaultLanguage", "Default", "French"));
    EXPECT_EQ(ReadText(file), "[DefaultLanguage]\nKeep=this\nDefault=French\n\n[Tail]\ny=2\n");
}

// A shipped folder with two languages and the user's settings file beside it.
struct LanguageFixture {
    // Members are initialised in declaration order, so dir must stay above shipped and user, which
    // are built from it.
    test::TempDir dir;
    fs::path shipped = dir / "share";
    fs::path user = dir / "config" / "quillmoor" / "config.ini";

    LanguageFixture() {
        WriteText(shipped / "config.ini",
                  "[DefaultLanguage]\nDefault=English\n[Languages]\nEnglish\nGerman\n");
        WriteText(shipped / "Languages" / "English.ini",
                  "[Messages]\nMSG0401=Error\n[ScanWnd]\ncancelbtn=Cancel\n");
        WriteText(shipped / "Languages" / "German.ini",
                  "[Messages]\nMSG0401=Fehler\n[ScanWnd]\ncancelbtn=Abbrechen\n");
    }
    // Each call builds and loads a new store from the files on disk, as a new process would. The
    // shipped folder is passed with a trailing '/'.
    CLanguageStore Store() const {
        CLanguageStore store(QString::fromStdString(shipped.string()) + u'/',
                             QString::fromStdString(user.string()));
        store.Load();
        return store;
    }
};

// Text is given a local copy of the section. As the missing-file test shows, a lookup can add the
// looked-up key to the section it is given.
QString MessageText(const CLanguageStore& store, const char* key) {
    TextSection messages = store.Section(kMessagesSection);
    return CLanguageStore::Text(messages, key);
}

// The user's file overrides DefaultLanguage. The language list is the shipped names followed by
// the user's extra names, so Klingon comes after English and German. A name containing "../" is
// ignored, and the shipped default applies.
TEST(LanguageStore, TheUsersChoiceComesBeforeTheShippedOne) {
    LanguageFixture f;
    EXPECT_EQ(f.Store().CurrentLanguage(), "English");
    EXPECT_EQ(MessageText(f.Store(), "MSG0401"), "Error");
    EXPECT_EQ(f.Store().Languages(), QStringList({"English", "German"}));

    WriteText(f.user, "[DefaultLanguage]\nDefault=German\n[Languages]\nKlingon\n");
    const CLanguageStore store = f.Store();
    EXPECT_EQ(store.CurrentLanguage(), "German");
    EXPECT_EQ(MessageText(store, "MSG0401"), "Fehler");
    EXPECT_EQ(store.Languages(), QStringList({"English", "German", "Klingon"}));

    // A name that would leave the Languages folder is not used.
    WriteText(f.user, "[DefaultLanguage]\nDefault=../../etc/passwd\n");
    EXPECT_EQ(f.Store().CurrentLanguage(), "English");
}

// With no files at all, the language is English, the list is empty and every lookup gives an empty
// text.
TEST(LanguageStore, MissingFilesGiveEnglishAndEmptyTexts) {
    test::TempDir dir;
    CLanguageStore store(QString::fromStdString((dir / "none").string()) + u'/',
                         QString::fromStdString((dir / "user.ini").string()));
    store.Load();
    EXPECT_EQ(store.CurrentLanguage(), "English");
    EXPECT_TRUE(store.Languages().isEmpty());
    TextSection messages = store.Section(kMessagesSection);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(CLanguageStore::Text(messages, "MSG0709"), "");
    EXPECT_TRUE(messages.contains("MSG0709"));  // looked up once, kept empty

    LanguageFixture f;
    // An 80-character name is cut to kMaxLanguageNameLength. No language file has that name, so
    // the Messages section loads empty.
    WriteText(f.user, "[DefaultLanguage]\nDefault=" + std::string(80, 'x') + "\n");
    EXPECT_EQ(f.Store().CurrentLanguage().size(), kMaxLanguageNameLength);
    EXPECT_TRUE(f.Store().Section(kMessagesSection).isEmpty());
}

TEST(LanguageStore, SetLanguageWritesTheUsersFileAndReloads) {
    LanguageFixture f;
    const std::string shippedConfig = ReadText(f.shipped / "config.ini");
    CLanguageStore store = f.Store();
    ASSERT_TRUE(store.SetLanguage("German"));
    EXPECT_EQ(store.CurrentLanguage(), "German");
    EXPECT_EQ(MessageText(store, "MSG0401"), "Fehler");
    TextSection captions = store.Section("ScanWnd");
    EXPECT_EQ(CLanguageStore::Text(captions, "cancelbtn"), "Abbrechen");
    EXPECT_EQ(ReadText(f.user), "[DefaultLanguage]\nDefault=German\n");
    EXPECT_EQ(ReadText(f.shipped / "config.ini"), shippedConfig);
    EXPECT_EQ(f.Store().CurrentLanguage(), "German");  // a new process keeps the choice

    // A refused name returns false and leaves the current language and its texts in place.
    EXPECT_FALSE(store.SetLanguage("../German"));
    EXPECT_EQ(store.CurrentLanguage(), "German");
}

// Each conversion takes the next argument as text, and "%%" gives '%'. Flags and width pad the
// argument: "%02d" with 5 gives "05", "%3d" with 7 gives "  7", "%-3d" with 9 gives "9  ". A
// missing argument gives an empty string. Unknown conversions and a lone '%' are copied literally,
// and surplus arguments are ignored.
TEST(TextFormat, ConversionsTakeTheArgumentsInOrderAndNeverMore) {
    struct Case {
        const char* format;
        QStringList arguments;
        const char* expected;
    } const cases[] = {
        {"%s %d%%", {"Progress:", "99"}, "Progress: 99%"},
        {"Scanning drive %c:", {"E"}, "Scanning drive E:"},
        {"%s %I64u / %I64u", {"Sectors:", "10", "20"}, "Sectors: 10 / 20"},
        {"%S and %ls and %lld", {"a", "b", "3"}, "a and b and 3"},
        {"%02d-%3d|%-3d|", {"5", "7", "9"}, "05-  7|9  |"},
        {"%d of %d files", {"4"}, "4 of  files"},
        {"unknown %n %q stays, lone % too %", {}, "unknown %n %q stays, lone % too %"},
        {"no conversions", {"ignored"}, "no conversions"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatText(c.format, c.arguments), QString::fromUtf8(c.expected)) << c.format;
    }
}

// Under a minute only seconds are shown; under an hour, minutes and seconds; from an hour, hours
// and minutes. For example, 7325 = 2·3600 + 2·60 + 5 gives "2 Hour 2 Min", dropping the 5 seconds.
TEST(TextFormat, TimeTextsAndShownPercent) {
    const std::pair<int, const char*> times[] = {{0, "0 Sec"},           {59, "59 Sec"},
                                                 {60, "1 Min 0 Sec"},    {3599, "59 Min 59 Sec"},
                                                 {3600, "1 Hour 0 Min"}, {7325, "2 Hour 2 Min"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(TimeText(seconds), text) << seconds;

    // The four cases pin ShownPercent's results, including a negative first argument giving 0 and
    // 250 giving 100.
    EXPECT_EQ(ShownPercent(110, 90), 99);
    EXPECT_EQ(ShownPercent(100, 9), 9);
    EXPECT_EQ(ShownPercent(250, 100), 100);
    EXPECT_EQ(ShownPercent(-5, 100), 0);
}

// The conversions of a format, in order ("%s%d").
QString Conversions(const QString& format) {
    // Matches optional '-'/'0' flags, a width, then an I64, l, ll or h prefix before the captured
    // conversion letter. For example, "%02d of %I64u" gives "du"; "%%" is captured as '%' too.
    static const QRegularExpression conversion(QStringLiteral("%[-0]*\\d*(?:I64|l{0,2}|h)([sScdiuxX%])"));
    QString out;
    for (const auto& match : conversion.globalMatch(format)) out += match.captured(1);
    return out;
}

fs::path ShippedFolder() {
    // The share folder inside the application's source tree, which holds the shipped config.ini
    // and the Languages folder.
    return fs::path(QUILLMOOR_APP_SOURCE_DIR) / "share";
}

TextSections ShippedTexts(const QString& language) {
    // Parses the shipped file share/Languages/<language>.ini into sections.
    return ParseIniTexts(ReadWholeFile(QString::fromStdString((ShippedFolder() / "Languages").string()) +
                                       u'/' + language + QStringLiteral(".ini")));
}

// Every key the program looks up, as (section, key): message ids, the caption keys it reads by name,
// and the skins' buttons, which need a caption in their window's section.
std::set<std::pair<QString, QString>> KeysTheProgramUses() {
    std::set<std::pair<QString, QString>> keys;
    const QString source = QStringLiteral(QUILLMOOR_APP_SOURCE_DIR);
    // A message id read as a caption (the main window names its categories so) is not a message.
    static const QRegularExpression messageId(QStringLiteral("(?<!Caption\\()\"(MSG\\d{4})\""));
    // A window that reads its captions through Caption("Key") names their section once.
    static const QRegularExpression captionSection(QStringLiteral("kCaptionSection\\[\\] = \"(\\w+)\""));
    static const QRegularExpression captionRead(QStringLiteral("Caption\\(\"(\\w+)\"\\)"));
    static const QRegularExpression sectionRead(
        QStringLiteral("Section\\(QStringLiteral\\(\"(\\w+)\"\\)\\)"));
    static const QRegularExpression keyRead(QStringLiteral("Text\\(\\w+,\\s*QStringLiteral\\(\"(\\w+)\"\\)\\)"));
    static const QRegularExpression identity(QStringLiteral("\"xml/(\\w+)\\.xml\",\\s*\"(\\w+)\""));
    std::map<QString, QString> skinSections = {{"MessageBox", "MessageBox"}};
    for (QDirIterator it(source, {"*.cpp"}); it.hasNext();) {
        QFile file(it.next());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        for (const auto& m : messageId.globalMatch(text)) keys.insert({"Messages", m.captured(1)});
        // Only the first Section(QStringLiteral(...)) in a file is taken. Every Text(x,
        // QStringLiteral(...)) in the same file is attributed to that section. A file without such
        // a section contributes no keys from those reads.
        const auto section = sectionRead.match(text);
        for (const auto& m : keyRead.globalMatch(text)) {
            if (section.hasMatch()) keys.insert({section.captured(1), m.captured(1)});
        }
        // A pair such as "xml/Name.xml", "Section" links a skin to the section its captions come
        // from. A later match for the same skin overwrites an earlier one.
        for (const auto& m : identity.globalMatch(text)) skinSections[m.captured(1)] = m.captured(2);
        // Caption("Key") reads count only in a file that declares kCaptionSection, and they go
        // into that section.
        if (const auto captions = captionSection.match(text); captions.hasMatch()) {
            for (const auto& m : captionRead.globalMatch(text)) keys.insert({captions.captured(1), m.captured(1)});
        }
    }
    static const QRegularExpression button(QStringLiteral("class=\"QPushButton\" name=\"(\\w+)\""));
    for (QDirIterator it(source + QStringLiteral("/skins/xml"), {"*.xml"}); it.hasNext();) {
        const QString path = it.next();
        QString skin = QFileInfo(path).baseName();
        if (skin.startsWith(QStringLiteral("MessageBox_"))) skin = QStringLiteral("MessageBox");
        // A ProcessWnd skin that no source file links to a section is reported and its buttons are
        // not collected.
        if (skin.endsWith(QStringLiteral("ProcessWnd")) && !skinSections.count(skin)) {
            ADD_FAILURE() << "no window uses the skin " << skin.toStdString();
            continue;
        }
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // Every push button named in a skin needs a caption under the skin's section.
        for (const auto& m : button.globalMatch(QString::fromUtf8(file.readAll()))) {
            keys.insert({skinSections[skin], m.captured(1)});
        }
    }
    return keys;
}

// The languages are the plain lines of the shipped config's [Languages] section. At least three
// languages, English among them, are required.
TEST(ShippedLanguages, EveryLanguageHasEveryTextTheProgramUses) {
    const QList<IniSection> config =
        ParseIniSections(ReadWholeFile(QString::fromStdString((ShippedFolder() / "config.ini").string())));
    QStringList languages;
    for (const IniSection& section : config) {
        if (section.name == QStringLiteral("Languages")) languages = section.lines;
    }
    ASSERT_TRUE(languages.contains("English"));
    ASSERT_GE(languages.size(), 3);

    const std::set<std::pair<QString, QString>> used = KeysTheProgramUses();
    // These checks pin known lookups that the source search must find, plus one id it must not
    // report, so a search that breaks cannot pass unnoticed.
    ASSERT_TRUE(used.count({"Messages", "MSG0709"}));  // the search above found the windows' lookups
    ASSERT_TRUE(used.count({"ProgressWnd", "Stopping"}));
    ASSERT_TRUE(used.count({"RecoverProcessWnd", "DetailSuccess"}));
    ASSERT_TRUE(used.count({"RecoverProcessWnd", "FinishBtn"}));
    ASSERT_TRUE(used.count({"MainWnd", "PageText"}));
    ASSERT_FALSE(used.count({"Messages", "MSG0807"}));
    const TextSections english = ShippedTexts("English");
    for (const QString& language : languages) {
        SCOPED_TRACE(language.toStdString());
        const TextSections texts = ShippedTexts(language);
        for (const auto& [section, key] : used) {
            // Each language must give a non-empty text for every key the program uses.
            EXPECT_FALSE(texts.value(section).value(key).isEmpty())
                << section.toStdString() << "/" << key.toStdString();
        }
        // Same keys as English, and the same conversions in the same order, so no format takes an
        // argument of the wrong kind.
        for (auto s = english.begin(); s != english.end(); ++s) {
            for (auto k = s.value().begin(); k != s.value().end(); ++k) {
                // A key missing from the translation reads as empty here, so it fails the check
                // below as well.
                const QString translated = texts.value(s.key()).value(k.key());
                EXPECT_FALSE(translated.isEmpty()) << s.key().toStdString() << "/" << k.key().toStdString();
                EXPECT_EQ(Conversions(translated), Conversions(k.value()))
                    << s.key().toStdString() << "/" << k.key().toStdString();
            }
        }
        // The reverse check: a translation may not carry keys that English lacks.
        for (auto s = texts.begin(); s != texts.end(); ++s) {
            for (auto k = s.value().begin(); k != s.value().end(); ++k) {
                EXPECT_TRUE(english.value(s.key()).contains(k.key()))
                    << "only in " << language.toStdString() << ": " << k.key().toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace qm::app
