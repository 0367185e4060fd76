// A rewrite chosen on the suggestion bar: the offered text goes through the account's
// transform or the user's own vendor, and the result replaces the dictated text in the
// focused field. The bar may be reset at any await; the captured generation then tells
// the late steps to leave the bar alone.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "services/CleanupService.h"
#include "services/CleanupSettings.h"
#include "text/StreamInsertionTracker.h"

#include <qcoro/qcorotask.h>

#include <coroutine>

namespace talvenor {

using namespace delivery;

namespace {

// Awaits replaceInsertedText's answer, whether it comes at once or later.
struct Replacing {
    // Owned jointly by the awaiter and the callback, so an answer that comes after the awaiter is
    // gone still writes to live memory.
    struct Shared {
        bool done = false;
        bool suspended = false;
        bool replaced = false;
        std::coroutine_handle<> handle;
    };
    AppState* state;
    QString text;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    bool await_ready() const noexcept { return false; }
    // The callback may run inside replaceInsertedText itself. Then done is set while suspended is
    // still false, so the callback does not resume, and returning false lets the coroutine carry
    // on directly. A later answer finds suspended true and resumes the handle. The flags are plain
    // bools, so both sides must run on the same thread.
    bool await_suspend(std::coroutine_handle<> handle)
    {
        shared->handle = handle;
        state->replaceInsertedText(text, [s = shared](bool replaced) {
            s->replaced = replaced;
            s->done = true;
            if (s->suspended)
                s->handle.resume();
        });
        if (shared->done)
            return false;
        shared->suspended = true;
        return true;
    }
    bool await_resume() const noexcept { return shared->replaced; }
};

// What the rewrite needs, captured when the user chooses it. The coroutine owns this copy, so
// later changes to the bar's text or generation do not alter its input.
struct Rewrite {
    AppState* state = nullptr;
    Lifetime::Token alive;
    int generation = 0;
    int watchID = 0;
    QString input;
    QString style;
    std::optional<QString> modeId;
    std::optional<QString> targetLanguage;
};

QString describe(const std::exception& error)
{
    if (const auto* cleanup = dynamic_cast<const CleanupError*>(&error))
        return cleanup->errorDescription();
    return QString::fromUtf8(error.what());
}

QCoro::Task<void> runRewrite(Rewrite r)
{
    AppState& s = *r.state;
    // Liveness is tested first because the second half reads through the state pointer. If the run
    // captured generation 4 and a reset has made it 5, this is false.
    const auto current = [&r] { return r.alive && r.generation == r.state->suggestionGeneration; };

    bool closing = !current() || !s.showSuggestions.get();
    std::optional<QString> result;
    if (!closing) {
        std::optional<QString> failure;
        try {
            // Without the cloud, the user's own vendor transform is preferred when set, and
            // CleanupService does the work otherwise. With the cloud but no apiService, result
            // stays empty and is handled below as no change.
            if (!s.suggestionUsesCloud.get()) {
                auto service = std::make_shared<CleanupService>();
                QCoro::Task<QString> transforming =
                    s.ownVendorTransform
                        ? s.ownVendorTransform(r.input, r.style, r.targetLanguage)
                        : service->transform(r.input, r.style, r.targetLanguage, s.preferredLanguageCode.get(),
                                             CleanupSettings::shared());
                result = co_await transforming;
            } else if (s.apiService) {
                QCoro::Task<std::optional<QString>> transforming =
                    s.apiService->transformText(r.input, r.style, r.modeId, r.targetLanguage);
                result = co_await transforming;
            }
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        // Only a destroyed controller ends the run here. A stale generation goes on to the closing
        // steps, since the watch may still have to be ended.
        if (!r.alive)
            co_return;
        if (failure) {
            log(QStringLiteral("Suggestion transform failed: ") + *failure);
            closing = true;
        }
    }
    if (!closing) {
        // Done before the comparison, so the text compared with the input is exactly the text that
        // would be inserted.
        if (result)
            result = replacingDashes(*result);
        if (!result || result->isEmpty() || *result == r.input) {
            log(QStringLiteral("Suggestion '") + r.style + QStringLiteral("' returned no change"));
            closing = true;
        } else if (!current() || !s.showSuggestions.get()) {
            log(QStringLiteral("Suggestion result discarded — context changed while transforming"));
            closing = true;
        }
    }
    if (!closing) {
        // Made outside the co_await: its members are then destroyed exactly once.
        Replacing replacing{&s, *result};
        const bool replaced = co_await replacing;
        if (!r.alive)
            co_return;
        if (replaced) {
            if (current() && s.showSuggestions.get()) {
                // The bar now holds what is in the field, so a second rewrite starts from this
                // result rather than from the original dictation.
                s.suggestionText = *result;
                s.startWordFixWatch(*result);
                log(QStringLiteral("Applied '") + r.style + QStringLiteral("' suggestion"));
            }
        } else if (current()) {
            // This also raises the generation, so the last closing block no longer counts as
            // current and leaves the bar hidden.
            s.dismissSuggestions();
        }
    }

    // Closing steps, whatever the path.
    if (r.watchID == s.userActionWatchID)
        s.endUserActionWatch();
    // Only the run that still owns the bar clears the flags; a newer rewrite may have set them for
    // itself. isApplyingSuggestion must be false before the timer restarts, because the restart
    // returns early while it is true.
    if (current()) {
        s.isApplyingSuggestion = false;
        s.applyingStyle = std::nullopt;
        if (s.showSuggestions.get()) {
            s.suggestionDismissRemainingSeconds = 8;
            s.restartSuggestionDismissTimer();
        }
    }
}

} // namespace

void AppState::applySuggestion(const QString& style, const std::optional<QString>& modeId,
                               const std::optional<QString>& targetLanguage)
{
    if (!showSuggestions.get() || isApplyingSuggestion.get() || suggestionText.isEmpty())
        return;
    isApplyingSuggestion = true;
    floaterExpanded = false;
    applyingStyle = style;
    // The countdown stops so that the bar does not vanish during the rewrite; the closing steps
    // start it again from 8.
    suggestionDismissTimer.cancel();
    suggestionDismissTimer = {};

    Rewrite r;
    r.state = this;
    r.alive = lifetime();
    r.generation = suggestionGeneration;
    r.input = suggestionText;
    r.style = style;
    r.modeId = modeId;
    r.targetLanguage = targetLanguage;
    // A running watch is kept, because starting another would forget that the user has already
    // acted. The ID lets the closing steps end this watch and not one started later.
    r.watchID = userActionWatch ? userActionWatchID : watchUserActions();
    runRewrite(std::move(r));
}

} // namespace talvenor
