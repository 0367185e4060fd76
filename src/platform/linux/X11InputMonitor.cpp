/*
 * Opens one private XCB connection when the first watch starts, turns XInput2 raw key and button
 * presses into events for subscribers, and closes the connection once the last subscription of
 * either kind is cancelled. The socket notifier and sync() both run drain(), which passes queued
 * events to handle(); key events go on to handleRawKey(), which tracks held modifiers and Caps
 * Lock and publishes presses only. Key and button watchers share one Impl, hence one connection
 * and one set of state. X11SyntheticKeys decides which XTest keys came from this program.
 */
#include "platform/linux/X11InputMonitor.h"

#include "foundation/Log.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/X11SyntheticKeys.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <map>
#include <set>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("InputMonitor");

// XCB replies are allocated with malloc, so they are released with free rather than delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The modifier flag a held key stands for, or 0.
quint32 modifierOf(xcb_keysym_t keysym)
{
    switch (keysym) {
    case 0xffe1: case 0xffe2: return EventFlags::shift;   // Shift_L, Shift_R
    case 0xffe3: case 0xffe4: return EventFlags::control; // Control_L, Control_R
    case 0xffe9: case 0xffea: return EventFlags::option;  // Alt_L, Alt_R
    case 0xfe03: return EventFlags::option;               // ISO_Level3_Shift (AltGr)
    case 0xffeb: case 0xffec: return EventFlags::command; // Super_L, Super_R
    case 0xffe7: case 0xffe8: return EventFlags::command; // Meta_L, Meta_R
    default: return 0;
    }
}

// Flags the key itself carries: keypad keys, and function and navigation keys.
quint32 keyFlagsOf(xcb_keysym_t keysym)
{
    // The ranges here and below do not overlap, so a key gets at most one flag: 0xff8d (KP_Enter)
    // gives numericPad, 0xff51 (Left) gives function.
    if (keysym >= 0xff80 && keysym <= 0xffbd) // KP_Space … KP_9
        return EventFlags::numericPad;
    if ((keysym >= 0xffbe && keysym <= 0xffe0) // F1 … F35
        || (keysym >= 0xff50 && keysym <= 0xff57) // Home, arrows, Page Up/Down, End
        || keysym == 0xffff || keysym == 0xff6a)  // Delete, Help
        return EventFlags::function;
    return 0;
}

constexpr xcb_keysym_t capsLockKeysym = 0xffe5;

} // namespace

struct X11InputMonitor::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    uint8_t xinputOpcode = 0;
    xcb_key_symbols_t* symbols = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    // Device ids of the XTest keyboards; only keys from these are checked against this program's
    // notes.
    std::set<xcb_input_device_id_t> xtestDevices;
    // Keyed by key code rather than flag: with both Shift keys down, releasing one leaves the
    // other's entry, so shift is still reported.
    std::map<xcb_keycode_t, quint32> heldModifiers; // keycode to flag
    bool capsLock = false;
    // Keeps repeated watch attempts from logging a failure again; a successful connection clears
    // it.
    bool reportedFailure = false;
    // Set while drain() dispatches events, which tells disconnect() that a handler may be its
    // caller.
    bool draining = false;
    Subject<GlobalKeyEvent> keys;
    Subject<GlobalButtonEvent> buttons;

    ~Impl() { disconnect(); }

    bool ensureConnected();
    void disconnect();
    void failOnce(const QString& reason);
    void refreshDevices();
    void drain();
    void handle(xcb_generic_event_t* event);
    void handleRawKey(const xcb_input_raw_key_press_event_t* event, bool press);
};

void X11InputMonitor::Impl::failOnce(const QString& reason)
{
    if (reportedFailure)
        return;
    reportedFailure = true;
    Log::write(kComponent, reason);
}

