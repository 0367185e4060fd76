/*
 * Small controls for the floaters: capsule, icon and pill buttons, a countdown ring, menu labels,
 * chips, text labels and a spinner. They take theme colours through FloaterLook, which tells light
 * from dark by the window's palette. Setters and hover events store state and ask for a repaint,
 * and the paint handlers draw from that state. What moves by itself (the countdown arc, the
 * elapsed time, the spinner) runs on Clock timers, and the drawn position comes from stored state
 * or the clock's time. Several controls also mirror their state into Qt properties, so a setter
 * has to change both together.
 */
#include "ui/floating/FloaterControls.h"

#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QEnterEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace talvenor {

namespace {

QColor themed(const QWidget* widget, Theme::Role role)
{
    return FloaterLook::color(widget, role);
}

// Plain text keeps Qt from reading markup in a caller's string. Mouse transparency lets hover and
// clicks pass through to the control that holds the label.
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

// ---- looks ------------------------------------------------------------------------------

QFont FloaterLook::font(qreal pixels, QFont::Weight weight, Design design)
{
    QFont font = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    // Qt takes whole pixels only, so a fractional size is rounded to the nearest: 10.5 becomes 11.
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(weight);
    if (design == Design::rounded)
        font.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    return font;
}

// Needs a non-null widget. One without a parent is its own window, so a control built on its own
// answers from its own palette until it is placed in a floater.
bool FloaterLook::isDark(const QWidget* widget)
{
    // The window's palette: a label whose text colour we set cannot tell light from dark.
    return Theme::isDark(widget->window()->palette());
}

QColor FloaterLook::color(const QWidget* widget, Theme::Role role)
{
    return Theme::color(role, isDark(widget));
}

// Sets three roles because labels, text views and buttons draw with different ones, and each call
// covers the active, inactive and disabled groups. Setting a palette sends PaletteChange to
// `widget`, so a widget that calls this on itself from changeEvent must guard against the echo.
void FloaterLook::setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void FloaterLook::name(QWidget* widget, const QString& objectName, const QString& accessibleName)
{
    widget->setObjectName(objectName);
    // An empty accessible name leaves the one already set in place, so callers can rename the
    // object alone.
    if (!accessibleName.isEmpty())
        widget->setAccessibleName(accessibleName);
}

// ---- presenters -------------------------------------------------------------------------

double CountdownDone::fraction(int remaining, int total)
{
    // Guards the division below. The clamp then keeps the result within 0 to 1: 3 of 5 gives 0.6,
    // 7 of 5 gives 1, and -1 of 5 gives 0.
    if (total < 1)
        return 0.0;
    return double(std::max(0, std::min(remaining, total))) / double(total);
}

QString CountdownDone::number(int remaining)
{
    return QString::number(std::max(0, remaining));
}

QString CountdownDone::help(int remaining, const std::optional<QString>& help)
{
    // A given help text wins even when it is empty; only an absent one falls back to the countdown
    // wording.
    if (help)
        return *help;
    if (remaining < 1)
        return QStringLiteral("Done (esc)");
    return QStringLiteral("%1s left. Click to dismiss (esc).").arg(remaining);
}

QString Elapsed::text(const std::optional<QDateTime>& start, const QDateTime& now)
{
    // Stays at zero when there is no start, the start is invalid, or it lies after `now`, so the
    // text never goes negative.
    qint64 seconds = 0;
    if (start && start->isValid()) {
        const qint64 ms = start->msecsTo(now);
        seconds = ms > 0 ? ms / 1000 : 0;
    }
    // Minutes are not folded into hours, and seconds are padded to two digits: 65 seconds reads
    // 1:05 and 3725 seconds reads 62:05.
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// ---- StripButton ---------------------------------------------------------------------------

StripButton::StripButton(bool filled, QWidget* parent) : QAbstractButton(parent), filled_(filled)
{
    setAttribute(Qt::WA_Hover);
    // A click must not move keyboard focus to the button.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    row_ = new QHBoxLayout(this);
    // The row is the button's whole content and the source of its size hints. Subclasses add their
    // symbols and labels to it and set their own margins.
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    setProperty("filled", filled);
}

void StripButton::setFilled(bool filled)
{
    filled_ = filled;
    setProperty("filled", filled);
    update();
}

// Gives 0 to 2: one layer for hover and one more while pressed. The enabled check matters because
// `hovering_` can stay true when the button is disabled under the pointer.
int StripButton::hoverLayers() const
{
    return int(hovering_ && isEnabled()) + int(isDown());
}

// Call once for each button, since every call adds another connection to `clicked`. The menu is
// filled on each click, before it pops up, so its entries are current and its size is known when
// it is placed at the button's lower left corner.
void StripButton::setPullDownMenu(QMenu* menu, std::function<void(QMenu*)> build)
{
    menu_ = menu;
    build_ = std::move(build);
    connect(this, &QAbstractButton::clicked, this, [this] {
        buildMenu();
        if (menu_)
            menu_->popup(mapToGlobal(QPoint(0, height())));
    });
}

// Fills the menu without showing it. Does nothing unless both a menu and a builder were given.
void StripButton::buildMenu()
{
    if (menu_ && build_)
        build_(menu_);
}

QSize StripButton::sizeHint() const
{
    // The total hint includes the row's margins, so a subclass that widens them grows the button
    // too.
    return row_->totalSizeHint();
}

QSize StripButton::minimumSizeHint() const
{
    return row_->totalMinimumSize();
}

void StripButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    // Half the shorter side gives fully round ends; a 32 by 32 button becomes a circle of radius
    // 16.
    const double radius = std::min(r.width(), r.height()) / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(r, radius, radius);
    if (filled_)
        painter.fillPath(capsule, themed(this, Theme::Role::surface));
    // The same colour is laid down once per layer, so a button both hovered and pressed gets it
    // twice.
    for (int i = 0; i < hoverLayers(); ++i)
        painter.fillPath(capsule, themed(this, Theme::Role::hover));
}

void StripButton::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void StripButton::leaveEvent(QEvent* event)
{
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void StripButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // The whole button, its contents included, fades when disabled.
        if (isEnabled()) {
            // Removing the effect also deletes it, so no pointer to it is kept.
            setGraphicsEffect(nullptr);
        } else {
            // The widget takes ownership of the effect and deletes any earlier one.
            auto* effect = new QGraphicsOpacityEffect(this);
            effect->setOpacity(0.45);
            setGraphicsEffect(effect);
        }
    }
    QAbstractButton::changeEvent(event);
}

