/*
 * Drives a small panel that stays on top: where it sits, how it fades and resizes, and when it
 * holds the keyboard. A change of AppState queues one refresh, in which the root picks and
 * measures its floater; a new size comes back through contentSizeChanged, and applyFrame turns it,
 * with topLeft_ and the layout, into the panel's geometry. show and hide wrap this in opacity
 * fades, kept apart by visibilityGeneration_. The corrections panel and the call picker borrow the
 * keyboard, and appBeforeKeyboard_ remembers whom to give it back to. Escape arrives through a
 * global key watch that show starts and hide ends.
 */
#include "ui/floating/FloatingWindowController.h"

#include "ui/floating/MeetingCallState.h"

#include "app/AppState.h"
#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/Screens.h"
#include "platform/VirtualKeys.h"
#include "platform/WindowFocus.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/FloaterRoot.h"
#include "ui/floating/FloaterRouter.h"
#include "ui/floating/FloatingPlacement.h"
#include "ui/floating/Theme.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("FloatingWindow");
constexpr quint32 escapeKeyCode = 53;
// Caps lock, shift, control, option, command and help disqualify a digit key; the
// numeric-pad and function flags do not.
constexpr quint32 digitDisqualifyingFlags = 0xff5f0000;
// Sets only how often an animation is redrawn. Progress comes from the clock, so a late tick jumps
// ahead and does not make the animation longer.
constexpr double frameStepSeconds = 1.0 / 60.0;

// Rounds position and size each on its own: x from 100 to 203 at t 0.5 gives 151.5, so 152.
QRect interpolate(const QRect& from, const QRect& to, double t)
{
    auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return QRect(mix(from.x(), to.x()), mix(from.y(), to.y()), mix(from.width(), to.width()),
                 mix(from.height(), to.height()));
}

} // namespace

// ---- FloatingPanel --------------------------------------------------------------

FloatingPanel::FloatingPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("floatingPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(220, 36);
}

// Switches whether the panel may take the keyboard but does not take it; callers activate the
// window afterwards. Window flag and focus policy change together, as one speaks to the window
// manager and the other to Qt.
void FloatingPanel::setAllowsKeyboard(bool allows)
{
    if (allows == allowsKeyboard_)
        return;
    allowsKeyboard_ = allows;
    const Qt::WindowFlags flags = allows ? (windowFlags() & ~Qt::WindowDoesNotAcceptFocus)
                                         : (windowFlags() | Qt::WindowDoesNotAcceptFocus);
    // Changing a visible widget's flags the usual way unmaps it; tell the window itself
    // instead, which only updates the hints the window manager reads.
    overrideWindowFlags(flags);
    // Before the native window exists there is nothing to tell; it is created later with the flags
    // stored above.
    if (QWindow* window = windowHandle())
        window->setFlags(flags);
    setFocusPolicy(allows ? Qt::StrongFocus : Qt::NoFocus);
}

void FloatingPanel::setCornerRadius(double radius)
{
    cornerRadius_ = radius;
    setProperty("cornerRadius", radius);
    update();
}

void FloatingPanel::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = Theme::isDark(palette());
    QColor surface = dark ? QColor(34, 36, 40) : QColor(246, 247, 248);
    surface.setAlphaF(0.9f);
    // A see-through window repaints its background under every child that changes; the
    // meeting's level bar does so dozens of times a second, well inside the outline.
    if (FloaterRouter::insideOutline(event->rect(), QRectF(rect()), cornerRadius_)) {
        // Has to be the same colour as the full path's fill below, or the repainted patch would
        // stand out.
        painter.fillRect(event->rect(), surface);
        return;
    }
    QPainterPath shape;
    // Half a pixel in, so the 1-px pen covers whole pixels and is not cut off at the widget's
    // edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_, cornerRadius_);
    painter.fillPath(shape, surface);
    QLinearGradient edge(0, 0, 0, height());
    edge.setColorAt(0, Theme::color(Theme::Role::edgeTop, dark));
    edge.setColorAt(1, Theme::color(Theme::Role::edgeBottom, dark));
    painter.setPen(QPen(QBrush(edge), 1));
    painter.drawPath(shape);
}

