/*
 * Keeps a small pill beside freshly inserted text while corrections are on offer, and briefly
 * tints the inserted lines. show finds the text, places both panels and starts a tracking timer
 * and a key monitor; these end the offer through AppState::dismissSuggestions, while hide stops
 * them and takes the panels away. The view follows AppState's change notices and reports hovering
 * back, which holds the countdown. Frames count from the bottom left until setGeometry or the
 * tint's painting converts them. AppState is reached through app(), which gives null once its
 * lifetime has ended.
 */
#include "ui/floating/ResultAnchorController.h"

#include "app/AppState.h"
#include "app/DictationTypes.h"
#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/Screens.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/ResultFloater.h"
#include "ui/floating/SymbolView.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("Anchor");
// Both are compared with GlobalKeyEvent::keyCode, so they must use that numbering and not Qt::Key
// values.
constexpr quint32 keyCodeV = 9;
constexpr quint32 keyCodeEscape = 53;
// Sets only how often the ring and the fades redraw. Their progress is computed from the uptime,
// so a late tick skips ahead and does not lengthen the movement.
constexpr double frameStepSeconds = 1.0 / 60.0;
constexpr double pillHeight = 30;

const QColor pillFill = QColor::fromRgbF(0.10f, 0.15f, 0.17f, 0.95f);
const QColor tintFill = QColor::fromRgbF(0.24f, 0.66f, 0.60f, 0.22f);

QColor white(double opacity)
{
    return QColor::fromRgbF(1, 1, 1, float(opacity));
}

// A borderless panel that floats above other windows on every desktop and never takes
// the keyboard from the window being typed into.
class AnchorPanel : public QWidget {
public:
    // The panels have no Qt parent, so the controller's destructor has to delete them.
    explicit AnchorPanel(bool ignoresMouse)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                               | (ignoresMouse ? Qt::WindowTransparentForInput : Qt::WindowFlags()))
    {
        // Works together with the no-focus window flag: showing the panel must not activate it, or
        // the next keystrokes would miss the program being typed into.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents, ignoresMouse);
        setFocusPolicy(Qt::NoFocus);
    }
};

// The tint over the inserted lines: rectangles relative to the panel's bottom-left corner.
class TintPanel : public AnchorPanel {
public:
    TintPanel() : AnchorPanel(true) { setObjectName(QStringLiteral("resultAnchor.tint")); }
    QList<QRectF> rects;
    // Set together with rects by showTint. It hides QWidget::height(), so the painting flips
    // against the unrounded frame height and not the widget's whole pixels.
    double height = 0;

protected:
    // With a height of 42, a rectangle at y 21 that is 20 high is drawn from 42 - (21 + 20) = 1
    // below the top, and one at y 1 from 21.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tintFill);
        // Bottom-left rectangles to the widget's top-left ones.
        for (const QRectF& r : rects)
            painter.drawRoundedRect(QRectF(r.x(), height - (r.y() + r.height()), r.width(), r.height()), 3, 3);
    }
};

// A round 24 x 24 button showing a symbol, optionally on a faint circle.
class AnchorIconButton : public QAbstractButton {
public:
    AnchorIconButton(const QString& symbol, bool filled, const QString& objectName, const QString& help, QWidget* parent)
        : QAbstractButton(parent), symbol_(symbol), filled_(filled)
    {
        setObjectName(objectName);
        // Only exposes the name to outside readers. Painting uses symbol_, so changing the
        // property later does not change the picture.
        setProperty("symbol", symbol);
        setToolTip(help);
        setAccessibleName(help);
        setFixedSize(24, 24);
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (filled_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(white(0.12));
            painter.drawEllipse(QRectF(rect()));
        }
        // The 9 x 9 symbol is centred in the 24 x 24 button: (24 - 9) / 2 = 7.5.
        Symbols::draw(painter, symbol_, QRectF(7.5, 7.5, 9, 9), Qt::white);
    }

private:
    QString symbol_;
    bool filled_;
};

