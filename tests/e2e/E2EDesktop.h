#pragma once

// What the end-to-end suite and its latency benchmark share: the built program started as
// a user starts it, in a private desktop the wrapper made (tests/with-e2e-desktop.sh: X
// server, D-Bus session with the accessibility bus, unlocked keyring, sound server fed
// through a pipe); the loopback service it signs in to, trusted through SSL_CERT_FILE as a
// company's own authority would be; the keyboard of the X server's test extension; a
// microphone playing a WAV file at real-time pace; and the windows it dictates into, read
// back through accessibility (or, for the terminal, through what the terminal passed on).

#include "fakes/FakeBackend.h"
#include "fakes/FakeService.h"
#include "fakes/FakeTranscriptionServer.h"
#include "support/PipeToneFeeder.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/X11TextDesktop.h"

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace talvenor::test::e2e {

// Recognisable secrets: the log sweep looks for them in everything the program wrote.
inline const QString sessionToken = QStringLiteral("e2e-session-QX7kL9vR2mW4tZ8p");
inline const QString userEmail = QStringLiteral("e2e-user@example.org");

namespace keysyms {
constexpr quint32 alt = 0xffe9;
constexpr quint32 shift = 0xffe1;
constexpr quint32 space = 0x0020;
constexpr quint32 escape = 0xff1b;
} // namespace keysyms

// The X server's test keyboard: real key events, as a user's keyboard makes them.
class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    void key(quint32 keysym, bool down);
    void press(std::initializer_list<quint32> keys);   // in order
    void release(std::initializer_list<quint32> keys); // in reverse order
    void tap(std::initializer_list<quint32> keys);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
};

// A 48 kHz mono 16-bit WAV: `toneSeconds` of a sine of `hz`, then `silenceSeconds`.
QByteArray makeWav(double hz, double toneSeconds, double silenceSeconds);

// The sound server's pipe source, fed at real-time pace: silence, or a WAV file played once
// from the start by play().
class WavMicrophone {
public:
    WavMicrophone(const QString& fifo, const QString& wavPath);
    ~WavMicrophone();
    WavMicrophone(const WavMicrophone&) = delete;
    WavMicrophone& operator=(const WavMicrophone&) = delete;
    bool isOpen() const { return feeder_ && feeder_->isOpen() && !samples_.empty(); }
    double seconds() const { return double(samples_.size()) / 48000.0; }
    void play() { playFrom_ = 0; }

private:
    void fill(std::vector<float>& block);
    std::vector<float> samples_;
    std::atomic<qint64> playFrom_{-1}; // next sample to play, -1 for silence
    std::unique_ptr<test::PipeFeeder> feeder_; // last: its thread stops first
};

// A window to dictate into.
class TextWindow : public QObject {
    Q_OBJECT
public:
    enum class Kind { qt, gtk, terminal };
    // `terminalProgram`: which stock terminal a terminal window is (xterm, lxterminal,
    // alacritty, kitty); each is started as it ships.
    TextWindow(Kind kind, QString workDir, QString terminalProgram = QStringLiteral("xterm"));
    ~TextWindow() override;

    Kind kind() const { return kind_; }
    bool start();
    // Gives the window the keyboard focus (no window manager runs) and waits until the
    // desktop reports it in front and, but for the terminal, its focused text element is
    // on the accessibility bus.
    bool focus();
    // The text as the window holds it: its focused element's value through accessibility,
    // or for the terminal every byte it handed to the program running in it.
    QString text();
    // Empties the text (select all and delete; the terminal's record is truncated).
    bool clear();
    // For the benchmark: wall time (ms, QElapsedTimer of `clock`) the Qt window's text last
    // changed, by its own report, and that text.
    qint64 lastChangeMs() const { return lastChangeMs_; }
    QString reportedText() const { return reportedText_; }
    const QElapsedTimer* clock = nullptr;
    qint64 pid() const { return process_.processId(); }

private:
    Kind kind_;
    QString workDir_;
    QString terminalProgram_;
    QString title_;
    QString terminalRecord_;
    QProcess process_;
    std::shared_ptr<X11Connection> x_ = std::make_shared<X11Connection>();
    X11FrontApplication front_{x_};
    AtspiAccessibility accessibility_;
    qint64 lastChangeMs_ = -1;
    QString reportedText_;
};

// The built program with its own temporary home, signed in to the loopback service.
class Desktop : public QObject {
    Q_OBJECT
public:
    Desktop();
    ~Desktop() override;

    // Stores the session in the keyring, writes the company authority for SSL_CERT_FILE,
    // and the settings. False with `error` set when something is missing.
    bool prepare(QString* error);
    // Starts the program with the cloud or this machine's engine and waits for its shortcuts.
    bool startProgram(bool onDevice, QString* error);
    void stopProgram();
    bool programRunning() const { return program.state() != QProcess::NotRunning; }

    // Everything the program wrote: its output and its log file.
    QByteArray log() const;
    int logCount(const QByteArray& fragment) const { return int(log().count(fragment)); }
    QString homePath() const { return home.path(); }
    // Every file the program may have written under its home, and its output.
    QList<QPair<QString, QByteArray>> everythingWritten() const;

    // Installs the fixture model as the catalogue's English model in the program's model folder.
    bool installModel(QString* error);

    QTemporaryDir home;
    TestAuthority companyAuthority; // trusted by the program only through SSL_CERT_FILE
    FakeService service{companyAuthority};
    FakeBackend backend{service};
    FakeTranscriptionServer transcription{service, sessionToken};
    QProcess program;
    QByteArray output;
    QString wavPath;
};

} // namespace talvenor::test::e2e
