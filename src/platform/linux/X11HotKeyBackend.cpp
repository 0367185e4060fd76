#include "platform/linux/X11HotKeyBackend.h"

#include "foundation/Log.h"
#include "platform/VirtualKeys.h"

#include <QPointer>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a struct member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xinput.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace talvenor {

namespace {

constexpr quint32 numLockKeysym = 0xff7f;
constexpr uint8_t badAccess = 10;
// The core key state bits (the rest of a state word are pointer buttons).
constexpr quint16 keyStateBits = 0xff;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

} // namespace

struct X11HotKeyBackend::Impl {
    X11HotKeyBackend* owner = nullptr;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    // Context for queued drains; lives as long as the connection.
    std::unique_ptr<QObject> context;
    bool reportedNoDisplay = false;
    RepeatFilter repeatFilter = RepeatFilter::detectable;
    bool detectableRepeat = false;
    // The first event number of XKB on this connection; 0 without XKB.
    uint8_t xkbFirstEvent = 0;
    // The XInput extension's opcode when its raw key events are selected; 0 otherwise.
    // With them the active grab of a press is ended at once, so that keys typed while
    // the shortcut is held reach the focused window, and the release is still seen.
    uint8_t xinputOpcode = 0;
    bool keyboardChanged = false;
    quint16 numLockMask = 0;
    int droppedRepeats = 0;

    using Combination = std::pair<xcb_keycode_t, quint16>; // key code, full modifier state
    struct Grab {
        quint32 keyCode = 0;
        quint32 modifiers = 0;
        quint16 state = 0;
        std::vector<xcb_keycode_t> keycodes;
        std::vector<Combination> held; // what the server holds for this grab, every lock variant
    };
    std::map<quint32, Grab> grabs;
    // Keys whose press we delivered and whose release is still to come: X keycode to id.
    std::map<xcb_keycode_t, quint32> held;

    ~Impl() { disconnect(); }

    int ensureConnected();
    void disconnect();
    void refreshNumLockMask();
    std::vector<quint16> lockVariants() const;
    std::vector<xcb_keycode_t> keycodesFor(quint32 keysym) const;
    int grab(Grab& grab, const std::vector<Combination>& alreadyHeld = {});
    void ungrab(const std::vector<Combination>& combinations);
    void scheduleDrain();
    void drain();
    void handle(xcb_generic_event_t* event, xcb_generic_event_t** lookahead);
    xcb_generic_event_t* nextEventSoon();
    static constexpr int repeatPairWaitMilliseconds = 30;
    std::optional<quint32> idFor(xcb_keycode_t keycode, quint16 state) const;
    void regrabAll();
    void selectRawKeyReleases();
    void endActiveGrab();
    void released(xcb_keycode_t keycode);
};

void X11HotKeyBackend::Impl::selectRawKeyReleases()
{
    xinputOpcode = 0;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, &xcb_input_id);
    if (!ext || !ext->present)
        return;
    // Raw events reach a root-window listener whoever holds a grab from version 2.1 on.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
        return;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    Reply<xcb_generic_error_t> error(
        xcb_request_check(connection, xcb_input_xi_select_events_checked(connection, root, 1, &mask.head)));
    if (!error)
        xinputOpcode = ext->major_opcode;
}

void X11HotKeyBackend::Impl::endActiveGrab()
{
    if (!xinputOpcode)
        return;
    xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    xcb_flush(connection);
}

void X11HotKeyBackend::Impl::released(xcb_keycode_t keycode)
{
    auto it = held.find(keycode);
    if (it == held.end())
        return;
    const quint32 id = it->second;
    held.erase(it);
    owner->deliver(id, EventKind::released);
}

