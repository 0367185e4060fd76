#pragma once

// What the tray window shows for a state, and which operation each control calls: a
// pure function, so every visibility rule is checked without widgets.

#include <QString>
#include <QUrl>

#include <optional>

namespace talvenor {

enum class MenuOperation {
    none,
    signOut,
    signInApple,
    signInGitHub,
    signInGoogle,
    autoPaste,
    stream,
    toggleAutoClean,
    toggleCompactCountdown,
    beginCall,
    dismissCall,
    endMeeting,
    dismissMeeting,
    startMeeting,
    beginMeeting,
    muteMicrophone,
    unmuteMicrophone,
    toggleDetectMeetings,
    toggleRing,
    downloadUpdate,
    welcomeGuide,
    settings,
    quit,
};

enum class MenuMeetingPhase { idle, setup, recording, other };

struct MenuUpdate {
    QString version;
    QString downloadUrl;
};

// Everything the window reads, gathered once per refresh.
struct MenuBarState {
    bool isRecording = false;
    QString version;
    bool isAuthenticated = false;
    bool isAuthenticating = false;
    bool isAppleAuthAvailable = false;
    std::optional<QString> userEmail;
    QString pasteShortcut;
    QString streamShortcut;
    std::optional<QString> shortcutRegistrationError; // the desktop refused a shortcut
    bool canAutoClean = false;
    bool autoCleanup = false;
    bool resultAnchorEnabled = true;
    bool detectMeetings = true;
    bool ringForIncomingCalls = true;
    std::optional<bool> canAddParticipants;
    bool callIsIdle = true;
    MenuMeetingPhase meetingPhase = MenuMeetingPhase::idle;
    std::optional<QString> meetingToRecordName;
    bool meetingMuted = false;
    std::optional<MenuUpdate> updateRequired;
    std::optional<MenuUpdate> updateAvailable;
};

struct MenuRowModel {
    QString symbol;
    QString label;
    QString help;
    QString shortcut;
    bool visible = false;
    bool isToggle = false;
    bool isOn = false;
    MenuOperation operation = MenuOperation::none;
};

struct MenuBarModel {
    // Header
    bool recording = false; // the dot is red while recording, green otherwise
    QString statusText;
    QString versionText;
    // Account
    bool signedIn = false;
    QString accountLine;     // signed in: the e-mail address or "Signed in"
    bool appleVisible = false;
    bool signInEnabled = true;
    // Dictation
    MenuRowModel autoPaste, stream, autoClean, compactCountdown;
    // A shortcut the desktop refused, said under the rows it concerns.
    bool shortcutWarningVisible = false;
    QString shortcutWarning;
    // Calls and meetings
    bool callsDividerVisible = false;
    MenuRowModel call, meeting, microphone, detectMeetings, ring;
    // Update notice
    bool updateVisible = false;
    bool updateRequired = false;
    QString updateSymbol;
    QString updateTitle;
    QString updateVersionText;
    QString updateDownloadUrl;
};

namespace MenuBarPresenter {

MenuBarModel present(const MenuBarState& state);

// What the tray window and the guide say of a shortcut the desktop refused.
QString shortcutWarning(const QString& registrationError);

// The program's version as shown: the build's version, "0.0.0" when it has none.
QString displayVersion(const QString& buildVersion);

// The address "Download" opens: only a valid http or https address with a host.
std::optional<QUrl> downloadAddress(const QString& text);

} // namespace MenuBarPresenter
} // namespace talvenor
