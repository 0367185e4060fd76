#pragma once

// Device IO for tests: nothing runs by itself; cycle() plays one IO cycle of a running
// procedure on the caller's thread, which thereby plays the real-time thread.

#include "platform/DeviceIO.h"

#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace talvenor {

class SimDeviceIOHost final : public DeviceIOHost {
public:
    SimDeviceIOHost();
    ~SimDeviceIOHost() override;

    class Installed;

    // --- the test's controls ---
    // create() answers null for this UID / start() fails for it.
    void setCreateFails(const QString& uid, bool fails);
    void setStartFails(const QString& uid, bool fails);
    // Called (on the starting thread) after a successful start, with the UID.
    std::function<void(const QString&)> onStart;
    // Runs one cycle of the running IO on `uid`: capture hands `input` in; playback
    // answers what the procedure wrote for `frames` frames. False when none runs.
    bool cycle(const QString& uid, const std::vector<float>& input, double rate, std::optional<uint64_t> hostTime);
    std::vector<float> render(const QString& uid, uint32_t frames);
    bool isRunning(const QString& uid) const;
    int existing() const; // made and not yet destroyed
    // Every create, start, stop and destroy in order, as "start <uid>" and so on.
    QStringList events() const;
    void clearEvents();

    // --- DeviceIOHost ---
    using DeviceIOHost::create;
    std::unique_ptr<DeviceIO> create(const QString& uid, Direction direction, double rate, DeviceIOProc proc,
                                     void* client, const QString& together) override;
    // The `together` the running IO on `uid` was made with (empty: on its own).
    QString together(const QString& uid) const;

private:
    class IO;
    friend class IO;
    mutable std::recursive_mutex lock_;
    std::vector<IO*> ios_;
    QStringList createFails_;
    QStringList startFails_;
    QStringList events_;
};

class SimDeviceIOHost::Installed {
public:
    Installed() { DeviceIOHost::install(&host); }
    ~Installed() { DeviceIOHost::install(nullptr); }
    SimDeviceIOHost host;
};

} // namespace talvenor
