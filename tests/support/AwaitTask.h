#pragma once

// Runs a coroutine to its end in a nested event loop and hands back its result or rethrows
// its exception. (QCoro 0.8's waitFor never returns when the coroutine throws.)

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace talvenor::test {

template <typename T>
T await(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
                result = co_await task;
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace talvenor::test
