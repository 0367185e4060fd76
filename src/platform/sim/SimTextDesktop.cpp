/*
 * Simulates a desktop with one focused text field, which can be changed through accessibility
 * calls, synthetic keys or a paste. seams() hands the same object out for each of these roles, so
 * all of them work on the one `field` and `clipboard`. Accessibility elements hold no text of
 * their own and read the field live, while its switches script refusals, late writes and stale
 * reads. Positions and lengths count UTF-16 units throughout.
 */
#include "platform/sim/SimTextDesktop.h"

#include <QTextBoundaryFinder>

namespace talvenor {

namespace {

// True for code points in the blocks of right-to-left scripts, bounds included; U+05D0, a Hebrew
// letter, falls in the first range. backspace() uses it to choose how much to delete.
bool inRightToLeftBlocks(char32_t c)
{
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC)
        || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Finds where the grapheme cluster before `position` begins: for "e" followed by U+0301, position
// 2 gives 0. The finder answers -1 when there is no earlier boundary, which becomes 0, so callers
// always get a usable index.
int previousClusterStart(const QString& text, int position)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    const int previous = int(finder.toPreviousBoundary());
    return previous < 0 ? 0 : previous;
}

constexpr uint64_t shiftFlag = 0x20000;
constexpr uint64_t controlFlag = 0x40000;
constexpr uint64_t commandFlag = 0x100000;

// A view of the desktop's field at some depth in the element tree, where 0 is the focused element.
// Ancestors show the same field and differ only in depth, which decides who has a parent and who
// answers for the caret marker. The raw pointer means the desktop must outlive its elements.
class SimElement final : public AccessibleElement {
public:
    explicit SimElement(SimTextDesktop* desktop, int depth = 0) : d(desktop), depth_(depth) {}

    // Evaluated on each call, so an element handed out earlier goes dead as soon as the test
    // clears either switch, and revives when it is set again.
    bool alive() const { return d->hasFront && d->hasFocusedElement; }
    SimTextField& f() { return d->field; }

    std::optional<QString> role() override { return alive() ? std::optional(f().role) : std::nullopt; }
    std::optional<QString> subrole() override { return alive() ? std::optional(QString()) : std::nullopt; }
    std::optional<bool> editable() override { return alive() ? std::optional(f().editable) : std::nullopt; }
    bool isSecure() override { return f().secure; }
    std::optional<QString> value() override
    {
        if (!alive() || f().secure)
            return std::nullopt;
        // Each read uses up one stale answer: with staleReadsAfterWrite at 2, two reads after a
        // write give the old text and the third gives the new one.
        if (f().staleReadsLeft > 0) {
            --f().staleReadsLeft;
            return f().staleText;
        }
        return f().text;
    }
    std::optional<TextRangeUtf16> selectedTextRange() override
    {
        if (!alive() || !f().hasRange)
            return std::nullopt;
        return TextRangeUtf16{f().selectionStart, f().selectionLength};
    }
    std::optional<QString> selectedText() override
    {
        if (!alive() || f().secure || !f().hasRange)
            return std::nullopt;
        return f().text.mid(f().selectionStart, f().selectionLength);
    }
    std::optional<bool> isSelectedTextSettable() override
    {
        // No answer at all is distinct from false, which says that the field cannot be set.
        if (!alive() || !f().answersSettable)
            return std::nullopt;
        return f().settable && !f().secure;
    }
    std::optional<int> insertionPointLineNumber() override
    {
        if (!alive() || !f().hasInsertionPoint)
            return std::nullopt;
        // Zero-based, counting only real newlines before the selection; unlike lines(), it takes
        // no notice of wrapColumn.
        return int(f().text.left(f().selectionStart).count(QLatin1Char('\n')));
    }
    bool setSelectedTextRange(const TextRangeUtf16& r) override
    {
        // The sum is made in 64 bits so that a huge location and length cannot overflow and pass
        // the check. A caret right at the end of the text is allowed.
        if (!alive() || f().secure || !f().acceptsWrites || r.location < 0 || r.length < 0
            || qint64(r.location) + r.length > f().text.size())
            return false;
        f().selectionStart = r.location;
        f().selectionLength = r.length;
        return true;
    }
    bool setSelectedText(const QString& text) override
    {
        if (!alive() || f().secure || !f().acceptsWrites || !f().settable)
            return false;
        if (f().timedOutWrites > 0) {
            // The answer never came in time; the program carried the write out all the same.
            --f().timedOutWrites;
            f().insert(text);
            return false;
        }
        // With writesTakeEffect off, the call still reports success though the text stays as it
        // was, so a caller can find out only by reading back.
        if (f().writesTakeEffect) {
            // The old text must be saved before insert() changes it, since value() serves it as
            // the stale answer.
            f().staleText = f().text;
            f().staleReadsLeft = f().staleReadsAfterWrite;
            f().insert(text);
        }
        return true;
    }
    std::optional<QRectF> boundsForRange(const TextRangeUtf16&) override
    {
        if (!alive())
            return std::nullopt;
        return f().caretBounds;
    }
    void setTimeout(double) override {}

