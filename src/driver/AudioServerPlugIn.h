/*
 * Sets the contract between the driver core and whatever hosts it: the host calls the core through
 * a table of function pointers, and the core calls back through one notification function. Objects
 * are plain numeric IDs whose state is read by passing a PropertyAddress to the size and data
 * entry points, which answer with raw bytes in the layouts defined here. Audio moves separately,
 * through the IO entry points, with an IOCycleInfo saying which sample times a buffer covers. Host
 * and core must be built with the same layouts, because structures cross between them as raw
 * memory.
 */
#pragma once

// The audio-server plug-in interface the virtual microphone's core answers: the object
// and property model, stream formats, IO cycle information, the host's notification
// call and the driver's table of entry points. These are our own definitions, written
// from what the core needs; a host program (or a test's simulated host) fills in the
// other side.

#include <cstdint>

namespace talvenor::driver {

using ObjectID = uint32_t;
using Status = int32_t;
using ClassID = uint32_t;
using PropertySelector = uint32_t;
using PropertyScope = uint32_t;
using PropertyElement = uint32_t;
using ClientID = uint32_t;

// The parameter takes exactly four characters and the closing NUL, so a code of another length
// does not compile. That is why codes such as "uid " and "pft " carry a trailing space.
constexpr uint32_t fourCC(const char (&code)[5])
{
    // The first character lands in the top byte, so "glob" becomes 0x676C6F62 whatever the
    // machine's byte order. Going through uint8_t keeps a character above 0x7F from sign-extending
    // over its neighbours.
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// Status codes.
constexpr Status kStatusOK = 0;
// The core also returns this for a foreign driver handle or a missing required pointer, not just
// for an unknown object ID.
constexpr Status kStatusBadObject = Status(fourCC("!obj"));
constexpr Status kStatusBadPropertySize = Status(fourCC("!siz"));
constexpr Status kStatusUnknownProperty = Status(fourCC("who?"));
constexpr Status kStatusUnsupportedOperation = Status(fourCC("unop"));
constexpr Status kStatusIllegalOperation = Status(fourCC("nope"));
// The top bit is set, so this status is negative while the four-character codes above are
// positive. Test for failure by comparing with kStatusOK, not by sign.
constexpr Status kStatusNoInterface = Status(0x80000004u);

// Classes.
constexpr ClassID kClassObject = fourCC("aobj");
constexpr ClassID kClassPlugIn = fourCC("aplg");
constexpr ClassID kClassDevice = fourCC("adev");
constexpr ClassID kClassStream = fourCC("astr");

// Scopes.
constexpr PropertyScope kScopeGlobal = fourCC("glob");
constexpr PropertyScope kScopeInput = fourCC("inpt");
constexpr PropertyScope kScopeOutput = fourCC("outp");
// The core sends this element in its notifications and does not look at the element of an incoming
// address.
constexpr PropertyElement kElementMain = 0;

// Selectors.
namespace sel {
// A new selector is answered only once it stands both in the object type's selector table and in
// its switch in the driver core.
constexpr PropertySelector BaseClass = fourCC("bcls");
constexpr PropertySelector Class = fourCC("clas");
constexpr PropertySelector Owner = fourCC("stdv");
constexpr PropertySelector Manufacturer = fourCC("lmak");
constexpr PropertySelector ResourceBundle = fourCC("rsrc");
constexpr PropertySelector BoxList = fourCC("box#");
constexpr PropertySelector TranslateUIDToBox = fourCC("uidb");
constexpr PropertySelector DeviceList = fourCC("dev#");
constexpr PropertySelector OwnedObjects = fourCC("ownd");
constexpr PropertySelector TranslateUIDToDevice = fourCC("uidd");
constexpr PropertySelector Name = fourCC("lnam");
constexpr PropertySelector DeviceUID = fourCC("uid ");
constexpr PropertySelector ModelUID = fourCC("muid");
constexpr PropertySelector TransportType = fourCC("tran");
constexpr PropertySelector RelatedDevices = fourCC("akin");
constexpr PropertySelector ClockDomain = fourCC("clkd");
constexpr PropertySelector IsAlive = fourCC("livn");
constexpr PropertySelector IsRunning = fourCC("goin");
constexpr PropertySelector CanBeDefault = fourCC("dflt");
constexpr PropertySelector CanBeDefaultSystem = fourCC("sflt");
constexpr PropertySelector IsHidden = fourCC("hidn");
constexpr PropertySelector Latency = fourCC("ltnc");
constexpr PropertySelector SafetyOffset = fourCC("saft");
constexpr PropertySelector NominalSampleRate = fourCC("nsrt");
constexpr PropertySelector AvailableNominalSampleRates = fourCC("nsr#");
constexpr PropertySelector PreferredStereoChannels = fourCC("dch2");
constexpr PropertySelector ZeroTimeStampPeriod = fourCC("ring");
constexpr PropertySelector Streams = fourCC("stm#");
constexpr PropertySelector Controls = fourCC("ctrl");
constexpr PropertySelector IsActive = fourCC("sact");
constexpr PropertySelector Direction = fourCC("sdir");
constexpr PropertySelector TerminalType = fourCC("term");
constexpr PropertySelector StartingChannel = fourCC("schn");
constexpr PropertySelector VirtualFormat = fourCC("sfmt");
constexpr PropertySelector PhysicalFormat = fourCC("pft ");
constexpr PropertySelector AvailableVirtualFormats = fourCC("sfma");
constexpr PropertySelector AvailablePhysicalFormats = fourCC("pfta");
} // namespace sel

// Values.
constexpr uint32_t kTransportVirtual = fourCC("virt");
constexpr uint32_t kTerminalMicrophone = fourCC("micr");
constexpr uint32_t kTerminalLine = fourCC("line");
constexpr uint32_t kFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kFormatFlagsFloatPacked = 9; // float | packed, native little-endian

// IO operations.
constexpr uint32_t kIOOperationReadInput = fourCC("read");
constexpr uint32_t kIOOperationWriteMix = fourCC("rite");

// The selector picks the answer. The scope changes it only for a device's CanBeDefault, Streams
// and OwnedObjects.
struct PropertyAddress {
    PropertySelector mSelector;
    PropertyScope mScope;
    PropertyElement mElement;
};

struct StreamFormat {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
// One 8-byte double and eight 4-byte fields give 40 bytes without padding. Property answers copy
// the structure byte for byte, so a changed size would break a reader that passes a 40-byte
// buffer.
static_assert(sizeof(StreamFormat) == 40);

struct ValueRange {
    double mMinimum;
    double mMaximum;
};
static_assert(sizeof(ValueRange) == 16);

struct RangedStreamFormat {
    StreamFormat mFormat;
    ValueRange mSampleRateRange;
};
// 40 bytes of format plus 16 of range. Entries in a format list lie back to back, so a reader
// divides the returned size by 56 to count them.
static_assert(sizeof(RangedStreamFormat) == 56);

// Host times count the host clock's ticks; on Linux CLOCK_MONOTONIC nanoseconds.
constexpr uint32_t kTimeStampSampleTimeValid = 1u << 0;
constexpr uint32_t kTimeStampHostTimeValid = 1u << 1;

struct TimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    // Holds the valid bits above. The driver core reads mSampleTime without consulting them, so a
    // host must give that field a real time, or a value such as NaN that the core rejects.
    uint32_t mFlags;
    uint32_t mReserved;
};

// The core places written audio by mOutputTime and finds audio to read by mInputTime. Both count
// on one timeline: a frame written at sample time 1000 is what a read at sample time 1000 returns.
struct IOCycleInfo {
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    TimeStamp mInputTime;
    TimeStamp mOutputTime;
    TimeStamp mMainHostTicksPerFrame;
};

// Interface identifiers: sixteen bytes, most significant first.
struct UUIDBytes {
    // Identifiers match only when all sixteen bytes agree in this order, so a host must not swap
    // the leading groups into native integer order.
    uint8_t bytes[16];
};

constexpr UUIDBytes kPlugInTypeUUID = {{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9,
                                        0x18, 0x70, 0x30, 0xDB}};
constexpr UUIDBytes kDriverInterfaceUUID = {{0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F,
                                             0x96, 0xE7, 0xD2, 0x3B, 0x17}};
constexpr UUIDBytes kUnknownInterfaceUUID = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x46}};

