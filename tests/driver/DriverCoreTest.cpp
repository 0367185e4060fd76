// The virtual microphone's driver core through a simulated audio server: loading and
// reference counting, the property tables byte for byte, publishing and withdrawal with
// the notifications the server hears, the shared clock and the ring. IO cycles run
// inside RealtimeScopes with the allocation and lock detector linked.

#include "SimulatedAudioServer.h"

#include "audiohost/DriverSampleClock.h"

#include <QTest>

#include <cmath>
#include <cstring>

using namespace talvenor::driver;
using talvenor::test::SimulatedAudioServer;

// Qt's meta-type system must know UUIDBytes before a test table can hold it as a column, as the
// factory and QueryInterface tables do. The macro belongs at global scope, which is why it stands
// before the anonymous namespace.
Q_DECLARE_METATYPE(talvenor::driver::UUIDBytes)

using talvenor::audiohost::DriverSampleClock;
using talvenor::audiohost::GraphCycle;

namespace {

// One simulated server, with one loaded driver, serves every test in this program. Reference
// counts, running IO and the published state therefore carry over from test to test unless a test
// undoes them or init() settles them.
SimulatedAudioServer& server()
{
    return SimulatedAudioServer::instance();
}

// Gives the four bytes as they lie in memory, so an expected answer has the same byte order as
// what the driver writes on this machine. QByteArray copies the bytes, so nothing points at the
// parameter once the function returns.
QByteArray u32(uint32_t v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

QByteArray f64(double v)
{
    return QByteArray(reinterpret_cast<const char*>(&v), 8);
}

// A list property is its object IDs packed one after the other with no count in front: ids({2, 4})
// is 8 bytes, and an empty list is 0 bytes.
QByteArray ids(std::initializer_list<uint32_t> values)
{
    QByteArray bytes;
    for (uint32_t v : values)
        bytes += u32(v);
    return bytes;
}

// An 8-byte rate and eight 32-bit fields make 40 bytes, the size the buffer tests probe with 39
// and 40. The answers are compared byte for byte, so the order and width of the fields here must
// match the driver's structure exactly.
QByteArray streamFormat()
{
    return f64(48000.0) + u32(fourCC("lpcm")) + u32(9) + u32(4) + u32(1) + u32(4) + u32(1) + u32(32) + u32(0);
}

// Lowest and highest rate, 16 bytes. Both are 48000 because the devices offer a single rate.
// Appended to streamFormat() it gives the 56 bytes of one ranged format entry.
QByteArray rateRange()
{
    return f64(48000.0) + f64(48000.0);
}

// The value every written frame carries, from its sample time.
float sampleAt(int64_t t)
{
    // For times from 0 on, the value runs from 1/1024 to 997/1024, so a written frame is never
    // mistaken for silence, and each value is exact in a float. Time 1000 gives (3 + 1) / 1024.
    // Times 16384 apart differ, because 16384 leaves the remainder 432 when divided by 997, so a
    // stale frame from that much earlier shows up as a wrong value.
    return static_cast<float>(t % 997 + 1) / 1024.0f;
}

// Frame i carries the value for outputTime + i. A reader can thus work out what it should hear
// from the sample time alone, without keeping what was written.
std::vector<float> feedBlock(int64_t outputTime, uint32_t frames)
{
    std::vector<float> samples(frames);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = sampleAt(outputTime + i);
    return samples;
}

using Notification = SimulatedAudioServer::Notification;
// Feed writes: {output sample time, frames}.
using Writes = QList<QPair<qint64, quint32>>;

// Both selectors must come in one notification and in this order, since the tests compare whole
// notifications. A driver that sent the two changes separately would fail.
Notification deviceListChanged()
{
    return {kObjectID_PlugIn, {sel::DeviceList, sel::OwnedObjects}, {kScopeGlobal, kScopeGlobal}};
}

Notification microphoneGone()
{
    return {kObjectID_Microphone, {sel::IsAlive}, {kScopeGlobal}};
}

// Brings the microphone up for tests that start from the published state. The start only queues
// the work, so runDue() has to run it, and the notifications it causes are thrown away so that a
// test sees only its own. One feed client is left running: one stopIO() on the feed then makes it
// idle.
void publish()
{
    QCOMPARE(server().startIO(kObjectID_Feed), kStatusOK);
    server().runDue();
    server().takeNotifications();
}

// In nanoseconds, the unit server().advance() is given. Tests use kSecond - 1 and then 1 to land
// on either side of a deadline.
constexpr uint64_t kSecond = 1'000'000'000;

// The count as the driver keeps it, read by one reference taken and given back.
uint32_t referenceCount()
{
    DriverRef driver = server().driver();
    // AddRef answers with the count after adding, hence the minus 1: at a count of 1 it returns 2
    // and this gives 1. The Release that follows puts the driver back as it was, so a test may
    // call this between its own steps.
    const uint32_t count = (*driver)->AddRef(driver) - 1;
    (*driver)->Release(driver);
    return count;
}

} // namespace

// Qt Test runs each private slot as a test, with initTestCase() once at the start and init()
// before every test and every table row. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and reads its columns with QFETCH; column names and
// types have to agree between the two.
class DriverCoreTest : public QObject {
    Q_OBJECT

private slots:
    // Loads the driver once for the whole run; if that fails, Qt Test runs none of the tests.
    // Loading must create exactly one work queue, the one on which publishing and withdrawal run
    // later.
    void initTestCase()
    {
        QVERIFY(server().load());
        QCOMPARE(server().queuesCreated(), 1);
        QCOMPARE(server().queueLabel(), QStringLiteral("io.talvenor.audio.publish"));
    }

    // Tests end with feeds running, work queued or the microphone published, and do not clean up.
    // Many of the others start by assuming an unpublished microphone and no waiting notifications,
    // so they depend on this call.
    void init() { server().settle(); }

    void factoryAnswersOnlyThePlugInType_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<UUIDBytes>("type");
        QTest::addColumn<bool>("answers");
        QTest::newRow("the plug-in type") << true << kPlugInTypeUUID << true;
        QTest::newRow("the driver interface is no plug-in type") << true << kDriverInterfaceUUID << false;
        QTest::newRow("another type") << true << kUnknownInterfaceUUID << false;
        QTest::newRow("no type") << false << UUIDBytes{} << false;
    }

    // The factory must hand out the very driver the server already holds, not a new one, and must
    // not add a reference for it. Any other type, or a null type pointer, gives a null reference
    // and leaves the count alone as well.
    void factoryAnswersOnlyThePlugInType()
    {
        QFETCH(bool, given);
        QFETCH(UUIDBytes, type);
        QFETCH(bool, answers);
        DriverRef driver = server().driver();
        const uint32_t before = referenceCount();
        void* reference = TalvenorAudio_Create(nullptr, given ? &type : nullptr);
        QCOMPARE(reference, answers ? static_cast<void*>(driver) : nullptr);
        QCOMPARE(referenceCount(), before);
    }

    // The added column is the number of references a row's call must leave behind: 1 when the
    // interface is handed out, 0 for every refusal. The status 0x80000004 does not fit a signed
    // int as written, so it is cast to compare with the int column.
    void queryInterfaceCountsReferences_data()
    {
        QTest::addColumn<UUIDBytes>("interfaceID");
        QTest::addColumn<bool>("withOut");
        QTest::addColumn<bool>("ownDriver");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("added");
        QTest::newRow("the unknown interface") << kUnknownInterfaceUUID << true << true << 0 << 1;
        QTest::newRow("the driver interface") << kDriverInterfaceUUID << true << true << 0 << 1;
        QTest::newRow("any other interface") << kPlugInTypeUUID << true << true << int(0x80000004) << 0;
        QTest::newRow("no out pointer") << kDriverInterfaceUUID << false << true << kStatusBadObject << 0;
        QTest::newRow("another driver reference") << kDriverInterfaceUUID << true << false << kStatusBadObject << 0;
    }

