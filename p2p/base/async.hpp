// Coroutine plumbing shared by every layer: task groups, Spawn and per-operation timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "p2p/base/result.hpp"

namespace p2p {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// Completion token for awaiting an Asio operation without exceptions: yields a tuple whose first
// element is the error_code.
inline constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

// Receives errors of spawned tasks that nobody else would see (escaped exceptions).
using TaskErrorFunc = std::function<void(const Error&)>;

// Tracks the coroutines spawned into it so their owner can cancel them all and wait until they
// have ended. Copies share one group. Used on one executor only (the network thread), so it
// needs no lock.
class TaskGroup
{
public:
    // onError gets every escaped exception as an Errc::Internal error; when empty, the error is
    // written to stderr.
    explicit TaskGroup(Executor executor, TaskErrorFunc onError = {})
        : state_(std::make_shared<State>(std::move(executor), std::move(onError)))
    {}

    // Tasks still running.
    [[nodiscard]] std::size_t Size() const { return state_->signals.size(); }
    // True once CancelAll ran: Spawn then refuses new tasks.
    [[nodiscard]] bool Cancelled() const { return state_->cancelled; }

    // Requests terminal cancellation of every running task and refuses new ones. The tasks end
    // at their next cancellable await; Wait observes the end.
    void CancelAll()
    {
        state_->cancelled = true;
        // Emitting may complete handlers inline that erase entries: iterate over a snapshot.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, signal] : state_->signals) ids.push_back(id);
        for (std::uint64_t id : ids) {
            auto it = state_->signals.find(id);
            if (it != state_->signals.end()) it->second.emit(asio::cancellation_type::terminal);
        }
    }

    // Waits until every task has ended, or fails with Errc::Timeout after `limit`.
    // Executor: the group's. Cancelling it midway is safe.
    [[nodiscard]] Task<Result<void>> Wait(Clock::duration limit)
    {
        auto state = state_;
        const auto deadline = Clock::now() + limit;
        while (!state->signals.empty()) {
            if (Clock::now() >= deadline) co_return MakeError(Errc::Timeout, "tasks still running after deadline");
            asio::steady_timer timer(state->executor, deadline);
            auto wake = std::make_shared<asio::steady_timer>(state->executor, Clock::time_point::max());
            state->waiters.push_back(wake);
            using namespace asio::experimental::awaitable_operators;
            co_await (wake->async_wait(UseTuple) || timer.async_wait(UseTuple));
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return MakeError(Errc::Closed, "wait cancelled");
        }
        co_return Result<void>{};
    }

    // Internal to Spawn: registers a task and returns its id and cancellation slot.
    struct Entry
    {
        std::uint64_t id;
        asio::cancellation_slot slot;
    };
    Entry Add()
    {
        const std::uint64_t id = state_->nextId++;
        auto [it, inserted] = state_->signals.try_emplace(id);
        return {id, it->second.slot()};
    }
    // Internal to Spawn: called once when the task `id` has ended.
    void Done(std::uint64_t id, std::exception_ptr e) { Finish(state_, id, e); }

private:
    struct State
    {
        State(Executor e, TaskErrorFunc f) : executor(std::move(e)), onError(std::move(f)) {}
        Executor executor;
        TaskErrorFunc onError;
        std::map<std::uint64_t, asio::cancellation_signal> signals;
        std::vector<std::shared_ptr<asio::steady_timer>> waiters;
        std::uint64_t nextId = 1;
        bool cancelled = false;
    };

    static void Finish(const std::shared_ptr<State>& state, std::uint64_t id, std::exception_ptr e)
    {
        state->signals.erase(id);
        if (e) report(*state, e);
        if (state->signals.empty()) {
            auto waiters = std::move(state->waiters);
            state->waiters.clear();
            for (auto& w : waiters) w->cancel();
        }
    }

    static void report(const State& state, std::exception_ptr e)
    {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            // A task that was cancelled through its group and let the operation_aborted
            // exception escape ended as asked: not a bug.
            if (state.cancelled && err.code() == asio::error::operation_aborted) return;
            what = err.what();
        } catch (const std::exception& err) {
            what = err.what();
        } catch (...) {}
        Error error = MakeError(Errc::Internal, "task failed: " + what);
        if (state.onError)
            state.onError(error);
        else
            std::fprintf(stderr, "internal error: %s\n", error.Message().c_str());
    }

    std::shared_ptr<State> state_;
};

// Wakes coroutines waiting for a condition that another coroutine changes on the same executor
// (a condition variable without a lock). Waiters re-check their condition after waking.
class Notifier
{
public:
    explicit Notifier(const Executor& executor) : timer_(executor, Clock::time_point::max()) {}

    // Waits until the next Notify. Returns false if the waiting coroutine itself was cancelled.
    // Cancelling it midway is safe.
    [[nodiscard]] Task<bool> Wait()
    {
        co_await timer_.async_wait(UseTuple);
        co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
    }
    // Wakes every current waiter.
    void Notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A counting semaphore for coroutines on one executor: at most `capacity` holders at once; the
// others wait, in no fixed order. Not thread-safe: one executor only.
class Slots
{
public:
    // Holds one slot; dropping the last copy frees it (on the slots' executor). Empty when the
    // wait was cancelled.
    using Permit = std::shared_ptr<void>;

    Slots(const Executor& executor, std::size_t capacity) : capacity_(capacity), freed_(executor) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // Waits for a free slot. The Slots must outlive the permit. Cancelling it midway is safe.
    [[nodiscard]] Task<Permit> Acquire()
    {
        while (held_ >= capacity_) {
            const bool woke = co_await freed_.Wait();
            if (!woke) co_return Permit{};
        }
        ++held_;
        co_return Permit(this, [](Slots* slots) { slots->release(); });
    }
    [[nodiscard]] std::size_t Held() const { return held_; }

private:
    void release()
    {
        --held_;
        freed_.Notify();
    }

    const std::size_t capacity_;
    std::size_t held_ = 0;
    Notifier freed_;
};

// Starts `task` on `executor` as a member of `group`. The task ends in a handler that turns an
// escaped exception into an Errc::Internal error for the group's error function; a task's own
// result is dropped, so tasks report their errors themselves. Fails with Errc::Closed (and does
// not start the task) once the group was cancelled.
template <typename T>
[[nodiscard]] Result<void> Spawn(Executor executor, Task<T> task, TaskGroup& group)
{
    if (group.Cancelled()) return MakeError(Errc::Closed, "task group closed");
    auto entry = group.Add();
    // co_spawn needs a default-constructible result, which Result<T> is not: drop it here.
    auto body = [](Task<T> t) -> Task<void> { (void)co_await std::move(t); };
    asio::co_spawn(std::move(executor), body(std::move(task)),
                   asio::bind_cancellation_slot(
                       entry.slot, [group, id = entry.id](std::exception_ptr e) mutable { group.Done(id, e); }));
    return {};
}

// Runs `op`, racing it against a timer of `limit`; whichever finishes first cancels the other.
// On timeout returns Errc::Timeout with `what` as context. The operation must end when cancelled
// (every Asio operation and every coroutine of this code base does).
template <typename T>
[[nodiscard]] Task<Result<T>> WithTimeout(Task<Result<T>> op, Clock::duration limit, std::string what = "operation")
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(UseTuple));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return MakeError(Errc::Timeout, what + " timed out");
}

}  // namespace p2p
