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
