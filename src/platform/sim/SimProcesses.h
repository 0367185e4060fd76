#pragma once

// A simulated process table and window list for tests: plain records the test sets.

#include "platform/ProcessTable.h"
#include "platform/WindowList.h"

#include <QHash>

#include <mutex>

namespace talvenor {

class SimProcessTable final : public ProcessTable {
public:
    SimProcessTable() { ProcessTable::install(this); }
    ~SimProcessTable() override { ProcessTable::install(nullptr); }

    void add(const ProcessInfo& info)
    {
        std::lock_guard lock(lock_);
        processes_.insert(info.pid, info);
    }
    void remove(int64_t pid)
    {
        std::lock_guard lock(lock_);
        processes_.remove(pid);
    }
    std::optional<ProcessInfo> process(int64_t pid) override
    {
        std::lock_guard lock(lock_);
        const auto it = processes_.constFind(pid);
        if (it == processes_.constEnd())
            return std::nullopt;
        return *it;
    }

private:
    std::mutex lock_;
    QHash<int64_t, ProcessInfo> processes_;
};

class SimWindowList final : public WindowList {
public:
    SimWindowList() { WindowList::install(this); }
    ~SimWindowList() override { WindowList::install(nullptr); }

    // None plays a desktop without a display. Set before the code under test runs.
    std::optional<std::vector<DesktopWindow>> windows = std::vector<DesktopWindow>{};
    std::optional<std::vector<DesktopWindow>> topLevelWindows() override { return windows; }
};

} // namespace talvenor
