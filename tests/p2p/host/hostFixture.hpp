// Test support for hosts: running coroutines on a host's network thread from the test thread,
// waiting on conditions with a deadline, and small stream helpers (echo among them).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "p2p/host/host.hpp"

namespace hosttest {

using namespace std::chrono_literals;

// Runs `task` on `host`'s network thread and returns its result.
template <typename T>
T RunOn(p2p::Host& host, p2p::Task<T> task)
{
    std::promise<std::optional<T>> done;
    auto body = [](p2p::Task<T> t, std::promise<std::optional<T>>& p) -> p2p::Task<void> {
        p.set_value(co_await std::move(t));
    };
    boost::asio::co_spawn(host.GetExecutor(), body(std::move(task), done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    return std::move(*done.get_future().get());
}

// Polls `condition` until it holds or `limit` passed.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline p2p::HostOptions LoopbackOptions()
{
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    return options;
}

// The host's loopback TCP address.
inline p2p::Multiaddr LoopbackAddr(p2p::Host& host)
{
    for (const auto& a : host.Addrs())
        if (a.String().starts_with("/ip4/127.0.0.1/tcp/")) return a;
    return {};
}

// Reads until EOF or an error; the error's text (or "EOF") goes to `end`.
inline p2p::Task<std::string> ReadAll(p2p::StreamPtr stream, std::string* end = nullptr)
{
    std::string out;
    std::uint8_t buf[1024];
    while (true) {
        auto n = co_await stream->ReadSome(buf);
        if (!n) {
            if (end) *end = n.error().Message();
            co_return out;
        }
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

constexpr std::string_view EchoProtocol = "/echo/1.0.0";

// Serves echo: everything read is written back; the stream is closed after the peer's EOF.
inline p2p::Task<void> echo(p2p::StreamPtr s)
{
    std::uint8_t buf[1024];
    while (true) {
        auto n = co_await s->ReadSome(buf);
        if (!n) break;
        auto written = co_await s->Write(std::span(buf, *n));
        if (!written) co_return;
    }
    (void)co_await s->CloseWrite();
}

inline p2p::Task<p2p::Result<void>> WriteText(p2p::StreamPtr stream, std::string text)
{
    co_return co_await stream->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace hosttest
