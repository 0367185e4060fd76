#include "platform/linux/X11TextDesktop.h"

#include "foundation/Clock.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/X11SyntheticKeys.h"
#include "text/TerminalPaste.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/res.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace talvenor {

namespace {

constexpr uint64_t shiftFlag = 0x20000;
constexpr uint64_t controlFlag = 0x40000;
constexpr uint64_t optionFlag = 0x80000;
constexpr uint64_t commandFlag = 0x100000;

constexpr quint32 keysymShiftL = 0xffe1;
constexpr quint32 keysymControlL = 0xffe3;
constexpr quint32 keysymLevel3 = 0xfe03;

template <typename T>
struct Freed {
    T* p;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

quint32 keysymForCharacter(char32_t c)
{
    if (c == '\n' || c == '\r')
        return 0xff0d; // Return
    if (c == '\t')
        return 0xff09;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
        return quint32(c);
    return 0x01000000u | quint32(c);
}

// The key code and column (0 plain, 1 shifted) that produce a keysym, if any.
struct KeyPlace {
    xcb_keycode_t code = 0;
    int column = 0;
};

std::optional<KeyPlace> findKey(X11Connection& x, quint32 keysym)
{
    xcb_connection_t* c = x.get();
    xcb_key_symbols_t* symbols = c ? x.keySymbols() : nullptr;
    if (!symbols)
        return std::nullopt;
    std::optional<KeyPlace> found;
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (int code = setup->min_keycode; code <= setup->max_keycode && !found; ++code) {
        for (int column = 0; column < 2; ++column) {
            if (xcb_key_symbols_get_keysym(symbols, xcb_keycode_t(code), column) == keysym) {
                found = KeyPlace{xcb_keycode_t(code), column};
                break;
            }
        }
    }
    return found;
}

bool isDown(const QByteArray& keymap, xcb_keycode_t code)
{
    return code / 8 < keymap.size() && (uchar(keymap[code / 8]) & (1 << (code % 8)));
}

// Every key this program sends is noted first, so the global key watch knows it for ours.
void fake(xcb_connection_t* c, uint8_t type, xcb_keycode_t code)
{
    X11SyntheticKeys::send(c, code, type == XCB_KEY_PRESS);
}

} // namespace

// ---- connection -------------------------------------------------------------

X11Connection::~X11Connection()
{
    if (symbols_)
        xcb_key_symbols_free(symbols_);
    if (c_)
        xcb_disconnect(c_);
}

xcb_connection_t* X11Connection::get()
{
    if (!tried_) {
        tried_ = true;
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        root_ = screens.data->root;
        c_ = c;
    }
    if (c_ && xcb_connection_has_error(c_))
        return nullptr;
    return c_;
}

void X11Connection::refreshKeyboard()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    if (symbols_ && keyboardReadAt_ >= 0 && clock.elapsed() - keyboardReadAt_ < 500)
        return;
    xcb_connection_t* c = get();
    if (!c)
        return;
    if (symbols_)
        xcb_key_symbols_free(symbols_);
    symbols_ = xcb_key_symbols_alloc(c);
    modifiers_.clear();
    Freed<xcb_get_modifier_mapping_reply_t> mapping{xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)};
    if (mapping) {
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping.p);
        for (int modifier = 0; modifier < 8; ++modifier) {
            QList<quint8> codes;
            for (int i = 0; i < mapping->keycodes_per_modifier; ++i) {
                if (const xcb_keycode_t k = keys[modifier * mapping->keycodes_per_modifier + i])
                    codes << k;
            }
            modifiers_ << codes;
        }
    }
    keyboardReadAt_ = clock.elapsed();
}

xcb_key_symbols_t* X11Connection::keySymbols()
{
    refreshKeyboard();
    return symbols_;
}

QList<QList<quint8>> X11Connection::modifierKeys()
{
    refreshKeyboard();
    return modifiers_;
}

void X11Connection::invalidateKeyboard()
{
    keyboardReadAt_ = -1;
}

