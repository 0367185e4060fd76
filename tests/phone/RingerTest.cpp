// The ringtone catalogue and the ringer with an injected player, output watch and clock,
// and its own watch over the simulated sound server.

#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "phone/Ringtones.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;

namespace {

// Tallies that the fake players write and the tests read. A ringer owns and destroys its players,
// so the counts live outside them behind a shared pointer and can still be read once the ringer
// has stopped or is gone. The same split serves FakeOutputs and its State: the ringer gets the
// fake, the test keeps the state, changes it and calls the stored callback to play the part of the
// desktop.
struct Sounds {
    QList<QByteArray> started; // tones started, in order
    int stopped = 0;
    int live = 0; // players sounding now
};

// The bytes of the tone file steer the fake: those beginning "mute" give a player that is made but
// refuses to start, and other bytes start normally. Bytes beginning "broken" do not get this far,
// since fakePlayers turns them away.
class FakePlayer : public TonePlayer {
public:
    FakePlayer(std::shared_ptr<Sounds> sounds, QByteArray bytes) : sounds_(std::move(sounds)), bytes_(std::move(bytes)) {}
    ~FakePlayer() override
    {
        // A player destroyed while sounding gives back its place in `live`, so the count stays
        // right when a ringer drops a player without calling stop().
        if (sounding_)
            --sounds_->live;
    }
    bool start(bool loop) override
    {
        // Refusing a start without looping makes a ringer that forgets to ask for it show up as a
        // missing entry in `started`.
        if (!loop || bytes_.startsWith("mute"))
            return false;
        sounds_->started << bytes_;
        ++sounds_->live;
        sounding_ = true;
        return true;
    }
    void stop() override
    {
        // Guards the counts against a stop before any start or a second stop, either of which
        // would otherwise take `live` below the true number.
        if (sounding_) {
            --sounds_->live;
            ++sounds_->stopped;
        }
        sounding_ = false;
    }

private:
    std::shared_ptr<Sounds> sounds_;
    QByteArray bytes_;
    bool sounding_ = false;
};

// Files whose bytes begin "broken" make no player.
MakeTonePlayer fakePlayers(std::shared_ptr<Sounds> sounds)
{
    return [sounds](const QByteArray& bytes, QString* error) -> std::unique_ptr<TonePlayer> {
        // The message goes through `error` without a null check, so a caller has to pass a string.
        if (bytes.startsWith("broken")) {
            *error = QStringLiteral("not a sound");
            return nullptr;
        }
        return std::make_unique<FakePlayer>(sounds, bytes);
    };
}

// An output watch driven by hand: a test sets `name`, then calls `changed` as the sound server
// would. It holds one callback, so a second listen() replaces the first.
class FakeOutputs : public OutputWatch {
public:
    struct State {
        std::optional<QString> name = QStringLiteral("Speakers");
        // Empty while nobody listens. Calling an empty std::function throws, so a test may call
        // this only while a ringer is listening.
        std::function<void()> changed;
        // Listens accepted minus unlistens: 1 while a ringer rings, 0 after a balanced stop, and 2
        // if a ringer listened twice.
        int listens = 0;
        bool refuse = false;
    };
    explicit FakeOutputs(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<QString> defaultOutputName() const override { return state_->name; }
    bool listen(std::function<void()> changed) override
    {
        // A refusal leaves both the count and the stored callback as they were.
        if (state_->refuse)
            return false;
        ++state_->listens;
        state_->changed = std::move(changed);
        return true;
    }
    void unlisten() override
    {
        --state_->listens;
        // Dropping the callback lets a test see that the listener is gone by checking that
        // `changed` is empty.
        state_->changed = nullptr;
    }

private:
    std::shared_ptr<State> state_;
};

// Runs the events already queued and returns without waiting for later ones. The ringer handles an
// output change from the event loop, so a test has to call this between `changed()` and its
// checks.
void settle()
{
    QCoreApplication::processEvents();
}

} // namespace

class RingerTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Shared by all the tests and not emptied between them, so a file written by one is still
    // there for the next. Names meant to be missing, such as Missing.m4r, must not be written
    // anywhere in this class.
    QTemporaryDir dir;
    std::shared_ptr<Sounds> sounds;
    std::shared_ptr<FakeOutputs::State> outputs;
    // Ringers get this as a bare pointer, so it has to outlive them. They are locals of the tests,
    // gone before init() replaces the clock.
    std::unique_ptr<VirtualClock> clock;

