#include "platform/linux/AtspiAccessibility.h"

#include <mutex>

// AT-SPI's headers use "signals" as an identifier, which Qt defines as a keyword.
#undef signals
#include <atspi/atspi.h>

#include <functional>
#include <vector>

namespace talvenor {

namespace {

constexpr int nodeLimit = 4000; // a search for the focus never walks more elements than this

template <typename T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* o) : p(o) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~GObjectRef()
    {
        if (p)
            g_object_unref(p);
    }
    explicit operator bool() const { return p != nullptr; }
};

bool ok(GError*& error)
{
    if (error) {
        g_error_free(error);
        error = nullptr;
        return false;
    }
    return true;
}

bool hasState(AtspiAccessible* a, AtspiStateType state)
{
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set)
        return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

// libatspi is not safe to call from two threads at once, and the correction watcher reads
// fields from its own worker: every call into it holds this lock.
std::recursive_mutex& atspiLock()
{
    static std::recursive_mutex lock;
    return lock;
}
using AtspiGuard = std::lock_guard<std::recursive_mutex>;

class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(AtspiAccessible* a, bool utf16Offsets) : a_(a), utf16_(utf16Offsets) { g_object_ref(a_); }
    ~AtspiElement() override
    {
        const AtspiGuard guard(atspiLock());
        g_object_unref(a_);
    }

    std::optional<QString> role() override
    {
        const AtspiGuard guard(atspiLock());
        GError* error = nullptr;
        const AtspiRole r = atspi_accessible_get_role(a_, &error);
        if (!ok(error))
            return std::nullopt;
        switch (r) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_SPIN_BUTTON:
            return QStringLiteral("AXTextField");
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_EDITBAR:
            return QStringLiteral("AXTextArea");
        case ATSPI_ROLE_PASSWORD_TEXT:
            return QStringLiteral("AXSecureTextField");
        case ATSPI_ROLE_DOCUMENT_WEB:
            return QStringLiteral("AXWebArea");
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_LABEL:
            return QStringLiteral("AXStaticText");
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_SECTION:
            return QStringLiteral("AXGroup");
        default:
            return QStringLiteral("AXUnknown");
        }
    }
    std::optional<QString> subrole() override { const AtspiGuard guard(atspiLock()); return isSecure() ? std::optional(QStringLiteral("AXSecureTextField")) : std::nullopt; }
    std::optional<bool> editable() override { const AtspiGuard guard(atspiLock()); return hasState(a_, ATSPI_STATE_EDITABLE); }
    bool isSecure() override
    {
        const AtspiGuard guard(atspiLock());
        GError* error = nullptr;
        const AtspiRole r = atspi_accessible_get_role(a_, &error);
        // When the role cannot be read, the element is treated as secret.
        return !ok(error) || r == ATSPI_ROLE_PASSWORD_TEXT;
    }

    std::optional<QString> value() override
    {
        const AtspiGuard guard(atspiLock());
        if (isSecure())
            return std::nullopt;
        return fullText();
    }
    std::optional<TextRangeUtf16> selectedTextRange() override
    {
        const AtspiGuard guard(atspiLock());
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        if (!text || isSecure())
            return std::nullopt;
        const auto all = fullText();
        if (!all)
            return std::nullopt;
        GError* error = nullptr;
        const int selections = atspi_text_get_n_selections(text.p, &error);
        if (!ok(error))
            return std::nullopt;
        if (selections > 0) {
            AtspiRange* r = atspi_text_get_selection(text.p, 0, &error);
            if (ok(error) && r) {
                const int start = toUtf16(*all, std::min(r->start_offset, r->end_offset));
                const int end = toUtf16(*all, std::max(r->start_offset, r->end_offset));
                g_free(r);
                if (end > start)
                    return TextRangeUtf16{start, end - start};
            }
        }
        const int caret = atspi_text_get_caret_offset(text.p, &error);
        if (!ok(error) || caret < 0)
            return std::nullopt;
        return TextRangeUtf16{toUtf16(*all, caret), 0};
    }
    std::optional<QString> selectedText() override
    {
        const AtspiGuard guard(atspiLock());
        const auto all = value();
        const auto range = selectedTextRange();
        if (!all || !range)
            return std::nullopt;
        return all->mid(range->location, range->length);
    }
    std::optional<bool> isSelectedTextSettable() override
    {
        const AtspiGuard guard(atspiLock());
        if (isSecure())
            return false;
        GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a_));
        return editable && hasState(a_, ATSPI_STATE_EDITABLE);
    }
    std::optional<int> insertionPointLineNumber() override
    {
        const AtspiGuard guard(atspiLock());
        const auto range = selectedTextRange();
        const auto all = value();
        if (!range || !all)
            return std::nullopt;
        return int(all->left(range->location).count(QLatin1Char('\n')));
    }
    bool setSelectedTextRange(const TextRangeUtf16& range) override
    {
        const AtspiGuard guard(atspiLock());
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        const auto all = fullText();
        if (!text || !all || isSecure() || range.location < 0 || range.length < 0
            || qint64(range.location) + range.length > all->size())
            return false;
        const int start = toNative(*all, range.location);
        const int end = toNative(*all, range.location + range.length);
        GError* error = nullptr;
        if (end == start) {
            if (atspi_text_get_n_selections(text.p, &error) > 0 && ok(error))
                atspi_text_remove_selection(text.p, 0, &error);
            ok(error);
            const bool moved = atspi_text_set_caret_offset(text.p, start, &error);
            return ok(error) && moved;
        }
        bool selected = false;
        if (atspi_text_get_n_selections(text.p, &error) > 0 && ok(error))
            selected = atspi_text_set_selection(text.p, 0, start, end, &error);
        else
            selected = atspi_text_add_selection(text.p, start, end, &error);
        return ok(error) && selected;
    }
    bool setSelectedText(const QString& newText) override
    {
        const AtspiGuard guard(atspiLock());
        if (isSecure())
            return false;
        GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a_));
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        if (!editable || !text)
            return false;
        // Works in the program's own offsets throughout: no copy of the whole text, which
        // grows with a long dictation while every write should stay a few small requests.
        GError* error = nullptr;
        int start = -1;
        int end = -1;
        const int selections = atspi_text_get_n_selections(text.p, &error);
        if (!ok(error))
            return false;
        if (selections > 0) {
            AtspiRange* r = atspi_text_get_selection(text.p, 0, &error);
            if (ok(error) && r) {
                start = std::min(r->start_offset, r->end_offset);
                end = std::max(r->start_offset, r->end_offset);
            }
            g_free(r);
        }
        if (start < 0 || end <= start) {
            start = end = atspi_text_get_caret_offset(text.p, &error);
            if (!ok(error) || start < 0)
                return false;
        }
        if (end > start) {
            const bool deleted = atspi_editable_text_delete_text(editable.p, start, end, &error);
            if (!ok(error) || !deleted)
                return false;
        }
        if (newText.isEmpty())
            return true;
        const QByteArray utf8 = newText.toUtf8();
        // The length is counted in the program's own units: Qt reads that many UTF-16
        // units, GTK that many UTF-8 bytes.
        const int length = utf16_ ? int(newText.size()) : int(utf8.size());
        const bool inserted = atspi_editable_text_insert_text(editable.p, start, utf8.constData(), length, &error);
        if (!ok(error) || !inserted)
            return false;
        // Leave the caret after the new text, as a typed insertion would.
        const int added = utf16_ ? int(newText.size()) : int(newText.toUcs4().size());
        atspi_text_set_caret_offset(text.p, start + added, &error);
        ok(error);
        return true;
    }
    std::optional<QRectF> boundsForRange(const TextRangeUtf16& range) override
    {
        const AtspiGuard guard(atspiLock());
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        const auto all = fullText();
        if (!text || !all)
            return std::nullopt;
        GError* error = nullptr;
        const int start = toNative(*all, range.location);
        AtspiRect* r = nullptr;
        if (range.length > 0)
            r = atspi_text_get_range_extents(text.p, start, toNative(*all, range.location + range.length),
                                             ATSPI_COORD_TYPE_SCREEN, &error);
        else
            r = atspi_text_get_character_extents(text.p, std::max(0, start - (start >= all->size() && start > 0 ? 1 : 0)),
                                                 ATSPI_COORD_TYPE_SCREEN, &error);
        if (!ok(error) || !r) {
            g_free(r);
            return std::nullopt;
        }
        QRectF rect(r->x, r->y, r->width, r->height);
        if (range.length == 0 && start >= all->size() && start > 0)
            rect.moveLeft(rect.right()); // the caret sits after the last character
        g_free(r);
        return rect;
    }
    void setTimeout(double seconds) override { const AtspiGuard guard(atspiLock()); atspi_set_timeout(int(seconds * 1000), -1); }

    std::optional<QString> stringForRange(const TextRangeUtf16& range) override
    {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        const auto all = fullText();
        if (!text || !all || isSecure() || range.location < 0 || range.length < 0
            || qint64(range.location) + range.length > all->size())
            return std::nullopt;
        GError* error = nullptr;
        gchar* s = atspi_text_get_text(text.p, toNative(*all, range.location),
                                       toNative(*all, range.location + range.length), &error);
        if (!ok(error) || !s)
            return std::nullopt;
        const QString out = QString::fromUtf8(s);
        g_free(s);
        return out;
    }
    AccessibleRect rangeBounds(const TextRangeUtf16& range) override
    {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        if (!text)
            return {AccessibilityError::unsupported, std::nullopt};
        const auto all = fullText();
        if (!all)
            return {AccessibilityError::failed, std::nullopt};
        if (range.length <= 0) {
            const auto caret = boundsForRange(range);
            return {caret ? 0 : AccessibilityError::failed, caret};
        }
        GError* error = nullptr;
        AtspiRect* r = atspi_text_get_range_extents(text.p, toNative(*all, range.location),
                                                    toNative(*all, range.location + range.length),
                                                    ATSPI_COORD_TYPE_SCREEN, &error);
        if (!ok(error)) {
            g_free(r); // libatspi may hand back a rectangle along with the error
            return {AccessibilityError::failed, std::nullopt};
        }
        if (!r)
            return {0, std::nullopt};
        const QRectF rect(r->x, r->y, r->width, r->height);
        g_free(r);
        return {0, rect};
    }
    // AT-SPI has no line numbers: lines are walked with line-boundary text queries from
    // the first line asked about, and numbered relative to it for this element's life.
    std::optional<int> lineForIndex(int index) override
    {
        if (!lineText())
            return std::nullopt;
        if (lines_.empty()) {
            const auto line = lineAt(index);
            if (!line)
                return std::nullopt;
            lines_.push_back(*line);
            firstLine_ = 0;
        }
        const int size = int(lineText_->size());
        for (int steps = 0; steps <= lineWalkLimit; ++steps) {
            const TextRangeUtf16 front = lines_.front();
            const TextRangeUtf16 back = lines_.back();
            const int backEnd = back.location + back.length;
            if (index < front.location) {
                const auto before = lineAt(front.location - 1);
                if (!before || before->location >= front.location)
                    return std::nullopt;
                lines_.insert(lines_.begin(), *before);
                --firstLine_;
            } else if (index >= backEnd && backEnd < size) {
                // Some toolkits end a line before its line break, others after it.
                auto after = lineAt(backEnd);
                if (after && after->location < backEnd)
                    after = lineAt(backEnd + 1);
                if (!after || after->location < backEnd || after->location == back.location)
                    return std::nullopt;
                lines_.push_back(*after);
            } else {
                int found = 0;
                for (size_t i = 0; i < lines_.size(); ++i) {
                    if (lines_[i].location <= index)
                        found = int(i);
                }
                return firstLine_ + found;
            }
        }
        return std::nullopt;
    }
    std::optional<TextRangeUtf16> rangeForLine(int line) override
    {
        const int i = line - firstLine_;
        if (lines_.empty() || i < 0 || i >= int(lines_.size()))
            return std::nullopt;
        return lines_[size_t(i)];
    }
    // The caret is this element's text marker when it keeps a caret.
    std::optional<AccessibleRect> caretMarkerBounds() override
    {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        if (!text || isSecure())
            return std::nullopt;
        GError* error = nullptr;
        const int caret = atspi_text_get_caret_offset(text.p, &error);
        if (!ok(error) || caret < 0)
            return std::nullopt;
        const auto all = fullText();
        if (!all)
            return AccessibleRect{AccessibilityError::failed, std::nullopt};
        const auto rect = boundsForRange({toUtf16(*all, caret), 0});
        return AccessibleRect{rect ? 0 : AccessibilityError::failed, rect};
    }
    std::shared_ptr<AccessibleElement> parent() override
    {
        GError* error = nullptr;
        GObjectRef<AtspiAccessible> up(atspi_accessible_get_parent(a_, &error));
        if (!ok(error) || !up)
            return nullptr;
        return std::make_shared<AtspiElement>(up.p, utf16_);
    }