// What the host offers the driver: the property-change notification.
struct HostInterface {
    // The host gets its own structure back as the first argument and can find its state from it.
    // The addresses may live on the caller's stack, so a host that handles the change later must
    // copy them.
    Status (*PropertiesChanged)(const HostInterface* host, ObjectID object, uint32_t count,
                                const PropertyAddress* addresses);
};

// Declared ahead because DriverRef, used throughout the table's signatures, points to a pointer to
// this structure.
struct DriverInterface;
using DriverRef = DriverInterface**;

// The driver's entry points, in table order; the first slot is reserved and null.
struct DriverInterface {
    // The driver fills the table by position, so entries here and in its initialiser must move
    // together. Swapping two with the same signature, such as StartIO and StopIO, would still
    // compile.
    void* _reserved;
    int32_t (*QueryInterface)(void* driver, UUIDBytes interfaceID, void** outInterface);
    uint32_t (*AddRef)(void* driver);
    uint32_t (*Release)(void* driver);
    Status (*Initialize)(DriverRef driver, const HostInterface* host);
    Status (*CreateDevice)(DriverRef driver, const void* description, ClientID client, ObjectID* outDevice);
    Status (*DestroyDevice)(DriverRef driver, ObjectID device);
    Status (*AddDeviceClient)(DriverRef driver, ObjectID device, ClientID client);
    Status (*RemoveDeviceClient)(DriverRef driver, ObjectID device, ClientID client);
    Status (*PerformDeviceConfigurationChange)(DriverRef driver, ObjectID device, uint64_t action, void* info);
    Status (*AbortDeviceConfigurationChange)(DriverRef driver, ObjectID device, uint64_t action, void* info);
    bool (*HasProperty)(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address);
    Status (*IsPropertySettable)(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                                 bool* outSettable);
    // A list can change between this call and GetPropertyData, for instance when the microphone is
    // published. The reader should trust the size returned with the data.
    Status (*GetPropertyDataSize)(DriverRef driver, ObjectID object, int32_t client,
                                  const PropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
                                  uint32_t* outSize);
    Status (*GetPropertyData)(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                              uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, uint32_t* outSize,
                              void* outData);
    Status (*SetPropertyData)(DriverRef driver, ObjectID object, int32_t client, const PropertyAddress* address,
                              uint32_t qualifierSize, const void* qualifier, uint32_t dataSize, const void* data);
    Status (*StartIO)(DriverRef driver, ObjectID device, ClientID client);
    Status (*StopIO)(DriverRef driver, ObjectID device, ClientID client);
    Status (*GetZeroTimeStamp)(DriverRef driver, ObjectID device, ClientID client, double* outSampleTime,
                               uint64_t* outHostTime, uint64_t* outSeed);
    Status (*WillDoIOOperation)(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                                bool* outWillDo, bool* outInPlace);
    Status (*BeginIOOperation)(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                               uint32_t frames, const IOCycleInfo* cycle);
    // The main buffer holds one float per frame. It is the source when the feed writes its mix and
    // the destination when the microphone reads input; the core ignores the secondary buffer.
    Status (*DoIOOperation)(DriverRef driver, ObjectID device, ObjectID stream, ClientID client, uint32_t operation,
                            uint32_t frames, const IOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);
    Status (*EndIOOperation)(DriverRef driver, ObjectID device, ClientID client, uint32_t operation,
                             uint32_t frames, const IOCycleInfo* cycle);
};

// String property values are pointers to constant NUL-terminated UTF-8 text that lives
// as long as the process; a reader may keep or drop them freely.
using StringRef = const char*;

} // namespace talvenor::driver
