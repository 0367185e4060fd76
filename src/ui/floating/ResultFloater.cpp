/*
 * Draws the floating result view: a strip with title, Improve, More and Done, a busy strip that
 * takes its place during a rewrite, and a corrections panel. State flows one way: the `present`
 * functions turn AppState into plain value models, and the `refresh` methods copy those onto the
 * widgets. Clicks go the other way, into FloaterOperations or the shared `floaterExpanded` flag,
 * without touching the widgets, so the picture changes at the next `refresh`. The outer `refresh`
 * also runs those of the strip and the panel; both children build their own model from the same
 * AppState.
 */
#include "ui/floating/ResultFloater.h"

#include "app/AppState.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace talvenor {

namespace {

// Mouse events pass through the label, so a click on the text inside a button lands on the button
// itself. Plain text format stops Qt from reading markup into the string.
QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// The fixed square keeps a layout from stretching the symbol beyond its drawn size.
SymbolView* symbol(const QString& name, int size, QWidget* parent)
{
    auto* view = new SymbolView(name, size, parent);
    view->setFixedSize(size, size);
    return view;
}

} // namespace

// ---- presenters ---------------------------------------------------------------------------

QString ResultFloater::busyLabel(const std::optional<QString>& style)
{
    // An empty optional compares unequal to every string, so no style at all falls through to the
    // general label, as do styles without wording of their own, such as "shorten" or "formal".
    if (style == QStringLiteral("cleanup"))
        return QStringLiteral("Cleaning up…");
    if (style == QStringLiteral("improve"))
        return QStringLiteral("Improving…");
    if (style == QStringLiteral("translate"))
        return QStringLiteral("Translating…");
    if (style == QStringLiteral("template"))
        return QStringLiteral("Applying template…");
    return QStringLiteral("Updating…");
}

// Built once on the first call and alive until the program ends, so references to entries stay
// valid. The order matters: CorrectionsPanel picks its buttons by index. "improve" is absent
// because the strip has its own button for it, which is why the keys begin at 2.
const std::array<CorrectionStyle, 4>& ResultFloater::styles()
{
    static const std::array<CorrectionStyle, 4> table{{
        {QStringLiteral("shorten"), QStringLiteral("Shorter"), QStringLiteral("2")},
        {QStringLiteral("formal"), QStringLiteral("Formal"), QStringLiteral("3")},
        {QStringLiteral("friendly"), QStringLiteral("Friendly"), QStringLiteral("4")},
        {QStringLiteral("cleanup"), QStringLiteral("Clean"), QStringLiteral("5")},
    }};
    return table;
}

// Expansion decides nearly everything here: Improve swaps its pencil for the digit 1 and names the
// key in its tooltip, while More is filled and its chevron turns up. The remaining seconds are
// passed on as they are, without clamping.
ResultStripModel ResultStripModel::present(const AppState& s)
{
    ResultStripModel m;
    const bool expanded = s.floaterExpanded.get();
    m.title = s.resultTitle.get();
    m.improveShowsKey = expanded;
    m.improveHelp = expanded ? QStringLiteral("Improve wording (1 while this panel has focus)")
                             : QStringLiteral("Improve wording");
    m.moreSymbol = expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
    m.moreFilled = expanded;
    m.moreHelp = expanded ? QStringLiteral("Collapse correction tools") : QStringLiteral("More correction tools");
    m.remaining = s.suggestionDismissRemainingSeconds.get();
    return m;
}

ResultFloaterModel ResultFloaterModel::present(const AppState& s)
{
    // Being busy outranks being expanded: with both flags true, `showsPanel` is false.
    // `floaterExpanded` itself is left alone, so the panel comes back after the rewrite if the
    // flag is still set.
    ResultFloaterModel m;
    m.busy = s.isApplyingSuggestion.get();
    // The panel never shows while a rewrite runs.
    m.showsPanel = s.floaterExpanded.get() && !m.busy;
    m.busyLabel = ResultFloater::busyLabel(s.applyingStyle.get());
    m.busyDetail = QStringLiteral("Keep writing");
    return m;
}

