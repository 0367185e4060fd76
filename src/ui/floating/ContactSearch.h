#pragma once

// Choosing a person to phone from the floaters: the matcher the meeting's and the
// call's searches share, the search field of the call picker and the call's add
// popover, the meeting's participants popover and the call's. The two submit rules
// differ on purpose: the meeting's dials any text of five or more characters, the
// call's picks only a number or a match. Main thread.

#include "app/AppState.h"
#include "ui/floating/MeetingCallState.h"

#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace talvenor {

class FloaterOperations;
class FloaterPillButton;

namespace ContactMatch {
// Without leading and trailing spaces and tabs (line breaks stay).
QString trimmed(const QString& text);
// At least 5 characters after trimming, each numeric or one of "+ -()".
bool looksLikeNumber(const QString& text);
// The numeric characters of `text`, in order.
QString digits(const QString& text);
// The name when present and not empty, else the number.
QString label(const APIService::Contact& contact);
// The contacts whose lower-cased label holds the query, or whose number's digits hold
// the query's digits; in the contacts' order, no limit.
std::vector<APIService::Contact> matches(const std::vector<APIService::Contact>& contacts, const QString& text);
inline constexpr int shownMatches = 6;
} // namespace ContactMatch

// What Return does in the meeting's participants popover: the number to dial, none
// for a trimmed text under 5 characters. A first match wins unless the text looks like
// a number; a text of five or more characters that matches no one is dialled as typed.
namespace ParticipantDial {
std::optional<QString> dial(const QString& text);
std::optional<QString> submit(const std::vector<APIService::Contact>& contacts, const QString& text);
} // namespace ParticipantDial

// What submitting the call's search picks: a number that looks like one, else the first
// match, else nothing.
namespace ContactPick {
struct Choice {
    QString number;
    std::optional<QString> name;
    bool operator==(const Choice&) const = default;
};
std::optional<Choice> submit(const std::vector<APIService::Contact>& contacts, const QString& text);
} // namespace ContactPick

// A suggested person's number, name and reason, however the controller spells them.
namespace SuggestedPersonView {
QString number(const AppState::SuggestedPerson& person);
std::optional<QString> name(const AppState::SuggestedPerson& person);
std::optional<QString> reason(const AppState::SuggestedPerson& person);
} // namespace SuggestedPersonView

// The line's state in the meeting's participants popover.
struct BridgeLine {
    QString text;
    QString symbol; // none for the plain explanation
    enum class Tone { secondary, green, orange } tone = Tone::secondary;
    bool operator==(const BridgeLine&) const = default;
    static BridgeLine present(const BridgePhaseView& phase);
};

// A participant row: symbol, its colour, the two lines and whether it can be dropped.
struct ParticipantRow {
    QString symbol;
    bool green = false;
    QString title;
    QString status;
    bool removable = false;
    static ParticipantRow present(const APIService::MeetingParticipant& participant);
};

// A `Qt::Popup` frame shown by a floater's button while a flag of the controller is
// set; closing it in any way (a click elsewhere, Escape) reports `closed`.
class FloaterPopover : public QFrame {
    Q_OBJECT
public:
    explicit FloaterPopover(QWidget* content, std::function<void()> closed, QWidget* parent = nullptr);
    // Opens below `anchor` (above it when `above`), or closes, to follow the flag.
    void follow(bool open, QWidget* anchor, bool above = false);
    QWidget* content() const { return content_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* content_;
    std::function<void()> closed_;
    bool following_ = false;
};

// The search field with its pick button, suggested people and matching contacts.
class ContactSearch : public QWidget {
    Q_OBJECT
public:
    using Pick = std::function<void(const QString& number, const std::optional<QString>& name)>;
    ContactSearch(const QString& placeholder, const QString& verb, Pick onPick, QWidget* parent = nullptr);

    void setLists(const std::vector<APIService::Contact>& contacts,
                  const std::vector<AppState::SuggestedPerson>& suggested);
    QString text() const;
    void setText(const QString& text);
    void submit();
    bool pickable() const;
    double pickOpacity() const { return pickable() ? 1.0 : 0.45; }

private:
    void rebuild();
    QLineEdit* field_;
    FloaterPillButton* pick_;
    QVBoxLayout* rows_;
    QWidget* rowsHost_;
    Pick onPick_;
    std::vector<APIService::Contact> contacts_;
    std::vector<AppState::SuggestedPerson> suggested_;
};

// The meeting's "Add someone by phone" popover.
class ParticipantsPopover : public QWidget {
    Q_OBJECT
public:
    ParticipantsPopover(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();
    QString number() const;
    void setNumber(const QString& number);
    void submit();
    // The meeting microphone's block, shown while there is a line.
    void showMicrophoneLine(const std::optional<MeetingMicrophoneLineView>& line);

private:
    void rebuildMatches();
    AppState& appState_;
    FloaterOperations& operations_;
    QLineEdit* field_;
    QPushButton* call_;
    QWidget* matchesHost_;
    QLabel* failure_;
    QLabel* bridge_;
    QWidget* microphone_;
    QLabel* microphoneText_;
    QPushButton* install_;
    QLabel* installNote_;
    QWidget* participantsHost_;
};

// The call's "Add someone to this call" popover.
class CallParticipantsPopover : public QWidget {
    Q_OBJECT
public:
    CallParticipantsPopover(AppState& appState, FloaterOperations& operations, QWidget* parent = nullptr);
    void refresh();
    ContactSearch* search() const { return search_; }

private:
    AppState& appState_;
    FloaterOperations& operations_;
    ContactSearch* search_;
    QLabel* failure_;
    QWidget* participantsHost_;
};

// Fills `host` (a vertical layout of its own) with one row per participant.
void fillParticipantRows(QWidget* host, const std::vector<APIService::MeetingParticipant>& participants,
                         const QString& removeHelp, std::function<void(const APIService::MeetingParticipant&)> remove);

} // namespace talvenor