void FloatingPanel::keyPressEvent(QKeyEvent* event)
{
    if (keyHandler && keyHandler(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FloatingPanel::mousePressEvent(QMouseEvent* event)
{
    // The panel moves by its background.
    if (event->button() == Qt::LeftButton)
        dragOffset_ = event->globalPosition().toPoint() - pos();
    QWidget::mousePressEvent(event);
}

void FloatingPanel::mouseMoveEvent(QMouseEvent* event)
{
    if (dragOffset_ && (event->buttons() & Qt::LeftButton)) {
        // dragOffset_ is where in the panel the press landed: a press at (510, 320) with the panel
        // at (500, 300) gives (10, 20). Taking it off the pointer's position keeps that spot under
        // the cursor.
        move(event->globalPosition().toPoint() - *dragOffset_);
        if (userMoved)
            userMoved(pos());
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void FloatingPanel::mouseReleaseEvent(QMouseEvent* event)
{
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

void FloatingPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Runs on each show, also the one inside releaseKeyboard, so the all-desktops request is
    // repeated whenever the window is mapped again.
    if (nativeShown)
        nativeShown();
}

// ---- PanelKey ---------------------------------------------------------------------

PanelKey PanelKey::fromQt(const QKeyEvent& event)
{
    PanelKey key;
    const KeyEvent native = VirtualKeys::keyEventFromQt(event);
    key.keyCode = VirtualKeys::keyCode(native.keysym).value_or(0);
    const Qt::KeyboardModifiers m = event.modifiers();
    if (m & Qt::ShiftModifier)
        key.modifierFlags |= EventFlags::shift;
    if (m & Qt::ControlModifier)
        key.modifierFlags |= EventFlags::control;
    if (m & Qt::AltModifier)
        key.modifierFlags |= EventFlags::option;
    if (m & Qt::MetaModifier)
        key.modifierFlags |= EventFlags::command;
    if (m & Qt::KeypadModifier)
        key.modifierFlags |= EventFlags::numericPad;
    // In this range a keysym equals its ASCII code, so 0x33 is "3". Keypad digits have their own
    // range: 0xffb3 less 0xffb0, added to '0', is "3" as well.
    if (native.keysym >= 0x20 && native.keysym <= 0x7e)
        key.charactersIgnoringModifiers = QChar(char16_t(native.keysym));
    else if (native.keysym >= 0xffb0 && native.keysym <= 0xffb9) // KP_0 … KP_9
        key.charactersIgnoringModifiers = QChar(char16_t(u'0' + (native.keysym - 0xffb0)));
    else
        key.charactersIgnoringModifiers = event.text();
    return key;
}

// ---- FloatingWindowController ---------------------------------------------------------

const QStringList FloatingWindowController::correctionShortcutStyles{
    QStringLiteral("improve"), QStringLiteral("shorten"), QStringLiteral("formal"), QStringLiteral("friendly"),
    QStringLiteral("cleanup")};

FloatingWindowController::FloatingWindowController(AppState& appState)
    : appState_(&appState), appAlive_(appState.lifetime())
{
    defaultOperations();
    panel_ = new FloatingPanel();
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    floaterOperations_ = std::make_unique<AppStateFloaterOperations>(appState);
    root_ = new FloaterRoot(appState, *floaterOperations_, [this](const QSizeF& size) { contentSizeChanged(size); },
                            panel_);
    layout->addWidget(root_);

    // While keyMonitor_ is off the handler claims nothing, so digits typed in the call picker do
    // not count as shortcuts.
    panel_->keyHandler = [this](QKeyEvent* event) { return keyMonitor_ && handlePanelKey(PanelKey::fromQt(*event)); };
    panel_->userMoved = [this](const QPoint& nativeTopLeft) { pinAt(nativeTopLeft); };
    panel_->nativeShown = [this] {
        if (Screens* screens = Platform::current().screens)
            screens->showOnAllDesktops(quint64(panel_->winId()));
    };
    // Announced before each change: react once per turn of the event loop, after it.
    stateObserver_ = appState.objectWillChange.subscribe([this] { scheduleStateRefresh(); });
}

// Stops what can call back before the panel is deleted. The panel has no parent, so it is deleted
// by hand and takes the root with it; floaterOperations_, which the root refers to, is a member
// and outlives this body.
FloatingWindowController::~FloatingWindowController()
{
    lifetime_.end();
    stateObserver_.cancel();
    escapeMonitor_.cancel();
    fade_.cancel();
    frameAnimation_.cancel();
    delete panel_.data();
}

// AppState can go before this object, so code that runs later asks here and tests for null.
AppState* FloatingWindowController::app() const
{
    return appAlive_ ? appState_ : nullptr;
}

// Fills the operations table. The entries call each other through the table, so replacing
// hideFloatingWindow there also changes what cancelling and dismissing do.
void FloatingWindowController::defaultOperations()
{
    // The least of each operation this window needs, until AppState provides its own.
    operations.hideFloatingWindow = [this] {
        AppState* s = app();
        if (!s)
            return;
        // A call, a meeting or an open question keeps the window up. dismissWordFixAsk therefore
        // clears its question first; otherwise this test would refuse to hide because of the very
        // question being closed.
        if (s->incomingCall.get() || s->callPhase.get() != AppState::CallPhase::idle
            || s->meetingPhase.get() != AppState::MeetingPhase::idle || s->meetingAsk.get() || s->wordFixAsk.get())
            return;
        if (s->showSuggestions.get())
            s->showSuggestions = false;
        hide();
    };
    operations.cancelRecording = [this] {
        if (AppState* s = app()) {
            s->isRecording = false;
            s->isStreamingEnabled = false;
            operations.hideFloatingWindow();
        }
    };
    operations.dismissSuggestions = [this] {
        if (AppState* s = app()) {
            s->suggestionDismissTimer.cancel();
            s->showSuggestions = false;
            s->floaterExpanded = false;
            operations.hideFloatingWindow();
        }
    };
    operations.dismissWordFixAsk = [this] {
        if (AppState* s = app()) {
            s->wordFixAskTimer.cancel();
            s->wordFixAsk = std::nullopt;
            operations.hideFloatingWindow();
        }
    };
    // Does not hide the window, unlike its neighbours: handleEscape decides that by the kind of
    // question.
    operations.clearMeetingAsk = [this] {
        if (AppState* s = app()) {
            s->meetingAskTimer.cancel();
            s->meetingAsk = std::nullopt;
        }
    };
    operations.applySuggestion = [this](const QString& style) {
        if (AppState* s = app()) {
            s->applyingStyle = style;
            // Also ends updateKeyboard's reason to hold the keyboard, so the next refresh hands it
            // back.
            s->isApplyingSuggestion = true;
        }
    };
    // Leaves out the meeting phase and the word question, which hideFloatingWindow tests itself.
    // With AppState gone the answer is no.
    operations.floaterHasOtherWork = [this] {
        AppState* s = app();
        return s
            && (s->isRecording.get() || s->isConnecting.get() || s->isProcessingTemplate.get()
                || s->showSuggestions.get() || s->dictationNotice.get().has_value() || s->incomingCall.get().has_value()
                || s->callPhase.get() != AppState::CallPhase::idle || s->showLoginPrompt.get());
    };
}

// Decides how topLeft_ is read: as the strip's top edge or as the panel's top-left corner. Login,
// calls and meetings are ruled out first, so dictation during a meeting uses the card layout.
bool FloatingWindowController::isDictationLayout() const
{
    const AppState* s = app();
    if (!s || s->showLoginPrompt.get() || s->incomingCall.get())
        return false;
    if (s->callPhase.get() != AppState::CallPhase::idle || s->meetingPhase.get() != AppState::MeetingPhase::idle)
        return false;
    return s->isRecording.get() || s->isConnecting.get() || s->isProcessingTemplate.get() || s->showSuggestions.get()
        || s->dictationNotice.get().has_value();
}

bool FloatingWindowController::pickingCall() const
{
    const AppState* s = app();
    return s && MeetingCallState::callPhase(*s).kind == CallPhaseView::Kind::picking;
}

// Places, maps and fades in the panel, then finishes on a later turn of the event loop. A place
// the user dragged it to outranks the caret, and the caret outranks the default spot.
void FloatingWindowController::show(std::optional<QRectF> anchor)
{
    // Outdates a hide that is still fading, so its end cannot hide the panel shown here.
    ++visibilityGeneration_;
    if (pinnedTopLeft_) {
        topLeft_ = pinnedTopLeft_;
    } else if (anchor) {
        topLeft_ = FloatingPlacement::anchorTopLeft(*anchor);
    } else if (Screens* screens = Platform::current().screens) {
        if (const auto screen = FloatingPlacement::screenAt(screens->screens(), screens->mouseLocation()))
            topLeft_ = FloatingPlacement::defaultTopLeft(screen->visibleFrame, isDictationLayout(), contentSize_);
    }
    applyFrame(false);
    // The call picker's search field is typed into.
    const bool picking = pickingCall();
    panel_->setAllowsKeyboard(picking);

    // Transparent before it is mapped, so it does not flash at full opacity. A panel that is
    // already visible starts its fade again too.
    panel_->setWindowOpacity(0.0);
    panel_->show();
    panel_->raise();
    if (picking)
        takeKeyboardForPicker();
    animateOpacity(1.0, fadeInSeconds, {});

    // By the time this runs the panel may be hidden or AppState gone, hence the tests repeated
    // inside.
    QMetaObject::invokeMethod(
        this,
        [this] {
            updateKeyboard();
            // The root reads AppState: nothing to measure once it has gone.
            if (app() && panel_ && panel_->isVisible())
                refreshSize();
            // The picker's field exists once the root has shown the picker.
            if (panel_ && panel_->isVisible() && pickerHasKeyboard_ && pickingCall())
                takeKeyboardForPicker();
        },
        Qt::QueuedConnection);

    // A second show without a hide replaces the old watch and does not add another.
    escapeMonitor_.cancel();
    if (InputMonitor* monitor = Platform::current().inputMonitor) {
        escapeMonitor_ = monitor->watchKeyDowns([this, alive = lifetime_.token()](const GlobalKeyEvent& key) {
            // Our own synthesised keys are not the user's; a press the panel itself
            // receives is the corrections panel's.
            if (!alive || key.keyCode != escapeKeyCode || key.madeByUs || keyMonitor_)
                return;
            // Queued because handleEscape can end in hide, which cancels the watch this callback
            // belongs to.
            QMetaObject::invokeMethod(this, [this] { handleEscape(); }, Qt::QueuedConnection);
        });
    }
}

void FloatingWindowController::hide()
{
    const int generation = ++visibilityGeneration_;
    // Given back at once, so typing can reach the user's window while the panel is still fading.
    releaseKeyboard();
    escapeMonitor_.cancel();
    // The panel counts as visible until the fade ends. If show ran in between, the generation has
    // moved on and the panel stays up.
    animateOpacity(0.0, fadeOutSeconds, [this, generation] {
        if (visibilityGeneration_ == generation && panel_)
            panel_->hide();
    });
}

void FloatingWindowController::follow(const QRectF& anchor)
{
    const AppState* s = app();
    if (pinnedTopLeft_ || (s && s->floaterExpanded.get()) || !topLeft_)
        return;
    const QPointF target = FloatingPlacement::anchorTopLeft(anchor);
    // topLeft_ is kept on a small move, so steps add up against the last placement: 30 pt sideways
    // does nothing, another 15 makes 45, over the limit of 40, and the panel moves.
    if (!FloatingPlacement::followMoves(*topLeft_, target))
        return;
    topLeft_ = target;
    applyFrame(true);
}

void FloatingWindowController::contentSizeChanged(const QSizeF& size)
{
    // 1 x 1 is how the root says there is nothing to show; ignoring it lets the panel keep its
    // size while it fades out.
    if (!(size.width() > 1 && size.height() > 1))
        return;
    // refreshSize passes on a size the root may have reported already; the repeat must not restart
    // the animation.
    if (size == contentSize_)
        return;
    contentSize_ = size;
    const Screens* screens = Platform::current().screens;
    const bool reduceMotion = screens && screens->reduceMotion();
    applyFrame(panel_ && panel_->isVisible() && !reduceMotion);
}

void FloatingWindowController::applyFrame(bool animated)
{
    if (!panel_)
        return;
    const bool dictation = isDictationLayout();
    const double w = std::max(contentSize_.width(), 1.0);
    const double h = std::max(contentSize_.height(), 1.0);
    panel_->setCornerRadius(FloatingPlacement::cornerRadius(dictation, h));
    Screens* screens = Platform::current().screens;
    const std::optional<QRectF> target =
        screens ? FloatingPlacement::frame(topLeft_, contentSize_, dictation, screens->screens(), screens->mouseLocation())
                : std::nullopt;
    // An older move would go on setting its own geometry against the new frame.
    frameAnimation_.cancel();
    if (!target) {
        // Without a screen there is no place to choose: only the size follows the content.
        panel_->resize(int(std::ceil(w)), int(std::ceil(h)));
        settingFrame_ = false;
        return;
    }
    frame_ = *target;
    const QRect native = screens->toNative(*target);
    // While this is set pinAt ignores drags, so a halfway position is not taken as the user's
    // choice. Each way out below clears it, or no drag could pin the panel again.
    settingFrame_ = true;
    if (!animated) {
        panel_->setGeometry(native);
        settingFrame_ = false;
        return;
    }
    // Starts from where the panel is now, so a move that interrupts another goes on without a
    // jump.
    const QRect from = panel_->geometry();
    const double start = Clock::shared().uptime();
    const QEasingCurve easeOut(QEasingCurve::OutCubic);
    frameAnimation_ = Clock::shared().every(frameStepSeconds, this, [this, from, native, start, easeOut] {
        if (!panel_)
            return;
        const double t = std::min((Clock::shared().uptime() - start) / moveSeconds, 1.0);
        if (t >= 1.0) {
            panel_->setGeometry(native);
            settingFrame_ = false;
            frameAnimation_.cancel();
            return;
        }
        panel_->setGeometry(interpolate(from, native, easeOut.valueForProgress(t)));
    });
}

// Fades from the current opacity, so a hide during a fade-in may begin at 0.4 and still takes the
// full time. A fade that is replaced is cancelled and its done does not run.
void FloatingWindowController::animateOpacity(double to, double seconds, std::function<void()> done)
{
    fade_.cancel();
    const double from = panel_ ? panel_->windowOpacity() : 0.0;
    const double start = Clock::shared().uptime();
    fade_ = Clock::shared().every(frameStepSeconds, this, [this, from, to, start, seconds, done = std::move(done)] {
        const double t = std::min((Clock::shared().uptime() - start) / seconds, 1.0);
        if (panel_)
            panel_->setWindowOpacity(from + (to - from) * t);
        if (t >= 1.0) {
            fade_.cancel();
            if (done)
                done();
        }
    });
}

void FloatingWindowController::refreshSize()
{
    root_->refresh();
    contentSizeChanged(root_->measuredSize());
}

void FloatingWindowController::scheduleStateRefresh()
{
    if (stateRefreshQueued_)
        return;
    stateRefreshQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the work, so a change made during the refresh queues another one.
            stateRefreshQueued_ = false;
            if (!app())
                return;
            updateKeyboard();
            // A hidden panel still has its floater refreshed, so the content is current at the
            // next show.
            if (panel_ && panel_->isVisible())
                refreshSize();
            else if (root_)
                root_->refresh();
        },
        Qt::QueuedConnection);
}

// Turns a drag into a lasting placement. In the dictation layout a panel 120 high with its bottom
// at 300 is pinned at 344, the strip's top, not at 420, so later changes of height leave the strip
// where it was dropped.
void FloatingWindowController::pinAt(const QPoint& nativeTopLeft)
{
    Screens* screens = Platform::current().screens;
    if (settingFrame_ || !panel_ || !panel_->isVisible() || !screens)
        return;
    const QRectF dragged = screens->fromNative(QRectF(QPointF(nativeTopLeft), QSizeF(panel_->size())));
    const QPointF point = FloatingPlacement::topLeftOf(dragged, isDictationLayout());
    pinnedTopLeft_ = point;
    topLeft_ = point;
    frame_ = dragged;
}

// Takes or returns the keyboard for the corrections panel, acting only when the wish differs from
// keyMonitor_. The wish needs a visible panel, so show queues a call for after it has mapped one.
void FloatingWindowController::updateKeyboard()
{
    AppState* s = app();
    if (!s || !panel_)
        return;
    const bool wanted = s->showSuggestions.get() && s->floaterExpanded.get() && !s->isApplyingSuggestion.get()
        && !AppState::isFloaterPreview() && panel_->isVisible();
    if (wanted == keyMonitor_)
        return;
    if (!wanted) {
        releaseKeyboard();
        return;
    }
    WindowFocus* focus = Platform::current().windowFocus;
    // Asked before activateWindow, after which the answer could be the panel itself.
    appBeforeKeyboard_ = focus ? focus->focusedWindow() : std::nullopt;
    panel_->setAllowsKeyboard(true);
    panel_->raise();
    panel_->activateWindow();
    keyMonitor_ = true;
    Log::write(kComponent, QStringLiteral("Corrections panel has the keyboard"));
}

// show calls this at once and again when the root has had time to make the search field. The panel
// must already allow the keyboard, which show sees to.
void FloatingWindowController::takeKeyboardForPicker()
{
    // Made key, as the panel allows it: typed digits go to the search field at once,
    // not to the window the user worked in before.
    if (!pickerHasKeyboard_ && !keyMonitor_) {
        WindowFocus* focus = Platform::current().windowFocus;
        appBeforeKeyboard_ = focus ? focus->focusedWindow() : std::nullopt;
    }
    pickerHasKeyboard_ = true;
    panel_->activateWindow();
    if (auto* field = panel_->findChild<QLineEdit*>(QStringLiteral("contactSearch.field")))
        field->setFocus(Qt::ActiveWindowFocusReason);
}

void FloatingWindowController::releaseKeyboard()
{
    if (!panel_)
        return;
    const bool monitorExisted = keyMonitor_;
    const bool existed = keyMonitor_ || pickerHasKeyboard_;
    keyMonitor_ = false;
    pickerHasKeyboard_ = false;
    // A call picker still open keeps the right to take the keyboard; any other panel refuses it
    // again.
    panel_->setAllowsKeyboard(pickingCall());
    if (!existed)
        return;
    WindowFocus* focus = Platform::current().windowFocus;
    bool restored = false;
    // Any window but the panel gets the keyboard back, one of ours as well.
    if (appBeforeKeyboard_ && *appBeforeKeyboard_ != quint64(panel_->winId()) && focus)
        restored = focus->restoreFocus(*appBeforeKeyboard_);
    appBeforeKeyboard_.reset();
    // With nobody to give the keyboard to, map the panel afresh without activating it.
    if (!restored && panel_->isVisible() && panel_->isActiveWindow()) {
        panel_->hide();
        panel_->show();
    }
    if (monitorExisted)
        Log::write(kComponent, QStringLiteral("Keyboard handed back"));
}

// Returns true for a key it used, which keeps the key from Qt's default handling.
bool FloatingWindowController::handlePanelKey(const PanelKey& key)
{
    AppState* s = app();
    if (!s || !s->showSuggestions.get())
        return false;
    if (key.keyCode == escapeKeyCode) {
        // The panel collapses; the next state change gives the keyboard back.
        s->floaterExpanded = false;
        return true;
    }
    // A keypad digit passes, while control with a digit does not and is left unclaimed.
    if ((key.modifierFlags & digitDisqualifyingFlags) == 0) {
        bool isNumber = false;
        const int n = key.charactersIgnoringModifiers.toInt(&isNumber);
        // The digits count from 1 and the list from 0: "3" gives at(2), formal. The range has to
        // match the list's length.
        if (isNumber && n >= 1 && n <= 5) {
            operations.applySuggestion(correctionShortcutStyles.at(n - 1));
            return true;
        }
    }
    return false;
}

// Only the first matching branch acts on a press, so with the sign-in prompt and a recording both
// on, the prompt is closed and the recording is not cancelled.
void FloatingWindowController::handleEscape()
{
    AppState* s = app();
    if (!s)
        return;
    if (s->showLoginPrompt.get()) {
        Log::write(kComponent, QStringLiteral("ESC pressed - closing prompt"));
        s->showLoginPrompt = false;
        operations.hideFloatingWindow();
    } else if (s->isRecording.get()) {
        Log::write(kComponent, QStringLiteral("ESC pressed - cancelling recording"));
        operations.cancelRecording();
    } else if (s->showSuggestions.get()) {
        Log::write(kComponent, QStringLiteral("ESC pressed - dismissing suggestions"));
        operations.dismissSuggestions();
    } else if (s->wordFixAsk.get()) {
        Log::write(kComponent, QStringLiteral("ESC pressed - closing the word question"));
        operations.dismissWordFixAsk();
    } else if (const auto ask = s->meetingAsk.get()) {
        Log::write(kComponent, QStringLiteral("ESC pressed - closing the meeting question"));
        // ask is a copy taken before the state is cleared here, so its kind can still be read
        // below.
        operations.clearMeetingAsk();
        // The end-of-meeting question shows inside the meeting pill, which stays.
        if (ask->isStart() && !operations.floaterHasOtherWork())
            operations.hideFloatingWindow();
    }
}

} // namespace talvenor
