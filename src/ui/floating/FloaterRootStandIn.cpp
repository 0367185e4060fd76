/*
 * Turns the app's state into either a sign-in prompt or one line of words, and tells its owner how
 * much room that takes. A refresh asks describe for a key and a text, lets the key pick which of
 * the two child widgets is visible, then derives a size from the same key and reports it if it
 * differs from the last one. The widget does not subscribe to the state itself, so refresh has to
 * be called after a change.
 */
#include "ui/floating/FloaterRootStandIn.h"

#include "app/AppState.h"
#include "services/AccountServices.h"
#include "ui/floating/FloatingPlacement.h"
#include "ui/floating/LoginPromptView.h"
#include "ui/floating/Theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace talvenor {

FloaterRootStandIn::FloaterRootStandIn(AppState& appState, std::function<void()> hideFloatingWindow,
                                       std::function<void(const QSizeF&)> onSize, QWidget* parent)
    : QWidget(parent), appState_(appState), onSize_(std::move(onSize))
{
    setObjectName(QStringLiteral("floater.root"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    prompt_ = new LoginPromptView(appState, AuthService::shared(), std::move(hideFloatingWindow), this);
    words_ = new QLabel(this);
    words_->setObjectName(QStringLiteral("floater.standIn"));
    words_->setAlignment(Qt::AlignCenter);
    words_->setContentsMargins(16, 0, 16, 0);
    words_->setWordWrap(false);
    layout->addWidget(prompt_);
    layout->addWidget(words_);
    // With measured_ still at 0 x 0, even an empty state's 1 x 1 counts as a change, so onSize can
    // run before the constructor has returned.
    refresh();
}

// Tests the state in a fixed order and returns at the first match, so a call in progress while
// dictation is recording gives "call", not "recording". refresh compares against these keys, so a
// renamed key has to change there too.
FloaterRootStandIn::Description FloaterRootStandIn::describe(const AppState& s)
{
    using CallPhase = AppState::CallPhase;
    using MeetingPhase = AppState::MeetingPhase;
    if (s.showLoginPrompt.get())
        return {QStringLiteral("loginPrompt"), QStringLiteral("Sign in")};
    if (const auto& call = s.incomingCall.get())
        return {QStringLiteral("incomingCall"), QStringLiteral("Incoming call from %1").arg(call->name.value_or(call->number))};
    if (s.callPhase.get() != CallPhase::idle)
        return {QStringLiteral("call"), QStringLiteral("Call in progress")};
    if (s.meetingAsk.get())
        return {QStringLiteral("meetingAsk"), *s.meetingAsk.get() == AppState::MeetingAsk::start
                                                  ? QStringLiteral("Record this meeting?")
                                                  : QStringLiteral("Stop recording the meeting?")};
    if (s.meetingPhase.get() != MeetingPhase::idle)
        return {QStringLiteral("meeting"), QStringLiteral("Meeting recording")};
    // An empty live transcription is replaced by "Listening…", so the label is not blank while
    // recording.
    if (s.isRecording.get())
        return {QStringLiteral("recording"), s.liveTranscription.get().isEmpty()
                                                 ? QStringLiteral("Listening…")
                                                 : s.liveTranscription.get()};
    if (s.isConnecting.get())
        return {QStringLiteral("connecting"), QStringLiteral("Connecting…")};
    if (s.isProcessingTemplate.get())
        return {QStringLiteral("template"), QStringLiteral("Applying template…")};
    if (s.showSuggestions.get())
        return {QStringLiteral("suggestions"), s.isApplyingSuggestion.get() ? QStringLiteral("Updating…")
                                                                            : s.resultTitle.get()};
    if (const auto& notice = s.dictationNotice.get())
        return {QStringLiteral("notice"), *notice};
    if (s.wordFixAsk.get())
        return {QStringLiteral("wordFixAsk"), QStringLiteral("Add this word to your vocabulary?")};
    return {QString(), QString()};
}

void FloaterRootStandIn::refresh()
{
    const Description d = describe(appState_);
    const bool prompt = d.key == QLatin1String("loginPrompt");
    prompt_->setVisible(prompt);
    words_->setVisible(!prompt && !d.key.isEmpty());
    words_->setText(d.words);
    words_->setProperty("state", d.key);
    const bool dark = Theme::isDark(palette());
    words_->setStyleSheet(QStringLiteral("color: %1;")
                              .arg(Theme::color(Theme::Role::foreground, dark).name(QColor::HexArgb)));

    QSizeF size(1, 1);
    if (prompt) {
        size = QSizeF(prompt_->sizeHint());
    } else if (!d.key.isEmpty()) {
        // These states take the fixed 340 x 44 strip however long their words are, so a growing
        // transcription does not resize the window. The others follow the label's width with a
        // minimum of 200: words 150 wide give 200 x 52.
        const bool strip = d.key == QLatin1String("recording") || d.key == QLatin1String("connecting")
            || d.key == QLatin1String("template") || d.key == QLatin1String("suggestions")
            || d.key == QLatin1String("notice");
        if (strip)
            size = QSizeF(FloatingPlacement::dictationWidth, FloatingPlacement::stripHeight);
        else
            size = QSizeF(std::max(words_->sizeHint().width(), 200), 52);
    }
    if (size != measured_) {
        // Stored before the call, so a callback that asks measuredSize gets the new size.
        measured_ = size;
        if (onSize_)
            onSize_(size);
    }
}

} // namespace talvenor
