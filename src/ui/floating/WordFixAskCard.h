#pragma once

// The question whether a word the user just corrected should join their words: the
// word, how dictation wrote it, "Add" and a countdown dismiss ring. The pointer resting
// on the card pauses the countdown. Main thread.

#include "ui/floating/FloaterView.h"

#include "text/StreamingTypes.h"

class QLabel;

namespace talvenor {

class AppState;
class CountdownDoneButton;
class FloaterOperations;
class FloaterPillButton;
class OneLineLabel;
class SymbolView;

struct WordFixAskModel {
    QString title;
    QString subtitle;
    QString addHelp;
    int remaining = 0;
    static constexpr int total = 20;
    QString dismissHelp;
    static WordFixAskModel present(const WordFix& fix, int remainingSeconds);
};

class WordFixAskCard : public FloaterView {
    Q_OBJECT
public:
    WordFixAskCard(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh(bool animated) override;
    QSize floaterSize() const override;
    QSize sizeHint() const override { return floaterSize(); }

    // The pointer entered (true) or left (false) the card.
    static void hoverChanged(AppState& appState, FloaterOperations& operations, bool hovering);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void applyColors() override;
    AppState& appState_;
    FloaterOperations& operations_;
    SymbolView* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    FloaterPillButton* add_;
    CountdownDoneButton* dismiss_;
};

} // namespace talvenor
