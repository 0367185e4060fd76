/*
 * Supplies the building blocks for end-to-end tests on a real desktop session: injected key
 * presses, a microphone that plays a WAV file, target windows whose text can be read back, and the
 * program itself in a temporary home. Speech made by makeWav is written to disk by
 * `Desktop::prepare`, and a WavMicrophone feeds such a file into the sound server's pipe. Text
 * arriving in a window is read through accessibility, or from a record file for terminals.
 * `prepare` has to run before `startProgram`, which points the program at the authority file
 * written there, and on-device runs use the model files from `installModel`. The temporary home
 * and the collected output carry over from one program run to the next.
 */
#include "e2e/E2EDesktop.h"

#include "foundation/DefaultsStore.h"
#include "platform/linux/KeyringSecretBackend.h"
#include "recognition/EngineSelection.h"
#include "recognition/ModelManager.h"
#include "services/KeychainService.h"
#include "support/AwaitTask.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QtEndian>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace talvenor::test::e2e {

// --- Keyboard ---------------------------------------------------------------------------

Keyboard::Keyboard()
{
    connection_ = xcb_connect(nullptr, nullptr);
    // A failed connection still yields a non-null object, so this check is the one that catches a
    // missing display.
    if (xcb_connection_has_error(connection_))
        qFatal("cannot connect to DISPLAY=%s", qgetenv("DISPLAY").constData());
    symbols_ = xcb_key_symbols_alloc(connection_);
}

Keyboard::~Keyboard()
{
    // The table still uses the connection, so it has to go first.
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(connection_);
}

