// The focused element of the front application, the application classes that decide
// how text is written into it, and small verified edits through accessibility.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"

namespace talvenor {

using namespace delivery;

namespace {
// Every accessibility request to an element gives up after this long.
constexpr double accessibilityTimeout = 0.4;
} // namespace

std::optional<FrontWindow> AppState::frontmostApplication() const
{
    auto* t = seams();
    if (!t || !t->front)
        return std::nullopt;
    return t->front->frontmost();
}

// Empty when there is no front window, so callers either test for that or look the id up in a
// list.
QString AppState::frontmostBundleID() const
{
    const auto front = frontmostApplication();
    if (!front)
        return {};
    return ApplicationClasses::logicalID({front->wmInstance, front->wmClass, front->desktopID});
}

bool AppState::isRemoteDesktopClient() const
{
    return RemoteKeystrokes::clientBundleIDs().contains(frontmostBundleID());
}

// Goes by process, not by application class: a restarted application has a new pid and is not
// counted until it is entered again.
bool AppState::isFrontBoosted() const
{
    const auto front = frontmostApplication();
    return front && accessibilityBoostAsked.contains(front->pid);
}

std::shared_ptr<AccessibleElement> AppState::focusedAXElement() const
{
    auto* t = seams();
    const auto front = frontmostApplication();
    if (!t || !t->accessibility || !front)
        return nullptr;
    auto element = t->accessibility->focusedElement(front->pid);
    // Set where the element is fetched, so the requests callers make on it later carry the limit
    // too.
    if (element)
        element->setTimeout(accessibilityTimeout);
    return element;
}

// Answers the element does not give become an empty string or false, so a caller cannot tell "no"
// from "not known". None is returned only when there is no focused element.
std::optional<FocusedElementMetadata> AppState::focusedElementMetadata() const
{
    const auto element = focusedAXElement();
    if (!element)
        return std::nullopt;
    FocusedElementMetadata m;
    m.role = element->role().value_or(QString());
    m.subrole = element->subrole().value_or(QString());
    m.editable = element->editable().value_or(false);
    // The secure test comes first, so the value of such a field is not even requested.
    m.hasValue = !element->isSecure() && element->value().has_value();
    m.hasSelectedTextRange = element->selectedTextRange().has_value();
    m.hasInsertionPoint = element->insertionPointLineNumber().has_value();
    return m;
}

std::optional<Utf16Range> AppState::selectedTextRange(AccessibleElement& element) const
{
    const auto r = element.selectedTextRange();
    if (!r)
        return std::nullopt;
    return Utf16Range{r->location, r->length};
}

std::optional<QString> AppState::focusedSelectedText() const
{
    const auto element = focusedAXElement();
    if (!element || element->isSecure())
        return std::nullopt;
    return element->selectedText();
}

void AppState::collapseSelection()
{
    const auto selected = focusedSelectedText();
    auto* t = seams();
    // The right arrow normally puts the caret at the end of a selection. With nothing selected it
    // would move the caret one character on, so the key goes out only for a selection that is not
    // empty.
    if (selected && !selected->isEmpty() && t && t->keys)
        pressLocal(*t->keys, keyRight);
}

// Selects the range, reads it back and writes only if it holds exactly the expected text, so a
// field that changed meanwhile is not damaged. Replacing "teh" at location 4, length 3, by "the"
// leaves the caret at 7. Locations and lengths are UTF-16 units.
bool AppState::axVerifiedReplace(AccessibleElement& element, const Utf16Range& range, const QString& expectedText,
                                 const QString& newText)
{
    if (element.isSecure() || range.location < 0 || range.length < 0)
        return false;
    if (!element.setSelectedTextRange({range.location, range.length}))
        return false;
    const auto selected = element.selectedText();
    if (selected && *selected == expectedText && element.setSelectedText(newText)) {
        element.setSelectedTextRange({range.location + int(newText.size()), 0});
        return true;
    }
    // The selection made above is collapsed to its end; left standing, it would be overwritten by
    // the next typed key.
    element.setSelectedTextRange({range.location + range.length, 0});
    return false;
}

std::optional<Utf16Range> AppState::caretRelativeRange(AccessibleElement& element, const QString& oldText) const
{
    // The namespace is needed: without it the name would find this member instead of the free
    // function.
    return talvenor::caretRelativeRange(selectedTextRange(element), oldText);
}

// The window's id only tells that a code editor is in front; whether its terminal has the focus
// shows in the focused element's metadata.
bool AppState::isIntegratedTerminalInCodeEditor() const
{
    const QString id = frontmostBundleID();
    if (id.isEmpty() || !codeEditorBundles.contains(id))
        return false;
    const auto metadata = focusedElementMetadata();
    return metadata && ApplicationClasses::looksLikeTerminalCanvas(*metadata);
}

// The answer can change while the same window stays in front, as the focus moves between a code
// editor's text and its terminal, so it should be asked again for each delivery.
bool AppState::isTerminalApp() const
{
    if (isIntegratedTerminalInCodeEditor())
        return true;
    const QString id = frontmostBundleID();
    return !id.isEmpty() && ApplicationClasses::isTerminalID(id);
}

bool AppState::correctionGoesInByCount() const
{
    return isTerminalApp() || isRemoteDesktopClient() || isFrontBoosted();
}

} // namespace talvenor