quint32 X11Connection::atom(const char* name)
{
    const QByteArray key(name);
    if (atoms_.contains(key))
        return atoms_.value(key);
    xcb_connection_t* c = get();
    if (!c)
        return 0;
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(key.size()), key.constData()), nullptr)};
    const quint32 a = reply ? reply->atom : 0;
    atoms_.insert(key, a);
    return a;
}

// ---- front application ------------------------------------------------------

X11FrontApplication::X11FrontApplication(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

namespace {

QByteArray property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr)};
    if (!reply || reply->type == XCB_NONE)
        return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.p)), xcb_get_property_value_length(reply.p));
}

// The process id of the window with the keyboard focus: the one its window (or its
// nearest ancestor) names, or else the one the X server knows for the window's client
// (Tk names none). 0 when neither is known (a client on another machine).
qint64 focusedProcess(X11Connection& x)
{
    xcb_connection_t* c = x.get();
    if (!c)
        return 0;
    Freed<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    const xcb_window_t focused = focus ? focus->focus : XCB_NONE;
    const auto isWindow = [&](xcb_window_t w) {
        return w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != x.root();
    };
    xcb_window_t window = focused;
    const xcb_atom_t pidAtom = x.atom("_NET_WM_PID");
    for (int depth = 0; depth < 16 && isWindow(window); ++depth) {
        const QByteArray pid = property(c, window, pidAtom, XCB_ATOM_CARDINAL);
        if (pid.size() >= 4)
            return *reinterpret_cast<const quint32*>(pid.constData());
        Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)};
        if (!tree)
            break;
        window = tree->parent;
    }
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    if (!isWindow(focused) || !res || !res->present)
        return 0;
    const xcb_res_client_id_spec_t spec{focused, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Freed<xcb_res_query_client_ids_reply_t> ids{
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr)};
    if (!ids)
        return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.p); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) >= 1)
            return *xcb_res_client_id_value_value(it.data);
    }
    return 0;
}

// Whether a thread asleep in this wait channel is waiting for input: in poll, select or
// epoll, or on a futex (for another thread of its program). Any other sleep (a write to
// a full pipe, a child, a timer, the disk) means the program is held up elsewhere and has
// not yet read what was sent to it. An unreadable channel tells nothing.
bool waitsForInput(const QByteArray& channel)
{
    static const char* const inputWaits[] = {"poll_schedule_timeout", "do_poll", "do_sys_poll", "do_select",
                                             "core_sys_select", "ep_poll", "do_epoll_wait", "futex"};
    if (channel.isEmpty() || channel == "0")
        return true;
    return std::any_of(std::begin(inputWaits), std::end(inputWaits),
                       [&](const char* wait) { return channel.startsWith(wait); });
}

} // namespace

// How the threads of a program stand at one look.
struct X11KeySink::ProgramLook {
    qint64 ticks = 0;   // processor time all its threads have used, in clock ticks
    bool asleep = true; // no thread running, runnable or in an uninterruptible wait
    // Thread id → the wait of each thread asleep in something other than input.
    QHash<QByteArray, QByteArray> elsewhere;
};

