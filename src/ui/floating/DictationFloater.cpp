/*
 * Builds the floating dictation window: a strip of fixed height at the bottom and, above it, an
 * optional transcript panel that fades in. The presenters turn AppState into plain texts and
 * flags, and the refresh() methods copy those into the widgets. ListeningFloater refreshes its
 * strip, then its panel, then decides whether the panel shows. Button clicks go to
 * FloaterOperations or flip the expanded flag in AppState. The size comes from floaterSize(),
 * whose sums must agree with the margins set in the DictationFloater constructor. BusyStrip and
 * NoticeStrip take their texts directly, and StripFloater hosts a strip without a panel.
 */
#include "ui/floating/DictationFloater.h"

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "recognition/ModelManager.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/FloaterRouter.h"
#include "ui/floating/LanguageMenu.h"
#include "ui/floating/MicrophoneMenu.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"
#include "ui/floating/WaveformView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace talvenor {

namespace {

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent)
{
    // Plain text is forced because QLabel otherwise guesses the format, and a text holding
    // something like "<b>" would be shown as markup.
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

SymbolView* symbol(const QString& name, int size, QWidget* parent)
{
    auto* view = new SymbolView(name, size, parent);
    view->setFixedSize(size, size);
    return view;
}

// Shared by the line count and the painting of the transcript. Both must break lines alike, or the
// measured height would not match what is drawn. Breaking anywhere is the fallback for a word
// wider than the line.
QTextOption wrapping()
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

QFont FloaterLook::panelLabelFont()
{
    return FloaterLook::font(11, QFont::DemiBold);
}

// ---- presenters ---------------------------------------------------------------------

ListeningStripModel ListeningStripModel::present(const AppState& s)
{
    ListeningStripModel m;
    // A stalled cloud wins over connecting when both flags are set. In the elapsed case the status
    // text and help stay empty, as the strip then shows the running time instead.
    if (s.cloudStalled.get()) {
        m.status = Status::cloudSlow;
        m.statusText = QStringLiteral("Cloud is slow");
        m.statusHelp = QStringLiteral("No text has come back for a few seconds. Keep talking: the audio is kept.");
    } else if (s.isConnecting.get()) {
        m.status = Status::starting;
        m.statusText = QStringLiteral("Starting");
    } else {
        m.status = Status::elapsed;
    }
    m.start = s.recordingStartTime.get();
    m.waveformRecording = s.isRecording.get();
    // The stop button follows the recording flag and not the status, so a slow cloud does not
    // disable it while recording goes on.
    m.stopEnabled = s.isRecording.get();
    const bool expanded = s.floaterExpanded.get();
    m.expandSymbol = expanded ? QStringLiteral("arrow.down.right.and.arrow.up.left")
                              : QStringLiteral("arrow.up.left.and.arrow.down.right");
    m.expandHelp = expanded ? QStringLiteral("Collapse transcript") : QStringLiteral("Expand transcript");
    m.languageBadge = LanguageMenuBadge::text(s);
    // The help follows the selected engine, whereas the transcript panel's source line follows the
    // engine in use, which is a separate flag.
    m.languageHelp = s.engineSelection.get() == EngineSelection::local
        ? QStringLiteral("Switch on-device language now, or download another model")
        : QStringLiteral("Spoken language for the next cloud recording");
    return m;
}

TranscriptPanelModel TranscriptPanelModel::present(const AppState& s)
{
    TranscriptPanelModel m;
    m.source = s.isUsingLocalEngine.get() ? QStringLiteral("On this computer") : QStringLiteral("Cloud");
    // Only an empty text counts as a placeholder; a text of spaces is shown as it is. The flag
    // travels with the text so that the panel can mute its colour.
    m.placeholder = s.liveTranscription.get().isEmpty();
    m.text = m.placeholder ? QStringLiteral("Start speaking when you're ready.") : s.liveTranscription.get();
    m.footer = s.inputMode.get() == InputMode::streaming ? QStringLiteral("Typed as you speak.")
                                                         : QStringLiteral("Text is inserted when you stop.");
    return m;
}

// Lays the text out without painting it and counts the lines. The result is at least 1, so an
// empty text still takes the height of one line.
int TranscriptText::lineCount(const QString& text, const QFont& font, double width)
{
    QTextLayout layout(text, font);
    layout.setTextOption(wrapping());
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next createLine(), since it decides where this line
        // ends and the next one begins.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

// Drops the oldest words until an ellipsis plus the rest fits in `maxLines`, so the newest speech
// stays visible. A text that already fits comes back unchanged, without an ellipsis.
QString TranscriptText::headTruncated(const QString& text, const QFont& font, double width, int maxLines)
{
    if (lineCount(text, font, width) <= maxLines)
        return text;
    const QChar ellipsis(0x2026);
    // The ellipsis is measured together with the text, because it can itself push a word onto
    // another line.
    auto fits = [&](qsizetype from) { return lineCount(ellipsis + text.mid(from), font, width) <= maxLines; };
    // Candidate cuts: the start of each word, oldest first.
    QList<qsizetype> starts;
    // Starts at 1 because it looks at the character before. The first word is no candidate: the
    // whole text is already known not to fit. "one two three four" gives 4, 8 and 14.
    for (qsizetype i = 1; i < text.size(); ++i)
        if (!text.at(i).isSpace() && text.at(i - 1).isSpace())
            starts << i;
    // The earliest word start that fits keeps the most of the newest words.
    qsizetype lo = 0, hi = starts.size();
    // Binary search, relying on a shorter tail never needing more lines. With starts 4, 8 and 14,
    // where the tail from 8 fits and the one from 4 does not: mid 1 fits, so hi = 1; mid 0 fails,
    // so lo = 1; the result is "…three four". If nothing fits, lo ends at starts.size().
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (fits(starts.at(mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo < starts.size())
        return ellipsis + text.mid(starts.at(lo));
    // One word longer than the whole panel: cut inside it.
    qsizetype from = starts.isEmpty() ? 0 : starts.last();
    // The same search over single characters, from the start of the last word or of the text. If
    // not even one character fits beside the ellipsis, `a` reaches text.size() and the ellipsis
    // stands alone.
    qsizetype a = from, b = text.size();
    while (a < b) {
        const qsizetype mid = (a + b) / 2;
        if (fits(mid))
            b = mid;
        else
            a = mid + 1;
    }
    return ellipsis + text.mid(a);
}

// ---- text of the transcript panel -------------------------------------------------------------

class WrappedText : public QWidget {
public:
    explicit WrappedText(QWidget* parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // Both calls are needed: the new text may need another height, which the layout must learn of,
    // and the same height still needs a repaint.
    void setText(const QString& text)
    {
        full_ = text;
        updateGeometry();
        update();
    }
    void setColor(const QColor& color)
    {
        color_ = color;
        update();
    }
    QString shown(int w) const
    {
        // Live text changes many times a second; lay it out once per text and width.
        w = std::max(w, 1);
        // The cache holds one entry, so asking for two widths in turn lays the text out again each
        // time. The requested width is raised to at least 1 above, which keeps -1 free to mean
        // "nothing cached".
        if (cache_.width != w || cache_.text != full_) {
            cache_.width = w;
            cache_.text = full_;
            cache_.shown = TranscriptText::headTruncated(full_, font(), w);
        }
        return cache_.shown;
    }
    QString shown() const { return shown(width()); }
    bool hasHeightForWidth() const override { return true; }
    // Measures the shortened text, not the full one, so the height stops growing once the oldest
    // words are being cut.
    int heightForWidth(int w) const override
    {
        const int lines = std::min(TranscriptText::lineCount(shown(w), font(), std::max(w, 1)), TranscriptText::maxLines);
        const QFontMetricsF metrics(font());
        // Spacing goes between lines only: three lines take three line heights and two gaps.
        // Rounding up keeps the last line from losing a fraction of a pixel.
        return int(std::ceil(lines * metrics.height() + (lines - 1) * TranscriptText::lineSpacing));
    }
    QSize sizeHint() const override { return QSize(308, heightForWidth(308)); }
    // The zero width lets a layout make the text narrower than the hint; the height is still that
    // for 308 pixels.
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(308)); }

protected:
    void changeEvent(QEvent* event) override
    {
        // The font is not part of the cache key, so a font change has to invalidate the entry by
        // hand. Without this the old cut would be kept for letters of another size.
        if (event->type() == QEvent::FontChange)
            cache_.width = -1;
        QWidget::changeEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(color_);
        // Uses the same font and wrapping as lineCount(), so the lines painted are the lines that
        // were measured.
        QTextLayout layout(shown(), font());
        layout.setTextOption(wrapping());
        layout.beginLayout();
        double y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width());
            // Lines are placed relative to the layout, which is why it can be drawn at the origin
            // below.
            line.setPosition(QPointF(0, y));
            y += line.height() + TranscriptText::lineSpacing;
        }
        layout.endLayout();
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    QString full_;
    QColor color_;
    mutable struct {
        int width = -1;
        QString text;
        QString shown;
    } cache_;
};

// ---- DictationFloater -----------------------------------------------------------------------------

namespace {
// The hairline between panel and strip, inset by 12 pixels on both sides. The colour is looked up
// on each paint, so no handling of palette changes is needed.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(12, 0, width() - 24, 1), FloaterLook::color(this, Theme::Role::rule));
    }
};
} // namespace

