#pragma once

// Asynchronous work that may outlive its owner (a reply, a timer, a queued call) holds a
// token of the owner's lifetime and does nothing once the owner has gone.

#include <atomic>
#include <memory>

namespace talvenor {

class Lifetime {
public:
    class Token {
    public:
        Token() = default;
        // True while the owner lives. Safe to ask from any thread.
        explicit operator bool() const { return alive_ && alive_->load(std::memory_order_acquire); }

    private:
        friend class Lifetime;
        explicit Token(std::shared_ptr<const std::atomic<bool>> alive) : alive_(std::move(alive)) {}
        std::shared_ptr<const std::atomic<bool>> alive_;
    };

    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() { end(); }

    Token token() const { return Token(alive_); }
    // Ends the lifetime early, e.g. first thing in the owner's destructor, before the
    // members that late work would touch are torn down.
    void end() { alive_->store(false, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace talvenor
