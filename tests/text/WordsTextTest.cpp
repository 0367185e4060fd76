// The delivery and vocabulary side of the text core: right-to-left counts, application
// classes, the remote-desktop key map, custom vocabulary, selection comparison, the
// correction finder and the busy label.

#include "foundation/Log.h"
#include "foundation/TextUnits.h"
#include "text/ApplicationClasses.h"
#include "text/BusyLabel.h"
#include "text/CustomWordReplacer.h"
#include "text/DeleteSteps.h"
#include "text/TerminalPaste.h"
#include "text/RemoteKeystrokes.h"
#include "text/RightToLeft.h"
#include "text/SelectionCheck.h"
#include "text/WordFixFinder.h"

#include <QTest>

using namespace talvenor;

using WordList = QList<QPair<QString, QStringList>>;

namespace {

// A US keyboard in miniature: key codes 0.. as on a US layout for a few keys, with a
// dead key for the circumflex and a key that types "a" again.
class FakeUsLayout : public KeyLayout {
public:
    // Both fields are open so that a test can pass the same keys off as another layout or as one
    // without key data.
    QString id = QStringLiteral("us");
    bool keyData = true;
    QString layoutID() const override { return id; }
    bool hasKeyData() const override { return keyData; }
    int minKeyCode() const override { return 0; }
    // The codes run from 0 to 127, but only a few have keys here. For the others character()
    // answers with an empty string, so a scan over the range must cope with gaps.
    int maxKeyCode() const override { return 127; }
    // Levels count from 1, in the order none, Shift, AltGr, Shift with AltGr; any other level
    // would read outside the list.
    QString character(int code, int level) const override
    {
        // code: {none, Shift, AltGr, Shift+AltGr}
        static const QHash<int, QStringList> keys = {
            {0, {"a", "A", "å", "Å"}},
            {1, {"s", "S", "ß", ""}},
            {18, {"1", "!", "¡", "⁄"}},
            {22, {"6", "^", "§", "ﬂ"}},
            {34, {"i", "I", "", "ˆ"}}, // AltGr+i is a dead circumflex: nothing typed
            {40, {"a", "A", "", ""}},  // a second producer of "a", later in the order
            {49, {" ", " ", " ", " "}},
            {50, {"`", "~", "", "`"}},
            {60, {"ab", "", "", ""}},  // more than one character is never a key's character
        };
        const auto it = keys.constFind(code);
        if (it == keys.constEnd())
            return {};
        return (*it)[level - 1];
    }
};

// Gives each word a fresh random id, so two calls with the same list produce entries that differ
// in their ids. A test that compares ids or relies on cached rules has to keep one result and use
// it again.
std::vector<CustomWord> entries(const WordList& list)
{
    std::vector<CustomWord> out;
    for (const auto& [word, heard] : list)
        out.push_back(CustomWord{QUuid::createUuid(), word, heard});
    return out;
}

// Stands in for a dictionary with a few fixed words, whatever their case: "Bill" and "BILL" are
// ordinary because "bill" is listed, while "iPhone", "Kubernetes" and "Xqzt" are not.
bool ordinaryEnglish(const QString& word)
{
    static const QStringList known = {"dog", "cat", "the", "see", "meet", "bill", "at", "noon", "use", "daily", "today"};
    return known.contains(word.toLower());
}

bool noSpellChecker(const QString& word)
{
    // Without a usable language, a word is ordinary unless it begins with a capital.
    return word.isEmpty() || !word[0].isUpper();
}

} // namespace

