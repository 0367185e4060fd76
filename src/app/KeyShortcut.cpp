/*
 * Keeps a shortcut as a virtual key code and a modifier mask, and turns it into readable text or
 * JSON. It can be made from a key event, translated through VirtualKeys, or from stored JSON,
 * whose numbers are checked first so that the constructor's range assertions hold. The name table
 * serves only the display; a key missing from it is still a valid shortcut.
 */
#include "app/KeyShortcut.h"

#include "platform/VirtualKeys.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <limits>

namespace talvenor {

namespace {

// Built once, at first use. The codes follow no alphabetical or numerical order, so a name has to
// be looked up and cannot be computed.
const QHash<quint32, QString>& keyNames()
{
    static const QHash<quint32, QString> names = [] {
        const std::pair<quint32, const char16_t*> pairs[] = {
            // named keys
            {49, u"Space"}, {36, u"Enter"}, {48, u"Tab"}, {51, u"Backspace"}, {117, u"Delete"},
            {53, u"Esc"}, {115, u"Home"}, {119, u"End"}, {116, u"Page Up"}, {121, u"Page Down"},
            {123, u"Left"}, {124, u"Right"}, {126, u"Up"}, {125, u"Down"},
            // function keys
            {122, u"F1"}, {120, u"F2"}, {99, u"F3"}, {118, u"F4"}, {96, u"F5"}, {97, u"F6"},
            {98, u"F7"}, {100, u"F8"}, {101, u"F9"}, {109, u"F10"}, {103, u"F11"}, {111, u"F12"},
            {105, u"F13"}, {107, u"F14"}, {113, u"F15"}, {106, u"F16"}, {64, u"F17"}, {79, u"F18"},
            {80, u"F19"}, {90, u"F20"},
            // letters
            {0, u"A"}, {11, u"B"}, {8, u"C"}, {2, u"D"}, {14, u"E"}, {3, u"F"}, {5, u"G"},
            {4, u"H"}, {34, u"I"}, {38, u"J"}, {40, u"K"}, {37, u"L"}, {46, u"M"}, {45, u"N"},
            {31, u"O"}, {35, u"P"}, {12, u"Q"}, {15, u"R"}, {1, u"S"}, {17, u"T"}, {32, u"U"},
            {9, u"V"}, {13, u"W"}, {7, u"X"}, {16, u"Y"}, {6, u"Z"},
            // digits
            {29, u"0"}, {18, u"1"}, {19, u"2"}, {20, u"3"}, {21, u"4"}, {23, u"5"}, {22, u"6"},
            {26, u"7"}, {28, u"8"}, {25, u"9"},
            // punctuation
            {27, u"-"}, {24, u"="}, {33, u"["}, {30, u"]"}, {42, u"\\"}, {41, u";"}, {39, u"'"},
            {43, u","}, {47, u"."}, {44, u"/"}, {50, u"`"},
            // keypad
            {82, u"Pad 0"}, {83, u"Pad 1"}, {84, u"Pad 2"}, {85, u"Pad 3"}, {86, u"Pad 4"},
            {87, u"Pad 5"}, {88, u"Pad 6"}, {89, u"Pad 7"}, {91, u"Pad 8"}, {92, u"Pad 9"},
            {76, u"Pad Enter"},
        };
        QHash<quint32, QString> result;
        for (const auto& [code, name] : pairs)
            result.insert(code, QString::fromUtf16(name));
        return result;
    }();
    return names;
}

// The same twenty codes that keyNames() calls F1 to F20; a function key added there has to be
// added here as well.
const QSet<quint32>& functionKeys()
{
    static const QSet<quint32> codes{122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                     103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    return codes;
}

// Reads a JSON number as a 32-bit value, or none. Strings, booleans, null and a missing key all
// fail the first test.
std::optional<quint32> unsigned32(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Written as a negated range test so that a NaN, which fails every comparison, is refused too.
    // It must come before the cast, because converting a double outside the range is undefined.
    if (!(number >= 0.0 && number <= double(std::numeric_limits<quint32>::max())))
        return std::nullopt;
    const auto whole = quint32(number);
    // Refuses fractions: 49.0 converts to 49 and compares equal, while 49.5 is cut to 49 and
    // differs.
    if (double(whole) != number)
        return std::nullopt;
    return whole;
}

} // namespace

// The modifiers are combined with OR, so their order and repeats do not matter, and an empty list
// gives 0. Callers must pass values that fit 32 bits, as Q_ASSERT checks this only in builds with
// assertions on.
KeyShortcut::KeyShortcut(qint64 code, std::initializer_list<qint64> modifiers)
{
    qint64 mask = 0;
    for (qint64 m : modifiers)
        mask |= m;
    Q_ASSERT(code >= 0 && code <= std::numeric_limits<quint32>::max());
    Q_ASSERT(mask >= 0 && mask <= std::numeric_limits<quint32>::max());
    keyCode = quint32(code);
    carbonModifiers = quint32(mask);
}

// None when the pressed key has no virtual key code.
std::optional<KeyShortcut> KeyShortcut::fromEvent(const KeyEvent& event)
{
    const auto code = VirtualKeys::keyCode(event.keysym);
    if (!code)
        return std::nullopt;
    return KeyShortcut(*code, VirtualKeys::modifiersFromState(event.state));
}

QString KeyShortcut::display() const
{
    // The desktop's own key names, in the order its shortcut settings write them.
    QStringList parts;
    if (carbonModifiers & ModifierMask::controlKey)
        parts << QStringLiteral("Ctrl");
    if (carbonModifiers & ModifierMask::optionKey)
        parts << QStringLiteral("Alt");
    if (carbonModifiers & ModifierMask::shiftKey)
        parts << QStringLiteral("Shift");
    if (carbonModifiers & ModifierMask::cmdKey)
        parts << QStringLiteral("Super");
    // Key 49 with the control and shift bits gives "Ctrl+Shift+Space". A code without a name, such
    // as 200, is shown as "Key 200". Bits other than the four tested above do not appear.
    parts << keyNames().value(keyCode, QStringLiteral("Key %1").arg(keyCode));
    return parts.join(QLatin1Char('+'));
}

bool KeyShortcut::isFunctionKey() const
{
    return functionKeys().contains(keyCode);
}

QJsonObject KeyShortcut::toJson() const
{
    // QJsonValue has no constructor for an unsigned 32-bit number, so the values are widened to
    // qint64, which holds each of them exactly.
    return QJsonObject{{QStringLiteral("keyCode"), qint64(keyCode)},
                       {QStringLiteral("carbonModifiers"), qint64(carbonModifiers)}};
}

std::optional<KeyShortcut> KeyShortcut::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto code = unsigned32(object.value(QStringLiteral("keyCode")));
    const auto modifiers = unsigned32(object.value(QStringLiteral("carbonModifiers")));
    // Both entries must be present. A shortcut without modifiers is stored as 0, which is
    // accepted, whereas a missing entry makes the whole shortcut none.
    if (!code || !modifiers)
        return std::nullopt;
    return KeyShortcut(*code, *modifiers);
}

} // namespace talvenor