// The ring in a button that opens the menu: 22 x 22 padded 4 on every side.
class AnchorRingButton : public QAbstractButton {
public:
    // The button is the ring's Qt parent and owns it; the reference hands the pointer to the view,
    // which feeds it the seconds.
    AnchorRingButton(AnchorRingView*& ring, QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("resultAnchor.corrections"));
        setToolTip(QObject::tr("Corrections"));
        setAccessibleName(QObject::tr("Corrections"));
        setFixedSize(30, 30);
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        ring = new AnchorRingView(this);
        ring->setObjectName(QStringLiteral("resultAnchor.ring"));
        // Lets clicks on the ring reach the button beneath it.
        ring->setAttribute(Qt::WA_TransparentForMouseEvents);
        ring->move(4, 4);
    }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an override is required; the child ring
    // draws itself.
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

// ---- the ring ---------------------------------------------------------------------

double AnchorRing::fraction(int secondsLeft)
{
    // Half of totalSeconds gives 0.5. Negative seconds give 0 and anything above totalSeconds
    // gives 1, so the arc never passes a full turn.
    return double(std::clamp(secondsLeft, 0, totalSeconds)) / totalSeconds;
}

// Bounded only from below: with more than totalSeconds left the ring stays full while the number
// shows the real count.
QString AnchorRing::number(int secondsLeft)
{
    return QString::number(std::max(secondsLeft, 0));
}

AnchorRingView::AnchorRingView(QWidget* parent) : QWidget(parent)
{
    setFixedSize(22, 22);
}

// A negative sweepStart_ means no sweep is running. Otherwise the value moves linearly from the
// old fraction to the new one: from 0.5 to 0.4, halfway through, it is 0.45.
double AnchorRingView::displayedFraction() const
{
    if (sweepStart_ < 0)
        return fraction();
    const double t = std::min((Clock::shared().uptime() - sweepStart_) / sweepSeconds, 1.0);
    return sweepFrom_ + (fraction() - sweepFrom_) * t;
}

void AnchorRingView::setSeconds(int secondsLeft)
{
    // The view calls this on every refresh, so an unchanged second must not restart the sweep.
    if (secondsLeft == seconds_)
        return;
    // Read before seconds_ and sweepStart_ change, so a sweep that is interrupted goes on from the
    // fraction now visible instead of jumping.
    sweepFrom_ = displayedFraction();
    seconds_ = secondsLeft;
    sweepStart_ = Clock::shared().uptime();
    sweep_.cancel();
    sweep_ = Clock::shared().every(frameStepSeconds, this, [this] {
        update();
        if (Clock::shared().uptime() - sweepStart_ >= sweepSeconds) {
            sweep_.cancel();
            // Back to the resting state: displayedFraction gives the plain fraction again and no
            // timer runs until the next change.
            sweepStart_ = -1;
        }
    });
    update();
}

