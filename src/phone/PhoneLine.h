#pragma once

// The phone line as the controller's call participant and conference line features use
// it: its state, the live call's id, muting, placing the meeting line and hanging up.
// The phone line client implements it; tests put in a scripted line. Main thread.

#include "foundation/Published.h"

#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace talvenor {

class PhoneLine {
public:
    struct State {
        enum class Kind { idle, loading, ready, connecting, live, incoming, failed };
        Kind kind = Kind::idle;
        QString text; // incoming: the caller's number; failed: the sentence shown
        static State idle() { return {Kind::idle, {}}; }
        static State loading() { return {Kind::loading, {}}; }
        static State ready() { return {Kind::ready, {}}; }
        static State connecting() { return {Kind::connecting, {}}; }
        static State live() { return {Kind::live, {}}; }
        static State incoming(QString number) { return {Kind::incoming, std::move(number)}; }
        static State failed(QString sentence) { return {Kind::failed, std::move(sentence)}; }
        bool operator==(const State&) const = default;
    };

    virtual ~PhoneLine() = default;

    virtual State state() const = 0;
    // The current state at once, then every change (main thread).
    virtual Subscription subscribeState(std::function<void(const State&)> handler) = 0;
    // The live call's id as the page reported it.
    virtual std::optional<QString> callSid() const = 0;
    virtual void setMuted(bool muted) = 0;
    // Places a call with these parameters ({"meetingConference": room} joins a meeting line).
    virtual void connect(const QString& token, const QMap<QString, QString>& params) = 0;
    virtual void hangUp() = 0;
};

} // namespace talvenor
