#pragma once

#include <QString>
#include <QStringList>

namespace talvenor::Log {

// One event per line on standard output, already in the form "[Component] text".
// Thread-safe; never called from real-time audio threads.
void write(const QString& line);

// Convenience for the common "[Component] text" shape.
inline void write(const QString& component, const QString& text)
{
    write(QLatin1Char('[') + component + QLatin1String("] ") + text);
}

// Lines written before the log file opens go to the standard output the process started
// with, which a desktop launch discards. While held, they are also kept (the first
// `maxHeldLines`), with the Qt messages of that time, and `openFile` writes them into the
// file after its banner. `main` holds them first thing.
constexpr int maxHeldLines = 4000;
void holdEarlyLines();

// Sends standard output and standard error to the end of `path` (created private: 0600 in
// a 0700 folder), line-buffered, writes `banner` (already in its final form, blank lines
// included) and then the held lines, and stops holding. False when the file could not be
// opened; the held lines are then written where standard output goes.
bool openFile(const QString& path, const QByteArray& banner);

// Records every line written while it lives (tests assert on log lines).
// Lines still go to standard output as well.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    QStringList lines() const;
    bool contains(const QString& fragment) const;
    int count(const QString& fragment) const;
    void clear();

private:
    friend void write(const QString&);
    void append(const QString& line);
    struct Impl;
    Impl* d;
};

} // namespace talvenor::Log