DictationFloater::DictationFloater(QWidget* parent) : FloaterView(parent)
{
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    panelBox_ = new QWidget(this);
    panelBox_->setObjectName(QStringLiteral("dictation.panel"));
    auto* panelLayout = new QVBoxLayout(panelBox_);
    // floaterSize() repeats these margins as numbers: 16 + 16 in the width, 15 and 12 in the
    // height. Change them together.
    panelLayout->setContentsMargins(16, 15, 16, 12);
    rule_ = new Rule(this);
    rule_->setObjectName(QStringLiteral("dictation.rule"));
    stripBox_ = new QWidget(this);
    stripBox_->setObjectName(QStringLiteral("dictation.strip"));
    stripBox_->setFixedHeight(stripHeight);
    auto* stripLayout = new QVBoxLayout(stripBox_);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(panelBox_);
    column->addWidget(rule_);
    column->addWidget(stripBox_);
    // Panel and rule start hidden; setShowsPanel() reveals them, and only once a panel has been
    // set.
    panelBox_->hide();
    rule_->hide();
}

// Replaces the panel and hands the new one to the box through its layout. The old one goes with
// deleteLater(), so it lives until control is back in the event loop. Null leaves the floater
// without a panel.
void DictationFloater::setPanel(QWidget* panel)
{
    if (panel_)
        panel_->deleteLater();
    panel_ = panel;
    if (panel)
        panelBox_->layout()->addWidget(panel);
}