void Keyboard::key(quint32 keysym, bool down)
{
    // Only the first keycode for the keysym is used, and no modifiers are added: a shifted
    // character needs Shift among the caller's keys. A keysym without a key gives null and so code
    // 0.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    const xcb_keycode_t code = codes ? codes[0] : 0;
    std::free(codes);
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    // A round trip: the server has the event before this returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// Keys go down in list order, so modifiers must come first: {Ctrl, a} has Ctrl held when "a"
// arrives.
void Keyboard::press(std::initializer_list<quint32> keys)
{
    for (quint32 k : keys)
        key(k, true);
}

void Keyboard::release(std::initializer_list<quint32> keys)
{
    // Reverse order lets the modifiers up last; {Ctrl, a} releases "a" and then Ctrl.
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
        key(*it, false);
}

void Keyboard::tap(std::initializer_list<quint32> keys)
{
    press(keys);
    release(keys);
}

// --- Microphone -------------------------------------------------------------------------

QByteArray makeWav(double hz, double toneSeconds, double silenceSeconds)
{
    // Frames are mono 16-bit samples. makeWav(300, 0.6, 0.6) gives 28800 tone frames out of 57600,
    // which is 115200 bytes of data.
    const int rate = 48000;
    const qint64 toneFrames = qint64(toneSeconds * rate);
    const qint64 frames = toneFrames + qint64(silenceSeconds * rate);
    // Zero-filled, so the silence after the tone needs no further writing.
    QByteArray data(int(frames * 2), '\0');
    for (qint64 i = 0; i < toneFrames; ++i) {
        // The peak is 0.3 of full scale, about 9830, which leaves ample room below the 16-bit
        // limit. Samples are stored little-endian whatever the host's byte order.
        const auto sample = qint16(std::lround(0.3 * 32767 * std::sin(2 * M_PI * hz * double(i) / rate)));
        qToLittleEndian(sample, data.data() + i * 2);
    }
    QByteArray wav;
    const auto u32 = [&](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    const auto u16 = [&](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    wav.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header less 8 is 36, so 115200
    // data bytes give 115236.
    u32(quint32(36 + data.size()));
    wav.append("WAVEfmt ");
    // In order: chunk length, PCM format, one channel, sample rate, bytes per second, bytes per
    // frame, bits per sample. A change of format must be matched in the WavMicrophone constructor,
    // which assumes this layout.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav.append("data");
    u32(quint32(data.size()));
    return wav + data;
}

WavMicrophone::WavMicrophone(const QString& fifo, const QString& wavPath)
{
    // A file that can't be opened or has another layout is not reported: `samples_` stays empty
    // and the microphone delivers silence.
    QFile file(wavPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray wav = file.readAll();
        // The files makeWav writes: 48 kHz mono 16-bit PCM, data after a 44-byte header.
        if (wav.size() > 44 && wav.startsWith("RIFF") && wav.mid(36, 4) == "data") {
            const qint64 count = (wav.size() - 44) / 2;
            samples_.resize(size_t(count));
            // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0; a sample of
            // 9830 becomes about 0.3.
            for (qint64 i = 0; i < count; ++i)
                samples_[size_t(i)] = float(qFromLittleEndian<qint16>(wav.constData() + 44 + i * 2)) / 32768.0f;
        }
    }
    // Created last because its callback reads `samples_` through fill(), so the samples must be
    // complete by then. The callback captures `this`, which ties it to this object's address.
    feeder_ = std::make_unique<test::PipeFeeder>(
        fifo, [this](std::vector<float>& block, int64_t) { fill(block); }, 0.05);
}

WavMicrophone::~WavMicrophone() = default;

// `playFrom_` is the index of the next sample, with -1 for idle. Playback runs once: with 57600
// samples, handing out index 57599 stores -1 and the rest of the block is silence. The position
// carries over between blocks.
void WavMicrophone::fill(std::vector<float>& block)
{
    for (float& s : block) {
        const qint64 at = playFrom_.load();
        if (at >= 0 && at < qint64(samples_.size())) {
            s = samples_[size_t(at)];
            playFrom_.store(at + 1 < qint64(samples_.size()) ? at + 1 : -1);
        } else {
            s = 0.0f;
        }
    }
}

// --- Target windows ---------------------------------------------------------------------

TextWindow::TextWindow(Kind kind, QString workDir, QString terminalProgram)
    : kind_(kind), workDir_(std::move(workDir)), terminalProgram_(std::move(terminalProgram))
{
    switch (kind_) {
    // focus() finds the window by this title. start() passes no title to the Qt target, so that
    // program has to set this exact text itself.
    case Kind::qt: title_ = QStringLiteral("Talvenor text target"); break;
    case Kind::gtk: title_ = QStringLiteral("Talvenor GTK target"); break;
    case Kind::terminal: title_ = QStringLiteral("Talvenor %1 target").arg(terminalProgram_); break;
    }
    // With "kitty" as the terminal program the record is kitty-received.bin in the work directory.
    // The other kinds never open it.
    terminalRecord_ = workDir_ + QStringLiteral("/%1-received.bin").arg(terminalProgram_);
}

TextWindow::~TextWindow()
{
    // Killed outright, since a target window has nothing worth saving; the wait lets the process
    // end before its QProcess is destroyed.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Success means that the process started, not that its window is up; focus() does that waiting.
bool TextWindow::start()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Makes Qt and GTK expose their widgets even with no assistive tool running, since text()
    // reads them that way. NO_AT_BRIDGE would switch the GTK side off, so an inherited value is
    // removed.
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("atspi"));
    env.remove(QStringLiteral("NO_AT_BRIDGE"));
    process_.setProcessEnvironment(env);
    // Keeps warnings on stderr out of the line protocol read from stdout.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    if (kind_ == Kind::qt) {
        connect(&process_, &QProcess::readyReadStandardOutput, this, [this] {
            // A line that has arrived only in part stays buffered until its newline comes, so the
            // JSON is never parsed half-read.
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                if (line.startsWith("TEXT ")) {
                    // The text comes as the first element of a JSON array, as in TEXT
                    // ["one\ntwo"]. The escaping keeps text with line breaks on a single protocol
                    // line.
                    reportedText_ = QJsonDocument::fromJson(line.mid(5)).array().at(0).toString();
                    // -1 stands for a change seen while no clock was set.
                    lastChangeMs_ = clock ? clock->elapsed() : -1;
                }
            }
        });
        process_.start(QStringLiteral(TEXT_TARGET), {});
    } else if (kind_ == Kind::gtk) {
        process_.start(QStringLiteral("zenity"),
                       {QStringLiteral("--text-info"), QStringLiteral("--editable"), QStringLiteral("--title=") + title_,
                        QStringLiteral("--width=600"), QStringLiteral("--height=300")});
    } else {
        // Creates the record or empties an old one before the shell starts appending to it.
        QFile(terminalRecord_).open(QIODevice::WriteOnly);
        // A stock terminal, as users have it. The shell in it takes every byte as it comes
        // (no line editing, no echo) and keeps it: the record of what the terminal handed
        // on, so a control byte the program should not have sent shows up there.
        const QStringList shell = {QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("stty raw -echo; exec cat >>\"$1\""), QStringLiteral("sh"),
                                   terminalRecord_};
        // In `shell` the second "sh" becomes $0 and the record path $1, so the script never parses
        // the path itself.
        QStringList arguments;
        if (terminalProgram_ == QLatin1String("kitty"))
            arguments = QStringList{QStringLiteral("--title"), title_} + shell;
        else if (terminalProgram_ == QLatin1String("lxterminal"))
            // Its own window, not a tab in a terminal the user already has open; it takes
            // the command as one line, quoted the shell's way.
            arguments = {QStringLiteral("--no-remote"), QStringLiteral("--title=") + title_, QStringLiteral("-e"),
                         QStringLiteral("sh -c 'stty raw -echo; exec cat >>\"$1\"' sh '%1'").arg(terminalRecord_)};
        else
            arguments = QStringList{QStringLiteral("-T"), title_, QStringLiteral("-e")} + shell;
        process_.start(terminalProgram_, arguments);
    }
    return process_.waitForStarted(10000);
}

