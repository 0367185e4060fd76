// Choosing the spoken language. With the cloud engine a choice takes effect at once; with the
// on-device engine it waits for its model. Downloads take long and the user may choose again
// meanwhile, so every choice that goes ahead takes a new generation number and every late step
// of an older choice changes nothing.

#include "app/AppState.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "recognition/LocalEngineError.h"
#include "recognition/LocalStreamingEngine.h"
#include "recognition/ModelManager.h"

#include <QTimer>

#include <qcoro/qcorotask.h>

#include <coroutine>

namespace talvenor {

namespace {

void log(const QString& text) { Log::write(QStringLiteral("AppState"), text); }

const QString fallbackLanguage = QStringLiteral("eng");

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

// Resumes from the event loop: the caller has returned by then.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

ModelManager& modelsOf(const AppState& state)
{
    return state.languageModels ? *state.languageModels : ModelManager::shared();
}

// One selection's late work. Coroutines take it whole, by shared pointer: their steps hold
// the controller only through its lifetime token.
struct Selection {
    AppState* state = nullptr;
    Lifetime::Token alive;
    QString code;
    int generation = 0;
    ModelDescriptor model;
    std::optional<InstalledModel> installed;
};

// The installed model for the code, when the catalogue has one, it is installed and usable.
std::optional<InstalledModel> usableModel(const AppState& state, const QString& code)
{
    ModelManager& models = modelsOf(state);
    const std::optional<ModelDescriptor> model = models.model(code);
    if (!model || !models.installedIds().contains(model->id))
        return std::nullopt;
    return models.installedModel(*model);
}

QCoro::Task<void> activateLocalLanguage(std::shared_ptr<Selection> selection)
{
    co_await NextTurn{};
    if (!selection->alive)
        co_return;
    AppState& state = *selection->state;
    const InstalledModel& model = *selection->installed;
    // Whatever the generation: a newer selection that replaced this one switches again.
    if (state.isUsingLocalEngine() && (state.isRecording() || state.isConnecting())) {
        std::optional<LocalEngineError> failure;
        try {
            // Made outside the co_await: its argument is then destroyed exactly once.
            QCoro::Task<void> switching = state.localEngine->switchModel(model);
            co_await switching;
        } catch (const LocalEngineError& error) {
            failure = error;
        }
        if (!selection->alive)
            co_return;
        if (failure) {
            if (state.languageSelectionGeneration == selection->generation) {
                state.pendingLanguageCode = std::nullopt;
                state.languageSelectionError = QStringLiteral("Could not switch to ") +
                                               AppState::displayName(selection->code) + QStringLiteral(": ") +
                                               failure->description();
                log(QStringLiteral("Language switch failed: ") + QString::fromUtf8(failure->what()));
            }
            co_return;
        }
    }
    if (state.languageSelectionGeneration != selection->generation)
        co_return;
    state.preferredLanguageCode = selection->code;
    state.pendingLanguageCode = std::nullopt;
    state.languageSelectionError = std::nullopt;
    log(QStringLiteral("Spoken language is now ") + selection->code);
}

QCoro::Task<void> awaitDownload(std::shared_ptr<Selection> selection)
{
    // Polls rather than subscribes, so a download that ends between two looks is still seen.
    while (selection->alive && modelsOf(*selection->state).progress().contains(selection->model.id))
        co_await ClockSleep{0.2};
    if (!selection->alive)
        co_return;
    AppState& state = *selection->state;
    if (state.languageSelectionGeneration != selection->generation)
        co_return;
    if (std::optional<InstalledModel> installed = usableModel(state, selection->code)) {
        selection->installed = installed;
        activateLocalLanguage(selection);
        co_return;
    }
    state.pendingLanguageCode = std::nullopt;
    const std::optional<QString> lastError = modelsOf(state).lastError();
    state.languageSelectionError =
        lastError ? *lastError
                  : QStringLiteral("The ") + AppState::displayName(selection->code) + QStringLiteral(" model could not be downloaded.");
}

} // namespace

void AppState::selectLanguage(const std::optional<QString>& code)
{
    if (engineSelection() == EngineSelection::cloud) {
        ++languageSelectionGeneration;
        pendingLanguageCode = std::nullopt;
        languageSelectionError = std::nullopt;
        preferredLanguageCode = code;
        return;
    }

    const QString wanted = code.value_or(fallbackLanguage);
    ModelManager& models = modelsOf(*this);
    const std::optional<ModelDescriptor> model = models.model(wanted);
    if (!model) {
        // A selection still pending goes on.
        languageSelectionError =
            QStringLiteral("No on-device model is available for ") + displayName(wanted) + QLatin1Char('.');
        return;
    }
    const int generation = ++languageSelectionGeneration;
    pendingLanguageCode = wanted;
    languageSelectionError = std::nullopt;

    auto selection = std::make_shared<Selection>();
    selection->state = this;
    selection->alive = lifetime();
    selection->code = wanted;
    selection->generation = generation;
    selection->model = *model;
    if (std::optional<InstalledModel> installed = usableModel(*this, wanted)) {
        selection->installed = installed;
        activateLocalLanguage(selection);
        return;
    }
    models.download(*model, [selection](bool started) {
        if (!selection->alive)
            return;
        if (started) {
            awaitDownload(selection);
            return;
        }
        // Declined by the user: nothing to say.
        AppState& state = *selection->state;
        if (state.languageSelectionGeneration == selection->generation)
            state.pendingLanguageCode = std::nullopt;
    });
}

std::optional<QString> AppState::displayedLanguageCode() const
{
    if (pendingLanguageCode())
        return pendingLanguageCode();
    if (engineSelection() == EngineSelection::local)
        return preferredLanguageCode().value_or(fallbackLanguage);
    return preferredLanguageCode();
}

QString AppState::displayedLanguageName() const
{
    const std::optional<QString> code = displayedLanguageCode();
    return code ? displayName(*code) : QStringLiteral("Auto");
}

} // namespace talvenor
