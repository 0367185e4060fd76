#include "ui/floating/MeetingCallState.h"

#include "app/AppState.h"

namespace talvenor {

namespace {

// Reads `x` whether it is a published property, a plain member's value or a function.
template <typename T>
decltype(auto) value(const T& x)
{
    if constexpr (requires { x.get(); })
        return x.get();
    else
        return (x);
}

#define TALVENOR_HAS_CASE(P, c) requires { P::c; }

template <typename P>
MeetingPhaseView meetingView(const P& phase)
{
    using K = MeetingPhaseView::Kind;
    MeetingPhaseView v;
    if constexpr (requires { phase.kind; }) {
        v = meetingView(phase.kind);
        if constexpr (requires { QString(phase.recordingId); })
            v.recordingId = phase.recordingId;
        if constexpr (requires { QString(phase.message); })
            v.message = phase.message;
        return v;
    } else {
        auto is = [&](auto c) { return phase == c; };
        if constexpr (TALVENOR_HAS_CASE(P, idle)) { if (is(P::idle)) return v; }
        if constexpr (TALVENOR_HAS_CASE(P, setup)) { if (is(P::setup)) v.kind = K::setup; }
        if constexpr (TALVENOR_HAS_CASE(P, asking)) { if (is(P::asking)) v.kind = K::setup; }
        if constexpr (TALVENOR_HAS_CASE(P, starting)) { if (is(P::starting)) v.kind = K::starting; }
        if constexpr (TALVENOR_HAS_CASE(P, recording)) { if (is(P::recording)) v.kind = K::recording; }
        if constexpr (TALVENOR_HAS_CASE(P, stopping)) { if (is(P::stopping)) v.kind = K::uploading; }
        if constexpr (TALVENOR_HAS_CASE(P, uploading)) { if (is(P::uploading)) v.kind = K::uploading; }
        if constexpr (TALVENOR_HAS_CASE(P, saved)) { if (is(P::saved)) v.kind = K::saved; }
        if constexpr (TALVENOR_HAS_CASE(P, done)) { if (is(P::done)) v.kind = K::saved; }
        if constexpr (TALVENOR_HAS_CASE(P, failed)) { if (is(P::failed)) v.kind = K::failed; }
        return v;
    }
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
    v.label = phase.label;
    v.seconds = phase.seconds;
    v.message = phase.message;
    return v;
}

template <typename P>
BridgePhaseView bridgeView(const P& phase)
{
    using K = BridgePhaseView::Kind;
    BridgePhaseView v;
    if constexpr (requires { phase.kind; }) {
        v = bridgeView(phase.kind);
        if constexpr (requires { QString(phase.message); })
            v.message = phase.message;
        return v;
    } else {
        auto is = [&](auto c) { return phase == c; };
        if constexpr (TALVENOR_HAS_CASE(P, connecting)) { if (is(P::connecting)) v.kind = K::connecting; }
        if constexpr (TALVENOR_HAS_CASE(P, opening)) { if (is(P::opening)) v.kind = K::connecting; }
        if constexpr (TALVENOR_HAS_CASE(P, live)) { if (is(P::live)) v.kind = K::live; }
        if constexpr (TALVENOR_HAS_CASE(P, open)) { if (is(P::open)) v.kind = K::live; }
        if constexpr (TALVENOR_HAS_CASE(P, failed)) { if (is(P::failed)) v.kind = K::failed; }
        return v;
    }
}
#undef TALVENOR_HAS_CASE

// An open question of the given kind, with the meeting it asks about.
std::optional<MeetingWatch::Meeting> askMeeting(const AppState& s, bool start)
{
    const std::optional<AppState::MeetingAsk> ask = s.meetingAsk.get();
    if (!ask || ask->isStart() != start)
        return std::nullopt;
    return ask->meeting;
}

template <typename S>
std::optional<MeetingMicrophoneLineView> microphoneLine(const S& s)
{
    const auto line = s.meetingMicrophoneLine();
    if (!line)
        return std::nullopt;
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
