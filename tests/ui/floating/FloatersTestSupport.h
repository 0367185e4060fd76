/*
 * Gives floater tests two ways to observe behaviour without a real back end. PaintedFrames filters
 * a widget's events and stores one sample per paint, while its run() drives the virtual clock and
 * the event loop that make those paints happen. RecordingFloaterOperations turns calls into text
 * in one ordered list, and its fake phone line writes to that same list, so a test can compare the
 * whole sequence at once. floaterPalette supplies fixed colours, so drawing checks need not depend
 * on the style the application runs with.
 */
#pragma once

// What the floater tests share: an operations object that records each call with its
// arguments, light and dark palettes, and a record of what an animated control drew frame by
// frame.

#include "ui/floating/FloaterOperations.h"
#include "ui/floating/MeetingCallState.h"

#include "foundation/Clock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QPalette>
#include <QWidget>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>

#include <functional>
#include <memory>

namespace talvenor::test {

// The frames that reach a widget's paint event, with `sample` (what the widget draws) read at
// each; run() moves the virtual clock on in 5 ms steps and lets every frame due be painted.
class PaintedFrames : public QObject {
public:
    PaintedFrames(QWidget* widget, std::function<double()> sample) : widget_(widget), sample_(std::move(sample))
    {
        widget_->installEventFilter(this);
    }
    QList<double> values;
    void run(VirtualClock& clock, double seconds)
    {
        // The small margin absorbs rounding in the repeated addition: for 0.02 s the steps start
        // at 0, 0.005, 0.01 and 0.015, and a sum landing a hair under 0.02 must not add a fifth.
        for (double t = 0; t < seconds - 1e-9; t += 0.005) {
            clock.advance(0.005);
            QCoreApplication::processEvents();
            // The second pass gives events posted while handling the first, such as a repaint, a
            // turn before the clock moves again.
            QCoreApplication::processEvents();
        }
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A filter sees the event before the widget does, so the sample is taken just ahead of the
        // painting it belongs to.
        if (watched == widget_ && event->type() == QEvent::Paint)
            values << sample_();
        // Returning false passes the event on; true would swallow the paint and the widget would
        // never draw.
        return false;
    }

private:
    // Not owned; after construction it serves only for comparing addresses.
    QWidget* widget_;
    std::function<double()> sample_;
};

class RecordingFloaterOperations : public FloaterOperations {
public:
    QStringList calls;

    // An absent value becomes a dash, which keeps it apart from an empty string: style "formal"
    // with neither option is recorded as "applySuggestion(formal,-,-)".
    static QString opt(const std::optional<QString>& v) { return v ? *v : QStringLiteral("-"); }

    void stopRecording() override { calls << QStringLiteral("stopRecording"); }
    void applySuggestion(const QString& style, const std::optional<QString>& modeId,
                         const std::optional<QString>& targetLanguage) override
    {
        // The three texts are filled in by one arg() call, so a "%2" inside an argument is not
        // taken for a placeholder.
        calls << QStringLiteral("applySuggestion(%1,%2,%3)").arg(style, opt(modeId), opt(targetLanguage));
    }
    void dismissSuggestions() override { calls << QStringLiteral("dismissSuggestions"); }
    void suggestionBarHoverChanged(bool hovering) override
    {
        calls << QStringLiteral("suggestionBarHoverChanged(%1)").arg(hovering ? "true" : "false");
    }
    void addWordFix() override { calls << QStringLiteral("addWordFix"); }
    void dismissWordFixAsk() override { calls << QStringLiteral("dismissWordFixAsk"); }
    void restartWordFixAskTimer() override { calls << QStringLiteral("restartWordFixAskTimer"); }
    void selectLanguage(const std::optional<QString>& code) override
    {
        calls << QStringLiteral("selectLanguage(%1)").arg(opt(code));
    }
    void hideFloatingWindow() override { calls << QStringLiteral("hideFloatingWindow"); }

    void startMeeting() override { calls << QStringLiteral("startMeeting"); }
    void endMeeting() override { calls << QStringLiteral("endMeeting"); }
    void toggleMeetingMute() override { calls << QStringLiteral("toggleMeetingMute"); }
    void dismissMeetingAsk() override { calls << QStringLiteral("dismissMeetingAsk"); }
    void meetingAskHoverChanged(bool hovering) override
    {
        calls << QStringLiteral("meetingAskHoverChanged(%1)").arg(hovering ? "true" : "false");
    }
    void openMeeting(const QString& id) override { calls << QStringLiteral("openMeeting(%1)").arg(id); }
    void dismissMeeting() override { calls << QStringLiteral("dismissMeeting"); }
    void addParticipant(const QString& number) override { calls << QStringLiteral("addParticipant(%1)").arg(number); }
    void removeParticipant(const Participant& p) override
    {
        // Only the callSid goes into the record, so two participants differing in other fields
        // look the same here.
        calls << QStringLiteral("removeParticipant(%1)").arg(p.callSid);
    }
    void installMeetingMicrophone() override { calls << QStringLiteral("installMeetingMicrophone"); }
    void declineIncomingCall() override { calls << QStringLiteral("declineIncomingCall"); }
    void answerIncomingCall() override { calls << QStringLiteral("answerIncomingCall"); }
    void dismissCall() override { calls << QStringLiteral("dismissCall"); }
    void startCall(const QString& number, const std::optional<QString>& name) override
    {
        calls << QStringLiteral("startCall(%1,%2)").arg(number, opt(name));
    }
    void addToCall(const QString& number, const std::optional<QString>& name) override
    {
        calls << QStringLiteral("addToCall(%1,%2)").arg(number, opt(name));
    }
    void removeFromCall(const Participant& p) override { calls << QStringLiteral("removeFromCall(%1)").arg(p.callSid); }

    // A phone line that records what is asked of it and shares the call log.
    class FakeVoiceLine : public VoiceLine {
    public:
        // Keeps a reference to the owner's list, which must therefore outlive this object.
        explicit FakeVoiceLine(QStringList& calls) : calls_(calls) {}
        bool onCall = false;
        std::optional<QDateTime> since;
        bool isOnCall() const override { return onCall; }
        std::optional<QDateTime> liveSince() const override { return since; }
        // Hanging up is only recorded; onCall and since stay as the test set them.
        void hangUp() override { calls_ << QStringLiteral("VoiceClient.hangUp"); }

    private:
        QStringList& calls_;
    };
    // Must stay declared after calls, since members are initialised in declaration order and this
    // one binds to that list.
    FakeVoiceLine voice{calls};
    VoiceLine& voiceLine() override { return voice; }
};

// The style is created only to read its palette and is freed on return; the palette is a value and
// outlives it. For dark, setColor without a colour group changes the active, inactive and disabled
// groups alike, and roles not named below keep Fusion's colours.
inline QPalette floaterPalette(bool dark)
{
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p = fusion->standardPalette();
    if (!dark)
        return p;
    const QColor window(38, 38, 40), text(235, 235, 240);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(28, 28, 30));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    return p;
}

} // namespace talvenor::test
