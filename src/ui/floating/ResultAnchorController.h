#pragma once

// The result anchor: a small dark pill just right of the end of freshly inserted text in
// the other program, a short tint over the inserted lines, and a countdown ring for the
// seconds left of the corrections offer. Hovered, the pill offers Keep as is and the
// corrections menu (styles on the bare digit keys, translation, the account's templates).
//
// It follows the text four times a second and ends the offer (through the controller's
// `dismissSuggestions`) when the text is gone or the user types on in the other program.
// Everything is in the placement coordinates of the floating views (bottom-left origin,
// y up); the Screens seam converts where a panel's geometry is set. Main thread only.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "platform/InputMonitor.h"
#include "ui/floating/TextGeometry.h"

#include <QMenu>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;

class QStackedLayout;

namespace talvenor {

class AppState;
class SymbolView;

// The ring's share and number for the seconds left of an 8-second offer.
namespace AnchorRing {
inline constexpr int totalSeconds = 8;
double fraction(int secondsLeft); // min(max(s, 0), 8) / 8
QString number(int secondsLeft);  // max(s, 0)
} // namespace AnchorRing

// The rewrite styles of the menu: bare digit key, title, style name.
struct AnchorStyle {
    const char* key;
    const char* title;
    const char* style;
};
inline constexpr std::array<AnchorStyle, 5> anchorStyles{{
    {"1", "Improve", "improve"},
    {"2", "Shorter", "shorten"},
    {"3", "Formal", "formal"},
    {"4", "Friendly", "friendly"},
    {"5", "Clean", "cleanup"},
}};

// The seconds-left ring: a faint full circle, the remaining arc from the top, the number.
class AnchorRingView : public QWidget {
public:
    explicit AnchorRingView(QWidget* parent = nullptr);
    void setSeconds(int secondsLeft);
    int seconds() const { return seconds_; }
    double fraction() const { return AnchorRing::fraction(seconds_); }
    // The arc as drawn at this moment of its 0.9 s sweep.
    double displayedFraction() const;
    static constexpr double sweepSeconds = 0.9;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int seconds_ = AnchorRing::totalSeconds;
    double sweepFrom_ = 1;
    double sweepStart_ = -1;
    TimerToken sweep_;
};

// The anchor panel's content, 150 x 52: the pill 8 px from the left edge, centred.
class ResultAnchorView : public QWidget {
public:
    enum class Content { busy, hovering, ring };

    ResultAnchorView(AppState& appState, std::function<void()> openMenu, QWidget* parent = nullptr);

    // Re-reads the controller's state (queued after each change of it).
    void refresh();
    // The pointer entered or left the pill.
    void setHovering(bool hovering);
    bool hovering() const { return hovering_; }
    Content content() const { return content_; }
    QWidget* pill() const { return pill_; }
    // True while something else of the anchor (its open menu) keeps the countdown paused.
    std::function<bool()> holdsCountdown;

private:
    friend class AnchorPill;
    AppState* app() const;

    AppState* appState_;
    Lifetime::Token appAlive_;
    std::function<void()> openMenu_;
    bool hovering_ = false;
    Content content_ = Content::ring;
    QWidget* pill_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    QWidget* busyPage_ = nullptr;
    QWidget* hoverPage_ = nullptr;
    QWidget* ringPage_ = nullptr;
    QLabel* busyLabel_ = nullptr;
    AnchorRingView* hoverRing_ = nullptr;
    AnchorRingView* plainRing_ = nullptr;
    Subscription stateObserver_;
    bool refreshQueued_ = false;
};

class ResultAnchorController : public QObject {
    Q_OBJECT
public:
    explicit ResultAnchorController(AppState& appState);
    ~ResultAnchorController() override;

    // Shows the anchor at the text `locate` finds (kept for tracking), or at the left edge
    // of `fallback` (the floating window's frame). False, with nothing shown, when there
    // is neither: the caller shows the floating window instead.
    bool show(std::function<std::optional<TextPlacement>()> locate, std::optional<QRectF> fallback);
    // Stops tracking and the key watch and takes both panels off screen at once.
    void hide();
    // Pops up the corrections menu beside the pill.
    void openMenu();
    // The corrections menu as `openMenu` pops it up, built afresh from the current state.
    QMenu* buildMenu();

    // State, for the views and tests.
    QWidget* anchorPanel() const { return anchorPanel_; }
    QWidget* tintPanel() const { return tintPanel_; }
    ResultAnchorView* view() const { return view_; }
    const std::optional<TextPlacement>& placement() const { return placement_; }
    // The tint's rectangles as last shown, relative to the tint panel's bottom-left corner.
    const QList<QRectF>& tintRects() const { return tintRects_; }
    QString appName() const { return appName_; }
    bool atFallback() const { return atFallback_; }
    bool isTracking() const { return trackTimer_.isScheduled(); }
    bool hasKeyMonitor() const { return keyMonitor_.isActive(); }
    QMenu* openedMenu() const { return menu_; }

    static constexpr double panelWidth = 150;
    static constexpr double panelHeight = 52;
    static constexpr double leadingPadding = 8;
    static constexpr double trackSeconds = 0.25;
    static constexpr double fadeInSeconds = 0.15;
    static constexpr double tintHoldSeconds = 0.9;
    static constexpr double tintFadeSeconds = 0.5;
    // How long after our own paste a paste chord and the text's absence are ours.
    static constexpr double ownPasteSeconds = 2.0;

private:
    AppState* app() const;
    void place(const TextPlacement& p);
    void showTint(const TextPlacement& p);
    void startTracking();
    void track();
    void startKeyMonitor();
    void handleKey(const GlobalKeyEvent& key);
    void setGeometry(QWidget* panel, const QRectF& frame);
    void fade(QWidget* panel, TimerToken& token, double from, double to, double seconds, std::function<void()> done);
    bool withinOwnPaste() const;

    AppState* appState_;
    Lifetime::Token appAlive_;
    QPointer<QWidget> anchorPanel_;
    QPointer<QWidget> tintPanel_;
    ResultAnchorView* view_ = nullptr;
    std::function<std::optional<TextPlacement>()> locate_;
    std::optional<TextPlacement> placement_;
    TimerToken trackTimer_;
    Subscription keyMonitor_;
    QString appName_;
    bool atFallback_ = false;
    QList<QRectF> tintRects_;
    TimerToken anchorFade_;
    TimerToken tintHold_;
    TimerToken tintFade_;
    QPointer<QMenu> menu_;
    Lifetime lifetime_;
};

} // namespace talvenor
