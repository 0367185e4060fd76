#pragma once

// Receives logind's PrepareForSleep signal (QtDBus delivers signals to slots only).

#include <QObject>

#include <functional>

namespace talvenor {

class SleepListener : public QObject {
    Q_OBJECT
public:
    // Called after each resume.
    std::function<void()> woke;
public slots:
    void prepareForSleep(bool sleeping)
    {
        if (!sleeping && woke)
            woke();
    }
};

} // namespace talvenor
