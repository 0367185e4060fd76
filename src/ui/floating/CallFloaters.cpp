/*
 * Builds the four phone-call floaters and turns call state into what they show. Each widget's
 * refresh reads AppState, through a present function where there is one, fills the widgets,
 * applies the colours and resizes; the constructors end with refresh, so a widget starts filled.
 * Clicks go the other way: they call FloaterOperations, directly or through CallHangUp, or change
 * a flag in AppState, and the display follows at the next refresh. AppState and FloaterOperations
 * are held by reference and must outlive the widgets.
 */
#include "ui/floating/CallFloaters.h"

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "ui/floating/ContactSearch.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/MicrophoneMenu.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace talvenor {

namespace {

// Plain text format keeps a caller's name or an error message that contains markup from being
// drawn as rich text.
QLabel* textLabel(const QString& objectName, qreal pixels, QFont::Weight weight, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(FloaterLook::font(pixels, weight));
    return label;
}

SymbolView* symbol(const QString& objectName, const QString& name, double size, QWidget* parent)
{
    auto* view = new SymbolView(name, size, parent);
    view->setObjectName(objectName);
    view->setFixedSize(int(size) + 2, int(size) + 2);
    return view;
}

} // namespace

// ---- presenters -------------------------------------------------------------------

IncomingCallModel IncomingCallModel::present(const QString& number, const std::optional<QString>& name)
{
    if (name)
        return {*name, number};
    return {number, QStringLiteral("Calling your Talvenor number")};
}

CallPillModel CallPillModel::present(const CallPhaseView& phase, bool canAddToLiveCall,
                                     const std::vector<APIService::MeetingParticipant>& participants)
{
    using K = CallPhaseView::Kind;
    CallPillModel m;
    m.live = phase.kind == K::live;
    m.symbol = m.live ? QStringLiteral("phone.connection.fill") : QStringLiteral("phone.arrow.up.right");
    m.label = phase.kind == K::dialing || phase.kind == K::live ? phase.label : QString();
    m.showAdd = m.live && canAddToLiveCall;
    // The symbol goes by the whole list, the count below by those still active, so a list of
    // completed people alone gives the two-person symbol and no count.
    m.addSymbol = participants.empty() ? QStringLiteral("person.badge.plus") : QStringLiteral("person.2.fill");
    // Three participants of whom one is completed leave active at 2 and addCount at 3. With nobody
    // active addCount stays empty, not 1, and the pill hides the number.
    int active = 0;
    for (const auto& p : participants)
        if (p.status != QLatin1String("completed"))
            ++active;
    // The others on the call and the user.
    if (active > 0)
        m.addCount = active + 1;
    return m;
}

namespace CallHangUp {

// Works from the phase the caller passes in and returns which path ran. An idle phase changes
// nothing, not even the flag.
Outcome run(const CallPhaseView& phase, bool& callEndRequested, VoiceLine& line, FloaterOperations& operations)
{
    if (phase.kind == CallPhaseView::Kind::idle)
        return Outcome::nothing;
    // Set before the line is touched, so whatever hangUp sets off already finds the end marked as
    // requested.
    callEndRequested = true;
    // The line itself is asked as well as the phase. If the phase still says dialing while the
    // line is already on a call, the plain hang-up below runs and the call is not dismissed here.
    if (phase.kind == CallPhaseView::Kind::dialing && !line.isOnCall()) {
        // Still being prepared: drop the waiting request so the call is never placed.
        line.hangUp();
        operations.dismissCall();
        return Outcome::droppedAndDismissed;
    }
    line.hangUp();
    return Outcome::hungUp;
}

} // namespace CallHangUp

QString CallResultModel::duration(qint64 seconds)
{
    // Minutes are not split into hours: 125 seconds gives 2:05 and 3725 gives 62:05.
    return QString::asprintf("%lld:%02d", static_cast<long long>(seconds / 60), static_cast<int>(seconds % 60));
}

