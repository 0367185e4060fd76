#pragma once

// The desktop seams that text delivery needs: the front application, its focused
// accessible element, synthesised keys, the keyboard layout and the clipboard.
// Main thread. Text offsets and lengths cross these seams in UTF-16 units.

#include "platform/KeyLayout.h"

#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

// The application that owns the active window, as the desktop names it.
struct FrontWindow {
    qint64 pid = 0;
    QString wmInstance;
    QString wmClass;
    QString desktopID;
    QString executable;
};

class FrontApplication {
public:
    virtual ~FrontApplication() = default;
    virtual std::optional<FrontWindow> frontmost() = 0;
};

struct TextRangeUtf16 {
    int location = 0;
    int length = 0;
    bool operator==(const TextRangeUtf16&) const = default;
};

// The answer to a rectangle query: an error number (non-zero when the call itself
// failed or timed out), or what the element answered, none when it answered nothing.
struct AccessibleRect {
    int error = 0;
    std::optional<QRectF> rect; // top-left screen coordinates
};

// Error numbers of accessibility queries, as failure texts quote them.
namespace AccessibilityError {
constexpr int failed = 1;       // the call failed or timed out
constexpr int unsupported = 2;  // the element does not answer this question
constexpr int elementGone = 3;  // the element no longer exists
} // namespace AccessibilityError

// One accessible element. Every call gives up after the element's time-out; a refused
// or timed-out call answers none (or false).
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual std::optional<QString> role() = 0; // in the delivery logic's role names ("AXTextField", …)
    virtual std::optional<QString> subrole() = 0;
    virtual std::optional<bool> editable() = 0;
    // A password field: its value is never read and nothing is written to it.
    virtual bool isSecure() = 0;
    virtual std::optional<QString> value() = 0;
    virtual std::optional<TextRangeUtf16> selectedTextRange() = 0;
    virtual std::optional<QString> selectedText() = 0;
    virtual std::optional<bool> isSelectedTextSettable() = 0;
    virtual std::optional<int> insertionPointLineNumber() = 0;
    virtual bool setSelectedTextRange(const TextRangeUtf16& range) = 0;
    // Replaces the selection (or inserts at the caret) with `text`.
    virtual bool setSelectedText(const QString& text) = 0;
    // Screen rectangle of a range, top-left origin.
    virtual std::optional<QRectF> boundsForRange(const TextRangeUtf16& range) = 0;
    virtual void setTimeout(double seconds) = 0;

    // Geometry of placed text. The defaults answer as an element without these queries.
    // The text of a range; none when the element gives none.
    virtual std::optional<QString> stringForRange(const TextRangeUtf16&) { return std::nullopt; }
    // The rectangle of a range as the element reports it, with the error of a failed call.
    virtual AccessibleRect rangeBounds(const TextRangeUtf16& range)
    {
        auto rect = boundsForRange(range);
        return {rect ? 0 : AccessibilityError::failed, rect};
    }
    // The line (counted from 0) that holds a text index, and the range of a line.
    virtual std::optional<int> lineForIndex(int) { return std::nullopt; }
    virtual std::optional<TextRangeUtf16> rangeForLine(int) { return std::nullopt; }
    // The rectangle of the caret kept as a text marker: none when this element keeps no
    // marker (its parent may), else the answer of the rectangle query.
    virtual std::optional<AccessibleRect> caretMarkerBounds() { return std::nullopt; }
    virtual std::shared_ptr<AccessibleElement> parent() { return nullptr; }
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // The focused element of the application with this process id, or none.
    virtual std::shared_ptr<AccessibleElement> focusedElement(qint64 pid) = 0;
};

// One synthesised key event, in the delivery logic's own terms: virtual key codes and
// modifier flags as it names them (Command 0x100000, Shift 0x20000, …).
struct SyntheticKey {
    enum class Type { keyDown, keyUp, flagsChanged };
    Type type = Type::keyDown;
    uint16_t virtualKey = 0;
    uint64_t flags = 0;
    QString unicode;       // the text the event carries, possibly one UTF-16 unit
    int keyboardType = -1; // carried for remote-desktop clients, ignored here
    bool remote = false;   // from the remote-desktop key source
    bool operator==(const SyntheticKey&) const = default;
};

class KeySink {
public:
    virtual ~KeySink() = default;
    // False when the event could not be made (it is then skipped).
    virtual bool post(const SyntheticKey& key) = 0;
    virtual int keyboardType() = 0;
    // Blocks the calling thread, with the events posted so far delivered.
    virtual void pause(int milliseconds) = 0;
    // The text about to be typed key by key, so a sink that binds characters to keys for
    // the moment can keep bound the ones that come back soonest.
    virtual void willType(const QString& text) { (void)text; }
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Clears the clipboard and puts plain text on it.
    virtual void setString(const QString& text) = 0;
    virtual std::optional<QString> string() = 0;
};

// Sends the desktop's paste command to the front application.
class PasteRunner {
public:
    virtual ~PasteRunner() = default;
    // None on success, else the error's description.
    virtual std::optional<QString> paste(bool terminal) = 0;
};

class KeyLayoutSource {
public:
    virtual ~KeyLayoutSource() = default;
    // The current layout, or none when the desktop names none.
    virtual const KeyLayout* current() = 0;
};

struct TextDesktop {
    FrontApplication* front = nullptr;
    Accessibility* accessibility = nullptr;
    KeySink* keys = nullptr;
    Pasteboard* pasteboard = nullptr;
    PasteRunner* paste = nullptr;
    KeyLayoutSource* layout = nullptr;
    // The first screen's height, for the caret rectangle's bottom-left coordinates.
    std::function<std::optional<double>()> firstScreenHeight;
};

} // namespace talvenor