void AnchorRingView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the 2 px pen lies outside the ellipse, so the inset of 1 keeps the stroke within the
    // widget.
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(white(0.18), 2));
    painter.drawEllipse(ring);
    const double shown = displayedFraction();
    if (shown > 0) {
        painter.setPen(QPen(white(0.78), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. Starting
        // at 90 * 16 puts the beginning at the top, and the negative span runs clockwise: a
        // fraction of 0.25 gives -1440, a quarter turn.
        painter.drawArc(ring, 90 * 16, -int(std::lround(shown * 360 * 16)));
    }
    painter.setPen(Qt::white);
    painter.setFont(FloaterLook::font(10, QFont::DemiBold, FloaterLook::Design::rounded));
    painter.drawText(rect(), Qt::AlignCenter, AnchorRing::number(seconds_));
}

// ---- the anchor's view --------------------------------------------------------------

// The pill: a dark capsule with a faint rim and a soft shadow, whose size follows its
// content. Entering and leaving it is the hover of the offer.
class AnchorPill : public QWidget {
public:
    explicit AnchorPill(ResultAnchorView* view) : QWidget(view), view_(view)
    {
        setObjectName(QStringLiteral("resultAnchor.pill"));
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset keeps the 1 px rim inside the widget and on whole pixels.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double radius = r.height() / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(pillFill);
        painter.drawRoundedRect(r, radius, radius);
        QLinearGradient rim(r.topLeft(), r.bottomLeft());
        rim.setColorAt(0, white(0.22));
        rim.setColorAt(1, white(0.05));
        painter.setPen(QPen(QBrush(rim), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r, radius, radius);
    }
    // Hovering is taken from the pill and not the view, so the empty part of the panel around it
    // does not count.
    void enterEvent(QEnterEvent*) override { view_->setHovering(true); }
    void leaveEvent(QEvent*) override { view_->setHovering(false); }

private:
    ResultAnchorView* view_;
};

ResultAnchorView::ResultAnchorView(AppState& appState, std::function<void()> openMenu, QWidget* parent)
    : QWidget(parent), appState_(&appState), appAlive_(appState.lifetime()), openMenu_(std::move(openMenu))
{
    setObjectName(QStringLiteral("resultAnchor.view"));
    setFixedSize(int(ResultAnchorController::panelWidth), int(ResultAnchorController::panelHeight));
    pill_ = new AnchorPill(this);
    auto* pillLayout = new QHBoxLayout(pill_);
    pillLayout->setContentsMargins(0, 0, 0, 0);
    pillLayout->setSpacing(0);
    // Forces the pill to its layout's size hint. Hidden pages take no room, so the pill shrinks
    // and grows with the page shown.
    pillLayout->setSizeConstraint(QLayout::SetFixedSize);

    busyPage_ = new QWidget(pill_);
    busyPage_->setObjectName(QStringLiteral("resultAnchor.busy"));
    auto* busy = new QHBoxLayout(busyPage_);
    busy->setContentsMargins(11, 0, 11, 0);
    busy->setSpacing(7);
    busy->addWidget(new RingSpinner(13, QStringLiteral("resultAnchor.spinner"), busyPage_));
    busyLabel_ = new QLabel(busyPage_);
    busyLabel_->setObjectName(QStringLiteral("resultAnchor.busyLabel"));
    busyLabel_->setFont(FloaterLook::font(12, QFont::Medium));
    FloaterLook::setTextColor(busyLabel_, Qt::white);
    busy->addWidget(busyLabel_);
    // The hover row is 24 plus 3 above and below, and the ring button is 30, so the pill keeps one
    // height when pages change.
    busyPage_->setFixedHeight(int(pillHeight));

    hoverPage_ = new QWidget(pill_);
    hoverPage_->setObjectName(QStringLiteral("resultAnchor.hoverRow"));
    auto* hover = new QHBoxLayout(hoverPage_);
    hover->setContentsMargins(3, 3, 3, 3);
    hover->setSpacing(2);
    auto* keep = new AnchorIconButton(QStringLiteral("xmark"), true, QStringLiteral("resultAnchor.keep"),
                                      tr("Keep as is (esc)"), hoverPage_);
    QObject::connect(keep, &QAbstractButton::clicked, this, [this] {
        if (AppState* s = app())
            s->dismissSuggestions();
    });
    hover->addWidget(keep);
    hoverRing_ = new AnchorRingView(hoverPage_);
    hoverRing_->setObjectName(QStringLiteral("resultAnchor.hoverRing"));
    hover->addSpacing(2);
    hover->addWidget(hoverRing_);
    hover->addSpacing(2);
    auto* more = new AnchorIconButton(QStringLiteral("chevron.down"), false, QStringLiteral("resultAnchor.menu"),
                                      tr("Improve, shorten, translate…"), hoverPage_);
    QObject::connect(more, &QAbstractButton::clicked, this, [this] {
        if (openMenu_)
            openMenu_();
    });
    hover->addWidget(more);

    ringPage_ = new AnchorRingButton(plainRing_, pill_);
    QObject::connect(static_cast<QAbstractButton*>(ringPage_), &QAbstractButton::clicked, this, [this] {
        if (openMenu_)
            openMenu_();
    });

    pillLayout->addWidget(busyPage_);
    pillLayout->addWidget(hoverPage_);
    pillLayout->addWidget(ringPage_);

    // Queued, so refresh reads the state after the change in progress has returned. The flag folds
    // a burst of notices into one refresh.
    stateObserver_ = appState.objectWillChange.subscribe([this] {
        if (refreshQueued_)
            return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before refreshing, so a change announced during the refresh queues
                // another one and is not lost.
                refreshQueued_ = false;
                refresh();
            },
            Qt::QueuedConnection);
    });
    // Has to come after the pages and both rings exist, because refresh writes to them. It gives
    // the pill its first content without waiting for a change.
    refresh();
}