private:
    std::optional<QString> fullText()
    {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        gchar* s = atspi_text_get_text(text.p, 0, -1, &error);
        if (!ok(error) || !s)
            return std::nullopt;
        const QString out = QString::fromUtf8(s);
        g_free(s);
        return out;
    }
    // Offsets of the program (UTF-16 units or code points) and ours (UTF-16 units).
    int toUtf16(const QString& text, int native) const
    {
        if (utf16_)
            return std::clamp(native, 0, int(text.size()));
        int units = 0;
        for (int points = 0; points < native && units < text.size(); ++points)
            units += (text[units].isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
        return units;
    }
    int toNative(const QString& text, int units) const
    {
        if (utf16_)
            return units;
        int points = 0;
        for (int i = 0; i < units && i < text.size(); ++i) {
            if (!text[i].isLowSurrogate())
                ++points;
        }
        return points;
    }

    const std::optional<QString>& lineText()
    {
        if (!lineText_)
            lineText_ = isSecure() ? std::nullopt : fullText();
        return lineText_;
    }
    // The line holding a UTF-16 index, by one line-boundary query.
    std::optional<TextRangeUtf16> lineAt(int index)
    {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_));
        const auto& all = lineText();
        if (!text || !all || index < 0 || index > all->size())
            return std::nullopt;
        GError* error = nullptr;
        // Qt answers only the older line-start query; GTK answers both.
        AtspiTextRange* r = atspi_text_get_text_at_offset(text.p, toNative(*all, index), ATSPI_TEXT_BOUNDARY_LINE_START, &error);
        if (!ok(error) || !r || (r->start_offset == r->end_offset && index < all->size())) {
            if (r) {
                g_free(r->content);
                g_free(r);
            }
            r = atspi_text_get_string_at_offset(text.p, toNative(*all, index), ATSPI_TEXT_GRANULARITY_LINE, &error);
            if (!ok(error) || !r) {
                if (r) { // libatspi may hand back a range along with the error
                    g_free(r->content);
                    g_free(r);
                }
                return std::nullopt;
            }
        }
        const int start = toUtf16(*all, r->start_offset);
        const int end = toUtf16(*all, r->end_offset);
        g_free(r->content);
        g_free(r);
        if (end < start || start > index)
            return std::nullopt;
        return TextRangeUtf16{start, end - start};
    }

    static constexpr int lineWalkLimit = 1000;

    AtspiAccessible* a_;
    bool utf16_;
    std::optional<QString> lineText_;
    std::vector<TextRangeUtf16> lines_; // consecutive lines found so far
    int firstLine_ = 0;                 // the number of lines_.front()
};

} // namespace