std::optional<X11KeySink::ProgramLook> X11KeySink::lookAtProgram(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return std::nullopt;
    ProgramLook look;
    for (const QString& thread : threads) {
        QFile stat(tasks.filePath(thread + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // the thread ended meanwhile
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        if (close < 0)
            return std::nullopt;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            return std::nullopt;
        // After the name: state, …, utime (12th), stime (13th).
        look.ticks += fields[11].toLongLong() + fields[12].toLongLong();
        if (fields[0] == "Z")
            continue; // a thread that has ended
        if (fields[0] != "S") {
            look.asleep = false;
            continue;
        }
        QFile wchan(tasks.filePath(thread + QStringLiteral("/wchan")));
        const QByteArray channel = wchan.open(QIODevice::ReadOnly) ? wchan.readAll().trimmed() : QByteArray();
        if (!waitsForInput(channel))
            look.elsewhere.insert(thread.toLatin1(), channel);
    }
    return look;
}

bool X11KeySink::waitForFocusedProgram(double deadline)
{
    // A program that got keys reads them when it next runs: once it has waited for
    // input, without using the processor, for a few moments in a row, it has read them.
    // Asleep is not enough: a program held up in a write to a full pipe, a child or the
    // disk reads nothing meanwhile.
    const qint64 pid = focusedProcess(*x_);
    // This program's own window reads nothing while typing holds the main thread.
    if (pid <= 0 || pid == QCoreApplication::applicationPid())
        return false;
    std::optional<qint64> lastTicks;
    int quiet = 0;
    while (SystemClock::monotonicSeconds() < deadline && quiet < 3) {
        const auto look = lookAtProgram(pid);
        if (!look)
            return false;
        if (pid != watchedPid_)
            noteHelperThreads(pid, *look);
        bool heldUp = false;
        for (auto it = look->elsewhere.cbegin(); it != look->elsewhere.cend() && !heldUp; ++it)
            heldUp = helperThreads_.value(it.key()) != it.value();
        quiet = look->asleep && !heldUp && lastTicks == look->ticks ? quiet + 1 : 0;
        lastTicks = look->ticks;
        QThread::usleep(10000);
    }
    return true;
}

void X11KeySink::noteHelperThreads(qint64 pid, const ProgramLook& look)
{
    // Threads that already sleep elsewhere before the keys of a text are sent (a helper
    // blocked on its own pipe) are not the ones that read keys; they count only once they
    // wait for something else.
    watchedPid_ = pid;
    helperThreads_ = look.elsewhere;
}

void X11KeySink::waitUntilMappingTaken()
{
    // A program may look a key up at the moment it reads the press from the display,
    // before it has handled the mapping notice that came just ahead of it, and so with
    // the key's earlier symbols (Tk does so). Pressing the key only once the program has
    // waited for input again after the change means the notice was handled on its own.
    // The round trip makes the server send the notice first.
    readKeymap();
    if (!waitForFocusedProgram(SystemClock::monotonicSeconds() + spareKeyBusyTargetSeconds))
        QThread::usleep(ulong(unknownTargetMappingSeconds * 1e6));
}

std::optional<FrontWindow> X11FrontApplication::frontmost()
{
    xcb_connection_t* c = x_->get();
    if (!c)
        return std::nullopt;
    xcb_window_t window = XCB_NONE;
    const QByteArray active = property(c, x_->root(), x_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (active.size() >= 4)
        window = *reinterpret_cast<const quint32*>(active.constData());
    if (window == XCB_NONE) {
        // Without a window manager the input focus tells the active window.
        Freed<xcb_get_input_focus_reply_t> focus{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
        if (focus)
            window = focus->focus;
    }
    // Walk up to the window that names its program.
    for (int depth = 0; depth < 16 && window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != x_->root(); ++depth) {
        const QByteArray wmClass = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (!wmClass.isEmpty()) {
            FrontWindow front;
            const QList<QByteArray> parts = wmClass.split('\0');
            front.wmInstance = QString::fromLocal8Bit(parts.value(0));
            front.wmClass = QString::fromLocal8Bit(parts.value(1));
            const QByteArray pid = property(c, window, x_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            if (pid.size() >= 4)
                front.pid = *reinterpret_cast<const quint32*>(pid.constData());
            const xcb_atom_t utf8 = x_->atom("UTF8_STRING");
            QByteArray desktop = property(c, window, x_->atom("_GTK_APPLICATION_ID"), utf8);
            if (desktop.isEmpty())
                desktop = property(c, window, x_->atom("_KDE_NET_WM_DESKTOP_FILE"), utf8);
            front.desktopID = QString::fromUtf8(desktop);
            if (front.pid > 0)
                front.executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(front.pid)).symLinkTarget();
            return front;
        }
        Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)};
        if (!tree)
            break;
        window = tree->parent;
    }
    return std::nullopt;
}

// ---- keys ----------------------------------------------------------------------

X11KeySink::X11KeySink(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

X11KeySink::~X11KeySink()
{
    if (!x_->isOpen())
        return; // never typed: nothing to give back
    restoreSpareKeys(true);
    if (heldFlags_)
        setModifiers(0);
    if (xcb_connection_t* c = x_->get())
        xcb_flush(c);
}

bool X11KeySink::isAvailable() const
{
    xcb_connection_t* c = x_->get();
    if (!c)
        return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    return ext && ext->present;
}

void X11KeySink::setModifiers(uint64_t flags)
{
    xcb_connection_t* c = x_->get();
    if (!c)
        return;
    struct Mod {
        uint64_t flag;
        quint32 keysym;
    };
    static const Mod mods[] = {{shiftFlag, keysymShiftL},
                               {controlFlag | commandFlag, keysymControlL},
                               {optionFlag, keysymLevel3}};
    for (const Mod& m : mods) {
        const bool want = flags & m.flag;
        const bool have = heldFlags_ & m.flag;
        if (want == have)
            continue;
        if (const auto key = findKey(*x_, m.keysym)) {
            fake(c, want ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key->code);
            if (want)
                ourModifierKeys_.append(key->code);
            else
                ourModifierKeys_.removeAll(key->code);
        }
    }
    heldFlags_ = flags;
}

bool X11KeySink::typeCharacter(char32_t ch)
{
    xcb_connection_t* c = x_->get();
    if (!c)
        return false;
    const quint32 keysym = keysymForCharacter(ch);
    const uint64_t held = heldFlags_;
    const auto typed = qScopeGuard([&] { noteTyped(keysym); });
    auto key = findKey(*x_, keysym);
    // A spare key code of ours is found in the mapping too; it goes through the spare
    // bookkeeping below, which notes when it was last pressed.
    if (key && std::any_of(spare_.begin(), spare_.end(), [&](const SpareKey& s) { return s.code == key->code; }))
        key.reset();
    // A key the user holds down (the hot key's own key during a held shortcut) is not
    // pressed again: its release would end the hold. Its character goes on a spare key
    // code instead.
    if (key && isDown(keymap_, key->code))
        key.reset();
    if (key) {
        const uint64_t want = (held & ~shiftFlag) | (key->column == 1 ? shiftFlag : 0);
        setModifiers(want);
        fake(c, XCB_KEY_PRESS, key->code);
        fake(c, XCB_KEY_RELEASE, key->code);
        setModifiers(held);
        return true;
    }
    // Not on the layout: type it on a key code that has no symbols, bound to it for the
    // moment.
    const auto spare = spareKeyFor(keysym);
    if (!spare)
        return false;
    setModifiers(held & ~(shiftFlag | optionFlag));
    fake(c, XCB_KEY_PRESS, *spare);
    fake(c, XCB_KEY_RELEASE, *spare);
    setModifiers(held);
    // Most recently pressed last: the code bound again first is the one pressed longest ago.
    for (int i = 0; i < spare_.size(); ++i) {
        if (spare_[i].code == *spare) {
            SpareKey used = spare_.takeAt(i);
            used.pressedAt = SystemClock::monotonicSeconds();
            spare_.append(used);
            break;
        }
    }
    scheduleRestore(spareKeyQuietSeconds);
    return true;
}

void X11KeySink::willType(const QString& text)
{
    // How the window's program stands before any key of this text reaches it.
    const qint64 pid = x_->get() ? focusedProcess(*x_) : 0;
    if (pid > 0 && pid != QCoreApplication::applicationPid()) {
        if (const auto look = lookAtProgram(pid))
            noteHelperThreads(pid, *look);
    }
    ahead_.clear();
    for (const char32_t c : text.toUcs4())
        ahead_ << keysymForCharacter(c);
    aheadAt_ = 0;
}

void X11KeySink::noteTyped(quint32 keysym)
{
    // Keys may be skipped (pressed on the layout's own key): follow the text to the next
    // place of this character.
    const qsizetype at = ahead_.indexOf(keysym, aheadAt_);
    if (at < 0)
        ahead_.clear();
    aheadAt_ = at < 0 ? 0 : at + 1;
}

qsizetype X11KeySink::nextUse(quint32 keysym) const
{
    return ahead_.indexOf(keysym, aheadAt_);
}

std::optional<quint8> X11KeySink::spareKeyFor(quint32 keysym)
{
    for (const SpareKey& s : spare_) {
        if (s.keysym == keysym)
            return s.code;
    }
    xcb_connection_t* c = x_->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Freed<xcb_get_keyboard_mapping_reply_t> mapping{
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr)};
    if (!mapping)
        return std::nullopt;
    const int perCode = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.p);
    int code = -1;
    for (int i = count - 1; i >= 0 && code < 0; --i) {
        bool empty = true;
        for (int j = 0; j < perCode; ++j)
            empty = empty && syms[i * perCode + j] == 0;
        const int candidate = setup->min_keycode + i;
        const bool ours = std::any_of(spare_.begin(), spare_.end(), [&](const SpareKey& s) { return s.code == candidate; });
        if (empty && !ours)
            code = candidate;
    }
    if (code < 0) {
        // Every spare code is bound: take the one whose character comes back last in the
        // text being typed (or never), else the one pressed longest ago, once its last press
        // has been read with the binding it was typed with.
        if (spare_.isEmpty())
            return std::nullopt;
        qsizetype victim = 0;
        qsizetype victimNextUse = -1;
        for (qsizetype i = 0; i < spare_.size(); ++i) {
            const qsizetype next = nextUse(spare_[i].keysym);
            if (next < 0) {
                victim = i;
                break;
            }
            if (next > victimNextUse) {
                victim = i;
                victimNextUse = next;
            }
        }
        const SpareKey taken = spare_.takeAt(victim);
        if (taken.pressedAt >= 0) {
            // The round trip makes the server send every key so far; a program that has
            // since waited for input has read them. One that cannot be watched gets time.
            pause(0);
            if (!waitForFocusedProgram(SystemClock::monotonicSeconds() + spareKeyBusyTargetSeconds)) {
                const double wait = taken.pressedAt + spareKeySettleSeconds - SystemClock::monotonicSeconds();
                if (wait > 0)
                    QThread::usleep(ulong(wait * 1e6));
            }
        }
        code = taken.code;
    }
    std::vector<xcb_keysym_t> bound(size_t(perCode), keysym);
    xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(code), uint8_t(perCode), bound.data());
    // Never pressed yet: first in line to be bound again.
    spare_.prepend(SpareKey{quint8(code), keysym, -1});
    x_->invalidateKeyboard();
    waitUntilMappingTaken();
    return quint8(code);
}