// Most tests here are tables whose rows run against static functions. QTest finds the rows of a
// slot by its name with _data added, so a table and its slot need not stand together, but renaming
// one without the other breaks the pair.
class WordsTextTest : public QObject {
    Q_OBJECT
private slots:
    void rightToLeftContains_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("one Hebrew letter") << "a ש" << true;
        QTest::newRow("one Arabic letter") << "ب" << true;
        // The comma lies in the Arabic block, so the test has to ask for letters of the script and
        // not for a range of code points.
        QTest::newRow("the Arabic comma is no letter") << QString::fromUtf8("a\u060cb") << false;
        QTest::newRow("Arabic-Indic digits are no letters") << "٣٤" << false;
        QTest::newRow("Latin text") << "hello" << false;
        // Presentation forms lie far from the main Hebrew block and still have to be recognised.
        QTest::newRow("a presentation form") << QString::fromUtf8("\ufb2a") << true;
        QTest::newRow("an empty text") << "" << false;
    }
    void rightToLeftContains()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(RightToLeft::contains(text), expected);
    }

    void rightToLeftBackspaces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("Latin letters one each") << "abc" << 3;
        // For Latin text one press removes the whole cluster, here two code points.
        QTest::newRow("a Latin letter with a combining accent is one") << QString::fromUtf8("e\u0301") << 1;
        // The letter and its point are one cluster on the screen, but they are deleted one by one,
        // so the count is 2.
        QTest::newRow("Hebrew with a vowel point counts its scalars") << QString::fromUtf8("\u05e9\u05c1") << 2;
        QTest::newRow("Arabic with a shadda and a fatha") << QString::fromUtf8("\u0628\u0651\u064e") << 3;
        QTest::newRow("plain Arabic letters one each") << "سلام" << 4;
        // The emoji and its skin tone are two scalars too, but only right-to-left clusters are
        // counted by scalars.
        QTest::newRow("an emoji is one") << "👍🏽" << 1;
        // The rule is applied to each cluster: "a" and the blank give one each, and the pointed
        // letter gives two.
        QTest::newRow("mixed") << QString::fromUtf8("a \u05e9\u05c1") << 4;
    }
    // Each terminal family gets the paste its stock key bindings take: a chord it does not
    // bind would reach the shell as a control byte the user never dictated.
    void terminalPasteByFamily_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("wmClass");
        QTest::addColumn<bool>("primary");
        QTest::newRow("GNOME Terminal takes Ctrl+Shift+V") << "gnome-terminal-server" << "Gnome-terminal" << false;
        QTest::newRow("kitty takes Ctrl+Shift+V") << "kitty" << "kitty" << false;
        QTest::newRow("Konsole takes Ctrl+Shift+V") << "konsole" << "konsole" << false;
        QTest::newRow("Alacritty takes Ctrl+Shift+V") << "Alacritty" << "Alacritty" << false;
        QTest::newRow("xterm pastes the primary selection") << "xterm" << "XTerm" << true;
        // The instance name is the same as for xterm and only the class differs, so the row shows
        // that both classes lead to the same paste.
        QTest::newRow("uxterm pastes the primary selection") << "xterm" << "UXTerm" << true;
        QTest::newRow("rxvt-unicode pastes the primary selection") << "urxvt" << "URxvt" << true;
    }
    void terminalPasteByFamily()
    {
        QFETCH(QString, instance);
        QFETCH(QString, wmClass);
        QFETCH(bool, primary);
        const LinuxAppIdentity identity{instance, wmClass, {}};
        // terminalPaste() is only of use for a window that is known as a terminal, so the row
        // first makes sure that this identity is recognised as one.
        QVERIFY(ApplicationClasses::isTerminalID(ApplicationClasses::logicalID(identity)));
        QCOMPARE(terminalPaste(identity) == TerminalPaste::primarySelection, primary);
    }

    // Delete presses and arrow steps over clusters of several scalars, as the windows take
    // them: a text field deletes Devanagari, Thai or Hebrew scalar by scalar; a shell's
    // line editor takes a zero-width mark with the letter before it.
    void deleteSteps_data()
    {
        QTest::addColumn<QString>("text");
        // This is not the same as equal counts: the Thai row with a spacing vowel needs 2 and 2
        // and is still not alike.
        QTest::addColumn<bool>("alike");
        QTest::addColumn<int>("backspaces");
        QTest::addColumn<int>("terminal");
        QTest::newRow("plain Latin") << "word" << true << 4 << 4;
        QTest::newRow("a precomposed accent") << "café" << true << 4 << 4;
        QTest::newRow("a combining accent on Latin steps whole") << QString::fromUtf8("café") << true << 4 << 4;
        QTest::newRow("Cyrillic") << "мир" << true << 3 << 3;
        QTest::newRow("Japanese") << "天気" << true << 2 << 2;
        // न म स ् त े: the virama and the vowel sign E take no column.
        QTest::newRow("Devanagari with a conjunct and a vowel sign") << "नमस्ते" << false << 6 << 4;
        // द ो स ् त ो ं
        QTest::newRow("Devanagari with a nasal mark") << "दोस्तों" << false << 7 << 5;
        // ก ำ: the vowel AM takes a column.
        QTest::newRow("Thai with a spacing vowel") << "กำ" << false << 2 << 2;
        // The text has two scalars, so a text field needs two presses. The tone mark takes no
        // column, so a shell removes it together with its letter in one.
        QTest::newRow("Thai with a tone mark") << QString::fromUtf8("ก่") << false << 2 << 1;
        QTest::newRow("Hebrew with a point") << QString::fromUtf8("שׁ") << false << 2 << 1;
        // These letters carry no marks, so each is a cluster of its own. The script alone does not
        // make the steps differ.
        QTest::newRow("plain Arabic") << "سلام" << true << 4 << 4;
    }
    void deleteSteps()
    {
        QFETCH(QString, text);
        QFETCH(bool, alike);
        QFETCH(int, backspaces);
        QFETCH(int, terminal);
        QCOMPARE(DeleteSteps::stepsAlike(text), alike);
        QCOMPARE(DeleteSteps::backspaces(text), backspaces);
        QCOMPARE(DeleteSteps::terminalBackspaces(text), terminal);
    }

    void rightToLeftBackspaces()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        QCOMPARE(RightToLeft::backspaces(text), expected);
    }

    void caretRelativeRange_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("old");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("expectedLocation");
        QTest::newRow("text ending at the caret") << true << 10 << 0 << "hello" << true << 5;
        // The selection runs from 8 to 10, and the text is taken to end at its end, not at its
        // start: 10 - 5 = 5.
        QTest::newRow("text ending at the selection's end") << true << 8 << 2 << "hello" << true << 5;
        // The start comes to exactly 0, which is still a valid place.
        QTest::newRow("exactly from the start") << true << 5 << 0 << "hello" << true << 0;
        // Five units cannot end at 3: the start would be -2, so there is no range.
        QTest::newRow("caret at 3 with five units of text") << true << 3 << 0 << "hello" << false << 0;
        QTest::newRow("an unreadable range") << false << 0 << 0 << "hi" << false << 0;
        // "a", two units for the emoji and "b" make 4, so a caret at 4 leads back to the start.
        // Counting characters would give 1.
        QTest::newRow("an emoji counts two units") << true << 4 << 0 << "a😀b" << true << 0;
    }
    void caretRelativeRange()
    {
        QFETCH(bool, readable);
        QFETCH(int, location);
        QFETCH(int, length);
        QFETCH(QString, old);
        QFETCH(bool, found);
        QFETCH(int, expectedLocation);
        // For an unreadable range the location and length of the row are not used at all.
        const auto selection = readable ? std::optional<Utf16Range>(Utf16Range{location, length}) : std::nullopt;
        // The plain name would find the test slot of the same name and not the free function.
        const auto range = talvenor::caretRelativeRange(selection, old);
        QCOMPARE(range.has_value(), found);
        // Looking into an empty optional is undefined, so the range is compared only where one is
        // expected.
        if (found)
            QCOMPARE(*range, (Utf16Range{expectedLocation, int(old.size())}));
    }

    void linuxIdentities_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("logical");
        QTest::addColumn<QString>("kind"); // terminal, editor, remote, other
        // Several Linux terminals are mapped to this one id, so code that knows only the id treats
        // them alike. kitty, WezTerm and Ghostty have ids of their own.
        const QString term = "com.apple.Terminal";
        QTest::newRow("GNOME Terminal") << "gnome-terminal-server" << "Gnome-terminal" << "" << term << "terminal";
        QTest::newRow("Konsole") << "konsole" << "konsole" << "" << term << "terminal";
        QTest::newRow("xterm") << "xterm" << "XTerm" << "" << term << "terminal";
        QTest::newRow("Alacritty") << "Alacritty" << "Alacritty" << "" << term << "terminal";
        QTest::newRow("tilix") << "tilix" << "Tilix" << "" << term << "terminal";
        QTest::newRow("xfce4-terminal") << "xfce4-terminal" << "Xfce4-terminal" << "" << term << "terminal";
        QTest::newRow("Terminator") << "terminator" << "Terminator" << "" << term << "terminal";
        QTest::newRow("kitty") << "kitty" << "kitty" << "" << "net.kovidgoyal.kitty" << "terminal";
        QTest::newRow("WezTerm") << "org.wezfurlong.wezterm" << "org.wezfurlong.wezterm" << "" << "com.github.wez.wezterm" << "terminal";
        QTest::newRow("Ghostty") << "ghostty" << "com.mitchellh.ghostty" << "" << "com.mitchellh.ghostty" << "terminal";
        QTest::newRow("Code") << "code" << "Code" << "" << "com.microsoft.VSCode" << "editor";
        QTest::newRow("Cursor") << "cursor" << "Cursor" << "" << "com.todesktop.230313mzl4w4u92" << "editor";
        QTest::newRow("Remmina") << "org.remmina.Remmina" << "org.remmina.Remmina" << "" << "com.microsoft.rdc.macos" << "remote";
        QTest::newRow("TigerVNC") << "vncviewer" << "Vncviewer" << "" << "com.tigervnc.tigervnc" << "remote";
        // Remmina and FreeRDP share one id, so the number of ids says nothing about the number of
        // programs that are recognised.
        QTest::newRow("FreeRDP") << "xfreerdp" << "xfreerdp" << "" << "com.microsoft.rdc.macos" << "remote";
        QTest::newRow("RustDesk") << "rustdesk" << "rustdesk" << "" << "com.carriez.rustdesk" << "remote";
        QTest::newRow("AnyDesk") << "anydesk" << "Anydesk" << "" << "com.philandro.anydesk" << "remote";
        QTest::newRow("TeamViewer") << "TeamViewer" << "TeamViewer" << "" << "com.teamviewer.TeamViewer" << "remote";
        QTest::newRow("NoMachine") << "nxplayer.bin" << "Nxplayer.bin" << "" << "com.nomachine.nxplayer" << "remote";
        QTest::newRow("Moonlight") << "moonlight" << "Moonlight" << "" << "com.moonlight-stream.Moonlight" << "remote";
        // The window names are unknown, so the terminal can only come from the desktop id.
        QTest::newRow("a desktop id wins") << "foo" << "Foo" << "org.gnome.Terminal.desktop" << term << "terminal";
        // The id is the desktop name without its ".desktop" ending, and it belongs to none of the
        // three classes.
        QTest::newRow("an unknown program keeps its name") << "gedit" << "Gedit" << "org.gnome.gedit.desktop"
                                                           << "org.gnome.gedit" << "other";
        // Empty names must give an empty id, and that id must not count as a member of any class.
        QTest::newRow("nothing known") << "" << "" << "" << "" << "other";
    }
    void linuxIdentities()
    {
        QFETCH(QString, instance);
        QFETCH(QString, windowClass);
        QFETCH(QString, desktop);
        QFETCH(QString, logical);
        QFETCH(QString, kind);
        const QString id = ApplicationClasses::logicalID({instance, windowClass, desktop});
        QCOMPARE(id, logical);
        // All three questions are asked for each row, so an id that slipped into a second class
        // would fail here as well as a missing one.
        QCOMPARE(ApplicationClasses::isTerminalID(id), kind == "terminal");
        QCOMPARE(ApplicationClasses::isCodeEditorID(id), kind == "editor");
        QCOMPARE(RemoteKeystrokes::clientBundleIDs().contains(id), kind == "remote");
    }

    void applicationClassLists()
    {
        // The sizes are fixed on purpose of the check: adding an id to either list means changing
        // the number here too.
        QCOMPARE(ApplicationClasses::terminalIDs().size(), 7);
        QCOMPARE(ApplicationClasses::terminalIDs().first(), QStringLiteral("com.apple.Terminal"));
        QCOMPARE(RemoteKeystrokes::clientBundleIDs().size(), 12);
        QVERIFY(RemoteKeystrokes::clientBundleIDs().contains(ApplicationClasses::screenSharingID));
        // Membership is exact.
        QVERIFY(!ApplicationClasses::isTerminalID("com.apple.terminal"));
    }

    void terminalCanvas_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<bool>("range");
        QTest::addColumn<bool>("insertionPoint");
        QTest::addColumn<bool>("terminal");
        // The generic roles count as a terminal canvas only while nothing shows that text can be
        // edited or selected in them.
        QTest::newRow("a bare group") << "AXGroup" << false << false << false << true;
        QTest::newRow("a web area") << "AXWebArea" << false << false << false << true;
        QTest::newRow("static text") << "AXStaticText" << false << false << false << true;
        QTest::newRow("unknown") << "AXUnknown" << false << false << false << true;
        // The role settles it: a text area is refused even with none of the three signs of
        // editing.
        QTest::newRow("a text area is never a terminal") << "AXTextArea" << false << false << false << false;
        QTest::newRow("a text field is never a terminal") << "AXTextField" << false << false << false << false;
        // In this row and the next two a single sign is set, which shows that each is enough by
        // itself to rule a terminal out.
        QTest::newRow("an editable group") << "AXGroup" << true << false << false << false;
        QTest::newRow("a group with a selected range") << "AXGroup" << false << true << false << false;
        QTest::newRow("a group with an insertion point") << "AXGroup" << false << false << true << false;
        QTest::newRow("a button") << "AXButton" << false << false << false << false;
    }
    void terminalCanvas()
    {
        QFETCH(QString, role);
        QFETCH(bool, editable);
        QFETCH(bool, range);
        QFETCH(bool, insertionPoint);
        QFETCH(bool, terminal);
        FocusedElementMetadata m;
        m.role = role;
        m.editable = editable;
        m.hasSelectedTextRange = range;
        m.hasInsertionPoint = insertionPoint;
        // Set in all rows, so having a value is not a reason to refuse an element.
        m.hasValue = true;
        QCOMPARE(ApplicationClasses::looksLikeTerminalCanvas(m), terminal);
    }

    void deviceFlags_data()
    {
        QTest::addColumn<qulonglong>("flags");
        QTest::addColumn<qulonglong>("sent");
        // The flag keeps its own bit and gains a low one for the key itself: Shift 0x20000 gains
        // 0x2, which gives 0x20002.
        QTest::newRow("Shift") << qulonglong(0x20000) << qulonglong(0x20002);
        QTest::newRow("Option") << qulonglong(0x80000) << qulonglong(0x80020);
        // Each modifier adds its own low bit: 0x2 for Shift and 0x20 for Option make 0x22 on top
        // of 0xA0000.
        QTest::newRow("Shift and Option") << qulonglong(0xA0000) << qulonglong(0xA0022);
        QTest::newRow("none") << qulonglong(0) << qulonglong(0);
        QTest::newRow("Command") << qulonglong(0x100000) << qulonglong(0x100008);
        QTest::newRow("Control") << qulonglong(0x40000) << qulonglong(0x40001);
        QTest::newRow("Shift and Command") << qulonglong(0x120000) << qulonglong(0x12000A);
    }
    void deviceFlags()
    {
        QFETCH(qulonglong, flags);
        QFETCH(qulonglong, sent);
        // Both sides of QCOMPARE need the same type, so the result is widened to the column's
        // type.
        QCOMPARE(qulonglong(RemoteKeystrokes::deviceFlags(flags)), sent);
    }

    void keyMap_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<int>("code");
        QTest::addColumn<qulonglong>("flags");
        // Keys 0 and 40 both type "a". Key 0 comes first in the scan, so its code is the one that
        // stays in the map.
        QTest::newRow("a lowercase letter needs no modifier") << "a" << true << 0 << qulonglong(0);
        QTest::newRow("a capital needs Shift") << "A" << true << 0 << qulonglong(0x20000);
        QTest::newRow("an AltGr character needs Option") << "å" << true << 0 << qulonglong(0x80000);
        // The flags of both modifiers are joined: 0x20000 and 0x80000 give 0xA0000.
        QTest::newRow("Shift and AltGr") << "Å" << true << 0 << qulonglong(0xA0000);
        // Key 50 types this character plain and again with Shift and AltGr. The plain one must
        // win, or needless modifiers would be sent.
        QTest::newRow("the first producer wins: no modifier before Shift") << "`" << true << 50 << qulonglong(0);
        QTest::newRow("a digit") << "1" << true << 18 << qulonglong(0);
        QTest::newRow("the space") << " " << true << 49 << qulonglong(0);
        // The fake types nothing for AltGr and "i", so the dead key leaves no entry, and no
        // composed letter can be built from it.
        QTest::newRow("a character only a dead key sequence makes") << "î" << false << 0 << qulonglong(0);
        // Key 60 returns two characters at once; such a key must not be entered under the pair or
        // under either letter.
        QTest::newRow("two characters on one key are skipped") << "ab" << false << 0 << qulonglong(0);
        QTest::newRow("a character the layout lacks") << "€" << false << 0 << qulonglong(0);
    }
    void keyMap()
    {
        QFETCH(QString, character);
        QFETCH(bool, mapped);
        QFETCH(int, code);
        QFETCH(qulonglong, flags);
        FakeUsLayout layout;
        RemoteKeystrokes keys;
        // key() looks only into the map, so the map has to be built from a layout first.
        keys.refreshMapIfNeeded(&layout);
        const auto key = keys.key(character);
        QCOMPARE(key.has_value(), mapped);
        // The code and flags in the rows without a key are fillers and are not compared.
        if (mapped) {
            QCOMPARE(int(key->code), code);
            QCOMPARE(qulonglong(key->flags), flags);
        }
    }

    void keyMapFollowsTheLayout()
    {
        // The capture has to exist before the first refresh, because the log line is written while
        // the map is built.
        Log::Capture log;
        FakeUsLayout us;
        RemoteKeystrokes keys;
        keys.refreshMapIfNeeded(&us);
        QCOMPARE(keys.mapSourceID.value_or(QString()), QStringLiteral("us"));
        const int size = keys.map.size();
        QVERIFY(log.contains(QStringLiteral("[RemoteKeystrokes] Layout us: %1 characters on keys").arg(size)));
        keys.refreshMapIfNeeded(&us);
        // Still one line: a refresh with the same layout id does not build the map again.
        QCOMPARE(log.count(QStringLiteral("[RemoteKeystrokes] Layout")), 1);

        // The keys are the same as before and only the id will differ, so the second log line can
        // come only from the changed id.
        FakeUsLayout other;
        other.id = QStringLiteral("de");
        keys.refreshMapIfNeeded(&other);
        QCOMPARE(keys.mapSourceID.value_or(QString()), QStringLiteral("de"));
        QCOMPARE(log.count(QStringLiteral("[RemoteKeystrokes] Layout")), 2);

        // No layout: the old map stays.
        keys.refreshMapIfNeeded(nullptr);
        // Keeping the old map means that keys can still be found while no layout is available.
        QCOMPARE(keys.map.size(), size);

        // A layout without key data empties the map, and it is built again next time.
        FakeUsLayout empty;
        // This is the id the map already carries. With it a refresh would count as up to date, so
        // the stored id is set to "x" below to force a new build.
        empty.id = QStringLiteral("de");
        empty.keyData = false;
        keys.mapSourceID = QStringLiteral("x");
        keys.refreshMapIfNeeded(&empty);
        QVERIFY(keys.map.isEmpty());
        empty.keyData = true;
        // The id is the same as in the call before, and the map is still built. An empty result
        // must therefore not be remembered as the finished map of this layout.
        keys.refreshMapIfNeeded(&empty);
        QCOMPARE(keys.map.size(), size);
    }

    void normalizedVocabulary()
    {
        // Cleaning, duplicates and the heard-as spellings of one entry.
        auto list = entries({{"  New   York ", {" new york", "", "newyork "}}, {"new york", {"nyc"}}, {"", {"x"}}});
        const auto out = CustomWordReplacer::normalized(list);
        // The second entry is the first word in another case and the third has no word, so one of
        // the three remains.
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0].word, QStringLiteral("New York"));
        // The spelling " new york" is dropped because it is the word itself, and the empty one
        // because it says nothing; "newyork " is kept without its blank. The "nyc" of the
        // duplicate entry is lost and not moved over.
        QCOMPARE(out[0].heardAs, QStringList{"newyork"});
        // The surviving entry keeps its own id, so whatever refers to it by id still finds it.
        QCOMPARE(out[0].id, list[0].id);

        // Five spellings at most; the first five are kept.
        auto many = entries({{"Word", {"a1", "a2", "A1", "a3", "a4", "a5", "a6"}}});
        // "A1" repeats "a1" and does not use up one of the five places, so "a5" still fits and
        // only "a6" is cut off.
        QCOMPARE(CustomWordReplacer::normalized(many)[0].heardAs, (QStringList{"a1", "a2", "a3", "a4", "a5"}));

        // A hundred entries at most; the later ones go.
        std::vector<CustomWord> hundredOne;
        for (int i = 0; i < 101; ++i)
            hundredOne.push_back({QUuid::createUuid(), QStringLiteral("w%1").arg(i), {}});
        const auto bounded = CustomWordReplacer::normalized(hundredOne);
        QCOMPARE(bounded.size(), size_t(100));
        // The words run from w0 to w100, so the hundredth is w99 and w100 is the one that goes.
        QCOMPARE(bounded.back().word, QStringLiteral("w99"));

        // A word of 60 characters keeps its first 50.
        const QString sixty(60, QLatin1Char('x'));
        // The limit of 50 also counts clusters. In the check below the emoji is one character of
        // four units, so 50 kept characters come to 49 + 4 = 53 units.
        QCOMPARE(CustomWordReplacer::normalized(entries({{sixty, {}}}))[0].word, QString(50, QLatin1Char('x')));
        // Characters are clusters, not units.
        QCOMPARE(CustomWordReplacer::clean(QString(60, QLatin1Char('y')).replace(0, 1, "👍🏽")).size(), 49 + 4);
    }

    void applyVocabulary_data()
    {
        QTest::addColumn<WordList>("words");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        using L = WordList;
        QTest::newRow("the word itself in any case") << L{{"iPhone", {}}} << "my iphone and IPHONE" << "my iPhone and iPhone";
        QTest::newRow("a spelling with hyphens") << L{{"Sky Lab-One", {}}} << "we use sky lab-one" << "we use Sky Lab-One";
        // The word has three parts, split at the blank and at the hyphen. They are found with no
        // separator between them too, and the text gets the entry's own spelling back.
        QTest::newRow("the parts run together") << L{{"Sky Lab-One", {}}} << "skylabone" << "Sky Lab-One";
        // The "s" continues the last part, so this is another word and must not be changed in its
        // middle.
        QTest::newRow("a letter after the match keeps it apart") << L{{"Sky Lab-One", {}}} << "sky lab-ones" << "sky lab-ones";
        // The spelling has one blank and the text two; the amount of space between the parts does
        // not matter.
        QTest::newRow("a heard-as spelling") << L{{"Kubernetes", {"cuber nettis"}}} << "deploy cuber  nettis now"
                                             << "deploy Kubernetes now";
        // With the shorter rule first, "new york" would become "NY" and "city" would be left
        // behind.
        QTest::newRow("longest spelling first")
            << L{{"NY", {"new york"}}, {"New York City", {"new york city"}}} << "in new york city" << "in New York City";
        // The "$1" comes from the user's word and must not be taken as a reference to a captured
        // group.
        QTest::newRow("a dollar sign is written literally") << L{{"$1 Shop", {"dollar shop"}}} << "the dollar shop"
                                                            << "the $1 Shop";
        QTest::newRow("a backslash is written literally") << L{{"C\\D", {"cd"}}} << "a cd" << "a C\\D";
        // Nothing is left of the spelling once its separators are gone. A rule made from it would
        // have no letters to hold on to, so none is made.
        QTest::newRow("a spelling of only hyphens makes no rule") << L{{"Odd", {"- -"}}} << "a - - b" << "a - - b";
        // A digit right after the match counts like a letter: "ace2" stays, while the
        // free-standing "ace" is replaced.
        QTest::newRow("numbers keep a match apart") << L{{"Ace", {}}} << "ace2 ace" << "ace2 Ace";
        // Replaced text is never matched again.
        QTest::newRow("a rule's output is not rewritten by a later rule")
            << L{{"New York", {"york"}}} << "new york and york" << "New York and New York";
        QTest::newRow("an earlier rule's output is not rewritten by a shorter one")
            << L{{"Big Apple", {"new york"}}, {"Apple Inc", {"apple"}}} << "new york apple" << "Big Apple Apple Inc";
        QTest::newRow("an empty list changes nothing") << L{} << "new york" << "new york";
        QTest::newRow("an empty text stays empty") << L{{"X", {}}} << "" << "";
    }
    void applyVocabulary()
    {
        QFETCH(WordList, words);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The list is built once and used for two calls, since entries() would give it new ids the
        // second time.
        const auto list = entries(words);
        QCOMPARE(CustomWordReplacer::apply(text, list), expected);
        // Cached rules give the same answer, and a changed list is not served stale rules.
        QCOMPARE(CustomWordReplacer::apply(text, list), expected);
        // None of the texts contains "zzz", so the text must come back unchanged. Rules left over
        // from the list before would show up here.
        QCOMPARE(CustomWordReplacer::apply(text, entries({{"zzz", {}}})), text);
    }

    void selectionWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("spacing") << "  hello \n world\t" << "hello world";
        // Zero-width characters are taken out and do not split a word, so "he" and "llo" grow
        // together again.
        QTest::newRow("zero-width characters") << QString::fromUtf8("he\u200bllo\ufeff wor\u200dld") << "hello world";
        QTest::newRow("case and punctuation stay") << "Hello, World!" << "Hello, World!";
        // The non-breaking space is treated as a blank, unlike the zero-width characters above.
        QTest::newRow("a non-breaking space separates") << QString::fromUtf8("a\u00a0b") << "a b";
        QTest::newRow("empty") << " \n " << "";
    }
    void selectionWords()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(SelectionCheck::words(text), expected);
    }

    void tokens_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("punctuation is trimmed") << "Hello, world! (yes)" << QStringList{"Hello", "world", "yes"};
        // These signs belong to names such as "A+" and "#tag", so they are spared even at the edge
        // of a word.
        QTest::newRow("plus, hash and ampersand stay") << "AT&T A+ #tag" << QStringList{"AT&T", "A+", "#tag"};
        QTest::newRow("inner punctuation stays") << "e-mail don't" << QStringList{"e-mail", "don't"};
        // The last piece is a lone symbol. Nothing is left of it after trimming, so it gives no
        // token at all.
        QTest::newRow("symbols go") << "$5 «quoted» ©" << QStringList{"5", "quoted"};
        QTest::newRow("line breaks separate") << "a\nb" << QStringList{"a", "b"};
    }
    void tokens()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QStringList cores;
        for (const auto& t : WordFixFinder::tokens(text))
            cores << t.core;
        QCOMPARE(cores, expected);
    }

    void replacements_data()
    {
        QTest::addColumn<QStringList>("old");
        QTest::addColumn<QStringList>("now");
        QTest::addColumn<QList<int>>("hunks"); // four numbers per hunk
        // The four numbers are two half-open ranges: old words from 1 up to but not including 2,
        // and the same for the new words.
        QTest::newRow("one replaced word") << QStringList{"a", "b", "c"} << QStringList{"a", "x", "c"} << QList<int>{1, 2, 1, 2};
        // Old words 1 and 2, "i phone", stand against the single new word 1, "iPhone"; the two
        // ranges need not be of equal length.
        QTest::newRow("two words become one") << QStringList{"use", "i", "phone", "daily"}
                                              << QStringList{"use", "iPhone", "daily"} << QList<int>{1, 3, 1, 2};
        // A hunk needs words on both sides. A pure deletion has none on the new side, so it is not
        // a replacement.
        QTest::newRow("only a deletion") << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << QList<int>{};
        QTest::newRow("only an addition") << QStringList{"a", "c"} << QStringList{"a", "b", "c"} << QList<int>{};
        // The unchanged "b" keeps the two changes apart, and they are reported in the order of the
        // text.
        QTest::newRow("two hunks in order") << QStringList{"a", "b", "c", "d"} << QStringList{"x", "b", "y", "d"}
                                            << QList<int>{0, 1, 0, 1, 2, 3, 2, 3};
        QTest::newRow("a replacement at the end") << QStringList{"a", "b"} << QStringList{"a", "c"} << QList<int>{1, 2, 1, 2};
        QTest::newRow("empty sides") << QStringList{} << QStringList{"a"} << QList<int>{};
    }
    void replacements()
    {
        QFETCH(QStringList, old);
        QFETCH(QStringList, now);
        QFETCH(QList<int>, hunks);
        QList<int> got;
        for (const auto& h : WordFixFinder::replacements(old, now))
            got << h.oldBegin << h.oldEnd << h.newBegin << h.newEnd;
        QCOMPARE(got, hunks);
    }

    void replacementsStayWithinTheirCap()
    {
        QStringList big;
        for (int i = 0; i < 601; ++i)
            big << QStringLiteral("w%1").arg(i);
        // 601 words are one too many, and the limit holds for either side by itself. The result is
        // empty, the same as when nothing was replaced.
        QVERIFY(WordFixFinder::replacements(big, QStringList{"x"}).empty());
        QVERIFY(WordFixFinder::replacements(QStringList{"x"}, big).empty());
        QStringList atCap = big.mid(0, 600);
        QStringList changed = atCap;
        // The last word is changed, so the comparison has to get through all 600 words to find it.
        changed[599] = QStringLiteral("Xyzzy");
        QCOMPARE(WordFixFinder::replacements(atCap, changed).size(), size_t(1));
        QVERIFY(!WordFixFinder::fix(big.join(' '), big.join(' ') + " Zq1", {}, noSpellChecker));
    }

    void fix_data()
    {
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<bool>("withSpellChecker");
        QTest::addColumn<WordList>("known");
        QTest::addColumn<QString>("word"); // "<none>" for no fix
        QTest::addColumn<QString>("heardAs");
        using L = WordList;
        QTest::newRow("two words become a distinctive one") << "I use i phone daily" << "I use iPhone daily" << true << L{}
                                                            << "iPhone" << "i phone";
        // The known spelling is "I Phone" and the heard one "i phone"; they differ only in case,
        // so there is nothing new to learn.
        QTest::newRow("an already learned spelling") << "I use i phone daily" << "I use iPhone daily" << true
                                                     << L{{"iPhone", {"I Phone"}}} << "<none>" << "";
        QTest::newRow("a capitalised ordinary word") << "meet bill at noon" << "meet Bill at noon" << true << L{} << "<none>" << "";
        // The test without a dictionary calls "Bill" distinctive, and still nothing is reported:
        // when only the case changes, a capital at the start is not enough.
        QTest::newRow("a capitalised ordinary word, no spell checker")
            << "meet bill at noon" << "meet Bill at noon" << false << L{} << "<none>" << "";
        // The capitals go beyond the first letter, so this is reported although "bill" is an
        // ordinary word. The spelling is empty because the old text differs only in case.
        QTest::newRow("uppercase after the first letter") << "meet bill at noon" << "meet BILL at noon" << true << L{}
                                                          << "BILL" << "";
        QTest::newRow("a case change already listed exactly") << "meet bill at noon" << "meet BILL at noon" << true
                                                              << L{{"BILL", {}}} << "<none>" << "";
        QTest::newRow("an ordinary word is not learned") << "see the cat" << "see the dog" << true << L{} << "<none>" << "";
        // "Xqzt" is distinctive but shares only its last letter with "cat", so it is taken for
        // another word and not for a correction.
        QTest::newRow("another word, too far") << "see the cat" << "see the Xqzt" << true << L{} << "<none>" << "";
        QTest::newRow("a spelling close enough") << "deploy to cubernetis today" << "deploy to Kubernetes today" << true
                                                 << L{} << "Kubernetes" << "cubernetis";
        // The result here is no fix: "k eight s" without its blanks is "keights", five edits away
        // from "k8s", which has only three characters.
        QTest::newRow("a word with a digit is distinctive") << "call the k eight s team" << "call the k8s team" << true
                                                            << L{} << "<none>" << "";
        // One old stretch of two words, "the cat", stands against four new ones, which is more
        // than a correction may have.
        QTest::newRow("four new words are never reported") << "see the cat" << "see Ab Cd Ef Gh" << true << L{} << "<none>" << "";
        QTest::newRow("a single character is never reported") << "take plan b now" << "take plan X now" << true << L{}
                                                               << "<none>" << "";
        QTest::newRow("a deletion reports nothing") << "see the cat" << "see cat" << true << L{} << "<none>" << "";
        // Without its accent the new word equals the old one, so they are close. They differ in
        // more than case, though, so "zurich" is kept as the heard spelling, unlike in the "BILL"
        // row.
        QTest::newRow("diacritics fold away") << "visit zurich soon" << "visit Zürich soon" << false << L{} << "Zürich"
                                              << "zurich";
        // The full stop is trimmed off both words before they are compared, so it ends up neither
        // in the word nor in the spelling.
        QTest::newRow("punctuation does not count") << "use i phone." << "use iPhone." << true << L{} << "iPhone" << "i phone";
    }
    void fix()
    {
        QFETCH(QString, inserted);
        QFETCH(QString, edited);
        QFETCH(bool, withSpellChecker);
        QFETCH(WordList, known);
        QFETCH(QString, word);
        QFETCH(QString, heardAs);
        const auto found = WordFixFinder::fix(inserted, edited, entries(known),
                                              withSpellChecker ? WordFixFinder::RegularWordTest(ordinaryEnglish)
                                                               : WordFixFinder::RegularWordTest(noSpellChecker));
        if (word == "<none>") {
            // The message is guarded by its own check, because it may be built even when nothing
            // was found.
            QVERIFY2(!found, qPrintable(found ? found->word : QString()));
        } else {
            // This must pass before the next line looks into the result.
            QVERIFY(found);
            QCOMPARE(*found, (WordFix{word, heardAs}));
        }
    }

    void qualifyLimits_data()
    {
        QTest::addColumn<QString>("was");
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("reported");
        // 49 letters and the "q" make exactly 50, and the capital at the end is what makes the
        // change worth reporting.
        QTest::newRow("fifty characters are allowed") << QString(49, 'x') + "q" << QString(49, 'x') + "Q" << true;
        QTest::newRow("fifty-one characters are not") << QString(50, 'x') + "q" << QString(50, 'x') + "Q" << false;
        // The text did change, but a word without a single letter is not vocabulary.
        QTest::newRow("no letter at all") << "12" << "13" << false;
        QTest::newRow("the same text") << "Xqz" << "Xqz" << false;
        // The limit on the number of words holds for the old side as well as for the new one.
        QTest::newRow("four old words") << "a b c d" << "Xqzv" << false;
        // Two letters are replaced, and two edits are still accepted for three characters. "cat"
        // and "Xqzt" in the rows of fix() are three edits apart and are refused.
        QTest::newRow("a short key within two edits") << "abc" << "Xbz" << true;
    }
    void qualifyLimits()
    {
        QFETCH(QString, was);
        QFETCH(QString, now);
        QFETCH(bool, reported);
        QCOMPARE(WordFixFinder::qualify(was, now, {}, ordinaryEnglish).has_value(), reported);
    }

    void editDistance_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // Two letters are replaced, "k" by "s" and "e" by "i", and a "g" is added at the end.
        QTest::newRow("kitten and sitting") << "kitten" << "sitting" << 3;
        QTest::newRow("empty and three") << "" << "abc" << 3;
        QTest::newRow("three and empty") << "abc" << "" << 3;
        QTest::newRow("equal") << "same" << "same" << 0;
        // The thumbs differ by a skin tone, which is a scalar of its own, but as whole characters
        // they are one replacement.
        QTest::newRow("clusters count once") << "a👍🏽" << "a👍" << 1;
    }
    void editDistance()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        // The function takes lists of characters, so the caller decides what counts as one;
        // splitting into UTF-16 units would give larger numbers for emoji.
        QCOMPARE(WordFixFinder::editDistance(TextUnits::graphemes(a), TextUnits::graphemes(b)), expected);
    }

    void editedRegion_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("expected"); // "<none>" for none
        // "Hi " before the range and " ok" after it must both be found again. Of the 12 units in
        // the new text they take 3 each, and the 6 between them are the answer.
        QTest::newRow("the stretch that replaced the text") << "Hi i phone ok" << 3 << 7 << "Hi iPhone ok" << "iPhone";
        // A change outside the range means that the place can no longer be trusted, so no region
        // is given even though "iPhone" is there.
        QTest::newRow("text before it changed") << "Hi i phone ok" << 3 << 7 << "Ho iPhone ok" << "<none>";
        QTest::newRow("text after it changed") << "Hi i phone ok" << 3 << 7 << "Hi iPhone OK" << "<none>";
        // Prefix and suffix need 6 units and the text has 2. The length has to be checked before
        // the middle is cut out, or its size would be negative.
        QTest::newRow("emptied below prefix and suffix") << "Hi i phone ok" << 3 << 7 << "Hi" << "<none>";
        QTest::newRow("a negative location") << "abc" << -1 << 1 << "abc" << "<none>";
        QTest::newRow("a negative length") << "abc" << 1 << -1 << "abc" << "<none>";
        QTest::newRow("a range past the end") << "abc" << 2 << 5 << "abc" << "<none>";
        // Adding 1 to the largest int would overflow, so the range has to be checked without
        // forming that sum.
        QTest::newRow("a huge length does not overflow") << "abc" << 1 << std::numeric_limits<int>::max() << "abc" << "<none>";
        // The emoji takes two units and the blank one, so the range starts at 3. Only the old "x"
        // lies inside it, and its replacement may be longer.
        QTest::newRow("an emoji in the prefix") << "😀 x" << 3 << 1 << "😀 yz" << "yz";
        // With nothing before or after the range there is nothing to compare, so the whole new
        // text is the region.
        QTest::newRow("the whole value") << "abc" << 0 << 3 << "xyz" << "xyz";
    }
    void editedRegion()
    {
        QFETCH(QString, before);
        QFETCH(int, location);
        QFETCH(int, length);
        QFETCH(QString, now);
        QFETCH(QString, expected);
        const auto region = WordFixFinder::editedRegion(before, {location, length}, now);
        QCOMPARE(region.value_or(QStringLiteral("<none>")), expected);
    }

    void keyFolding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::newRow("case") << "iPhone" << "iphone";
        // The blank goes as well as the sign, so "i phone" and "iPhone" get the same key.
        QTest::newRow("spaces and punctuation") << "i phone!" << "iphone";
        QTest::newRow("diacritics") << "Zürich Café" << "zurichcafe";
        // Digits are kept, so words that differ only in a number do not fall together.
        QTest::newRow("numbers stay") << "K8s" << "k8s";
    }
    void keyFolding()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QCOMPARE(WordFixFinder::key(text), key);
    }

    void busyLabel_data()
    {
        QTest::addColumn<QString>("style"); // "<none>" for no style
        QTest::addColumn<QString>("label");
        QTest::newRow("cleanup") << "cleanup" << "Cleaning up…";
        QTest::newRow("improve") << "improve" << "Improving…";
        QTest::newRow("translate") << "translate" << "Translating…";
        QTest::newRow("template") << "template" << "Applying template…";
        // A style without a label of its own gets the general one.
        QTest::newRow("shorten") << "shorten" << "Updating…";
        // The names are compared exactly, so a capital letter already leads to the general label.
        QTest::newRow("case matters") << "Cleanup" << "Updating…";
        QTest::newRow("no style") << "<none>" << "Updating…";
    }
    void busyLabel()
    {
        QFETCH(QString, style);
        QFETCH(QString, label);
        QCOMPARE(talvenor::busyLabel(style == "<none>" ? std::nullopt : std::optional<QString>(style)), label);
    }
};

QTEST_GUILESS_MAIN(WordsTextTest)
#include "WordsTextTest.moc"
