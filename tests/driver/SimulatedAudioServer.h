#pragma once

// A simulated audio server for the driver core: it loads the driver the way a server
// does (factory, query interface, initialise), answers the core's platform calls with a
// virtual host clock and a manual serial queue, records every property-change
// notification, and offers the property reads and IO cycles a server makes.
// Main thread only. The virtual clock moves only when a test says so.

#include "driver/TalvenorAudioDriver.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace talvenor::test {

class SimulatedAudioServer {
public:
    struct Notification {
        driver::ObjectID object;
        QList<driver::PropertySelector> selectors;
        QList<driver::PropertyScope> scopes;
        bool operator==(const Notification&) const = default;
    };

    // The host time base: one tick is 125/3 ns (24 MHz), so conversions are visible.
    static constexpr uint32_t kNumerator = 125;
    static constexpr uint32_t kDenominator = 3;

    static SimulatedAudioServer& instance();

    // Factory → query interface → initialise. False when any step failed.
    bool load();
    driver::DriverRef driver() const { return driver_; }

    // Virtual clock in nanoseconds; host ticks derive from it.
    uint64_t nowNanoseconds() const { return nowNs_; }
    uint64_t hostTicks() const { return nowNs_ * kDenominator / kNumerator; }
    void setNanoseconds(uint64_t ns) { nowNs_ = ns; }
    // The first nanosecond at which the host clock reads ticks.
    void setHostTicks(uint64_t ticks) { nowNs_ = (ticks * kNumerator + kDenominator - 1) / kDenominator; }
    // The host time at which the driver was initialised: its clock's anchor.
    uint64_t loadedAtTicks() const { return loadedAtTicks_; }
    // Moves the clock forward, running queued work as it falls due, in order.
    void advance(uint64_t ns);
    void runDue() { advance(0); }
    int queuesCreated() const { return queuesCreated_; }
    QString queueLabel() const { return queueLabel_; }
    size_t pendingWork() const { return queue_.size(); }

    QList<Notification> takeNotifications();

    // Property reads as the server makes them.
    driver::Status read(driver::ObjectID object, driver::PropertySelector selector, driver::PropertyScope scope,
                        uint32_t capacity, QByteArray* data, const void* qualifier = nullptr,
                        uint32_t qualifierSize = 0);
    uint32_t readU32(driver::ObjectID object, driver::PropertySelector selector,
                     driver::PropertyScope scope = driver::kScopeGlobal);
    QList<driver::ObjectID> readIDs(driver::ObjectID object, driver::PropertySelector selector,
                                    driver::PropertyScope scope = driver::kScopeGlobal);
    driver::ObjectID translateUID(const char* uid);

    driver::Status startIO(driver::ObjectID device);
    driver::Status stopIO(driver::ObjectID device);

    // One IO cycle, run inside a RealtimeScope.
    void writeFeed(double outputSampleTime, const std::vector<float>& samples);
    std::vector<float> readMicrophone(double inputSampleTime, uint32_t frames);

    // Stops every IO client and lets the withdrawal run: the state of a freshly loaded
    // driver (apart from the reference count and the clock).
    void settle();

    const driver::DriverPlatform& platform() const { return platform_; }

private:
    SimulatedAudioServer();

    static uint64_t hostTime(void* context);
    static void timebase(void* context, uint32_t* numerator, uint32_t* denominator);
    static void* createSerialQueue(void* context, const char* label);
    static void dispatchAfter(void* context, void* queue, uint64_t delay, void (*work)(void*), void* argument);
    static driver::Status propertiesChanged(const driver::HostInterface* host, driver::ObjectID object,
                                            uint32_t count, const driver::PropertyAddress* addresses);

    struct Work {
        uint64_t dueNs;
        uint64_t sequence;
        void (*work)(void*);
        void* argument;
    };

    driver::DriverPlatform platform_{};
    driver::HostInterface host_{};
    driver::DriverRef driver_ = nullptr;
    uint64_t nowNs_ = 3'000'000'000;
    uint64_t sequence_ = 0;
    uint64_t loadedAtTicks_ = 0;
    std::vector<Work> queue_;
    int queuesCreated_ = 0;
    QString queueLabel_;
    QList<Notification> notifications_;
};

} // namespace talvenor::test
