#pragma once

// Spreads a new streamed text over a quarter second in steps of 1/30 s, so the focused
// field is not rewritten on every guess. Pure value; main thread.

#include <QDateTime>
#include <QString>

#include <limits>
#include <optional>

namespace talvenor {

struct Typewriter {
    static constexpr double tickSeconds = 1.0 / 30.0;
    static constexpr double spreadSeconds = 0.25;
    static QDateTime distantPast() { return QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2); }

    std::optional<QString> target; // none when idle
    QDateTime deadline = distantPast();

    // The next prefix of the target to put on the screen, or none when there is nothing new.
    std::optional<QString> step(const QString& current, const QDateTime& now);
    bool isIdle() const { return !target.has_value(); }
    void stop()
    {
        target.reset();
        deadline = distantPast();
    }
};

// Streamed text is written only when every scalar above U+007F is a letter, a mark, a
// decimal digit, white space or punctuation; emoji and other symbols wait for a later
// text without them.
namespace StreamTextGuard {
// The text with control characters trimmed from both ends.
QString trimmingControlCharacters(const QString& text);
// True when `text` (already trimmed) must not be typed.
bool hasInvalidCharacters(const QString& text);
// The log line's debug form of a text: quoted, with escapes.
QString debugDescription(const QString& text);
} // namespace StreamTextGuard

} // namespace talvenor
