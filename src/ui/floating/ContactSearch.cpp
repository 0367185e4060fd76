/*
 * Finds whom to call from typed text and builds the lists shown for it. The functions at the top
 * work on plain values: they trim, match and decide what a text stands for, and the widgets below
 * build their rows and buttons from the results. ContactSearch hands its pick to a callback,
 * ParticipantsPopover calls FloaterOperations directly, and CallParticipantsPopover wraps a
 * ContactSearch. Changing lists are rebuilt whole, by deleting a host widget's children and
 * filling its layout again. FloaterPopover frames such a content widget and keeps its visibility
 * in step with a flag held elsewhere.
 */
#include "ui/floating/ContactSearch.h"

#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/Theme.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace talvenor {

namespace ContactMatch {

// Strips spaces and tabs from both ends and leaves other white space, such as a line break, in
// place. For a text of blanks alone the first loop runs to the end, so the second does not run and
// the result is empty.
QString trimmed(const QString& text)
{
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype from = 0, to = text.size();
    while (from < to && blank(text[from]))
        ++from;
    while (to > from && blank(text[to - 1]))
        --to;
    return text.mid(from, to - from);
}

// Decides whether a text is taken as a number or as a name to look for. Length is counted in
// characters after trimming, not in digits: "+1 55" has five and passes, "1234" has four and is
// searched among the contacts instead.
bool looksLikeNumber(const QString& text)
{
    const QString t = trimmed(text);
    if (t.size() < 5)
        return false;
    for (QChar c : t)
        if (!c.isNumber() && !QStringLiteral("+ -()").contains(c))
            return false;
    return true;
}

// Drops everything but number characters, so differently written numbers compare alike: "+1 (20)
// 3" and "1203" both give 1203.
QString digits(const QString& text)
{
    QString out;
    for (QChar c : text)
        if (c.isNumber())
            out += c;
    return out;
}

QString label(const APIService::Contact& contact)
{
    // An empty name counts as no name, so a row is not left without a title.
    return contact.name && !contact.name->isEmpty() ? *contact.name : contact.phoneNumber;
}

// Keeps the order of contacts, which matters because the submit functions take the first match. A
// contact matches by its label, ignoring case, or by the digits of its number: "55 01" becomes
// 5501 and finds +1 555 0123.
std::vector<APIService::Contact> matches(const std::vector<APIService::Contact>& contacts, const QString& text)
{
    std::vector<APIService::Contact> out;
    const QString query = trimmed(text).toLower();
    // Blank text finds nobody; without this return it would find everyone, since every label
    // contains the empty string.
    if (query.isEmpty())
        return out;
    // Empty for a query without digits. The test below then skips the number, because an empty
    // string is contained in any number and every contact would match.
    const QString queryDigits = digits(query);
    for (const auto& contact : contacts) {
        if (label(contact).toLower().contains(query)
            || (!queryDigits.isEmpty() && digits(contact.phoneNumber).contains(queryDigits)))
            out.push_back(contact);
    }
    return out;
}

} // namespace ContactMatch

namespace ParticipantDial {

std::optional<QString> dial(const QString& text)
{
    // Five characters is the same minimum as in looksLikeNumber. The text goes out as typed, with
    // inner spaces and punctuation kept.
    const QString t = ContactMatch::trimmed(text);
    if (t.size() < 5)
        return std::nullopt;
    return t;
}

std::optional<QString> submit(const std::vector<APIService::Contact>& contacts, const QString& text)
{
    const auto found = ContactMatch::matches(contacts, text);
    // Text that looks like a number is dialled as typed even when a contact matches: 55501 is not
    // replaced by a contact's 1555012. A matched contact's number passes through dial too, so one
    // shorter than five characters gives nothing.
    if (!found.empty() && !ContactMatch::looksLikeNumber(text))
        return dial(found.front().phoneNumber);
    return dial(text);
}

} // namespace ParticipantDial

namespace ContactPick {

std::optional<Choice> submit(const std::vector<APIService::Contact>& contacts, const QString& text)
{
    // The number test comes first, so a typed number is chosen as it stands and without a name,
    // even if a contact has it.
    if (ContactMatch::looksLikeNumber(text))
        return Choice{ContactMatch::trimmed(text), std::nullopt};
    const auto found = ContactMatch::matches(contacts, text);
    if (!found.empty())
        return Choice{found.front().phoneNumber, found.front().name};
    return std::nullopt;
}

} // namespace ContactPick

