#pragma once

// Shared by the window tests: operations that note each call, and widget lookups.

#include "ui/windows/AppOperations.h"

#include <QStringList>
#include <QTest>
#include <QWidget>

namespace talvenor::test {

// Notes every operation the windows ask for. Signing out still signs out, so the
// window's reaction to it can be seen.
class NotingOperations : public AppStateOperations {
public:
    using AppStateOperations::AppStateOperations;
    QStringList calls;

    void startRecording(InputMode mode) override
    {
        calls << (mode == InputMode::clipboard ? QStringLiteral("startRecording(clipboard)")
                                               : QStringLiteral("startRecording(streaming)"));
    }
    void beginCall() override { calls << QStringLiteral("beginCall"); }
    void dismissCall() override { calls << QStringLiteral("dismissCall"); }
    void endMeeting() override { calls << QStringLiteral("endMeeting"); }
    void dismissMeeting() override { calls << QStringLiteral("dismissMeeting"); }
    void startMeeting() override { calls << QStringLiteral("startMeeting"); }
    void beginMeeting() override { calls << QStringLiteral("beginMeeting"); }
    void setMeetingMuted(bool muted) override
    {
        calls << (muted ? QStringLiteral("setMeetingMuted(true)") : QStringLiteral("setMeetingMuted(false)"));
    }
    void refreshPhoneReady() override { calls << QStringLiteral("refreshPhoneReady"); }
    void selectLanguage(const std::optional<QString>& code) override
    {
        calls << QStringLiteral("selectLanguage(%1)").arg(code.value_or(QStringLiteral("none")));
    }
    void signIn(const QString& provider) override { calls << QStringLiteral("signIn(%1)").arg(provider); }
    void signOut() override
    {
        calls << QStringLiteral("signOut");
        AppStateOperations::signOut();
    }
};

template <typename T = QWidget>
T* child(const QWidget* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    if (!found)
        qWarning("no widget named %s", qPrintable(name));
    return found;
}

// Shown as far as the window goes: the widget and all its parents up to `root` are visible.
inline bool shownIn(const QWidget* widget, const QWidget* root)
{
    return widget && widget->isVisibleTo(root);
}

} // namespace talvenor::test