bool X11InputMonitor::Impl::ensureConnected()
{
    if (connection)
        return true;
    if (qgetenv("DISPLAY").isEmpty()) {
        failOnce(QStringLiteral("Watching keys needs an X11 display, and DISPLAY is not set; Escape works only "
                                "in this program's own windows"));
        return false;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even on failure, so the error has to be asked for and the
    // object still disconnected.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        failOnce(QStringLiteral("Cannot connect to the X11 display to watch keys"));
        return false;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    Reply<xcb_input_xi_query_version_reply_t> version(
        extension && extension->present ? xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2),
                                                                            nullptr)
                                        : nullptr);
    if (!version || version->major_version < 2) {
        xcb_disconnect(c);
        failOnce(QStringLiteral("The X11 display has no XInput2; keys cannot be watched"));
        return false;
    }
    connection = c;
    // Reached only past the failing returns and undone in disconnect() for an open connection,
    // which keeps the watcher count balanced.
    X11SyntheticKeys::setWatched(true);
    xinputOpcode = extension->major_opcode;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // A display such as :0.1 gives screenNumber 1, so one step leads from screen 0 to screen 1.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    root = screens.data->root;
    symbols = xcb_key_symbols_alloc(c);

    // Raw events selected on the master devices arrive once each, naming the physical
    // (or XTest) device they came from; device changes can only be selected for all
    // devices.
    struct Selection {
        xcb_input_event_mask_t head;
        uint32_t mask;
    };
    const Selection selections[2]{
        {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE
             | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS},
        {{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY},
    };
    static_assert(sizeof(Selection) == 8, "the masks follow each other without padding");
    // Selected before the device list is read, so a keyboard added in between still causes a
    // hierarchy event and a fresh list. Waiting for the replies below also flushes this request.
    xcb_input_xi_select_events(c, root, 2, &selections[0].head);
    refreshDevices();

    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    // Key events show only changes of Caps Lock, so its starting state comes from the modifier
    // mask of the pointer reply; without a reply it counts as off.
    capsLock = pointer && (pointer->mask & XCB_MOD_MASK_LOCK);
    heldModifiers.clear();

    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
    reportedFailure = false;
    // Waiting for the replies above may have moved events from the socket into XCB's own queue,
    // where the notifier cannot see them, so they are handled now.
    drain();
    return true;
}

void X11InputMonitor::Impl::disconnect()
{
    // A handler may stop the last watch from inside the notifier's own signal.
    if (notifier && draining) {
        // A notifier must not be destroyed while it emits: it is silenced before its descriptor
        // closes and left to the event loop to delete. After release() the reset() below finds
        // nothing.
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }
    notifier.reset();
    if (symbols)
        xcb_key_symbols_free(symbols);
    symbols = nullptr;
    if (connection) {
        xcb_disconnect(connection);
        X11SyntheticKeys::setWatched(false);
    }
    connection = nullptr;
    xtestDevices.clear();
    heldModifiers.clear();
}

void X11InputMonitor::Impl::refreshDevices()
{
    // Emptied before the query, so without a reply no key is taken for this program's own until a
    // later refresh succeeds.
    xtestDevices.clear();
    Reply<xcb_input_xi_query_device_reply_t> reply(
        xcb_input_xi_query_device_reply(connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL),
                                        nullptr));
    if (!reply)
        return;
    // The server gives each master keyboard an XTest slave named "<master> XTEST keyboard".
    static const QByteArray xtestSuffix = QByteArrayLiteral(" XTEST keyboard");
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
        // The name in the reply has no terminating zero, so its length must be passed.
        const QByteArray name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && name.endsWith(xtestSuffix))
            xtestDevices.insert(it.data->deviceid);
    }
}

void X11InputMonitor::Impl::drain()
{
    if (!connection)
        return;
    if (xcb_connection_has_error(connection)) {
        // Subscribers stay registered after a loss; they receive events again once a later watch
        // call reconnects.
        Log::write(kComponent, QStringLiteral("The connection to the X11 display was lost; keys are no longer watched"));
        disconnect();
        return;
    }
    draining = true;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        handle(event);
        std::free(event);
        // The handler may have cancelled the last watch and so closed the connection, which must
        // not be polled again.
        if (!connection)
            break;
    }
    draining = false;
}