// Chooses text, symbol and tone for the phase of the computer's link to the meeting line. Off has
// an empty symbol, for which symbolLabel draws no icon; failed shows the phase's own message.
BridgeLine BridgeLine::present(const BridgePhaseView& phase)
{
    switch (phase.kind) {
    case BridgePhaseView::Kind::off:
        return {QStringLiteral("They hear you through this computer's microphone and you hear them through its "
                               "speakers. The call lands in the meeting notes."),
                QString(), Tone::secondary};
    case BridgePhaseView::Kind::connecting:
        return {QStringLiteral("Joining the meeting line from this computer"), QStringLiteral("phone.arrow.up.right"),
                Tone::secondary};
    case BridgePhaseView::Kind::live:
        return {QStringLiteral("This computer is on the line"), QStringLiteral("phone.connection.fill"), Tone::green};
    case BridgePhaseView::Kind::failed:
        return {phase.message, QStringLiteral("exclamationmark.triangle"), Tone::orange};
    }
    return {};
}

ParticipantRow ParticipantRow::present(const APIService::MeetingParticipant& p)
{
    ParticipantRow row;
    row.green = p.status == QLatin1String("in-progress");
    row.symbol = row.green ? QStringLiteral("person.wave.2.fill") : QStringLiteral("person");
    row.title = p.contactName ? *p.contactName : p.phoneNumber;
    // replace changes a string in place, so it works on a copy: "in-progress" is shown as "in
    // progress" while p.status keeps its hyphen for the comparisons.
    row.status = QString(p.status).replace(u'-', u' ');
    // Not limited to those in progress: only a completed entry goes without a remove button.
    // CallPillModel leaves out the same status when it counts.
    row.removable = p.status != QLatin1String("completed");
    return row;
}

namespace SuggestedPersonView {

QString number(const AppState::SuggestedPerson& p) { return p.number; }
std::optional<QString> name(const AppState::SuggestedPerson& p) { return p.name; }
std::optional<QString> reason(const AppState::SuggestedPerson& p) { return p.reason; }

} // namespace SuggestedPersonView

