#pragma once

// The sound-server connection's own thread: libpulse's main loop run on a thread of ours,
// with the lock, wait and signal of libpulse's threaded main loop, and one thing more: while
// every capture on it has asked for long buffers, the loop wakes at most once per the
// shortest such buffer instead of once per packet.
//
// The server sends a record stream each piece its source posts, as a packet of its own: 10 ms
// pieces while a call application records the microphone, and as often from an output's
// monitor while it plays at low latency. Waking for each costs far more (a sleep and a wake-up
// of this thread) than reading it; a recorder that takes its audio in tenths of a second loses
// nothing when the loop reads a buffer's worth of packets at once (each delivery is placed on
// the host clock by the server's own reports, not by when it was read). Any other thread that
// takes the lock, and any wait for an answer, ends a paced pause at once, so questions to the
// server are never slowed; a capture that asked for short buffers (dictation's) turns pacing
// off while it runs.

#include <pulse/mainloop.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace talvenor {

class PulseLoop {
public:
    PulseLoop();
    ~PulseLoop(); // stops the thread if it runs
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    // Starts the thread (named `name`); false when the loop could not be made.
    bool start(const char* name);
    // Stops the thread; not from the loop's own thread.
    void stop();

    pa_mainloop_api* api() const;
    // The loop's lock: held by the loop's thread except while it waits for the server.
    // Recursive, as libpulse's threaded loop's is. Not from the loop's own thread.
    void lock();
    void unlock();
    // With the lock held once: releases it until signal() (spurious returns happen).
    void wait();
    // The same for `seconds` at most; false once they have passed.
    bool wait(double seconds);
    void signal();
    bool inThread() const;
    // With the lock held once, not on the loop's thread: lets the loop read everything the
    // server has sent so far (a paced loop may not have yet) and returns once it has, or after
    // `seconds` at most. A capture that stops and could not learn from the server how much
    // is still to come calls it, so that what was captured before the stop is not left unread.
    void catchUp(double seconds = 0.5);

    // With the lock held: a capture on this loop that takes its audio in buffers of
    // `bufferSeconds` (0: as it comes) begins or ends.
    void captureBegins(double bufferSeconds);
    void captureEnds(double bufferSeconds);
    // The pause between wake-ups now in force (0: none).
    double pace() const { return pace_.load(std::memory_order_relaxed); }

private:
    struct Awaiting;
    static int poll(struct pollfd* fds, unsigned long count, int timeout, void* self);
    void run();
    void nudge();
    void updatePace(); // with the lock held

    pa_mainloop* mainloop_ = nullptr;
    std::recursive_mutex mutex_;
    std::condition_variable_any signalled_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::map<double, int> captures_; // buffer length -> captures running with it; under mutex_
    std::atomic<double> pace_{0};
    std::atomic<int> waiting_{0};
    bool catchingUp_ = false; // under mutex_
    // A paced pause: ended early by nudge().
    std::mutex pausing_;
    std::condition_variable pauseEnds_;
    bool nudged_ = false; // under pausing_
    double lastWake_ = 0; // the loop's thread only
};

} // namespace talvenor
