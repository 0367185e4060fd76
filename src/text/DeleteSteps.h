#pragma once

// How many key presses remove or select a text in the window that shows it. Windows do
// not step through a cluster of several scalars alike: a Devanagari syllable, a Thai
// letter with its vowel or a Hebrew letter with its points is one step for the arrow
// keys of one toolkit and several for another, while Delete takes one scalar per press
// in Qt, Tk and (outside Latin, Cyrillic and Greek) GTK. A shell's line editor in a
// terminal deletes a character together with the zero-width marks after it.

#include <QStringView>

namespace talvenor::DeleteSteps {

// True when Shift+Left steps over `text` alike in every window, one press a cluster:
// every cluster is one scalar or a Latin, Cyrillic or Greek letter with its marks.
bool stepsAlike(QStringView text);
// Delete presses that remove `text` from a text field: one per scalar (a cluster of
// `stepsAlike` text counts one).
int backspaces(QStringView text);
// Delete presses that remove `text` at a shell's prompt: one per scalar of non-zero
// width (a mark of no width goes with the letter before it), at least one per cluster.
int terminalBackspaces(QStringView text);

} // namespace talvenor::DeleteSteps
