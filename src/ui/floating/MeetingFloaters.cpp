/*
 * Shows a meeting on the floating window as a pill while it is set up and recorded, a card that
 * asks whether to record, and a card for the result. State flows one way: refresh reads AppState,
 * a present function turns it into words and flags, and the widget copies these onto children made
 * once in its constructor. Most clicks go out through FloaterOperations, and the widgets change
 * only when refresh runs again. The level bar stands apart: it listens to the audio meter and runs
 * its own short animation.
 */
#include "ui/floating/MeetingFloaters.h"

#include "app/AppState.h"
#include "audio/AudioLevelMeter.h"
#include "audio/AudioInputSelection.h"
#include "ui/floating/ContactSearch.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/MicrophoneMenu.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace talvenor {

namespace {

// Status colours that stay the same in light and dark: green for a live phone line, orange for the
// audio hint, red for the muted button.
const QColor green(52, 199, 89);
const QColor orange(255, 149, 0);
const QColor red(255, 59, 48);

QLabel* textLabel(const QString& objectName, qreal pixels, QFont::Weight weight, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Meeting names and failure messages come from outside the view. As plain text, a name with
    // angle brackets shows as written and is not taken for markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(FloaterLook::font(pixels, weight));
    return label;
}

SymbolView* symbol(const QString& objectName, const QString& name, double size, QWidget* parent)
{
    auto* view = new SymbolView(name, size, parent);
    view->setObjectName(objectName);
    // The box is 2 px larger than the symbol each way, so a symbol of 12 sits in 14 by 14.
    view->setFixedSize(int(size) + 2, int(size) + 2);
    return view;
}

} // namespace

// ---- presenters -------------------------------------------------------------------

MeetingPillModel::Input MeetingPillModel::read(const AppState& s)
{
    Input in;
    in.phase = MeetingCallState::meetingPhase(s);
    in.endAsk = MeetingCallState::meetingEndAsk(s);
    in.askRemainingSeconds = s.meetingAskRemainingSeconds.get();
    in.canAddParticipants = s.canAddParticipants.get();
    in.participants = s.participants.get();
    in.bridge = MeetingCallState::bridgePhase(s);
    in.audioHint = s.meetingAudioHint.get();
    return in;
}

MeetingPillModel MeetingPillModel::present(const Input& in)
{
    using K = MeetingPhaseView::Kind;
    // The order of the tests sets the title: starting wins over an open end question, and the
    // question wins over the plain "Meeting".
    MeetingPillModel m;
    if (in.phase.kind == K::starting)
        m.title = QStringLiteral("Starting");
    else if (in.endAsk)
        m.title = MeetingCallRule::countsAsCall(in.endAsk->appID) ? QStringLiteral("Call over?")
                                                                  : QStringLiteral("Meeting over?");
    else
        m.title = QStringLiteral("Meeting");
    const bool recording = in.phase.kind == K::recording;
    // The phone button shows only while recording, and then if people can be added or some are
    // there already. An unset canAddParticipants counts as no, but a participant in the list still
    // brings the button up.
    m.showParticipants = recording && (in.canAddParticipants.value_or(false) || !in.participants.empty());
    const bool live = in.bridge.kind == BridgePhaseView::Kind::live;
    m.participantsSymbol = live ? QStringLiteral("phone.connection.fill") : QStringLiteral("person.badge.plus");
    m.participantsGreen = live;
    // An empty list leaves the count unset, so no number is drawn. Otherwise those who are
    // completed are left out: three participants with one completed give 2, and a list of
    // completed ones alone gives 0, which is shown.
    if (!in.participants.empty()) {
        int count = 0;
        for (const auto& p : in.participants)
            if (p.status != QLatin1String("completed"))
                ++count;
        m.participantsCount = count;
    }
    m.showMute = recording;
    m.audioHint = in.audioHint;
    m.showStart = in.phase.kind == K::setup;
    // End is shown in every phase but setup, yet can be pressed only while recording; in starting,
    // for example, it is visible and disabled.
    m.endEnabled = recording;
    // In setup the pill offers Start, so an end question is not shown there even if one is open.
    m.showEndQuestion = !m.showStart && in.endAsk.has_value();
    m.remaining = in.askRemainingSeconds;
    m.dismissHelp = QStringLiteral("Keep recording (esc). Closes by itself in %1s.").arg(in.askRemainingSeconds);
    return m;
}

