#pragma once

// The simulated text desktop: a front application with one text field that applies
// synthesised keys, clipboard pastes and accessibility writes to its own text, so
// tests see what a delivery did to the field, not just the calls.

#include "platform/TextDesktop.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace talvenor {

struct SimTextField {
    QString text;
    int selectionStart = 0; // UTF-16
    int selectionLength = 0;
    QString role = QStringLiteral("AXTextArea");
    bool editable = true;
    bool secure = false;
    bool settable = true;          // answers "settable" to the selected-text question
    bool answersSettable = true;   // false: the question itself is refused
    bool acceptsWrites = true;     // accessibility writes are accepted
    bool writesTakeEffect = true;  // false: accepted but not applied (a lying field)
    int timedOutWrites = 0;        // that many next writes are carried out but answer as refused
    // A busy application: after an accessibility write, this many reads of the value still
    // answer the text from before it.
    int staleReadsAfterWrite = 0;
    QString staleText;
    int staleReadsLeft = 0;
    bool hasRange = true;
    bool hasInsertionPoint = true;
    QRectF caretBounds{100, 200, 1, 18};

    // Geometry of the text for the range queries: a grid from `origin` (top-left screen
    // coordinates), `charWidth` per UTF-16 unit, `lineHeight` per line. A line ends after
    // its line break, or after `wrapColumn` units when that is set.
    QPointF origin{100, 200};
    double charWidth = 8;
    double lineHeight = 18;
    int wrapColumn = 0;
    bool answersStrings = true;
    bool answersLines = true;
    // Scripted answers of the rectangle query; none: the grid answers.
    std::function<std::optional<AccessibleRect>(const TextRangeUtf16&)> boundsAnswer;
    // The caret's text marker is kept by the element this many steps up from the field
    // (0 the field itself), -1 by none; `ancestors` elements sit above the field.
    int markerDepth = -1;
    AccessibleRect markerAnswer;
    int ancestors = 20;
    // Queries asked of the element, by kind, so tests can check the bounded work.
    mutable QHash<QString, int> queries;

    QList<TextRangeUtf16> lines() const;
    std::optional<QRectF> gridRect(const TextRangeUtf16& range) const;

    void insert(const QString& s);
    void backspace();
};

class SimTextDesktop final : public FrontApplication,
                             public Accessibility,
                             public KeySink,
                             public Pasteboard,
                             public PasteRunner,
                             public KeyLayoutSource {
public:
    SimTextDesktop();

    // The front application; none when `hasFront` is false.
    bool hasFront = true;
    FrontWindow window{4242, QStringLiteral("gedit"), QStringLiteral("Gedit"), QStringLiteral("org.gnome.gedit"), {}};
    bool hasFocusedElement = true;
    SimTextField field;

    // Everything posted, in order, and the pauses asked for.
    std::vector<SyntheticKey> posted;
    QList<int> pauses;
    int kbdType = 40;

    // Clipboard: `clipboardStolenBy` replaces what we write (another program took it).
    std::optional<QString> clipboard;
    QStringList clipboardWrites;
    int stealClipboardWrites = 0; // that many next writes are replaced by another program
    std::optional<QString> pasteError;
    int pastes = 0;
    QList<bool> pasteTerminalFlags;

    // A keyboard layout for remote-desktop typing.
    class Layout final : public KeyLayout {
    public:
        QString id = QStringLiteral("us");
        QHash<QPair<int, int>, QString> keys;
        QString layoutID() const override { return id; }
        bool hasKeyData() const override { return true; }
        int minKeyCode() const override { return 0; }
        int maxKeyCode() const override { return 127; }
        QString character(int code, int level) const override { return keys.value({code, level}); }
    } layout;
    bool hasLayout = true;

    TextDesktop seams();

    // FrontApplication
    std::optional<FrontWindow> frontmost() override;
    // Accessibility
    std::shared_ptr<AccessibleElement> focusedElement(qint64 pid) override;
    // KeySink
    bool post(const SyntheticKey& key) override;
    int keyboardType() override { return kbdType; }
    void pause(int milliseconds) override { pauses << milliseconds; }
    // Pasteboard
    void setString(const QString& text) override;
    std::optional<QString> string() override { return clipboard; }
    // PasteRunner
    std::optional<QString> paste(bool terminal) override;
    // KeyLayoutSource
    const KeyLayout* current() override { return hasLayout ? &layout : nullptr; }

    // The characters typed by key events, as the field received them.
    QString typedText() const;

private:
    QString pendingHigh_;
    bool shiftHeld_ = false;
};

} // namespace talvenor