void X11KeySink::scheduleRestore(double afterSeconds)
{
    restoreTimer_ = std::make_unique<QObject>(); // a new context drops the pending restore
    QTimer::singleShot(int(std::ceil(afterSeconds * 1000)), restoreTimer_.get(), [this] { restoreSpareKeys(); });
}

void X11KeySink::restoreSpareKeys(bool all)
{
    xcb_connection_t* c = x_->get();
    if (!c || spare_.isEmpty())
        return;
    if (all) {
        double last = -1;
        for (const SpareKey& s : spare_)
            last = std::max(last, s.pressedAt);
        const double wait = last < 0 ? 0 : last + spareKeySettleSeconds - SystemClock::monotonicSeconds();
        if (wait > 0) {
            xcb_flush(c);
            QThread::usleep(ulong(wait * 1e6));
        }
    }
    Freed<xcb_get_keyboard_mapping_reply_t> mapping{
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, spare_.first().code, 1), nullptr)};
    const int perCode = mapping ? mapping->keysyms_per_keycode : 1;
    std::vector<xcb_keysym_t> none(size_t(perCode), 0);
    // Only codes whose last press is long past are given back; the timer runs only once
    // typing has let go of the main thread, which may be right after the last press.
    const double now = SystemClock::monotonicSeconds();
    double nextDue = -1;
    QList<SpareKey> kept;
    for (const SpareKey& s : spare_) {
        const double due = s.pressedAt + spareKeyQuietSeconds;
        if (!all && s.pressedAt >= 0 && due > now) {
            kept << s;
            nextDue = nextDue < 0 ? due : std::min(nextDue, due);
            continue;
        }
        xcb_change_keyboard_mapping(c, 1, s.code, uint8_t(perCode), none.data());
    }
    spare_ = kept;
    x_->invalidateKeyboard();
    xcb_flush(c);
    if (nextDue >= 0)
        scheduleRestore(nextDue - now);
}

