/*
 * Translates the controller's meeting, call and bridge state into plain view structs, and decides
 * from an application id whether a meeting counts as a call. Each function in MeetingCallState
 * reads the current state from AppState and returns a fresh copy through a helper. Nothing is
 * cached or subscribed to here, so callers ask again after a change.
 */
#include "ui/floating/MeetingCallState.h"

#include "app/AppState.h"

namespace talvenor {

namespace {

// The source has one string with two uses: the recording id when saved, the message when failed.
// Splitting it by kind keeps an id from showing up as a message; the other kinds leave both fields
// empty.
MeetingPhaseView meetingView(const AppState::MeetingPhase& phase)
{
    using K = MeetingPhaseView::Kind;
    using M = AppState::MeetingPhase::Kind;
    MeetingPhaseView v;
    switch (phase.kind) {
    case M::idle: v.kind = K::idle; break;
    case M::setup: v.kind = K::setup; break;
    case M::starting: v.kind = K::starting; break;
    case M::recording: v.kind = K::recording; break;
    case M::uploading: v.kind = K::uploading; break;
    case M::saved:
        v.kind = K::saved;
        v.recordingId = phase.value;
        break;
    case M::failed:
        v.kind = K::failed;
        v.message = phase.value;
        break;
    }
    return v;
}

CallPhaseView callView(const AppState::CallPhase& phase)
{
    using K = CallPhaseView::Kind;
    using C = AppState::CallPhase::Kind;
    CallPhaseView v;
    switch (phase.kind) {
    case C::idle: v.kind = K::idle; break;
    case C::picking: v.kind = K::picking; break;
    case C::dialing: v.kind = K::dialing; break;
    case C::live: v.kind = K::live; break;
    case C::ended: v.kind = K::ended; break;
    case C::failed: v.kind = K::failed; break;
    }
    // These have a field each in the source, so they are copied whatever the kind is; readers go
    // by kind to know which one counts.
    v.label = phase.label;
    v.seconds = phase.seconds;
    v.message = phase.message;
    return v;
}

BridgePhaseView bridgeView(const AppState::BridgePhase& phase)
{
    using K = BridgePhaseView::Kind;
    using B = AppState::BridgePhase::Kind;
    BridgePhaseView v;
    switch (phase.kind) {
    case B::off: v.kind = K::off; break;
    case B::connecting: v.kind = K::connecting; break;
    case B::live: v.kind = K::live; break;
    case B::failed:
        v.kind = K::failed;
        v.message = phase.message;
        break;
    }
    return v;
}

// An open question of the given kind, with the meeting it asks about.
std::optional<MeetingWatch::Meeting> askMeeting(const AppState& s, bool start)
{
    const std::optional<AppState::MeetingAsk> ask = s.meetingAsk.get();
    // One optional holds either question, so an open start question gives nothing when the end
    // question is asked for, and the reverse.
    if (!ask || ask->isStart() != start)
        return std::nullopt;
    return ask->meeting;
}

std::optional<MeetingMicrophoneLineView> microphoneLine(const AppState& s)
{
    const auto line = s.meetingMicrophoneLine();
    if (!line)
        return std::nullopt;
    // The values go in by position, so their order must match the fields of
    // MeetingMicrophoneLineView.
    return MeetingMicrophoneLineView{line->text, line->isHealthy, line->offersInstall};
}

struct PrefixName {
    const char* prefix;
    const char* name;
};

// The messengers, and the call applications that are FaceTime: the rows of the meeting
// detector's tables this rule needs.
constexpr PrefixName messengers[] = {
    {"net.whatsapp.whatsapp", "WhatsApp"},
    {"desktop.whatsapp", "WhatsApp"},
    {"ru.keepcoder.telegram", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"org.whispersystems.signal-desktop", "Signal"},
    {"com.viber.osx", "Viber"},
};
constexpr const char* faceTimePrefixes[] = {"com.apple.facetime", "com.apple.avconferenced"};

} // namespace

namespace MeetingCallState {

MeetingPhaseView meetingPhase(const AppState& s) { return meetingView(s.meetingPhase.get()); }
CallPhaseView callPhase(const AppState& s) { return callView(s.callPhase.get()); }
BridgePhaseView bridgePhase(const AppState& s) { return bridgeView(s.bridgePhase.get()); }
std::optional<MeetingWatch::Meeting> meetingEndAsk(const AppState& s) { return askMeeting(s, false); }
std::optional<MeetingWatch::Meeting> meetingStartAsk(const AppState& s) { return askMeeting(s, true); }
std::optional<MeetingMicrophoneLineView> meetingMicrophoneLine(const AppState& s) { return microphoneLine(s); }

} // namespace MeetingCallState

namespace MeetingCallRule {

bool countsAsCall(const QString& appID)
{
    // The prefixes are lower case and startsWith is case-sensitive, so the id is lowered first:
    // com.apple.FaceTime becomes com.apple.facetime and matches. A longer id that begins with a
    // prefix matches as well; an empty one matches nothing.
    const QString id = appID.toLower();
    for (const auto& row : messengers)
        if (id.startsWith(QLatin1String(row.prefix)))
            return true;
    for (const char* prefix : faceTimePrefixes)
        if (id.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

} // namespace MeetingCallRule

} // namespace talvenor