// The raw pointer is not cleared when AppState goes away; the token tells. Callers ask again each
// time and keep no result across queued calls.
AppState* ResultAnchorView::app() const
{
    return appAlive_ ? appState_ : nullptr;
}

void ResultAnchorView::refresh()
{
    const AppState* s = app();
    if (!s)
        return;
    const int seconds = s->suggestionDismissRemainingSeconds.get();
    // Both rings get the seconds even while hidden, so changing between the ring and the hover row
    // continues the same count.
    hoverRing_->setSeconds(seconds);
    plainRing_->setSeconds(seconds);
    // A running rewrite wins over hovering: the pill shows the busy page even with the pointer on
    // it, which leaves no menu or keep button to click.
    if (s->isApplyingSuggestion.get()) {
        content_ = Content::busy;
        busyLabel_->setText(ResultFloater::busyLabel(s->applyingStyle.get()));
    } else {
        content_ = hovering_ ? Content::hovering : Content::ring;
    }
    busyPage_->setVisible(content_ == Content::busy);
    hoverPage_->setVisible(content_ == Content::hovering);
    ringPage_->setVisible(content_ == Content::ring);
    // Sizing comes after the visibility changes and before the move, which centres the pill by its
    // new height.
    pill_->adjustSize();
    // 8 px from the left edge, centred on the text's end.
    pill_->move(int(ResultAnchorController::leadingPadding), (height() - pill_->height()) / 2);
    pill_->update();
}

void ResultAnchorView::setHovering(bool hovering)
{
    // Entering twice or leaving twice in a row is reported once.
    if (hovering == hovering_)
        return;
    // Stored before refresh, which picks the page from it. What AppState hears may differ: with
    // the corrections menu open, holdsCountdown returns true, so leaving the pill for the menu is
    // still reported as hovering.
    hovering_ = hovering;
    refresh();
    if (AppState* s = app())
        s->suggestionBarHoverChanged(hovering || (holdsCountdown && holdsCountdown()));
}

// ---- the menu ---------------------------------------------------------------------

namespace {

// The corrections menu: its style items answer their bare digit while it is open.
class AnchorMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Digits from the number pad carry the keypad modifier, so it is masked out; with any
        // other modifier held, the key goes to QMenu. Only this menu's own rows are searched, not
        // those of its submenus, and a disabled row does not answer.
        if (!(event->modifiers() & ~Qt::KeypadModifier)) {
            const QKeySequence pressed(event->key());
            for (QAction* action : actions()) {
                if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
                    // The menu is set to delete itself on closing, but Qt defers that to the event
                    // loop, so the action is still valid for trigger.
                    close();
                    action->trigger();
                    return;
                }
            }
        }
        QMenu::keyPressEvent(event);
    }
};

} // namespace

// ---- the controller -----------------------------------------------------------------

ResultAnchorController::ResultAnchorController(AppState& appState)
    : appState_(&appState), appAlive_(appState.lifetime())
{
    // Two separate windows: the anchor takes clicks, while the tint lies over the text and lets
    // them through. The view is a child of the anchor panel and is deleted with it.
    auto* anchor = new AnchorPanel(false);
    anchor->setObjectName(QStringLiteral("resultAnchor.panel"));
    anchor->resize(int(panelWidth), int(panelHeight));
    anchorPanel_ = anchor;
    tintPanel_ = new TintPanel;
    view_ = new ResultAnchorView(
        appState,
        [this, alive = lifetime_.token()] {
            if (alive)
                openMenu();
        },
        anchor);
    view_->setGeometry(0, 0, int(panelWidth), int(panelHeight));
    view_->holdsCountdown = [this] { return menu_ && menu_->isVisible(); };
}

ResultAnchorController::~ResultAnchorController()
{
    // Ended first, so callbacks that hold the token do nothing while the timers, the monitor and
    // the panels go away.
    lifetime_.end();
    trackTimer_.cancel();
    anchorFade_.cancel();
    tintHold_.cancel();
    tintFade_.cancel();
    keyMonitor_.cancel();
    delete menu_.data();
    delete anchorPanel_.data();
    delete tintPanel_.data();
}