void X11KeySink::releaseForeignModifiers()
{
    // Modifiers the user still holds (the hot key's Alt during a held shortcut) would
    // reach the window with every key typed; release them first.
    xcb_connection_t* c = x_->get();
    const QList<QList<quint8>> modifiers = x_->modifierKeys();
    for (int modifier = 0; modifier < modifiers.size(); ++modifier) {
        if (modifier == 1)
            continue; // Lock is a state, not a held key
        for (const quint8 code : modifiers[modifier]) {
            if (isDown(keymap_, code) && !ourModifierKeys_.contains(code))
                fake(c, XCB_KEY_RELEASE, code);
        }
    }
}

void X11KeySink::readKeymap()
{
    xcb_connection_t* c = x_->get();
    Freed<xcb_query_keymap_reply_t> keymap{xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)};
    keymap_ = keymap ? QByteArray(reinterpret_cast<const char*>(keymap->keys), 32) : QByteArray();
    keymapReadAt_ = SystemClock::monotonicSeconds();
}

bool X11KeySink::pressLayoutKey(const SyntheticKey& key)
{
    // The key code comes from the layout's own table (RemoteKeystrokes); a code outside
    // the keyboard or without symbols (0 for a character the layout lacks) is not one.
    xcb_connection_t* c = x_->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_key_symbols_t* symbols = x_->keySymbols();
    if (!symbols || key.virtualKey < setup->min_keycode || key.virtualKey > setup->max_keycode)
        return false;
    const auto code = xcb_keycode_t(key.virtualKey);
    if (std::any_of(spare_.begin(), spare_.end(), [&](const SpareKey& s) { return s.code == code; }))
        return false;
    bool hasSymbols = false;
    for (int column = 0; column < 8 && !hasSymbols; ++column)
        hasSymbols = xcb_key_symbols_get_keysym(symbols, code, column) != 0;
    if (!hasSymbols || isDown(keymap_, code))
        return false;
    setModifiers(key.flags & (shiftFlag | controlFlag | optionFlag | commandFlag));
    fake(c, XCB_KEY_PRESS, code);
    lastKeyCode_ = code;
    return true;
}

