#pragma once

#include <QIcon>
#include <QString>

#include <functional>

namespace talvenor {

// The program's icon in the desktop's status area (tray).
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // False when the desktop has no status area; a small window stands in then.
    virtual bool isAvailable() const = 0;
    virtual void show(const QIcon& icon, const QString& toolTip) = 0;
    virtual void setIcon(const QIcon& icon) = 0;
    virtual void onActivated(std::function<void()> handler) = 0;
};

} // namespace talvenor
