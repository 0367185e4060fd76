/*
 * Keeps a process-wide, mutex-guarded list of the XTest key events this program sends, so that the
 * watch can match incoming events against it. Senders add a note through willSend() or send(), and
 * claim() consumes one note per matching event. Notes exist only while the watcher count is above
 * zero.
 */
#include "platform/linux/X11SyntheticKeys.h"

#include "foundation/Clock.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace talvenor::X11SyntheticKeys {

namespace {
// Typing blocks the main thread, where the watch reads its events, for as long as a
// text takes (waits for spare key codes included): notes outlive that, and a long
// text's keys all fit.
constexpr double noteLifetimeSeconds = 60.0;
// 65536 notes, enough for 32768 presses with their releases.
constexpr size_t maxNotes = 1 << 16;

struct Note {
    xcb_keycode_t keycode;
    bool press;
    double at;
};

struct Ledger {
    std::mutex lock;
    std::deque<Note> notes;
    int watchers = 0;
};

Ledger& ledger()
{
    static Ledger instance;
    return instance;
}

void dropStale(std::deque<Note>& notes, double now)
{
    // Notes are appended as they are made, so the oldest is in front and trimming can stop at the
    // first one worth keeping.
    while (!notes.empty() && (now - notes.front().at > noteLifetimeSeconds || notes.size() > maxNotes))
        notes.pop_front();
}
} // namespace

void setWatched(bool watched)
{
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    l.watchers = std::max(0, l.watchers + (watched ? 1 : -1));
    if (l.watchers == 0)
        l.notes.clear();
}

void willSend(xcb_keycode_t keycode, bool press)
{
    const double now = SystemClock::monotonicSeconds();
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    if (l.watchers == 0)
        return;
    l.notes.push_back(Note{keycode, press, now});
    dropStale(l.notes, now);
}

void send(xcb_connection_t* connection, xcb_keycode_t keycode, bool press)
{
    // Noted before sending, since the watch could otherwise see the event before its note exists.
    willSend(keycode, press);
    xcb_test_fake_input(connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
}

bool claim(xcb_keycode_t keycode, bool press)
{
    const double now = SystemClock::monotonicSeconds();
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    dropStale(l.notes, now);
    // Takes the oldest match, so two noted presses of one key answer two events and a third is not
    // claimed.
    auto it = std::find_if(l.notes.begin(), l.notes.end(),
                           [&](const Note& n) { return n.keycode == keycode && n.press == press; });
    if (it == l.notes.end())
        return false;
    l.notes.erase(it);
    return true;
}

} // namespace talvenor::X11SyntheticKeys