// The word and the help name what a click will do, while the symbol shows the present state: muted
// gives the filled slashed microphone with "Unmute". The strings fill the model by position, so
// their order must match its fields.
MeetingMuteModel MeetingMuteModel::present(bool muted)
{
    if (muted)
        return {QStringLiteral("mic.slash.fill"), QStringLiteral("Unmute"),
                QStringLiteral("Your microphone is muted. Click to unmute."), QStringLiteral("Unmute microphone")};
    return {QStringLiteral("mic.slash"), QStringLiteral("Mute"),
            QStringLiteral("Mute your microphone. The recording and anyone on the meeting's phone line stop hearing "
                           "you. The call audio is still recorded."),
            QStringLiteral("Mute microphone")};
}

MeetingAskModel MeetingAskModel::present(const MeetingWatch::Meeting& meeting, int remainingSeconds)
{
    // One test picks both the symbol and the question, so the card can't show a phone beside
    // "Record this meeting?".
    const bool call = MeetingCallRule::countsAsCall(meeting.appID);
    MeetingAskModel m;
    m.symbol = call ? QStringLiteral("phone.fill") : QStringLiteral("person.2.wave.2.fill");
    m.name = meeting.name;
    m.subtitle = call ? QStringLiteral("Record this call?") : QStringLiteral("Record this meeting?");
    m.remaining = remainingSeconds;
    m.dismissHelp = QStringLiteral("Not now (esc). Closes by itself in %1s.").arg(remainingSeconds);
    return m;
}

// Gives each end phase its words and buttons. The recording id is set for saved alone, the phase
// that also offers Open. Phases outside these three give a model with no title, text or buttons.
MeetingResultModel MeetingResultModel::present(const MeetingPhaseView& phase)
{
    MeetingResultModel m;
    switch (phase.kind) {
    case MeetingPhaseView::Kind::uploading:
        m.busy = true;
        m.title = QStringLiteral("Sending the meeting to your account");
        break;
    case MeetingPhaseView::Kind::saved:
        m.title = QStringLiteral("Meeting saved");
        m.text = QStringLiteral("Transcribing and telling the speakers apart. The notes appear in your account in a "
                                "few minutes.");
        m.buttons = {Button::open, Button::done};
        m.recordingId = phase.recordingId;
        break;
    case MeetingPhaseView::Kind::failed:
        m.title = QStringLiteral("Meeting not saved");
        m.text = phase.message;
        m.buttons = {Button::ok};
        break;
    default:
        break;
    }
    return m;
}

// ---- level bar --------------------------------------------------------------------

LevelBar::LevelBar(AudioLevelMeter& meter, QWidget* parent) : QWidget(parent), meter_(meter)
{
    setObjectName(QStringLiteral("meetingPill.level"));
    setFixedSize(34, 5);
    const auto& levels = meter_.levels.get();
    // Start and end are set alike, so the first paint shows the current level without a move. A
    // meter with no levels yet counts as 0.
    target_ = from_ = levelWidth(levels.isEmpty() ? 0.0 : levels.last());
    // The new list is not passed on; follow reads the newest level from the meter itself.
    levels_ = meter_.levels.onSet([this](const QList<double>&) { follow(); });
}

LevelBar::~LevelBar() = default;

// The width at this moment, on a straight line from from_ to target_. A negative startedAt_ means
// the bar is at rest. Going from 10 to 20, halfway through the time it gives 15; past the end t is
// held at 1, so the bar can't overshoot.
double LevelBar::drawnWidth() const
{
    if (startedAt_ < 0)
        return target_;
    const double t = std::clamp((Clock::shared().uptime() - startedAt_) / moveSeconds, 0.0, 1.0);
    return from_ + (target_ - from_) * t;
}