CallResultModel CallResultModel::present(const CallPhaseView& phase)
{
    switch (phase.kind) {
    case CallPhaseView::Kind::ended:
        return {QStringLiteral("Call with ") + phase.label + QStringLiteral(" ended"),
                duration(phase.seconds)
                    + QStringLiteral(". The transcript, summary and follow-ups land in your account in a few minutes.")};
    case CallPhaseView::Kind::failed:
        return {QStringLiteral("Call not made"), phase.message};
    default:
        return {};
    }
}

// ---- incoming call card -----------------------------------------------------------

IncomingCallCard::IncomingCallCard(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState)
{
    setObjectName(QStringLiteral("floater.incomingCall"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    // Ties the card's size to its layout's hint, so a longer name widens it.
    row->setSizeConstraint(QLayout::SetFixedSize);
    icon_ = symbol(QStringLiteral("incomingCall.icon"), QStringLiteral("phone.arrow.down.left.fill"), 14, this);
    row->addWidget(icon_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = textLabel(QStringLiteral("incomingCall.title"), 13, QFont::DemiBold, this);
    subtitle_ = textLabel(QStringLiteral("incomingCall.subtitle"), 10, QFont::Normal, this);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts);
    row->addWidget(new MicrophoneChip(AudioInputSelection::shared(), this));
    auto* decline = new FloaterPillButton(QStringLiteral("Decline"), QString(), FloaterPillButton::Tone::destructive, this);
    decline->setObjectName(QStringLiteral("incomingCall.decline"));
    // The capture refers to the FloaterOperations object itself, not to the constructor's
    // parameter, so it stays usable after the constructor returns for as long as that object
    // lives.
    connect(decline, &QAbstractButton::clicked, this, [&operations] { operations.declineIncomingCall(); });
    row->addWidget(decline);
    auto* answer = new FloaterPillButton(QStringLiteral("Answer"), QStringLiteral("phone.fill"),
                                         FloaterPillButton::Tone::primary, this);
    answer->setObjectName(QStringLiteral("incomingCall.answer"));
    connect(answer, &QAbstractButton::clicked, this, [&operations] { operations.answerIncomingCall(); });
    row->addWidget(answer);
    refresh(false);
}

void IncomingCallCard::refresh(bool)
{
    // When the call has already gone from the state, the last caller's texts stay in place and
    // only colours and size are renewed.
    if (const auto& call = appState_.incomingCall.get()) {
        const IncomingCallModel m = IncomingCallModel::present(call->number, call->name);
        title_->setText(m.title);
        subtitle_->setText(m.subtitle);
    }
    applyColors();
    adjustSize();
}

QSize IncomingCallCard::floaterSize() const { return layout()->totalSizeHint(); }

void IncomingCallCard::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    icon_->setColor(Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(title_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(subtitle_, Theme::color(Theme::Role::muted, dark));
}

// ---- call pill --------------------------------------------------------------------

CallPill::CallPill(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("floater.callPill"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 8, 0);
    row->setSpacing(9);
    icon_ = symbol(QStringLiteral("callPill.icon"), QStringLiteral("phone.arrow.up.right"), 12, this);
    row->addWidget(icon_);
    // One line that never wraps: a long name widens the pill.
    label_ = textLabel(QStringLiteral("callPill.label"), 13, QFont::Medium, this);
    label_->setWordWrap(false);
    row->addWidget(label_);
    calling_ = textLabel(QStringLiteral("callPill.calling"), 11, QFont::Medium, this);
    calling_->setText(QStringLiteral("Calling"));
    row->addWidget(calling_);
    elapsed_ = new ElapsedLabel(this);
    elapsed_->setObjectName(QStringLiteral("callPill.elapsed"));
    row->addWidget(elapsed_);
    row->addWidget(new MicrophoneChip(AudioInputSelection::shared(), this));
    add_ = new CapsuleButton(this);
    add_->setObjectName(QStringLiteral("callPill.add"));
    add_->setToolTip(QStringLiteral("Add someone to this call"));
    add_->setAccessibleName(QStringLiteral("Add someone to this call"));
    addIcon_ = symbol(QStringLiteral("callPill.add.icon"), QStringLiteral("person.badge.plus"), 11, add_);
    add_->layout()->addWidget(addIcon_);
    addCount_ = textLabel(QStringLiteral("callPill.add.count"), 11, QFont::DemiBold, add_);
    addCount_->setFont(FloaterLook::font(11, QFont::DemiBold, FloaterLook::Design::monospaced));
    add_->layout()->addWidget(addCount_);
    // Flips the flag and nothing more; refresh opens or closes the popover from it.
    connect(add_, &QAbstractButton::clicked, this, [this] { appState_.showAddToCall = !appState_.showAddToCall.get(); });
    row->addWidget(add_);
    hangUp_ = new FloaterPillButton(QStringLiteral("Hang up"), QString(), FloaterPillButton::Tone::destructive, this);
    hangUp_->setObjectName(QStringLiteral("callPill.hangUp"));
    connect(hangUp_, &QAbstractButton::clicked, this, [this] {
        // The phase is read at the click, not captured when the pill was built.
        CallHangUp::run(MeetingCallState::callPhase(appState_), appState_.callEndRequested, operations_.voiceLine(),
                        operations_);
    });
    row->addWidget(hangUp_);
    refresh(false);
}

CallPill::~CallPill()
{
    // The popover has no parent widget, so the pill must delete it; its content goes with it as a
    // child. Deleting null does nothing when it is closed.
    delete popover_;
}

void CallPill::refresh(bool)
{
    const CallPillModel m = CallPillModel::present(MeetingCallState::callPhase(appState_),
                                                   appState_.canAddToLiveCall(), appState_.callParticipants.get());
    icon_->setSymbol(m.symbol);
    label_->setText(m.label);
    calling_->setVisible(!m.live);
    elapsed_->setVisible(m.live);
    elapsed_->setStart(operations_.voiceLine().liveSince());
    add_->setVisible(m.showAdd);
    addIcon_->setSymbol(m.addSymbol);
    addCount_->setVisible(m.addCount.has_value());
    addCount_->setText(m.addCount ? QString::number(*m.addCount) : QString());
    applyColors();

    // Both conditions must hold: the popover also closes when the call stops being live or can
    // take no more people, even with the flag still set.
    const bool open = m.showAdd && appState_.showAddToCall.get();
    // Three cases follow: open a missing popover, take down one no longer wanted, or refresh the
    // content of one that stays. Fresh content needs no extra refresh, as its constructor does
    // one.
    if (open && !popover_) {
        popoverContent_ = new CallParticipantsPopover(appState_, operations_);
        // Runs when the popup closes by itself, for example on a click elsewhere. It only clears
        // the flag; the popover object is removed by the next refresh that sees the flag false.
        popover_ = new FloaterPopover(popoverContent_, [this] {
            if (appState_.showAddToCall.get())
                appState_.showAddToCall = false;
        });
        popover_->follow(true, add_, true);
    } else if (!open && popover_) {
        // The members are cleared before the popup is hidden, so code reached from the hide sees
        // no popover. follow hides it without calling the closed callback, and deleteLater keeps
        // the object until control is back in the event loop, since this refresh may run from a
        // click inside the popover.
        FloaterPopover* gone = popover_;
        popover_ = nullptr;
        popoverContent_ = nullptr;
        gone->follow(false, add_);
        gone->deleteLater();
    } else if (popoverContent_) {
        popoverContent_->refresh();
    }
    adjustSize();
}

QSize CallPill::floaterSize() const
{
    QSize size = layout()->totalSizeHint();
    // The height is fixed at 36 whatever the layout asks; only the width follows the content.
    size.setHeight(36);
    return size;
}

void CallPill::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    const QColor fg = Theme::color(Theme::Role::foreground, dark);
    icon_->setColor(fg);
    FloaterLook::setTextColor(label_, fg);
    FloaterLook::setTextColor(calling_, Theme::color(Theme::Role::muted, dark));
    addIcon_->setColor(fg);
    FloaterLook::setTextColor(addCount_, fg);
}

// ---- call picker ------------------------------------------------------------------

CallPicker::CallPicker(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState)
{
    setObjectName(QStringLiteral("floater.callPicker"));
    setFixedWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    title_ = textLabel(QStringLiteral("callPicker.title"), 13, QFont::DemiBold, this);
    title_->setText(QStringLiteral("Call someone"));
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(new MicrophoneChip(AudioInputSelection::shared(), this));
    auto* close = new CapsuleButton(this);
    close->setObjectName(QStringLiteral("callPicker.close"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->layout()->setContentsMargins(2, 2, 2, 2);
    closeIcon_ = symbol(QStringLiteral("callPicker.close.icon"), QStringLiteral("xmark"), 11, close);
    close->layout()->addWidget(closeIcon_);
    connect(close, &QAbstractButton::clicked, this, [&operations] { operations.dismissCall(); });
    header->addWidget(close);
    column->addLayout(header);
    // The search reports a pick as number and optional name; a typed number comes without a name.
    search_ = new ContactSearch(QStringLiteral("Name or number"), QStringLiteral("Call"),
                                [&operations](const QString& number, const std::optional<QString>& name) {
                                    operations.startCall(number, name);
                                },
                                this);
    column->addWidget(search_);
    note_ = textLabel(QStringLiteral("callPicker.note"), 10, QFont::Normal, this);
    note_->setWordWrap(true);
    note_->setText(QStringLiteral(
        "From your Talvenor number. The call is recorded and written up like the ones on your phone."));
    column->addWidget(note_);
    refresh(false);
}

void CallPicker::refresh(bool)
{
    search_->setLists(appState_.contacts.get(), appState_.suggestedPeople.get());
    applyColors();
    adjustSize();
}

QSize CallPicker::floaterSize() const
{
    // The note wraps, so the height depends on the width, and 320 must match the fixed width set
    // in the constructor. heightForWidth gives -1 when a layout has no such dependency; the plain
    // size hint then supplies the height.
    const int h = layout()->heightForWidth(320);
    return QSize(320, h > 0 ? h : layout()->sizeHint().height());
}

void CallPicker::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    FloaterLook::setTextColor(title_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(note_, Theme::color(Theme::Role::muted, dark));
    closeIcon_->setColor(Theme::color(Theme::Role::muted, dark));
}

// ---- call result card -------------------------------------------------------------

CallResultCard::CallResultCard(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : FloaterView(parent), appState_(appState)
{
    setObjectName(QStringLiteral("floater.callResult"));
    setFixedWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    title_ = textLabel(QStringLiteral("callResult.title"), 13, QFont::DemiBold, this);
    column->addWidget(title_);
    text_ = textLabel(QStringLiteral("callResult.text"), 12, QFont::Normal, this);
    text_->setWordWrap(true);
    column->addWidget(text_);
    auto* done = new FloaterPillButton(QStringLiteral("Done"), QString(), FloaterPillButton::Tone::neutral, this);
    done->setObjectName(QStringLiteral("callResult.done"));
    connect(done, &QAbstractButton::clicked, this, [&operations] { operations.dismissCall(); });
    column->addWidget(done, 0, Qt::AlignLeft);
    refresh(false);
}

void CallResultCard::refresh(bool)
{
    // Outside the ended and failed phases the model is empty, which leaves the card with blank
    // texts.
    const CallResultModel m = CallResultModel::present(MeetingCallState::callPhase(appState_));
    title_->setText(m.title);
    text_->setText(m.text);
    applyColors();
    adjustSize();
}

QSize CallResultCard::floaterSize() const
{
    // The result text wraps, so its height is asked for the fixed width of 320: a long failure
    // message makes the card taller, not wider.
    const int h = layout()->heightForWidth(320);
    return QSize(320, h > 0 ? h : layout()->sizeHint().height());
}

void CallResultCard::applyColors()
{
    const bool dark = FloaterLook::isDark(this);
    FloaterLook::setTextColor(title_, Theme::color(Theme::Role::foreground, dark));
    FloaterLook::setTextColor(text_, Theme::color(Theme::Role::muted, dark));
}

} // namespace talvenor
