// Top-level windows through our own X connection: the window manager's client list
// (_NET_CLIENT_LIST), else the root window's children when no window manager keeps one;
// the owner from _NET_WM_PID and the title from _NET_WM_NAME (else WM_NAME).

#include "platform/WindowList.h"

#include "foundation/Replaceable.h"

#include <xcb/xcb.h>

#include <QByteArray>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace talvenor {

namespace {

// Lists the desktop's top-level windows with id, owning process and title, over one xcb connection
// that is opened on demand and kept between calls. topLevelWindows holds the lock while connect
// opens or reuses the connection, clientList yields the ids and property fills in each entry; the
// private helpers take no lock themselves. connect has to succeed first, because it also sets the
// root window and the atoms the others use. A failed connection gives nullopt, whereas a desktop
// without windows gives an empty list.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// xcb allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

class X11WindowList final : public WindowList {
public:
    ~X11WindowList() override { disconnect(); }

    std::optional<std::vector<DesktopWindow>> topLevelWindows() override
    {
        std::lock_guard guard(lock_);
        if (!connect())
            return std::nullopt;
        std::vector<xcb_window_t> ids = clientList();
        std::vector<DesktopWindow> windows;
        for (xcb_window_t id : ids) {
            DesktopWindow w;
            w.id = id;
            // A window closed since the ids were read yields empty bytes here; its entry stays in
            // the result, without a title.
            const QByteArray pid = property(id, pidAtom_, XCB_ATOM_CARDINAL);
            if (pid.size() >= 4) {
                uint32_t value = 0;
                std::memcpy(&value, pid.constData(), 4);
                w.pid = value;
            }
            QByteArray title = property(id, nameAtom_, utf8Atom_);
            if (title.isEmpty())
                title = property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            w.title = QString::fromUtf8(title);
            windows.push_back(w);
        }
        // A connection lost midway makes the calls above come back empty, so the partial list is
        // dropped here instead of passing for a real one.
        if (xcb_connection_has_error(connection_)) {
            disconnect(); // the display went away; try again at the next call
            return std::nullopt;
        }
        return windows;
    }

private:
    bool connect()
    {
        if (connection_ && !xcb_connection_has_error(connection_))
            return true;
        disconnect();
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            return false;
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        // xcb_connect returns an object even when it fails, so the error state is tested, not
        // null, and disconnect still has to release it.
        if (xcb_connection_has_error(connection_)) {
            disconnect();
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // With DISPLAY ":0.1" screenNumber is 1 and the iterator advances once; rem reaching 0
        // means there is no such screen and data must not be read.
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            disconnect();
            return false;
        }
        root_ = it.data->root;
        // Atom numbers belong to one server session, so they are fetched again with every new
        // connection.
        clientListAtom_ = atom("_NET_CLIENT_LIST");
        pidAtom_ = atom("_NET_WM_PID");
        nameAtom_ = atom("_NET_WM_NAME");
        utf8Atom_ = atom("UTF8_STRING");
        return true;
    }

    void disconnect()
    {
        if (connection_)
            xcb_disconnect(connection_);
        connection_ = nullptr;
    }

    xcb_atom_t atom(const char* name)
    {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        if (name == XCB_ATOM_NONE)
            return {};
        // The length counts 32-bit units: at most 16384 bytes, or 4096 window ids. A property of
        // another type arrives with no value bytes and so reads as empty.
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, name, type, 0, 4096), nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    std::vector<xcb_window_t> clientList()
    {
        std::vector<xcb_window_t> ids;
        const QByteArray list = property(root_, clientListAtom_, XCB_ATOM_WINDOW);
        if (!list.isEmpty()) {
            // Ids are four bytes each, so 12 bytes give 3 windows.
            ids.resize(size_t(list.size()) / sizeof(xcb_window_t));
            std::memcpy(ids.data(), list.constData(), ids.size() * sizeof(xcb_window_t));
            return ids;
        }
        // No window manager list: the root's mapped children are the top-level windows.
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (!tree)
            return ids;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
            // Override-redirect windows, such as menus and tooltips, bypass the window manager and
            // are left out.
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
                ids.push_back(children[i]);
        }
        return ids;
    }

    std::mutex lock_; // one caller at a time on the connection
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t clientListAtom_ = XCB_ATOM_NONE;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
    xcb_atom_t nameAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8Atom_ = XCB_ATOM_NONE;
};

Replaceable<WindowList> windowList;

} // namespace

WindowList& WindowList::shared()
{
    // Creating the default list opens no connection; that waits for the first topLevelWindows
    // call.
    return windowList.get([]() -> WindowList& {
        // Kept for the whole process, like the sound server's connection.
        static X11WindowList* list = new X11WindowList;
        return *list;
    });
}

void WindowList::install(WindowList* list) { windowList.install(list); }

} // namespace talvenor
