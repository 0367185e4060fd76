#pragma once

// Text delivery on an X11 display (Xorg, or Xwayland windows): the active window and
// its program, synthesised keys through XTest, the keyboard layout from xkbcommon, the
// CLIPBOARD selection through Qt, and the paste chord. Main thread.

#include "platform/TextDesktop.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>

#include <memory>

struct xcb_connection_t;
typedef struct _XCBKeySymbols xcb_key_symbols_t;
struct xkb_context;
struct xkb_keymap;

namespace talvenor {

class X11Connection;

class X11FrontApplication final : public FrontApplication {
public:
    explicit X11FrontApplication(std::shared_ptr<X11Connection> x);
    std::optional<FrontWindow> frontmost() override;

private:
    std::shared_ptr<X11Connection> x_;
};

// Synthesised keys. Modifier flags become real Shift_L, Control_L (for Command and
// Control) and ISO_Level3_Shift (Option) presses; a character the layout lacks is typed
// on a spare key code bound to it for the moment. A key for a remote-desktop client
// (one that carries text) names the layout's own key code, pressed as it is.
class X11KeySink final : public KeySink {
public:
    explicit X11KeySink(std::shared_ptr<X11Connection> x);
    ~X11KeySink() override;
    bool post(const SyntheticKey& key) override;
    int keyboardType() override { return 0; }
    void pause(int milliseconds) override;
    void willType(const QString& text) override;
    bool isAvailable() const;
    const std::shared_ptr<X11Connection>& connection() const { return x_; }

    // A program reads a key event with the key mapping of the moment it gets to the
    // event, not of the moment it was sent, so a spare key code is bound to another
    // character only once the program with the focus has read its last press: it has
    // waited for input since. A program that cannot be watched (a client on another
    // machine) gets this long after the press instead. Measured on a desktop under load:
    // a stock terminal can be more than a quarter of a second behind the keys sent to it.
    static constexpr double spareKeySettleSeconds = 1.0;
    // The longest wait for a busy program with the focus.
    static constexpr double spareKeyBusyTargetSeconds = 10.0;
    // When the program with the focus cannot be watched (a client on another machine),
    // how long a newly bound spare key code is left before its press.
    static constexpr double unknownTargetMappingSeconds = 0.1;
    // Spare key codes go back to having no symbols after this long without a press.
    static constexpr double spareKeyQuietSeconds = 2.0;

private:
    struct SpareKey {
        quint8 code = 0;
        quint32 keysym = 0;
        double pressedAt = -1; // monotonic seconds of the last press; -1 for never pressed
    };
    bool typeCharacter(char32_t c);
    bool pressLayoutKey(const SyntheticKey& key);
    void setModifiers(uint64_t flags);
    std::optional<quint8> spareKeyFor(quint32 keysym);
    void noteTyped(quint32 keysym);
    // Where the character comes next in the text being typed; -1 when it does not.
    qsizetype nextUse(quint32 keysym) const;
    // Gives back the spare codes left alone for a while; `all` waits until every one may go.
    void restoreSpareKeys(bool all = false);
    void scheduleRestore(double afterSeconds);
    void readKeymap();
    // False when the program with the focus is not known.
    bool waitForFocusedProgram(double deadline);
    struct ProgramLook;
    static std::optional<ProgramLook> lookAtProgram(qint64 pid);
    void noteHelperThreads(qint64 pid, const ProgramLook& look);
    // After a spare key code was bound: until the program with the focus has taken the
    // new mapping.
    void waitUntilMappingTaken();
    void releaseForeignModifiers();
    QList<quint8> ourModifierKeys_;
    QByteArray keymap_; // which keys are down
    double keymapReadAt_ = -1;
    std::shared_ptr<X11Connection> x_;
    // Key codes without symbols bound to characters the layout lacks, least recently
    // pressed first; given back after a quiet moment.
    QList<SpareKey> spare_;
    // The characters (keysyms) of the text being typed, and how far typing has got.
    QList<quint32> ahead_;
    qsizetype aheadAt_ = 0;
    std::unique_ptr<QObject> restoreTimer_;
    // The program last watched and its threads that slept in something other than input
    // before the text's keys reached it (thread id → wait).
    qint64 watchedPid_ = 0;
    QHash<QByteArray, QByteArray> helperThreads_;
    QString pendingHigh_;
    uint64_t heldFlags_ = 0;
    quint8 lastKeyCode_ = 0;
};

// Ctrl+V, Ctrl+Shift+V, or Shift+Insert with the clipboard's text offered as the
// primary selection until the terminal has fetched it; then the primary selection gets
// back what it held.
class X11PasteRunner final : public PasteRunner {
public:
    explicit X11PasteRunner(X11KeySink* keys);
    ~X11PasteRunner() override;
    // In a terminal: Ctrl+Shift+V, or for the xterm family Shift+Insert.
    std::optional<QString> paste(bool terminal) override;
    // True while the primary selection holds a pasted text, until the terminal has taken it.
    bool offersPrimary() const { return held_ != nullptr; }
    // Seconds the primary selection keeps the pasted text when nobody fetches it.
    static constexpr int primaryHoldSeconds = 10;

private:
    void offerPrimary(const QString& text);
    void givePrimaryBack();
    X11KeySink* keys_;
    // While the primary selection holds the pasted text: what it held before.
    struct HeldPrimary;
    std::unique_ptr<HeldPrimary> held_;
};

class XkbKeyLayoutSource final : public KeyLayoutSource {
public:
    explicit XkbKeyLayoutSource(std::shared_ptr<X11Connection> x);
    ~XkbKeyLayoutSource() override;
    const KeyLayout* current() override;

private:
    class Layout;
    std::shared_ptr<X11Connection> x_;
    std::unique_ptr<Layout> layout_;
};

class QtPasteboard final : public Pasteboard {
public:
    void setString(const QString& text) override;
    std::optional<QString> string() override;
};

// One X connection shared by the text seams, opened on first use.
class X11Connection {
public:
    ~X11Connection();
    xcb_connection_t* get(); // null without a display
    bool isOpen() const { return c_ != nullptr; }
    quint32 root() const { return root_; }
    quint32 atom(const char* name);
    // The keyboard mapping and the modifier keys, read at most every half second (or
    // again after `invalidateKeyboard`), so typing does not fetch them for every key.
    xcb_key_symbols_t* keySymbols();
    QList<QList<quint8>> modifierKeys();
    void invalidateKeyboard();

private:
    xcb_key_symbols_t* symbols_ = nullptr;
    QList<QList<quint8>> modifiers_;
    qint64 keyboardReadAt_ = -1;
    void refreshKeyboard();
    xcb_connection_t* c_ = nullptr;
    bool tried_ = false;
    quint32 root_ = 0;
    QHash<QByteArray, quint32> atoms_;
};

} // namespace talvenor
