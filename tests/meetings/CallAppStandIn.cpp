// A stand-in for another desktop program that takes part in a call: it records from the
// sound server's default input and, when given a title, owns a top-level window with
// that title and its process id, as a browser's window does. The tests start it under a
// link named like a call application or a browser. It runs until it is terminated, or
// until the watched process (the test) is gone, so a crashed test leaves nothing behind.
//   call_app_stand_in [--title <window title>] [--watch <pid>]

#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

xcb_connection_t* openWindow(const std::string& title)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return nullptr;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const uint32_t pid = uint32_t(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_map_window(c, window);
    xcb_flush(c);
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::string title;
    pid_t watched = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--title") == 0)
            title = argv[i + 1];
        if (std::strcmp(argv[i], "--watch") == 0)
            watched = pid_t(std::atoi(argv[i + 1]));
    }
    xcb_connection_t* display = nullptr;
    if (!title.empty() && !(display = openWindow(title))) {
        std::fprintf(stderr, "call_app_stand_in: no display\n");
        return 1;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "call stand-in", PA_STREAM_RECORD, nullptr, "call", &spec, nullptr,
                                      nullptr, &error);
    if (!stream) {
        std::fprintf(stderr, "call_app_stand_in: %s\n", pa_strerror(error));
        return 1;
    }
    // An unfed input posts nothing and a read would block; holding the stream open is
    // what counts, so wait for the end without reading.
    while (!stopRequested && (watched <= 0 || ::kill(watched, 0) == 0))
        ::sleep(1);
    pa_simple_free(stream);
    if (display)
        xcb_disconnect(display);
    return 0;
}