    std::optional<QString> stringForRange(const TextRangeUtf16& r) override
    {
        // Counted before any check, here and in the queries below, so refused questions count too.
        ++f().queries[QStringLiteral("string")];
        if (!alive() || f().secure || !f().answersStrings || r.location < 0 || r.length < 0
            || qint64(r.location) + r.length > f().text.size())
            return std::nullopt;
        return f().text.mid(r.location, r.length);
    }
    AccessibleRect rangeBounds(const TextRangeUtf16& r) override
    {
        ++f().queries[QStringLiteral("bounds")];
        if (!alive())
            return {AccessibilityError::elementGone, std::nullopt};
        // A scripted answer wins; when the script gives none for this range, the grid supplies the
        // bounds.
        if (f().boundsAnswer) {
            if (auto answer = f().boundsAnswer(r))
                return *answer;
        }
        const auto rect = f().gridRect(r);
        return {rect ? 0 : AccessibilityError::failed, rect};
    }
    std::optional<int> lineForIndex(int index) override
    {
        ++f().queries[QStringLiteral("lineForIndex")];
        if (!alive() || !f().answersLines || index < 0 || index > f().text.size())
            return std::nullopt;
        const auto lines = f().lines();
        for (int i = 0; i < lines.size(); ++i) {
            if (index < lines[i].location + lines[i].length)
                return i;
        }
        return int(lines.size()) - 1;
    }
    std::optional<TextRangeUtf16> rangeForLine(int line) override
    {
        ++f().queries[QStringLiteral("rangeForLine")];
        const auto lines = f().lines();
        if (!alive() || !f().answersLines || line < 0 || line >= lines.size())
            return std::nullopt;
        return lines[line];
    }
    std::optional<AccessibleRect> caretMarkerBounds() override
    {
        ++f().queries[QStringLiteral("marker")];
        if (!alive() || depth_ != f().markerDepth)
            return std::nullopt;
        return f().markerAnswer;
    }
    std::shared_ptr<AccessibleElement> parent() override
    {
        ++f().queries[QStringLiteral("parent")];
        // With `ancestors` at 2, depths 0 and 1 have a parent and depth 2 has none, which ends a
        // walk up the tree.
        if (!alive() || depth_ >= f().ancestors)
            return nullptr;
        return std::make_shared<SimElement>(d, depth_ + 1);
    }

private:
    SimTextDesktop* d;
    int depth_;
};

} // namespace

// Splits the text after each newline and, if wrapColumn is positive, after that many units. With
// wrapColumn 3, "abcde" gives {0,3} and {3,2}. The remainder is always added, even when empty, so
// there is at least one line and "a\n" ends in the empty line {2,0}.
QList<TextRangeUtf16> SimTextField::lines() const
{
    QList<TextRangeUtf16> out;
    int start = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\n') || (wrapColumn > 0 && i + 1 - start == wrapColumn)) {
            out << TextRangeUtf16{start, i + 1 - start};
            start = i + 1;
        }
    }
    out << TextRangeUtf16{start, int(text.size()) - start};
    return out;
}