void X11InputMonitor::Impl::handle(xcb_generic_event_t* event)
{
    // The top bit marks events sent by another client; without the mask 0xa3 would not be
    // recognised as type 0x23 (35, the generic event).
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        // handleRawKey() looks key codes up in this table, so a layout change has to reach it
        // before the next key.
        xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        return;
    }
    if (type != XCB_GE_GENERIC)
        return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    // Extensions share the generic event type and number their own events independently, so
    // event_type means nothing until the opcode matches.
    if (generic->extension != xinputOpcode)
        return;
    switch (generic->event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
        handleRawKey(reinterpret_cast<xcb_input_raw_key_press_event_t*>(event), true);
        break;
    case XCB_INPUT_RAW_KEY_RELEASE:
        handleRawKey(reinterpret_cast<xcb_input_raw_key_press_event_t*>(event), false);
        break;
    case XCB_INPUT_RAW_BUTTON_PRESS: {
        // Buttons 4 to 7 are the wheel: scrolling is not an action on the text.
        const auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
        if (raw->detail >= 1 && raw->detail <= 3)
            buttons.send(GlobalButtonEvent{int(raw->detail), false});
        break;
    }
    case XCB_INPUT_HIERARCHY:
        refreshDevices();
        break;
    default:
        break;
    }
}

void X11InputMonitor::Impl::handleRawKey(const xcb_input_raw_key_press_event_t* event, bool press)
{
    const auto keycode = xcb_keycode_t(event->detail);
    const bool fromXTest = xtestDevices.count(event->sourceid) > 0;
    // Claimed for releases too, so notes of our own releases do not linger.
    const bool madeByUs = fromXTest && X11SyntheticKeys::claim(keycode, press);
    // Column 0 is the unshifted symbol, so a key is identified the same way whether or not Shift
    // is held.
    const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols, keycode, 0);
    if (const quint32 flag = modifierOf(keysym)) {
        if (press)
            heldModifiers[keycode] = flag;
        else
            heldModifiers.erase(keycode);
    }
    if (!press)
        return;
    // Toggled before the event is built, so the press that turns Caps Lock on already carries its
    // flag.
    if (keysym == capsLockKeysym)
        capsLock = !capsLock;
    GlobalKeyEvent key;
    // A key without a virtual key code is still reported, with code 0.
    key.keyCode = VirtualKeys::keyCode(keysym).value_or(0);
    for (const auto& [code, flag] : heldModifiers)
        key.modifierFlags |= flag;
    if (capsLock)
        key.modifierFlags |= EventFlags::capsLock;
    key.modifierFlags |= keyFlagsOf(keysym);
    key.madeByUs = madeByUs;
    key.modifierOnly = modifierOf(keysym) != 0 || keysym == capsLockKeysym;
    keys.send(key);
}

X11InputMonitor::X11InputMonitor() : d(std::make_shared<Impl>()) {}

X11InputMonitor::~X11InputMonitor() = default;

Subscription X11InputMonitor::watchKeyDowns(std::function<void(const GlobalKeyEvent&)> handler)
{
    // On failure the handler is dropped and the subscription is empty; a later call tries to
    // connect again.
    if (!d->ensureConnected())
        return {};
    auto inner = std::make_shared<Subscription>(d->keys.subscribe(std::move(handler)));
    // Weak, so a subscription that outlives the monitor does not keep the connection open.
    std::weak_ptr<Impl> weak = d;
    return Subscription([inner, weak] {
        inner->cancel();
        // Nobody watches any more: the display stops sending us every key.
        if (auto impl = weak.lock(); impl && impl->keys.subscriberCount() == 0 && impl->buttons.subscriberCount() == 0)
            impl->disconnect();
    });
}

Subscription X11InputMonitor::watchButtonDowns(std::function<void(const GlobalButtonEvent&)> handler)
{
    if (!d->ensureConnected())
        return {};
    auto inner = std::make_shared<Subscription>(d->buttons.subscribe(std::move(handler)));
    std::weak_ptr<Impl> weak = d;
    return Subscription([inner, weak] {
        // Cancelled before the counts are read, so this watch no longer counts itself. Both kinds
        // must be at zero because they share the connection.
        inner->cancel();
        if (auto impl = weak.lock(); impl && impl->keys.subscriberCount() == 0 && impl->buttons.subscriberCount() == 0)
            impl->disconnect();
    });
}

bool X11InputMonitor::isConnected() const
{
    return d->connection != nullptr;
}

void X11InputMonitor::sync()
{
    if (!d->connection)
        return;
    // The reply's content is unused; waiting for it brings in the events sent ahead of it, which
    // drain() then takes from the queue.
    std::free(xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
    d->drain();
}

} // namespace talvenor