namespace {

const QColor green(52, 199, 89);
const QColor orange(255, 149, 0);
const QColor red(255, 59, 48);

QColor secondary(const QWidget* w)
{
    return FloaterLook::color(w, Theme::Role::muted);
}

QLabel* textLabel(const QString& objectName, qreal pixels, QFont::Weight weight, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(FloaterLook::font(pixels, weight));
    label->setWordWrap(wrap);
    return label;
}

// A label with a leading symbol, drawn in one colour and wrapping when asked.
QWidget* symbolLabel(const QString& objectName, const QString& symbol, const QString& text, const QColor& color,
                     QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(objectName);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    // Without a symbol the text starts at the left edge, with no gap kept for an icon. With one,
    // the icon stays at the top, beside the first line of a text that wraps.
    if (!symbol.isEmpty()) {
        auto* icon = new SymbolView(symbol, 10, box);
        icon->setObjectName(objectName + QStringLiteral(".icon"));
        icon->setFixedSize(12, 12);
        icon->setColor(color);
        row->addWidget(icon, 0, Qt::AlignTop);
    }
    auto* label = textLabel(objectName + QStringLiteral(".text"), 10, QFont::Normal, box, true);
    label->setText(text);
    FloaterLook::setTextColor(label, color);
    row->addWidget(label, 1);
    return box;
}

// Empties a host while its layout stays for refilling: a layout is no widget, so it is not among
// the children found, and it drops the item of a widget that is deleted. Direct children are
// enough, as each takes its own children with it; a recursive list would hold pointers to widgets
// already gone.
void clearLayout(QWidget* host)
{
    for (QWidget* child : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
}

// A whole-row clickable person: symbol, two lines, a trailing phone symbol.
class PersonRow : public QAbstractButton {
public:
    PersonRow(const QString& symbol, const QString& title, const std::optional<QString>& subtitle, QWidget* parent)
        : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        // The row is one button to a screen reader, so both lines go into its name, such as "Ann,
        // +1 555 0123".
        setAccessibleName(subtitle ? title + QStringLiteral(", ") + *subtitle : title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(8);
        auto* icon = new SymbolView(symbol, 12, this);
        icon->setFixedSize(14, 14);
        icon->setColor(secondary(parent));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        title_ = textLabel(QStringLiteral("row.title"), 12, QFont::Medium, this);
        title_->setText(title);
        texts->addWidget(title_);
        if (subtitle) {
            auto* sub = textLabel(QStringLiteral("row.subtitle"), 9, QFont::Normal, this);
            sub->setText(*subtitle);
            FloaterLook::setTextColor(sub, secondary(parent));
            texts->addWidget(sub);
        }
        row->addLayout(texts);
        row->addStretch(1);
        auto* phone = new SymbolView(QStringLiteral("phone.fill"), 10, this);
        phone->setFixedSize(12, 12);
        phone->setColor(secondary(parent));
        row->addWidget(phone);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    // QAbstractButton leaves paintEvent pure virtual. The child labels and symbols draw
    // themselves, so the button adds nothing.
    void paintEvent(QPaintEvent*) override {}

private:
    QLabel* title_;
};

} // namespace

void fillParticipantRows(QWidget* host, const std::vector<APIService::MeetingParticipant>& participants,
                         const QString& removeHelp, std::function<void(const APIService::MeetingParticipant&)> remove)
{
    clearLayout(host);
    // The cast is unchecked: host must have been given a QVBoxLayout beforehand, as both popovers
    // do in their constructors.
    auto* column = static_cast<QVBoxLayout*>(host->layout());
    // An empty list hides the host as well, so neither the divider nor the column's spacing is
    // left behind.
    host->setVisible(!participants.empty());
    if (participants.empty())
        return;
    auto* rule = new QFrame(host);
    rule->setObjectName(QStringLiteral("participants.divider"));
    rule->setFrameShape(QFrame::HLine);
    column->addWidget(rule);
    int i = 0;
    for (const auto& p : participants) {
        const ParticipantRow model = ParticipantRow::present(p);
        auto* rowWidget = new QWidget(host);
        // The object name carries the position, which shifts when the list changes; the callSid
        // property stays with the participant.
        rowWidget->setObjectName(QStringLiteral("participant.%1").arg(i++));
        rowWidget->setProperty("callSid", p.callSid);
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* icon = new SymbolView(model.symbol, 12, rowWidget);
        icon->setObjectName(QStringLiteral("participant.symbol"));
        icon->setFixedSize(14, 14);
        icon->setColor(model.green ? green : secondary(host));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* title = textLabel(QStringLiteral("participant.title"), 12, QFont::Medium, rowWidget);
        title->setText(model.title);
        auto* status = textLabel(QStringLiteral("participant.status"), 9, QFont::Normal, rowWidget);
        status->setText(model.status);
        FloaterLook::setTextColor(status, secondary(host));
        texts->addWidget(title);
        texts->addWidget(status);
        row->addLayout(texts);
        row->addStretch(1);
        if (model.removable) {
            auto* drop = new StripIconButton(QStringLiteral("phone.down.fill"), 12, false, removeHelp, rowWidget);
            drop->setObjectName(QStringLiteral("participant.remove"));
            if (auto* symbol = drop->findChild<SymbolView*>())
                symbol->setColor(red);
            // Both are captured by value, because the parameter remove and the loop's reference
            // are gone by the time of a click.
            QObject::connect(drop, &QAbstractButton::clicked, rowWidget, [remove, p] { remove(p); });
            row->addWidget(drop);
        }
        column->addWidget(rowWidget);
    }
}

// ---- popover frame ----------------------------------------------------------------

FloaterPopover::FloaterPopover(QWidget* content, std::function<void()> closed, QWidget* parent)
    : QFrame(parent, Qt::Popup), content_(content), closed_(std::move(closed))
{
    setObjectName(QStringLiteral("floater.popover"));
    setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    // The frame tracks its content's size hint, so it grows and shrinks when rows are added or
    // removed while it is open.
    box->setSizeConstraint(QLayout::SetFixedSize);
    // Makes the popover the owner of the content, which is deleted with it.
    content->setParent(this);
    box->addWidget(content);
}

// Brings the popup in line with a flag: opens it beside the anchor or hides it. A call that would
// change nothing returns early, as when the user has already closed the popup. The anchor is not
// used when closing.
void FloaterPopover::follow(bool open, QWidget* anchor, bool above)
{
    if (open == isVisible())
        return;
    // hide delivers hideEvent before it returns, so marking just this stretch is enough to tell a
    // close asked for here from one made by the user.
    following_ = true;
    if (open) {
        // Sized before the position is worked out, as the height places it when above is set: an
        // anchor at y 800 and a popover 200 high give y 600.
        adjustSize();
        const QPoint below = anchor->mapToGlobal(QPoint(0, anchor->height()));
        const QPoint top = anchor->mapToGlobal(QPoint(0, 0)) - QPoint(0, sizeHint().height());
        move(above ? top : below);
        show();
    } else {
        hide();
    }
    following_ = false;
}

void FloaterPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // A close the flag did not ask for (a click elsewhere, Escape) writes the flag back.
    if (!following_ && closed_)
        closed_();
}

// ---- contact search ---------------------------------------------------------------

ContactSearch::ContactSearch(const QString& placeholder, const QString& verb, Pick onPick, QWidget* parent)
    : QWidget(parent), onPick_(std::move(onPick))
{
    setObjectName(QStringLiteral("contactSearch"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* input = new QHBoxLayout;
    input->setSpacing(8);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("contactSearch.field"));
    field_->setPlaceholderText(placeholder);
    field_->setAccessibleName(placeholder);
    field_->setFixedWidth(200);
    input->addWidget(field_);
    pick_ = new FloaterPillButton(verb, QStringLiteral("phone.fill"), FloaterPillButton::Tone::primary, this);
    pick_->setObjectName(QStringLiteral("contactSearch.pick"));
    input->addWidget(pick_);
    input->addStretch(1);
    column->addLayout(input);
    rowsHost_ = new QWidget(this);
    rowsHost_->setObjectName(QStringLiteral("contactSearch.rows"));
    rows_ = new QVBoxLayout(rowsHost_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addWidget(rowsHost_);
    // Each edit renews the button state and the rows. The direct rebuild below covers the start,
    // as an empty field has sent no textChanged.
    connect(field_, &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(pick_, &QAbstractButton::clicked, this, [this] { submit(); });
    rebuild();
}

void ContactSearch::setLists(const std::vector<APIService::Contact>& contacts,
                             const std::vector<AppState::SuggestedPerson>& suggested)
{
    // A refresh can bring the same lists again; returning here keeps the existing rows, with their
    // hover and press state, instead of replacing them.
    if (contacts == contacts_ && suggested == suggested_)
        return;
    contacts_ = contacts;
    suggested_ = suggested;
    rebuild();
}

QString ContactSearch::text() const { return field_->text(); }
void ContactSearch::setText(const QString& text) { field_->setText(text); }

bool ContactSearch::pickable() const
{
    // These are the same two tests as in ContactPick::submit, so the button is enabled exactly
    // when submit has a choice; change them together.
    return ContactMatch::looksLikeNumber(text()) || !ContactMatch::matches(contacts_, text()).empty();
}

// Serves the button and the Return key. Return arrives even when the button is disabled, so a text
// with no choice is caught here and stays in the field.
void ContactSearch::submit()
{
    const auto choice = ContactPick::submit(contacts_, text());
    if (!choice)
        return;
    // The choice is made before the clear, which empties the text it depends on and sets off a
    // rebuild.
    field_->clear();
    onPick_(choice->number, choice->name);
}

// Renews the pick button and the rows from the text and the stored lists. Blank text shows the
// suggested people, text that looks like a number shows no rows, and other text shows the matching
// contacts.
void ContactSearch::rebuild()
{
    pick_->setEnabled(pickable());
    // The look of a disabled pick: the whole button at 0.45.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(pick_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(pick_);
        pick_->setGraphicsEffect(effect);
    }
    effect->setOpacity(pickOpacity());
    clearLayout(rowsHost_);
    const QString t = ContactMatch::trimmed(text());
    int i = 0;
    if (t.isEmpty()) {
        for (const auto& person : suggested_) {
            const QString number = SuggestedPersonView::number(person);
            const std::optional<QString> name = SuggestedPersonView::name(person);
            auto* row = new PersonRow(QStringLiteral("clock.arrow.circlepath"), name.value_or(number),
                                      SuggestedPersonView::reason(person), rowsHost_);
            row->setObjectName(QStringLiteral("contactSearch.suggested.%1").arg(i++));
            connect(row, &QAbstractButton::clicked, this, [this, number, name] { onPick_(number, name); });
            rows_->addWidget(row);
        }
    } else if (!ContactMatch::looksLikeNumber(text())) {
        const auto found = ContactMatch::matches(contacts_, text());
        for (const auto& contact : found) {
            // matches returns everyone found; the cut is made here, with i as the count of rows so
            // far. pickable is not affected by it.
            if (i == ContactMatch::shownMatches)
                break;
            auto* row = new PersonRow(QStringLiteral("person.crop.circle"), ContactMatch::label(contact),
                                      contact.name ? std::optional<QString>(contact.phoneNumber) : std::nullopt,
                                      rowsHost_);
            row->setObjectName(QStringLiteral("contactSearch.match.%1").arg(i++));
            connect(row, &QAbstractButton::clicked, this, [this, contact] {
                field_->clear();
                onPick_(contact.phoneNumber, contact.name);
            });
            rows_->addWidget(row);
        }
    }
    rowsHost_->setVisible(i > 0);
    adjustSize();
}

// ---- meeting participants popover -------------------------------------------------

ParticipantsPopover::ParticipantsPopover(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("participantsPopover"));
    setFixedWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* title = textLabel(QStringLiteral("participantsPopover.title"), 13, QFont::DemiBold, this);
    title->setText(QStringLiteral("Add someone by phone"));
    column->addWidget(title);
    auto* input = new QHBoxLayout;
    input->setSpacing(8);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("participantsPopover.field"));
    field_->setPlaceholderText(QStringLiteral("Name or number"));
    field_->setFixedWidth(190);
    input->addWidget(field_);
    call_ = new QPushButton(QStringLiteral("Call"), this);
    call_->setObjectName(QStringLiteral("participantsPopover.call"));
    call_->setDefault(false);
    call_->setAutoDefault(false);
    input->addWidget(call_);
    input->addStretch(1);
    column->addLayout(input);
    matchesHost_ = new QWidget(this);
    matchesHost_->setObjectName(QStringLiteral("participantsPopover.matches"));
    auto* matchesColumn = new QVBoxLayout(matchesHost_);
    matchesColumn->setContentsMargins(0, 0, 0, 0);
    matchesColumn->setSpacing(0);
    column->addWidget(matchesHost_);
    failure_ = nullptr;
    // refresh finds this box by its object name and refills it through the layout made here, so
    // the name must stay equal in both places. bridgeBox and micLine work the same way.
    auto* failureBox = new QWidget(this);
    failureBox->setObjectName(QStringLiteral("participantsPopover.failureBox"));
    new QVBoxLayout(failureBox);
    failureBox->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(failureBox);
    auto* bridgeBox = new QWidget(this);
    bridgeBox->setObjectName(QStringLiteral("participantsPopover.bridgeBox"));
    new QVBoxLayout(bridgeBox);
    bridgeBox->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bridgeBox);
    microphone_ = new QWidget(this);
    microphone_->setObjectName(QStringLiteral("participantsPopover.microphone"));
    auto* micColumn = new QVBoxLayout(microphone_);
    micColumn->setContentsMargins(0, 0, 0, 0);
    micColumn->setSpacing(6);
    // A box of its own for the changing line, so that refilling it leaves the install button and
    // the note in place.
    auto* micLine = new QWidget(microphone_);
    micLine->setObjectName(QStringLiteral("participantsPopover.microphoneLine"));
    new QVBoxLayout(micLine);
    micLine->layout()->setContentsMargins(0, 0, 0, 0);
    micColumn->addWidget(micLine);
    install_ = new QPushButton(QStringLiteral("Install Talvenor Microphone"), microphone_);
    install_->setObjectName(QStringLiteral("participantsPopover.install"));
    install_->setAutoDefault(false);
    micColumn->addWidget(install_, 0, Qt::AlignLeft);
    installNote_ = textLabel(QStringLiteral("participantsPopover.installNote"), 9, QFont::Normal, microphone_, true);
    installNote_->setText(QStringLiteral(
        "The desktop asks for your password to install it. Sound pauses for a few seconds while it starts."));
    micColumn->addWidget(installNote_);
    column->addWidget(microphone_);
    participantsHost_ = new QWidget(this);
    participantsHost_->setObjectName(QStringLiteral("participantsPopover.participants"));
    auto* pColumn = new QVBoxLayout(participantsHost_);
    pColumn->setContentsMargins(0, 0, 0, 0);
    pColumn->setSpacing(10);
    column->addWidget(participantsHost_);
    microphoneText_ = nullptr;
    bridge_ = nullptr;

