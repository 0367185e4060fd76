/*
 * Splits each meeting floater into a plain value model and a widget. A static present function
 * turns its arguments into strings, flags and counts; for the pill, read first gathers an Input
 * from AppState, so present itself takes no application state. The three floaters derive from
 * FloaterView and override refresh, floaterSize and applyColors, while sizeHint passes on
 * floaterSize so that layouts and the floater host see one size. The level bar and the mute button
 * are smaller parts with state of their own.
 */
#pragma once

// The floaters of a recorded meeting: the ask card that offers to record a meeting the
// detector noticed, the pill shown while it is set up, starting and recording (with
// the end question inside it), and the result card while it is sent and after. Each
// has a pure presenter; the widgets only show it. Main thread.

#include "ui/floating/FloaterView.h"
#include "ui/floating/MeetingCallState.h"

#include "foundation/Clock.h"
#include "foundation/Published.h"

#include <QAbstractButton>

class QLabel;
class QHBoxLayout;

namespace talvenor {

class AppState;
class AudioLevelMeter;
class CountdownDoneButton;
class ElapsedLabel;
class FloaterOperations;
class FloaterPillButton;
class FloaterPopover;
class MicrophoneChip;
class ParticipantsPopover;
class SymbolView;

struct MeetingPillModel {
    QString title;
    bool showParticipants = false;
    QString participantsSymbol;
    bool participantsGreen = false;
    std::optional<int> participantsCount;
    bool showMute = false;
    std::optional<QString> audioHint;
    bool showStart = false; // else End
    bool endEnabled = false;
    bool showEndQuestion = false;
    int remaining = 0;
    QString dismissHelp;
    static constexpr int total = 20;

    // Holds by value what present works from, so a pill model can be computed from made-up values
    // without an AppState.
    struct Input {
        MeetingPhaseView phase;
        std::optional<MeetingWatch::Meeting> endAsk;
        int askRemainingSeconds = 0;
        // An empty value is kept apart from false, so test for a value before reading the answer.
        std::optional<bool> canAddParticipants;
        std::vector<APIService::MeetingParticipant> participants;
        BridgePhaseView bridge;
        std::optional<QString> audioHint;
    };
    static MeetingPillModel present(const Input& input);
    static Input read(const AppState& appState);
};

// A single bool decides the four strings together, so the symbol, text, help and accessible name
// change as one.
struct MeetingMuteModel {
    QString symbol;
    QString text;
    QString help;
    QString accessibleName;
    static MeetingMuteModel present(bool muted);
};

struct MeetingAskModel {
    QString symbol;
    QString name;
    QString subtitle;
    int remaining = 0;
    QString dismissHelp;
    static constexpr int total = 20;
    static MeetingAskModel present(const MeetingWatch::Meeting& meeting, int remainingSeconds);
};

struct MeetingResultModel {
    // Each value has its counterpart among the card's open_, done_ and ok_ buttons, so a new value
    // needs a button there as well.
    enum class Button { open, done, ok };
    bool busy = false;
    QString title;
    QString text;
    std::vector<Button> buttons;
    QString recordingId;
    static MeetingResultModel present(const MeetingPhaseView& phase);
};

// The live level: a 34 × 5 track with the newest level's share, at least 3 wide.
class LevelBar : public QWidget {
    Q_OBJECT
public:
    // The meter is kept as a reference and has to outlive the bar.
    explicit LevelBar(AudioLevelMeter& meter, QWidget* parent = nullptr);
    ~LevelBar() override;
    // A level of 0.5 gives 17; a level of 0.05 would give 1.7 and is raised to 3. Only the lower
    // end is bounded, so callers pass at most 1 to stay within the track.
    static double levelWidth(double level) { return std::max(34.0 * level, 3.0); }
    static constexpr double moveSeconds = 0.08;
    static constexpr int moveFrames = 3;
    // The width drawn now, moving linearly to the newest level over 0.08 s.
    double drawnWidth() const;
    double targetWidth() const { return target_; }
    QSize sizeHint() const override { return QSize(34, 5); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    AudioLevelMeter& meter_;
    // Both widths start at 3, which is what levelWidth gives for level 0.
    double from_ = 3;
    double target_ = 3;
    double startedAt_ = -1;
    TimerToken step_;
    // Declared last and therefore destroyed first, before the timer token and the widths above it.
    Subscription levels_;
};

class MeetingMuteButton : public QAbstractButton {
    Q_OBJECT
public:
    MeetingMuteButton(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();
    bool muted() const { return muted_; }
    // Depends on hovering alone; muting does not change it.
    double drawnOpacity() const { return hovering_ ? 0.85 : 1.0; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    AppState& appState_;
    // muted() returns this stored copy and does not ask AppState, so it is as recent as the last
    // update of the field.
    bool muted_ = false;
    bool hovering_ = false;
    SymbolView* icon_;
    QLabel* text_;
};

class MeetingPill : public FloaterView {
    Q_OBJECT
public:
    MeetingPill(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    ~MeetingPill() override;
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }
    FloaterPopover* popover() const { return popover_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void applyColors() override;
    AppState& appState_;
    FloaterOperations& operations_;
    SymbolView* icon_;
    LevelBar* level_;
    QLabel* title_;
    ElapsedLabel* elapsed_;
    QAbstractButton* participants_;
    SymbolView* participantsIcon_;
    QLabel* participantsCount_;
    MicrophoneChip* chip_;
    MeetingMuteButton* mute_;
    SymbolView* hint_;
    FloaterPillButton* start_;
    FloaterPillButton* end_;
    CountdownDoneButton* dismiss_;
    // Starts as null, so callers of popover() must be ready for no popover.
    FloaterPopover* popover_ = nullptr;
    ParticipantsPopover* popoverContent_ = nullptr;
};

// Like the pill it reacts to the pointer entering and leaving. The result card does not override
// these, and its model has no remaining count.
class MeetingAskCard : public FloaterView {
    Q_OBJECT
public:
    MeetingAskCard(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void applyColors() override;
    AppState& appState_;
    FloaterOperations& operations_;
    SymbolView* icon_;
    QLabel* name_;
    QLabel* subtitle_;
    FloaterPillButton* record_;
    CountdownDoneButton* dismiss_;
};

class MeetingResultCard : public FloaterView {
    Q_OBJECT
public:
    MeetingResultCard(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

private:
    void applyColors() override;
    AppState& appState_;
    FloaterOperations& operations_;
    QWidget* busyRow_;
    QLabel* title_;
    QLabel* text_;
    FloaterPillButton* open_;
    FloaterPillButton* done_;
    FloaterPillButton* ok_;
    // Kept by value, so the card still has the last stored model after the phase it came from has
    // moved on.
    MeetingResultModel model_;
};

} // namespace talvenor