// Asks for the focus again on each poll, since the window may not be mapped yet, and is satisfied
// once the front window belongs to the started process. Each of the two waits has its own 20 s
// limit.
bool TextWindow::focus()
{
    const qint64 pid = process_.processId();
    const bool inFront = QTest::qWaitFor(
        [&] {
            // Only a mapped window: GTK programs also name a hidden leader window.
            QProcess::execute(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", title_, "windowfocus"});
            const auto window = front_.frontmost();
            return window && window->pid == pid;
        },
        20000);
    // A terminal is read from its record file, so it needs no focused accessible element.
    if (!inFront || kind_ == Kind::terminal)
        return inFront;
    return QTest::qWaitFor([&] { return accessibility_.focusedElement(pid) != nullptr; }, 20000);
}

// For Qt and GTK windows this reads whichever element has the focus in the process, so focus()
// must have succeeded first.
QString TextWindow::text()
{
    if (kind_ == Kind::terminal) {
        QFile f(terminalRecord_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    const auto element = accessibility_.focusedElement(process_.processId());
    // The placeholders are deliberately not empty: clear() waits for empty text, and a failed read
    // must not pass for a cleared field.
    if (!element)
        return QStringLiteral("<no focused element>");
    return element->value().value_or(QStringLiteral("<no value>"));
}

bool TextWindow::clear()
{
    if (kind_ == Kind::terminal) {
        QFile f(terminalRecord_);
        // The shell's cat has the file open for appending, so after the truncation its next bytes
        // land at the start of the file.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    // These keys go to whatever window has the input focus, so the target must be in front.
    Keyboard keyboard;
    keyboard.tap({0xffe3, 'a'}); // Ctrl+A
    keyboard.tap({0xffff});      // Delete
    return QTest::qWaitFor([&] { return text().isEmpty(); }, 10000);
}

// --- The program --------------------------------------------------------------------------

Desktop::Desktop()
{
    // Runs whenever the event loop does, and appends across restarts, so `output` holds the text
    // of earlier runs too.
    connect(&program, &QProcess::readyRead, this, [this] { output += program.readAll(); });
    program.setProcessChannelMode(QProcess::MergedChannels);
}

Desktop::~Desktop()
{
    // Stops the program while the temporary home still exists, before the members are destroyed.
    stopProgram();
}

bool Desktop::prepare(QString* error)
{
    if (!home.isValid()) {
        *error = QStringLiteral("no temporary home");
        return false;
    }
    // The session a sign-in would have left in the desktop keyring.
    {
        // The backend is a local object installed by pointer, so it is uninstalled before the
        // scope ends, and before the result is checked, so that the failure path does it too.
        KeyringSecretBackend keyring;
        SecretBackend::install(&keyring);
        KeychainService store;
        const bool saved = test::await(store.saveSession(sessionToken, QStringLiteral("user-e2e"), userEmail));
        SecretBackend::install(nullptr);
        if (!saved) {
            *error = QStringLiteral("the keyring did not take the session");
            return false;
        }
    }
    QFile authority(home.filePath(QStringLiteral("company-ca.pem")));
    if (!authority.open(QIODevice::WriteOnly)
        || authority.write(companyAuthority.caCertificate().toPem()) <= 0) {
        *error = QStringLiteral("cannot write the authority file");
        return false;
    }
    // Flushes the certificate to disk, where the program will read it by path.
    authority.close();
    wavPath = home.filePath(QStringLiteral("speech.wav"));
    QFile wav(wavPath);
    // Heard as "alpha" by the fixture model; the cloud fake answers whatever it hears.
    if (!wav.open(QIODevice::WriteOnly) || wav.write(makeWav(300, 0.6, 0.6)) <= 0) {
        *error = QStringLiteral("cannot write the WAV file");
        return false;
    }
    return true;
}

bool Desktop::installModel(QString* error)
{
    const QString root = home.filePath(QStringLiteral("models"));
    // The variable is changed just long enough to work out the model folder. It is put back before
    // the checks below, so an early return leaves it restored as well.
    const QByteArray previous = qgetenv("TALVENOR_MODELS_ROOT");
    qputenv("TALVENOR_MODELS_ROOT", root.toUtf8());
    ModelManager models;
    const auto descriptor = models.model(QStringLiteral("eng"));
    const QString dir = descriptor ? models.folder(descriptor->id) : QString();
    qputenv("TALVENOR_MODELS_ROOT", previous);
    if (!descriptor || !QDir().mkpath(dir)) {
        *error = QStringLiteral("no English model in the catalogue");
        return false;
    }
    const QString fixtures = QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer/");
    for (const auto& file : descriptor->files) {
        QString source;
        // The prefix of the catalogue name selects the fixture; a name that matches none leaves
        // `source` empty and gets an empty file below.
        for (const char* part : {"encoder", "decoder", "joiner", "tokens"})
            if (file.name.startsWith(QLatin1String(part)))
                source = fixtures + QLatin1String(part)
                         + (QLatin1String(part) == QLatin1String("tokens") ? ".txt" : ".onnx");
        const QString target = dir + QLatin1Char('/') + file.name;
        // QFile::copy refuses to overwrite, so removing the target first lets the model be
        // installed repeatedly.
        QFile::remove(target);
        if (source.isEmpty() ? !QFile(target).open(QIODevice::WriteOnly) : !QFile::copy(source, target)) {
            *error = QStringLiteral("cannot install ") + file.name;
            return false;
        }
    }
    // Comes last, so a failed copy never leaves a new marker beside an incomplete set of files.
    QFile marker(dir + QLatin1Char('/') + ModelManager::markerName);
    if (!marker.open(QIODevice::WriteOnly) || marker.write("{}") != 2) {
        *error = QStringLiteral("cannot write the model marker");
        return false;
    }
    return true;
}

bool Desktop::startProgram(bool onDevice, QString* error)
{
    {
        // Scoped so that the store is gone before the program starts and reads the same file.
        DefaultsStore settings(home.filePath(QStringLiteral("config/Talvenor/defaults.json")));
        settings.setString(EngineSelections::key, onDevice ? QStringLiteral("local") : QStringLiteral("cloud"));
        settings.setBool(QStringLiteral("hasSeenOnboarding"), true);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_STATE_HOME", home.filePath("state"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("TALVENOR_MODELS_ROOT", home.filePath("models"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TALVENOR_SERVICE_URL", service.baseUrl().toString());
    // The model host is never needed here: a closed port on this machine.
    env.insert("TALVENOR_MODELS_URL", "https://127.0.0.1:1");
    // The way a user behind a company's own authority makes OpenSSL programs trust it.
    env.insert("SSL_CERT_FILE", home.filePath("company-ca.pem"));
    // OpenSSL also looks in this directory, so an inherited value could bring in authorities other
    // than the file above.
    env.remove("SSL_CERT_DIR");
    program.setProcessEnvironment(env);
    // The log keeps lines from earlier runs, so readiness is a rise in the count: after one
    // earlier start it has to go from 1 to 2.
    const qsizetype registeredBefore = log().count("[AppState] Hotkeys registered: Alt+Space, Alt+Shift+Space");
    program.start(qEnvironmentVariable("TALVENOR_BINARY"), {});
    if (!program.waitForStarted(10000)) {
        *error = program.errorString();
        return false;
    }
    const bool ready = QTest::qWaitFor(
        [&] {
            // An exit also ends the wait, so a crash at startup is reported at once and not after
            // 60 s. That is why the state is checked again afterwards.
            return program.state() == QProcess::NotRunning
                   || log().count("[AppState] Hotkeys registered: Alt+Space, Alt+Shift+Space") > registeredBefore;
        },
        60000);
    if (!ready || program.state() == QProcess::NotRunning) {
        *error = QStringLiteral("the program did not register its shortcuts:\n") + QString::fromUtf8(log().right(4000));
        return false;
    }
    return true;
}

void Desktop::stopProgram()
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    // Gives the program 15 s to shut down cleanly before it is killed.
    if (!program.waitForFinished(15000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    // Picks up what is still buffered; the line after it marks in `output` where one run ends and
    // the next begins.
    output += program.readAll();
    output += "\n[E2E] program stopped\n";
}

// Captured output first, then the log file, so the order of the text is not the order in time
// between the two.
QByteArray Desktop::log() const
{
    QFile f(home.filePath(QStringLiteral("state/Talvenor/Talvenor.log")));
    return output + (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
}

// Gathers the output and the contents of the files under the program's four XDG folders, hidden
// ones included, so that a test can search them for text. The models folder is not covered, a
// missing folder adds nothing, and files that can't be opened are left out.
QList<QPair<QString, QByteArray>> Desktop::everythingWritten() const
{
    QList<QPair<QString, QByteArray>> all{{QStringLiteral("<program output>"), output}};
    for (const char* folder : {"config", "state", "data", "cache"}) {
        QDirIterator it(home.filePath(QLatin1String(folder)), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                all.append({f.fileName(), f.readAll()});
        }
    }
    return all;
}

} // namespace talvenor::test::e2e
