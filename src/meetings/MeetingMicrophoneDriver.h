#pragma once

// Whether the virtual microphone's host (talvenor-audio) is usable, and installing or
// updating it. The program carries its own copy as a bundle folder "TalvenorAudio.driver"
// (Contents/Info.plist with a whole-number CFBundleVersion, Contents/talvenor-audio);
// installing copies the checked files into a folder under the user's data folder and
// starts them as the user's own systemd unit. Nothing runs as root and nothing goes
// through a shell. Main thread only.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace talvenor {

class MeetingMicrophoneDriver {
public:
    MeetingMicrophoneDriver() = delete;

    enum class Status { unavailable, notInstalled, outdated, notLoaded, ready };

    struct InstallError {
        enum class Kind { failed, notBundled, cancelled, didNotLoad };
        Kind kind = Kind::failed;
        QString text; // for failed
        // Empty for cancelled, which callers treat as a quiet outcome.
        QString description() const;
        bool operator==(const InstallError&) const = default;
    };

    // A file the installer may copy, with the SHA-256 (lower-case hex) the build recorded.
    struct ShippedFile {
        QString relativePath; // inside the bundle, e.g. "Contents/talvenor-audio"
        QString sha256;
    };

    static constexpr const char* kBundleName = "TalvenorAudio.driver";
    static constexpr const char* kUnitName = "talvenor-audio.service";

    // "<user data>/talvenor/audio" unless set (tests, or a packager's choice).
    static QString installFolder();
    static void setInstallFolder(const QString& folder);
    static QString installedPath();
    // The program's own copy, when a folder exists there.
    static std::optional<QString> bundledPath();
    static void setBundledPath(const QString& path);
    // The files the build shipped; installing copies these and nothing else.
    static void setShippedFiles(const QList<ShippedFile>& files);
    // Where the user's units live: "$XDG_CONFIG_HOME/systemd/user".
    static QString unitFolder();
    static void setUnitFolder(const QString& folder);
    // The program run as "systemctl --user …"; tests point it elsewhere.
    static void setSystemctl(const QString& program);
    // Whether the feed device is there; by default asks the sound server for its UID.
    static void setFeedProbe(std::function<bool()> probe);

    // The whole number in Contents/Info.plist's CFBundleVersion string, or none.
    static std::optional<qint64> version(const QString& bundlePath);
    static Status status();

    // Copies, enables and starts the host, then waits up to 10 s for its feed.
    static QCoro::Task<std::optional<InstallError>> install();

    // The line of a unit file that runs path, quoted for systemd.
    static QString execStartLine(const QString& path);
    // Parses a decimal integer as the version rule wants it.
    static std::optional<qint64> parseVersion(const QString& text);
};

} // namespace talvenor
