/*
 * Checks the conversions of KeyShortcut, a key code with a modifier mask: to display text, from
 * key events, and to and from JSON. Most tests are tables: a function ending in _data fills the
 * rows, and the slot of the same name runs once per row and reads the columns with QFETCH. Key
 * events are tested as X11 keysym and state pairs, and Qt events are first turned into such a pair
 * by VirtualKeys. Further tests loop over key codes to check that names, keysyms and codes agree
 * with each other.
 */
#include "app/KeyShortcut.h"
#include "platform/VirtualKeys.h"

#include <QJsonDocument>
#include <QKeyEvent>
#include <QTest>

using namespace talvenor;

namespace {
// The mask bits have Mac names but appear under desktop names: command as Super, option as Alt.
// The rows below give some values: command with shift is 0x300, option with shift 0xA00.
constexpr quint32 cmd = ModifierMask::cmdKey;
constexpr quint32 shift = ModifierMask::shiftKey;
constexpr quint32 option = ModifierMask::optionKey;
constexpr quint32 control = ModifierMask::controlKey;
} // namespace

class KeyShortcutTest : public QObject {
    Q_OBJECT
private slots:
    // The text is built from the modifiers in the fixed order Ctrl, Alt, Shift, Super, then the
    // key name, joined by plus signs. A code without a name is shown as "Key" and its number.
    void display_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("shown");
        QTest::newRow("option+shift+space") << 49u << (option | shift) << QStringLiteral("Alt+Shift+Space");
        QTest::newRow("option+space") << 49u << option << QStringLiteral("Alt+Space");
        QTest::newRow("control+option+command+K") << 40u << (control | option | cmd) << QStringLiteral("Ctrl+Alt+Super+K");
        // Code 0 is the A key, so zero cannot be used to mean "no key". The mask is a set of bits,
        // so the order in which it is written has no effect on the text.
        QTest::newRow("all four in fixed order") << 0u << (cmd | shift | option | control)
                                                 << QStringLiteral("Ctrl+Alt+Shift+Super+A");
        QTest::newRow("F5 alone") << 96u << 0u << QStringLiteral("F5");
        QTest::newRow("control+unnamed") << 10u << control << QStringLiteral("Ctrl+Key 10");
        QTest::newRow("space alone") << 49u << 0u << QStringLiteral("Space");
        QTest::newRow("unnamed alone") << 10u << 0u << QStringLiteral("Key 10");
        QTest::newRow("command+keypad enter") << 76u << cmd << QStringLiteral("Super+Pad Enter");
        // Bits outside the four modifiers are left out of the text only. HotkeyManager refuses
        // such a mask when it is registered.
        QTest::newRow("other mask bits not shown") << 49u << (option | 0x400u | 0x1u) << QStringLiteral("Alt+Space");
        QTest::newRow("only other bits") << 49u << 0x10000u << QStringLiteral("Space");
        QTest::newRow("backslash") << 42u << shift << QStringLiteral("Shift+\\");
        QTest::newRow("grave") << 50u << 0u << QStringLiteral("`");
        QTest::newRow("apostrophe") << 39u << 0u << QStringLiteral("'");
        QTest::newRow("return") << 36u << 0u << QStringLiteral("Enter");
        QTest::newRow("escape") << 53u << 0u << QStringLiteral("Esc");
        QTest::newRow("page down") << 121u << 0u << QStringLiteral("Page Down");
        // Key codes follow no numeric order: F17 is 64, and keypad 8 at 91 comes right after F20
        // at 90. Names must therefore come from a lookup and not from arithmetic on the code.
        QTest::newRow("F17 at 64") << 64u << 0u << QStringLiteral("F17");
        QTest::newRow("pad 8 at 91") << 91u << 0u << QStringLiteral("Pad 8");
        QTest::newRow("digit 5 at 23") << 23u << 0u << QStringLiteral("5");
        QTest::newRow("keypad plus unnamed") << 69u << 0u << QStringLiteral("Key 69");
        QTest::newRow("caps lock unnamed") << 57u << 0u << QStringLiteral("Key 57");
        // The code is printed as unsigned; through a signed int this one would read -1.
        QTest::newRow("largest code") << 4294967295u << 0u << QStringLiteral("Key 4294967295");
    }
    void display()
    {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, shown);
        QCOMPARE(KeyShortcut(keyCode, modifiers).display(), shown);
    }

    void functionKeysAreExactlyF1ToF20()
    {
        // The position in this list gives the name: 122 at index 0 is F1, 96 at index 4 is F5, and
        // 90 at index 19 is F20.
        const QList<quint32> functionCodes{122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                           103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
        int count = 0;
        for (quint32 code = 0; code < 256; ++code) {
            const bool expected = functionCodes.contains(code);
            QCOMPARE(KeyShortcut(code, 0).isFunctionKey(), expected);
            // The bool adds 1 for a function key and 0 for another code.
            count += expected;
            // Each is named F1…F20 in the order of the list.
            if (expected)
                QCOMPARE(KeyShortcut(code, 0).display(),
                         QStringLiteral("F%1").arg(functionCodes.indexOf(code) + 1));
        }
        // Twenty hits show that the list holds twenty different codes, all below 256. A code
        // entered twice would lower the count.
        QCOMPARE(count, 20);
    }

    void everyNamedKeyIsReachableOnTheDesktop()
    {
        // A shortcut the user can see by name must also be one we can grab, and the key
        // event of that key must give the same code back.
        int named = 0;
        for (quint32 code = 0; code < 128; ++code) {
            // The fallback text starts with "Key " and a space, which marks the code as unnamed,
            // so it is skipped.
            if (KeyShortcut(code, 0).display().startsWith(QLatin1String("Key ")))
                continue;
            ++named;
            const auto keysym = VirtualKeys::keysym(code);
            // QVERIFY2 leaves the test on failure, so the optional is not dereferenced below when
            // it is empty.
            QVERIFY2(keysym, qPrintable(QStringLiteral("no keysym for %1").arg(code)));
            // The round trip also rules out two named codes sharing one keysym, since the way back
            // can give only one of them.
            QCOMPARE(VirtualKeys::keyCode(*keysym), std::optional<quint32>(code));
        }
        // The loop skips unnamed codes, so a key that lost its name would go unnoticed without
        // this fixed count.
        QCOMPARE(named, 92);
    }

    void combinesModifierLists()
    {
        // The list form joins its entries with a bitwise or: option and shift give 0xA00.
        const KeyShortcut shortcut(49, {qint64(option), qint64(shift)});
        QCOMPARE(shortcut.keyCode, 49u);
        QCOMPARE(shortcut.carbonModifiers, 0xA00u);
        QCOMPARE(KeyShortcut(49, {}).carbonModifiers, 0u);
        // A repeated modifier changes nothing. Adding instead would turn 0x800 twice into 0x1000,
        // which is a different bit.
        QCOMPARE(KeyShortcut(49, {qint64(option), qint64(option)}).carbonModifiers, option);
        // Equality looks at both the code and the mask, and does not depend on which constructor
        // was used.
        QVERIFY(KeyShortcut(49, option) != KeyShortcut(49, option | shift));
        QVERIFY(KeyShortcut(49, option) != KeyShortcut(50, option));
        QVERIFY(KeyShortcut(49, option) == KeyShortcut(49, {qint64(option)}));
    }

    // The keysym selects the key code and the state supplies the modifiers. Of the state bits,
    // shift, control, mod1 (option) and mod4 (command) are carried over; the rows below show lock,
    // mod2, mod3, mod5 and a pointer button being dropped.
    void fromEvent_data()
    {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        const quint32 mod1 = X11State::mod1, mod2 = X11State::mod2, mod3 = X11State::mod3, mod4 = X11State::mod4,
                      mod5 = X11State::mod5, lock = X11State::lock, xShift = X11State::shift,
                      xControl = X11State::control;
        QTest::newRow("super+shift+k with caps lock") << quint32('k') << (mod4 | xShift | lock) << true << 40u << 0x300u;
        // Both cases of a letter lead to the same code, so the result does not depend on whether
        // shift was already applied to the keysym.
        QTest::newRow("upper-case K reported while shifted") << quint32('K') << (mod4 | xShift) << true << 40u << 0x300u;
        QTest::newRow("alt+space") << 0x20u << mod1 << true << 49u << option;
        // NumLock sets mod2. If it were kept, the same keys would give a different shortcut
        // depending on the lock.
        QTest::newRow("alt+shift+space with numlock") << 0x20u << (mod1 | xShift | mod2) << true << 49u << (option | shift);
        QTest::newRow("control+alt+super+a") << quint32('a') << (xControl | mod1 | mod4) << true << 0u
                                             << (control | option | cmd);
        QTest::newRow("mod3 and mod5 dropped") << 0xffc2u << (mod3 | mod5) << true << 96u << 0u;
        QTest::newRow("pointer button bits dropped") << 0xff1bu << (1u << 8 | xControl) << true << 53u << control;
        // The shifted character stands for its physical key: '!' gives 18, the key of digit 1, and
        // shift stays in the mask.
        QTest::newRow("shifted digit") << quint32('!') << xShift << true << 18u << shift;
        // Without NumLock this key sends a cursor keysym, but the result is still keypad 8 at code
        // 91.
        QTest::newRow("keypad 8 without numlock") << 0xff97u << 0u << true << 91u << 0u;
        QTest::newRow("keypad enter") << 0xff8du << mod4 << true << 76u << cmd;
        // A keysym without a code gives an empty result even with control held. The two zeros only
        // fill their columns and are not compared.
        QTest::newRow("no virtual code") << 0x1008ff13u << control << false << 0u << 0u;
    }
    void fromEvent()
    {
        QFETCH(quint32, keysym);
        QFETCH(quint32, state);
        QFETCH(bool, mapped);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        const auto shortcut = KeyShortcut::fromEvent(KeyEvent{keysym, state});
        QCOMPARE(shortcut.has_value(), mapped);
        if (mapped)
            QCOMPARE(*shortcut, KeyShortcut(keyCode, modifiers));
    }

    // The "native" row carries a keysym and state, which decide the result. The "rebuilt" rows
    // have zero for both, so the pair has to be derived from the Qt key and the Qt modifiers.
    void fromQtKeyEvent_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<quint32>("nativeKeysym");
        QTest::addColumn<quint32>("nativeState");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifierMask");
        const int metaShift = int(Qt::MetaModifier | Qt::ShiftModifier);
        QTest::newRow("native: super+shift+k with caps lock")
            << int(Qt::Key_K) << metaShift << quint32('k') << (X11State::mod4 | X11State::shift | X11State::lock)
            << true << 40u << 0x300u;
        QTest::newRow("rebuilt: meta+shift+K") << int(Qt::Key_K) << metaShift << 0u << 0u << true << 40u << 0x300u;
        QTest::newRow("rebuilt: alt+space") << int(Qt::Key_Space) << int(Qt::AltModifier) << 0u << 0u << true << 49u
                                            << option;
        QTest::newRow("rebuilt: ctrl+F5") << int(Qt::Key_F5) << int(Qt::ControlModifier) << 0u << 0u << true << 96u
                                          << control;
        QTest::newRow("rebuilt: F20") << int(Qt::Key_F20) << 0 << 0u << 0u << true << 90u << 0u;
        QTest::newRow("rebuilt: escape") << int(Qt::Key_Escape) << int(Qt::MetaModifier) << 0u << 0u << true << 53u
                                         << cmd;
        // Qt uses Key_8 for both eights. KeypadModifier alone separates code 91 here from 28 in
        // the next row, and it adds no bit to the mask.
        QTest::newRow("rebuilt: keypad 8") << int(Qt::Key_8) << int(Qt::KeypadModifier) << 0u << 0u << true << 91u
                                           << 0u;
        QTest::newRow("rebuilt: digit 8") << int(Qt::Key_8) << 0 << 0u << 0u << true << 28u << 0u;
        QTest::newRow("rebuilt: keypad enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0u << 0u << true
                                               << 76u << 0u;
        QTest::newRow("rebuilt: page down") << int(Qt::Key_PageDown) << 0 << 0u << 0u << true << 121u << 0u;
        QTest::newRow("rebuilt: no code") << int(Qt::Key_VolumeUp) << 0 << 0u << 0u << false << 0u << 0u;
    }
    void fromQtKeyEvent()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(quint32, nativeKeysym);
        QFETCH(quint32, nativeState);
        QFETCH(bool, mapped);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifierMask);
        // The 0 is the native scan code, which no row uses. The two arguments after it are the
        // keysym and the X11 state.
        const QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), 0, nativeKeysym, nativeState);
        // Going through keyEventFromQt means that Qt events follow the same mapping as the raw
        // pairs tested above.
        const auto shortcut = KeyShortcut::fromEvent(VirtualKeys::keyEventFromQt(event));
        QCOMPARE(shortcut.has_value(), mapped);
        if (mapped)
            QCOMPARE(*shortcut, KeyShortcut(keyCode, modifierMask));
    }

    // Both members must be present and be whole numbers from 0 to 4294967295. Anything else gives
    // an empty result; nothing is rounded, clamped or converted from text or a boolean.
    void json_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::newRow("plain") << QByteArray(R"({"keyCode":49,"carbonModifiers":2048})") << true << 49u << 2048u;
        QTest::newRow("extra member ignored")
            << QByteArray(R"({"keyCode":96,"carbonModifiers":0,"name":"F5"})") << true << 96u << 0u;
        // This is the top of the 32-bit range and must survive unchanged. The "too large" row is
        // one higher and is refused, not wrapped to 0.
        QTest::newRow("largest values")
            << QByteArray(R"({"keyCode":4294967295,"carbonModifiers":4294967295})") << true << 4294967295u
            << 4294967295u;
        // JSON has a single number type, so 49.0 is the same value as 49, while 49.5 further down
        // is refused.
        QTest::newRow("written as whole float") << QByteArray(R"({"keyCode":49.0,"carbonModifiers":0})") << true
                                                << 49u << 0u;
        QTest::newRow("missing keyCode") << QByteArray(R"({"carbonModifiers":0})") << false << 0u << 0u;
        QTest::newRow("missing modifiers") << QByteArray(R"({"keyCode":49})") << false << 0u << 0u;
        QTest::newRow("negative") << QByteArray(R"({"keyCode":49,"carbonModifiers":-1})") << false << 0u << 0u;
        QTest::newRow("too large") << QByteArray(R"({"keyCode":4294967296,"carbonModifiers":0})") << false << 0u
                                   << 0u;
        QTest::newRow("fraction") << QByteArray(R"({"keyCode":49.5,"carbonModifiers":0})") << false << 0u << 0u;
        QTest::newRow("text") << QByteArray(R"({"keyCode":"49","carbonModifiers":0})") << false << 0u << 0u;
        QTest::newRow("boolean") << QByteArray(R"({"keyCode":49,"carbonModifiers":true})") << false << 0u << 0u;
        QTest::newRow("null") << QByteArray(R"({"keyCode":null,"carbonModifiers":0})") << false << 0u << 0u;
        QTest::newRow("not an object") << QByteArray(R"([49,2048])") << false << 0u << 0u;
    }
    void json()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        const QJsonDocument document = QJsonDocument::fromJson(json);
        // A document that is not an object is passed on as an empty array value. The row with
        // [49,2048] thus tests the type check and not the numbers inside.
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(QJsonValue::Array);
        const auto shortcut = KeyShortcut::fromJson(value);
        QCOMPARE(shortcut.has_value(), valid);
        if (valid) {
            QCOMPARE(*shortcut, KeyShortcut(keyCode, modifiers));
            // And back: exactly the two members.
            const QJsonObject encoded = shortcut->toJson();
            // QJsonObject returns its keys sorted, so carbonModifiers comes first whatever order
            // they were inserted in.
            QCOMPARE(encoded.keys(), (QStringList{QStringLiteral("carbonModifiers"), QStringLiteral("keyCode")}));
            QCOMPARE(KeyShortcut::fromJson(encoded), shortcut);
        }
    }
};

// No window is needed: the key events are built by hand, so a core application is enough.
QTEST_GUILESS_MAIN(KeyShortcutTest)
#include "KeyShortcutTest.moc"
