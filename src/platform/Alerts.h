#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace talvenor {

struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    QString message;
    QString informativeText;
    QStringList buttons; // the first is the default button
    // Keeps input from the program's other windows until it is answered. A question that
    // may wait while the user goes on working (a meeting offer, a ringing call) is not.
    bool blocksOtherWindows = false;
};

class Alerts {
public:
    virtual ~Alerts() = default;
    // Main thread. Shows the alert and returns at once: no event loop of its own runs
    // while it waits. `answered` gets the index of the chosen button, or -1 when the
    // alert was closed without one.
    virtual void ask(const Alert& alert, std::function<void(int)> answered) = 0;
};

} // namespace talvenor
