#include "platform/VirtualKeys.h"

#include <QKeyEvent>

#include <array>

namespace talvenor::VirtualKeys {

namespace {

struct Row {
    quint32 keyCode;
    quint32 keysym;
};

// The first row of a key code is the keysym we grab; later rows of the same code are
// other keysyms the same key reports (shifted US symbols, upper-case letters, keypad
// keys with NumLock off), understood when a key event is turned into a shortcut.
constexpr Row table[] = {
    // named keys
    {49, 0x0020},  // space
    {36, 0xff0d},  // Return
    {48, 0xff09},  // Tab
    {48, 0xfe20},  // ISO_Left_Tab (Shift+Tab)
    {51, 0xff08},  // BackSpace
    {117, 0xffff}, // Delete
    {53, 0xff1b},  // Escape
    {115, 0xff50}, // Home
    {119, 0xff57}, // End
    {116, 0xff55}, // Prior (Page Up)
    {121, 0xff56}, // Next (Page Down)
    {123, 0xff51}, // Left
    {124, 0xff53}, // Right
    {126, 0xff52}, // Up
    {125, 0xff54}, // Down
    {114, 0xff63}, // Insert sits where the Help key does
    // function keys F1-F20
    {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0}, {118, 0xffc1}, {96, 0xffc2},
    {97, 0xffc3}, {98, 0xffc4}, {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7},
    {103, 0xffc8}, {111, 0xffc9}, {105, 0xffca}, {107, 0xffcb}, {113, 0xffcc},
    {106, 0xffcd}, {64, 0xffce}, {79, 0xffcf}, {80, 0xffd0}, {90, 0xffd1},
    // letters
    {0, 'a'}, {11, 'b'}, {8, 'c'}, {2, 'd'}, {14, 'e'}, {3, 'f'}, {5, 'g'}, {4, 'h'},
    {34, 'i'}, {38, 'j'}, {40, 'k'}, {37, 'l'}, {46, 'm'}, {45, 'n'}, {31, 'o'},
    {35, 'p'}, {12, 'q'}, {15, 'r'}, {1, 's'}, {17, 't'}, {32, 'u'}, {9, 'v'},
    {13, 'w'}, {7, 'x'}, {16, 'y'}, {6, 'z'},
    {0, 'A'}, {11, 'B'}, {8, 'C'}, {2, 'D'}, {14, 'E'}, {3, 'F'}, {5, 'G'}, {4, 'H'},
    {34, 'I'}, {38, 'J'}, {40, 'K'}, {37, 'L'}, {46, 'M'}, {45, 'N'}, {31, 'O'},
    {35, 'P'}, {12, 'Q'}, {15, 'R'}, {1, 'S'}, {17, 'T'}, {32, 'U'}, {9, 'V'},
    {13, 'W'}, {7, 'X'}, {16, 'Y'}, {6, 'Z'},
    // digits, then their shifted US symbols
    {29, '0'}, {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {23, '5'}, {22, '6'},
    {26, '7'}, {28, '8'}, {25, '9'},
    {29, ')'}, {18, '!'}, {19, '@'}, {20, '#'}, {21, '$'}, {23, '%'}, {22, '^'},
    {26, '&'}, {28, '*'}, {25, '('},
    // punctuation, then the shifted US symbols
    {27, '-'}, {24, '='}, {33, '['}, {30, ']'}, {42, '\\'}, {41, ';'}, {39, '\''},
    {43, ','}, {47, '.'}, {44, '/'}, {50, '`'},
    {27, '_'}, {24, '+'}, {33, '{'}, {30, '}'}, {42, '|'}, {41, ':'}, {39, '"'},
    {43, '<'}, {47, '>'}, {44, '?'}, {50, '~'},
    // keypad digits and Enter, then the same keys with NumLock off
    {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3}, {86, 0xffb4},
    {87, 0xffb5}, {88, 0xffb6}, {89, 0xffb7}, {91, 0xffb8}, {92, 0xffb9},
    {76, 0xff8d},
    {82, 0xff9e}, {83, 0xff9c}, {84, 0xff99}, {85, 0xff9b}, {86, 0xff96},
    {87, 0xff9d}, {88, 0xff98}, {89, 0xff95}, {91, 0xff97}, {92, 0xff9a},
    // keypad operators (no names, shown by number)
    {65, 0xffae}, // KP_Decimal
    {65, 0xff9f}, // KP_Delete (NumLock off)
    {67, 0xffaa}, // KP_Multiply
    {69, 0xffab}, // KP_Add
    {75, 0xffaf}, // KP_Divide
    {78, 0xffad}, // KP_Subtract
    {81, 0xffbd}, // KP_Equal
};

struct ModifierRow {
    quint32 mask;
    quint32 state;
};

constexpr std::array<ModifierRow, 4> modifiers{{
    {ModifierMask::cmdKey, X11State::mod4},
    {ModifierMask::shiftKey, X11State::shift},
    {ModifierMask::optionKey, X11State::mod1},
    {ModifierMask::controlKey, X11State::control},
}};

struct QtKeyRow {
    int key;
    quint32 keysym;
};

constexpr QtKeyRow qtKeys[] = {
    {Qt::Key_Escape, 0xff1b}, {Qt::Key_Tab, 0xff09},    {Qt::Key_Backtab, 0xfe20}, {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Return, 0xff0d}, {Qt::Key_Enter, 0xff8d},  {Qt::Key_Insert, 0xff63},  {Qt::Key_Delete, 0xffff},
    {Qt::Key_Home, 0xff50},   {Qt::Key_End, 0xff57},    {Qt::Key_Left, 0xff51},    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},  {Qt::Key_Down, 0xff54},   {Qt::Key_PageUp, 0xff55},  {Qt::Key_PageDown, 0xff56},
};

constexpr QtKeyRow qtKeypadKeys[] = {
    {Qt::Key_Enter, 0xff8d},    {Qt::Key_Return, 0xff8d}, {Qt::Key_Period, 0xffae}, {Qt::Key_Comma, 0xffae},
    {Qt::Key_Asterisk, 0xffaa}, {Qt::Key_Plus, 0xffab},   {Qt::Key_Minus, 0xffad},  {Qt::Key_Slash, 0xffaf},
    {Qt::Key_Equal, 0xffbd},
};

quint32 keysymFromQtKey(int key, bool keypad)
{
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return 0xffb0 + quint32(key - Qt::Key_0);
        for (const QtKeyRow& row : qtKeypadKeys) {
            if (row.key == key)
                return row.keysym;
        }
    }
    // Printable Latin-1 keys: Qt's key is the upper-case character, which is a keysym.
    if (key >= 0x20 && key <= 0x7e)
        return quint32(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20)
        return 0xffbe + quint32(key - Qt::Key_F1);
    for (const QtKeyRow& row : qtKeys) {
        if (row.key == key)
            return row.keysym;
    }
    return 0;
}

} // namespace

