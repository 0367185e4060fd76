/*
 * Checks the device list, the default-device calls and the microphone choice against a simulated
 * sound server. The device tests install a SimAudioSystem, fill it through two small builders and
 * read it back through AudioDevices or AudioInputSelection. Where waiting matters a virtual clock
 * is installed as well, so durations are simulated seconds. Tests of the stored choice set up a
 * TestEnv before they touch the standard DefaultsStore, because a selection reads its value from
 * there when it is built.
 */
#include "audio/AudioDevices.h"
#include "audio/AudioInputSelection.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/TestEnv.h"
#include "AudioTaskRuns.h"

#include <QTest>

using namespace talvenor;
using namespace talvenor::test;
using Device = SimAudioSystem::Device;

namespace {

// Transport, headphones and sample rate stay at the simulator's defaults; the tests that use this
// builder depend on ids, names and channels alone.
Device input(uint32_t id, const QString& uid, const QString& name, int channels = 1)
{
    Device d;
    d.id = id;
    d.uid = uid;
    d.name = name;
    d.inputChannels = channels;
    return d;
}

// The uid doubles as the name, so an output's absence from the input list cannot be put down to a
// missing name. An empty `headphones` stands for a port whose state cannot be read.
Device output(uint32_t id, const QString& uid, AudioTransport transport, std::optional<bool> headphones)
{
    Device d;
    d.id = id;
    d.uid = uid;
    d.name = uid;
    d.inputChannels = 0;
    d.isOutput = true;
    d.transport = transport;
    d.headphones = headphones;
    return d;
}

} // namespace

// QTest runs the private slots in order of declaration. A slot named like a test plus `_data`
// supplies the rows, and the test then runs once per row.
class AudioDevicesTest : public QObject {
    Q_OBJECT
private slots:
    void inputListLeavesOutOutputsTheVirtualMicrophoneAndNamelessDevices()
    {
        SimAudioSystem::Installed sim;
        sim.system.addDevice(output(1, "speakers", AudioTransport::builtIn, false));
        sim.system.addDevice(input(2, "usb-headset", "USB Headset"));
        sim.system.addDevice(input(3, "io.talvenor.audio.mic", "Talvenor Microphone"));
        sim.system.addDevice(input(4, "io.talvenor.audio.feed", "Talvenor Feed"));
        sim.system.addDevice(input(5, "nameless", ""));
        sim.system.addDevice(input(6, "builtin", "Built-in Microphone", 2));
        // Same uid and name as device 2 under another id, to show both that duplicates stay in the
        // list and which one a lookup by uid picks.
        sim.system.addDevice(input(7, "usb-headset", "USB Headset"));

        const auto list = AudioDevices::inputDevices();
        QCOMPARE(list.size(), size_t(3));
        QCOMPARE(list[0], (AudioInputDevice{2, "usb-headset", "USB Headset"}));
        QCOMPARE(list[1], (AudioInputDevice{6, "builtin", "Built-in Microphone"}));
        QCOMPARE(list[2].id, 7u); // no removal of duplicates

        // Ids 2 and 7 share this uid; the lookup yields the one added first.
        QCOMPARE(AudioDevices::device("usb-headset")->id, 2u);
        // device() finds nothing for an entry the input list leaves out, while deviceID() resolves
        // any uid present here, the virtual microphone and the speakers included.
        QVERIFY(!AudioDevices::device("io.talvenor.audio.mic"));
        QCOMPARE(AudioDevices::deviceID("io.talvenor.audio.mic"), std::optional<uint32_t>(3));
        QCOMPARE(AudioDevices::deviceID("speakers"), std::optional<uint32_t>(1));
        QVERIFY(!AudioDevices::deviceID("gone"));
        QVERIFY(!AudioDevices::device("gone"));
        QCOMPARE(AudioDevices::string(6, AudioDevices::StringProperty::name), std::optional<QString>("Built-in Microphone"));
        QCOMPARE(AudioDevices::string(6, AudioDevices::StringProperty::uid), std::optional<QString>("builtin"));
        // An empty name reads as no value, not as an empty string.
        QVERIFY(!AudioDevices::string(5, AudioDevices::StringProperty::name));
    }

    void onlyVirtualDevicesGiveAnEmptyListButTheDefaultInputStillReads()
    {
        SimAudioSystem::Installed sim;
        sim.system.addDevice(input(3, "io.talvenor.audio.mic", "Talvenor Microphone"));
        sim.system.addDevice(output(1, "speakers", AudioTransport::builtIn, false));
        // Devices exist, but none has been made the default yet, so there is no value to return.
        QVERIFY(!AudioDevices::defaultInput());
        sim.system.setDefaultInput(3);
        QVERIFY(AudioDevices::inputDevices().empty());
        // The default input is reported as the system has it, without the filter that empties the
        // list above.
        QCOMPARE(AudioDevices::defaultInput(), (AudioInputDevice{3, "io.talvenor.audio.mic", "Talvenor Microphone"}));
    }

