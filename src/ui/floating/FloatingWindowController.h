#pragma once

// The floating window: one small frameless panel that floats above other windows on
// every virtual desktop, never takes the keyboard from the window being typed into,
// and hosts the floating status views. It sits at the caret (or at a default spot on
// the screen under the pointer), follows the caret during dictation, keeps the place
// the user drags it to, closes the current question when Escape is pressed anywhere,
// and hands the keyboard to the corrections panel while that is open.
//
// Placement runs in bottom-left, y-up coordinates (FloatingPlacement); the Screens
// seam converts at the one place the panel's geometry is set. Main thread only.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "platform/InputMonitor.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;

namespace talvenor {

class AppState;
class FloaterOperations;
class FloaterRoot;

// The panel. It takes the keyboard only while `allowsKeyboard` is set; otherwise it
// shows without activating and refuses focus.
class FloatingPanel : public QWidget {
    Q_OBJECT
public:
    FloatingPanel();

    bool allowsKeyboard() const { return allowsKeyboard_; }
    void setAllowsKeyboard(bool allows);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

    // Set by the controller.
    std::function<bool(QKeyEvent*)> keyHandler;        // true: the key is swallowed
    std::function<void(const QPoint&)> userMoved;      // after a drag by the user
    std::function<void()> nativeShown;                 // each time the window is mapped

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool allowsKeyboard_ = false;
    double cornerRadius_ = 18;
    std::optional<QPoint> dragOffset_;
};

// A key press the corrections panel sees.
struct PanelKey {
    quint32 keyCode = 0;       // portable virtual key code; 53 is Escape
    quint32 modifierFlags = 0; // EventFlags
    QString charactersIgnoringModifiers;
    static PanelKey fromQt(const QKeyEvent& event);
};

class FloatingWindowController : public QObject {
    Q_OBJECT
public:
    // What the controller asks of the application controller. Each starts as the least
    // the floating window needs of it and is replaced by AppState's own operation where
    // it has one.
    struct Operations {
        std::function<void()> cancelRecording;
        std::function<void()> hideFloatingWindow;
        std::function<void()> dismissSuggestions;
        std::function<void()> dismissWordFixAsk;
        std::function<void()> clearMeetingAsk;
        std::function<void(const QString& style)> applySuggestion;
        std::function<bool()> floaterHasOtherWork;
    };

    explicit FloatingWindowController(AppState& appState);
    ~FloatingWindowController() override;

    Operations operations;

    void show(std::optional<QRectF> anchor);
    void hide();
    void follow(const QRectF& anchor);
    void contentSizeChanged(const QSizeF& size);
    bool isDictationLayout() const;
    // Keys while the corrections panel has the keyboard; true swallows the key.
    bool handlePanelKey(const PanelKey& key);

    // The style names of the digit keys 1 to 5.
    static const QStringList correctionShortcutStyles;

    // State, for the views that sit beside the panel and for tests.
    FloatingPanel* window() const { return panel_; }
    FloaterRoot* root() const { return root_; }
    // What the floaters call; AppState's own operations where this build has them.
    FloaterOperations& floaterOperations() const { return *floaterOperations_; }
    int visibilityGeneration() const { return visibilityGeneration_; }
    std::optional<QPointF> topLeft() const { return topLeft_; }
    std::optional<QPointF> pinnedTopLeft() const { return pinnedTopLeft_; }
    QSizeF contentSize() const { return contentSize_; }
    // The frame last applied (where an animation ends), bottom-left coordinates.
    std::optional<QRectF> frame() const { return frame_; }
    bool isSettingFrame() const { return settingFrame_; }
    bool hasEscapeMonitor() const { return escapeMonitor_.isActive(); }
    bool hasKeyMonitor() const { return keyMonitor_; }

    static constexpr double fadeInSeconds = 0.18;
    static constexpr double fadeOutSeconds = 0.15;
    static constexpr double moveSeconds = 0.22;

private:
    AppState* app() const;
    // The call picker is shown: its search field needs the keyboard.
    bool pickingCall() const;
    void applyFrame(bool animated);
    void updateKeyboard();
    void releaseKeyboard();
    void takeKeyboardForPicker();
    void refreshSize();
    void scheduleStateRefresh();
    void handleEscape();
    void pinAt(const QPoint& nativeTopLeft);
    void animateOpacity(double to, double seconds, std::function<void()> done);
    void defaultOperations();

    AppState* appState_;
    Lifetime::Token appAlive_;
    QPointer<FloatingPanel> panel_;
    std::unique_ptr<FloaterOperations> floaterOperations_;
    FloaterRoot* root_ = nullptr;
    int visibilityGeneration_ = 0;
    std::optional<QPointF> topLeft_;
    std::optional<QPointF> pinnedTopLeft_;
    QSizeF contentSize_{0, 0};
    std::optional<QRectF> frame_;
    bool settingFrame_ = false;
    Subscription stateObserver_;
    bool stateRefreshQueued_ = false;
    Subscription escapeMonitor_;
    bool keyMonitor_ = false;
    bool pickerHasKeyboard_ = false;
    std::optional<quint64> appBeforeKeyboard_;
    TimerToken fade_;
    TimerToken frameAnimation_;
    Lifetime lifetime_;
};

} // namespace talvenor
