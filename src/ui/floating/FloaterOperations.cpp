#include "ui/floating/FloaterOperations.h"

#include "app/AppState.h"
#include "foundation/Log.h"

namespace talvenor {

namespace {

void unavailable(const char* operation)
{
    Log::write(QStringLiteral("Floater"),
               QStringLiteral("%1 is not available in this build").arg(QLatin1String(operation)));
}

#define TALVENOR_FLOATER_FORWARD(name)                                                                                \
    template <typename S>                                                                                             \
    bool call_##name(S* s)                                                                                            \
    {                                                                                                                 \
        if constexpr (requires { s->name(); }) {                                                                      \
            (void)s->name();                                                                                          \
            return true;                                                                                              \
        } else {                                                                                                      \
            return false;                                                                                             \
        }                                                                                                             \
    }
TALVENOR_FLOATER_FORWARD(dismissSuggestions)
TALVENOR_FLOATER_FORWARD(addWordFix)
TALVENOR_FLOATER_FORWARD(dismissWordFixAsk)
TALVENOR_FLOATER_FORWARD(restartWordFixAskTimer)
#undef TALVENOR_FLOATER_FORWARD

template <typename S>
bool callHoverChanged(S* s, bool hovering)
{
    if constexpr (requires { s->suggestionBarHoverChanged(hovering); }) {
        s->suggestionBarHoverChanged(hovering);
        return true;
    } else {
        return false;
    }
}

} // namespace

AppStateFloaterOperations::AppStateFloaterOperations(AppState& appState, Fallbacks fallbacks)
    : appState_(&appState), fallbacks_(std::move(fallbacks))
{
    alive_ = [token = appState.lifetime()] { return bool(token); };
}

AppState* AppStateFloaterOperations::app() const
{
    return alive_() ? appState_ : nullptr;
}

void AppStateFloaterOperations::stopRecording()
{
    if (AppState* s = app())
        s->stopRecording();
}

void AppStateFloaterOperations::applySuggestion(const QString& style, const std::optional<QString>& modeId,
                                                const std::optional<QString>& targetLanguage)
{
    if (AppState* s = app())
        s->applySuggestion(style, modeId, targetLanguage);
}

void AppStateFloaterOperations::dismissSuggestions()
{
    AppState* s = app();
    if (!s || call_dismissSuggestions(s))
        return;
    if (fallbacks_.dismissSuggestions)
        fallbacks_.dismissSuggestions();
    else
        unavailable("dismissSuggestions");
}

void AppStateFloaterOperations::suggestionBarHoverChanged(bool hovering)
{
    AppState* s = app();
    if (!s || callHoverChanged(s, hovering))
        return;
    // The flag at least, so the controller's own countdown can read it once it has one.
    s->isSuggestionBarHovered = hovering;
    unavailable("suggestionBarHoverChanged");
}

void AppStateFloaterOperations::addWordFix()
{
    if (AppState* s = app(); s && !call_addWordFix(s))
        unavailable("addWordFix");
}

void AppStateFloaterOperations::dismissWordFixAsk()
{
    AppState* s = app();
    if (!s || call_dismissWordFixAsk(s))
        return;
    if (fallbacks_.dismissWordFixAsk)
        fallbacks_.dismissWordFixAsk();
    else
        unavailable("dismissWordFixAsk");
}

void AppStateFloaterOperations::restartWordFixAskTimer()
{
    if (AppState* s = app(); s && !call_restartWordFixAskTimer(s))
        unavailable("restartWordFixAskTimer");
}

void AppStateFloaterOperations::selectLanguage(const std::optional<QString>& code)
{
    if (AppState* s = app())
        s->selectLanguage(code);
}

void AppStateFloaterOperations::hideFloatingWindow()
{
    if (AppState* s = app())
        s->hideFloatingWindow();
}

} // namespace talvenor