    void defaultOutputIsBuiltInSpeakers_data()
    {
        QTest::addColumn<int>("transport");
        QTest::addColumn<int>("headphones"); // -1 cannot be read
        QTest::addColumn<bool>("hasDefault");
        QTest::addColumn<bool>("expected");
        QTest::newRow("built-in speakers") << int(AudioTransport::builtIn) << 0 << true << true;
        QTest::newRow("built-in, headphones plugged") << int(AudioTransport::builtIn) << 1 << true << false;
        // Only a definite "plugged in" rules the speakers out; an unknown port state counts as
        // speakers.
        QTest::newRow("built-in, port unreadable") << int(AudioTransport::builtIn) << -1 << true << true;
        QTest::newRow("usb") << int(AudioTransport::usb) << 0 << true << false;
        QTest::newRow("bluetooth") << int(AudioTransport::bluetooth) << -1 << true << false;
        // The built-in device is still added in this row but never made the default, so its mere
        // presence must not be enough.
        QTest::newRow("no default output") << int(AudioTransport::builtIn) << 0 << false << false;
    }
    void defaultOutputIsBuiltInSpeakers()
    {
        QFETCH(int, transport);
        QFETCH(int, headphones);
        QFETCH(bool, hasDefault);
        QFETCH(bool, expected);
        SimAudioSystem::Installed sim;
        // Turns the column back into three states: -1 becomes no value, 0 false and 1 true.
        sim.system.addDevice(output(9, "out", AudioTransport(transport),
                                    headphones < 0 ? std::nullopt : std::optional<bool>(headphones == 1)));
        if (hasDefault)
            sim.system.setDefaultOutput(9);
        QCOMPARE(AudioDevices::defaultOutputIsBuiltInSpeakers(), expected);
    }

    void setDefaultInputWaitsForTheServerToReportIt_data()
    {
        QTest::addColumn<bool>("writeFails");
        QTest::addColumn<int>("reportAfterReads"); // -1 never
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("expectedReads");
        QTest::addColumn<double>("expectedSeconds");
        QTest::newRow("reported at once") << false << 0 << true << 1 << 0.0;
        // Checks are 0.05 s apart and the first comes at once: 0, 0.05 and 0.10 s make three reads
        // in 0.1 s.
        QTest::newRow("reported at the third check") << false << 3 << true << 3 << 0.1;
        // Ten checks run from 0 to 0.45 s, and the wait after the tenth ends at 0.5 s with a
        // failure.
        QTest::newRow("never reported") << false << -1 << false << 10 << 0.5;
        // A refused write ends the run before any check, hence no reads and no time spent.
        QTest::newRow("write refused") << true << 0 << false << 0 << 0.0;
    }
    void setDefaultInputWaitsForTheServerToReportIt()
    {
        QFETCH(bool, writeFails);
        QFETCH(int, reportAfterReads);
        QFETCH(bool, expected);
        QFETCH(int, expectedReads);
        QFETCH(double, expectedSeconds);
        VirtualClock::Installed vc;
        SimAudioSystem::Installed sim;
        sim.system.addDevice(input(1, "a", "A"));
        sim.system.addDevice(input(2, "b", "B"));
        sim.system.setDefaultInput(1);
        sim.system.setDefaultInputWriteFails(writeFails);
        sim.system.setDefaultInputReportDelay(reportAfterReads);

        const double start = vc.clock.uptime();
        auto run = std::make_shared<SetDefaultRun>();
        runSetDefault(2, run);
        // The limit of 5 simulated seconds keeps a run that never finishes from looping for ever;
        // the check on `done` then fails instead.
        while (!run->done && vc.clock.uptime() - start < 5)
            vc.clock.advance(0.05);
        QVERIFY(run->done);
        QCOMPARE(run->result, expected);
        QCOMPARE(sim.system.defaultInputReads(), expectedReads);
        QVERIFY(std::abs(vc.clock.uptime() - start - expectedSeconds) < 0.001);
    }

    void setDefaultInputOfAVanishedDeviceFailsAtOnce()
    {
        VirtualClock::Installed vc;
        SimAudioSystem::Installed sim;
        auto run = std::make_shared<SetDefaultRun>();
        // The clock is never advanced here, so the run must finish within this call to pass.
        runSetDefault(42, run);
        QVERIFY(run->done);
        QVERIFY(!run->result);
    }