    // Writes `bytes` over any earlier file of that name. The file is closed, and so flushed, when
    // `f` goes out of scope, before the caller can load the URL.
    QUrl file(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write");
        f.write(bytes);
        return QUrl::fromLocalFile(f.fileName());
    }
    std::unique_ptr<Ringer> ringer(const QUrl& url)
    {
        return std::make_unique<Ringer>(url, fakePlayers(sounds), std::make_unique<FakeOutputs>(outputs), clock.get());
    }
    QStringList names(const QList<Ringtone>& tones)
    {
        QStringList result;
        for (const Ringtone& t : tones)
            result << t.name;
        return result;
    }
    // Makes the folder with any missing parents and puts empty files in it. Files from an earlier
    // call with the same name stay, so tests that list a folder give it a name of their own.
    QString folder(const QString& name, const QStringList& files)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        for (const QString& f : files) {
            QFile out(path + '/' + f);
            if (!out.open(QIODevice::WriteOnly))
                qFatal("cannot write");
        }
        return path;
    }

private slots:
    // Qt Test runs this before each test function and each data row, so the counts start at zero,
    // the clock is new and a ringtone stored by one row of ids() does not reach the next.
    void init()
    {
        env.resetDefaults();
        sounds = std::make_shared<Sounds>();
        outputs = std::make_shared<FakeOutputs::State>();
        clock = std::make_unique<VirtualClock>();
    }

    // ---- catalogue --------------------------------------------------------------------

    void listing()
    {
        // Eight files go in and five tones come out. The .mp3, the .txt and
        // Reflection-EncoreInfinitum are dropped, while .m4r, .m4a and .caf are kept, with the
        // extension matched in any case.
        const QString system = folder("sys", {"Reflection.m4r", "Reflection-EncoreInfinitum.m4r", "Bell.M4R", "Bell2.mp3",
                                              "Tone 10.caf", "Tone 2.m4a", "chime.M4a", "notes.txt"});
        const QList<Ringtone> tones = Ringtones::list(system, Ringtone::Source::system);
        // The order ignores case, which puts chime between Bell and Reflection, and compares
        // digits as numbers, which puts Tone 2 before Tone 10.
        QCOMPARE(names(tones), (QStringList{"Bell", "chime", "Reflection", "Tone 2", "Tone 10"}));
        // An id is the source, a colon and the file name without its extension; the URL keeps the
        // extension as spelled on disk.
        QCOMPARE(tones.first().id(), QStringLiteral("system:Bell"));
        QCOMPARE(tones.first().url, QUrl::fromLocalFile(system + "/Bell.M4R"));
        QVERIFY(Ringtones::list(std::nullopt, Ringtone::Source::app).isEmpty());
        QVERIFY(Ringtones::list(dir.filePath("nowhere"), Ringtone::Source::app).isEmpty());
    }

    // The default is the system's Reflection if it is listed, else the first app tone, else the id
    // of Reflection even though no such tone was found. The chosen id is the stored one if it is
    // listed, else the default.
    void ids_data()
    {
        QTest::addColumn<QStringList>("app");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("stored"); // "-" for none
        QTest::addColumn<QString>("defaultID");
        QTest::addColumn<QString>("chosenID");
        QTest::newRow("nothing at all") << QStringList{} << QStringList{} << "-" << "system:Reflection" << "system:Reflection";
        QTest::newRow("no app tones, no Reflection")
            << QStringList{} << QStringList{"Bell.m4r"} << "-" << "system:Reflection" << "system:Reflection";
        // Aurora is written second but comes first in the sorted list, so "first app tone" means
        // first by name.
        QTest::newRow("first app tone without Reflection")
            << QStringList{"Zen.m4a", "Aurora.m4a"} << QStringList{"Bell.m4r"} << "-" << "app:Aurora" << "app:Aurora";
        QTest::newRow("Reflection wins") << QStringList{"Aurora.m4a"} << QStringList{"Reflection.m4r"} << "-"
                                         << "system:Reflection" << "system:Reflection";
        QTest::newRow("stored and listed") << QStringList{"Aurora.m4a"} << QStringList{"Bell.m4r"} << "system:Bell"
                                           << "app:Aurora" << "system:Bell";
        QTest::newRow("stored but removed") << QStringList{"Aurora.m4a"} << QStringList{"Bell.m4r"} << "system:Gone"
                                            << "app:Aurora" << "app:Aurora";
    }
    void ids()
    {
        QFETCH(QStringList, app);
        QFETCH(QStringList, system);
        QFETCH(QString, stored);
        QFETCH(QString, defaultID);
        QFETCH(QString, chosenID);
        // The row's name becomes its folder, which keeps the tones of one row out of the lists of
        // another.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const auto appTones = Ringtones::list(folder(tag + "/app", app), Ringtone::Source::app);
        const auto systemTones = Ringtones::list(folder(tag + "/sys", system), Ringtone::Source::system);
        if (stored != "-")
            DefaultsStore::standard().setString("ringtone", stored);
        // Checked with the choice already stored: in the row "stored and listed" the default
        // remains app:Aurora although system:Bell is stored.
        QCOMPARE(Ringtones::defaultID(appTones, systemTones), defaultID);
        QCOMPARE(Ringtones::chosenID(appTones, systemTones), chosenID);
    }

    // Both sources hold a tone called Bell, so the prefix of the id alone decides which URL comes
    // back.
    void urls()
    {
        DefaultsStore::standard().setString("ringtoneSystemFolder", dir.filePath("tones"));
        const auto appTones = Ringtones::list(folder("u/app", {"Bell.m4a"}), Ringtone::Source::app);
        const auto systemTones = Ringtones::list(folder("u/sys", {"Bell.m4r"}), Ringtone::Source::system);
        QCOMPARE(Ringtones::url("app:Bell", appTones, systemTones), appTones.first().url);
        QCOMPARE(Ringtones::url("system:Bell", appTones, systemTones), systemTones.first().url);
        // Ids match by exact case, so "system:bell" is unknown and falls back to Reflection.m4r in
        // the stored system folder. The path is returned although that file does not exist here.
        QCOMPARE(Ringtones::url("system:bell", appTones, systemTones),
                 QUrl::fromLocalFile(dir.filePath("tones") + "/Reflection.m4r"));
        QCOMPARE(Ringtones::validated(std::nullopt, appTones), std::nullopt);
        QCOMPARE(Ringtones::validated(QStringLiteral("app:Bell"), {}), std::nullopt);
    }

    // Tones are looked for in ../share/talvenor/ringtones from the program's folder, and in
    // talvenor/ringtones under the data folders. The rows differ in which of these places holds
    // any tones.
    void theProgramsTonesAreFoundBuiltInstalledOrInADataFolder_data()
    {
        QTest::addColumn<QString>("programDir");
        QTest::addColumn<QStringList>("dataDirs");
        QTest::addColumn<QString>("tonesIn"); // "" for nowhere
        QTest::newRow("beside the program in the build tree")
            << "build/src" << QStringList{"data-empty"} << "build/share/talvenor/ringtones";
        QTest::newRow("beside an installed program")
            << "prefix/bin" << QStringList{} << "prefix/share/talvenor/ringtones";
        // Nothing lies beside the program here, and the first data folder has an empty tones
        // folder, so the search has to go on to the second.
        QTest::newRow("in a data folder of the desktop")
            << "elsewhere/bin" << QStringList{"data-empty", "data"} << "data/talvenor/ringtones";
        QTest::newRow("nowhere") << "lonely/bin" << QStringList{"data-empty"} << "";
    }
    void theProgramsTonesAreFoundBuiltInstalledOrInADataFolder()
    {
        QFETCH(QString, programDir);
        QFETCH(QStringList, dataDirs);
        QFETCH(QString, tonesIn);
        const QString root = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        folder(root + '/' + programDir, {"talvenor"});
        QStringList data;
        for (const QString& d : dataDirs)
            data << folder(root + '/' + d, {});
        // An empty tones folder earlier in the order does not hide a later one.
        folder(root + "/data-empty/talvenor/ringtones", {});
        // Written out of order on purpose for the check below, which expects Aurora before
        // Marimba.
        if (!tonesIn.isEmpty())
            folder(root + '/' + tonesIn, {"Marimba.m4a", "Aurora.m4a"});
        const QList<Ringtone> tones = Ringtones::appTones(dir.filePath(root + '/' + programDir), data);
        if (tonesIn.isEmpty()) {
            QVERIFY(tones.isEmpty());
            return;
        }
        QCOMPARE(names(tones), (QStringList{"Aurora", "Marimba"}));
        QCOMPARE(tones.first().id(), QStringLiteral("app:Aurora"));
        QCOMPARE(tones.first().url, QUrl::fromLocalFile(dir.filePath(root + '/' + tonesIn + "/Aurora.m4a")));
    }

    void theProgramShipsItsOwnTones()
    {
        // Made at build time beside the program; each is a tone the sound output accepts.
        const QList<Ringtone> tones = Ringtones::app();
        QVERIFY(!tones.isEmpty());
        for (const Ringtone& t : tones) {
            QVERIFY(t.id().startsWith("app:"));
            QFile f(t.url.toLocalFile());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QString error;
            // Makes a real player from the file's bytes and drops it at once; loading is tested,
            // but nothing is played.
            QVERIFY2(mediaTonePlayers()(f.readAll(), &error), qPrintable(error));
        }
    }

    // ---- ringer -----------------------------------------------------------------------

    void aToneThatDoesNotLoad_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing file") << false;
        QTest::newRow("not a sound") << true;
    }
    // Whether the file is absent or holds bytes that make no player, the ringer counts as
    // unavailable and start() returns false.
    void aToneThatDoesNotLoad()
    {
        QFETCH(bool, exists);
        const QUrl url = exists ? file("Bad.m4r", "broken") : QUrl::fromLocalFile(dir.filePath("Missing.m4r"));
        // Capturing begins before the ringer is made, so that what it logs while loading its tone
        // is caught.
        Log::Capture log;
        auto r = ringer(url);
        QVERIFY(!r->isAvailable());
        QVERIFY(log.contains("[Ringer] No usable ringtone at " + url.toLocalFile() + "; the voice page rings instead"));
        QVERIFY(!r->start());
        QVERIFY(!r->isRinging());
        QVERIFY(sounds->started.isEmpty());
    }

    void startAndStop()
    {
        auto r = ringer(file("Bell.m4r", "bell"));
        QVERIFY(r->isAvailable());
        QCOMPARE(r->toneName(), QStringLiteral("Bell"));
        Log::Capture log;
        QVERIFY(r->start());
        clock->advance(1);
        QVERIFY(r->start()); // a second start changes nothing
        QCOMPARE(sounds->started, QList<QByteArray>{"bell"});
        QCOMPARE(outputs->listens, 1);
        QCOMPARE(log.count("[Ringer] Ringing "), 1);
        QVERIFY(log.contains("[Ringer] Ringing Bell on Speakers"));

        clock->advance(1.34);
        r->stop();
        // 1 s before the second start plus 1.34 s after it is 2.34 s, logged as 2.3. Had the
        // second start reset the time, this would read 1.3.
        QVERIFY(log.contains("[Ringer] Stopped after 2.3 s"));
        QCOMPARE(sounds->live, 0);
        QCOMPARE(outputs->listens, 0);

        // The limit was cancelled; a stop while idle says nothing.
        log.clear();
        // Well past the 60 s limit: a timer left behind by stop() would fire here and write to the
        // log.
        clock->advance(120);
        r->stop();
        QVERIFY(log.lines().isEmpty());
    }

    void theLimitStopsAfterSixtySeconds()
    {
        auto r = ringer(file("Bell.m4r", "bell"));
        Log::Capture log;
        r->start();
        // Stops just short of the limit, so the next 0.1 s brings the total to exactly 60 s and
        // shows that the limit is neither early nor late.
        clock->advance(59.9);
        QVERIFY(r->isRinging());
        clock->advance(0.1);
        QVERIFY(!r->isRinging());
        QVERIFY(log.contains("[Ringer] Still ringing after 60 s with no word on the call; stopping"));
        QVERIFY(log.contains("[Ringer] Stopped after 60.0 s"));
        QCOMPARE(sounds->live, 0);
    }

    // A change of output starts the tone again on the new one, but the limit still runs from the
    // first start. Three changes 10 s apart use up 30 s, and the last advance of 30 s reaches 60.
    void outputChangesRestartWithoutResettingTheLimit()
    {
        auto r = ringer(file("Bell.m4r", "bell"));
        r->start();
        Log::Capture log;
        for (const char* name : {"Headset", "HDMI", "Speakers"}) {
            outputs->name = QString::fromLatin1(name);
            clock->advance(10);
            outputs->changed();
            settle();
        }
        // One first start and three restarts. With `live` at 1, the earlier players have all ended
        // and the tones do not pile up.
        QCOMPARE(sounds->started.size(), 4);
        QCOMPARE(sounds->live, 1);
        QCOMPARE(log.count("; ringing there"), 3);
        QVERIFY(log.contains("[Ringer] Output is now HDMI; ringing there"));
        // Losing the output altogether does not end the ringing; the ringer logs "none" and goes
        // on until the limit.
        outputs->name.reset();
        outputs->changed();
        settle();
        QVERIFY(log.contains("[Ringer] Output is now none; ringing there"));
        clock->advance(30);
        QVERIFY(!r->isRinging()); // still 60 s from the first start
        const auto late = outputs->changed;
        QVERIFY(!late);           // no listener after the stop
    }

    // The ringer's own watch over the sound server: the default output's name and its moves.
    void theServerWatchFollowsTheDefaultOutput()
    {
        SimAudioSystem::Installed audio;
        audio.system.addDevice({.id = 7, .uid = "speakers", .name = "Speakers", .inputChannels = 0, .isOutput = true});
        audio.system.addDevice({.id = 8, .uid = "headset", .name = "Headset", .inputChannels = 0, .isOutput = true});
        audio.system.setDefaultOutput(7);
        // Clears whatever the set-up above queued, so that the ringer starts from a settled
        // default output.
        settle();
        // Declared after `audio`, so the ringer and its watch are destroyed before the simulated
        // server they listen to.
        Ringer r(file("Bell.m4r", "bell"), fakePlayers(sounds), makeServerOutputWatch(), clock.get());
        Log::Capture log;
        QVERIFY(r.start());
        QVERIFY(log.contains("[Ringer] Ringing Bell on Speakers"));
        // The watch holds one listener on the server while ringing, and the check after stop()
        // shows that it was given back.
        QCOMPARE(audio.system.listenerCount(), 1);
        audio.system.setDefaultOutput(8);
        QTRY_VERIFY(log.contains("[Ringer] Output is now Headset; ringing there"));
        QCOMPARE(sounds->started.size(), 2);
        QCOMPARE(sounds->live, 1);
        r.stop();
        QCOMPARE(audio.system.listenerCount(), 0);
        audio.system.setDefaultOutput(7);
        settle();
        // The move back to the speakers came after the stop, so the one logged change is still the
        // earlier move to the headset.
        QCOMPARE(log.count("Output is now"), 1);
    }

    // Having no output and being refused a listener are both tolerated: the ringer starts all the
    // same and says so in the log.
    void noOutputAndNoListener()
    {
        outputs->name.reset();
        outputs->refuse = true;
        auto r = ringer(file("Bell.m4r", "bell"));
        Log::Capture log;
        QVERIFY(r->start());
        QVERIFY(log.contains("[Ringer] Ringing Bell on no output"));
    }

    // A tone that loads but will not start differs from one that does not load: start() still
    // returns true and the ringer counts as ringing, with the failure told in the log alone.
    void aToneThatWillNotStart()
    {
        auto r = ringer(file("Quiet.m4r", "mute"));
        Log::Capture log;
        QVERIFY(r->start());
        QVERIFY(r->isRinging());
        QVERIFY(log.contains("[Ringer] The ringtone would not play"));
        QVERIFY(log.contains("[Ringer] Ringing Quiet on Speakers, but the tone did not start"));
    }

    void useSwitchesTones_data()
    {
        QTest::addColumn<bool>("ringing");
        QTest::newRow("idle") << false;
        QTest::newRow("ringing") << true;
    }
    // A new tone has to load before it replaces the old one. A failed use() returns false and
    // leaves the name, and any tone now sounding, as they were.
    void useSwitchesTones()
    {
        QFETCH(bool, ringing);
        auto r = ringer(file("Bell.m4r", "bell"));
        if (ringing)
            r->start();
        Log::Capture log;
        QVERIFY(!r->use(file("Broken.m4a", "broken")));
        QVERIFY(log.contains("[Ringer] Broken.m4a will not load; keeping Bell"));
        QVERIFY(!r->use(QUrl::fromLocalFile(dir.filePath("Missing.m4a"))));
        QCOMPARE(r->toneName(), QStringLiteral("Bell"));
        QCOMPARE(sounds->live, ringing ? 1 : 0);

        QVERIFY(r->use(file("Chime.m4a", "chime")));
        QCOMPARE(r->toneName(), QStringLiteral("Chime"));
        if (ringing) {
            // While ringing, use() starts the new tone by itself, and `live` at 1 shows that the
            // old one has ended.
            QCOMPARE(sounds->started, (QList<QByteArray>{"bell", "chime"}));
            QCOMPARE(sounds->live, 1);
        } else {
            // While idle, use() makes no sound; the new tone is first heard at the next start().
            QVERIFY(sounds->started.isEmpty());
            r->start();
            QCOMPARE(sounds->started, QList<QByteArray>{"chime"});
        }
    }

    // The order is the point: the change is queued while the ringer lives, and the ringer is
    // destroyed before the event loop gets to it. The queued work must not touch the ringer by
    // then.
    void aRingerGoneBeforeItsOutputChange()
    {
        auto r = ringer(file("Bell.m4r", "bell"));
        r->start();
        auto changed = outputs->changed;
        changed();
        r.reset();
        settle(); // the queued change finds no ringer and does nothing
        QCOMPARE(sounds->live, 0);
    }
};

// Gives the tests a QCoreApplication without a GUI, which settle() and the QTRY checks need to
// process events.
QTEST_GUILESS_MAIN(RingerTest)
#include "RingerTest.moc"
