// The driver core under real threads with its Linux platform (the real publish queue):
// the feed's writer and the microphone's reader run their IO operations inside
// RealtimeScopes while a churn thread starts and stops feed and microphone clients and
// reads properties. Run under ThreadSanitizer it proves the core race-free. At the end
// every client stops and the microphone must be withdrawn about a second later.
// Usage: soak_driver <seconds>

#include "driver/TalvenorAudioDriver.h"
#include "RealtimeDetector.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace talvenor::driver;
using talvenor::test::RealtimeScope;
using namespace std::chrono;

namespace {

// Polled by the three worker loops. Clearing it lets each finish its current pass, so the churn
// thread leaves no start without its stop.
std::atomic<bool> gRunning{true};
std::atomic<int> gFailures{0};
std::atomic<int> gNotifications{0};
// The sample time just after the last block the feed has written; the reader derives its own
// position from it.
std::atomic<int64_t> gWriterTime{0};

void fail(const char* what)
{
    std::fprintf(stderr, "soak_driver: %s\n", what);
    gFailures.fetch_add(1);
}

// Called by the driver when properties change. It checks the address list for the plug-in and the
// microphone, and counts every call whatever its object. Calls may come from several threads,
// which is why the counters are atomic.
Status propertiesChanged(const HostInterface*, ObjectID object, uint32_t count, const PropertyAddress* addresses)
{
    if (object == kObjectID_PlugIn &&
        (count != 2 || addresses[0].mSelector != sel::DeviceList || addresses[1].mSelector != sel::OwnedObjects))
        fail("the plug-in's notification must name its device list and owned objects");
    if (object == kObjectID_Microphone && (count != 1 || addresses[0].mSelector != sel::IsAlive))
        fail("the microphone's notification must name is-alive");
    gNotifications.fetch_add(1);
    return 0;
}

// Has static storage, so the address given to Initialize stays valid for the whole run.
const HostInterface kHost = {propertiesChanged};

// Gives each sample time a recognisable value: 0 gives 1/1024, 999 gives 1000/1024, and 1000
// starts again at 1/1024. The values are exact in a float, so the reader can compare with ==, and
// for times from 0 upwards none is zero, so zero can mean silence.
float sampleAt(int64_t t)
{
    return static_cast<float>(t % 1000 + 1) / 1024.0f;
}

uint32_t readU32(DriverRef driver, ObjectID object, PropertySelector selector)
{
    const PropertyAddress address = {selector, kScopeGlobal, kElementMain};
    // Stays 0 if the driver writes no value, so a failed read looks like "not alive" or "not
    // running" to the caller.
    uint32_t value = 0;
    uint32_t size = 0;
    (*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, sizeof value, &size, &value);
    return value;
}

// Plays the part of the feed's IO thread, writing 512 frames about every millisecond at rising,
// gapless sample times.
void feedThread(DriverRef driver)
{
    constexpr uint32_t frames = 512;
    std::vector<float> buffer(frames);
    int64_t t = 0;
    while (gRunning.load()) {
        for (uint32_t i = 0; i < frames; ++i)
            buffer[i] = sampleAt(t + i);
        IOCycleInfo cycle{};
        cycle.mOutputTime.mSampleTime = static_cast<double>(t);
        {
            // The scope covers the driver call alone. The buffer is allocated before the loop, and
            // the sleep lies outside, so that what is checked is the driver's own work.
            RealtimeScope rt;
            (*driver)->DoIOOperation(driver, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix, frames,
                                     &cycle, buffer.data(), nullptr);
        }
        t += frames;
        // Published after the write has returned, so the reader aims at times whose blocks are
        // finished.
        gWriterTime.store(t);
        std::this_thread::sleep_for(microseconds(1000));
    }
}

void microphoneThread(DriverRef driver)
{
    constexpr uint32_t frames = 512;
    std::vector<float> buffer(frames);
    uint64_t heard = 0;
    while (gRunning.load()) {
        // Reads four blocks behind the writer: at writer time 10240 it asks for 8192 to 8703. The
        // first reads fall before time 0, where the feed has written nothing.
        const int64_t t = gWriterTime.load() - 2048;
        IOCycleInfo cycle{};
        cycle.mInputTime.mSampleTime = static_cast<double>(t);
        {
            RealtimeScope rt;
            (*driver)->DoIOOperation(driver, kObjectID_Microphone, kObjectID_MicrophoneStream, 2,
                                     kIOOperationReadInput, frames, &cycle, buffer.data(), nullptr);
        }
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = buffer[i];
            // Silence is allowed, since the ring may hold nothing for that time. What is not
            // allowed is a wrong sample.
            if (v == 0.0f)
                continue;
            ++heard;
            // Each slot holds the sample of its own time or, for a reader lapped by the
            // writer, of a later lap; never anything else.
            bool known = false;
            // Tries the sample's own time first and then up to 63 laps of the ring later. A time
            // and its later laps share a slot, so these are the values a fast writer may have left
            // there.
            for (int64_t lap = 0; lap < 64 && !known; ++lap)
                known = v == sampleAt(t + i + lap * kRingFrames);
            if (!known) {
                fail("the microphone read a sample the feed never wrote there");
                // One wrong sample is enough for this block; going on would flood the output with
                // up to 512 messages.
                break;
            }
        }
        // A period different from the writer's 1000 microseconds makes the two threads drift
        // against each other, so their calls meet at changing points.
        std::this_thread::sleep_for(microseconds(700));
    }
    // Guards against an empty success: if every read had been silent, the comparison above would
    // have checked nothing.
    if (heard == 0)
        fail("the microphone never heard the feed");
}

