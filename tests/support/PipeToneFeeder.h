#pragma once

// Feeds a PulseAudio pipe source: 48 kHz mono float kept a little in front of the wall
// clock. A pipe source posts whatever it finds at
// once, so writing at real-time pace is what keeps gaps of zeros out of the capture.

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <cstdint>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvenor::test {

// Writes 48 kHz mono float into a pipe source at real-time pace, `ahead` seconds in front
// of the wall clock, in blocks of `blockFrames` (10 ms by default) that `fill` makes (it gets
// the block and the number of frames written before it; it runs on the writer's own thread).
class PipeFeeder {
public:
    using Fill = std::function<void(std::vector<float>& block, int64_t written)>;

    PipeFeeder(const QString& fifo, Fill fill, double ahead = 0.1, int blockFrames = 480)
        : fill_(std::move(fill)), ahead_(ahead), blockFrames_(blockFrames)
    {
        std::signal(SIGPIPE, SIG_IGN); // a source that goes away must not end the test
        fd_ = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~PipeFeeder()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

    bool isOpen() const { return fd_ >= 0; }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        int64_t written = 0;
        std::vector<float> block(size_t(std::max(blockFrames_, 1)));
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
            if (double(written) / 48000.0 > elapsed + ahead_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            fill_(block, written);
            const auto* bytes = reinterpret_cast<const char*>(block.data());
            size_t left = block.size() * sizeof(float);
            while (left > 0 && !stop_) {
                const ssize_t n = ::write(fd_, bytes, left);
                if (n > 0) {
                    bytes += n;
                    left -= size_t(n);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            written += int64_t(block.size());
        }
    }

    Fill fill_;
    double ahead_;
    int blockFrames_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A sine of `toneHz` (silence at 0) into a pipe source.
class PipeToneFeeder {
public:
    PipeToneFeeder(const QString& fifo, double hz, float amplitude, double ahead = 0.1, int blockFrames = 480)
        : toneHz(hz), amplitude_(amplitude),
          feeder_(fifo, [this](std::vector<float>& block, int64_t written) { fill(block, written); }, ahead,
                  blockFrames)
    {
    }

    bool isOpen() const { return feeder_.isOpen(); }
    std::atomic<double> toneHz;

private:
    void fill(std::vector<float>& block, int64_t written)
    {
        const double hz = toneHz.load();
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = hz > 0 ? amplitude_ * float(std::sin(2 * M_PI * hz * double(written + int64_t(i)) / 48000.0))
                              : 0.0f;
    }

    float amplitude_;
    PipeFeeder feeder_; // last: its thread stops before the members it reads go
};

} // namespace talvenor::test
