/*
 * Table-driven check of how PulseAudioSystem::transportOf sorts an audio device by its driver name
 * and property list. Each row of the data function holds a driver, "key=value" strings and the
 * expected transport; Qt Test runs the test function once per row, which turns the strings into a
 * map and compares the result. The function is called on the class itself, so no PulseAudioSystem
 * object is created.
 */
#include "platform/linux/PulseAudioSystem.h"

#include <QTest>

using namespace talvenor;

class PulseTransportTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with the test by name: the test's name plus "_data".
    void transportFromDriverAndProperties_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QStringList>("properties"); // key=value
        // Held as int, so the enum needs no metatype declaration; a mismatch is therefore reported
        // as two numbers.
        QTest::addColumn<int>("expected");
        QTest::newRow("laptop microphone") << "module-alsa-card.c" << QStringList{"device.bus=pci", "device.form_factor=internal"}
                                           << int(AudioTransport::builtIn);
        QTest::newRow("SoC codec") << "module-alsa-card.c" << QStringList{"device.bus=platform"} << int(AudioTransport::builtIn);
        QTest::newRow("USB headset") << "module-alsa-card.c" << QStringList{"device.bus=usb", "device.form_factor=headset"}
                                     << int(AudioTransport::usb);
        QTest::newRow("Bluetooth headset") << "module-bluez5-device.c" << QStringList{"device.bus=bluetooth"}
                                           << int(AudioTransport::bluetooth);
        QTest::newRow("null sink") << "module-null-sink.c" << QStringList{"device.class=abstract"}
                                   << int(AudioTransport::virtualDevice);
        QTest::newRow("remapped source") << "module-remap-source.c" << QStringList{"device.class=filter"}
                                         << int(AudioTransport::virtualDevice);
        // With no properties, the driver name alone must decide.
        QTest::newRow("pipe source") << "module-pipe-source.c" << QStringList{} << int(AudioTransport::virtualDevice);
        QTest::newRow("PipeWire virtual node") << "PipeWire" << QStringList{"media.class=Audio/Source/Virtual"}
                                               << int(AudioTransport::virtualDevice);
        QTest::newRow("PipeWire null sink") << "PipeWire" << QStringList{"factory.name=support.null-audio-sink"}
                                            << int(AudioTransport::virtualDevice);
        QTest::newRow("network tunnel") << "module-tunnel-source.c" << QStringList{} << int(AudioTransport::other);
        // Same driver as the laptop, SoC and USB rows, so only the properties can lead to a
        // different answer.
        QTest::newRow("FireWire interface") << "module-alsa-card.c" << QStringList{"device.bus=firewire"}
                                            << int(AudioTransport::other);
    }
    void transportFromDriverAndProperties()
    {
        QFETCH(QString, driver);
        QFETCH(QStringList, properties);
        QFETCH(int, expected);
        QMap<QString, QString> map;
        // Splits at the first '=' only: "device.bus=usb" gives key "device.bus" and value "usb",
        // and a later '=' would stay in the value.
        for (const QString& p : properties)
            map.insert(p.section('=', 0, 0), p.section('=', 1));
        QCOMPARE(int(PulseAudioSystem::transportOf(driver, map)), expected);
    }
};

QTEST_GUILESS_MAIN(PulseTransportTest)
#include "PulseTransportTest.moc"