    void queryInterfaceCountsReferences()
    {
        QFETCH(UUIDBytes, interfaceID);
        QFETCH(bool, withOut);
        QFETCH(bool, ownDriver);
        QFETCH(int, status);
        QFETCH(int, added);
        DriverRef driver = server().driver();
        const uint32_t before = referenceCount();
        // This copy holds the same interface table pointer but lies at another address. Calls
        // through it would reach the same functions, so a refusal shows that the driver compares
        // the reference itself and not the table behind it.
        DriverInterface* other = *driver;
        void* target = ownDriver ? static_cast<void*>(driver) : static_cast<void*>(&other);
        void* out = nullptr;
        QCOMPARE((*driver)->QueryInterface(target, interfaceID, withOut ? &out : nullptr), status);
        // On success the out pointer is the driver's own reference for both accepted interfaces.
        // It starts null, so after a refusal it must still be null.
        QCOMPARE(out, status == 0 ? static_cast<void*>(driver) : nullptr);
        QCOMPARE(referenceCount(), before + uint32_t(added));
        // Gives back what the successful query added, so that later tests find the same count.
        for (int i = 0; i < added; ++i)
            (*driver)->Release(driver);
    }

    void releaseNeverGoesBelowZero()
    {
        DriverRef driver = server().driver();
        // Counts how many references were held so they can be restored. With a count of 3, Release
        // returns 2, 1 and 0: the loop counts the first two, and the increment after it adds the
        // one that ended the loop, giving 3.
        uint32_t held = 0;
        while ((*driver)->Release(driver) > 0)
            ++held;
        ++held; // the release that reached 0
        QCOMPARE((*driver)->Release(driver), 0u);
        QCOMPARE((*driver)->AddRef(driver), 1u);
        QCOMPARE((*driver)->AddRef(driver), 2u);
        QCOMPARE((*driver)->Release(driver), 1u);
        QCOMPARE((*driver)->Release(driver), 0u);
        QCOMPARE((*driver)->Release(driver), 0u);
        DriverInterface* other = *driver;
        // A foreign reference gets 0 from both calls, whatever the real count is.
        QCOMPARE((*driver)->AddRef(&other), 0u);
        QCOMPARE((*driver)->Release(&other), 0u);
        // Restores the count found at the start, as the server and the other tests still use this
        // driver.
        for (uint32_t i = 0; i < held; ++i)
            (*driver)->AddRef(driver);
        // Nothing was freed at zero: the driver still answers.
        QCOMPARE(server().readU32(kObjectID_PlugIn, sel::Class), kClassPlugIn);
    }

    // Each entry point is called with a reference that holds the right table at the wrong address,
    // while all other arguments are valid for most calls. The reference must be checked before
    // anything else takes effect: afterwards the feed is not running and no notification was sent.
    void anotherDriverReferenceIsRefused()
    {
        DriverRef driver = server().driver();
        DriverInterface* copy = *driver;
        DriverRef wrong = &copy;
        const PropertyAddress address = {sel::Class, kScopeGlobal, kElementMain};
        uint32_t value = 0, size = 0;
        bool flag = true;
        double sampleTime = 0;
        uint64_t hostTime = 0, seed = 0;
        QCOMPARE((*driver)->Initialize(wrong, nullptr), kStatusBadObject);
        QCOMPARE((*driver)->HasProperty(wrong, kObjectID_PlugIn, 0, &address), false);
        QCOMPARE((*driver)->IsPropertySettable(wrong, kObjectID_PlugIn, 0, &address, &flag), kStatusBadObject);
        QCOMPARE((*driver)->GetPropertyDataSize(wrong, kObjectID_PlugIn, 0, &address, 0, nullptr, &size),
                 kStatusBadObject);
        QCOMPARE((*driver)->GetPropertyData(wrong, kObjectID_PlugIn, 0, &address, 0, nullptr, 4, &size, &value),
                 kStatusBadObject);
        QCOMPARE((*driver)->SetPropertyData(wrong, kObjectID_PlugIn, 0, &address, 0, nullptr, 4, &value),
                 kStatusBadObject);
        QCOMPARE((*driver)->StartIO(wrong, kObjectID_Feed, 1), kStatusBadObject);
        QCOMPARE((*driver)->StopIO(wrong, kObjectID_Feed, 1), kStatusBadObject);
        QCOMPARE((*driver)->GetZeroTimeStamp(wrong, kObjectID_Feed, 1, &sampleTime, &hostTime, &seed),
                 kStatusBadObject);
        QCOMPARE((*driver)->DoIOOperation(wrong, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix, 0,
                                          nullptr, nullptr, nullptr),
                 kStatusBadObject);
        // With the right reference this call answers kStatusUnsupportedOperation, so
        // kStatusBadObject here shows that the reference is checked first.
        QCOMPARE((*driver)->CreateDevice(wrong, nullptr, 1, nullptr), kStatusBadObject);
        QCOMPARE(server().readU32(kObjectID_Feed, sel::IsRunning), 0u);
        QVERIFY(server().takeNotifications().isEmpty());
    }

    void deviceCallsAnswerOnlyForDevices_data()
    {
        QTest::addColumn<uint32_t>("object");
        QTest::addColumn<int>("status");
        QTest::newRow("the plug-in") << kObjectID_PlugIn << kStatusBadObject;
        QTest::newRow("the microphone") << kObjectID_Microphone << kStatusOK;
        QTest::newRow("the microphone's stream") << kObjectID_MicrophoneStream << kStatusBadObject;
        QTest::newRow("the feed") << kObjectID_Feed << kStatusOK;
        QTest::newRow("the feed's stream") << kObjectID_FeedStream << kStatusBadObject;
        QTest::newRow("no object") << 0u << kStatusBadObject;
        QTest::newRow("an unknown object") << 6u << kStatusBadObject;
    }

    // The device calls must accept the two devices and refuse the plug-in, the streams and unknown
    // IDs. Start and stop come as a pair, so an accepted row leaves the running count where it
    // was.
    void deviceCallsAnswerOnlyForDevices()
    {
        QFETCH(uint32_t, object);
        QFETCH(int, status);
        DriverRef d = server().driver();
        double sampleTime = 0;
        uint64_t hostTime = 0, seed = 0;
        bool willDo = false, inPlace = false;
        QCOMPARE((*d)->AddDeviceClient(d, object, 1), status);
        QCOMPARE((*d)->RemoveDeviceClient(d, object, 1), status);
        QCOMPARE((*d)->PerformDeviceConfigurationChange(d, object, 0, nullptr), status);
        QCOMPARE((*d)->AbortDeviceConfigurationChange(d, object, 0, nullptr), status);
        QCOMPARE((*d)->BeginIOOperation(d, object, 1, kIOOperationReadInput, 512, nullptr), status);
        QCOMPARE((*d)->EndIOOperation(d, object, 1, kIOOperationReadInput, 512, nullptr), status);
        QCOMPARE((*d)->GetZeroTimeStamp(d, object, 1, &sampleTime, &hostTime, &seed), status);
        QCOMPARE((*d)->WillDoIOOperation(d, object, 1, kIOOperationReadInput, &willDo, &inPlace), status);
        QCOMPARE((*d)->StartIO(d, object, 1), status);
        QCOMPARE((*d)->StopIO(d, object, 1), status);
        // Creating and destroying devices is unsupported for every row, including the rows with a
        // real device, because the driver's set of devices is fixed.
        QCOMPARE((*d)->CreateDevice(d, nullptr, 1, nullptr), kStatusUnsupportedOperation);
        QCOMPARE((*d)->DestroyDevice(d, object), kStatusUnsupportedOperation);
    }