int X11HotKeyBackend::Impl::ensureConnected()
{
    if (connection)
        return HotKeyStatus::ok;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        if (!reportedNoDisplay) {
            reportedNoDisplay = true;
            if (!qgetenv("WAYLAND_DISPLAY").isEmpty())
                Log::write(QStringLiteral("[HotKeys] Global shortcuts need X11: this Wayland session has no X11 "
                                          "display (DISPLAY is not set, no Xwayland), so they cannot be registered"));
            else
                Log::write(QStringLiteral("[HotKeys] Global shortcuts need an X11 display, and DISPLAY is not set"));
        }
        return HotKeyStatus::noDisplay;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        if (!reportedNoDisplay) {
            reportedNoDisplay = true;
            Log::write(QStringLiteral("[HotKeys] Cannot connect to the X11 display %1; global shortcuts cannot be "
                                      "registered")
                           .arg(QString::fromLocal8Bit(display)));
        }
        return HotKeyStatus::noDisplay;
    }
    reportedNoDisplay = false;
    connection = c;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root = screens.data->root;
    symbols = xcb_key_symbols_alloc(c);

    detectableRepeat = false;
    xkbFirstEvent = 0;
    const xcb_query_extension_reply_t* xkbExtension = xcb_get_extension_data(c, &xcb_xkb_id);
    Reply<xcb_xkb_use_extension_reply_t> xkb(
        xkbExtension && xkbExtension->present
            ? xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr)
            : nullptr);
    if (xkb && xkb->supported) {
        // Once a client uses XKB, the server no longer tells it of a new keyboard (a
        // layout loaded with setxkbmap, a device switch) by a core MappingNotify; ask
        // for XKB's own notifications instead.
        xkbFirstEvent = xkbExtension->first_event;
        constexpr uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        constexpr uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        const xcb_xkb_select_events_details_t details{};
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, &details);
    }
    // A held key then repeats as presses alone, without a release before each; the
    // flag is per client, so only this connection sees it.
    if (repeatFilter == RepeatFilter::detectable && xkb && xkb->supported) {
        Reply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
            c,
            xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
        detectableRepeat = flags && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT);
    }
    refreshNumLockMask();
    selectRawKeyReleases();

    context = std::make_unique<QObject>();
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context.get(), [this] { drain(); });
    return HotKeyStatus::ok;
}

void X11HotKeyBackend::Impl::disconnect()
{
    notifier.reset();
    context.reset();
    if (symbols)
        xcb_key_symbols_free(symbols);
    symbols = nullptr;
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    held.clear();
}

void X11HotKeyBackend::Impl::refreshNumLockMask()
{
    numLockMask = 0;
    const std::vector<xcb_keycode_t> numLockKeys = keycodesFor(numLockKeysym);
    Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!mapping || numLockKeys.empty())
        return;
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t key = keys[modifier * perModifier + i];
            if (key && std::find(numLockKeys.begin(), numLockKeys.end(), key) != numLockKeys.end())
                numLockMask |= quint16(1u << modifier);
        }
    }
}

std::vector<quint16> X11HotKeyBackend::Impl::lockVariants() const
{
    // The grab must match with Caps Lock and NumLock in any state.
    std::set<quint16> variants{0, quint16(X11State::lock), numLockMask, quint16(X11State::lock | numLockMask)};
    return {variants.begin(), variants.end()};
}

std::vector<xcb_keycode_t> X11HotKeyBackend::Impl::keycodesFor(quint32 keysym) const
{
    std::vector<xcb_keycode_t> result;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    if (!codes)
        return result;
    for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) {
        if (std::find(result.begin(), result.end(), *c) == result.end())
            result.push_back(*c);
    }
    std::free(codes);
    return result;
}

// `alreadyHeld` are combinations this client holds for the same shortcut now: grabbing one
// again is allowed and keeps it held, so a failure must not release those.
int X11HotKeyBackend::Impl::grab(Grab& g, const std::vector<Combination>& alreadyHeld)
{
    const auto keysym = VirtualKeys::keysym(g.keyCode);
    const auto state = VirtualKeys::stateFromModifiers(g.modifiers);
    if (!keysym || !state)
        return HotKeyStatus::unsupported;
    g.state = quint16(*state);
    g.keycodes = keycodesFor(*keysym);
    g.held.clear();
    if (g.keycodes.empty())
        return HotKeyStatus::unsupported;

    int status = HotKeyStatus::ok;
    std::vector<std::pair<Combination, xcb_void_cookie_t>> cookies;
    for (xcb_keycode_t keycode : g.keycodes) {
        for (quint16 variant : lockVariants()) {
            const quint16 modifiers = g.state | variant;
            cookies.push_back({{keycode, modifiers},
                               xcb_grab_key_checked(connection, 0, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC)});
        }
    }
    std::vector<Combination> done;
    for (const auto& [combination, cookie] : cookies) {
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
        if (!error) {
            done.push_back(combination);
        } else if (status == HotKeyStatus::ok) {
            status = error->error_code == badAccess ? HotKeyStatus::taken : HotKeyStatus::failed;
        }
    }
    if (status != HotKeyStatus::ok) {
        // All or nothing: a half-grabbed combination would work only with some locks.
        std::erase_if(done, [&](const Combination& c) {
            return std::find(alreadyHeld.begin(), alreadyHeld.end(), c) != alreadyHeld.end();
        });
        ungrab(done);
        return status;
    }
    g.held = std::move(done);
    return status;
}

