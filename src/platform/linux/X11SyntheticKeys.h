#pragma once

// The key events this program synthesises through XTest, noted as they are sent, so
// the global key watch can tell them from keys another program or the user typed:
// XTest marks neither the sender nor the purpose of an event.
// Any thread.

#include <xcb/xcb.h>

namespace talvenor::X11SyntheticKeys {

// Whether the global key watch listens: notes are kept only then, so none left from
// an unwatched moment can be mistaken for a later key of another program.
void setWatched(bool watched);
// Notes that this program is about to send a press (or release) of `keycode` through XTest.
void willSend(xcb_keycode_t keycode, bool press);
// Notes the event and sends it through XTest on `connection` (not flushed).
void send(xcb_connection_t* connection, xcb_keycode_t keycode, bool press);
// True, and forgets the note, when a noted event of this key is still outstanding.
// Notes older than a minute no longer count: their event was never seen.
bool claim(xcb_keycode_t keycode, bool press);

} // namespace talvenor::X11SyntheticKeys