std::optional<QRectF> SimTextField::gridRect(const TextRangeUtf16& range) const
{
    if (range.location < 0 || range.length < 0 || qint64(range.location) + range.length > text.size())
        return std::nullopt;
    const auto all = lines();
    QRectF united;
    for (int n = 0; n < all.size(); ++n) {
        const int from = std::max(all[n].location, range.location);
        const int to = std::min(all[n].location + all[n].length, range.location + range.length);
        // An empty range still gets a zero-width rectangle. At a line break the caret belongs to
        // the following line; only the last line also accepts a caret at its end.
        const bool caretHere = range.length == 0 && range.location >= all[n].location
            && (range.location < all[n].location + all[n].length || n + 1 == all.size());
        if (from >= to && !caretHere)
            continue;
        const QRectF piece(origin.x() + (from - all[n].location) * charWidth, origin.y() + n * lineHeight,
                           std::max(0, to - from) * charWidth, lineHeight);
        united = united.isNull() ? piece : united.united(piece);
    }
    return united;
}

// Replaces the selection, or inserts at the caret when nothing is selected, and leaves the caret
// after the new text.
void SimTextField::insert(const QString& s)
{
    text.replace(selectionStart, selectionLength, s);
    selectionStart += int(s.size());
    selectionLength = 0;
}

void SimTextField::backspace()
{
    if (selectionLength > 0) {
        insert(QString());
        return;
    }
    if (selectionStart <= 0)
        return;
    // The cluster before the caret is the most that one backspace removes; its scalars decide
    // whether only the last of them goes.
    const int start = previousClusterStart(text, selectionStart);
    const auto scalars = QStringView(text).mid(start, selectionStart - start).toUcs4();
    bool rightToLeft = false;
    for (const char32_t c : scalars)
        rightToLeft = rightToLeft || inRightToLeftBlocks(c);
    // Applications delete right-to-left clusters one scalar at a time, and so (outside
    // Latin, Cyrillic and Greek) clusters of combining marks.
    const QChar::Script script = scalars.isEmpty() ? QChar::Script_Common : QChar::script(scalars.first());
    const bool byScalar = rightToLeft
        || (script != QChar::Script_Latin && script != QChar::Script_Cyrillic && script != QChar::Script_Greek
            && script != QChar::Script_Common);
    // "e" with U+0301 is Latin and goes as a whole, while U+0915 with U+093F is Devanagari and
    // loses only the vowel sign. A scalar above 0xFFFF takes two UTF-16 units, so both halves of
    // its pair must go.
    int from = start;
    if (byScalar && scalars.size() > 1)
        from = selectionStart - (scalars.last() > 0xFFFF ? 2 : 1);
    text.remove(from, selectionStart - from);
    selectionStart = from;
}

SimTextDesktop::SimTextDesktop()
{
    // A few keys of a US layout: letters, digits, space and punctuation at levels 1–2.
    const QString lower = QStringLiteral("asdfhgzxcv");
    // The index is the key code, which puts "v" at 9, the code that post() treats as paste when
    // command or control is held.
    for (int i = 0; i < lower.size(); ++i) {
        layout.keys.insert({i, 1}, lower.mid(i, 1));
        layout.keys.insert({i, 2}, lower.mid(i, 1).toUpper());
    }
    // Codes run on from 11, so the order of the characters matters: "1" at index 7 gets code 18,
    // whose level 2 is the "!" set below, and "p" ends the run at 35.
    const QString rest = QStringLiteral("bqweryt123465=97-80]ou[ip");
    for (int i = 0; i < rest.size(); ++i)
        layout.keys.insert({11 + i, 1}, rest.mid(i, 1));
    layout.keys.insert({37, 1}, QStringLiteral("l"));
    layout.keys.insert({38, 1}, QStringLiteral("j"));
    layout.keys.insert({40, 1}, QStringLiteral("k"));
    layout.keys.insert({45, 1}, QStringLiteral("n"));
    layout.keys.insert({46, 1}, QStringLiteral("m"));
    layout.keys.insert({43, 1}, QStringLiteral(","));
    layout.keys.insert({47, 1}, QStringLiteral("."));
    layout.keys.insert({49, 1}, QStringLiteral(" "));
    layout.keys.insert({18, 2}, QStringLiteral("!"));
}

// Every pointer handed out is this object, so it must outlive whoever uses the result.
TextDesktop SimTextDesktop::seams()
{
    TextDesktop t;
    t.front = this;
    t.accessibility = this;
    t.keys = this;
    t.pasteboard = this;
    t.paste = this;
    t.layout = this;
    t.firstScreenHeight = [] { return std::optional<double>(1000.0); };
    return t;
}

