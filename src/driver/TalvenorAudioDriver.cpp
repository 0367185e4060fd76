/*
 * Implements a virtual audio cable: what is written to the feed device goes into a ring, and the
 * microphone device reads it back at the same sample times. The host reaches everything through
 * one static function table, and property queries are dispatched by object to a plug-in, device or
 * stream answer. The feed's first start and last stop queue an update that shows or hides the
 * microphone and notifies the host. Client counts sit behind a mutex, while the ring and its
 * window are atomics, so audio transfer takes no lock. Driver_Initialize has to run before IO,
 * since it sets the clock and creates the queue that publishing needs.
 */
#include "driver/TalvenorAudioDriver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace talvenor::driver {
namespace {

// ---- Entry points (declared for the table) -----------------------------------------

int32_t Driver_QueryInterface(void* driver, UUIDBytes interfaceID, void** outInterface);
uint32_t Driver_AddRef(void* driver);
uint32_t Driver_Release(void* driver);
Status Driver_Initialize(DriverRef driver, const HostInterface* host);
Status Driver_CreateDevice(DriverRef driver, const void* description, ClientID client, ObjectID* outDevice);
Status Driver_DestroyDevice(DriverRef driver, ObjectID device);
Status Driver_AddDeviceClient(DriverRef driver, ObjectID device, ClientID client);
Status Driver_RemoveDeviceClient(DriverRef driver, ObjectID device, ClientID client);
Status Driver_PerformDeviceConfigurationChange(DriverRef driver, ObjectID device, uint64_t action, void* info);
Status Driver_AbortDeviceConfigurationChange(DriverRef driver, ObjectID device, uint64_t action, void* info);
bool Driver_HasProperty(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address);
Status Driver_IsPropertySettable(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                                 bool* outSettable);
Status Driver_GetPropertyDataSize(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                                  uint32_t qualifierSize, const void* qualifier, uint32_t* outSize);
Status Driver_GetPropertyData(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                              uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, uint32_t* outSize,
                              void* outData);
Status Driver_SetPropertyData(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                              uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, const void* data);
Status Driver_StartIO(DriverRef driver, ObjectID device, ClientID client);
Status Driver_StopIO(DriverRef driver, ObjectID device, ClientID client);
Status Driver_GetZeroTimeStamp(DriverRef driver, ObjectID device, ClientID client, double* outSampleTime,
                               uint64_t* outHostTime, uint64_t* outSeed);
Status Driver_WillDoIOOperation(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                                bool* outWillDo, bool* outInPlace);
Status Driver_BeginIOOperation(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                               uint32_t frames, const IOCycleInfo* cycle);
Status Driver_DoIOOperation(DriverRef driver, ObjectID device, ObjectID stream, ClientID client, uint32_t operation,
                            uint32_t frames, const IOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);
Status Driver_EndIOOperation(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                             uint32_t frames, const IOCycleInfo* cycle);

// ---- Globals -------------------------------------------------------------------------

DriverInterface gInterface = {
    nullptr,
    Driver_QueryInterface,
    Driver_AddRef,
    Driver_Release,
    Driver_Initialize,
    Driver_CreateDevice,
    Driver_DestroyDevice,
    Driver_AddDeviceClient,
    Driver_RemoveDeviceClient,
    Driver_PerformDeviceConfigurationChange,
    Driver_AbortDeviceConfigurationChange,
    Driver_HasProperty,
    Driver_IsPropertySettable,
    Driver_GetPropertyDataSize,
    Driver_GetPropertyData,
    Driver_SetPropertyData,
    Driver_StartIO,
    Driver_StopIO,
    Driver_GetZeroTimeStamp,
    Driver_WillDoIOOperation,
    Driver_BeginIOOperation,
    Driver_DoIOOperation,
    Driver_EndIOOperation,
};
// The address of this pointer is the driver handle that the factory and Driver_QueryInterface give
// out. Callers reach an entry point by dereferencing the handle twice.
DriverInterface* gInterfacePtr = &gInterface;

// The audio path touches these types, and an atomic that fell back to a hidden lock could block an
// IO thread. Such a platform fails to compile instead.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);

const DriverPlatform* gPlatform = nullptr; // set before the factory; null means Linux
// Only reported to callers: the driver is static, so nothing is freed when the count reaches zero.
std::atomic<uint32_t> gRefCount{0};
// Kept as a pointer, not copied, so the host's structure must outlive the notifications sent
// through it. Null means no notifications.
const HostInterface* gHost = nullptr;
// Stays 0 until Driver_Initialize, which Driver_GetZeroTimeStamp takes to mean that there is no
// time base yet.
double gHostTicksPerFrame = 0.0;
uint64_t gAnchorHostTime = 0;
void* gPublishQueue = nullptr;
// Guards the two client counts below. It is not recursive, and a host may ask for IsRunning while
// handling a notification, so it must not be held when calling the host.
std::mutex gIOMutex;
int32_t gMicIOCount = 0;
int32_t gFeedIOCount = 0;
std::atomic<bool> gMicPublished{false};
// Goes up whenever the feed's count leaves or returns to zero. A queued update carries the number
// it was made with and gives way if the number has moved on.
std::atomic<uint32_t> gPublishGeneration{0};
// Relaxed atomics: a reader that falls a whole ring behind gets stale samples, never a
// data race.
std::atomic<float> gRing[kRingFrames];
// Together with gWrittenEnd this marks the half-open range of sample times that hold continuous
// feed audio. With start 100 and end 612, the times 100 to 611 are written; equal values mean
// none.
std::atomic<int64_t> gWrittenStart{0};
std::atomic<int64_t> gWrittenEnd{0};

constexpr uint32_t kRingMask = kRingFrames - 1;
// Masking equals a remainder only for a power of two. If the ring had 8 frames, the mask would be
// 7 and sample time 13 would use slot 5, as would 21.
static_assert((kRingFrames & kRingMask) == 0);

const DriverPlatform& platform()
{
    return gPlatform ? *gPlatform : linuxDriverPlatform();
}

bool isDriver(const void* driver)
{
    // Compares the handle's address without dereferencing it, so a foreign or null pointer is
    // rejected without being read.
    return driver == static_cast<const void*>(&gInterfacePtr);
}

bool isDevice(ObjectID object)
{
    return object == kObjectID_Microphone || object == kObjectID_Feed;
}

bool sameUUID(const UUIDBytes& a, const UUIDBytes& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// ---- Property tables -----------------------------------------------------------------

constexpr PropertySelector kPlugInSelectors[] = {
    sel::BaseClass, sel::Class,        sel::Owner,        sel::Manufacturer,       sel::ResourceBundle,
    sel::BoxList,   sel::TranslateUIDToBox, sel::DeviceList, sel::OwnedObjects, sel::TranslateUIDToDevice,
};

// Each selector table must match the switch that answers it. A selector listed without a case
// would be reported as present and then fail to read; a case without an entry would work but be
// reported as absent.
constexpr PropertySelector kDeviceSelectors[] = {
    sel::BaseClass,     sel::Class,         sel::Owner,
    sel::Name,          sel::Manufacturer,  sel::DeviceUID,
    sel::ModelUID,      sel::TransportType, sel::RelatedDevices,
    sel::ClockDomain,   sel::IsAlive,       sel::IsRunning,
    sel::CanBeDefault,  sel::CanBeDefaultSystem, sel::IsHidden,
    sel::Latency,       sel::SafetyOffset,  sel::NominalSampleRate,
    sel::AvailableNominalSampleRates, sel::PreferredStereoChannels, sel::ZeroTimeStampPeriod,
    sel::Streams,       sel::OwnedObjects,  sel::Controls,
};

constexpr PropertySelector kStreamSelectors[] = {
    sel::BaseClass,    sel::Class,         sel::Owner,         sel::OwnedObjects,
    sel::IsActive,     sel::Direction,     sel::TerminalType,  sel::StartingChannel,
    sel::Latency,      sel::VirtualFormat, sel::PhysicalFormat, sel::AvailableVirtualFormats,
    sel::AvailablePhysicalFormats,
};

template <size_t N>
bool contains(const PropertySelector (&table)[N], PropertySelector selector)
{
    return std::find(std::begin(table), std::end(table), selector) != std::end(table);
}

// Looks at the selector alone, not at scope or element. The microphone keeps its properties even
// while unpublished, so a client still holding its ID can ask whether it is alive.
bool objectHasProperty(ObjectID object, PropertySelector selector)
{
    switch (object) {
    case kObjectID_PlugIn:
        return contains(kPlugInSelectors, selector);
    case kObjectID_Microphone:
    case kObjectID_Feed:
        return contains(kDeviceSelectors, selector);
    case kObjectID_MicrophoneStream:
    case kObjectID_FeedStream:
        return contains(kStreamSelectors, selector);
    default:
        return false;
    }
}

// One channel of 32-bit float, so a packet is a single frame of 4 bytes. The ring stores one float
// per frame and relies on this.
constexpr StreamFormat kStreamFormat = {kDriverSampleRate, kFormatLinearPCM, kFormatFlagsFloatPacked, 4, 1, 4, 1, 32, 0};
// Minimum and maximum are the same, which tells the host that the rate is fixed.
constexpr RangedStreamFormat kRangedStreamFormat = {kStreamFormat, {kDriverSampleRate, kDriverSampleRate}};

// One property answer: fixed-size values need room for the whole value; lists give as
// many entries as fit.
class Answer {
public:
    // Holds the caller's pointers without owning them, so an Answer must not outlive the property
    // call that made it.
    Answer(uint32_t dataSize, uint32_t* outSize, void* outData)
        : dataSize_(dataSize), outSize_(outSize), outData_(outData)
    {
    }

    template <typename T>
    Status value(const T& v)
    {
        // Checked before anything is written, so a short buffer leaves both the data and *outSize
        // as they were. A larger buffer is accepted, and *outSize then tells how much was used.
        if (dataSize_ < sizeof(T))
            return kStatusBadPropertySize;
        // Copying bytes works for a caller's buffer of any alignment, which a typed store would
        // not.
        std::memcpy(outData_, &v, sizeof(T));
        *outSize_ = sizeof(T);
        return kStatusOK;
    }

    Status u32(uint32_t v) { return value(v); }
    Status f64(double v) { return value(v); }
    // Copies the pointer, not the characters: the answer is sizeof(StringRef) bytes long whatever
    // the text's length.
    Status string(StringRef v) { return value(v); }

    template <typename T>
    Status list(const T* entries, uint32_t count)
    {
        // Whole entries only. For two 4-byte device IDs and a 7-byte buffer, 7 / 4 gives 1 entry
        // and *outSize becomes 4. A buffer too small for one entry still succeeds, with size 0.
        const uint32_t fit = std::min<uint32_t>(count, dataSize_ / sizeof(T));
        if (fit > 0)
            std::memcpy(outData_, entries, fit * sizeof(T));
        *outSize_ = fit * static_cast<uint32_t>(sizeof(T));
        return kStatusOK;
    }

    Status empty()
    {
        *outSize_ = 0;
        return kStatusOK;
    }

private:
    uint32_t dataSize_;
    uint32_t* outSize_;
    void* outData_;
};

// 'dev#' and 'ownd' of the plug-in: the feed is always there, the microphone only while published.
Status deviceList(Answer& answer)
{
    if (gMicPublished.load()) {
        const ObjectID devices[] = {kObjectID_Microphone, kObjectID_Feed};
        return answer.list(devices, 2);
    }
    const ObjectID devices[] = {kObjectID_Feed};
    return answer.list(devices, 1);
}

Status GetPlugInProperty(const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                         Answer& answer)
{
    switch (address.mSelector) {
    case sel::BaseClass:
        return answer.u32(kClassObject);
    case sel::Class:
        return answer.u32(kClassPlugIn);
    case sel::Owner:
        return answer.u32(0);
    case sel::Manufacturer:
        return answer.string("Talvenor");
    case sel::ResourceBundle:
        return answer.string("");
    case sel::BoxList:
        return answer.empty();
    case sel::TranslateUIDToBox:
        return answer.u32(0);
    case sel::DeviceList:
    case sel::OwnedObjects:
        return deviceList(answer);
    case sel::TranslateUIDToDevice: {
        ObjectID found = 0;
        StringRef uid = nullptr;
        // The qualifier is itself a pointer to the text, so its size must be that of a pointer.
        // Anything else leaves uid null, and the answer is object 0 with a success status.
        if (qualifierSize == sizeof(StringRef) && qualifier)
            std::memcpy(&uid, qualifier, sizeof uid);
        if (uid) {
            // An unpublished microphone translates to 0, in agreement with the device list, while
            // the feed can be looked up at any time.
            if (std::strcmp(uid, kMicrophoneUID) == 0 && gMicPublished.load())
                found = kObjectID_Microphone;
            else if (std::strcmp(uid, kFeedUID) == 0)
                found = kObjectID_Feed;
        }
        return answer.u32(found);
    }
    default:
        return kStatusUnknownProperty;
    }
}

Status GetDeviceProperty(ObjectID device, const PropertyAddress& address, Answer& answer)
{
    // GetProperty passes only the two device IDs here, so whatever is not the microphone is the
    // feed.
    const bool mic = device == kObjectID_Microphone;
    switch (address.mSelector) {
    case sel::BaseClass:
        return answer.u32(kClassObject);
    case sel::Class:
        return answer.u32(kClassDevice);
    case sel::Owner:
        return answer.u32(kObjectID_PlugIn);
    case sel::Name:
        return answer.string(mic ? "Talvenor Microphone" : "Talvenor Feed");
    case sel::Manufacturer:
        return answer.string("Talvenor");
    case sel::DeviceUID:
        return answer.string(mic ? kMicrophoneUID : kFeedUID);
    case sel::ModelUID:
        return answer.string("io.talvenor.audio.model");
    case sel::TransportType:
        return answer.u32(kTransportVirtual);
    case sel::RelatedDevices:
        return answer.list(&device, 1);
    case sel::ClockDomain:
        return answer.u32(0);
    case sel::IsAlive:
        return answer.u32(mic ? (gMicPublished.load() ? 1 : 0) : 1);
    case sel::IsRunning: {
        int32_t count = 0;
        {
            // The lock covers just the copy of the count, which Driver_StartIO and Driver_StopIO
            // change from other calls.
            std::lock_guard lock(gIOMutex);
            count = mic ? gMicIOCount : gFeedIOCount;
        }
        return answer.u32(count > 0 ? 1 : 0);
    }
    case sel::CanBeDefault:
        // The microphone can be the default input and says yes for the global scope too. The feed
        // always says no, so it is not picked as a default output.
        return answer.u32(mic && address.mScope != kScopeOutput ? 1 : 0);
    case sel::CanBeDefaultSystem:
        return answer.u32(0);
    case sel::IsHidden:
        return answer.u32(mic ? 0 : 1);
    case sel::Latency:
    case sel::SafetyOffset:
        return answer.u32(0);
    case sel::NominalSampleRate:
        return answer.f64(kDriverSampleRate);
    case sel::AvailableNominalSampleRates: {
        const ValueRange range = {kDriverSampleRate, kDriverSampleRate};
        return answer.list(&range, 1);
    }
    case sel::PreferredStereoChannels: {
        // Both the left and right side map to channel 1, the only one there is. The pair goes out
        // as a single value, so a buffer under 8 bytes is an error, not a shortened list.
        const uint32_t pair[2] = {1, 1};
        return answer.value(pair);
    }
    case sel::ZeroTimeStampPeriod:
        return answer.u32(kZeroTimeStampPeriod);
    case sel::Streams:
    case sel::OwnedObjects: {
        const PropertyScope own = mic ? kScopeInput : kScopeOutput;
        // The global scope sees the stream as well as the device's own direction. Asking the feed
        // for input streams gives an empty list and success, not an error.
        if (address.mScope != kScopeGlobal && address.mScope != own)
            return answer.empty();
        const ObjectID stream = mic ? kObjectID_MicrophoneStream : kObjectID_FeedStream;
        return answer.list(&stream, 1);
    }
    case sel::Controls:
        return answer.empty();
    default:
        return kStatusUnknownProperty;
    }
}

Status GetStreamProperty(ObjectID stream, const PropertyAddress& address, Answer& answer)
{
    const bool input = stream == kObjectID_MicrophoneStream;
    switch (address.mSelector) {
    case sel::BaseClass:
        return answer.u32(kClassObject);
    case sel::Class:
        return answer.u32(kClassStream);
    case sel::Owner:
        return answer.u32(input ? kObjectID_Microphone : kObjectID_Feed);
    case sel::OwnedObjects:
        return answer.empty();
    case sel::IsActive:
        return answer.u32(1);
    case sel::Direction:
        return answer.u32(input ? 1 : 0);
    case sel::TerminalType:
        return answer.u32(input ? kTerminalMicrophone : kTerminalLine);
    case sel::StartingChannel:
        return answer.u32(1);
    case sel::Latency:
        return answer.u32(0);
    // No conversion takes place between the two, so one format answers both selectors.
    case sel::VirtualFormat:
    case sel::PhysicalFormat:
        return answer.value(kStreamFormat);
    case sel::AvailableVirtualFormats:
    case sel::AvailablePhysicalFormats:
        return answer.list(&kRangedStreamFormat, 1);
    default:
        return kStatusUnknownProperty;
    }
}

// Serves both the size and the data entry points, so the two follow the same rules about objects,
// scopes and publishing.
Status GetProperty(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                   uint32_t dataSize, uint32_t* outSize, void* outData)
{
    Answer answer(dataSize, outSize, outData);
    switch (object) {
    case kObjectID_PlugIn:
        return GetPlugInProperty(address, qualifierSize, qualifier, answer);
    case kObjectID_Microphone:
    case kObjectID_Feed:
        return GetDeviceProperty(object, address, answer);
    case kObjectID_MicrophoneStream:
    case kObjectID_FeedStream:
        return GetStreamProperty(object, address, answer);
    default:
        return kStatusBadObject;
    }
}

// ---- Publishing ----------------------------------------------------------------------

void UpdatePublished(void* argument)
{
    // The generation travels in the pointer argument itself, so there is nothing to allocate or
    // free. Suppose start, stop and a quick restart make generations 1, 2 and 3: the delayed
    // update 2 finds 3 current and returns, and update 3 finds the microphone still published, so
    // the host hears nothing of the gap.
    const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
    if (generation != gPublishGeneration.load())
        return; // a later start or stop replaced this request
    bool wanted = false;
    {
        std::lock_guard lock(gIOMutex);
        // The count is read afresh, so the update follows the feed's present state and not the
        // call that queued it.
        wanted = gFeedIOCount > 0;
    }
    if (gMicPublished.load() == wanted)
        return;
    // The flag changes before the host is told, because a host may ask for the device list from
    // inside the notification and must get the new one.
    gMicPublished.exchange(wanted);
    if (!gHost)
        return;
    // On withdrawal the microphone is reported as no longer alive before the lists change, so its
    // clients hear of it while the host still lists the device. Publishing needs only the list
    // change.
    if (!wanted) {
        const PropertyAddress alive = {sel::IsAlive, kScopeGlobal, kElementMain};
        gHost->PropertiesChanged(gHost, kObjectID_Microphone, 1, &alive);
    }
    const PropertyAddress lists[2] = {{sel::DeviceList, kScopeGlobal, kElementMain},
                                      {sel::OwnedObjects, kScopeGlobal, kElementMain}};
    gHost->PropertiesChanged(gHost, kObjectID_PlugIn, 2, lists);
}

void schedulePublish(uint32_t generation, uint64_t delay)
{
    // Before Driver_Initialize there is no queue, and the request is dropped without being
    // remembered.
    if (!gPublishQueue)
        return;
    const DriverPlatform& p = platform();
    p.dispatchAfter(p.context, gPublishQueue, delay, UpdatePublished,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
}

// ---- Entry points --------------------------------------------------------------------

int32_t Driver_QueryInterface(void* driver, UUIDBytes interfaceID, void** outInterface)
{
    if (!isDriver(driver) || !outInterface)
        return kStatusBadObject;
    // Both identifiers lead to the same table, and each successful query counts as a new
    // reference. A failed query leaves *outInterface untouched.
    if (sameUUID(interfaceID, kUnknownInterfaceUUID) || sameUUID(interfaceID, kDriverInterfaceUUID)) {
        gRefCount.fetch_add(1);
        *outInterface = &gInterfacePtr;
        return kStatusOK;
    }
    return kStatusNoInterface;
}

uint32_t Driver_AddRef(void* driver)
{
    if (!isDriver(driver))
        return 0;
    return gRefCount.fetch_add(1) + 1;
}

uint32_t Driver_Release(void* driver)
{
    if (!isDriver(driver))
        return 0;
    uint32_t count = gRefCount.load();
    // Stops at zero, where a plain decrement would wrap to 4294967295. When another thread changes
    // the count first, the failed exchange reloads it and the loop tests it again.
    while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

Status Driver_Initialize(DriverRef driver, const HostInterface* host)
{
    if (!isDriver(driver))
        return kStatusBadObject;
    const DriverPlatform& p = platform();
    gHost = host;
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    p.timebase(p.context, &numerator, &denominator);
    // The time base turns ticks into nanoseconds as numerator / denominator, so the inverse is
    // used here. At 48000 frames a second, for example, a 1/1 base gives about 20833.33 ticks per
    // frame and a 125/3 base gives 500.
    gHostTicksPerFrame = static_cast<double>(denominator) / numerator * 1e9 / kDriverSampleRate;
    // Sample time 0 corresponds to this host time, and Driver_GetZeroTimeStamp measures from it
    // for both devices.
    gAnchorHostTime = p.hostTime(p.context);
    // The server initialises once; a second call must not leave a second queue behind.
    if (!gPublishQueue)
        gPublishQueue = p.createSerialQueue(p.context, kPublishQueueLabel);
    return kStatusOK;
}

Status Driver_CreateDevice(DriverRef driver, const void*, ClientID, ObjectID*)
{
    return isDriver(driver) ? kStatusUnsupportedOperation : kStatusBadObject;
}

Status Driver_DestroyDevice(DriverRef driver, ObjectID)
{
    return isDriver(driver) ? kStatusUnsupportedOperation : kStatusBadObject;
}

// The common gate for device calls. It accepts the microphone whether or not it is published, so
// clients can still stop IO after a withdrawal.
Status deviceOnly(DriverRef driver, ObjectID device)
{
    return isDriver(driver) && isDevice(device) ? kStatusOK : kStatusBadObject;
}

Status Driver_AddDeviceClient(DriverRef driver, ObjectID device, ClientID)
{
    return deviceOnly(driver, device);
}

Status Driver_RemoveDeviceClient(DriverRef driver, ObjectID device, ClientID)
{
    return deviceOnly(driver, device);
}

Status Driver_PerformDeviceConfigurationChange(DriverRef driver, ObjectID device, uint64_t, void*)
{
    return deviceOnly(driver, device);
}

Status Driver_AbortDeviceConfigurationChange(DriverRef driver, ObjectID device, uint64_t, void*)
{
    return deviceOnly(driver, device);
}

bool Driver_HasProperty(DriverRef driver, ObjectID object, int32_t, const PropertyAddress* address)
{
    return isDriver(driver) && address && objectHasProperty(object, address->mSelector);
}

Status Driver_IsPropertySettable(DriverRef driver, ObjectID object, int32_t, const PropertyAddress* address,
                                 bool* outSettable)
{
    if (!isDriver(driver) || !address || !outSettable)
        return kStatusBadObject;
    // An unknown object has no properties, so it ends up here as an unknown property, whereas
    // reading from it reports a bad object.
    if (!objectHasProperty(object, address->mSelector))
        return kStatusUnknownProperty;
    *outSettable = false;
    return kStatusOK;
}

Status Driver_GetPropertyDataSize(DriverRef driver, ObjectID object, int32_t, const PropertyAddress* address,
                                  uint32_t qualifierSize, const void* qualifier, uint32_t* outSize)
{
    if (!isDriver(driver) || !address || !outSize)
        return kStatusBadObject;
    // The size is found by producing the real answer and discarding it. The largest answer is the
    // 56-byte ranged format; a list that outgrew this buffer would be cut and its size
    // understated. On failure the reported size is 0.
    alignas(8) unsigned char scratch[256];
    uint32_t size = 0;
    const Status status = GetProperty(object, *address, qualifierSize, qualifier, sizeof scratch, &size, scratch);
    *outSize = size;
    return status;
}

Status Driver_GetPropertyData(DriverRef driver, ObjectID object, int32_t, const PropertyAddress* address,
                              uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, uint32_t* outSize,
                              void* outData)
{
    if (!isDriver(driver) || !address || !outSize || !outData)
        return kStatusBadObject;
    return GetProperty(object, *address, qualifierSize, qualifier, dataSize, outSize, outData);
}

Status Driver_SetPropertyData(DriverRef driver, ObjectID object, int32_t, const PropertyAddress* address, uint32_t,
                              const void*, uint32_t, const void*)
{
    if (!isDriver(driver) || !address)
        return kStatusBadObject;
    // No property is settable, so a known one is refused as unsupported and an unknown one is
    // reported as such. The value offered is not looked at.
    return objectHasProperty(object, address->mSelector) ? kStatusUnsupportedOperation : kStatusUnknownProperty;
}

Status Driver_StartIO(DriverRef driver, ObjectID device, ClientID)
{
    if (deviceOnly(driver, device) != kStatusOK)
        return kStatusBadObject;
    uint32_t generation = 0;
    bool publish = false;
    {
        std::lock_guard lock(gIOMutex);
        // Microphone clients are only counted, for IsRunning. Whether the microphone exists
        // depends on the feed alone.
        if (device == kObjectID_Microphone) {
            ++gMicIOCount;
            return kStatusOK;
        }
        // True only for the step from 0 to 1; further feed clients raise the count without another
        // update.
        publish = gFeedIOCount++ == 0;
        // Taken under the lock so that generation numbers follow the same order as the count
        // changes. Otherwise a stop and a start that cross could leave the older request as the
        // current one.
        if (publish)
            generation = gPublishGeneration.fetch_add(1) + 1;
    }
    // Queued after the lock is released. Even without a delay the change goes through the queue,
    // which keeps publishing updates on one path.
    if (publish)
        schedulePublish(generation, 0);
    return kStatusOK;
}

Status Driver_StopIO(DriverRef driver, ObjectID device, ClientID)
{
    if (deviceOnly(driver, device) != kStatusOK)
        return kStatusBadObject;
    uint32_t generation = 0;
    bool withdraw = false;
    {
        std::lock_guard lock(gIOMutex);
        if (device == kObjectID_Microphone) {
            // A stop without a matching start is ignored, so the count does not go negative and
            // hide a later start.
            if (gMicIOCount > 0)
                --gMicIOCount;
            return kStatusOK;
        }
        // Returns before a new generation is made, so a surplus stop does not cancel a withdrawal
        // already waiting.
        if (gFeedIOCount == 0)
            return kStatusOK;
        withdraw = --gFeedIOCount == 0;
        if (withdraw) {
            // The microphone falls silent at once; it disappears a second later.
            gWrittenEnd.exchange(0);
            // The start must return to 0 with the end. writeFeed leaves the start alone when a
            // write begins exactly at the end, so a feed restarting at time 0 would otherwise keep
            // the old start and stay silent until it passed it.
            gWrittenStart.exchange(0);
            generation = gPublishGeneration.fetch_add(1) + 1;
        }
    }
    if (withdraw)
        schedulePublish(generation, kWithdrawDelayNanoseconds);
    return kStatusOK;
}

Status Driver_GetZeroTimeStamp(DriverRef driver, ObjectID device, ClientID, double* outSampleTime,
                               uint64_t* outHostTime, uint64_t* outSeed)
{
    if (deviceOnly(driver, device) != kStatusOK || !outSampleTime || !outHostTime || !outSeed)
        return kStatusBadObject;
    const DriverPlatform& p = platform();
    // Finds the last whole period since the anchor. If a period were 480 frames lasting 10,000,000
    // ticks, then 25,000,000 ticks after the anchor n is 2, giving sample time 960 and a host time
    // 20,000,000 ticks past the anchor. Each result is computed from the anchor, so rounding does
    // not build up from period to period.
    const double ticksPerPeriod = gHostTicksPerFrame * kZeroTimeStampPeriod;
    const uint64_t now = p.hostTime(p.context);
    // A clock reading at or before the anchor counts as no time elapsed; the unsigned subtraction
    // would otherwise wrap to a huge value.
    const uint64_t elapsed = now > gAnchorHostTime ? now - gAnchorHostTime : 0;
    // Before initialisation there is no time base: the clock stays at its origin.
    const auto n = ticksPerPeriod > 0.0 ? static_cast<uint64_t>(static_cast<double>(elapsed) / ticksPerPeriod) : 0;
    *outSampleTime = static_cast<double>(kZeroTimeStampPeriod * n);
    *outHostTime = gAnchorHostTime + static_cast<uint64_t>(static_cast<double>(n) * ticksPerPeriod);
    *outSeed = 1;
    return kStatusOK;
}

Status Driver_WillDoIOOperation(DriverRef driver, ObjectID device, ClientID, uint32_t operation, bool* outWillDo,
                                bool* outInPlace)
{
    if (deviceOnly(driver, device) != kStatusOK)
        return kStatusBadObject;
    // Each device takes part in one operation: the feed in writing the mix, the microphone in
    // reading input. Driver_DoIOOperation tests the same pairs, so the two must change together.
    const bool willDo = (device == kObjectID_Feed && operation == kIOOperationWriteMix) ||
                        (device == kObjectID_Microphone && operation == kIOOperationReadInput);
    // Either output may be null, in which case only the other is filled in.
    if (outWillDo)
        *outWillDo = willDo;
    if (outInPlace)
        *outInPlace = true;
    return kStatusOK;
}

Status Driver_BeginIOOperation(DriverRef driver, ObjectID device, ClientID, uint32_t, uint32_t, const IOCycleInfo*)
{
    return deviceOnly(driver, device);
}

Status Driver_EndIOOperation(DriverRef driver, ObjectID device, ClientID, uint32_t, uint32_t, const IOCycleInfo*)
{
    return deviceOnly(driver, device);
}

// Sample times arrive as doubles; anything not a finite value in range is no time at all.
bool toSampleTime(double sampleTime, int64_t* out)
{
    // Written as a negated range test because comparisons with NaN are false, so NaN is rejected
    // too. The bound lies below the int64_t limit of about 9.22e18, which keeps the cast defined
    // and leaves room to add any 32-bit frame count.
    if (!(sampleTime > -9.0e18 && sampleTime < 9.0e18))
        return false;
    *out = static_cast<int64_t>(sampleTime);
    return true;
}

void writeFeed(uint32_t frames, const IOCycleInfo& cycle, const float* buffer) noexcept
{
    int64_t t = 0;
    // Negative times are dropped, so the window's bounds are never below 0 and an end of 0 means
    // that nothing can be read.
    if (!toSampleTime(cycle.mOutputTime.mSampleTime, &t) || t < 0 || frames == 0)
        return;
    // A write longer than the ring would overwrite its own beginning, so only the tail is kept. If
    // the ring held 8 frames, 10 frames at time 100 would give skip 2, n 8 and start 102.
    const uint32_t skip = frames > kRingFrames ? frames - kRingFrames : 0;
    const uint32_t n = frames - skip;
    const int64_t start = t + skip;
    // A write that continues at the old end extends the window; a jump in either direction begins
    // a new one. With an end of 612, a write at 700 moves the start to 700, so the unwritten times
    // 612 to 699 are not played from stale slots.
    if (start != gWrittenEnd.load(std::memory_order_relaxed))
        gWrittenStart.store(start, std::memory_order_release);
    for (uint32_t k = 0; k < n; ++k)
        gRing[static_cast<uint64_t>(start + k) & kRingMask].store(buffer[skip + k], std::memory_order_relaxed);
    // Stored after the samples, with release order. A reader that loads this end with acquire
    // order also sees the samples stored before it.
    gWrittenEnd.store(start + n, std::memory_order_release);
}

void readMicrophone(uint32_t frames, const IOCycleInfo& cycle, float* buffer) noexcept
{
    int64_t t = 0;
    // Without a usable time the buffer is still filled, with silence throughout.
    const bool timed = toSampleTime(cycle.mInputTime.mSampleTime, &t);
    const int64_t end = gWrittenEnd.load(std::memory_order_acquire);
    const int64_t start = gWrittenStart.load(std::memory_order_acquire);
    // Keeps the reader away from the oldest slots, which the next write reuses first. If the ring
    // had 8 frames and the guard were 2, an end of 20 would give 14 as the first readable time;
    // times 12 and 13 share slots with 20 and 21.
    const int64_t first = std::max(start, end - static_cast<int64_t>(kRingFrames - kIOGuardFrames));
    for (uint32_t i = 0; i < frames; ++i) {
        const int64_t time = t + i;
        // Each frame is judged by itself, so a buffer that straddles an edge of the window is part
        // audio and part silence.
        buffer[i] = timed && time >= first && time < end
                        ? gRing[static_cast<uint64_t>(time) & kRingMask].load(std::memory_order_relaxed)
                        : 0.0f;
    }
}

Status Driver_DoIOOperation(DriverRef driver, ObjectID device, ObjectID, ClientID, uint32_t operation,
                            uint32_t frames, const IOCycleInfo* cycle, void* mainBuffer, void*)
{
    if (deviceOnly(driver, device) != kStatusOK)
        return kStatusBadObject;
    if (!cycle || !mainBuffer)
        return kStatusOK;
    // A pairing that Driver_WillDoIOOperation declines is ignored and still returns success, with
    // the buffer left unchanged.
    if (device == kObjectID_Feed && operation == kIOOperationWriteMix)
        writeFeed(frames, *cycle, static_cast<const float*>(mainBuffer));
    else if (device == kObjectID_Microphone && operation == kIOOperationReadInput)
        readMicrophone(frames, *cycle, static_cast<float*>(mainBuffer));
    return kStatusOK;
}

} // namespace

// Stores the pointer, not a copy, so the platform must outlive the driver; null restores the Linux
// one. Set it before Driver_Initialize: a later change would pass a queue made by one platform to
// another's dispatch function.
void setDriverPlatform(const DriverPlatform* p)
{
    gPlatform = p;
}

} // namespace talvenor::driver

// C linkage keeps the symbol name plain, so a host can look it up by name. Every matching call
// returns the same static handle, and a null or different type gives null. Driver_Initialize is
// left to the host.
extern "C" void* TalvenorAudio_Create(const void*, const talvenor::driver::UUIDBytes* requestedType)
{
    using namespace talvenor::driver;
    if (!requestedType || !sameUUID(*requestedType, kPlugInTypeUUID))
        return nullptr;
    return &gInterfacePtr;
}