AppState* ResultAnchorController::app() const
{
    return appAlive_ ? appState_ : nullptr;
}

// Returns true once the anchor is up, at the text or at the fallback spot. False means nothing was
// shown: AppState is gone, or there was neither a text position nor a fallback.
bool ResultAnchorController::show(std::function<std::optional<TextPlacement>()> locate,
                                  std::optional<QRectF> fallback)
{
    AppState* s = app();
    if (!s)
        return false;
    appName_ = s->frontmostBundleID();
    if (appName_.isEmpty())
        appName_ = QStringLiteral("unknown app");

    // Kept beyond this first call, because track asks it again on each tick.
    locate_ = std::move(locate);
    std::optional<TextPlacement> p = locate_ ? locate_() : std::nullopt;
    if (p) {
        atFallback_ = false;
        Log::write(kComponent, QStringLiteral("At the text in ") + appName_ + QStringLiteral(", ")
                                   + QString::number(p->lineRects.size()) + QStringLiteral(" line(s) by ")
                                   + TextGeometry::lastMethod);
    } else if (!fallback) {
        // Dropped so that track, which returns early without it, has nothing to follow.
        locate_ = {};
        Log::write(kComponent, QStringLiteral("No text position from ") + appName_ + QStringLiteral(" (")
                                   + TextGeometry::lastFailure + QStringLiteral("); showing the bar"));
        return false;
    } else {
        // For a bar at x 100, y 50 and 40 high the sliver is at x 100, y 61, 1 wide and 18 high.
        // It must not have zero width, since QRectF::intersects in place matches no empty
        // rectangle. Without line rectangles showTint does nothing, and track moves the anchor if
        // the text turns up later.
        atFallback_ = true;
        // A caret-like sliver at the bar's left edge.
        p = TextPlacement{{}, QRectF(fallback->x(), fallback->center().y() - 9, 1, 18)};
        Log::write(kComponent, QStringLiteral("No text position from ") + appName_ + QStringLiteral(" (")
                                   + TextGeometry::lastFailure + QStringLiteral("); at the bar's spot"));
    }
    place(*p);

    // The content is brought up to date and the opacity set to 0 before show, so neither an old
    // page nor a fully opaque pill flashes up ahead of the fade.
    view_->refresh();
    anchorPanel_->setWindowOpacity(0.0);
    anchorPanel_->show();
    anchorPanel_->raise();
    if (Screens* screens = Platform::current().screens)
        screens->showOnAllDesktops(anchorPanel_->winId());
    fade(anchorPanel_, anchorFade_, 0.0, 1.0, fadeInSeconds, {});

    showTint(*p);
    startTracking();
    startKeyMonitor();
    return true;
}

// Stops the timers before hiding the panels, so no fade or tracking tick works on an ended offer.
// It does not tell AppState anything; keys still queued are dropped by handleKey, which sees the
// monitor inactive. Calling it again is harmless, as each step copes with nothing being there.
void ResultAnchorController::hide()
{
    trackTimer_.cancel();
    trackTimer_ = {};
    keyMonitor_.cancel();
    keyMonitor_ = {};
    locate_ = {};
    placement_ = std::nullopt;
    anchorFade_.cancel();
    tintHold_.cancel();
    tintFade_.cancel();
    if (anchorPanel_)
        anchorPanel_->hide();
    if (tintPanel_)
        tintPanel_->hide();
    // A menu left open would offer rewrites of an offer that has ended.
    if (menu_)
        menu_->close();
}

// Expects a frame in the desktop coordinates used by Screens, which converts it. Without Screens
// the frame is taken as it stands, rounded outwards to whole pixels.
void ResultAnchorController::setGeometry(QWidget* panel, const QRectF& frame)
{
    if (!panel)
        return;
    if (Screens* screens = Platform::current().screens)
        panel->setGeometry(screens->toNative(frame));
    else
        panel->setGeometry(frame.toAlignedRect());
}

