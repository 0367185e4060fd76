#pragma once

// Launch at login through a desktop entry in the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default), which every
// freedesktop session starts at login. Main thread.

#include "platform/LaunchAtLogin.h"

namespace talvenor {

class XdgAutostart final : public LaunchAtLogin {
public:
    static inline const QString fileName = QStringLiteral("talvenor.desktop");

    // `folder` empty: the autostart folder under the XDG configuration folder, looked up
    // at each use. `program` empty: this program's own file.
    explicit XdgAutostart(QString folder = QString(), QString program = QString());

    bool isEnabled() const override;
    std::optional<QString> set(bool enabled) override;

    QString folder() const;
    QString entryPath() const;
    // The entry's text for a program file.
    static QByteArray entry(const QString& program);
    // The program quoted for the Exec key: reserved characters inside double quotes,
    // with `"`, `` ` ``, `$` and `\` escaped, and `%` doubled.
    static QString quotedExec(const QString& program);

private:
    QString folder_;
    QString program_;
};

} // namespace talvenor