// ---- StripIconButton -------------------------------------------------------------------------

StripIconButton::StripIconButton(const QString& systemName, double size, bool prominent, const QString& help,
                                 QWidget* parent)
    : StripButton(prominent, parent)
{
    setFixedSize(32, 32);
    symbol_ = new SymbolView(systemName, size, this);
    symbol_->setProperty("weight", QStringLiteral("semibold"));
    // Rounded up so that a fractional symbol size is not cut off: 11.5 gets a box of 12.
    symbol_->setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    row()->addWidget(symbol_, 0, Qt::AlignCenter);
    // The symbol view already has its name; this call adds the colour, tooltip, accessible name
    // and property, so construction and later changes take the same path.
    setSymbol(systemName, help);
}

// Changes the symbol and its help together, as `help` serves as both tooltip and accessible name.
// The colour is read from the theme anew at each call.
void StripIconButton::setSymbol(const QString& systemName, const QString& help)
{
    symbol_->setSymbol(systemName);
    symbol_->setColor(themed(this, Theme::Role::foreground));
    setProperty("symbol", systemName);
    setToolTip(help);
    setAccessibleName(help);
}

QString StripIconButton::symbol() const
{
    return symbol_->symbol();
}

// ---- FloaterPillButton --------------------------------------------------------------------

