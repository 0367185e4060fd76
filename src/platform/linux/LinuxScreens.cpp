/*
 * Reports screens, pointer position and the motion setting, and handles window focus and desktop
 * placement on X11. Screen and pointer data come from Qt and pass through fromNative or
 * pointFromNative. The window functions borrow Qt's own xcb connection and do nothing without one,
 * as on Wayland; their requests to the window manager are messages sent to the root window, with
 * no reply awaited.
 */
#include "platform/linux/LinuxScreens.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

// GLib names a struct member `signals`, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace talvenor {

namespace {

xcb_connection_t* qtConnection()
{
    // Null without an application or on a platform other than X11. The connection belongs to Qt
    // and must not be closed here.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server's answer. The 0 has a missing atom created, so XCB_ATOM_NONE means that the
// request failed, not that the name was unknown.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

xcb_window_t rootOf(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The first screen is the primary one; the rest follow in Qt's order.
QList<QScreen*> orderedScreens()
{
    QList<QScreen*> list = QGuiApplication::screens();
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        // Taken out before it is put in front, so it is not listed twice.
        list.removeAll(primary);
        list.prepend(primary);
    }
    return list;
}

} // namespace

QList<ScreenInfo> LinuxScreens::screens() const
{
    QList<ScreenInfo> result;
    for (QScreen* screen : orderedScreens())
        result << ScreenInfo{fromNative(screen->geometry()), fromNative(screen->availableGeometry())};
    return result;
}

std::optional<QPointF> LinuxScreens::mouseLocation() const
{
    if (QGuiApplication::screens().isEmpty())
        return std::nullopt;
    return pointFromNative(QCursor::pos());
}

double LinuxScreens::firstScreenHeight() const
{
    const auto list = orderedScreens();
    return list.isEmpty() ? 0.0 : list.first()->geometry().height();
}

// Not always 0: a primary screen placed below one that is 1080 high has its top at 1080.
double LinuxScreens::firstScreenTop() const
{
    const auto list = orderedScreens();
    return list.isEmpty() ? 0.0 : list.first()->geometry().top();
}

bool LinuxScreens::reduceMotion() const
{
    // GNOME keeps the setting in its interface schema; without the schema there is none.
    static GSettings* settings = [] () -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source)
            return nullptr;
        // g_settings_new ends the program when the schema is missing, and so does reading a
        // missing key, so both are looked up first.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema)
            return nullptr;
        const bool hasKey = g_settings_schema_has_key(schema, "enable-animations");
        g_settings_schema_unref(schema);
        return hasKey ? g_settings_new("org.gnome.desktop.interface") : nullptr;
    }();
    // The settings object is made once and kept, but the value is read on each call, so a later
    // change is seen. Animations switched off means reduced motion.
    return settings && !g_settings_get_boolean(settings, "enable-animations");
}

void LinuxScreens::showOnAllDesktops(quint64 nativeWindow)
{
    xcb_connection_t* c = qtConnection();
    if (!c || !nativeWindow)
        return;
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    if (desktop == XCB_ATOM_NONE)
        return;
    // In _NET_WM_DESKTOP this value stands for all desktops, not for a desktop number.
    const uint32_t all = 0xFFFFFFFF;
    const auto window = xcb_window_t(nativeWindow);
    // Read by the window manager when the window is mapped…
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    // …and asked for by message while it is mapped.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = desktop;
    // This message carries the desktop first and the source second; the one in restoreFocus has
    // the source first and a time second.
    message.data.data32[0] = all;
    message.data.data32[1] = 2; // from a pager-like source: honoured at once
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // xcb only queues requests; without the flush they could wait until something else is sent.
    xcb_flush(c);
}

std::optional<quint64> X11WindowFocus::focusedWindow() const
{
    xcb_connection_t* c = qtConnection();
    if (!c)
        return std::nullopt;
    // With a window manager, the active window it reports; without one, the X focus.
    const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    if (active != XCB_ATOM_NONE) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, rootOf(c), active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::optional<quint64> window;
        // One window id takes 4 bytes. A missing property has length 0 and leads on to the X focus
        // below, as does an id of XCB_WINDOW_NONE.
        if (reply && xcb_get_property_value_length(reply) == 4) {
            const auto id = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
            if (id != XCB_WINDOW_NONE)
                window = id;
        }
        std::free(reply);
        if (window)
            return window;
    }
    auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::optional<quint64> window;
    // The two excluded values mean no focus and whichever window lies under the pointer; neither
    // is a window that restoreFocus could be given later.
    if (focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT)
        window = focus->focus;
    std::free(focus);
    return window;
}

bool X11WindowFocus::restoreFocus(quint64 nativeWindow)
{
    xcb_connection_t* c = qtConnection();
    if (!c)
        return false;
    const auto window = xcb_window_t(nativeWindow);
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    // X refuses the focus to a window that is not viewable. A window that no longer exists gives
    // no reply and also counts as not viewable.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable)
        return false;
    const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = active;
    message.data.data32[0] = 2; // from a pager-like source
    message.data.data32[1] = XCB_CURRENT_TIME;
    if (active != XCB_ATOM_NONE)
        xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    // Without a window manager nobody answers the message: set the focus directly.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(c);
    // Says that the requests were sent, not that the window has the focus.
    return true;
}

} // namespace talvenor
