#pragma once

// Notes that a WebSocket's frame reader received a close frame. Qt's socket answers 1000
// for closeCode() also when no close frame came at all.

#include <QObject>

namespace talvenor {

class CloseFrameWatch final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool closeFrameReceived = false;

public slots:
    void received() { closeFrameReceived = true; }
};

} // namespace talvenor
