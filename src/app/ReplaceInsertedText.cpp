// Replacing the dictated text in the focused field by a new text (a rewrite or the
// cleaned-up form): a verified accessibility write, else a selection the application must
// confirm before anything is pasted over it, else counted Delete presses and an insertion
// where nothing can be verified; never once the user has moved on or the text is gone.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "foundation/TextUnits.h"
#include "text/DeleteSteps.h"
#include "text/RightToLeft.h"
#include "text/SelectionCheck.h"

#include <qcoro/qcorotask.h>

#include <coroutine>

namespace talvenor {

using namespace delivery;

namespace {

// Suspends for `seconds` of the process clock; resumes on the main thread.
struct ClockSleep {
    double seconds;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        Clock::shared().after(seconds, nullptr, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Sums of 20 ms steps land a hair below the 40 ms they stand for.
constexpr double slack = 1e-6;

QCoro::Task<void> checkSelectionThenPaste(AppState* s, Lifetime::Token alive, QString oldText, QString newText,
                                          std::function<void(bool)> done)
{
    const int generation = s->suggestionGeneration;
    if (auto* t = seams(); t && t->pasteboard)
        t->pasteboard->setString(newText);
    Clock& clock = Clock::shared();
    const int count = TextUnits::graphemeCount(oldText);
    const double selectionStart = clock.uptime();
    s->selectBackward(count);
    const double deadline = clock.uptime() + count * 0.003 + 0.6;
    const QString wanted = SelectionCheck::words(oldText);
    std::optional<double> matchStart;
    int lastSelectedCount = 0;
    while (clock.uptime() < deadline - slack) {
        co_await ClockSleep{0.02};
        if (!alive) {
            done(false);
            co_return;
        }
        if (s->userActedAfterDictation || s->isRecording.get() || generation != s->suggestionGeneration) {
            s->collapseSelection();
            log(QStringLiteral("The text went on while the dictation was selected; correction dropped"));
            done(false);
            co_return;
        }
        const QString selected = s->focusedSelectedText().value_or(QString());
        lastSelectedCount = TextUnits::graphemeCount(selected);
        if (!wanted.isEmpty() && wanted == SelectionCheck::words(selected)) {
            if (!matchStart)
                matchStart = clock.uptime();
            if (clock.uptime() - *matchStart >= 0.04 - slack)
                break;
        } else {
            matchStart.reset();
        }
    }
    if (matchStart && clock.uptime() - *matchStart >= 0.04 - slack) {
        const double sinceSelection = clock.uptime() - selectionStart;
        if (sinceSelection < 0.1 - slack) {
            co_await ClockSleep{0.1 - sinceSelection};
            if (!alive) {
                done(false);
                co_return;
            }
        }
        s->pasteToActiveApp();
        log(QStringLiteral("Suggestion pasted over the checked selection (") + QString::number(count)
            + QStringLiteral(" characters)"));
        s->lastStreamedText = newText;
        s->insertionTracker.lastStreamedText = newText;
        done(true);
        co_return;
    }
    s->collapseSelection();
    log(QStringLiteral("The app did not report the dictation as selected (") + QString::number(lastSelectedCount)
        + QStringLiteral(" of ") + QString::number(count)
        + QStringLiteral(" characters); correction dropped, the text stays as dictated"));
    done(false);
}

} // namespace

void AppState::pasteOverCheckedSelection(const QString& oldText, const QString& newText,
                                         std::function<void(bool)> done)
{
    checkSelectionThenPaste(this, lifetime(), oldText, newText, [done](bool pasted) {
        if (done)
            done(pasted);
    });
}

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
        if (userActedAfterDictation || dictatedTextGone(old)) {
            log(QStringLiteral("The text went on without the correction (sent, edited or left); correction dropped"));
            finish(false);
            return;
        }
        if (isFrontBoosted() && !isTerminalApp() && !isRemoteDesktopClient() && !RightToLeft::contains(old)
            && focusedSelectedText()) {
            pasteOverCheckedSelection(old, newText, finish);
            return;
        }
        auto* t = seams();
        if (t && t->keys) {
            // As many presses as the window takes to delete the text, counted the way the
            // streamed text is removed: a shell's line editor takes a letter with its marks,
            // a text field one scalar of a cluster outside Latin, Cyrillic and Greek. The
            // far side of a remote client is unknown: one press a character.
            const bool remote = isRemoteDesktopClient();
            const int count = isTerminalApp() ? DeleteSteps::terminalBackspaces(old)
                : remote                      ? TextUnits::graphemeCount(old)
                                              : DeleteSteps::backspaces(old);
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
