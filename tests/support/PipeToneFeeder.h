#pragma once

// Feeds a PulseAudio pipe source: 48 kHz mono float, a sine of `toneHz` (silence at 0),
// kept `ahead` seconds in front of the wall clock. A pipe source posts whatever it finds at
// once, so writing at real-time pace is what keeps gaps of zeros out of the capture.

#include <QString>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvenor::test {

class PipeToneFeeder {
public:
    PipeToneFeeder(const QString& fifo, double hz, float amplitude, double ahead = 0.1)
        : toneHz(hz), amplitude_(amplitude), ahead_(ahead)
    {
        fd_ = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~PipeToneFeeder()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    PipeToneFeeder(const PipeToneFeeder&) = delete;
    PipeToneFeeder& operator=(const PipeToneFeeder&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    std::atomic<double> toneHz;

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        int64_t written = 0;
        std::vector<float> chunk(480);
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
            if (double(written) / 48000.0 > elapsed + ahead_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const double hz = toneHz.load();
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = hz > 0 ? amplitude_ * float(std::sin(2 * M_PI * hz * double(written + int64_t(i)) / 48000.0))
                                  : 0.0f;
            const auto* bytes = reinterpret_cast<const char*>(chunk.data());
            size_t left = chunk.size() * sizeof(float);
            while (left > 0 && !stop_) {
                const ssize_t n = ::write(fd_, bytes, left);
                if (n > 0) {
                    bytes += n;
                    left -= size_t(n);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            written += int64_t(chunk.size());
        }
    }

    float amplitude_;
    double ahead_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace talvenor::test