void X11HotKeyBackend::Impl::ungrab(const std::vector<Combination>& combinations)
{
    for (const auto& [keycode, modifiers] : combinations)
        xcb_ungrab_key(connection, keycode, root, modifiers);
    xcb_flush(connection);
}

void X11HotKeyBackend::Impl::scheduleDrain()
{
    // Round trips may have pulled events into xcb's queue without the socket becoming
    // readable again; handle them on the next turn of the loop, never inside a call.
    if (!context)
        return;
    QMetaObject::invokeMethod(context.get(), [this] { drain(); }, Qt::QueuedConnection);
}

void X11HotKeyBackend::Impl::drain()
{
    while (connection) {
        xcb_generic_event_t* lookahead = nullptr;
        while (true) {
            xcb_generic_event_t* event = lookahead ? std::exchange(lookahead, nullptr) : xcb_poll_for_event(connection);
            if (!event)
                break;
            handle(event, &lookahead);
            std::free(event);
            if (!connection)
                break;
        }
        std::free(lookahead);
        if (!connection || !keyboardChanged)
            break;
        // One regrab for a burst of notifications. Its round trips read whatever the
        // server sent meanwhile into xcb's queue, where the socket no longer tells of it:
        // a press typed during the regrab is handled by going round again, not left
        // waiting for the next event.
        keyboardChanged = false;
        regrabAll();
    }
    if (connection && xcb_connection_has_error(connection)) {
        Log::write(QStringLiteral("[HotKeys] Lost the connection to the X11 display; global shortcuts stop working"));
        grabs.clear();
        disconnect();
    }
}

std::optional<quint32> X11HotKeyBackend::Impl::idFor(xcb_keycode_t keycode, quint16 state) const
{
    const quint16 relevant = state & keyStateBits & ~quint16(X11State::lock | numLockMask);
    for (const auto& [id, g] : grabs) {
        if (g.state == relevant && std::find(g.keycodes.begin(), g.keycodes.end(), keycode) != g.keycodes.end())
            return id;
    }
    return std::nullopt;
}

// The event after a release, when it comes within a moment. A repeat's press follows its
// release at once, but a busy server can send the two in separate writes: waiting this
// briefly keeps such a pair from reading as a real release and a second press.
xcb_generic_event_t* X11HotKeyBackend::Impl::nextEventSoon()
{
    if (xcb_generic_event_t* next = xcb_poll_for_event(connection))
        return next;
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    if (::poll(&fd, 1, repeatPairWaitMilliseconds) <= 0)
        return nullptr;
    return xcb_poll_for_event(connection);
}