KeyEvent keyEventFromQt(const QKeyEvent& event)
{
    if (event.nativeVirtualKey() != 0)
        return KeyEvent{event.nativeVirtualKey(), event.nativeModifiers()};
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    quint32 state = 0;
    if (modifiers & Qt::ShiftModifier)
        state |= X11State::shift;
    if (modifiers & Qt::ControlModifier)
        state |= X11State::control;
    if (modifiers & Qt::AltModifier)
        state |= X11State::mod1;
    if (modifiers & Qt::MetaModifier)
        state |= X11State::mod4;
    return KeyEvent{keysymFromQtKey(event.key(), modifiers & Qt::KeypadModifier), state};
}

std::optional<quint32> keyCode(quint32 keysym)
{
    for (const Row& row : table) {
        if (row.keysym == keysym)
            return row.keyCode;
    }
    return std::nullopt;
}

std::optional<quint32> keysym(quint32 keyCode)
{
    for (const Row& row : table) {
        if (row.keyCode == keyCode)
            return row.keysym;
    }
    return std::nullopt;
}

quint32 modifiersFromState(quint32 state)
{
    quint32 mask = 0;
    for (const ModifierRow& row : modifiers) {
        if (state & row.state)
            mask |= row.mask;
    }
    return mask;
}

std::optional<quint32> stateFromModifiers(quint32 mask)
{
    if (mask & ~ModifierMask::all)
        return std::nullopt;
    quint32 state = 0;
    for (const ModifierRow& row : modifiers) {
        if (mask & row.mask)
            state |= row.state;
    }
    return state;
}

} // namespace talvenor::VirtualKeys