void DictationFloater::setStrip(QWidget* strip)
{
    if (strip_)
        strip_->deleteLater();
    strip_ = strip;
    if (strip)
        stripBox_->layout()->addWidget(strip);
}

// Shows or hides the panel together with its rule. Only showing is animated; hiding takes effect
// at once.
void DictationFloater::setShowsPanel(bool shows, bool animated)
{
    // Without a panel the request counts as "hide", so setPanel() has to come first.
    shows = shows && panel_;
    // refresh() calls this over and over with the same flag. Returning here lets a running fade go
    // on instead of starting again.
    if (shows == showsPanel_)
        return;
    showsPanel_ = shows;
    // The timer goes before the effect, because its callback holds a bare pointer to the effect,
    // and setGraphicsEffect() deletes the one installed.
    fade_.cancel();
    panelBox_->setGraphicsEffect(nullptr);
    panelBox_->setVisible(shows);
    rule_->setVisible(shows);
    setProperty("showsPanel", shows);
    if (shows && animated) {
        // The panel fades in along the floater's spring.
        auto* effect = new QGraphicsOpacityEffect(panelBox_);
        effect->setOpacity(0.0);
        panelBox_->setGraphicsEffect(effect);
        const double start = Clock::shared().uptime();
        const double duration = FloaterRouter::springSettleSeconds();
        const QEasingCurve curve = FloaterRouter::springCurve();
        fade_ = Clock::shared().every(1.0 / 60.0, this, [this, effect, start, duration, curve] {
            // Progress comes from the clock and not from counting ticks, so late ticks do not
            // stretch the fade. With a settle time of 0.5 s, a tick 0.2 s after the start gives t
            // = 0.4.
            const double t = std::min((Clock::shared().uptime() - start) / duration, 1.0);
            // A spring curve can run past 1 before it settles, while an opacity has to stay
            // between 0 and 1.
            effect->setOpacity(std::clamp(curve.valueForProgress(t), 0.0, 1.0));
            if (t >= 1.0) {
                fade_.cancel();
                // Removing the effect ends the detour through an offscreen image. From here on
                // panelOpacity() finds no effect and answers 1.
                panelBox_->setGraphicsEffect(nullptr);
            }
        });
    }
    updateGeometry();
}