void LevelBar::follow()
{
    const auto& levels = meter_.levels.get();
    const double next = levelWidth(levels.isEmpty() ? 0.0 : std::clamp(levels.last(), 0.0, 1.0));
    // The same width again needs no move, so steady sound or silence starts no timer.
    if (next == target_)
        return;
    // Must be read before startedAt_ is overwritten below, or each move would look like one
    // already under way and no timer would start.
    const bool moving = startedAt_ >= 0;
    // Taken before target_ and startedAt_ change, because drawnWidth works from both. If the bar
    // is halfway from 10 to 30 when a new level asks for 12, it goes on from 20 and doesn't jump.
    from_ = drawnWidth();
    target_ = next;
    startedAt_ = Clock::shared().uptime();
    // The screen shows the starting width already: the first frame is one step on, and a
    // level that comes while the bar moves carries on with the same frames. Levels come up
    // to ten times a second, so the bar moves most of the time somebody speaks; a few px of
    // bar need no more than `moveFrames` frames for its 80 ms move, the last at its end.
    if (moving)
        return;
    step_ = Clock::shared().every(moveSeconds / moveFrames, this, [this] {
        // A frame within half a step of the end shows the end (timers may run a little early).
        if (Clock::shared().uptime() - startedAt_ >= moveSeconds - moveSeconds / moveFrames / 2) {
            // Marks the bar as at rest, so the repaint asked for below draws target_ exactly even
            // when this frame came a little before the end. Cancelling the timer here leaves an
            // idle bar without repaints.
            startedAt_ = -1;
            step_.cancel();
        }
        update();
    });
}

void LevelBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The track is drawn first over the full width and the level on top of it. Both scale the
    // theme colour's own alpha, so a colour that is already translucent stays so.
    QColor track = FloaterLook::color(this, Theme::Role::muted);
    track.setAlphaF(track.alphaF() * 0.25);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(rect()), 2.5, 2.5);
    QColor level = FloaterLook::color(this, Theme::Role::foreground);
    level.setAlphaF(level.alphaF() * 0.85);
    painter.setBrush(level);
    painter.drawRoundedRect(QRectF(0, 0, drawnWidth(), 5), 2.5, 2.5);
}

// ---- mute button ------------------------------------------------------------------

