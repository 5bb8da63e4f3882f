// The host's AutoNAT client against crafted servers (hosts of ours serving the protocol with a
// scripted handler) over loopback: it asks a server that identify showed serving AutoNAT, once;
// an answer it cannot use counts for nothing and is logged exactly once; and the client never
// shows up among the protocols we serve; and it asks only a few servers at once.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/protocol/autonat/client.hpp"
#include "p2p/protocol/autonat/message.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/protoFields.hpp"

namespace {

using namespace hosttest;
using testing_support::Bytes;
using testing_support::BytesField;
using testing_support::Cat;
using testing_support::Framed;
using testing_support::VarintField;

struct Warnings
{
    std::mutex mutex;
    std::vector<std::string> lines;

    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Reads the request to its end (the client closes its side after it), then answers with
// `script`, or resets the stream when there is none.
p2p::Task<void> craftedServer(p2p::StreamPtr s, Bytes script, bool reset)
{
    (void)co_await ReadAll(s);
    if (reset) {
        s->Reset();
        co_return;
    }
    if (!script.empty()) (void)co_await s->Write(script);
    (void)co_await s->CloseWrite();
}

TEST(HostAutonat, UnusableAnswersAreLoggedOnceAndCountForNothing)
{
    const Bytes dialResponseType = VarintField(1, 1);
    Bytes oversize;
    p2p::AppendVarint(oversize, p2p::autonat::MaxMessageLength + 1);
    oversize.resize(oversize.size() + 64, 0);
    struct Case
    {
        std::string_view name;
        Bytes script;
        bool reset;
        std::string_view logged;
    };
    const Case cases[] = {
        {"wrong type", Framed(Cat({VarintField(1, 0), BytesField(3, VarintField(1, 0))})), false,
         "answer is not a dial response"},
        {"missing response", Framed(dialResponseType), false, "dial response missing"},
        {"oversize", oversize, false, "answer too large"},
        {"unknown status", Framed(Cat({dialResponseType, BytesField(3, VarintField(1, 42))})), false,
         "unknown response status"},
        {"closed without an answer", {}, false, "stream closed without an answer"},
        {"reset without an answer", {}, true, "stream reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto warnings = std::make_shared<Warnings>();
        auto options = LoopbackOptions();
        options.warning = [warnings](const std::string& text) {
            std::lock_guard lock(warnings->mutex);
            warnings->lines.push_back(text);
        };
        auto client = p2p::Host::Create(std::move(options));
        auto server = p2p::Host::Create(LoopbackOptions());
        ASSERT_TRUE(client && server);
        std::atomic<int> requests = 0;
        (*server)->SetStreamHandler(std::string(p2p::autonat::ProtocolId),
                                    [&requests, script = c.script, reset = c.reset](p2p::StreamPtr s) {
                                        ++requests;
                                        return craftedServer(std::move(s), script, reset);
                                    });
        std::vector<std::string> changes;
        (*client)->OnReachability(
            [&changes](p2p::autonat::Reachability r) { changes.emplace_back(p2p::autonat::ReachabilityName(r)); });

        const p2p::PeerInfo serverInfo{(*server)->ID(), {LoopbackAddr(**server)}};
        ASSERT_TRUE(RunOn(**client, (*client)->Connect(serverInfo)));
        ASSERT_TRUE(WaitFor([&] { return !warnings->Lines().empty(); }));
        // Close waits for every task: whatever the client would still log is in by then.
        ASSERT_TRUE((*client)->Close());
        const auto lines = warnings->Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find((*server)->ID().String()), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_EQ(requests, 1);
        EXPECT_EQ((*client)->Reachability(), p2p::autonat::Reachability::Unknown);
        EXPECT_TRUE(changes.empty());

        // We ask, but never serve: the server learnt our protocols, and AutoNAT is not one.
        const auto ours = (*server)->Peerstore().Protocols((*client)->ID());
        EXPECT_NE(std::find(ours.begin(), ours.end(), "/ipfs/id/1.0.0"), ours.end());
        EXPECT_EQ(std::find(ours.begin(), ours.end(), p2p::autonat::ProtocolId), ours.end());
        ASSERT_TRUE((*server)->Close());
    }
}

// Servers that hold each request until released, counting how many they hold at once.
struct Holding
{
    std::atomic<int> open = 0, most = 0, total = 0;
    std::atomic<bool> released = false;
};

p2p::Task<void> holdingServer(p2p::StreamPtr s, std::shared_ptr<Holding> held, std::shared_ptr<p2p::Notifier> release,
                              Bytes answer)
{
    const int now = ++held->open;
    ++held->total;
    for (int most = held->most; now > most && !held->most.compare_exchange_weak(most, now);) {}
    (void)co_await ReadAll(s);
    while (!held->released)
        if (!co_await release->Wait()) break;
    (void)co_await s->Write(answer);
    (void)co_await s->CloseWrite();
    --held->open;
}

TEST(HostAutonat, AsksAFewServersAtOnce)
{
    // More servers than requests may run at once: the first ones are held until all servers are
    // connected, the others are asked on later ticks, each server once.
    constexpr int servers = static_cast<int>(p2p::autonat::MaxRequestsInFlight) + 2;
    auto held = std::make_shared<Holding>();
    const Bytes refused = Framed(Cat({VarintField(1, 1), BytesField(3, VarintField(1, 101))}));
    auto client = p2p::Host::Create(LoopbackOptions());
    ASSERT_TRUE(client);
    std::vector<p2p::HostPtr> hosts;
    std::vector<std::shared_ptr<p2p::Notifier>> releases;
    for (int i = 0; i < servers; ++i) {
        auto server = p2p::Host::Create(LoopbackOptions());
        ASSERT_TRUE(server);
        auto release = std::make_shared<p2p::Notifier>((*server)->GetExecutor());
        (*server)->SetStreamHandler(std::string(p2p::autonat::ProtocolId), [held, release, refused](p2p::StreamPtr s) {
            return holdingServer(std::move(s), held, release, refused);
        });
        hosts.push_back(*server);
        releases.push_back(release);
    }
    for (const auto& server : hosts)
        ASSERT_TRUE(RunOn(**client, (*client)->Connect(p2p::PeerInfo{server->ID(), {LoopbackAddr(*server)}})));
    ASSERT_TRUE(WaitFor([&] { return held->total >= static_cast<int>(p2p::autonat::MaxRequestsInFlight); }));
    EXPECT_EQ(held->total, static_cast<int>(p2p::autonat::MaxRequestsInFlight));
    held->released = true;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        boost::asio::post(hosts[i]->GetExecutor(), [release = releases[i]] { release->Notify(); });
    // The rest wait for a tick of the host's refresh.
    ASSERT_TRUE(WaitFor([&] { return held->total == servers; }, 30s));
    ASSERT_TRUE((*client)->Close());
    EXPECT_EQ(held->total, servers);
    EXPECT_LE(held->most, static_cast<int>(p2p::autonat::MaxRequestsInFlight));
    for (const auto& server : hosts) ASSERT_TRUE(server->Close());
}

}  // namespace