void X11HotKeyBackend::Impl::handle(xcb_generic_event_t* event, xcb_generic_event_t** lookahead)
{
    const uint8_t type = event->response_type & ~0x80;
    switch (type) {
    case XCB_KEY_PRESS: {
        const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (held.count(press->detail)) {
            // Auto-repeat of a key we already reported down; it activated the grab again.
            ++droppedRepeats;
            endActiveGrab();
            return;
        }
        const auto id = idFor(press->detail, press->state);
        if (!id)
            return;
        held[press->detail] = *id;
        endActiveGrab();
        owner->deliver(*id, EventKind::pressed);
        return;
    }
    case XCB_KEY_RELEASE: {
        const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
        auto it = held.find(release->detail);
        if (it == held.end())
            return;
        // Without detectable auto-repeat, a held key sends a release and a press with the
        // same time stamp for every repeat; that pair is not a real release. (With it,
        // a quick real release and press may share a time stamp too, so look only then.)
        if (xcb_generic_event_t* next = detectableRepeat ? nullptr : nextEventSoon()) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
            if ((next->response_type & ~0x80) == XCB_KEY_PRESS && press->detail == release->detail
                && press->time == release->time) {
                ++droppedRepeats;
                std::free(next);
                return;
            }
            *lookahead = next;
        }
        const quint32 id = it->second;
        held.erase(it);
        owner->deliver(id, EventKind::released);
        return;
    }
    case XCB_MAPPING_NOTIFY:
        keyboardChanged = true;
        return;
    case XCB_GE_GENERIC: {
        const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (xinputOpcode && generic->extension == xinputOpcode && generic->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
            // A physical release: raw events carry no auto-repeat.
            released(xcb_keycode_t(reinterpret_cast<xcb_input_raw_key_release_event_t*>(event)->detail));
        }
        return;
    }
    default:
        if (xkbFirstEvent && type == xkbFirstEvent) {
            // Every XKB event shares one event number; its kind is the second byte.
            const uint8_t kind = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event)->xkbType;
            if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY)
                keyboardChanged = true;
        }
        return;
    }
}

void X11HotKeyBackend::Impl::regrabAll()
{
    // The keyboard changed: keysyms may sit on other keys, NumLock on another modifier.
    // Most changes move nothing of ours (a switch between keyboards, a key rebound for
    // typing), and between an ungrab and the grab after it a press would reach the
    // focused window, or another program could take the combination: grab the new
    // combinations first, then release only those no longer wanted.
    xcb_key_symbols_free(symbols);
    symbols = xcb_key_symbols_alloc(connection);
    refreshNumLockMask();
    for (auto it = grabs.begin(); it != grabs.end();) {
        const std::vector<Combination> before = std::move(it->second.held);
        const int status = grab(it->second, before);
        std::vector<Combination> released;
        for (const Combination& c : before) {
            if (std::find(it->second.held.begin(), it->second.held.end(), c) == it->second.held.end())
                released.push_back(c);
        }
        ungrab(released);
        if (status != HotKeyStatus::ok) {
            Log::write(QStringLiteral("[HotKeys] Hot key %1 is lost after a keyboard change, status: %2")
                           .arg(it->first)
                           .arg(status));
            it = grabs.erase(it);
        } else {
            ++it;
        }
    }
}

X11HotKeyBackend::X11HotKeyBackend(RepeatFilter filter) : d(std::make_unique<Impl>())
{
    d->owner = this;
    d->repeatFilter = filter;
}

X11HotKeyBackend::~X11HotKeyBackend() = default;

int X11HotKeyBackend::registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers)
{
    if (const int status = d->ensureConnected(); status != HotKeyStatus::ok)
        return status;
    Impl::Grab g{keyCode, modifiers, 0, {}, {}};
    // The display lets a client grab a combination it already holds, silently moving
    // it; two ids must not share one combination.
    const auto state = VirtualKeys::stateFromModifiers(modifiers);
    const auto keysym = VirtualKeys::keysym(keyCode);
    if (state && keysym) {
        const auto keycodes = d->keycodesFor(*keysym);
        for (const auto& [otherId, other] : d->grabs) {
            const bool sharesKey = std::any_of(keycodes.begin(), keycodes.end(), [&](xcb_keycode_t k) {
                return std::find(other.keycodes.begin(), other.keycodes.end(), k) != other.keycodes.end();
            });
            if (sharesKey && other.state == *state)
                return HotKeyStatus::taken;
        }
    }
    const int status = d->grab(g);
    if (status == HotKeyStatus::ok)
        d->grabs[id] = std::move(g);
    d->scheduleDrain();
    return status;
}

void X11HotKeyBackend::unregisterHotKey(quint32 id)
{
    auto it = d->grabs.find(id);
    if (it == d->grabs.end() || !d->connection)
        return;
    d->ungrab(it->second.held);
    d->grabs.erase(it);
}

void X11HotKeyBackend::sync()
{
    if (!d->connection)
        return;
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
    d->drain();
}

int X11HotKeyBackend::droppedRepeats() const
{
    return d->droppedRepeats;
}

} // namespace talvenor