bool X11KeySink::post(const SyntheticKey& key)
{
    xcb_connection_t* c = x_->get();
    if (!c || !isAvailable())
        return false;
    if (key.type != SyntheticKey::Type::keyUp) {
        // Which keys are down: read by the pause that came just before, or now.
        if (keymapReadAt_ < 0 || SystemClock::monotonicSeconds() - keymapReadAt_ > 0.005)
            readKeymap();
        releaseForeignModifiers();
    }
    switch (key.type) {
    case SyntheticKey::Type::flagsChanged:
        setModifiers(key.flags);
        return true;
    case SyntheticKey::Type::keyDown: {
        if (key.remote && !key.unicode.isEmpty() && pressLayoutKey(key))
            return true;
        if (!key.unicode.isEmpty()) {
            QString units = key.unicode;
            if (units.size() == 1 && units[0].isHighSurrogate()) {
                pendingHigh_ = units;
                return true;
            }
            if (!pendingHigh_.isEmpty()) {
                units = pendingHigh_ + units;
                pendingHigh_.clear();
            }
            bool ok = true;
            for (const char32_t ch : units.toUcs4())
                ok = typeCharacter(ch) && ok;
            lastKeyCode_ = 0;
            return ok;
        }
        const auto keysym = VirtualKeys::keysym(key.virtualKey);
        const auto place = keysym ? findKey(*x_, *keysym) : std::nullopt;
        if (!place)
            return false;
        setModifiers(key.flags & (shiftFlag | controlFlag | optionFlag | commandFlag));
        fake(c, XCB_KEY_PRESS, place->code);
        lastKeyCode_ = place->code;
        return true;
    }
    case SyntheticKey::Type::keyUp:
        if (lastKeyCode_) {
            fake(c, XCB_KEY_RELEASE, lastKeyCode_);
            lastKeyCode_ = 0;
            // Modifiers that came with the key (not from a flags-changed event) go with it.
            if (!key.remote)
                setModifiers(0);
        }
        return true;
    }
    return false;
}