// 0 when hidden, the effect's current value during a fade, and 1 when shown with no effect
// installed.
double DictationFloater::panelOpacity() const
{
    if (!showsPanel_)
        return 0.0;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(panelBox_->graphicsEffect()))
        return effect->opacity();
    return 1.0;
}

// The height jumps to its final value as soon as showsPanel_ changes; the fade does not alter it.
// A panel 100 pixels high adds 15 + 100 + 12 + 1 = 128 to the strip, the last 1 being the rule.
QSize DictationFloater::floaterSize() const
{
    int height = stripHeight;
    if (showsPanel_ && panel_) {
        const int inner = width - 32;
        // The panel's height depends on how its text wraps, so it is asked for the height at the
        // inner width. The size hint serves only panels whose height does not depend on width.
        const int panelHeight = panel_->hasHeightForWidth() ? panel_->heightForWidth(inner) : panel_->sizeHint().height();
        height += 15 + panelHeight + 12 + 1;
    }
    return QSize(width, height);
}

// ---- BusyStrip -------------------------------------------------------------------------------------

BusyStrip::BusyStrip(const QString& label, const QString& detail, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("busyStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(10);
    row->addWidget(new RingSpinner(14, QStringLiteral("busy.spinner"), this));
    label_ = new OneLineLabel(label, this);
    label_->setObjectName(QStringLiteral("busyStrip.label"));
    label_->setFont(FloaterLook::font(12, QFont::Medium));
    detail_ = textLabel(detail, FloaterLook::font(11), this);
    detail_->setObjectName(QStringLiteral("busyStrip.detail"));
    // The label takes the spare width, so the detail keeps to the right edge.
    row->addWidget(label_, 1);
    row->addSpacing(8);
    row->addWidget(detail_);
    applyColors();
}

void BusyStrip::setTexts(const QString& label, const QString& detail)
{
    label_->setText(label);
    detail_->setText(detail);
}

QString BusyStrip::label() const
{
    return label_->text();
}

QString BusyStrip::detail() const
{
    return detail_->text();
}

// The labels carry colours of their own, which do not follow the palette, so they are set again on
// every palette change.
void BusyStrip::applyColors()
{
    FloaterLook::setTextColor(label_, FloaterLook::color(this, Theme::Role::foreground));
    FloaterLook::setTextColor(detail_, FloaterLook::color(this, Theme::Role::muted));
}

void BusyStrip::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

// ---- NoticeStrip ---------------------------------------------------------------------------------

NoticeStrip::NoticeStrip(const QString& text, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("noticeStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(10);
    row->addSpacing(7); // the dot, painted
    text_ = new OneLineLabel(text, this);
    text_->setObjectName(QStringLiteral("noticeStrip.text"));
    text_->setFont(FloaterLook::font(12, QFont::Medium));
    row->addWidget(text_, 1);
    FloaterLook::setTextColor(text_, FloaterLook::color(this, Theme::Role::foreground));
}

void NoticeStrip::setText(const QString& text)
{
    text_->setText(text);
}

QString NoticeStrip::text() const
{
    return text_->text();
}

void NoticeStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(FloaterLook::color(this, Theme::Role::warning));
    // The dot starts at the left margin of 16 and fills the 7 pixels kept free in the row. It is
    // centred vertically: in a strip 40 high it runs from y = 16.5 to 23.5.
    painter.drawEllipse(QRectF(16, height() / 2.0 - 3.5, 7, 7));
}

void NoticeStrip::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        FloaterLook::setTextColor(text_, FloaterLook::color(this, Theme::Role::foreground));
    QWidget::changeEvent(event);
}

