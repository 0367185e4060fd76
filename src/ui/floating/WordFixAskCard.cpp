/*
 * Asks whether a corrected word should be added, and passes the answer to FloaterOperations. The
 * card keeps no question of its own: refresh reads the word and the remaining seconds from
 * AppState, has WordFixAskModel turn them into texts, and puts these into the widgets made once in
 * the constructor. Hovering is recorded in AppState too, and each change of it restarts the
 * question's timer through the operations.
 */
#include "ui/floating/WordFixAskCard.h"

#include "app/AppState.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace talvenor {

// Turns a fix into display texts without touching a widget. The words are joined by concatenation,
// not arg(), so a "%1" inside a word stays as it is. An empty heardAs switches the subtitle to a
// general sentence, since there is no earlier spelling to quote.
WordFixAskModel WordFixAskModel::present(const WordFix& fix, int remainingSeconds)
{
    WordFixAskModel m;
    m.title = QStringLiteral("Add \u201C") + fix.word + QStringLiteral("\u201D to your words?");
    m.subtitle = fix.heardAs.isEmpty() ? QStringLiteral("Dictation will spell it this way")
                                       : QStringLiteral("Dictation wrote \u201C") + fix.heardAs + QStringLiteral("\u201D");
    m.addHelp = QStringLiteral("Dictation writes it your way from now on, on every device signed in to your account.");
    m.remaining = remainingSeconds;
    m.dismissHelp = QStringLiteral("Not now (esc). Closes by itself in %1s.").arg(remainingSeconds);
    return m;
}

WordFixAskCard::WordFixAskCard(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.wordFixAsk"));
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 6, 6, 6);
    row->setSpacing(12);
    // Holds the card at the size its layout asks for, so it grows and shrinks with the texts.
    row->setSizeConstraint(QLayout::SetFixedSize);
    icon_ = new SymbolView(QStringLiteral("character.book.closed"), 14, this);
    icon_->setObjectName(QStringLiteral("wordFixAsk.icon"));
    icon_->setFixedSize(14, 14);
    row->addWidget(icon_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("wordFixAsk.title"));
    // The title contains the user's word; as plain text, characters such as "<" are shown and not
    // read as markup. The subtitle follows the same rule.
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(FloaterLook::font(13, QFont::DemiBold));
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(QStringLiteral("wordFixAsk.subtitle"));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(FloaterLook::font(10));
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts);
    add_ = new FloaterPillButton(QStringLiteral("Add"), QStringLiteral("plus"), FloaterPillButton::Tone::primary, this);
    add_->setObjectName(QStringLiteral("wordFixAsk.add"));
    connect(add_, &QAbstractButton::clicked, this, [this] { operations_.addWordFix(); });
    row->addWidget(add_);
    dismiss_ = new CountdownDoneButton(this);
    dismiss_->setObjectName(QStringLiteral("wordFixAsk.dismiss"));
    connect(dismiss_, &QAbstractButton::clicked, this, [this] { operations_.dismissWordFixAsk(); });
    row->addWidget(dismiss_);
    // Comes last, because refresh writes to the labels and buttons created above.
    refresh(false);
}

void WordFixAskCard::refresh(bool)
{
    // Built anew for each question by the router; between questions the last one stays.
    const std::optional<WordFix>& fix = appState_.wordFixAsk.get();
    // Without a question the texts stay, but colours and size are still brought up to date.
    if (fix) {
        const WordFixAskModel m = WordFixAskModel::present(*fix, appState_.wordFixAskRemainingSeconds.get());
        title_->setText(m.title);
        subtitle_->setText(m.subtitle);
        add_->setToolTip(m.addHelp);
        dismiss_->setCountdown(m.remaining, WordFixAskModel::total, m.dismissHelp);
    }
    applyColors();
    adjustSize();
}

QSize WordFixAskCard::floaterSize() const
{
    // As wide as its content: a long word widens the card.
    return layout()->totalSizeHint();
}

// Static, so it needs no card, just the state and the operations. Without a question, or when the
// flag already has this value, it does nothing; repeated enter events therefore do not restart the
// timer.
void WordFixAskCard::hoverChanged(AppState& appState, FloaterOperations& operations, bool hovering)
{
    if (!appState.wordFixAsk.get().has_value() || hovering == appState.isWordFixAskHovered)
        return;
    // Set before the call, so that whatever the restart runs sees the new hover state.
    appState.isWordFixAskHovered = hovering;
    operations.restartWordFixAskTimer();
}

void WordFixAskCard::enterEvent(QEnterEvent* event)
{
    hoverChanged(appState_, operations_, true);
    FloaterView::enterEvent(event);
}

void WordFixAskCard::leaveEvent(QEvent* event)
{
    hoverChanged(appState_, operations_, false);
    FloaterView::leaveEvent(event);
}

void WordFixAskCard::applyColors()
{
    // Light or dark is worked out anew on each call, so a changed palette takes effect at the next
    // refresh.
    const bool dark = FloaterLook::isDark(this);
    icon_->setColor(Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(title_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(subtitle_, Theme::color(Theme::Role::muted, dark));
}

} // namespace talvenor
