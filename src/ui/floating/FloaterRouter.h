#pragma once

// Which floater the floating window shows: a pure function of the controller's state,
// tested in a fixed order where the first matching row wins. Main thread.

#include <QEasingCurve>
#include <QRect>
#include <QString>

namespace talvenor {

class AppState;

enum class FloaterKind {
    loginPrompt,
    incomingCall,
    callPill,
    callPicker,
    callResult,
    meetingPill,
    meetingResult,
    listening,
    templateBusy,
    wordFixAsk,
    meetingAsk,
    result,
    notice,
    empty,
};

// The outline a floater's surface follows.
enum class FloaterShape { roundedCard, roundedStrip, capsule, none };

namespace FloaterRouter {

// The call's and the meeting's phases as far as the router tells them apart.
enum class CallStage { idle, pill, picker, result };
enum class MeetingStage { idle, pill, result };

// What the router reads of the controller.
struct State {
    bool showLoginPrompt = false;
    bool incomingCall = false;
    CallStage call = CallStage::idle;
    MeetingStage meeting = MeetingStage::idle;
    bool isRecording = false;
    bool isConnecting = false;
    bool isProcessingTemplate = false;
    bool wordFixAsk = false;
    bool meetingAskStart = false; // a question to start recording a detected meeting
    bool showSuggestions = false;
    bool dictationNotice = false;
    bool operator==(const State&) const = default;
};

State read(const AppState& appState);
FloaterKind route(const State& state);
inline FloaterKind route(const AppState& appState) { return route(read(appState)); }

FloaterShape shape(FloaterKind kind);
// Radius of the rounded shapes: 16 for cards and questions, 22 for the dictation
// layout; a capsule's is half its height; none has 0.
double cornerRadius(FloaterShape shape, double height);
// True when `area` lies where a rounded outline of `box` with `radius` is plain fill: clear
// of its 1-px edge and of its rounded corners. A surface asked to repaint only such an area
// (a small child animating inside it) fills the area and leaves the outline alone.
bool insideOutline(const QRect& area, const QRectF& box, double radius);
QString name(FloaterKind kind);
QString name(FloaterShape shape);

// Floater changes move with a spring of response 0.32 s and damping fraction 0.82.
inline constexpr double springResponse = 0.32;
inline constexpr double springDamping = 0.82;
// The spring's step response as an easing curve over `springSettleSeconds`.
QEasingCurve springCurve();
// When the spring has come within 0.1 % of its target.
double springSettleSeconds();

} // namespace FloaterRouter
} // namespace talvenor