    void propertyAnswers_data()
    {
        QTest::addColumn<uint32_t>("object");
        QTest::addColumn<uint32_t>("selector");
        QTest::addColumn<uint32_t>("scope");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        const uint32_t glob = kScopeGlobal, inpt = kScopeInput, outp = kScopeOutput;
        const uint32_t P = kObjectID_PlugIn, M = kObjectID_Microphone, F = kObjectID_Feed;
        const uint32_t MS = kObjectID_MicrophoneStream, FS = kObjectID_FeedStream;
        // The selector is taken as an array of five characters, four and the closing null, so a
        // code of any other length does not compile. This is why the physical format is written
        // "pft " with its trailing space.
        auto row = [](const char* name, uint32_t object, const char (&selector)[5], uint32_t scope, int status,
                      const QByteArray& answer) {
            QTest::newRow(name) << object << fourCC(selector) << scope << status << answer;
        };
        // The plug-in.
        row("plug-in base class", P, "bcls", glob, 0, u32(fourCC("aobj")));
        row("plug-in class", P, "clas", glob, 0, u32(fourCC("aplg")));
        row("plug-in owner", P, "stdv", glob, 0, u32(0));
        row("plug-in box list", P, "box#", glob, 0, {});
        row("plug-in box by UID", P, "uidb", glob, 0, u32(0));
        // Until the feed first runs, the plug-in lists the feed, object 4, and leaves the
        // microphone out. The owned objects follow the same rule, and the row after this asks for
        // them in output scope to show that the scope does not change the plug-in's answer.
        row("plug-in devices while unpublished", P, "dev#", glob, 0, ids({4}));
        row("plug-in owned objects while unpublished", P, "ownd", outp, 0, ids({4}));
        row("plug-in has no name", P, "lnam", glob, kStatusUnknownProperty, {});
        // Both devices.
        for (uint32_t device : {M, F}) {
            const bool mic = device == M;
            const QByteArray prefix = mic ? "microphone " : "feed ";
            auto d = [&](const char* name, const char (&selector)[5], uint32_t scope, int status,
                         const QByteArray& answer) {
                QTest::newRow((prefix + name).constData()) << device << fourCC(selector) << scope << status << answer;
            };
            d("base class", "bcls", glob, 0, u32(fourCC("aobj")));
            d("class", "clas", glob, 0, u32(fourCC("adev")));
            d("owner", "stdv", glob, 0, u32(1));
            d("transport", "tran", glob, 0, u32(fourCC("virt")));
            d("related devices", "akin", glob, 0, ids({device}));
            d("clock domain", "clkd", glob, 0, u32(0));
            // The two devices differ in what depends on publishing and on visibility. The
            // microphone is not alive while unpublished, but it can be the default input and is
            // not hidden; the feed is always alive, hidden and never a default device.
            d("is alive", "livn", glob, 0, u32(mic ? 0 : 1));
            d("is running", "goin", glob, 0, u32(0));
            d("default device, global scope", "dflt", glob, 0, u32(mic ? 1 : 0));
            d("default device, input scope", "dflt", inpt, 0, u32(mic ? 1 : 0));
            d("default device, output scope", "dflt", outp, 0, u32(0));
            d("default system device", "sflt", glob, 0, u32(0));
            d("hidden", "hidn", glob, 0, u32(mic ? 0 : 1));
            d("latency", "ltnc", glob, 0, u32(0));
            d("safety offset", "saft", glob, 0, u32(0));
            d("nominal rate", "nsrt", glob, 0, f64(48000.0));
            d("available rates", "nsr#", glob, 0, rateRange());
            d("stereo channels", "dch2", glob, 0, ids({1, 1}));
            d("zero time stamp period", "ring", glob, 0, u32(16384));
            // A device has one stream, found in the global scope and in its own direction: input
            // for the microphone, output for the feed. The opposite scope is a successful answer
            // of zero bytes, not an error.
            d("streams, global scope", "stm#", glob, 0, ids({mic ? MS : FS}));
            d("streams, own scope", "stm#", mic ? inpt : outp, 0, ids({mic ? MS : FS}));
            d("streams, the other scope", "stm#", mic ? outp : inpt, 0, {});
            d("owned objects, global scope", "ownd", glob, 0, ids({mic ? MS : FS}));
            d("owned objects, the other scope", "ownd", mic ? outp : inpt, 0, {});
            d("controls", "ctrl", glob, 0, {});
            // These selectors exist on other kinds of object. A device must report them as unknown
            // instead of passing on a stream's or the plug-in's answer.
            d("no stream direction", "sdir", glob, kStatusUnknownProperty, {});
            d("no box list", "box#", glob, kStatusUnknownProperty, {});
        }
        // Both streams.
        for (uint32_t stream : {MS, FS}) {
            const bool input = stream == MS;
            const QByteArray prefix = input ? "microphone stream " : "feed stream ";
            auto s = [&](const char* name, const char (&selector)[5], int status, const QByteArray& answer) {
                QTest::newRow((prefix + name).constData()) << stream << fourCC(selector) << glob << status << answer;
            };
            s("base class", "bcls", 0, u32(fourCC("aobj")));
            s("class", "clas", 0, u32(fourCC("astr")));
            s("owner", "stdv", 0, u32(input ? M : F));
            s("owned objects", "ownd", 0, {});
            s("is active", "sact", 0, u32(1));
            s("direction", "sdir", 0, u32(input ? 1 : 0));
            s("terminal", "term", 0, u32(fourCC(input ? "micr" : "line")));
            s("starting channel", "schn", 0, u32(1));
            s("latency", "ltnc", 0, u32(0));
            s("virtual format", "sfmt", 0, streamFormat());
            s("physical format", "pft ", 0, streamFormat());
            s("available virtual formats", "sfma", 0, streamFormat() + rateRange());
            s("available physical formats", "pfta", 0, streamFormat() + rateRange());
            s("no nominal rate", "nsrt", kStatusUnknownProperty, {});
        }
        row("no object", 0, "clas", glob, kStatusBadObject, {});
        row("an unknown object", 6, "clas", glob, kStatusBadObject, {});
    }

    // One table row checks three calls that have to agree: the read, the size query and
    // HasProperty. An unknown property or object must be refused with the same status by the first
    // two and give false from the third.
    void propertyAnswers()
    {
        QFETCH(uint32_t, object);
        QFETCH(uint32_t, selector);
        QFETCH(uint32_t, scope);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QByteArray data;
        // The buffer of 200 bytes is larger than any expected answer, the longest being 56 bytes,
        // so nothing is cut short here. How small buffers are treated is tested in
        // bufferSizesDecideTheAnswer().
        QCOMPARE(server().read(object, selector, scope, 200, &data), status);
        if (status == 0)
            QCOMPARE(data.toHex(' '), answer.toHex(' '));

        // The size query runs the same read.
        DriverRef d = server().driver();
        const PropertyAddress address = {selector, scope, kElementMain};
        // Starts at a value that is no real answer, so a call that reports success without writing
        // the size fails the comparison.
        uint32_t size = 0xFFFF;
        QCOMPARE((*d)->GetPropertyDataSize(d, object, 0, &address, 0, nullptr, &size), status);
        if (status == 0)
            QCOMPARE(size, uint32_t(answer.size()));
        QCOMPARE((*d)->HasProperty(d, object, 0, &address), status == 0);
    }

