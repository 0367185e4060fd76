/*
 * Turns one snapshot of the program's state into everything the tray menu shows: texts, symbols,
 * switch positions, which rows are visible and which operation each row stands for. It carries out
 * none of those operations and keeps nothing between calls, so a changed state needs a new call to
 * present(). Small helpers build each row as visible, and present() then hides the ones that the
 * account, the phone line or the meeting phase rule out.
 */
#include "ui/windows/MenuBarPresenter.h"

#include "platform/Workspace.h"

#include <QCoreApplication>

namespace talvenor::MenuBarPresenter {

namespace {

// Translations are looked up under the context "MenuBarView", while shortcutWarning() uses
// "MenuBarPresenter". Text moved between the two is no longer found in its old context and appears
// untranslated.
QString tr(const char* text)
{
    return QCoreApplication::translate("MenuBarView", text);
}

MenuRowModel action(const char* symbol, const QString& label, const QString& help, MenuOperation operation,
                    const QString& shortcut = QString())
{
    MenuRowModel row;
    row.symbol = QString::fromLatin1(symbol);
    row.label = label;
    row.help = help;
    row.shortcut = shortcut;
    // Rows start out visible, so a condition on visibility has to be assigned after the row is
    // built, as present() does.
    row.visible = true;
    row.operation = operation;
    return row;
}

// The operation is the same whether the switch is on or off; isOn only records the present
// position.
MenuRowModel toggle(const char* symbol, const QString& label, const QString& help, bool isOn, MenuOperation operation)
{
    MenuRowModel row = action(symbol, label, help, operation);
    row.isToggle = true;
    row.isOn = isOn;
    return row;
}

// The order of the tests is the priority. A running recording or an open pill keeps the row even
// when another meeting is detected, so ending or closing stays within reach. Otherwise a detected
// meeting named "Weekly" gives "Record Weekly", and with no name the general "Meeting" row
// appears.
MenuRowModel meetingRow(const MenuBarState& s)
{
    if (s.meetingPhase == MenuMeetingPhase::recording)
        return action("stop.circle.fill", tr("End meeting"), tr("End the meeting and send it to your account."),
                      MenuOperation::endMeeting);
    if (s.meetingPhase == MenuMeetingPhase::setup)
        return action("xmark.circle", tr("Close"), tr("Close the meeting pill; nothing was recorded."),
                      MenuOperation::dismissMeeting);
    if (s.meetingToRecordName)
        return action("record.circle", tr("Record ") + *s.meetingToRecordName,
                      *s.meetingToRecordName
                          + tr(" is on. Records it from the speakers and the microphone. No bot joins."),
                      MenuOperation::startMeeting);
    return action("person.2.wave.2.fill", tr("Meeting"),
                  tr("The call you are on, from the speakers and the microphone. No bot joins."),
                  MenuOperation::beginMeeting);
}

} // namespace

QString shortcutWarning(const QString& registrationError)
{
    return registrationError + QLatin1Char(' ')
        + QCoreApplication::translate("MenuBarPresenter", "Choose another shortcut in Settings, General.");
}

QString displayVersion(const QString& buildVersion)
{
    // A build without a version shows as "v0.0.0" in the menu, since present() puts the "v" in
    // front.
    return buildVersion.isEmpty() ? QStringLiteral("0.0.0") : buildVersion;
}

std::optional<QUrl> downloadAddress(const QString& text)
{
    // Surrounding spaces are dropped first; strict parsing then makes a malformed address invalid
    // where the tolerant mode would try to repair it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!Workspace::isWebAddress(url))
        return std::nullopt;
    return url;
}

MenuBarModel present(const MenuBarState& s)
{
    MenuBarModel m;
    m.recording = s.isRecording;
    m.statusText = s.isRecording ? tr("Recording...") : tr("Ready");
    m.versionText = QStringLiteral("v") + displayVersion(s.version);

    m.signedIn = s.isAuthenticated;
    // This line reads "Signed in" whenever no address is known, even for a signed-out user, so
    // signedIn is the field that tells whether it applies.
    m.accountLine = s.userEmail && !s.userEmail->isEmpty() ? *s.userEmail : tr("Signed in");
    m.appleVisible = !s.isAuthenticated && s.isAppleAuthAvailable;
    m.signInEnabled = !s.isAuthenticating;

    m.autoPaste = action("mic.fill", tr("Auto Paste"), tr("Dictate; the text is pasted where the cursor is when you stop."),
                         MenuOperation::autoPaste, s.pasteShortcut);
    m.stream = action("waveform", tr("Stream"), tr("Dictate; the words are typed as you speak."),
                      MenuOperation::stream, s.streamShortcut);
    // The presence of an error decides, not its text: an empty message still shows the advice to
    // choose another shortcut.
    m.shortcutWarningVisible = s.shortcutRegistrationError.has_value();
    m.shortcutWarning = s.shortcutRegistrationError ? shortcutWarning(*s.shortcutRegistrationError) : QString();
    m.autoClean = toggle("wand.and.stars", tr("Auto clean"),
                         tr("Cleans fillers, false starts and corrections like \"wait, no\". With local recognition, "
                            "only the text goes to Talvenor, or to your configured AI provider."),
                         s.autoCleanup, MenuOperation::toggleAutoClean);
    m.autoClean.visible = s.canAutoClean;
    m.compactCountdown = toggle("timer", tr("Compact countdown"),
                                tr("Shows a small countdown beside your text after dictation. Hover to pause it and "
                                   "open corrections."),
                                s.resultAnchorEnabled, MenuOperation::toggleCompactCountdown);

    // An unknown answer counts as no, so the call and ring rows stay hidden until the line is
    // known to take participants.
    const bool phoneReady = s.canAddParticipants.value_or(false);
    m.callsDividerVisible = s.isAuthenticated;
    const QString callHelp =
        tr("Someone by phone, from your Talvenor number. Recorded and written up like the calls on your phone.");
    // One row serves both directions: it offers a call while idle and hanging up in any other call
    // state, with the same help text.
    m.call = s.callIsIdle ? action("phone.fill", tr("Call"), callHelp, MenuOperation::beginCall)
                          : action("phone.down.fill", tr("Hang up"), callHelp, MenuOperation::dismissCall);
    m.call.visible = s.isAuthenticated && phoneReady;
    m.meeting = meetingRow(s);
    m.meeting.visible = s.isAuthenticated;
    // The row names what a click will do, not the current state, so a muted microphone offers
    // "Unmute microphone". It is built in every phase and shown only during a recording.
    m.microphone = s.meetingMuted
        ? action("mic.fill", tr("Unmute microphone"), tr("Your voice goes back into the recording and the phone line."),
                 MenuOperation::unmuteMicrophone)
        : action("mic.slash.fill", tr("Mute microphone"),
                 tr("The recording and the meeting's phone line stop hearing you. The call audio is still recorded."),
                 MenuOperation::muteMicrophone);
    m.microphone.visible = s.isAuthenticated && s.meetingPhase == MenuMeetingPhase::recording;
    m.detectMeetings = toggle("sparkle.magnifyingglass", tr("Detect meetings"), QString(), s.detectMeetings,
                              MenuOperation::toggleDetectMeetings);
    // Detection needs only the account, whereas the ring row below also needs the phone line.
    m.detectMeetings.visible = s.isAuthenticated;
    m.ring = toggle("bell.fill", tr("Ring this computer"),
                    tr("The phone rings as well; whichever answers takes the call. Calls you place from this "
                       "computer are not affected."),
                    s.ringForIncomingCalls, MenuOperation::toggleRing);
    m.ring.visible = s.isAuthenticated && phoneReady;

    // A required update outranks an available one.
    const std::optional<MenuUpdate>& update = s.updateRequired ? s.updateRequired : s.updateAvailable;
    // With 3.1 required and 3.2 available, the row says "Update Required" and "Version 3.1", and
    // its download address belongs to 3.1 too. With neither, the update fields keep the model's
    // defaults.
    if (update) {
        m.updateVisible = true;
        m.updateRequired = bool(s.updateRequired);
        m.updateSymbol = m.updateRequired ? QStringLiteral("exclamationmark.triangle.fill")
                                          : QStringLiteral("arrow.down.circle.fill");
        m.updateTitle = m.updateRequired ? tr("Update Required") : tr("Update Available");
        m.updateVersionText = tr("Version ") + update->version;
        m.updateDownloadUrl = update->downloadUrl;
    }
    return m;
}

} // namespace talvenor::MenuBarPresenter