std::optional<FrontWindow> SimTextDesktop::frontmost()
{
    if (!hasFront)
        return std::nullopt;
    return window;
}

std::shared_ptr<AccessibleElement> SimTextDesktop::focusedElement(qint64 pid)
{
    // Only the front window's process has a focused element; any other pid gets null.
    if (!hasFront || !hasFocusedElement || pid != window.pid)
        return nullptr;
    return std::make_shared<SimElement>(this);
}

// Records every event, then applies key-downs to the field. Known key codes act as editing keys;
// the rest insert the text the event carries. Neither `secure` nor `acceptsWrites` is asked here,
// as they govern the accessibility calls.
bool SimTextDesktop::post(const SyntheticKey& key)
{
    posted.push_back(key);
    if (key.type == SyntheticKey::Type::flagsChanged) {
        // Shift stays held until the next flagsChanged event, so later key-downs count as shifted
        // even without the flag of their own.
        shiftHeld_ = key.flags & shiftFlag;
        return true;
    }
    if (key.type != SyntheticKey::Type::keyDown)
        return true;
    const bool shift = (key.flags & shiftFlag) || shiftHeld_;
    switch (key.virtualKey) {
    case 51:
        field.backspace();
        return true;
    case 123: {
        const int end = field.selectionStart + field.selectionLength;
        const int start = previousClusterStart(field.text, field.selectionStart);
        // With shift, the right edge stays put while the left one moves back a cluster: in "abc"
        // with the caret at 3, two presses select {2,1} and then {1,2}.
        if (shift) {
            field.selectionLength = end - start;
            field.selectionStart = start;
        } else {
            // Without shift, a selection collapses to its left edge; only a bare caret moves.
            field.selectionStart = field.selectionLength > 0 ? field.selectionStart : start;
            field.selectionLength = 0;
        }
        return true;
    }
    case 124:
        field.selectionStart += field.selectionLength;
        field.selectionLength = 0;
        return true;
    case 36:
        field.insert(QStringLiteral("\n"));
        return true;
    case 48:
        field.insert(QStringLiteral("\t"));
        return true;
    case 9:
        // The shortcut is used up even when the clipboard is empty. Without command or control the
        // key goes on to type its text.
        if (key.flags & (commandFlag | controlFlag)) {
            if (clipboard)
                field.insert(*clipboard);
            return true;
        }
        break;
    default:
        break;
    }
    if (key.unicode.isEmpty())
        return true;
    QString units = key.unicode;
    // A character beyond 0xFFFF may arrive as two events. The first half waits here so that the
    // field never holds half a pair, and is joined to the text of a later key-down.
    if (units.size() == 1 && units[0].isHighSurrogate()) {
        pendingHigh_ = units;
        return true;
    }
    if (!pendingHigh_.isEmpty()) {
        units = pendingHigh_ + units;
        pendingHigh_.clear();
    }
    field.insert(units);
    return true;
}

void SimTextDesktop::setString(const QString& text)
{
    // Logged before a possible theft, so clipboardWrites shows what was asked for even when
    // `clipboard` ends up with other text.
    clipboardWrites << text;
    if (stealClipboardWrites > 0) {
        --stealClipboardWrites;
        clipboard = QStringLiteral("another program's text");
        return;
    }
    clipboard = text;
}

std::optional<QString> SimTextDesktop::paste(bool terminal)
{
    pasteTerminalFlags << terminal;
    // A scripted error returns before the paste is counted or the field changes, though the
    // terminal flag is already recorded. No value means success, even with an empty clipboard.
    if (pasteError)
        return pasteError;
    ++pastes;
    if (clipboard)
        field.insert(*clipboard);
    return std::nullopt;
}

// Joins the text carried by all posted key-downs, whether or not it reached the field: later
// backspaces take nothing away, and surrogate halves sent one after the other form their pair
// again.
QString SimTextDesktop::typedText() const
{
    QString out;
    for (const auto& k : posted) {
        if (k.type == SyntheticKey::Type::keyDown)
            out += k.unicode;
    }
    return out;
}

} // namespace talvenor