// ---- ListeningStrip --------------------------------------------------------------------------------

ListeningStrip::ListeningStrip(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("listeningStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 6, 0);
    row->setSpacing(4);

    auto* level = new QHBoxLayout;
    level->setContentsMargins(14, 0, 0, 0);
    level->setSpacing(9);
    waveform_ = new WaveformView(appState.levelMeter, appState.isRecording.get(), 5, 16, 4, this);
    waveform_->setFixedHeight(16);
    level->addWidget(waveform_);
    status_ = textLabel(QString(), FloaterLook::font(11, QFont::DemiBold), this);
    status_->setObjectName(QStringLiteral("listeningStrip.status"));
    elapsed_ = new ElapsedLabel(this);
    level->addWidget(status_);
    level->addWidget(elapsed_);
    row->addLayout(level);
    row->addStretch(1);
    row->addSpacing(6);

    auto* divider = new QWidget(this);
    divider->setFixedSize(1, 15);
    divider->setAutoFillBackground(false);
    // refresh() finds the divider by this name to give it its colour and turn on its background.
    // Under another name it would stay invisible.
    divider->setObjectName(QStringLiteral("listeningStrip.divider"));
    row->addSpacing(3);
    row->addWidget(divider);
    row->addSpacing(3);

    microphone_ = new StripButton(false, this);
    FloaterLook::name(microphone_, QStringLiteral("listeningStrip.microphone"), QStringLiteral("Microphone"));
    microphone_->setFixedSize(40, 32);
    microphone_->row()->setSpacing(3);
    microphone_->row()->addStretch(1);
    micSymbol_ = symbol(QStringLiteral("mic"), 13, microphone_);
    microphone_->row()->addWidget(micSymbol_);
    chevrons_ << symbol(QStringLiteral("chevron.down"), 7, microphone_);
    microphone_->row()->addWidget(chevrons_.last());
    microphone_->row()->addStretch(1);
    microphone_->setProperty("symbol", QStringLiteral("mic"));
    microphone_->setToolTip(QStringLiteral("Microphone. Switches at once, also while recording."));
    auto* microphoneMenu = new QMenu(this);
    microphoneMenu->setObjectName(QStringLiteral("listeningStrip.microphoneMenu"));
    // The entries are built inside the callback, from the microphones known at that moment, and
    // not once in this constructor.
    microphone_->setPullDownMenu(microphoneMenu, [](QMenu* menu) {
        MicrophoneMenuContent::populate(menu, AudioInputSelection::shared(), true);
    });
    row->addWidget(microphone_);

    language_ = new StripButton(false, this);
    FloaterLook::name(language_, QStringLiteral("listeningStrip.language"), QStringLiteral("Spoken language"));
    language_->setFixedHeight(32);
    language_->row()->setContentsMargins(8, 0, 8, 0);
    language_->row()->setSpacing(3);
    languageBadge_ = textLabel(QString(), FloaterLook::font(11, QFont::DemiBold), language_);
    languageBadge_->setObjectName(QStringLiteral("listeningStrip.languageBadge"));
    // The badge lies on top of the button; letting the mouse through makes a click on the letters
    // reach the button.
    languageBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    language_->row()->addWidget(languageBadge_);
    chevrons_ << symbol(QStringLiteral("chevron.down"), 7, language_);
    language_->row()->addWidget(chevrons_.last());
    auto* languageMenu = new QMenu(this);
    languageMenu->setObjectName(QStringLiteral("listeningStrip.languageMenu"));
    language_->setPullDownMenu(languageMenu, [this](QMenu* menu) {
        // Items are computed on each call from the current state and models. A choice goes out
        // through the operations, with an optional code that may be empty.
        LanguageMenuContent::populate(menu, LanguageMenuContent::items(appState_, ModelManager::shared()),
                                      [this](const std::optional<QString>& code) { operations_.selectLanguage(code); });
    });
    row->addWidget(language_);

    stop_ = new StripIconButton(QStringLiteral("stop.fill"), 10, true, QStringLiteral("Stop dictation"), this);
    stop_->setObjectName(QStringLiteral("listeningStrip.stop"));
    connect(stop_, &QAbstractButton::clicked, this, [this] { operations_.stopRecording(); });
    row->addWidget(stop_);

    expand_ = new StripIconButton(QStringLiteral("arrow.up.left.and.arrow.down.right"), 11, false,
                                  QStringLiteral("Expand transcript"), this);
    expand_->setObjectName(QStringLiteral("listeningStrip.expand"));
    // The click only flips the flag. The panel opens or closes in ListeningFloater::refresh(),
    // which reads it.
    connect(expand_, &QAbstractButton::clicked, this,
            [this] { appState_.floaterExpanded = !appState_.floaterExpanded.get(); });
    row->addWidget(expand_);
    // Has to come last, as it touches every child made above. It also fills the labels that were
    // created empty.
    refresh();
}

void ListeningStrip::refresh()
{
    const ListeningStripModel m = ListeningStripModel::present(appState_);
    const bool dark = FloaterLook::isDark(this);
    waveform_->setRecording(m.waveformRecording);
    // Status and elapsed time share one place in the row, and exactly one of them is visible.
    status_->setVisible(m.status != ListeningStripModel::Status::elapsed);
    elapsed_->setVisible(m.status == ListeningStripModel::Status::elapsed);
    status_->setText(m.statusText);
    status_->setToolTip(m.statusHelp);
    status_->setProperty("status", int(m.status));
    // Only the slow cloud gets the warning colour and heavier type. The other branch also sets the
    // font, so that the heavier one does not linger once the cloud recovers.
    if (m.status == ListeningStripModel::Status::cloudSlow) {
        status_->setFont(FloaterLook::font(11, QFont::DemiBold));
        FloaterLook::setTextColor(status_, Theme::color(Theme::Role::warning, dark));
    } else {
        status_->setFont(FloaterLook::font(11, QFont::Medium));
        FloaterLook::setTextColor(status_, Theme::color(Theme::Role::muted, dark));
    }
    elapsed_->setStart(m.start);
    languageBadge_->setText(m.languageBadge);
    FloaterLook::setTextColor(languageBadge_, Theme::color(Theme::Role::foreground, dark));
    language_->setToolTip(m.languageHelp);
    stop_->setEnabled(m.stopEnabled);
    stop_->setSymbol(QStringLiteral("stop.fill"), QStringLiteral("Stop dictation"));
    expand_->setSymbol(m.expandSymbol, m.expandHelp);
    micSymbol_->setColor(Theme::color(Theme::Role::foreground, dark));
    for (SymbolView* chevron : chevrons_)
        chevron->setColor(Theme::color(Theme::Role::foreground, dark));
    if (auto* divider = findChild<QWidget*>(QStringLiteral("listeningStrip.divider"))) {
        QPalette palette = divider->palette();
        palette.setColor(QPalette::Window, Theme::color(Theme::Role::rule, dark));
        divider->setPalette(palette);
        divider->setAutoFillBackground(true);
    }
}

void ListeningStrip::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    QWidget::changeEvent(event);
}

