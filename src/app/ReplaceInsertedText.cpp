// Replacing the dictated text in the focused field by a new text (a rewrite or the
// cleaned-up form): a verified accessibility write, else counted Delete presses and an
// insertion, never once the user has moved on.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "foundation/TextUnits.h"
#include "text/RightToLeft.h"

namespace talvenor {

using namespace delivery;

void AppState::replaceInsertedText(const QString& newText, std::function<void(bool)> done)
{
    auto finish = [done](bool replaced) {
        if (done)
            done(replaced);
    };
    const QString old = !lastStreamedText.isEmpty() ? lastStreamedText : suggestionText;
    const auto recordReplacement = [this, newText] {
        lastStreamedText = newText;
        insertionTracker.lastStreamedText = newText;
    };

    if (!isTerminalApp() && !isFrontBoosted()) {
        if (const auto element = focusedAXElement()) {
            bool replaced = false;
            if (insertionTracker.insertionStartUTF16 && axDirectSupported.value_or(false)
                && !insertionTracker.lastStreamedText.isEmpty()) {
                replaced = axVerifiedReplace(*element,
                                             {*insertionTracker.insertionStartUTF16,
                                              int(insertionTracker.lastStreamedText.size())},
                                             insertionTracker.lastStreamedText, newText);
                if (replaced)
                    log(QStringLiteral("Suggestion replaced via tracked AX range"));
            }
            if (!replaced && !old.isEmpty()) {
                if (const auto range = caretRelativeRange(*element, old)) {
                    replaced = axVerifiedReplace(*element, *range, old, newText);
                    if (replaced)
                        log(QStringLiteral("Suggestion replaced via AX caret range"));
                }
            }
            if (replaced) {
                recordReplacement();
                finish(true);
                return;
            }
        }
    }

    if (!old.isEmpty()) {
        if (userActedAfterDictation) {
            log(QStringLiteral("The text went on without the correction (sent, edited or left); correction dropped"));
            finish(false);
            return;
        }
        auto* t = seams();
        if (t && t->keys) {
            const bool remote = isRemoteDesktopClient();
            const int count = isTerminalApp() || remote ? TextUnits::graphemeCount(old) : RightToLeft::backspaces(old);
            for (int i = 0; i < count; ++i) {
                if (remote)
                    remoteKeystrokes.pressPlain(*t->keys, keyDelete);
                else
                    pressLocal(*t->keys, keyDelete);
            }
            t->keys->pause(count + 2);
        }
    }
    insertFallbackText(newText, [recordReplacement, finish, alive = lifetime()] {
        if (alive)
            recordReplacement();
        finish(true);
    });
}

} // namespace talvenor