    connect(field_, &QLineEdit::textChanged, this, [this] {
        // The Call button takes numbers only. A name is turned into a number by pressing Return or
        // by choosing a row.
        call_->setEnabled(ContactMatch::looksLikeNumber(field_->text()));
        rebuildMatches();
    });
    connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(call_, &QAbstractButton::clicked, this, [this] {
        if (const auto n = ParticipantDial::dial(field_->text())) {
            operations_.addParticipant(*n);
            field_->clear();
        }
    });
    connect(install_, &QAbstractButton::clicked, this, [this] { operations_.installMeetingMicrophone(); });
    // Set by hand, since the field starts empty and textChanged has not fired yet.
    call_->setEnabled(false);
    refresh();
}

QString ParticipantsPopover::number() const { return field_->text(); }
void ParticipantsPopover::setNumber(const QString& number) { field_->setText(number); }

void ParticipantsPopover::submit()
{
    // Unlike the Call button, Return also resolves a name to the first matching contact. The field
    // is cleared only when there was something to dial.
    if (const auto n = ParticipantDial::submit(appState_.contacts.get(), field_->text())) {
        operations_.addParticipant(*n);
        field_->clear();
    }
}

void ParticipantsPopover::rebuildMatches()
{
    clearLayout(matchesHost_);
    int i = 0;
    // Text that looks like a number shows no rows, and blank text gets none because matches
    // returns an empty list for it; the host is hidden in both cases.
    if (!ContactMatch::looksLikeNumber(field_->text())) {
        for (const auto& contact : ContactMatch::matches(appState_.contacts.get(), field_->text())) {
            if (i == ContactMatch::shownMatches)
                break;
            auto* row = new PersonRow(QStringLiteral("person.crop.circle"), ContactMatch::label(contact),
                                      contact.name ? std::optional<QString>(contact.phoneNumber) : std::nullopt,
                                      matchesHost_);
            row->setObjectName(QStringLiteral("participantsPopover.match.%1").arg(i++));
            connect(row, &QAbstractButton::clicked, this, [this, number = contact.phoneNumber] {
                if (const auto n = ParticipantDial::dial(number)) {
                    operations_.addParticipant(*n);
                    field_->clear();
                }
            });
            matchesHost_->layout()->addWidget(row);
        }
    }
    matchesHost_->setVisible(i > 0);
    adjustSize();
}