MeetingMuteButton::MeetingMuteButton(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QAbstractButton(parent), appState_(appState)
{
    setObjectName(QStringLiteral("meetingPill.mute"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(5);
    icon_ = symbol(QStringLiteral("meetingPill.mute.icon"), QStringLiteral("mic.slash"), 10, this);
    row->addWidget(icon_);
    text_ = textLabel(QStringLiteral("meetingPill.mute.text"), 11, QFont::DemiBold, this);
    row->addWidget(text_);
    // The lambda holds a reference to the operations object, which must therefore outlive the
    // button. A click leaves muted_ alone; the look changes when refresh next reads the state.
    connect(this, &QAbstractButton::clicked, this, [&operations] { operations.toggleMeetingMute(); });
    refresh();
}

void MeetingMuteButton::refresh()
{
    // Kept in a member because paintEvent picks the fill from it. Fill and content then come from
    // the same reading, and white content isn't drawn on the light surface.
    muted_ = appState_.meetingMuted.get();
    const MeetingMuteModel m = MeetingMuteModel::present(muted_);
    icon_->setSymbol(m.symbol);
    text_->setText(m.text);
    setToolTip(m.help);
    setAccessibleName(m.accessibleName);
    const QColor content = muted_ ? QColor(Qt::white) : FloaterLook::color(this, Theme::Role::accent);
    icon_->setColor(content);
    FloaterLook::setTextColor(text_, content);
    // "Unmute" is wider than "Mute", so the row has to be told that the size wanted has changed.
    updateGeometry();
    update();
}

QSize MeetingMuteButton::sizeHint() const { return layout()->sizeHint(); }

void MeetingMuteButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, since the painter applies it only to what follows.
    painter.setOpacity(drawnOpacity());
    QColor fill = muted_ ? red : FloaterLook::color(this, Theme::Role::surface);
    if (muted_)
        fill.setAlphaF(0.85);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF r = QRectF(rect());
    // A radius of half the height rounds the ends fully, whatever height the layout gives.
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

void MeetingMuteButton::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MeetingMuteButton::leaveEvent(QEvent* event)
{
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- meeting pill -----------------------------------------------------------------

MeetingPill::MeetingPill(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.meetingPill"));
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    // There is no margin above or below, because floaterSize fixes the height at 36 and the row
    // centres its children in it.
    row->setContentsMargins(12, 0, 8, 0);
    row->setSpacing(9);
    icon_ = symbol(QStringLiteral("meetingPill.icon"), QStringLiteral("person.2.wave.2.fill"), 12, this);
    row->addWidget(icon_);
    level_ = new LevelBar(appState.meetingLevelMeter, this);
    row->addWidget(level_);
    title_ = textLabel(QStringLiteral("meetingPill.title"), 13, QFont::Medium, this);
    row->addWidget(title_);
    elapsed_ = new ElapsedLabel(this);
    elapsed_->setObjectName(QStringLiteral("meetingPill.elapsed"));
    row->addWidget(elapsed_);

    auto* participants = new CapsuleButton(this);
    participants_ = participants;
    participants_->setObjectName(QStringLiteral("meetingPill.participants"));
    participants_->setAccessibleName(QStringLiteral("Add someone by phone"));
    participants_->setToolTip(
        QStringLiteral("Add someone by phone. They join through Talvenor's line and end up in the notes."));
    participantsIcon_ = symbol(QStringLiteral("meetingPill.participants.icon"), QStringLiteral("person.badge.plus"), 11,
                               participants_);
    participants_->layout()->addWidget(participantsIcon_);
    participantsCount_ = textLabel(QStringLiteral("meetingPill.participants.count"), 11, QFont::DemiBold, participants_);
    participantsCount_->setFont(FloaterLook::font(11, QFont::DemiBold, FloaterLook::Design::monospaced));
    participants_->layout()->addWidget(participantsCount_);
    // A click only flips the flag. The popover is opened and closed in refresh, so a change of the
    // flag from elsewhere has the same effect as a click.
    connect(participants_, &QAbstractButton::clicked, this,
            [this] { appState_.showAddParticipant = !appState_.showAddParticipant.get(); });
    row->addWidget(participants_);

    chip_ = new MicrophoneChip(AudioInputSelection::shared(), this);
    row->addWidget(chip_);
    mute_ = new MeetingMuteButton(appState, operations, this);
    row->addWidget(mute_);
    hint_ = symbol(QStringLiteral("meetingPill.audioHint"), QStringLiteral("headphones"), 12, this);
    // Set once here, as the hint keeps its orange in both themes and applyColors leaves it alone.
    hint_->setColor(orange);
    row->addWidget(hint_);
    // Start and End share one place in the row; refresh shows exactly one of them.
    start_ = new FloaterPillButton(QStringLiteral("Start"), QString(), FloaterPillButton::Tone::primary, this);
    start_->setObjectName(QStringLiteral("meetingPill.start"));
    start_->setToolTip(QStringLiteral("Record the call you are on. The menu row closes this."));
    connect(start_, &QAbstractButton::clicked, this, [this] { operations_.startMeeting(); });
    row->addWidget(start_);
    end_ = new FloaterPillButton(QStringLiteral("End"), QString(), FloaterPillButton::Tone::destructive, this);
    end_->setObjectName(QStringLiteral("meetingPill.end"));
    end_->setToolTip(QStringLiteral("End the meeting and send it to your account"));
    connect(end_, &QAbstractButton::clicked, this, [this] { operations_.endMeeting(); });
    row->addWidget(end_);
    dismiss_ = new CountdownDoneButton(this);
    dismiss_->setObjectName(QStringLiteral("meetingPill.dismiss"));
    connect(dismiss_, &QAbstractButton::clicked, this, [this] { operations_.dismissMeetingAsk(); });
    row->addWidget(dismiss_);
    // Brings the children in line with the state before the pill is first shown; until then they
    // are all visible and the labels have no text.
    refresh(false);
}

MeetingPill::~MeetingPill()
{
    // The popover is created without the pill being given as its parent, so it is deleted here by
    // hand. Deleting null, when none is open, does nothing.
    delete popover_;
}

// Reads the whole state anew and sets every child from it, so it can be called at any time and in
// any phase. The bool is not used.
void MeetingPill::refresh(bool)
{
    const MeetingPillModel m = MeetingPillModel::present(MeetingPillModel::read(appState_));
    title_->setText(m.title);
    elapsed_->setStart(appState_.meetingStartTime.get());
    participants_->setVisible(m.showParticipants);
    participantsIcon_->setSymbol(m.participantsSymbol);
    participantsCount_->setVisible(m.participantsCount.has_value());
    participantsCount_->setText(m.participantsCount ? QString::number(*m.participantsCount) : QString());
    mute_->setVisible(m.showMute);
    mute_->refresh();
    hint_->setVisible(m.audioHint.has_value());
    // The hint is an icon without words, so its text goes into both the tooltip and the accessible
    // name.
    hint_->setToolTip(m.audioHint.value_or(QString()));
    hint_->setAccessibleName(m.audioHint.value_or(QString()));
    start_->setVisible(m.showStart);
    end_->setVisible(!m.showStart);
    end_->setEnabled(m.endEnabled);
    dismiss_->setVisible(m.showEndQuestion);
    // The countdown is updated only while its question is up; a hidden button keeps its old
    // numbers until the next question sets them.
    if (m.showEndQuestion)
        dismiss_->setCountdown(m.remaining, MeetingPillModel::total, m.dismissHelp);
    // Comes after the symbol is set above, because applyColors tells a live phone line by that
    // symbol.
    applyColors();

    // The popover follows the flag; a new one each opening starts with an empty field.
    const bool open = m.showParticipants && appState_.showAddParticipant.get();
    if (open && !popover_) {
        popoverContent_ = new ParticipantsPopover(appState_, operations_);
        // The handler lowers the flag, so that the next refresh takes the closing branch and drops
        // the popover. The test before it avoids setting a flag that is down already.
        popover_ = new FloaterPopover(popoverContent_, [this] {
            if (appState_.showAddParticipant.get())
                appState_.showAddParticipant = false;
        });
        popover_->follow(true, participants_);
    } else if (!open && popover_) {
        // The members are cleared before the popover is told to close. If closing sets off another
        // refresh, that one finds no popover and can't close it a second time. deleteLater waits
        // for the event loop, so the object isn't destroyed while one of its own calls may still
        // be running.
        FloaterPopover* gone = popover_;
        popover_ = nullptr;
        popoverContent_ = nullptr;
        gone->follow(false, participants_);
        gone->deleteLater();
    } else if (popoverContent_) {
        popoverContent_->refresh();
    }
    // Last, since the size depends on which children are visible and on their texts.
    adjustSize();
}

// The width follows the visible children and the height is always 36, whatever the layout would
// like.
QSize MeetingPill::floaterSize() const
{
    QSize size = layout()->totalSizeHint();
    size.setHeight(36);
    return size;
}

void MeetingPill::enterEvent(QEnterEvent* event)
{
    // Reported whether or not a question is open. Moving onto a button inside the pill sends no
    // leave event to the pill, so the hover lasts across its children.
    operations_.meetingAskHoverChanged(true);
    FloaterView::enterEvent(event);
}

void MeetingPill::leaveEvent(QEvent* event)
{
    operations_.meetingAskHoverChanged(false);
    FloaterView::leaveEvent(event);
}

void MeetingPill::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    QColor fg = Theme::color(Theme::Role::foreground, dark);
    QColor icon = fg;
    icon.setAlphaF(0.9);
    icon_->setColor(icon);
    FloaterLook::setTextColor(title_, fg);
    // The line's state is read back from the symbol that refresh set, which keeps the icon's shape
    // and its green in step.
    const bool live = participantsIcon_->symbol() == QLatin1String("phone.connection.fill");
    participantsIcon_->setColor(live ? green : fg);
    FloaterLook::setTextColor(participantsCount_, live ? green : fg);
    // The mute button picks its own colours from the theme and the muted state, so it is asked to
    // do so again.
    mute_->refresh();
}

// ---- ask card ---------------------------------------------------------------------

MeetingAskCard::MeetingAskCard(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.meetingAsk"));
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 6, 6, 6);
    row->setSpacing(12);
    // The layout holds the card at exactly its size hint, so a longer meeting name widens the card
    // by itself.
    row->setSizeConstraint(QLayout::SetFixedSize);
    icon_ = symbol(QStringLiteral("meetingAsk.icon"), QStringLiteral("person.2.wave.2.fill"), 14, this);
    row->addWidget(icon_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = textLabel(QStringLiteral("meetingAsk.name"), 13, QFont::DemiBold, this);
    subtitle_ = textLabel(QStringLiteral("meetingAsk.subtitle"), 10, QFont::Normal, this);
    texts->addWidget(name_);
    texts->addWidget(subtitle_);
    row->addLayout(texts);
    record_ = new FloaterPillButton(QStringLiteral("Record"), QStringLiteral("record.circle"),
                                    FloaterPillButton::Tone::primary, this);
    record_->setObjectName(QStringLiteral("meetingAsk.record"));
    record_->setToolTip(QStringLiteral("Record it from the speakers and the microphone. No bot joins."));
    connect(record_, &QAbstractButton::clicked, this, [this] { operations_.startMeeting(); });
    row->addWidget(record_);
    dismiss_ = new CountdownDoneButton(this);
    dismiss_->setObjectName(QStringLiteral("meetingAsk.dismiss"));
    connect(dismiss_, &QAbstractButton::clicked, this, [this] { operations_.dismissMeetingAsk(); });
    row->addWidget(dismiss_);
    // Fills the texts from the open question. If none is open at this point, the name and subtitle
    // stay empty until a refresh finds one.
    refresh(false);
}

void MeetingAskCard::refresh(bool)
{
    // Between questions the last one stays; the router builds a new card for the next.
    if (const auto meeting = MeetingCallState::meetingStartAsk(appState_)) {
        // Name, symbol, subtitle and countdown come from one model, so they belong to the same
        // question.
        const MeetingAskModel m = MeetingAskModel::present(*meeting, appState_.meetingAskRemainingSeconds.get());
        icon_->setSymbol(m.symbol);
        name_->setText(m.name);
        subtitle_->setText(m.subtitle);
        dismiss_->setCountdown(m.remaining, MeetingAskModel::total, m.dismissHelp);
    }
    // Colours and size are brought up to date even without an open question, since the theme may
    // have changed while the last one stays on screen.
    applyColors();
    adjustSize();
}

QSize MeetingAskCard::floaterSize() const { return layout()->totalSizeHint(); }

void MeetingAskCard::enterEvent(QEnterEvent* event)
{
    operations_.meetingAskHoverChanged(true);
    FloaterView::enterEvent(event);
}

void MeetingAskCard::leaveEvent(QEvent* event)
{
    operations_.meetingAskHoverChanged(false);
    FloaterView::leaveEvent(event);
}

void MeetingAskCard::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    icon_->setColor(Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(name_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(subtitle_, Theme::color(Theme::Role::muted, dark));
}

// ---- result card ------------------------------------------------------------------

MeetingResultCard::MeetingResultCard(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.meetingResult"));
    setFixedWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    // While the meeting is being sent this row stands in for the title and the text. Its label is
    // fixed below, and refresh only shows or hides the row as a whole.
    busyRow_ = new QWidget(this);
    busyRow_->setObjectName(QStringLiteral("meetingResult.busy"));
    auto* busy = new QHBoxLayout(busyRow_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(8);
    busy->addWidget(new RingSpinner(16, QStringLiteral("meetingResult.spinner"), busyRow_));
    auto* sending = textLabel(QStringLiteral("meetingResult.sending"), 13, QFont::Medium, busyRow_);
    sending->setText(QStringLiteral("Sending the meeting to your account"));
    busy->addWidget(sending, 1);
    column->addWidget(busyRow_);
    title_ = textLabel(QStringLiteral("meetingResult.title"), 13, QFont::DemiBold, this);
    column->addWidget(title_);
    text_ = textLabel(QStringLiteral("meetingResult.text"), 12, QFont::Normal, this);
    // Wrapping lets a long failure message run over several lines within the fixed width;
    // floaterSize then follows the height.
    text_->setWordWrap(true);
    column->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    open_ = new FloaterPillButton(QStringLiteral("Open"), QStringLiteral("arrow.up.forward"),
                                  FloaterPillButton::Tone::primary, this);
    open_->setObjectName(QStringLiteral("meetingResult.open"));
    done_ = new FloaterPillButton(QStringLiteral("Done"), QString(), FloaterPillButton::Tone::neutral, this);
    done_->setObjectName(QStringLiteral("meetingResult.done"));
    ok_ = new FloaterPillButton(QStringLiteral("OK"), QString(), FloaterPillButton::Tone::neutral, this);
    ok_->setObjectName(QStringLiteral("meetingResult.ok"));
    buttons->addWidget(open_);
    buttons->addWidget(done_);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(open_, &QAbstractButton::clicked, this, [this] {
        // A copy, because refresh replaces model_ as a whole and the id has to outlast a refresh
        // set off by the call. Opening comes before dismissing, so the meeting is handed over
        // while the result is still up.
        const QString id = model_.recordingId;
        operations_.openMeeting(id);
        operations_.dismissMeeting();
    });
    connect(done_, &QAbstractButton::clicked, this, [this] { operations_.dismissMeeting(); });
    // OK and Done do the same; they are two buttons so that a failure and a success can each have
    // their own word.
    connect(ok_, &QAbstractButton::clicked, this, [this] { operations_.dismissMeeting(); });
    refresh(false);
}

void MeetingResultCard::refresh(bool)
{
    // Kept in a member, since the Open button needs the recording id long after this call has
    // returned.
    model_ = MeetingResultModel::present(MeetingCallState::meetingPhase(appState_));
    using B = MeetingResultModel::Button;
    auto has = [&](B b) { return std::find(model_.buttons.begin(), model_.buttons.end(), b) != model_.buttons.end(); };
    busyRow_->setVisible(model_.busy);
    title_->setVisible(!model_.busy);
    text_->setVisible(!model_.busy);
    // Emptied while busy, because the busy row has its own label with the same sentence.
    title_->setText(model_.busy ? QString() : model_.title);
    text_->setText(model_.text);
    // A button that the model doesn't list is hidden: saved shows Open and Done, failed shows OK,
    // and uploading shows none.
    open_->setVisible(has(B::open));
    done_->setVisible(has(B::done));
    ok_->setVisible(has(B::ok));
    applyColors();
    adjustSize();
}

QSize MeetingResultCard::floaterSize() const
{
    // Fixed at 320 wide; a long message grows the card in height.
    return QSize(320, layout()->heightForWidth(320) > 0 ? layout()->heightForWidth(320) : layout()->sizeHint().height());
}

void MeetingResultCard::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    // The search goes through all levels, so the label inside the busy row is coloured too. Only
    // the body text is muted; a label added to the card later gets the foreground colour without
    // further code.
    for (QLabel* label : findChildren<QLabel*>())
        FloaterLook::setTextColor(label, Theme::color(label == text_ ? Theme::Role::muted : Theme::Role::foreground, dark));
}

} // namespace talvenor