void ResultAnchorController::place(const TextPlacement& p)
{
    // Remembered so that track can tell whether the end of the text has moved.
    placement_ = p;
    QRectF area;
    if (Screens* screens = Platform::current().screens) {
        const QList<ScreenInfo> list = screens->screens();
        // The screen that holds the text's end decides the usable area. If none does, the first
        // screen is used, and with no screens the area stays empty.
        const auto hit = std::find_if(list.begin(), list.end(),
                                      [&](const ScreenInfo& screen) { return screen.frame.intersects(p.end); });
        if (hit != list.end())
            area = hit->visibleFrame;
        else if (!list.isEmpty())
            area = list.first().visibleFrame;
    }
    const QPointF origin = TextGeometry::anchorOrigin(p.end, QSizeF(panelWidth, panelHeight), area);
    // The view pads the pill 8 px on the left: the pill's left edge lands on the origin.
    setGeometry(anchorPanel_, QRectF(origin.x() - leadingPadding, origin.y(), panelWidth, panelHeight));
    if (anchorPanel_)
        anchorPanel_->update();
}

void ResultAnchorController::showTint(const TextPlacement& p)
{
    // Without line rectangles, as at the fallback spot, there is nothing to tint and the united
    // frame below would have no first element.
    if (p.lineRects.isEmpty() || !tintPanel_)
        return;
    QRectF united = p.lineRects.first();
    for (const QRectF& r : p.lineRects)
        united = united.united(r);
    // Lines at (100, 200) 300 x 18 and (100, 180) 120 x 18 unite to (100, 180) 300 x 38 and give
    // the frame (97, 178) 306 x 42. Each line is padded by 3 and 1 and made relative to it, so
    // they become (0, 21) 306 x 20 and (0, 1) 126 x 20.
    const QRectF u = united.adjusted(-3, -2, 3, 2);
    QList<QRectF> rects;
    for (const QRectF& r : p.lineRects)
        rects << r.adjusted(-3, -1, 3, 1).translated(-u.x(), -u.y());
    tintRects_ = rects;

    auto* tint = static_cast<TintPanel*>(tintPanel_.data());
    tint->rects = rects;
    tint->height = u.height();
    // A hold or fade left from an earlier tint would otherwise dim or hide this one too soon.
    tintHold_.cancel();
    tintFade_.cancel();
    setGeometry(tint, u);
    tint->setWindowOpacity(1.0);
    tint->show();
    tint->raise();
    tint->update();
    // The tint stays at full strength for tintHoldSeconds, then fades and is hidden. Both stages
    // have tokens of their own, so whoever removes the tint early must cancel both.
    tintHold_ = Clock::shared().after(tintHoldSeconds, this, [this, alive = lifetime_.token()] {
        if (!alive)
            return;
        fade(tintPanel_, tintFade_, 1.0, 0.0, tintFadeSeconds, [this] {
            if (tintPanel_)
                tintPanel_->hide();
        });
    });
}

void ResultAnchorController::fade(QWidget* panel, TimerToken& token, double from, double to, double seconds,
                                  std::function<void()> done)
{
    // One token carries one fade, so a new one replaces the old and the old one's done is not
    // called. The token must be a member that outlives the timer, as its address is kept; seconds
    // must be above zero.
    token.cancel();
    const double start = Clock::shared().uptime();
    QPointer<QWidget> target = panel;
    // The callback reaches the token through `this`: the timer is this controller's own.
    TimerToken* slot = &token;
    token = Clock::shared().every(frameStepSeconds, this, [target, from, to, start, seconds, slot, done = std::move(done)] {
        // Capped at 1, so the last tick sets exactly the final opacity. Going from 1 to 0, half of
        // the time gives 0.5.
        const double t = std::min((Clock::shared().uptime() - start) / seconds, 1.0);
        // The panel is held through a guarded pointer and may be deleted in the middle of a fade.
        if (target)
            target->setWindowOpacity(from + (to - from) * t);
        if (t >= 1.0) {
            slot->cancel();
            if (done)
                done();
        }
    });
}

void ResultAnchorController::startTracking()
{
    trackTimer_.cancel();
    // Timers run on the main thread already: each tick tracks directly.
    trackTimer_ = Clock::shared().every(trackSeconds, this, [this, alive = lifetime_.token()] {
        if (alive)
            track();
    });
}