// ---- TranscriptPanel -------------------------------------------------------------------------------

TranscriptPanel::TranscriptPanel(AppState& appState, QWidget* parent) : QWidget(parent), appState_(appState)
{
    setObjectName(QStringLiteral("transcriptPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    title_ = textLabel(QStringLiteral("Live transcript"), FloaterLook::panelLabelFont(), this);
    source_ = textLabel(QString(), FloaterLook::font(11), this);
    source_->setObjectName(QStringLiteral("transcriptPanel.source"));
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(source_);
    column->addLayout(header);
    text_ = new WrappedText(this);
    text_->setObjectName(QStringLiteral("transcriptPanel.text"));
    text_->setFont(FloaterLook::font(13));
    // The text is the part of the column whose height depends on width; header and footer are
    // single labels.
    column->addWidget(text_);
    auto* footer = new QHBoxLayout;
    footer_ = textLabel(QString(), FloaterLook::font(11), this);
    footer_->setObjectName(QStringLiteral("transcriptPanel.footer"));
    footer->addWidget(footer_);
    footer->addStretch(1);
    column->addLayout(footer);
    refresh();
}

void TranscriptPanel::refresh()
{
    const TranscriptPanelModel m = TranscriptPanelModel::present(appState_);
    source_->setText(m.source);
    footer_->setText(m.footer);
    // Remembered because a palette change calls applyColors() alone, without building the model
    // again. It must be set before the applyColors() below.
    placeholder_ = m.placeholder;
    text_->setText(m.text);
    text_->setProperty("placeholder", m.placeholder);
    updateGeometry();
    applyColors();
}

QString TranscriptPanel::shownText() const
{
    // While the text has no width yet, the floater's width less its two side margins of 16 stands
    // in, so the answer matches what will be laid out.
    return text_->shown(text_->width() > 0 ? text_->width() : DictationFloater::width - 32);
}

void TranscriptPanel::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    FloaterLook::setTextColor(title_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(source_, Theme::color(Theme::Role::muted, dark));
    FloaterLook::setTextColor(footer_, Theme::color(Theme::Role::muted, dark));
    // The placeholder is muted so that the hint is not taken for recognised speech.
    text_->setColor(Theme::color(placeholder_ ? Theme::Role::muted : Theme::Role::foreground, dark));
}

void TranscriptPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

// ---- ListeningFloater --------------------------------------------------------------------------------

ListeningFloater::ListeningFloater(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : DictationFloater(parent), appState_(appState)
{
    setObjectName(QStringLiteral("floater.listening"));
    transcript_ = new TranscriptPanel(appState, this);
    listening_ = new ListeningStrip(appState, operations, this);
    setPanel(transcript_);
    setStrip(listening_);
    // Comes after setPanel(), since without a panel the request would be turned into "hide". A
    // floater created in the expanded state shows its panel at once, without a fade.
    setShowsPanel(appState.floaterExpanded.get(), false);
}

// The texts are renewed before the visibility, so a panel that is just opening already holds the
// current transcript.
void ListeningFloater::refresh(bool animated)
{
    listening_->refresh();
    transcript_->refresh();
    setShowsPanel(appState_.floaterExpanded.get(), animated);
}

// ---- StripFloater --------------------------------------------------------------------------------------

StripFloater::StripFloater(QWidget* strip, std::function<void(QWidget*)> texts, QWidget* parent)
    : DictationFloater(parent), texts_(std::move(texts))
{
    setStrip(strip);
    // Runs the callback during construction, so it must be able to work on the strip as passed in.
    // In a constructor the call reaches this class's refresh() and no override of a derived class.
    refresh(false);
}

// Ignores the animation flag, as there is no panel to fade. An empty callback leaves the strip's
// texts as they were. The callback receives a plain QWidget and has to know the strip's real type
// itself.
void StripFloater::refresh(bool)
{
    if (texts_ && strip())
        texts_(strip());
}

} // namespace talvenor