// Builds the entries of both menus. A language named German would give the title "German", the
// style "translate", no mode id and the target "German"; a template carries its mode id and no
// target instead.
CorrectionsPanelModel CorrectionsPanelModel::present(const AppState& s)
{
    CorrectionsPanelModel m;
    // The target is the language's name, not its code.
    for (const TranscriptionLanguage& language : transcriptionLanguages)
        m.translate << MenuItem{language.name, QStringLiteral("translate"), std::nullopt, language.name};
    const std::vector<ModeInfo> modes = s.templateModes();
    // Both conditions are needed: cloud suggestions in use and at least one template. Otherwise
    // `templates` stays empty, so a menu filled from this model has no entries either.
    m.showsTemplate = s.suggestionUsesCloud.get() && !modes.empty();
    if (m.showsTemplate) {
        for (const ModeInfo& mode : modes)
            m.templates << MenuItem{mode.name, QStringLiteral("template"), mode.id, std::nullopt};
    }
    return m;
}

// ---- ResultFloater --------------------------------------------------------------------------

ResultFloater::ResultFloater(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : DictationFloater(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.result"));
    setAttribute(Qt::WA_Hover);
    // The panel and both strips have to exist before the closing `refresh(false)`, which writes to
    // all three. That first pass sets the starting state without animation.
    corrections_ = new CorrectionsPanel(appState, operations, this);
    setPanel(corrections_);
    // Both strips sit in one container that fills the strip slot. A hidden widget takes no room in
    // the layout, so the visible one gets the whole space.
    auto* strips = new QWidget(this);
    auto* stack = new QVBoxLayout(strips);
    stack->setContentsMargins(0, 0, 0, 0);
    resultStrip_ = new ResultStrip(appState, operations, strips);
    // The empty texts are only placeholders; `refresh` sets the real ones.
    busy_ = new BusyStrip(QString(), QString(), strips);
    stack->addWidget(resultStrip_);
    stack->addWidget(busy_);
    setStrip(strips);
    refresh(false);
}

// One model decides both which strip is visible and whether the panel shows, so the two can't
// disagree. The result strip is refreshed even while hidden, so it is current when it returns.
// `animated` affects only the panel.
void ResultFloater::refresh(bool animated)
{
    const ResultFloaterModel m = ResultFloaterModel::present(appState_);
    resultStrip_->setVisible(!m.busy);
    busy_->setVisible(m.busy);
    busy_->setTexts(m.busyLabel, m.busyDetail);
    resultStrip_->refresh();
    corrections_->refresh();
    setShowsPanel(m.showsPanel, animated);
}

// Qt sends no leave event to a parent when the pointer moves onto its child, so passing over the
// buttons still counts as hovering the floater.
void ResultFloater::enterEvent(QEnterEvent* event)
{
    operations_.suggestionBarHoverChanged(true);
    DictationFloater::enterEvent(event);
}

void ResultFloater::leaveEvent(QEvent* event)
{
    operations_.suggestionBarHoverChanged(false);
    DictationFloater::leaveEvent(event);
}

// ---- ResultStrip ------------------------------------------------------------------------------

ResultStrip::ResultStrip(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("resultStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 6, 0);
    row->setSpacing(4);

    auto* title = new QHBoxLayout;
    title->setContentsMargins(14, 0, 0, 0);
    title->setSpacing(7);
    check_ = symbol(QStringLiteral("checkmark"), 12, this);
    check_->setObjectName(QStringLiteral("resultStrip.check"));
    title_ = new OneLineLabel(QString(), this);
    title_->setObjectName(QStringLiteral("resultStrip.title"));
    title_->setFont(FloaterLook::font(12, QFont::Medium));
    // The title takes all spare width through its stretch of 1, while the buttons to its right
    // have none and keep their own width.
    title->addWidget(check_);
    title->addWidget(title_, 1);
    row->addLayout(title, 1);
    row->addSpacing(6);

    improve_ = new StripButton(true, this);
    FloaterLook::name(improve_, QStringLiteral("resultStrip.improve"), QStringLiteral("Improve"));
    improve_->setFixedHeight(30);
    improve_->row()->setContentsMargins(11, 0, 11, 0);
    improve_->row()->setSpacing(5);
    // The digit and the pencil are both in the row for good; `refresh` shows exactly one of them.
    improveKey_ = textLabel(QStringLiteral("1"), FloaterLook::font(10, QFont::Medium), improve_);
    improveKey_->setObjectName(QStringLiteral("resultStrip.improve.key"));
    pencil_ = symbol(QStringLiteral("pencil"), 12, improve_);
    pencil_->setObjectName(QStringLiteral("resultStrip.improve.pencil"));
    improveText_ = textLabel(QStringLiteral("Improve"), FloaterLook::font(12, QFont::Medium), improve_);
    improve_->row()->addWidget(improveKey_);
    improve_->row()->addWidget(pencil_);
    improve_->row()->addWidget(improveText_);
    // The two empty arguments are the mode id and the target language, which only templates and
    // translations carry.
    connect(improve_, &QAbstractButton::clicked, this,
            [this] { operations_.applySuggestion(QStringLiteral("improve"), std::nullopt, std::nullopt); });
    row->addWidget(improve_);

    more_ = new StripButton(false, this);
    FloaterLook::name(more_, QStringLiteral("resultStrip.more"), QStringLiteral("More"));
    more_->setFixedHeight(30);
    more_->row()->setContentsMargins(10, 0, 10, 0);
    more_->row()->setSpacing(4);
    moreText_ = textLabel(QStringLiteral("More"), FloaterLook::font(12, QFont::Medium), more_);
    chevron_ = symbol(QStringLiteral("chevron.down"), 8, more_);
    more_->row()->addWidget(moreText_);
    more_->row()->addWidget(chevron_);
    // Flips the shared flag only. The chevron, the fill and the panel follow when the views are
    // refreshed.
    connect(more_, &QAbstractButton::clicked, this,
            [this] { appState_.floaterExpanded = !appState_.floaterExpanded.get(); });
    row->addWidget(more_);

    done_ = new CountdownDoneButton(this);
    done_->setObjectName(QStringLiteral("resultStrip.done"));
    connect(done_, &QAbstractButton::clicked, this, [this] { operations_.dismissSuggestions(); });
    row->addWidget(done_);
    refresh();
}

void ResultStrip::refresh()
{
    const ResultStripModel m = ResultStripModel::present(appState_);
    const bool dark = FloaterLook::isDark(this);
    const QColor foreground = Theme::color(Theme::Role::foreground, dark);
    title_->setText(m.title);
    FloaterLook::setTextColor(title_, foreground);
    check_->setColor(foreground);
    improveKey_->setVisible(m.improveShowsKey);
    pencil_->setVisible(!m.improveShowsKey);
    FloaterLook::setTextColor(improveKey_, Theme::color(Theme::Role::muted, dark));
    pencil_->setColor(foreground);
    FloaterLook::setTextColor(improveText_, foreground);
    improve_->setToolTip(m.improveHelp);
    // Mirrors the drawn symbol by name, and is empty while the digit stands in for the pencil.
    improve_->setProperty("symbol", m.improveShowsKey ? QString() : QStringLiteral("pencil"));
    more_->setFilled(m.moreFilled);
    more_->setToolTip(m.moreHelp);
    more_->setProperty("symbol", m.moreSymbol);
    chevron_->setSymbol(m.moreSymbol);
    chevron_->setColor(foreground);
    FloaterLook::setTextColor(moreText_, foreground);
    done_->setCountdown(m.remaining, ResultStripModel::total);
}

void ResultStrip::changeEvent(QEvent* event)
{
    // Queued, so the colours are set again after this event has been handled rather than in the
    // middle of it. With `this` as context, Qt drops the call if the strip is destroyed first.
    if (event->type() == QEvent::PaletteChange)
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    QWidget::changeEvent(event);
}

// ---- CorrectionsPanel ----------------------------------------------------------------------------

CorrectionsPanel::CorrectionsPanel(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("correctionsPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 2);
    title_ = textLabel(QStringLiteral("Refine your text"), FloaterLook::panelLabelFont(), this);
    hint_ = textLabel(QStringLiteral("Choose a change"), FloaterLook::font(11), this);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(hint_);
    column->addLayout(header);

    // A row holds the entry at `start` and the one after it: a start of 2 gives Friendly and
    // Clean. `at` throws for an index outside the table, so with four styles no start may exceed
    // 2.
    for (int start : ResultFloater::rowStarts) {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        for (int i = start; i < start + 2; ++i) {
            const CorrectionStyle& entry = ResultFloater::styles().at(size_t(i));
            auto* button = new StripButton(false, this);
            FloaterLook::name(button, QStringLiteral("correctionsPanel.") + entry.style, entry.label);
            button->setFixedHeight(32);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->row()->setContentsMargins(12, 0, 12, 0);
            auto* label = textLabel(entry.label, FloaterLook::font(12, QFont::Medium), button);
            auto* key = textLabel(entry.key, FloaterLook::font(10, QFont::Medium), button);
            // The key labels all share this object name, so a lookup by name has to begin at the
            // button in question.
            key->setObjectName(QStringLiteral("key"));
            button->row()->addWidget(label);
            button->row()->addStretch(1);
            button->row()->addWidget(key);
            // Kept so that `applyColors` can recolour the labels later.
            labels_ << label;
            keys_ << key;
            connect(button, &QAbstractButton::clicked, this,
                    [this, style = entry.style] { operations_.applySuggestion(style, std::nullopt, std::nullopt); });
            row->addWidget(button, 1);
        }
        column->addLayout(row);
    }

    auto* ruleBox = new QVBoxLayout;
    ruleBox->setContentsMargins(0, 2, 0, 2);
    rule_ = new QWidget(this);
    rule_->setFixedHeight(1);
    // The line is nothing but its filled background: without auto-fill, the Window colour set in
    // `applyColors` would not be painted.
    rule_->setAutoFillBackground(true);
    ruleBox->addWidget(rule_);
    column->addLayout(ruleBox);

    auto* menus = new QHBoxLayout;
    menus->setSpacing(4);
    translate_ = new PanelMenuLabel(QStringLiteral("Translate"), QStringLiteral("globe"), this);
    translate_->setObjectName(QStringLiteral("correctionsPanel.translate"));
    translate_->setToolTip(QStringLiteral("Translate to…"));
    auto* translateMenu = new QMenu(this);
    // Refills the menu from the current state whenever it is called. `clear` deletes the actions
    // the menu owns, and their connections go with them, so repeated fills leave no duplicates.
    translate_->setPullDownMenu(translateMenu, [this](QMenu* menu) {
        menu->clear();
        for (const CorrectionsPanelModel::MenuItem& item : CorrectionsPanelModel::present(appState_).translate) {
            // The model is a temporary that lives only as long as the loop, so the handler holds
            // its own copy of the item.
            connect(menu->addAction(item.title), &QAction::triggered, this,
                    [this, item] { operations_.applySuggestion(item.style, item.modeId, item.targetLanguage); });
        }
    });
    template_ = new PanelMenuLabel(QStringLiteral("Template"), QStringLiteral("doc.text"), this);
    template_->setObjectName(QStringLiteral("correctionsPanel.template"));
    template_->setToolTip(QStringLiteral("Apply a template"));
    auto* templateMenu = new QMenu(this);
    template_->setPullDownMenu(templateMenu, [this](QMenu* menu) {
        menu->clear();
        for (const CorrectionsPanelModel::MenuItem& item : CorrectionsPanelModel::present(appState_).templates) {
            connect(menu->addAction(item.title), &QAction::triggered, this,
                    [this, item] { operations_.applySuggestion(item.style, item.modeId, item.targetLanguage); });
        }
    });
    // Without templates, an empty half keeps Translate at half of the row.
    templateSpace_ = new QWidget(this);
    templateSpace_->setObjectName(QStringLiteral("correctionsPanel.templateSpace"));
    templateSpace_->setFixedHeight(32);
    templateSpace_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menus->addWidget(translate_, 1);
    menus->addWidget(template_, 1);
    menus->addWidget(templateSpace_, 1);
    column->addLayout(menus);
    refresh();
}

void CorrectionsPanel::refresh()
{
    const CorrectionsPanelModel m = CorrectionsPanelModel::present(appState_);
    // Exactly one of the two is visible, so the row always has two equal halves; showing both
    // would split it into thirds.
    template_->setVisible(m.showsTemplate);
    templateSpace_->setVisible(!m.showsTemplate);
    applyColors();
}

// Separate from `refresh` because a palette change alters only colours and needs no fresh look at
// the state.
void CorrectionsPanel::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    const QColor foreground = Theme::color(Theme::Role::foreground, dark);
    const QColor muted = Theme::color(Theme::Role::muted, dark);
    FloaterLook::setTextColor(title_, foreground);
    FloaterLook::setTextColor(hint_, muted);
    for (QLabel* label : labels_)
        FloaterLook::setTextColor(label, foreground);
    for (QLabel* key : keys_)
        FloaterLook::setTextColor(key, muted);
    // Starts from the rule's existing palette, so only the Window role changes.
    QPalette palette = rule_->palette();
    palette.setColor(QPalette::Window, Theme::color(Theme::Role::rule, dark));
    rule_->setPalette(palette);
}

void CorrectionsPanel::changeEvent(QEvent* event)
{
    // Applied at once, unlike in ResultStrip. Setting the rule's palette notifies the rule, not
    // this panel, so it does not lead back here.
    if (event->type() == QEvent::PaletteChange)
        applyColors();
    QWidget::changeEvent(event);
}

} // namespace talvenor