// True for ownPasteSeconds after the stamp in systemEventsPasteAt, which must come from the same
// uptime clock. track and handleKey use it to tell the app's own paste from the user's actions.
bool ResultAnchorController::withinOwnPaste() const
{
    const AppState* s = app();
    return s && Clock::shared().uptime() - s->systemEventsPasteAt < ownPasteSeconds;
}

void ResultAnchorController::track()
{
    AppState* s = app();
    if (!s || !locate_)
        return;
    // The rewrite changes the text under the anchor.
    if (s->isApplyingSuggestion.get())
        return;
    // Asked afresh each tick. A found position may move the anchor; a missing one ends the offer
    // unless an exception below applies.
    const std::optional<TextPlacement> p = locate_();
    if (p) {
        // The text was not found when the anchor was shown but is now, so the anchor leaves the
        // bar's spot and the tint is shown for the first time.
        if (atFallback_) {
            atFallback_ = false;
            Log::write(kComponent, QStringLiteral("Text found in ") + appName_ + QStringLiteral(" after all, by ")
                                       + TextGeometry::lastMethod + QStringLiteral("; moved to it"));
            place(*p);
            showTint(*p);
        } else if (placement_ && p->end == placement_->end) {
            // The end stayed: line rectangles alone do not move the anchor.
        } else {
            // The tint marks the old lines, so it is removed at once and not shown again; only the
            // pill follows the text.
            tintHold_.cancel();
            tintFade_.cancel();
            if (tintPanel_)
                tintPanel_->hide();
            place(*p);
        }
        return;
    }
    // At the fallback spot the text was never found, so its absence says nothing new. Shortly
    // after the app's own paste it is tolerated as well, and the next ticks look again.
    if (atFallback_ || withinOwnPaste())
        return;
    Log::write(kComponent, QStringLiteral("Text no longer where it was in ") + appName_ + QStringLiteral("; dismissed"));
    s->dismissSuggestions();
}

void ResultAnchorController::startKeyMonitor()
{
    keyMonitor_.cancel();
    keyMonitor_ = {};
    // Without an input monitor the anchor still works, but typing in the other program does not
    // dismiss it.
    InputMonitor* monitor = Platform::current().inputMonitor;
    if (!monitor)
        return;
    // Key codes and modifiers only arrive here; nothing of them is logged.
    keyMonitor_ = monitor->watchKeyDowns([this, alive = lifetime_.token()](const GlobalKeyEvent& key) {
        // Events made by the app itself and bare modifier presses do not count as typing.
        if (!alive || key.madeByUs || key.modifierOnly)
            return;
        // Keys typed into our own open menu are not typing in the other program.
        if (menu_ && menu_->isVisible())
            return;
        // Handled from the event loop, so a hide that follows does not cancel the monitor from
        // inside its own callback.
        QMetaObject::invokeMethod(this, [this, key] { handleKey(key); }, Qt::QueuedConnection);
    });
}

void ResultAnchorController::handleKey(const GlobalKeyEvent& key)
{
    AppState* s = app();
    // A key queued before the anchor went away belongs to the offer that ended.
    if (!s || !keyMonitor_.isActive() || s->isApplyingSuggestion.get())
        return;
    // A paste chord counts as the app's own only within ownPasteSeconds of the recorded paste;
    // later the same keys dismiss the offer like any others.
    if (key.keyCode == keyCodeV && (key.modifierFlags & EventFlags::control) && withinOwnPaste()) {
        Log::write(kComponent, QStringLiteral("Own paste through System Events; kept"));
        return;
    }
    // Esc and other keys end the offer in the same way; only the log line differs.
    Log::write(kComponent, key.keyCode == keyCodeEscape ? QStringLiteral("Esc; kept as is")
                                                        : QStringLiteral("Typing went on; dismissed"));
    s->dismissSuggestions();
}