void X11KeySink::pause(int milliseconds)
{
    const double start = SystemClock::monotonicSeconds();
    // The round trip makes the server handle every event sent so far; its answer tells
    // which keys are down for the next key.
    if (x_->get())
        readKeymap();
    const double left = start + milliseconds / 1000.0 - SystemClock::monotonicSeconds();
    if (left > 0)
        QThread::usleep(ulong(left * 1e6));
}

// The text offered as the primary selection for one paste: it notes when a client first
// asks for its contents.
class PrimaryOffer final : public QMimeData {
public:
    mutable std::function<void()> fetched;
    QPointer<QObject> context; // the handler runs only while this lives

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (fetched && context) {
            // Not from inside the selection request: the handler changes the selection.
            QTimer::singleShot(0, context.data(), std::exchange(fetched, nullptr));
        }
        return QMimeData::retrieveData(mimeType, type);
    }
};

struct X11PasteRunner::HeldPrimary {
    std::optional<QString> before; // none: the selection had no text
    PrimaryOffer* offer = nullptr; // owned by the clipboard
    QObject context;               // pending timers die with it
};

X11PasteRunner::X11PasteRunner(X11KeySink* keys) : keys_(keys) {}

X11PasteRunner::~X11PasteRunner()
{
    if (held_ && QGuiApplication::instance())
        givePrimaryBack();
}

void X11PasteRunner::offerPrimary(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->supportsSelection())
        return;
    if (held_)
        givePrimaryBack();
    auto held = std::make_unique<HeldPrimary>();
    // What the user last selected, to give back once the terminal has the text. A
    // selection this program holds answers at once; another program's is one request.
    const QString before = clipboard->text(QClipboard::Selection);
    if (!before.isEmpty())
        held->before = before;
    auto* offer = new PrimaryOffer;
    offer->setText(text);
    offer->context = &held->context;
    held->offer = offer;
    // The terminal asks for the text right after the key; a little later the selection
    // goes back. Nobody asking within the hold time gives it back as well.
    offer->fetched = [this] {
        if (held_)
            QTimer::singleShot(500, &held_->context, [this] { givePrimaryBack(); });
    };
    QTimer::singleShot(primaryHoldSeconds * 1000, &held->context, [this] { givePrimaryBack(); });
    held_ = std::move(held);
    clipboard->setMimeData(offer, QClipboard::Selection);
}

void X11PasteRunner::givePrimaryBack()
{
    if (!held_)
        return;
    const std::unique_ptr<HeldPrimary> held = std::move(held_);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Someone selected something since: that selection stays.
    if (!clipboard || clipboard->mimeData(QClipboard::Selection) != held->offer)
        return;
    held->offer->fetched = nullptr;
    if (held->before)
        clipboard->setText(*held->before, QClipboard::Selection);
    else
        clipboard->clear(QClipboard::Selection);
}

std::optional<QString> X11PasteRunner::paste(bool terminal)
{
    if (!keys_ || !keys_->isAvailable())
        return QStringLiteral("the display offers no XTest extension");
    uint16_t key = 9; // V
    uint64_t flags = commandFlag | (terminal ? shiftFlag : 0);
    const auto front = terminal ? X11FrontApplication(keys_->connection()).frontmost() : std::nullopt;
    if (front && terminalPaste({front->wmInstance, front->wmClass, front->desktopID}) == TerminalPaste::primarySelection) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard || !clipboard->supportsSelection())
            return QStringLiteral("the display has no primary selection");
        offerPrimary(clipboard->text(QClipboard::Clipboard));
        key = 114; // Insert
        flags = shiftFlag;
    }
    keys_->post({SyntheticKey::Type::keyDown, key, flags, QString(), -1, false});
    keys_->post({SyntheticKey::Type::keyUp, key, flags, QString(), -1, false});
    keys_->pause(0);
    return std::nullopt;
}