FloaterPillButton::FloaterPillButton(const QString& title, const QString& icon, Tone tone, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), tone_(tone)
{
    // The title lives in the base class's text, which sizeHint measures and paintEvent draws.
    setText(title);
    setAccessibleName(title);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    setProperty("symbol", icon);
    setProperty("tone", toneName(tone));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString FloaterPillButton::toneName(Tone tone)
{
    switch (tone) {
    case Tone::primary: return QStringLiteral("primary");
    case Tone::neutral: return QStringLiteral("neutral");
    case Tone::destructive: return QStringLiteral("destructive");
    }
    return {};
}

QColor FloaterPillButton::fillColor() const
{
    switch (tone_) {
    // Reads the active group by name, so the fill keeps its highlight colour when the window is
    // inactive, as a floater's window may be.
    case Tone::primary: return palette().color(QPalette::Active, QPalette::Highlight);
    case Tone::neutral: return themed(this, Theme::Role::surface);
    case Tone::destructive: {
        QColor red(Qt::red);
        red.setAlphaF(0.85f);
        return red;
    }
    }
    return {};
}

QColor FloaterPillButton::contentColor() const
{
    // White reads on the two strong fills; the neutral fill is a plain surface and takes the
    // accent colour instead.
    return tone_ == Tone::neutral ? themed(this, Theme::Role::accent) : QColor(Qt::white);
}

// Must agree with the positions in paintEvent: 10 of margin on each side, plus a 10 wide icon and
// a gap of 5 when there is one. A title 40 wide and 14 high with an icon asks for 75 by 24.
QSize FloaterPillButton::sizeHint() const
{
    const QFontMetricsF title(FloaterLook::font(11, QFont::DemiBold));
    double width = title.horizontalAdvance(text());
    if (!icon_.isEmpty())
        width += 10 + 5;
    // At least the icon's height, so the icon fits even beside a very small font.
    const double height = std::max(title.height(), 10.0);
    return QSize(int(std::ceil(width + 20)), int(std::ceil(height + 10)));
}

void FloaterPillButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(drawnOpacity());
    const QRectF r = QRectF(rect());
    QPainterPath capsule;
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    painter.fillPath(capsule, fillColor());
    const QColor ink = contentColor();
    // `x` is the left edge of the next item: the title starts at 10 without an icon and at 25 with
    // one.
    double x = 10;
    if (!icon_.isEmpty()) {
        Symbols::draw(painter, icon_, QRectF(x, (r.height() - 10) / 2, 10, 10), ink);
        x += 10 + 5;
    }
    painter.setFont(FloaterLook::font(11, QFont::DemiBold));
    painter.setPen(ink);
    painter.drawText(QRectF(x, 0, r.width() - x - 10 + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

void FloaterPillButton::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FloaterPillButton::leaveEvent(QEvent* event)
{
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- CountdownDoneButton --------------------------------------------------------------------

CountdownDoneButton::CountdownDoneButton(QWidget* parent) : QAbstractButton(parent)
{
    setFixedSize(32, 32);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("countdownDone"));
}

// Takes the new count and moves the arc towards it. The first count appears at once, a repeated
// one only refreshes the help text and repaints, and a changed one starts a sweep. A sweep already
// running goes on undisturbed when the same count comes again.
void CountdownDoneButton::setCountdown(int remaining, int total, const std::optional<QString>& help)
{
    // Has to be read before `remaining_` and `total_` change, because the shown fraction is
    // computed from them. It becomes the start of the sweep, so a change in the middle of a sweep
    // does not make the arc jump.
    const double before = displayedFraction();
    // A negative start time means that no countdown has been set yet.
    const bool first = sweepStart_ < 0;
    const bool changed = remaining != remaining_ || total != total_;
    remaining_ = remaining;
    total_ = total;
    const QString tip = CountdownDone::help(remaining, help);
    setToolTip(tip);
    setAccessibleName(tip);
    setProperty("fraction", fraction());
    setProperty("number", CountdownDone::number(remaining));
    if (first || !changed) {
        if (first) {
            sweepFrom_ = fraction();
            // A start one full sweep in the past marks the sweep as finished, so the arc stands at
            // its end without a timer.
            sweepStart_ = Clock::shared().uptime() - sweepSeconds;
        }
        update();
        return;
    }
    // A once-a-second countdown sweeps smoothly from where the arc stands. The arc's end moves
    // a few px in a sweep: a frame for each half pixel of it is as smooth as the screen shows,
    // and the last frame lands on the end.
    sweepFrom_ = before;
    sweepStart_ = Clock::shared().uptime();
    // Ends the timer of a sweep still under way; its step length was worked out for the old
    // distance.
    sweep_.cancel();
    // sweepFrames returns at least 1, so this never divides by zero.
    const double step = sweepSeconds / sweepFrames(before, fraction());
    sweep_ = Clock::shared().every(step, this, [this, step] {
        // A frame within half a step of the end shows the end (timers may run a little early).
        if (Clock::shared().uptime() - sweepStart_ >= sweepSeconds - step / 2) {
            // Moving the start back puts the elapsed share at 1, so the last repaint draws the
            // exact end although the timer fired a little early.
            sweepStart_ = Clock::shared().uptime() - sweepSeconds;
            sweep_.cancel();
        }
        update();
    });
    update();
}

// Turns the change in fraction into the distance the arc's end travels along the ring and allows
// one frame per half pixel: 3.2 px gives 7 frames. No change still gives 1, and the cap is 30
// frames per second of sweep. `sweepSeconds` must be at least a thirtieth of a second, or the
// bounds of the clamp would cross.
int CountdownDoneButton::sweepFrames(double from, double to)
{
    const double travel = std::abs(to - from) * 2 * M_PI * ringRadius;
    return std::clamp(int(std::ceil(travel / 0.5)), 1, int(sweepSeconds * 30));
}

double CountdownDoneButton::fraction() const
{
    return CountdownDone::fraction(remaining_, total_);
}

double CountdownDoneButton::displayedFraction() const
{
    if (sweepStart_ < 0)
        return fraction();
    // The share of the sweep that has passed, held within 0 to 1 so a late frame cannot overshoot.
    // Halfway from 0.5 to 0.4 the arc shows 0.45.
    const double t = std::clamp((Clock::shared().uptime() - sweepStart_) / sweepSeconds, 0.0, 1.0);
    return sweepFrom_ + (fraction() - sweepFrom_) * t;
}

QString CountdownDoneButton::centreText() const
{
    // Empty under the pointer, because paintEvent then draws a cross in place of the number.
    return hovering_ ? QString() : CountdownDone::number(remaining_);
}

void CountdownDoneButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred on (16, 16), the middle of the fixed 32 by 32 button.
    const QRectF ring = QRectF(16 - ringRadius, 16 - ringRadius, 2 * ringRadius, 2 * ringRadius);
    painter.setPen(QPen(themed(this, Theme::Role::rule), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(ring);
    const double shown = displayedFraction();
    if (shown > 0) {
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. So
        // 90 * 16 is the top and a negative span runs clockwise: a quarter left gives -1440.
        painter.setPen(QPen(themed(this, Theme::Role::muted), 2, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise.
        painter.drawArc(ring, 90 * 16, -int(std::lround(shown * 360 * 16)));
    }
    const QColor ink = themed(this, Theme::Role::foreground);
    if (hovering_) {
        Symbols::draw(painter, QStringLiteral("xmark"), QRectF(16 - 4.5, 16 - 4.5, 9, 9), ink);
        return;
    }
    painter.setPen(ink);
    painter.setFont(FloaterLook::font(10, QFont::DemiBold, FloaterLook::Design::rounded));
    painter.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, CountdownDone::number(remaining_));
}

void CountdownDoneButton::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    setProperty("symbol", centreSymbol());
    update();
    QAbstractButton::enterEvent(event);
}

void CountdownDoneButton::leaveEvent(QEvent* event)
{
    hovering_ = false;
    setProperty("symbol", centreSymbol());
    update();
    QAbstractButton::leaveEvent(event);
}

// Only the circle of radius 16 takes clicks, not the corners of the square. The point (5, 5) is
// inside, as 121 + 121 is under 256; (2, 2) is outside, as 196 + 196 is over it.
bool CountdownDoneButton::hitButton(const QPoint& pos) const
{
    const QPointF d = QPointF(pos) - QPointF(16, 16);
    return d.x() * d.x() + d.y() * d.y() <= 16.0 * 16.0;
}

// ---- PanelMenuLabel ------------------------------------------------------------------------------

PanelMenuLabel::PanelMenuLabel(const QString& title, const QString& systemName, QWidget* parent)
    : StripButton(false, parent)
{
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row()->setContentsMargins(12, 0, 12, 0);
    title_ = makeLabel(title, FloaterLook::font(12, QFont::Medium), this);
    title_->setObjectName(QStringLiteral("title"));
    row()->addWidget(title_);
    // The stretch takes all spare width, which keeps the title at the left and the icon and
    // chevron at the right.
    row()->addStretch(1);
    icon_ = new SymbolView(systemName, 12, this);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setFixedSize(12, 12);
    chevron_ = new SymbolView(QStringLiteral("chevron.down"), 7, this);
    chevron_->setFixedSize(7, 7);
    row()->addWidget(icon_);
    row()->addSpacing(3);
    row()->addWidget(chevron_);
    setProperty("symbol", systemName);
    setAccessibleName(title);
    // Comes after the title, icon and chevron are made, since it colours all three.
    applyColors();
}

void PanelMenuLabel::applyColors()
{
    FloaterLook::setTextColor(title_, themed(this, Theme::Role::foreground));
    icon_->setColor(themed(this, Theme::Role::muted));
    chevron_->setColor(themed(this, Theme::Role::muted));
}

void PanelMenuLabel::changeEvent(QEvent* event)
{
    // Recolouring changes the palette of the title label, not of this button, so it does not lead
    // back here.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    StripButton::changeEvent(event);
}

// ---- InfoChip ------------------------------------------------------------------------------------

InfoChip::InfoChip(const QString& icon, const QString& text, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("infoChip"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    icon_ = new SymbolView(icon, 10, this);
    icon_->setFixedSize(10, 10);
    text_ = makeLabel(text, FloaterLook::font(10, QFont::Medium), this);
    text_->setObjectName(QStringLiteral("infoChip.text"));
    row->addWidget(icon_);
    row->addWidget(text_);
    setProperty("symbol", icon);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Null means "colour now, no event to pass on". It has to come after the icon and the text are
    // created, as both are used there.
    changeEvent(nullptr);
}

void InfoChip::setText(const QString& text)
{
    text_->setText(text);
    // Tells a surrounding layout about the new size; adjustSize then resizes the chip itself,
    // which is what counts where no layout manages it.
    updateGeometry();
    adjustSize();
}

QString InfoChip::text() const
{
    return text_->text();
}

QSize InfoChip::sizeHint() const
{
    return layout()->totalSizeHint();
}

void InfoChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(shape, themed(this, Theme::Role::surface));
}

void InfoChip::changeEvent(QEvent* event)
{
    if (!event || event->type() == QEvent::PaletteChange) {
        const QColor ink = themed(this, Theme::Role::accent);
        icon_->setColor(ink);
        FloaterLook::setTextColor(text_, ink);
    }
    // The null from the constructor must not reach the base class, which expects a real event.
    if (event)
        QWidget::changeEvent(event);
}

// ---- OneLineLabel ------------------------------------------------------------------------------------

OneLineLabel::OneLineLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize OneLineLabel::minimumSizeHint() const
{
    // A minimum width of zero lets a layout squeeze the label below its text; the text is then
    // shortened when drawn instead of widening the strip.
    return QSize(0, QLabel::minimumSizeHint().height());
}

// Shortened afresh from the present width at each call, while text() keeps the whole string. A
// label that grows again shows its full text.
QString OneLineLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void OneLineLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    // Keeps the label's horizontal alignment but forces vertical centring; the top flag is cleared
    // because it would compete with the centre flag.
    painter.drawText(contentsRect(), int(alignment() | Qt::AlignVCenter) & ~Qt::AlignTop, shownText());
}

// ---- ElapsedLabel ----------------------------------------------------------------------------------

ElapsedLabel::ElapsedLabel(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("elapsed"));
    // Digits of equal width keep the time from shifting as it counts.
    setFont(FloaterLook::font(11, QFont::Medium, FloaterLook::Design::monospaced));
    setTextFormat(Qt::PlainText);
    changeEvent(nullptr);
    refresh();
}

void ElapsedLabel::setStart(const std::optional<QDateTime>& start)
{
    start_ = start;
    refresh();
}

void ElapsedLabel::refresh()
{
    setText(Elapsed::text(start_, Clock::shared().date()));
}

void ElapsedLabel::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    // The text may be out of date after a time hidden, so it is brought up to date at once rather
    // than at the first tick a second later.
    refresh();
    // Drops any earlier timer before starting the new one, so one tick runs at a time. It runs
    // only while the label is shown, as hideEvent cancels it.
    tick_.cancel();
    tick_ = Clock::shared().every(1.0, this, [this] { refresh(); });
}

void ElapsedLabel::hideEvent(QHideEvent* event)
{
    tick_.cancel();
    QLabel::hideEvent(event);
}

void ElapsedLabel::changeEvent(QEvent* event)
{
    if (!event || event->type() == QEvent::PaletteChange) {
        const QColor muted = themed(this, Theme::Role::muted);
        // Setting the colour changes this label's own palette and so sends PaletteChange back
        // here. The comparison ends that round once the colour is in place.
        if (palette().color(QPalette::WindowText) != muted)
            FloaterLook::setTextColor(this, muted);
    }
    if (event)
        QLabel::changeEvent(event);
}

// ---- CapsuleButton ----------------------------------------------------------------

CapsuleButton::CapsuleButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 3, 6, 3);
    row->setSpacing(3);
}