    void stringPropertyAnswers_data()
    {
        QTest::addColumn<uint32_t>("object");
        QTest::addColumn<uint32_t>("selector");
        QTest::addColumn<QString>("text");
        QTest::newRow("plug-in manufacturer") << kObjectID_PlugIn << sel::Manufacturer << "Talvenor";
        QTest::newRow("plug-in resource bundle") << kObjectID_PlugIn << sel::ResourceBundle << "";
        QTest::newRow("microphone name") << kObjectID_Microphone << sel::Name << "Talvenor Microphone";
        QTest::newRow("microphone manufacturer") << kObjectID_Microphone << sel::Manufacturer << "Talvenor";
        QTest::newRow("microphone UID") << kObjectID_Microphone << sel::DeviceUID << "io.talvenor.audio.mic";
        QTest::newRow("microphone model") << kObjectID_Microphone << sel::ModelUID << "io.talvenor.audio.model";
        QTest::newRow("feed name") << kObjectID_Feed << sel::Name << "Talvenor Feed";
        QTest::newRow("feed UID") << kObjectID_Feed << sel::DeviceUID << "io.talvenor.audio.feed";
        QTest::newRow("feed model") << kObjectID_Feed << sel::ModelUID << "io.talvenor.audio.model";
    }

    // A string property answers with a pointer, not with the characters, so the data is exactly
    // one StringRef long whatever the text.
    void stringPropertyAnswers()
    {
        QFETCH(uint32_t, object);
        QFETCH(uint32_t, selector);
        QFETCH(QString, text);
        QByteArray data;
        QCOMPARE(server().read(object, selector, kScopeGlobal, 64, &data), kStatusOK);
        QCOMPARE(data.size(), qsizetype(sizeof(StringRef)));
        StringRef value = nullptr;
        // The pointer is copied out of the byte array, which avoids reading it through a pointer
        // of the wrong type.
        std::memcpy(&value, data.constData(), sizeof value);
        QVERIFY(value);
        QCOMPARE(QString::fromUtf8(value), text);
    }

    // Two rules meet in this table. A single value, including the stereo pair, needs room for all
    // of it or the read fails with kStatusBadPropertySize. A list gives as many whole entries as
    // fit and still succeeds: 7 bytes hold one 4-byte ID, so {2, 4} becomes {2}, and 3 bytes hold
    // none. The ranges follow the list rule with entries of 16 and 56 bytes.
    void bufferSizesDecideTheAnswer_data()
    {
        QTest::addColumn<uint32_t>("object");
        QTest::addColumn<uint32_t>("selector");
        QTest::addColumn<bool>("published");
        QTest::addColumn<uint32_t>("capacity");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        const uint32_t P = kObjectID_PlugIn, M = kObjectID_Microphone, MS = kObjectID_MicrophoneStream;
        const int tooSmall = kStatusBadPropertySize;
        QTest::newRow("a 32-bit value in 3 bytes") << M << sel::Class << false << 3u << tooSmall << QByteArray();
        QTest::newRow("a 32-bit value in 4 bytes") << M << sel::Class << false << 4u << 0 << u32(kClassDevice);
        QTest::newRow("the nominal rate in 7 bytes") << M << sel::NominalSampleRate << false << 7u << tooSmall
                                                     << QByteArray();
        QTest::newRow("a string in 7 bytes") << M << sel::Name << false << 7u << tooSmall << QByteArray();
        QTest::newRow("the stereo pair in 7 bytes") << M << sel::PreferredStereoChannels << false << 7u << tooSmall
                                                    << QByteArray();
        QTest::newRow("a stream format in 39 bytes") << MS << sel::VirtualFormat << false << 39u << tooSmall
                                                     << QByteArray();
        QTest::newRow("a stream format in 40 bytes") << MS << sel::VirtualFormat << false << 40u << 0
                                                     << streamFormat();
        QTest::newRow("published devices in 8 bytes") << P << sel::DeviceList << true << 8u << 0 << ids({2, 4});
        QTest::newRow("published devices in 7 bytes give the first") << P << sel::DeviceList << true << 7u << 0
                                                                      << ids({2});
        QTest::newRow("published devices in 4 bytes give the first") << P << sel::DeviceList << true << 4u << 0
                                                                     << ids({2});
        QTest::newRow("published devices in 3 bytes give none") << P << sel::DeviceList << true << 3u << 0
                                                                << QByteArray();
        QTest::newRow("owned objects follow the device list") << P << sel::OwnedObjects << true << 6u << 0
                                                               << ids({2});
        QTest::newRow("a rate range in 15 bytes gives none") << M << sel::AvailableNominalSampleRates << false << 15u
                                                              << 0 << QByteArray();
        QTest::newRow("a ranged format in 55 bytes gives none") << MS << sel::AvailableVirtualFormats << false << 55u
                                                                 << 0 << QByteArray();
        QTest::newRow("a ranged format in 56 bytes") << MS << sel::AvailableVirtualFormats << false << 56u << 0
                                                     << streamFormat() + rateRange();
    }

    void bufferSizesDecideTheAnswer()
    {
        QFETCH(uint32_t, object);
        QFETCH(uint32_t, selector);
        QFETCH(bool, published);
        QFETCH(uint32_t, capacity);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        // Only these rows have two entries in the device list, microphone 2 and then feed 4; with
        // one entry a cut list could not be told from a whole one.
        if (published)
            publish();
        QByteArray data;
        QCOMPARE(server().read(object, selector, kScopeGlobal, capacity, &data), status);
        // A refused read is checked by its buffer: every byte must still be the filler 0x5A, so a
        // partly written value fails even though the status is right.
        if (status == 0)
            QCOMPARE(data.toHex(' '), answer.toHex(' '));
        else
            QVERIFY2(data.count(char(0x5A)) == data.size(), "a refused read must write nothing");
    }

    // The UID travels as the qualifier, a pointer of 8 bytes. A UID that matches no device is not
    // an error: the call succeeds and answers object 0. The same goes for a null string, a missing
    // qualifier, one of the wrong size, and the microphone's UID while it is unpublished.
    void translateUIDToDevice_data()
    {
        QTest::addColumn<QByteArray>("uid");
        QTest::addColumn<int>("qualifierSize");
        QTest::addColumn<bool>("published");
        QTest::addColumn<uint32_t>("device");
        QTest::newRow("the feed, always") << QByteArray("io.talvenor.audio.feed") << 8 << false << 4u;
        QTest::newRow("the microphone while unpublished") << QByteArray("io.talvenor.audio.mic") << 8 << false << 0u;
        QTest::newRow("the microphone while published") << QByteArray("io.talvenor.audio.mic") << 8 << true << 2u;
        QTest::newRow("another UID") << QByteArray("io.talvenor.audio.model") << 8 << true << 0u;
        QTest::newRow("a null string") << QByteArray() << 8 << true << 0u;
        QTest::newRow("a qualifier of the wrong size") << QByteArray("io.talvenor.audio.feed") << 4 << false << 0u;
        QTest::newRow("no qualifier") << QByteArray("io.talvenor.audio.feed") << 0 << false << 0u;
    }

    void translateUIDToDevice()
    {
        QFETCH(QByteArray, uid);
        QFETCH(int, qualifierSize);
        QFETCH(bool, published);
        QFETCH(uint32_t, device);
        if (published)
            publish();
        // A default-made QByteArray is null and becomes a null string, passed with a valid
        // qualifier around it. That differs from the row with qualifier size 0, where no qualifier
        // pointer is passed at all.
        StringRef text = uid.isNull() ? nullptr : uid.constData();
        QByteArray data;
        QCOMPARE(server().read(kObjectID_PlugIn, sel::TranslateUIDToDevice, kScopeGlobal, 4, &data,
                               qualifierSize ? &text : nullptr, uint32_t(qualifierSize)),
                 kStatusOK);
        QCOMPARE(data.toHex(), u32(device).toHex());
    }