AtspiAccessibility::AtspiAccessibility() = default;

AtspiAccessibility::~AtspiAccessibility()
{
    forgetLast();
}

void AtspiAccessibility::forgetLast()
{
    if (lastFocused_)
        g_object_unref(lastFocused_);
    lastFocused_ = nullptr;
    lastPid_ = 0;
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::focusedElement(qint64 pid)
{
    const AtspiGuard guard(atspiLock());
    if (pid <= 0)
        return nullptr;
    if (!ready_) {
        // Joins the accessibility bus on first use; 0 means started now, 1 already running.
        if (atspi_init() < 0)
            return nullptr;
        ready_ = true;
    }
    atspi_set_timeout(400, -1);
    if (lastFocused_ && lastPid_ == pid) {
        auto* last = static_cast<AtspiAccessible*>(lastFocused_);
        if (hasState(last, ATSPI_STATE_FOCUSED))
            return std::make_shared<AtspiElement>(last, lastUtf16_);
    }
    forgetLast();
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return nullptr;
    GError* error = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop.p, &error);
    if (!ok(error))
        return nullptr;
    for (int i = 0; i < apps; ++i) {
        GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, &error));
        if (!ok(error) || !app)
            continue;
        const guint appPid = atspi_accessible_get_process_id(app.p, &error);
        if (!ok(error) || qint64(appPid) != pid)
            continue;
        gchar* toolkit = atspi_accessible_get_toolkit_name(app.p, &error);
        const bool qt = ok(error) && toolkit && QString::fromUtf8(toolkit).compare(QStringLiteral("Qt"), Qt::CaseInsensitive) == 0;
        g_free(toolkit);
        // Depth-first search for the focused element, bounded.
        int visited = 0;
        std::function<AtspiAccessible*(AtspiAccessible*)> search = [&](AtspiAccessible* node) -> AtspiAccessible* {
            if (++visited > nodeLimit)
                return nullptr;
            if (hasState(node, ATSPI_STATE_FOCUSED))
                return static_cast<AtspiAccessible*>(g_object_ref(node));
            GError* e = nullptr;
            const int n = atspi_accessible_get_child_count(node, &e);
            if (!ok(e))
                return nullptr;
            for (int k = 0; k < n && visited <= nodeLimit; ++k) {
                GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, k, &e));
                if (!ok(e) || !child)
                    continue;
                if (AtspiAccessible* found = search(child.p))
                    return found;
            }
            return nullptr;
        };
        GObjectRef<AtspiAccessible> focused(search(app.p));
        if (focused) {
            lastFocused_ = g_object_ref(focused.p);
            lastPid_ = pid;
            lastUtf16_ = qt;
            return std::make_shared<AtspiElement>(focused.p, qt);
        }
    }
    return nullptr;
}

} // namespace talvenor
