#pragma once

// The running processes as far as telling which application one belongs to: its program,
// command line, parent and sandbox. Callable from any thread; each call reads afresh.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace talvenor {

struct ProcessInfo {
    int64_t pid = 0;
    int64_t parentPID = 0; // 0 when it has none or it cannot be read
    QString executable;    // the running program's path; empty when it cannot be read
    QStringList arguments; // the command line as started (argv[0] first)
    QString name;          // the kernel's short name of the process
    QString flatpakID;     // the Flatpak application id of a sandboxed process
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // None when there is no such process (or it is not ours to read).
    virtual std::optional<ProcessInfo> process(int64_t pid) = 0;

    // The process table of this machine unless a test installed another.
    static ProcessTable& shared();
    // Installs `table` (not owned); nullptr restores the real one.
    static void install(ProcessTable* table);
};

} // namespace talvenor
