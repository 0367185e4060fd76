/*
 * Drives the audio driver from tests by playing both sides a driver needs: the platform it asks
 * for time and delayed work, and the host it reports property changes to. Constructing the single
 * instance registers the platform; load() then obtains and initialises the driver, and must
 * succeed before the property and IO calls, which go through the stored driver reference. Work the
 * driver dispatches lands in one queue and runs only inside advance(), on the caller's thread.
 * Notifications gather in a list until a test takes them or settle() drops them.
 */
#include "SimulatedAudioServer.h"

#include "realtime/RealtimeDetector.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace talvenor::driver;

namespace talvenor::test {

SimulatedAudioServer& SimulatedAudioServer::instance()
{
    static SimulatedAudioServer server;
    return server;
}

SimulatedAudioServer::SimulatedAudioServer()
{
    platform_ = {this, hostTime, timebase, createSerialQueue, dispatchAfter};
    host_.PropertiesChanged = propertiesChanged;
    // Done on construction, so the platform is in place before load() can call the factory.
    setDriverPlatform(&platform_);
}

bool SimulatedAudioServer::load()
{
    void* reference = TalvenorAudio_Create(nullptr, &kPlugInTypeUUID);
    if (!reference)
        return false;
    auto candidate = static_cast<DriverRef>(reference);
    void* queried = nullptr;
    if ((*candidate)->QueryInterface(candidate, kDriverInterfaceUUID, &queried) != kStatusOK || !queried)
        return false;
    driver_ = static_cast<DriverRef>(queried);
    // The clock stands still between test steps, so this equals the time Initialize sees. At the
    // starting 3,000,000,000 ns it is 3,000,000,000 * 3 / 125 = 72,000,000 ticks.
    loadedAtTicks_ = hostTicks();
    return (*driver_)->Initialize(driver_, &host_) == kStatusOK;
}

void SimulatedAudioServer::advance(uint64_t ns)
{
    const uint64_t end = nowNs_ + ns;
    for (;;) {
        // Searched afresh on each pass because the work just run may have queued more. From 3 s,
        // advance(2 s) ends at 5 s: work due at 4 s that dispatches another 0.5 s later sees that
        // run too, at 4.5 s, while one 1.5 s later stays queued. Equal due times run in dispatch
        // order.
        auto next = std::min_element(queue_.begin(), queue_.end(), [](const Work& a, const Work& b) {
            return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.sequence < b.sequence;
        });
        if (next == queue_.end() || next->dueNs > end)
            break;
        // Copied and erased before the call, since the callback may push to the queue and
        // invalidate the iterator.
        const Work work = *next;
        queue_.erase(next);
        // Work already overdue, as after setNanoseconds() jumped ahead, runs at the current time
        // instead of turning the clock back.
        nowNs_ = std::max(nowNs_, work.dueNs);
        work.work(work.argument);
    }
    nowNs_ = end;
}

QList<SimulatedAudioServer::Notification> SimulatedAudioServer::takeNotifications()
{
    return std::exchange(notifications_, {});
}

Status SimulatedAudioServer::read(ObjectID object, PropertySelector selector, PropertyScope scope, uint32_t capacity,
                                  QByteArray* data, const void* qualifier, uint32_t qualifierSize)
{
    const PropertyAddress address = {selector, scope, kElementMain};
    QByteArray buffer(qsizetype(capacity) + 1, char(0x5A)); // one byte more to see overruns
    uint32_t size = 0xFFFF;
    const Status status = (*driver_)->GetPropertyData(driver_, object, 0, &address, qualifierSize, qualifier,
                                                      capacity, &size, buffer.data());
    // A reported size above the capacity yields capacity + 1 bytes, so a 4-byte read comes back as
    // 5 and readU32 rejects it. A size left at its initial 0xFFFF shows up the same way for
    // smaller capacities. On failure the whole buffer is returned.
    if (status == kStatusOK)
        buffer.truncate(size <= capacity ? qsizetype(size) : qsizetype(capacity) + 1);
    *data = buffer;
    return status;
}

uint32_t SimulatedAudioServer::readU32(ObjectID object, PropertySelector selector, PropertyScope scope)
{
    QByteArray data;
    if (read(object, selector, scope, 4, &data) != kStatusOK || data.size() != 4)
        return 0xDEADBEEF;
    uint32_t value = 0;
    std::memcpy(&value, data.constData(), 4);
    return value;
}

QList<ObjectID> SimulatedAudioServer::readIDs(ObjectID object, PropertySelector selector, PropertyScope scope)
{
    QByteArray data;
    QList<ObjectID> ids;
    if (read(object, selector, scope, 64, &data) != kStatusOK)
        return {0xDEADBEEF};
    // The 64-byte capacity holds at most 16 IDs; a trailing partial ID is ignored.
    for (qsizetype at = 0; at + 4 <= data.size(); at += 4) {
        ObjectID id = 0;
        std::memcpy(&id, data.constData() + at, 4);
        ids.append(id);
    }
    return ids;
}

ObjectID SimulatedAudioServer::translateUID(const char* uid)
{
    QByteArray data;
    // The qualifier is this StringRef object, passed by address with its own size, not the length
    // of the text.
    const StringRef text = uid;
    if (read(kObjectID_PlugIn, sel::TranslateUIDToDevice, kScopeGlobal, 4, &data, &text, sizeof text) != kStatusOK)
        return 0xDEADBEEF;
    ObjectID id = 0;
    std::memcpy(&id, data.constData(), 4);
    return id;
}

Status SimulatedAudioServer::startIO(ObjectID device)
{
    return (*driver_)->StartIO(driver_, device, 1);
}

Status SimulatedAudioServer::stopIO(ObjectID device)
{
    return (*driver_)->StopIO(driver_, device, 1);
}

void SimulatedAudioServer::writeFeed(double outputSampleTime, const std::vector<float>& samples)
{
    IOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = outputSampleTime;
    cycle.mOutputTime.mFlags = kTimeStampSampleTimeValid;
    std::vector<float> buffer = samples; // the server's buffer, which the driver may use in place
    // Declared after the copy, so the buffer is allocated before the scope opens and freed after
    // it closes.
    RealtimeScope rt;
    (*driver_)->BeginIOOperation(driver_, kObjectID_Feed, 1, kIOOperationWriteMix,
                                 static_cast<uint32_t>(buffer.size()), &cycle);
    (*driver_)->DoIOOperation(driver_, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix,
                              static_cast<uint32_t>(buffer.size()), &cycle, buffer.data(), nullptr);
    (*driver_)->EndIOOperation(driver_, kObjectID_Feed, 1, kIOOperationWriteMix,
                               static_cast<uint32_t>(buffer.size()), &cycle);
}

std::vector<float> SimulatedAudioServer::readMicrophone(double inputSampleTime, uint32_t frames)
{
    IOCycleInfo cycle{};
    cycle.mInputTime.mSampleTime = inputSampleTime;
    cycle.mInputTime.mFlags = kTimeStampSampleTimeValid;
    // Prefilled with 9.0 so that frames the driver leaves unwritten stand out from silence.
    std::vector<float> buffer(frames, 9.0f);
    RealtimeScope rt;
    (*driver_)->DoIOOperation(driver_, kObjectID_Microphone, kObjectID_MicrophoneStream, 1, kIOOperationReadInput,
                              frames, &cycle, buffer.data(), nullptr);
    return buffer;
}

void SimulatedAudioServer::settle()
{
    // The bound keeps a device that never stops from hanging the test; a failed read returns
    // 0xDEADBEEF, which also ends the loop.
    for (int i = 0; i < 16 && readU32(kObjectID_Microphone, sel::IsRunning) == 1; ++i)
        stopIO(kObjectID_Microphone);
    // One feed start and stop empties the ring's window even when nothing ran.
    startIO(kObjectID_Feed);
    for (int i = 0; i < 16 && readU32(kObjectID_Feed, sel::IsRunning) == 1; ++i)
        stopIO(kObjectID_Feed);
    advance(2'000'000'000);
    // Cleared last, so notifications raised by the stops and by the work just run are dropped too.
    notifications_.clear();
}

uint64_t SimulatedAudioServer::hostTime(void* context)
{
    return static_cast<SimulatedAudioServer*>(context)->hostTicks();
}

void SimulatedAudioServer::timebase(void*, uint32_t* numerator, uint32_t* denominator)
{
    *numerator = kNumerator;
    *denominator = kDenominator;
}

void* SimulatedAudioServer::createSerialQueue(void* context, const char* label)
{
    auto* server = static_cast<SimulatedAudioServer*>(context);
    ++server->queuesCreated_;
    server->queueLabel_ = QString::fromUtf8(label);
    return server;
}

void SimulatedAudioServer::dispatchAfter(void* context, void*, uint64_t delay, void (*work)(void*), void* argument)
{
    auto* server = static_cast<SimulatedAudioServer*>(context);
    // The queue handle is ignored because all work shares one queue; the sequence number breaks
    // ties between equal due times.
    server->queue_.push_back({server->nowNs_ + delay, server->sequence_++, work, argument});
}

Status SimulatedAudioServer::propertiesChanged(const HostInterface*, ObjectID object, uint32_t count,
                                               const PropertyAddress* addresses)
{
    Notification notification{object, {}, {}};
    for (uint32_t i = 0; i < count; ++i) {
        notification.selectors.append(addresses[i].mSelector);
        notification.scopes.append(addresses[i].mScope);
    }
    // The callback receives no context pointer, so it reaches the server through instance().
    instance().notifications_.append(notification);
    return kStatusOK;
}

} // namespace talvenor::test