    void nothingIsSettable_data()
    {
        QTest::addColumn<uint32_t>("object");
        QTest::addColumn<uint32_t>("selector");
        QTest::addColumn<bool>("has");
        QTest::newRow("the plug-in's device list") << kObjectID_PlugIn << sel::DeviceList << true;
        QTest::newRow("the microphone's nominal rate") << kObjectID_Microphone << sel::NominalSampleRate << true;
        QTest::newRow("the feed's name") << kObjectID_Feed << sel::Name << true;
        QTest::newRow("a stream's format") << kObjectID_FeedStream << sel::VirtualFormat << true;
        QTest::newRow("a stream's nominal rate, which it lacks") << kObjectID_FeedStream << sel::NominalSampleRate
                                                                 << false;
        QTest::newRow("an unknown selector") << kObjectID_Microphone << fourCC("zzzz") << false;
    }

    void nothingIsSettable()
    {
        QFETCH(uint32_t, object);
        QFETCH(uint32_t, selector);
        QFETCH(bool, has);
        DriverRef d = server().driver();
        const PropertyAddress address = {selector, kScopeGlobal, kElementMain};
        // Starts as true, so the false expected for an existing property has to be written by the
        // driver.
        bool settable = true;
        QCOMPARE((*d)->IsPropertySettable(d, object, 0, &address, &settable),
                 has ? kStatusOK : kStatusUnknownProperty);
        if (has)
            QCOMPARE(settable, false);
        // The missing out pointer is reported even in the rows whose property does not exist, so
        // it takes precedence over kStatusUnknownProperty.
        QCOMPARE((*d)->IsPropertySettable(d, object, 0, &address, nullptr), kStatusBadObject);
        const double value = 44100.0;
        // Whether the property exists decides which refusal comes back. The same 8-byte value is
        // offered to every property, whatever its real type, because none of them may accept it.
        QCOMPARE((*d)->SetPropertyData(d, object, 0, &address, 0, nullptr, sizeof value, &value),
                 has ? kStatusUnsupportedOperation : kStatusUnknownProperty);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 0u);
    }

    // Leaves out one required pointer at a time, with the rest of the call valid, so that each
    // null check is shown by itself. HasProperty has no status to return and answers false.
    void missingPointersAreRefused()
    {
        DriverRef d = server().driver();
        const PropertyAddress address = {sel::Class, kScopeGlobal, kElementMain};
        uint32_t size = 0, value = 0;
        QCOMPARE((*d)->HasProperty(d, kObjectID_PlugIn, 0, nullptr), false);
        QCOMPARE((*d)->GetPropertyDataSize(d, kObjectID_PlugIn, 0, nullptr, 0, nullptr, &size), kStatusBadObject);
        QCOMPARE((*d)->GetPropertyDataSize(d, kObjectID_PlugIn, 0, &address, 0, nullptr, nullptr), kStatusBadObject);
        QCOMPARE((*d)->GetPropertyData(d, kObjectID_PlugIn, 0, nullptr, 0, nullptr, 4, &size, &value),
                 kStatusBadObject);
        QCOMPARE((*d)->GetPropertyData(d, kObjectID_PlugIn, 0, &address, 0, nullptr, 4, nullptr, &value),
                 kStatusBadObject);
        QCOMPARE((*d)->GetPropertyData(d, kObjectID_PlugIn, 0, &address, 0, nullptr, 4, &size, nullptr),
                 kStatusBadObject);
        void* none = nullptr;
        QCOMPARE((*d)->QueryInterface(d, kDriverInterfaceUUID, nullptr), kStatusBadObject);
        (void)none;
    }

    void microphoneIOCountsButNeverPublishes()
    {
        QCOMPARE(server().startIO(kObjectID_Microphone), kStatusOK);
        // Two seconds are more than the one second a withdrawal takes, so any work wrongly queued
        // by the microphone's IO would have run by now and shown in the device list or the
        // notifications.
        server().advance(2 * kSecond);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsRunning), 1u);
        QCOMPARE(server().readU32(kObjectID_Feed, sel::IsRunning), 0u);
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::DeviceList), QList<ObjectID>{4});
        QCOMPARE(server().stopIO(kObjectID_Microphone), kStatusOK);
        QCOMPARE(server().stopIO(kObjectID_Microphone), kStatusOK); // not below zero
        // This start shows whether the surplus stop was ignored. Had the count gone to -1, the
        // start would only bring it back to 0 and the microphone would not read as running.
        QCOMPARE(server().startIO(kObjectID_Microphone), kStatusOK);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsRunning), 1u);
        QCOMPARE(server().stopIO(kObjectID_Microphone), kStatusOK);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsRunning), 0u);
        server().advance(2 * kSecond);
        QVERIFY(server().takeNotifications().isEmpty());
    }

    void firstFeedStartPublishesWithOneNotification()
    {
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::DeviceList), QList<ObjectID>{4});
        QCOMPARE(server().translateUID(kMicrophoneUID), 0u);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 0u);

        QCOMPARE(server().startIO(kObjectID_Feed), kStatusOK);
        QCOMPARE(server().readU32(kObjectID_Feed, sel::IsRunning), 1u);
        // Starting the feed leaves exactly one piece of work on the queue. The change to the
        // device list comes from that work and not from StartIO itself, so the server has to run
        // it before the microphone appears.
        QCOMPARE(server().pendingWork(), size_t(1));
        server().runDue(); // dispatched at once, on the publish queue
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::DeviceList), (QList<ObjectID>{2, 4}));
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::OwnedObjects), (QList<ObjectID>{2, 4}));
        QCOMPARE(server().translateUID(kMicrophoneUID), 2u);
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 1u);
        QCOMPARE(server().takeNotifications(), QList<Notification>{deviceListChanged()});

        // A second feed client changes nothing.
        QCOMPARE(server().startIO(kObjectID_Feed), kStatusOK);
        // Gives a second publication time to appear. Only the step from no feed client to one
        // publishes, so the second client must cause no notification.
        server().advance(2 * kSecond);
        QVERIFY(server().takeNotifications().isEmpty());
    }

    void lastFeedStopSilencesAtOnceAndWithdrawsOneSecondLater()
    {
        publish();
        server().writeFeed(4096, feedBlock(4096, 512));
        QCOMPARE(server().readMicrophone(4096, 512), feedBlock(4096, 512));

        QCOMPARE(server().stopIO(kObjectID_Feed), kStatusOK);
        // Reads the very sample times that were heard before the stop. They must be silent at
        // once, although the microphone stays listed and alive for another second.
        QCOMPARE(server().readMicrophone(4096, 512), std::vector<float>(512, 0.0f));
        // One nanosecond short of the second: the microphone is still alive and can still be found
        // by its UID. The advance(1) further down reaches the deadline and withdraws it.
        server().advance(kSecond - 1);
        QVERIFY(server().takeNotifications().isEmpty());
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 1u);
        QCOMPARE(server().translateUID(kMicrophoneUID), 2u);

        server().advance(1);
        // The order matters: clients first hear that the microphone is no longer alive, then that
        // the device list has changed.
        QCOMPARE(server().takeNotifications(), (QList<Notification>{microphoneGone(), deviceListChanged()}));
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 0u);
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::DeviceList), QList<ObjectID>{4});
        QCOMPARE(server().translateUID(kMicrophoneUID), 0u);
        QCOMPARE(server().translateUID(kFeedUID), 4u);
        // The microphone still answers its properties while withdrawn.
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::Class), kClassDevice);
    }

    void feedRestartWithinTheSecondKeepsTheMicrophone()
    {
        publish();
        QCOMPARE(server().stopIO(kObjectID_Feed), kStatusOK);
        // The stop has queued a withdrawal for one second later. The restart comes half a second
        // in, and the three seconds that follow take the clock past that deadline, where the
        // queued withdrawal must do nothing. No notification also means that the restart did not
        // publish a second time.
        server().advance(kSecond / 2);
        QCOMPARE(server().startIO(kObjectID_Feed), kStatusOK);
        server().advance(3 * kSecond);
        QVERIFY(server().takeNotifications().isEmpty());
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 1u);
        QCOMPARE(server().readIDs(kObjectID_PlugIn, sel::DeviceList), (QList<ObjectID>{2, 4}));
    }

    void twoFeedClientsKeepTheMicrophoneUntilBothStop()
    {
        publish();
        QCOMPARE(server().startIO(kObjectID_Feed), kStatusOK);
        // Two feed clients are running here, one from publish() and one from this test. After one
        // stops, the frames written before must still be heard, as only the last stop silences the
        // ring.
        server().writeFeed(0, feedBlock(0, 256));
        QCOMPARE(server().stopIO(kObjectID_Feed), kStatusOK);
        QCOMPARE(server().readMicrophone(0, 256), feedBlock(0, 256));
        server().advance(3 * kSecond);
        QVERIFY(server().takeNotifications().isEmpty());
        QCOMPARE(server().readU32(kObjectID_Microphone, sel::IsAlive), 1u);
        QCOMPARE(server().readU32(kObjectID_Feed, sel::IsRunning), 1u);

        QCOMPARE(server().stopIO(kObjectID_Feed), kStatusOK);
        QCOMPARE(server().readU32(kObjectID_Feed, sel::IsRunning), 0u);
        server().advance(kSecond);
        QCOMPARE(server().takeNotifications(), (QList<Notification>{microphoneGone(), deviceListChanged()}));
        // A stop too many changes nothing and schedules nothing.
        QCOMPARE(server().stopIO(kObjectID_Feed), kStatusOK);
        // The count was already zero, so the extra stop must not queue a second withdrawal, which
        // would otherwise send its notifications again.
        QCOMPARE(server().pendingWork(), size_t(0));
    }

    void willDoIOOperation_data()
    {
        QTest::addColumn<uint32_t>("device");
        QTest::addColumn<uint32_t>("operation");
        QTest::addColumn<bool>("willDo");
        QTest::newRow("the feed takes the write-mix") << kObjectID_Feed << kIOOperationWriteMix << true;
        QTest::newRow("the feed has no input") << kObjectID_Feed << kIOOperationReadInput << false;
        QTest::newRow("the microphone reads input") << kObjectID_Microphone << kIOOperationReadInput << true;
        QTest::newRow("the microphone takes no mix") << kObjectID_Microphone << kIOOperationWriteMix << false;
        QTest::newRow("any other operation") << kObjectID_Feed << fourCC("cycl") << false;
    }

    void willDoIOOperation()
    {
        QFETCH(uint32_t, device);
        QFETCH(uint32_t, operation);
        QFETCH(bool, willDo);
        DriverRef d = server().driver();
        // Starts as the opposite of the expected answer, so a driver that leaves it unwritten
        // fails. The in-place flag must come back true even for operations the device does not do.
        bool will = !willDo, inPlace = false;
        QCOMPARE((*d)->WillDoIOOperation(d, device, 1, operation, &will, &inPlace), kStatusOK);
        QCOMPARE(will, willDo);
        QCOMPARE(inPlace, true);
        // Both out pointers are optional here, unlike those of the property calls.
        QCOMPARE((*d)->WillDoIOOperation(d, device, 1, operation, nullptr, nullptr), kStatusOK);
    }

    void microphonePlaysWhatTheFeedWroteAtTheSameTimes_data()
    {
        // Writes: {output time, frames}. A read: {input time, frames}. Audible: the
        // sample times [from, to) the read must return; every other frame is silence.
        QTest::addColumn<Writes>("writes");
        QTest::addColumn<qint64>("readTime");
        QTest::addColumn<quint32>("readFrames");
        QTest::addColumn<qint64>("audibleFrom");
        QTest::addColumn<qint64>("audibleTo");
        using W = Writes;
        QTest::newRow("the same sample times") << W{{1000, 512}} << qint64(1000) << 512u << qint64(1000)
                                               << qint64(1512);
        QTest::newRow("frames before the window start are silent") << W{{1000, 512}} << qint64(900) << 512u
                                                                   << qint64(1000) << qint64(1512);
        QTest::newRow("frames at or after the window end are silent") << W{{1000, 512}} << qint64(1400) << 512u
                                                                      << qint64(1000) << qint64(1512);
        QTest::newRow("continuing writes extend the window") << W{{1000, 512}, {1512, 512}} << qint64(1256)
                                                             << 512u << qint64(1000) << qint64(2024);
        // The second write starts at 3000 and not at 1512, where the first ended, so the window
        // becomes [3000, 3512). Frames 1000 to 1511 turn silent although the writer has just
        // delivered them.
        QTest::newRow("a write that does not continue restarts the window")
            << W{{1000, 512}, {3000, 512}} << qint64(1000) << 2512u << qint64(3000) << qint64(3512);
        // Only a write that starts exactly at the window's end extends it. This one starts at
        // 1256, inside [1000, 1512), so the window restarts there and frames 1000 to 1255 are lost
        // to the reader.
        QTest::newRow("an overlapping write restarts the window too")
            << W{{1000, 512}, {1256, 512}} << qint64(1000) << 1024u << qint64(1256) << qint64(1768);
        // The 3616 in the name is 20000 - 16384, what is left over when the newest 16384 frames
        // are kept. A reader hears less than that: only the newest 12288 frames, which here begin
        // at 30000 - 12288 = 17712.
        QTest::newRow("a write of 20000 frames keeps its newest frames from output time + 3616")
            << W{{10000, 20000}} << qint64(10000) << 20000u << qint64(10000 + 20000 - 12288) << qint64(30000);
        // Three writes in a row end at 24576, so the audible frames begin at 12288 and a read at 0
        // finds none. An audible range from 0 to 0 is empty, meaning that every frame must be
        // silent.
        QTest::newRow("a reader a whole ring behind hears silence")
            << W{{0, 8192}, {8192, 8192}, {16384, 8192}} << qint64(0) << 512u << qint64(0) << qint64(0);
        // The read starts at 12188, 100 frames before the oldest audible one. It must return 100
        // frames of silence and then 412 written frames, which pins the boundary to the exact
        // frame.
        QTest::newRow("the newest frames short of the IO guard stay readable")
            << W{{0, 8192}, {8192, 8192}, {16384, 8192}} << qint64(24576 - 12288 - 100) << 512u
            << qint64(24576 - 12288) << qint64(24576);
        QTest::newRow("a negative output time writes nothing") << W{{-512, 512}} << qint64(-512) << 1024u << qint64(0)
                                                               << qint64(0);
        QTest::newRow("a write of no frames writes nothing") << W{{1000, 0}} << qint64(1000) << 16u << qint64(0)
                                                             << qint64(0);
        // The read covers -256 to 255. Its first half lies before time 0 and is silent, while its
        // second half must be the frames written at 0 to 255.
        QTest::newRow("negative input times read silence") << W{{0, 512}} << qint64(-256) << 512u << qint64(0)
                                                           << qint64(512);
    }

    void microphonePlaysWhatTheFeedWroteAtTheSameTimes()
    {
        QFETCH(Writes, writes);
        QFETCH(qint64, readTime);
        QFETCH(quint32, readFrames);
        QFETCH(qint64, audibleFrom);
        QFETCH(qint64, audibleTo);
        publish();
        for (const auto& [time, frames] : writes)
            server().writeFeed(double(time), feedBlock(time, frames));
        const std::vector<float> heard = server().readMicrophone(double(readTime), readFrames);
        for (quint32 i = 0; i < readFrames; ++i) {
            const qint64 t = readTime + i;
            // The comparison is exact because the frames should pass through the ring unchanged,
            // with no gain or conversion that could round them.
            const float expected = t >= audibleFrom && t < audibleTo ? sampleAt(t) : 0.0f;
            if (heard[i] != expected)
                QFAIL(qPrintable(QStringLiteral("sample time %1: heard %2, expected %3")
                                     .arg(t)
                                     .arg(double(heard[i]))
                                     .arg(double(expected))));
        }
    }

    void ioWithoutBuffersOrCycleDoesNothing()
    {
        publish();
        server().writeFeed(0, feedBlock(0, 512));
        DriverRef d = server().driver();
        IOCycleInfo cycle{};
        // Directly after the 512 frames already written. If one of the incomplete calls below were
        // carried out, it would extend the window, and the final read of 1024 frames would show
        // something other than silence in its second half.
        cycle.mOutputTime.mSampleTime = 512;
        cycle.mInputTime.mSampleTime = 0;
        // Starts with a fixed value so that a change shows. The last call asks the microphone to
        // take a mix, with the input time set to frames that do exist: a driver that read them
        // here would overwrite the 0.5.
        std::vector<float> buffer(512, 0.5f);
        QCOMPARE((*d)->DoIOOperation(d, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix, 512, nullptr,
                                     buffer.data(), nullptr),
                 kStatusOK);
        QCOMPARE((*d)->DoIOOperation(d, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix, 512, &cycle,
                                     nullptr, nullptr),
                 kStatusOK);
        QCOMPARE((*d)->DoIOOperation(d, kObjectID_Microphone, kObjectID_MicrophoneStream, 1, kIOOperationReadInput,
                                     512, &cycle, nullptr, nullptr),
                 kStatusOK);
        // Operations a device does not do leave the buffer alone.
        QCOMPARE((*d)->DoIOOperation(d, kObjectID_Microphone, kObjectID_MicrophoneStream, 1, kIOOperationWriteMix,
                                     512, &cycle, buffer.data(), nullptr),
                 kStatusOK);
        QCOMPARE(buffer, std::vector<float>(512, 0.5f));
        QCOMPARE(server().readMicrophone(0, 1024), [] {
            auto expected = feedBlock(0, 512);
            expected.resize(1024, 0.0f);
            return expected;
        }());
    }

    // The host's sample clock on a graph of any rate and quantum, with the core's ring: the
    // feed's frames of each graph cycle as a sample-rate converter hands them over, the
    // microphone's as its converter asks for them, in either order within a cycle.
    void hostClockCarriesEveryFrame_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QList<int>>("quanta"); // graph ticks of each cycle, in turn
        QTest::addColumn<bool>("microphoneFirst");
        QTest::addColumn<int>("feedMisses");       // a cycle the feed does not run in, or -1
        QTest::addColumn<int>("microphoneMisses"); // a cycle the microphone does not run in, or -1
        // Cycles whose feed runs late: in the next cycle, just before that cycle's own, seeing its position.
        QTest::addColumn<QList<int>>("feedLate");
        QTest::addColumn<int>("maxSilence");       // frames of silence the microphone may insert
        QTest::addColumn<int>("jumps");            // times the microphone moves on
        QTest::addColumn<int>("maxDelay");         // frames between the feed's end and the microphone's

        const QList<int> steady(40, 1024);
        // The quantum changes after 20 cycles, from 1024 ticks to 256 or the other way round. The
        // change must not cost frames: a shrinking quantum may add no silence, and a growing one
        // at most 1024 - 256 = 768 frames.
        QList<int> shrinks(20, 1024), grows(20, 256);
        shrinks += QList<int>(40, 256);
        grows += QList<int>(20, 1024);
        QTest::newRow("48 kHz, feed first: one quantum behind, frame for frame")
            << 48000 << steady << false << -1 << -1 << QList<int>{} << 0 << 0 << 1024;
        QTest::newRow("48 kHz, microphone first") << 48000 << steady << true << -1 << -1 << QList<int>{} << 0 << 0 << 1024;
        // At 44.1 kHz a cycle of 1024 ticks is 1024 * 48000 / 44100 = 1114.6 frames, so at most
        // 1115. The allowed delay is one such cycle, the margin of 32 frames the test passes for
        // rates other than 48 kHz, and 2 frames more.
        QTest::newRow("44.1 kHz, feed first") << 44100 << steady << false << -1 << -1 << QList<int>{} << 0 << 0 << 1115 + 32 + 2;
        QTest::newRow("44.1 kHz, microphone first") << 44100 << steady << true << -1 << -1 << QList<int>{} << 0 << 0 << 1115 + 32 + 2;
        QTest::newRow("the quantum shrinks: nothing skipped") << 48000 << shrinks << false << -1 << -1 << QList<int>{} << 0 << 0 << 1024;
        QTest::newRow("the quantum shrinks at 44.1 kHz") << 44100 << shrinks << true << -1 << -1 << QList<int>{} << 0 << 0
                                                        << 1115 + 32 + 2;
        QTest::newRow("the quantum grows, microphone first: silence, nothing skipped")
            << 48000 << grows << true << -1 << -1 << QList<int>{} << 768 << 0 << 1024;
        QTest::newRow("the quantum grows, feed first: the same silence")
            << 48000 << grows << false << -1 << -1 << QList<int>{} << 768 << 0 << 1024;
        // The feed's frames of cycle 20 are not fetched in time, so the next read may start later
        // than where the last one ended. That is the one allowed jump; without it the microphone
        // would stay a whole cycle further behind.
        QTest::newRow("the microphone misses a cycle: it moves on, no later")
            << 48000 << steady << false << -1 << 20 << QList<int>{} << 0 << 1 << 1024;
        QTest::newRow("the feed misses a cycle: a cycle of silence, the microphone stays as far behind")
            << 48000 << steady << false << 20 << -1 << QList<int>{} << 2048 << 0 << 1024;
        const QList<int> lateAgainAndAgain{10, 15, 20, 25, 30};
        QTest::newRow("the feed runs late once: nothing lost, the microphone stays as far behind")
            << 48000 << steady << false << -1 << -1 << QList<int>{20} << 1024 << 0 << 1024;
        // Each of the five late cycles may cost up to 1024 frames of silence, but the delay must
        // still be within one quantum at the end of every cycle measured.
        QTest::newRow("the feed runs late again and again: the microphone never falls further behind")
            << 48000 << steady << false << -1 << -1 << lateAgainAndAgain << 5 * 1024 << 0 << 1024;
        // The first late feed costs the microphone a cycle of silence and a cycle more of delay,
        // which then absorbs the next ones.
        QTest::newRow("the feed runs late again and again, microphone first: one cycle more, once")
            << 48000 << steady << true << -1 << -1 << lateAgainAndAgain << 1024 << 0 << 2048;
        QTest::newRow("the feed runs late at 44.1 kHz")
            << 44100 << steady << false << -1 << -1 << lateAgainAndAgain << 5 * 1115 << 0 << 1115 + 32 + 2;
    }

    // Plays graph cycles one by one against the sample clock and the driver's ring. In each cycle
    // the clock says at which sample time the feed writes and the microphone reads, and the frames
    // then go through the simulated server. The loop adds up the silence, the jumps and the
    // largest delay, and the row's limits are checked at the end.
    void hostClockCarriesEveryFrame()
    {
        QFETCH(int, rate);
        QFETCH(QList<int>, quanta);
        QFETCH(bool, microphoneFirst);
        QFETCH(int, feedMisses);
        QFETCH(int, microphoneMisses);
        QFETCH(QList<int>, feedLate);
        QFETCH(int, maxSilence);
        QFETCH(int, jumps);
        QFETCH(int, maxDelay);
        publish();
        // The clock is told how many frames can be read back, the ring less its IO guard, and not
        // the size of the whole ring.
        DriverSampleClock clock(kRingFrames - kIOGuardFrames);
        // At 48 kHz a graph tick is a frame and both sides count the same. At other rates the
        // frame counts vary by one from cycle to cycle, so the microphone keeps some frames in
        // reserve.
        const uint32_t margin = rate == 48000 ? 0 : 32;
        // Converters hand over whole frames: the feed's counts round down, the microphone's
        // a third of a tick later.
        auto at48k = [&](uint64_t ticks, double phase) { return int64_t(std::floor((double(ticks) + phase) * 48000 / rate)); };
        uint64_t position = 1'000'000;
        // Where the next read should start if the microphone neither skips nor repeats a frame; -1
        // until there has been a first read.
        int64_t expectedNext = -1;
        int silence = 0, movedOn = 0, delayMax = 0;
        uint32_t lateFrames = 0;
        for (int c = 0; c < quanta.size(); ++c) {
            const GraphCycle cycle{position, uint64_t(quanta[c]), 1, uint32_t(rate)};
            // Subtracting two rounded positions, instead of rounding each cycle's length, keeps
            // the total from drifting. At 44.1 kHz the first two cycles of 1024 ticks give 1114
            // and 1115 frames; at 48 kHz each gives 1024.
            const auto feedFrames = uint32_t(at48k(position + quanta[c], 0) - at48k(position, 0));
            const auto microphoneFrames =
                uint32_t(at48k(position + quanta[c], rate / 3.0) - at48k(position, rate / 3.0));
            auto write = [&](uint32_t frames) {
                // The clock picks the output time and must be asked before the write. Since the
                // samples are made from that time, the microphone can later check them against its
                // own read time.
                const int64_t time = clock.feedCycle(cycle, frames);
                server().writeFeed(double(time), feedBlock(time, frames));
            };
            auto feed = [&] {
                // Frames held back in the previous cycle are written first, before this cycle's
                // own, so the feed stays in order. The call passes the current cycle, as a feed
                // that runs late sees the position the graph has reached by then.
                if (feedLate.contains(c - 1))
                    write(lateFrames);
                if (c == feedMisses)
                    return;
                // This cycle's frames are only counted here and delivered by the next cycle. The
                // feed can be late in neighbouring cycles too, because the older count has already
                // been used above when this one replaces it.
                if (feedLate.contains(c)) {
                    lateFrames = feedFrames;
                    return;
                }
                write(feedFrames);
            };
            auto microphone = [&] {
                if (c == microphoneMisses)
                    return;
                // The read may grant fewer frames than asked for. The difference is what the
                // microphone has to fill with silence, and it is added up below.
                const DriverSampleClock::Read read = clock.microphoneCycle(cycle, microphoneFrames, margin);
                if (c == 0)
                    return; // nothing written yet
                // Any start other than the previous end counts as a jump, whether it skips frames
                // or repeats some.
                if (expectedNext >= 0 && read.time != expectedNext)
                    ++movedOn;
                expectedNext = read.time + read.frames;
                // Cycles 0 and 1 are the start-up, where the microphone may not have a full cycle
                // to read yet, so their silence is not held against the limit.
                if (c > 1)
                    silence += int(microphoneFrames - read.frames);
                const std::vector<float> heard = server().readMicrophone(double(read.time), read.frames);
                // The cycle after a missed feed is left out, since the frames it reads may not
                // have been written. With no missed cycle, feedMisses is -1 and the excluded cycle
                // is 0, which the start-up condition already leaves out.
                for (uint32_t i = 0; i < read.frames && c > 1 && c != feedMisses + 1; ++i)
                    if (heard[i] != sampleAt(read.time + i))
                        QFAIL(qPrintable(QStringLiteral("cycle %1: sample time %2 not heard").arg(c).arg(read.time + i)));
            };
            if (microphoneFirst) {
                microphone();
                feed();
            } else {
                feed();
                microphone();
            }
            // Measured after both sides have run, so the order within the cycle does not matter. A
            // cycle the microphone misses is skipped, because expectedNext then still belongs to
            // the cycle before.
            if (c > 1 && c != microphoneMisses)
                delayMax = std::max(delayMax, int(clock.feedEnd() - expectedNext));
            position += uint64_t(quanta[c]);
        }
        // Silence and delay are upper limits, so a clock that does better passes. The number of
        // jumps must match exactly: moving on too often loses frames, and not moving on leaves the
        // microphone late.
        QVERIFY2(silence <= maxSilence, qPrintable(QString::number(silence)));
        QCOMPARE(movedOn, jumps);
        QVERIFY2(delayMax <= maxDelay, qPrintable(QString::number(delayMax)));
    }

    // The time stamp is that of the last period boundary passed, not the present time: at 1.5
    // periods it is sample 16384 and one period of host time after the anchor. Before the anchor
    // it stays at the anchor and does not go negative.
    void devicesShareOneClock_data()
    {
        QTest::addColumn<double>("periods");
        QTest::addColumn<double>("sampleTime");
        QTest::addColumn<double>("hostPeriods");
        QTest::newRow("at the anchor") << 0.0 << 0.0 << 0.0;
        QTest::newRow("at anchor + 1.5 periods") << 1.5 << 16384.0 << 1.0;
        QTest::newRow("just short of two periods") << 1.999 << 16384.0 << 1.0;
        QTest::newRow("at ten periods") << 10.0 << 163840.0 << 10.0;
        QTest::newRow("before the anchor") << -0.5 << 0.0 << 0.0;
    }

    void devicesShareOneClock()
    {
        QFETCH(double, periods);
        QFETCH(double, sampleTime);
        QFETCH(double, hostPeriods);
        // 16384 frames at 48 kHz last 341.333 ms: 8 192 000 ticks of the 24 MHz host clock.
        constexpr uint64_t ticksPerPeriod = 8'192'000;
        const uint64_t saved = server().nowNanoseconds();
        const uint64_t anchorTicks = server().loadedAtTicks();
        // The sum is made in signed numbers because one row lies before the anchor: -0.5 periods
        // are -4096000 ticks.
        server().setHostTicks(uint64_t(int64_t(anchorTicks) + int64_t(periods * ticksPerPeriod)));
        DriverRef d = server().driver();
        // Both devices must give the same sample time, host time and seed. This is what allows the
        // microphone to read by the same sample times the feed wrote at.
        for (ObjectID device : {kObjectID_Microphone, kObjectID_Feed}) {
            double outSample = -1;
            uint64_t outHost = 0, outSeed = 0;
            QCOMPARE((*d)->GetZeroTimeStamp(d, device, 1, &outSample, &outHost, &outSeed), kStatusOK);
            QCOMPARE(outSample, sampleTime);
            QCOMPARE(outHost, anchorTicks + uint64_t(hostPeriods) * ticksPerPeriod);
            QCOMPARE(outSeed, uint64_t(1));
        }
        // The clock belongs to the shared server, so the time found at the start is put back for
        // the tests that follow.
        server().setNanoseconds(saved);
    }
};

// Makes a main() without an application object. No event loop is needed, since the tests move the
// clock and run the queued work themselves through the server.
QTEST_APPLESS_MAIN(DriverCoreTest)
#include "DriverCoreTest.moc"