// Rebuilds everything that depends on AppState and leaves field_ alone, so a half-typed text
// survives. The matches are renewed as well, because the contacts may have changed under the same
// text.
void ParticipantsPopover::refresh()
{
    rebuildMatches();
    auto* failureBox = findChild<QWidget*>(QStringLiteral("participantsPopover.failureBox"));
    clearLayout(failureBox);
    const auto& message = appState_.addParticipantMessage.get();
    // The box has been cleared by now, so an old failure disappears once the message is gone from
    // the state.
    failureBox->setVisible(message.has_value());
    if (message)
        failureBox->layout()->addWidget(symbolLabel(QStringLiteral("participantsPopover.failure"),
                                                    QStringLiteral("exclamationmark.triangle"), *message, orange,
                                                    failureBox));
    auto* bridgeBox = findChild<QWidget*>(QStringLiteral("participantsPopover.bridgeBox"));
    clearLayout(bridgeBox);
    const BridgeLine line = BridgeLine::present(MeetingCallState::bridgePhase(appState_));
    const QColor color = line.tone == BridgeLine::Tone::green    ? green
                         : line.tone == BridgeLine::Tone::orange ? orange
                                                                 : secondary(this);
    bridgeBox->layout()->addWidget(
        symbolLabel(QStringLiteral("participantsPopover.bridge"), line.symbol, line.text, color, bridgeBox));
    showMicrophoneLine(MeetingCallState::meetingMicrophoneLine(appState_));
    fillParticipantRows(participantsHost_, appState_.participants.get(), QStringLiteral("Remove from the meeting"),
                        [this](const APIService::MeetingParticipant& p) { operations_.removeParticipant(p); });
    adjustSize();
}