// ---- keyboard layout ------------------------------------------------------------

class XkbKeyLayoutSource::Layout final : public KeyLayout {
public:
    ~Layout() override
    {
        for (xkb_state* state : states) {
            if (state)
                xkb_state_unref(state);
        }
        if (keymap)
            xkb_keymap_unref(keymap);
        if (context)
            xkb_context_unref(context);
    }
    QString layoutID() const override { return id; }
    bool hasKeyData() const override { return keymap != nullptr; }
    int minKeyCode() const override { return keymap ? int(xkb_keymap_min_keycode(keymap)) : 0; }
    int maxKeyCode() const override { return keymap ? int(xkb_keymap_max_keycode(keymap)) : -1; }
    QString character(int code, int level) const override
    {
        if (!keymap || level < 1 || level > 4 || !states[level - 1])
            return {};
        // Translated as the key types with the level's modifiers held, so whichever
        // level the key's type gives for them is found (a key with three levels, AltGr
        // on a key of four).
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(states[level - 1], xkb_keycode_t(code));
        const uint32_t ch = sym == XKB_KEY_NoSymbol ? 0 : xkb_keysym_to_utf32(sym);
        if (ch == 0 || ch < 0x20 || ch == 0x7f)
            return {};
        const char32_t c32 = ch;
        return QString::fromUcs4(&c32, 1);
    }

    // One translation state per level: no modifier, Shift, AltGr, Shift+AltGr.
    void makeStates()
    {
        const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        const xkb_mod_mask_t shift = shiftIndex == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << shiftIndex;
        // AltGr is whatever modifier the layout's ISO_Level3_Shift key sets.
        xkb_mod_mask_t altGr = 0;
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap) && !altGr; ++code) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, code, group, 0, &syms) != 1 || syms[0] != XKB_KEY_ISO_Level3_Shift)
                continue;
            if (xkb_state* probe = xkb_state_new(keymap)) {
                xkb_state_update_key(probe, code, XKB_KEY_DOWN);
                altGr = xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED);
                xkb_state_unref(probe);
            }
        }
        const xkb_mod_mask_t masks[4] = {0, shift, altGr, shift | altGr};
        for (int i = 0; i < 4; ++i) {
            if (i >= 2 && !altGr)
                continue; // no AltGr key: no third or fourth level
            states[i] = xkb_state_new(keymap);
            if (states[i])
                xkb_state_update_mask(states[i], masks[i], 0, 0, 0, 0, group);
        }
    }

    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* states[4] = {nullptr, nullptr, nullptr, nullptr};
    xkb_layout_index_t group = 0;
    QString id;
};

XkbKeyLayoutSource::XkbKeyLayoutSource(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}
XkbKeyLayoutSource::~XkbKeyLayoutSource() = default;

const KeyLayout* XkbKeyLayoutSource::current()
{
    xcb_connection_t* c = x_->get();
    if (!c)
        return nullptr;
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return nullptr;
    const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0)
        return nullptr;
    // Read afresh each time: the user may have switched layouts since the last text.
    auto next = std::make_unique<Layout>();
    next->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!next->context)
        return nullptr;
    next->keymap = xkb_x11_keymap_new_from_device(next->context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (next->keymap) {
        if (xkb_state* state = xkb_x11_state_new_from_device(next->keymap, c, device)) {
            next->group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
            xkb_state_unref(state);
        }
        if (const char* name = xkb_keymap_layout_get_name(next->keymap, next->group))
            next->id = QString::fromUtf8(name);
        next->makeStates();
    }
    layout_ = std::move(next);
    return layout_.get();
}

// ---- clipboard ------------------------------------------------------------------

void QtPasteboard::setString(const QString& text)
{
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(text, QClipboard::Clipboard);
    }
}

std::optional<QString> QtPasteboard::string()
{
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return std::nullopt;
    return clipboard->text(QClipboard::Clipboard);
}

} // namespace talvenor