// Uses clients 7 and 8, while main holds clients 1 and 2. Stopping 7 therefore does not normally
// stop the last feed client; that case is brought about separately below.
void churnThread(DriverRef driver)
{
    uint64_t round = 0;
    while (gRunning.load()) {
        (*driver)->StartIO(driver, kObjectID_Feed, 7);
        (*driver)->StartIO(driver, kObjectID_Microphone, 8);
        readU32(driver, kObjectID_Microphone, sel::IsAlive);
        readU32(driver, kObjectID_Feed, sel::IsRunning);
        ObjectID devices[2] = {};
        uint32_t size = 0;
        const PropertyAddress list = {sel::DeviceList, kScopeGlobal, kElementMain};
        (*driver)->GetPropertyData(driver, kObjectID_PlugIn, 0, &list, 0, nullptr, sizeof devices, &size, devices);
        double sampleTime = 0;
        uint64_t hostTime = 0, seed = 0;
        (*driver)->GetZeroTimeStamp(driver, kObjectID_Feed, 7, &sampleTime, &hostTime, &seed);
        // Varies the running time over 300, 500, 700, 900 and 1100 microseconds, so that starts
        // and stops do not settle into step with the IO threads.
        std::this_thread::sleep_for(microseconds(300 + round % 5 * 200));
        (*driver)->StopIO(driver, kObjectID_Microphone, 8);
        (*driver)->StopIO(driver, kObjectID_Feed, 7);
        std::this_thread::sleep_for(microseconds(500));
        // Happens in rounds 5, 15, 25 and so on. Client 7 has already stopped by this point, so
        // stopping client 1 leaves the feed without clients.
        if (round % 10 == 5) {
            // The last feed client stops and comes back within the second: the removal
            // is requested and then replaced.
            (*driver)->StopIO(driver, kObjectID_Feed, 1);
            std::this_thread::sleep_for(microseconds(200));
            (*driver)->StartIO(driver, kObjectID_Feed, 1);
        }
        ++round;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    auto driver = static_cast<DriverRef>(TalvenorAudio_Create(nullptr, &kPlugInTypeUUID));
    void* queried = nullptr;
    // The checks run from left to right: a null driver is not dereferenced, and Initialize is
    // reached only after the interface query has succeeded. Initialize also hands over the host
    // whose callback receives the notifications.
    if (!driver || (*driver)->QueryInterface(driver, kDriverInterfaceUUID, &queried) != 0 ||
        (*driver)->Initialize(driver, &kHost) != 0) {
        std::fprintf(stderr, "soak_driver: the driver did not load\n");
        return 1;
    }

    (*driver)->StartIO(driver, kObjectID_Feed, 1);
    (*driver)->StartIO(driver, kObjectID_Microphone, 2);
    // Clients 1 and 2 are started before the threads, so both devices are running when the first
    // IO operation arrives.
    std::thread threads[] = {std::thread(feedThread, driver), std::thread(microphoneThread, driver),
                             std::thread(churnThread, driver)};
    std::this_thread::sleep_for(duration<double>(seconds));
    gRunning.store(false);
    for (auto& thread : threads)
        thread.join();
    // The churn thread restarts client 1 before it can leave its loop, so a feed client is running
    // here. A removal requested in one of its rounds must not have taken effect.
    if (readU32(driver, kObjectID_Microphone, sel::IsAlive) != 1)
        fail("the microphone must stay published while a feed client runs");

    (*driver)->StopIO(driver, kObjectID_Microphone, 2);
    (*driver)->StopIO(driver, kObjectID_Feed, 1);
    // The withdrawal runs on the real publish queue a second later.
    const auto deadline = steady_clock::now() + milliseconds(5000);
    // Polls every 50 ms and stops as soon as the microphone is gone. The limit of five seconds
    // leaves room for a slow run under a sanitizer.
    while (readU32(driver, kObjectID_Microphone, sel::IsAlive) != 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    // Reads once more, because the loop ends both on success and on reaching the deadline.
    if (readU32(driver, kObjectID_Microphone, sel::IsAlive) != 0)
        fail("the microphone was not withdrawn after the last feed client stopped");

    std::printf("soak_driver: %.1f s, %d notifications\n", seconds, gNotifications.load());
    // Failures are counted rather than ending the run, so one run can report several; any of them
    // makes the exit status 1.
    return gFailures.load() == 0 ? 0 : 1;
}