void ParticipantsPopover::showMicrophoneLine(const std::optional<MeetingMicrophoneLineView>& mic)
{
    // Without a value the whole block is hidden, and the install button and note keep the
    // visibility they last had until a value arrives.
    microphone_->setVisible(mic.has_value());
    auto* micLine = findChild<QWidget*>(QStringLiteral("participantsPopover.microphoneLine"));
    clearLayout(micLine);
    if (mic) {
        micLine->layout()->addWidget(symbolLabel(QStringLiteral("participantsPopover.microphoneText"),
                                                 mic->isWorking ? QStringLiteral("mic.fill") : QStringLiteral("mic.slash"),
                                                 mic->text, mic->isWorking ? secondary(this) : orange, micLine));
        install_->setVisible(mic->offersInstall);
        installNote_->setVisible(mic->offersInstall);
        FloaterLook::setTextColor(installNote_, secondary(this));
    }
    adjustSize();
}

// ---- call participants popover ----------------------------------------------------

CallParticipantsPopover::CallParticipantsPopover(AppState& appState, FloaterOperations& operations, QWidget* parent)
    : QWidget(parent), appState_(appState), operations_(operations)
{
    setObjectName(QStringLiteral("callParticipantsPopover"));
    setFixedWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* title = textLabel(QStringLiteral("callParticipantsPopover.title"), 13, QFont::DemiBold, this);
    title->setText(QStringLiteral("Add someone to this call"));
    column->addWidget(title);
    // A pick adds the person to the running call. Nothing here closes the popover, which depends
    // on the flag that CallPill reads.
    search_ = new ContactSearch(QStringLiteral("Name or number"), QStringLiteral("Add"),
                                [this](const QString& number, const std::optional<QString>& name) {
                                    operations_.addToCall(number, name);
                                },
                                this);
    column->addWidget(search_);
    auto* failureBox = new QWidget(this);
    failureBox->setObjectName(QStringLiteral("callParticipantsPopover.failureBox"));
    new QVBoxLayout(failureBox);
    failureBox->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(failureBox);
    failure_ = nullptr;
    participantsHost_ = new QWidget(this);
    participantsHost_->setObjectName(QStringLiteral("callParticipantsPopover.participants"));
    auto* pColumn = new QVBoxLayout(participantsHost_);
    pColumn->setContentsMargins(0, 0, 0, 0);
    pColumn->setSpacing(10);
    column->addWidget(participantsHost_);
    refresh();
}

void CallParticipantsPopover::refresh()
{
    // Typed text survives a refresh, since setLists does not touch the field.
    search_->setLists(appState_.contacts.get(), appState_.suggestedPeople.get());
    auto* failureBox = findChild<QWidget*>(QStringLiteral("callParticipantsPopover.failureBox"));
    clearLayout(failureBox);
    const auto& message = appState_.addToCallMessage.get();
    failureBox->setVisible(message.has_value());
    if (message)
        failureBox->layout()->addWidget(symbolLabel(QStringLiteral("callParticipantsPopover.failure"),
                                                    QStringLiteral("exclamationmark.triangle"), *message, orange,
                                                    failureBox));
    fillParticipantRows(participantsHost_, appState_.callParticipants.get(), QString(),
                        [this](const APIService::MeetingParticipant& p) { operations_.removeFromCall(p); });
    adjustSize();
}

} // namespace talvenor
