/*
 * Reduces the app's state to a small plain struct and maps that to the one floater to show, then
 * to the outline it is drawn with. read folds the call and meeting phases into stages, and route
 * works on the result alone, so its order can be tested without an AppState. shape and
 * cornerRadius carry the chosen kind on to painting, and insideOutline tells a painter when it may
 * leave the outline out. The rest names the kinds and shapes and builds the spring easing curve.
 */
#include "ui/floating/FloaterRouter.h"

#include "app/AppState.h"

#include <cmath>

namespace talvenor::FloaterRouter {

namespace {

// Every case is named, so a case added to a phase is a compile warning here, not a
// silently wrong floater.
CallStage callStage(const AppState::CallPhase& phase)
{
    using K = AppState::CallPhase::Kind;
    // Dialing and live share the pill, ended and failed share the result, so a step within a pair
    // does not change the floater's kind.
    switch (phase.kind) {
    case K::idle: return CallStage::idle;
    case K::picking: return CallStage::picker;
    case K::dialing:
    case K::live: return CallStage::pill;
    case K::ended:
    case K::failed: return CallStage::result;
    }
    return CallStage::idle;
}

MeetingStage meetingStage(const AppState::MeetingPhase& phase)
{
    using K = AppState::MeetingPhase::Kind;
    switch (phase.kind) {
    case K::idle: return MeetingStage::idle;
    case K::setup:
    case K::starting:
    case K::recording: return MeetingStage::pill;
    case K::uploading:
    case K::saved:
    case K::failed: return MeetingStage::result;
    }
    return MeetingStage::idle;
}

} // namespace

State read(const AppState& s)
{
    State state;
    state.showLoginPrompt = s.showLoginPrompt.get();
    state.incomingCall = s.incomingCall.get().has_value();
    state.call = callStage(s.callPhase.get());
    state.meeting = meetingStage(s.meetingPhase.get());
    state.isRecording = s.isRecording.get();
    state.isConnecting = s.isConnecting.get();
    state.isProcessingTemplate = s.isProcessingTemplate.get();
    state.wordFixAsk = s.wordFixAsk.get().has_value();
    // has_value comes first because reading through an empty optional is undefined. A question to
    // end a meeting leaves this false.
    state.meetingAskStart = s.meetingAsk.get().has_value() && s.meetingAsk.get()->isStart();
    state.showSuggestions = s.showSuggestions.get();
    state.dictationNotice = s.dictationNotice.get().has_value();
    return state;
}

// The order of the tests is the priority: an incoming call during a recording shows the call, and
// listening comes back once the call has gone. An idle call or meeting breaks out of its switch
// and lets the rows below decide.
FloaterKind route(const State& s)
{
    if (s.showLoginPrompt)
        return FloaterKind::loginPrompt;
    if (s.incomingCall)
        return FloaterKind::incomingCall;
    switch (s.call) {
    case CallStage::pill: return FloaterKind::callPill;
    case CallStage::picker: return FloaterKind::callPicker;
    case CallStage::result: return FloaterKind::callResult;
    case CallStage::idle: break;
    }
    switch (s.meeting) {
    case MeetingStage::pill: return FloaterKind::meetingPill;
    case MeetingStage::result: return FloaterKind::meetingResult;
    case MeetingStage::idle: break;
    }
    if (s.isRecording || s.isConnecting)
        return FloaterKind::listening;
    if (s.isProcessingTemplate)
        return FloaterKind::templateBusy;
    if (s.wordFixAsk)
        return FloaterKind::wordFixAsk;
    // A question to end a recording meeting shows inside the meeting pill, not here.
    if (s.meetingAskStart)
        return FloaterKind::meetingAsk;
    if (s.showSuggestions)
        return FloaterKind::result;
    if (s.dictationNotice)
        return FloaterKind::notice;
    return FloaterKind::empty;
}

FloaterShape shape(FloaterKind kind)
{
    switch (kind) {
    case FloaterKind::callPill:
    case FloaterKind::meetingPill:
        return FloaterShape::capsule;
    case FloaterKind::listening:
    case FloaterKind::templateBusy:
    case FloaterKind::result:
    case FloaterKind::notice:
        return FloaterShape::roundedStrip;
    case FloaterKind::empty:
        return FloaterShape::none;
    // Prompts, questions, the picker and the call and meeting results land here, as would a kind
    // without a case of its own.
    default:
        return FloaterShape::roundedCard;
    }
}

double cornerRadius(FloaterShape shape, double height)
{
    switch (shape) {
    case FloaterShape::roundedCard: return 16;
    case FloaterShape::roundedStrip: return 22;
    case FloaterShape::capsule: return height / 2;
    case FloaterShape::none: return 0;
    }
    return 0;
}

// Tests two bands of the box: one without the left and right corner columns, one without the top
// and bottom corner rows. For a 340 x 44 box with radius 22 the first spans x 22 to 318 and y 2 to
// 42, and the second has no height, so only the first can match. An area that fits neither band
// gives false, which costs a full repaint.
bool insideOutline(const QRect& area, const QRectF& box, double radius)
{
    // Two pixels keep clear of the edge's antialiased stroke; the corners' curves lie
    // within `radius` of both sides.
    constexpr double edge = 2;
    const QRectF a(area);
    return box.adjusted(radius, edge, -radius, -edge).contains(a)
        || box.adjusted(edge, radius, -edge, -radius).contains(a);
}

QString name(FloaterKind kind)
{
    switch (kind) {
    case FloaterKind::loginPrompt: return QStringLiteral("loginPrompt");
    case FloaterKind::incomingCall: return QStringLiteral("incomingCall");
    case FloaterKind::callPill: return QStringLiteral("callPill");
    case FloaterKind::callPicker: return QStringLiteral("callPicker");
    case FloaterKind::callResult: return QStringLiteral("callResult");
    case FloaterKind::meetingPill: return QStringLiteral("meetingPill");
    case FloaterKind::meetingResult: return QStringLiteral("meetingResult");
    case FloaterKind::listening: return QStringLiteral("listening");
    case FloaterKind::templateBusy: return QStringLiteral("templateBusy");
    case FloaterKind::wordFixAsk: return QStringLiteral("wordFixAsk");
    case FloaterKind::meetingAsk: return QStringLiteral("meetingAsk");
    case FloaterKind::result: return QStringLiteral("result");
    case FloaterKind::notice: return QStringLiteral("notice");
    case FloaterKind::empty: return QStringLiteral("empty");
    }
    return {};
}

QString name(FloaterShape shape)
{
    switch (shape) {
    case FloaterShape::roundedCard: return QStringLiteral("rounded16");
    case FloaterShape::roundedStrip: return QStringLiteral("rounded22");
    case FloaterShape::capsule: return QStringLiteral("capsule");
    case FloaterShape::none: return QStringLiteral("none");
    }
    return {};
}

namespace {
// Position of an underdamped spring released at 0 towards 1, after t seconds.
double springPosition(double t)
{
    constexpr double pi = 3.14159265358979323846;
    const double omega = 2 * pi / springResponse;
    const double zeta = springDamping;
    // Holds only for damping below 1, since at 1 omegaD is 0 and the formula divides by it. With
    // 0.82 the motion passes its target by about 1 % some 0.28 s in, then comes back.
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    const double decay = std::exp(-zeta * omega * t);
    return 1 - decay * (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
}
} // namespace

// Solves exp(-damping * omega * t) = 0.001 for t: 6.91 / 16.1, about 0.43 s.
double springSettleSeconds()
{
    constexpr double pi = 3.14159265358979323846;
    const double omega = 2 * pi / springResponse;
    // The envelope of the overshoot falls below 0.1 %.
    return std::log(1000.0) / (springDamping * omega);
}

QEasingCurve springCurve()
{
    QEasingCurve curve;
    curve.setCustomType([](qreal progress) -> qreal {
        // The spring formula still leaves a small remainder at the end, so the last value is set
        // to exactly 1.
        if (progress >= 1.0)
            return 1.0;
        // Progress 0 to 1 covers the whole settling time, so an animation has to last
        // springSettleSeconds to keep the spring's speed.
        return springPosition(progress * springSettleSeconds());
    });
    return curve;
}

} // namespace talvenor::FloaterRouter
