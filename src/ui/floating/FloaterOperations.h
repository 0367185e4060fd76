#pragma once

// What the floaters ask of the controller. The views call these and nothing else, so a
// test can watch a click reach the controller with its arguments. Main thread.

#include <QString>

#include <functional>
#include <optional>

namespace talvenor {

class AppState;

class FloaterOperations {
public:
    virtual ~FloaterOperations() = default;

    virtual void stopRecording() = 0;
    virtual void applySuggestion(const QString& style, const std::optional<QString>& modeId,
                                 const std::optional<QString>& targetLanguage) = 0;
    virtual void dismissSuggestions() = 0;
    virtual void suggestionBarHoverChanged(bool hovering) = 0;
    virtual void addWordFix() = 0;
    virtual void dismissWordFixAsk() = 0;
    virtual void restartWordFixAskTimer() = 0;
    virtual void selectLanguage(const std::optional<QString>& code) = 0;
    virtual void hideFloatingWindow() = 0;
};

// Forwards to the one controller. The controller grows member by member: a member this
// build has is called; otherwise the fallback given here runs when there is one, else
// the call is logged ("[Floater] <name> is not available in this build") and nothing
// else happens in its place. Calls after the controller has gone do nothing.
class AppStateFloaterOperations : public FloaterOperations {
public:
    struct Fallbacks {
        std::function<void()> dismissSuggestions;
        std::function<void()> dismissWordFixAsk;
    };

    explicit AppStateFloaterOperations(AppState& appState, Fallbacks fallbacks = {});

    void stopRecording() override;
    void applySuggestion(const QString& style, const std::optional<QString>& modeId,
                         const std::optional<QString>& targetLanguage) override;
    void dismissSuggestions() override;
    void suggestionBarHoverChanged(bool hovering) override;
    void addWordFix() override;
    void dismissWordFixAsk() override;
    void restartWordFixAskTimer() override;
    void selectLanguage(const std::optional<QString>& code) override;
    void hideFloatingWindow() override;

private:
    AppState* app() const;
    AppState* appState_;
    std::function<bool()> alive_;
    Fallbacks fallbacks_;
};

} // namespace talvenor
