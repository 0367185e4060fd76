#pragma once

// What the benchmarks that drive the program on the private desktop share: a throw-away
// home and a pointer kept out of the way.

#include <QByteArray>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdlib>

namespace talvenor::bench {

// The program's settings, state and keyring lookups go to `home`, and its network work to a
// closed port on this machine, where it fails at once. Call before the QApplication.
inline void useThrowAwayHome(const QTemporaryDir& home)
{
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath("state").toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:1");
    qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:1");
}

// Moves the pointer to the screen's bottom-right corner, away from everything the program
// shows: a pointer resting on the result anchor holds its countdown, which is not idle.
inline void parkPointer()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, int16_t(screen->width_in_pixels - 1),
                         int16_t(screen->height_in_pixels - 1));
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
}

} // namespace talvenor::bench