    void shortName_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("expected");
        QTest::newRow("suffix") << "Studio Microphone" << "Studio";
        QTest::newRow("lower-case suffix") << "Webcam microphone" << "Webcam";
        QTest::newRow("German") << "USB Mikrofon" << "USB";
        QTest::newRow("both suffixes") << "Blue Mic Microphone" << "Blue";
        // Each kind of suffix goes at most once: the row above loses " Microphone" and then "
        // Mic", while this one loses a single " Mic" and keeps the first word.
        QTest::newRow("each suffix once") << "Mic Mic" << "Mic";
        // Removing the suffix would leave nothing, so a usable name has to come back, without the
        // leading blank.
        QTest::newRow("only a suffix") << " Microphone" << "Microphone";
        QTest::newRow("no blank before it") << "Microphone" << "Microphone";
        QTest::newRow("18 characters stay") << "ABCDEFGHIJKLMNOPQR" << "ABCDEFGHIJKLMNOPQR";
        // The limit of 18 includes the ellipsis: 17 letters, A to Q, plus the sign.
        QTest::newRow("19 characters are cut") << "ABCDEFGHIJKLMNOPQRS" << "ABCDEFGHIJKLMNOPQ…";
        QTest::newRow("cut after the suffix") << "Very Long Device Name Microphone" << "Very Long Device …";
        // Emoji with a skin tone and letters with combining marks count as one each.
        QTest::newRow("18 graphemes, more code units")
            << QString("👍🏽e\u0301e\u0301ABCDEFGHIJKLMNO") << QString("👍🏽e\u0301e\u0301ABCDEFGHIJKLMNO");
        // The emoji and two accented letters make three, A to P sixteen more: 19. The cut keeps
        // 17, so the letters end at N.
        QTest::newRow("19 graphemes")
            << QString("👍🏽e\u0301e\u0301ABCDEFGHIJKLMNOP") << QString("👍🏽e\u0301e\u0301ABCDEFGHIJKLMN…");
    }
    void shortName()
    {
        QFETCH(QString, current);
        QFETCH(QString, expected);
        QCOMPARE(AudioInputSelection::shortName(current), expected);
    }

    void currentNameFollowsTheChoiceThenTheDefaultInput()
    {
        test::TestEnv env;
        SimAudioSystem::Installed sim;
        // Built before any device exists and never rebuilt, so each expectation below shows the
        // name being looked up at the time of the call.
        AudioInputSelection selection;
        QCOMPARE(selection.currentName(), QString("Microphone"));
        QCOMPARE(selection.shortName(), QString("Microphone"));
        sim.system.addDevice(input(1, "builtin", "Built-in Microphone"));
        sim.system.addDevice(input(2, "usb", "Studio Microphone"));
        sim.system.setDefaultInput(1);
        QCOMPARE(selection.currentName(), QString("Built-in Microphone"));
        selection.preferredUID = QString("usb");
        QCOMPARE(selection.currentName(), QString("Studio Microphone"));
        QCOMPARE(selection.shortName(), QString("Studio"));
        sim.system.removeDevice(2);
        QCOMPARE(selection.currentName(), QString("Built-in Microphone"));
        QCOMPARE(selection.preferredUID.get(), std::optional<QString>("usb")); // kept for its return
    }

    void choiceIsPersistedAndEveryAssignmentNotified()
    {
        test::TestEnv env;
        // Has to be stored before the selection is constructed, which is when the value is picked
        // up.
        DefaultsStore::standard().setString("audioInputDeviceUID", "stored-mic");
        AudioInputSelection selection;
        QCOMPARE(selection.preferredUID.get(), std::optional<QString>("stored-mic"));

        QList<std::optional<QString>> heard;
        QList<std::optional<QString>> storedWhenHeard;
        auto sub = selection.preferredUID.onSet([&](const std::optional<QString>& uid) {
            heard << uid;
            // Reads the store from inside the callback, to pin down the order of notifying and
            // saving.
            storedWhenHeard << DefaultsStore::standard().string("audioInputDeviceUID");
        });
        selection.preferredUID = QString("usb");
        selection.preferredUID = QString("usb");
        selection.preferredUID = std::nullopt;
        // The repeated "usb" is heard twice: an assignment notifies even when the value is
        // unchanged.
        QCOMPARE(heard, (QList<std::optional<QString>>{QString("usb"), QString("usb"), std::nullopt}));
        // Observers hear a choice before it is stored.
        QCOMPARE(storedWhenHeard,
                 (QList<std::optional<QString>>{QString("stored-mic"), QString("usb"), QString("usb")}));
        // Clearing the choice removes the key altogether.
        QVERIFY(!DefaultsStore::standard().contains("audioInputDeviceUID"));

        selection.preferredUID = QString("usb");
        // A second store opened on the same file sees only what has been written to disk, so this
        // shows the choice is saved without an explicit flush in the test.
        DefaultsStore reread(DefaultsStore::standard().filePath());
        QCOMPARE(reread.string("audioInputDeviceUID"), std::optional<QString>("usb"));
        QCOMPARE(AudioInputSelection(&reread).preferredUID.get(), std::optional<QString>("usb"));
    }
};

// Creates a QCoreApplication without any GUI. The .moc include after it is needed because a class
// with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(AudioDevicesTest)
#include "AudioDevicesTest.moc"
