#pragma once

// Published state and broadcast streams.
//
// `Subject<Args...>` is a broadcast stream: `send` calls every subscriber, either
// directly on the sender's thread or queued onto a QObject's thread. Its subscriber
// list is copy-on-write, so sending from a capture thread neither locks nor allocates
// (for direct subscribers).
//
// `Published<T>` is a property that announces every assignment, also of an unchanged
// value: views and observers rely on hearing each write, not just each change.

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace talvenor {

// Ends a subscription when dropped or cancelled (move-only).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto c = std::exchange(cancel_, {}))
            c();
    }
    bool isActive() const { return bool(cancel_); }

private:
    std::function<void()> cancel_;
};

template <typename... Args>
class Subject {
public:
    using Handler = std::function<void(const Args&...)>;

    Subject() : state_(std::make_shared<State>())
    {
        state_->entries.store(std::make_shared<const std::vector<Entry>>());
    }
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    // Delivered synchronously on whichever thread sends.
    Subscription subscribe(Handler handler) { return add(std::move(handler), nullptr); }

    // Delivered on `context`'s thread by a queued call. `context` must outlive the
    // subscription; values posted before cancellation are dropped once cancelled.
    Subscription subscribe(QObject* context, Handler handler)
    {
        return add(std::move(handler), context);
    }

    void send(const Args&... args) const
    {
        const auto list = state_->entries.load(std::memory_order_acquire);
        for (const Entry& e : *list) {
            if (!e.alive->load(std::memory_order_acquire))
                continue;
            if (!e.context) {
                (*e.handler)(args...);
                continue;
            }
            QMetaObject::invokeMethod(
                e.context,
                [handler = e.handler, alive = e.alive, values = std::make_tuple(args...)] {
                    if (alive->load(std::memory_order_acquire))
                        std::apply(*handler, values);
                },
                Qt::QueuedConnection);
        }
    }

    int subscriberCount() const { return int(state_->entries.load()->size()); }

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<const Handler> handler;
        std::shared_ptr<std::atomic<bool>> alive;
        QObject* context;
    };
    struct State {
        std::mutex writeLock;
        std::atomic<std::shared_ptr<const std::vector<Entry>>> entries;
        uint64_t nextId = 1;
    };

    Subscription add(Handler handler, QObject* context)
    {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        uint64_t id;
        {
            std::lock_guard lock(state_->writeLock);
            id = state_->nextId++;
            auto next = std::make_shared<std::vector<Entry>>(*state_->entries.load());
            next->push_back(Entry{id, std::make_shared<const Handler>(std::move(handler)), alive, context});
            state_->entries.store(std::move(next), std::memory_order_release);
        }
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id, alive] {
            alive->store(false, std::memory_order_release);
            auto state = weak.lock();
            if (!state)
                return;
            std::lock_guard lock(state->writeLock);
            auto next = std::make_shared<std::vector<Entry>>(*state->entries.load());
            std::erase_if(*next, [id](const Entry& e) { return e.id == id; });
            state->entries.store(std::move(next), std::memory_order_release);
        });
    }

    std::shared_ptr<State> state_;
};

// The owner's aggregate "something is about to change" stream (one per observable object).
using ObjectWillChange = Subject<>;

template <typename T>
class Published {
public:
    explicit Published(T initial = T{}, ObjectWillChange* owner = nullptr)
        : value_(std::move(initial)), owner_(owner)
    {
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }
    operator const T&() const { return value_; }

    // Announces before storing (observers re-read afterwards), then delivers the stored value.
    void set(T value)
    {
        if (owner_)
            owner_->send();
        value_ = std::move(value);
        didSet_.send(value_);
    }
    Published& operator=(T value)
    {
        set(std::move(value));
        return *this;
    }

    // The current value at once, then every assignment (main thread).
    Subscription subscribe(std::function<void(const T&)> handler)
    {
        handler(value_);
        return didSet_.subscribe(std::move(handler));
    }
    // Every later assignment only.
    Subscription onSet(std::function<void(const T&)> handler)
    {
        return didSet_.subscribe(std::move(handler));
    }

private:
    T value_;
    ObjectWillChange* owner_;
    Subject<T> didSet_;
};

} // namespace talvenor