// The size comes from whatever the owner puts into the layout; the button itself paints only the
// background.
QSize CapsuleButton::sizeHint() const { return layout()->sizeHint(); }

void CapsuleButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = FloaterLook::color(this, Theme::Role::muted);
    // Scales the theme colour's own alpha instead of replacing it: an alpha of 0.5 becomes 0.09.
    fill.setAlphaF(fill.alphaF() * 0.18);
    const QRectF r = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- RingSpinner ------------------------------------------------------------------

RingSpinner::RingSpinner(int diameter, const QString& objectName, QWidget* parent) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
    setObjectName(objectName);
}

void RingSpinner::showEvent(QShowEvent*)
{
    // Twelve steps a second at 30 degrees each make one turn per second. The timer lives only
    // while the spinner is shown, and `step_` is kept, so it resumes at the angle where it
    // stopped.
    tick_ = Clock::shared().every(1.0 / 12.0, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void RingSpinner::hideEvent(QHideEvent*) { tick_.cancel(); }

void RingSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 2 keeps the 1.6 wide stroke and its round ends inside the widget, where they
    // would otherwise be clipped.
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(FloaterLook::color(this, Theme::Role::rule), 1.6));
    painter.drawEllipse(ring);
    painter.setPen(QPen(FloaterLook::color(this, Theme::Role::foreground), 1.6, Qt::SolidLine, Qt::RoundCap));
    // A growing negative start angle turns the arc clockwise: at step 3 it starts at -90 degrees,
    // the bottom of the ring. The arc is 100 degrees long at every step.
    painter.drawArc(ring, -step_ * 30 * 16, 100 * 16);
}

} // namespace talvenor
