#pragma once

// The small controls every floater is built from: the capsule text button of cards
// and pills, the strip button look, the round icon button of strips, the countdown
// dismiss ring, the label of a panel's pull-down menu, the info chip and the running
// elapsed time. Each is a plain view: it reads nothing of the controller and acts only
// through the action its user gives it. Sizes are in pixels equal to the design's
// points. Main thread.

#include "foundation/Clock.h"
#include "ui/floating/Theme.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QFont>
#include <QLabel>

#include <functional>
#include <optional>

class QHBoxLayout;
class QMenu;

namespace talvenor {

class SymbolView;

namespace FloaterLook {
// The system font at `pixels`, optionally monospaced digits or the rounded design.
enum class Design { standard, monospaced, rounded };
QFont font(qreal pixels, QFont::Weight weight = QFont::Normal, Design design = Design::standard);
// Light or dark, from the palette of the widget's window.
bool isDark(const QWidget* widget);
QColor color(const QWidget* widget, Theme::Role role);
// A label's text colour, kept on palette changes by the floaters' own refresh.
void setTextColor(QWidget* widget, const QColor& color);
// Sets the object name and the accessible name together.
void name(QWidget* widget, const QString& objectName, const QString& accessibleName = {});
} // namespace FloaterLook

// ---- presenters -------------------------------------------------------------------

namespace CountdownDone {
// Share of the ring drawn: remaining clamped to [0, total], over total (0 for total < 1).
double fraction(int remaining, int total);
// The number in the ring: max(0, remaining).
QString number(int remaining);
// The given help, else "Done (esc)" under 1 s, else "<n>s left. Click to dismiss (esc).".
QString help(int remaining, const std::optional<QString>& help);
} // namespace CountdownDone

namespace Elapsed {
// "%d:%02d" of the whole seconds from `start` to `now` (minutes not wrapped at the
// hour); "0:00" without a start or for a start in the future.
QString text(const std::optional<QDateTime>& start, const QDateTime& now);
} // namespace Elapsed

// ---- controls ---------------------------------------------------------------------

// The look shared by the strip buttons and the panel's buttons: a capsule filled with
// the surface colour when `filled`, the hover colour laid over it while the pointer is
// on an enabled button and again while it is pressed; drawn at 0.45 opacity when
// disabled. Its contents are child widgets in `row()`.
class StripButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit StripButton(bool filled, QWidget* parent = nullptr);

    bool filled() const { return filled_; }
    void setFilled(bool filled);
    bool hovering() const { return hovering_; }
    QHBoxLayout* row() const { return row_; }
    // The layers drawn now, for tests: whether the base is filled and how many hover
    // layers lie over it (0, 1 or 2), and the opacity of the whole button.
    int hoverLayers() const;
    double drawnOpacity() const { return isEnabled() ? 1.0 : 0.45; }

    // A pull-down menu: pressing the button rebuilds the menu with `build` and opens it
    // below the button.
    void setPullDownMenu(QMenu* menu, std::function<void(QMenu*)> build);
    QMenu* pullDownMenu() const { return menu_; }
    // Runs the menu's build step without opening it (what opening does first).
    void buildMenu();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool filled_;
    bool hovering_ = false;
    QHBoxLayout* row_;
    QMenu* menu_ = nullptr;
    std::function<void(QMenu*)> build_;
};

class StripIconButton : public StripButton {
    Q_OBJECT
public:
    StripIconButton(const QString& systemName, double size, bool prominent, const QString& help,
                    QWidget* parent = nullptr);
    void setSymbol(const QString& systemName, const QString& help);
    QString symbol() const;

private:
    SymbolView* symbol_;
};

class FloaterPillButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Tone { primary, neutral, destructive };
    FloaterPillButton(const QString& title, const QString& icon, Tone tone, QWidget* parent = nullptr);

    Tone tone() const { return tone_; }
    QString icon() const { return icon_; }
    bool hovering() const { return hovering_; }
    double drawnOpacity() const { return hovering_ ? 0.85 : 1.0; }
    QColor fillColor() const;
    QColor contentColor() const;
    static QString toneName(Tone tone);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString icon_;
    Tone tone_;
    bool hovering_ = false;
};

class CountdownDoneButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CountdownDoneButton(QWidget* parent = nullptr);

    // Redrawn by its user at every change of the seconds left; the arc sweeps to the new
    // share over 0.9 s.
    void setCountdown(int remaining, int total, const std::optional<QString>& help = std::nullopt);
    int remaining() const { return remaining_; }
    double fraction() const;
    // The arc as drawn at this moment of its sweep.
    double displayedFraction() const;
    bool hovering() const { return hovering_; }
    // "xmark" while hovered, else "" (the number shows).
    QString centreSymbol() const { return hovering_ ? QStringLiteral("xmark") : QString(); }
    QString centreText() const;

    QSize sizeHint() const override { return QSize(32, 32); }
    static constexpr double sweepSeconds = 0.9;
    static constexpr double ringRadius = 12;
    // Frames of a sweep between two fractions: one for each half pixel the arc's end moves,
    // at most 30 a second.
    static int sweepFrames(double from, double to);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    int remaining_ = 0;
    int total_ = 1;
    double sweepFrom_ = 1;
    double sweepStart_ = -1;
    bool hovering_ = false;
    TimerToken sweep_;
};

// The label of a pull-down menu row in a panel: title, a space, then the symbol and a
// small chevron in the muted colour; 32 high, as wide as offered, padded 12.
class PanelMenuLabel : public StripButton {
    Q_OBJECT
public:
    PanelMenuLabel(const QString& title, const QString& systemName, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    QLabel* title_;
    SymbolView* icon_;
    SymbolView* chevron_;
};

class InfoChip : public QWidget {
    Q_OBJECT
public:
    InfoChip(const QString& icon, const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    SymbolView* icon_;
    QLabel* text_;
};

// A text on one line, cut at its end with "…" when it does not fit.
class OneLineLabel : public QLabel {
    Q_OBJECT
public:
    explicit OneLineLabel(const QString& text = {}, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ElapsedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElapsedLabel(QWidget* parent = nullptr);
    void setStart(const std::optional<QDateTime>& start);
    std::optional<QDateTime> start() const { return start_; }
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::optional<QDateTime> start_;
    TimerToken tick_;
};

// A plain button holding a row of children on a capsule of the muted colour at 0.18.
class CapsuleButton : public QAbstractButton {
public:
    explicit CapsuleButton(QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A ring turning one step of twelve each twelfth of a second while shown.
class RingSpinner : public QWidget {
public:
    RingSpinner(int diameter, const QString& objectName, QWidget* parent);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    TimerToken tick_;
    int step_ = 0;
};

} // namespace talvenor
