#pragma once

// The floaters of a phone call: the incoming call card, the call pill while dialling
// and live, the picker where the user chooses whom to call, and the result card after.
// Each has a pure presenter; the widgets only show it. Main thread.

#include "ui/floating/FloaterView.h"
#include "ui/floating/MeetingCallState.h"

#include <QAbstractButton>

class QLabel;

namespace talvenor {

class AppState;
class CallParticipantsPopover;
class ContactSearch;
class ElapsedLabel;
class FloaterOperations;
class FloaterPillButton;
class FloaterPopover;
class MicrophoneChip;
class OneLineLabel;
class SymbolView;

struct IncomingCallModel {
    QString title;
    QString subtitle;
    static IncomingCallModel present(const QString& number, const std::optional<QString>& name);
};

struct CallPillModel {
    QString symbol;
    QString label;
    bool live = false; // elapsed time, else "Calling"
    bool showAdd = false;
    QString addSymbol;
    std::optional<int> addCount;
    static CallPillModel present(const CallPhaseView& phase, bool canAddToLiveCall,
                                 const std::vector<APIService::MeetingParticipant>& participants);
};

// What Hang up does, step by step.
namespace CallHangUp {
enum class Outcome { nothing, droppedAndDismissed, hungUp };
// Sets `callEndRequested`, then hangs the line up, and dismisses the call when it was
// still being prepared.
Outcome run(const CallPhaseView& phase, bool& callEndRequested, VoiceLine& line, FloaterOperations& operations);
} // namespace CallHangUp

struct CallResultModel {
    QString title;
    QString text;
    static QString duration(qint64 seconds);
    static CallResultModel present(const CallPhaseView& phase);
};

class IncomingCallCard : public FloaterView {
    Q_OBJECT
public:
    IncomingCallCard(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

private:
    void applyColors() override;
    AppState& appState_;
    SymbolView* icon_;
    QLabel* title_;
    QLabel* subtitle_;
};

class CallPill : public FloaterView {
    Q_OBJECT
public:
    CallPill(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    ~CallPill() override;
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }
    FloaterPopover* popover() const { return popover_; }

private:
    void applyColors() override;
    AppState& appState_;
    FloaterOperations& operations_;
    SymbolView* icon_;
    QLabel* label_;
    QLabel* calling_;
    ElapsedLabel* elapsed_;
    QAbstractButton* add_;
    SymbolView* addIcon_;
    QLabel* addCount_;
    FloaterPillButton* hangUp_;
    FloaterPopover* popover_ = nullptr;
    CallParticipantsPopover* popoverContent_ = nullptr;
};

class CallPicker : public FloaterView {
    Q_OBJECT
public:
    CallPicker(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }
    ContactSearch* search() const { return search_; }

private:
    void applyColors() override;
    AppState& appState_;
    ContactSearch* search_;
    QLabel* title_;
    QLabel* note_;
    SymbolView* closeIcon_;
};

class CallResultCard : public FloaterView {
    Q_OBJECT
public:
    CallResultCard(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

private:
    void applyColors() override;
    AppState& appState_;
    QLabel* title_;
    QLabel* text_;
};

} // namespace talvenor