// Builds a new menu on each call, so it reflects the current modes and rewriting state. Returns
// null if AppState, the panel or the view is gone. The menu belongs to the anchor panel and
// deletes itself when closed.
QMenu* ResultAnchorController::buildMenu()
{
    AppState* s = app();
    if (!s || !anchorPanel_ || !view_)
        return nullptr;
    auto* menu = new AnchorMenu(anchorPanel_);
    menu->setObjectName(QStringLiteral("resultAnchor.correctionsMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const Lifetime::Token alive = appAlive_;
    // Shared by the three groups of rows: a style passes neither mode nor target, a translation
    // passes the language's name as target, and a template passes the mode's id as mode.
    auto apply = [this, alive](const QString& style, std::optional<QString> mode, std::optional<QString> target) {
        if (AppState* state = app(); state && alive)
            state->applySuggestion(style, mode, target);
    };

    const bool rewriting = s->isApplyingSuggestion.get();
    for (const AnchorStyle& row : anchorStyles) {
        QAction* action = menu->addAction(tr(row.title));
        action->setObjectName(QStringLiteral("resultAnchor.style.") + QLatin1String(row.style));
        action->setShortcut(QKeySequence(QLatin1String(row.key)));
        // Keeps Qt's own shortcut handling to the menu; AnchorMenu matches the bare key itself
        // while the menu is open.
        action->setShortcutContext(Qt::WidgetShortcut);
        // A disabled row is also skipped by AnchorMenu's key handling, so its digit cannot start a
        // second rewrite.
        action->setEnabled(!rewriting);
        const QString style = QLatin1String(row.style);
        connect(action, &QAction::triggered, this, [apply, style] { apply(style, std::nullopt, std::nullopt); });
    }
    menu->addSeparator();

    QMenu* translate = menu->addMenu(tr("Translate"));
    translate->setObjectName(QStringLiteral("resultAnchor.translateMenu"));
    for (const TranscriptionLanguage& language : transcriptionLanguages) {
        QAction* action = translate->addAction(language.name);
        const QString name = language.name;
        connect(action, &QAction::triggered, this,
                [apply, name] { apply(QStringLiteral("translate"), std::nullopt, name); });
    }

    const std::vector<ModeInfo> modes = s->templateModes();
    // The submenu appears only if the suggestion uses the cloud and there is at least one
    // template, so it never opens empty.
    if (s->suggestionUsesCloud.get() && !modes.empty()) {
        QMenu* templates = menu->addMenu(tr("Template"));
        templates->setObjectName(QStringLiteral("resultAnchor.templateMenu"));
        for (const ModeInfo& mode : modes) {
            QAction* action = templates->addAction(mode.name);
            const QString id = mode.id;
            connect(action, &QAction::triggered, this,
                    [apply, id] { apply(QStringLiteral("template"), id, std::nullopt); });
        }
    }
    menu->addSeparator();

    QAction* keep = menu->addAction(tr("Keep as is"));
    keep->setObjectName(QStringLiteral("resultAnchor.keepAsIs"));
    connect(keep, &QAction::triggered, this, [this] {
        if (AppState* state = app())
            state->dismissSuggestions();
    });
    return menu;
}

void ResultAnchorController::openMenu()
{
    // Closing the earlier menu first leaves menu_ free to stand for the new one.
    if (menu_)
        menu_->close();
    QMenu* menu = buildMenu();
    if (!menu)
        return;
    // Set before the menu pops up, because the hover report and the key monitor both look at menu_
    // to learn whether it is open.
    menu_ = menu;
    // Timers keep running while a menu is open here: the countdown pauses as it does while
    // the pill is hovered, so the offer does not lapse under the open menu.
    if (AppState* s = app())
        s->suggestionBarHoverChanged(true);
    // Hands the countdown back to the real hover state: it stays held if the pointer is on the
    // pill and goes on otherwise. An offer that has already ended is left alone, as when hide
    // closes the menu.
    connect(menu, &QMenu::aboutToHide, this, [this, alive = appAlive_] {
        if (AppState* s = app(); s && alive && s->showSuggestions.get())
            s->suggestionBarHoverChanged(view_->hovering());
    });
    // Just below the pill, at its left edge.
    const QPoint at(int(leadingPadding), view_->height() / 2 + 18);
    // The pill is 30 high and centred in the view, so its lower edge is 15 below the middle and an
    // offset of 18 leaves a gap of 3. popup returns at once, so timers and queued calls go on
    // while the menu is open.
    menu->popup(view_->mapToGlobal(at));
}

} // namespace talvenor
