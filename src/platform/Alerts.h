#pragma once

#include <QString>
#include <QStringList>

namespace talvenor {

struct Alert {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    QString message;
    QString informativeText;
    QStringList buttons; // the first is the default button
};

class Alerts {
public:
    virtual ~Alerts() = default;
    // Shows the alert modally; answers the index of the chosen button.
    virtual int runModal(const Alert& alert) = 0;
};

} // namespace talvenor
