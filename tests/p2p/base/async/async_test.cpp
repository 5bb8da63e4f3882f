// Tests of TaskGroup, Spawn and WithTimeout.
#include "p2p/base/async.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::RunTask;

Task<void> sleepFor(Clock::duration d, bool* finished)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
    *finished = true;
}

Task<void> throwing()
{
    throw std::runtime_error("boom");
    co_return;
}

Task<Result<int>> valueAfter(Clock::duration d, int v)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(UseTuple);
    if (ec) co_return MakeError(Errc::Closed, "cancelled");
    co_return v;
}

TEST(TaskGroup, CancelAllEndsSleepersAndWaitReturns)
{
    asio::io_context io;
    std::vector<Error> errors;
    TaskGroup group(io.get_executor(), [&](const Error& e) { errors.push_back(e); });
    bool a = false, b = false;
    ASSERT_TRUE(Spawn(io.get_executor(), sleepFor(1h, &a), group));
    ASSERT_TRUE(Spawn(io.get_executor(), sleepFor(1h, &b), group));
    EXPECT_EQ(group.Size(), 2u);
    auto result = RunTask(io, [&]() -> Task<Result<void>> {
        group.CancelAll();
        co_return co_await group.Wait(5s);
    }());
    EXPECT_TRUE(result);
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(group.Size(), 0u);
    EXPECT_TRUE(errors.empty()) << "a cancelled task is not an internal error";
    // A cancelled group refuses new tasks.
    auto refused = Spawn(io.get_executor(), sleepFor(1ms, &a), group);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error_code(Errc::Closed));
}

TEST(TaskGroup, EscapedExceptionBecomesInternalError)
{
    asio::io_context io;
    std::vector<Error> errors;
    TaskGroup group(io.get_executor(), [&](const Error& e) { errors.push_back(e); });
    ASSERT_TRUE(Spawn(io.get_executor(), throwing(), group));
    io.run();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], make_error_code(Errc::Internal));
    EXPECT_NE(errors[0].Message().find("boom"), std::string::npos);
    EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, WaitTimesOutWhileTasksRun)
{
    asio::io_context io;
    TaskGroup group(io.get_executor());
    bool done = false;
    ASSERT_TRUE(Spawn(io.get_executor(), sleepFor(1h, &done), group));
    auto result = RunTask(io, [&]() -> Task<Result<void>> {
        auto r = co_await group.Wait(20ms);
        group.CancelAll();  // let io.run() finish
        co_return r;
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_error_code(Errc::Timeout));
}

TEST(WithTimeout, RacesOperationAgainstTimer)
{
    struct Case
    {
        const char* name;
        Clock::duration opTime, limit;
        bool timesOut;
    };
    const Case cases[] = {
        {"operation first", 1ms, 2s, false},
        {"timer first", 2s, 10ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const auto start = Clock::now();
        auto r = RunTask(io, WithTimeout(valueAfter(c.opTime, 7), c.limit, "test op"));
        EXPECT_LT(Clock::now() - start, 1s) << "the loser must be cancelled, not awaited";
        if (c.timesOut) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), make_error_code(Errc::Timeout));
            EXPECT_EQ(r.error().Message(), "test op timed out");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, 7);
        }
    }
}

}  // namespace
}  // namespace p2p
