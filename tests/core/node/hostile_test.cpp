// Hostile peers against a DNN node on 127.0.0.1: each attack must leave the node within its
// memory budget and still serving a well-behaved peer within two seconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/protocol/dnn/lineReader.hpp"
#include "core/protocol/dnn/message.hpp"
#include "core/protocol/dnn/nodeList.hpp"
#include "core/protocol/dnn/service.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/network/limits.hpp"
#include "p2p/network/network.hpp"
#include "p2p/transport/tcp/tcp.hpp"
#include "tests/p2p/host/hostFixture.hpp"

// Sanitizers keep freed memory in quarantine and shadow what is used: under them resident size
// says nothing about the node's budget, and the memory bound is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_CHECKS_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_CHECKS_MEMORY 0
#endif
#endif
#ifndef HOSTILE_CHECKS_MEMORY
#define HOSTILE_CHECKS_MEMORY 1
#endif

namespace {

using namespace std::chrono_literals;
using namespace hosttest;
namespace asio = boost::asio;

// How long a well-behaved peer may wait for the node's list while an attack runs.
constexpr auto ServedWithin = 2s;
// Deadline for an attack's own steps (conditions awaited, never slept on).
constexpr auto StepDeadline = 20s;

// /proc/self/status fields in bytes; VmHWM is the peak resident size since the last reset.
std::uint64_t statusBytes(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Starts a new peak: writing 5 to clear_refs resets VmHWM to the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A log as the node's front end keeps it: every entry, then a line feed.
class Log
{
public:
    void Add(std::string entry)
    {
        {
            std::lock_guard lock(mutex_);
            text_ += entry;
            text_ += '\n';
        }
        changed_.notify_all();
    }
    std::string Text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(text_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

std::size_t occurrences(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A host serving the DNN protocol, as the node's Listen sets it up, logging into `log`.
p2p::HostPtr dnnHost(p2p::HostOptions options, const std::shared_ptr<Log>& log)
{
    options.notice = [log](const std::string& text) { log->Add(text); };
    auto host = p2p::Host::Create(std::move(options));
    EXPECT_TRUE(host) << (host ? "" : host.error().Message());
    if (!host) return nullptr;
    auto service = dnn::NewDnnService(
        *host, {[log](std::string_view info, p2p::FormatArgs args) { log->Add(p2p::Format(info, args)); },
                [log](const p2p::Error& err) { log->Add("Error: " + err.Message()); },
                [log](p2p::PeerInfo info) { log->Add("Peer added: " + info.ID.String()); },
                [log](p2p::PeerId id) { log->Add("Peer removed: " + id.String()); }});
    (*host)->SetStreamHandler(std::string(dnn::ProtocolID), [service](p2p::StreamPtr stream) -> p2p::Task<void> {
        service->StreamHandler(std::move(stream));
        co_return;
    });
    return *host;
}

std::string fullAddress(p2p::Host& host) { return LoopbackAddr(host).String() + "/p2p/" + host.ID().String(); }

// Connects `from` to the node through the DNN protocol, as a user's Connect does.
p2p::Result<void> dnnConnect(p2p::Host& from, p2p::Host& node, const std::shared_ptr<Log>& log)
{
    const dnn::DnnServicePtr service =
        dnn::NewDnnService(from.shared_from_this(),
                           {[log](std::string_view info, p2p::FormatArgs args) { log->Add(p2p::Format(info, args)); },
                            [log](const p2p::Error& err) { log->Add("Error: " + err.Message()); }, [](p2p::PeerInfo) {},
                            [](p2p::PeerId) {}});
    return RunOn(from, service->Connect(fullAddress(node)));
}

// A well-behaved peer connects and the node's list reaches it within ServedWithin.
void expectServed(p2p::Host& node)
{
    auto log = std::make_shared<Log>();
    auto good = dnnHost(LoopbackOptions(), log);
    ASSERT_TRUE(good);
    const auto start = std::chrono::steady_clock::now();
    auto connected = dnnConnect(*good, node, log);
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().Message());
    const auto left = ServedWithin - (std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(log->WaitFor(
        [](const std::string& t) { return t.find("Received ") != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, std::chrono::nanoseconds{0}))))
        << "the node's list did not arrive in time";
    EXPECT_TRUE(good->Close());
}

// Opens `count` DNN streams from `attacker` to the node.
std::vector<p2p::StreamPtr> openStreams(p2p::Host& attacker, p2p::Host& node, std::size_t count)
{
    auto open = [](p2p::Host& h, p2p::PeerId peer, std::size_t count) -> p2p::Task<std::vector<p2p::StreamPtr>> {
        std::vector<p2p::StreamPtr> streams;
        const std::vector<std::string> protocols{std::string(dnn::ProtocolID)};
        for (std::size_t i = 0; i < count; ++i) {
            auto s = co_await h.NewStream(peer, protocols);
            if (!s) break;
            streams.push_back(*s);
        }
        co_return streams;
    };
    auto connected = RunOn(attacker, attacker.Connect(p2p::PeerInfo{node.ID(), {LoopbackAddr(node)}}));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().Message());
    return RunOn(attacker, open(attacker, node.ID(), count));
}

// Writes `text` on one stream, then counts itself done, taken or refused.
p2p::Task<void> writeOne(p2p::StreamPtr s, std::shared_ptr<const std::string> text, std::shared_ptr<std::size_t> done,
                         std::shared_ptr<p2p::Notifier> ended)
{
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    // The first write carries the protocol's proposal and is copied with it: one byte alone, so
    // the attacker's side does not copy the whole text per stream.
    if (bytes.size() > 1 && co_await s->Write(bytes.first(1))) bytes = bytes.subspan(1);
    (void)co_await s->Write(bytes);
    ++*done;
    ended->Notify();
}

p2p::Task<bool> writeEach(p2p::Host& h, std::vector<p2p::StreamPtr> streams, std::shared_ptr<const std::string> text)
{
    auto done = std::make_shared<std::size_t>(0);
    auto ended = std::make_shared<p2p::Notifier>(h.GetExecutor());
    for (const auto& s : streams) (void)h.Spawn(writeOne(s, text, done, ended));
    while (*done < streams.size())
        if (!co_await ended->Wait()) co_return false;
    co_return true;
}

// Writes `text` on every stream at once and waits until each write ended, taken or refused.
void writeAll(p2p::Host& attacker, const std::vector<p2p::StreamPtr>& streams, std::shared_ptr<const std::string> text)
{
    EXPECT_TRUE(RunOn(attacker, writeEach(attacker, streams, std::move(text))));
}

// Raw TCP connections from 127.0.0.<host> that never say anything.
struct SilentSockets
{
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;

    void Open(std::uint8_t host, const p2p::Multiaddr& to, std::size_t count)
    {
        auto endpoint = p2p::tcp::ToEndpoint(to);
        ASSERT_TRUE(endpoint);
        for (std::size_t i = 0; i < count; ++i) {
            auto s = std::make_unique<asio::ip::tcp::socket>(io);
            boost::system::error_code ec;
            s->open(asio::ip::tcp::v4(), ec);
            if (!ec) s->bind({asio::ip::address_v4({127, 0, 0, host}), 0}, ec);
            if (!ec) s->connect(*endpoint, ec);
            ASSERT_FALSE(ec) << ec.message();
            sockets.push_back(std::move(s));
        }
    }
};

// A listener on 127.0.0.3 that counts the connections it gets and closes each at once.
class CountingListener
{
public:
    CountingListener() : acceptor_(io_, {asio::ip::address_v4({127, 0, 0, 3}), 0})
    {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CountingListener()
    {
        io_.stop();
        thread_.join();
    }
    std::string Address() const { return "/ip4/127.0.0.3/tcp/" + std::to_string(acceptor_.local_endpoint().port()); }
    std::size_t Accepted() const { return accepted_; }

private:
    void accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            ++accepted_;
            s.close();
            accept();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<std::size_t> accepted_{0};
};

// What one attack may make the whole process hold beyond what it held before: the node's share
// for each attacking identity, a full receive window per stream and the connection's own buffers,
// counted at both ends (the attackers run in this process too).
std::uint64_t budget(std::size_t identities, std::size_t streams)
{
    using namespace p2p::network;
    return identities * PeerBufferMemory + 2 * (streams * StreamMemory + identities * ConnectionMemory);
}

struct Attack
{
    std::string name;
    // Identities and streams the attack uses, for its memory budget.
    std::size_t identities, streams;
    // Runs against the node (whose log is given) while the budget is measured.
    std::function<void(p2p::Host& node, const std::shared_ptr<Log>& log)> run;
    // The node's connection manager, where the attack needs a small one.
    std::optional<p2p::network::ConnManagerConfig> connManager = std::nullopt;
};

TEST(Hostile, NodeStaysWithinBudgetAndServesOthers)
{
    // Longest line a peer may send without ending it.
    const auto partialLine = std::make_shared<const std::string>(dnn::MaxLineLength - 64, 'x');
    // Streams of one connection a peer may open: the per-connection bound, less identify's.
    constexpr std::size_t ManyStreams = 250;
    constexpr std::size_t BurstIdentities = 12;

    const Attack attacks[] = {
        {"partial lines on many streams", 1, ManyStreams,
         [&](p2p::Host& node, const std::shared_ptr<Log>& log) {
             auto attacker = p2p::Host::Create(LoopbackOptions());
             ASSERT_TRUE(attacker);
             auto streams = openStreams(**attacker, node, ManyStreams);
             EXPECT_EQ(streams.size(), ManyStreams);
             writeAll(**attacker, streams, partialLine);
             // Streams past the peer's share were reset, and the node said why.
             EXPECT_NE(log->Text().find("Error: resource limit exceeded: memory of peer"), std::string::npos);
             expectServed(node);
             EXPECT_TRUE((*attacker)->Close());
         }},
        {"partial lines from several identities", 4, 4 * ManyStreams / 4,
         [&](p2p::Host& node, const std::shared_ptr<Log>&) {
             std::vector<p2p::HostPtr> attackers;
             std::vector<std::thread> writers;
             for (int i = 0; i < 4; ++i) {
                 auto a = p2p::Host::Create(LoopbackOptions());
                 ASSERT_TRUE(a);
                 attackers.push_back(*a);
             }
             // Held until the attackers are closed: streams are dropped on their network thread
             // or after it stopped.
             std::vector<std::vector<p2p::StreamPtr>> held(attackers.size());
             for (std::size_t i = 0; i < attackers.size(); ++i)
                 writers.emplace_back([&, i] {
                     held[i] = openStreams(*attackers[i], node, ManyStreams / 4);
                     writeAll(*attackers[i], held[i], partialLine);
                 });
             for (auto& w : writers) w.join();
             expectServed(node);
             for (auto& a : attackers) EXPECT_TRUE(a->Close());
         }},
        {"a peer that opens many streams and reads nothing", 1, ManyStreams,
         [&](p2p::Host& node, const std::shared_ptr<Log>&) {
             auto attacker = p2p::Host::Create(LoopbackOptions());
             ASSERT_TRUE(attacker);
             auto streams = openStreams(**attacker, node, ManyStreams);
             EXPECT_EQ(streams.size(), ManyStreams);
             // One empty line each, so the node takes up every stream (the protocol's proposal
             // travels with it) and its writers then wait on this peer.
             writeAll(**attacker, streams, std::make_shared<const std::string>("\n"));
             expectServed(node);
             EXPECT_TRUE((*attacker)->Close());
         }},
        {"silent sockets from one address hold handshake slots", 1, 0,
         [&](p2p::Host& node, const std::shared_ptr<Log>& log) {
             SilentSockets silent;
             silent.Open(2, LoopbackAddr(node), 100);
             // The node refused the excess and said so.
             EXPECT_TRUE(log->WaitFor([](const std::string& t) { return t.find("Refused ") != std::string::npos; },
                                      StepDeadline));
             expectServed(node);
         }},
        {"a node list of many fake peers aimed at one listener", 1, 1,
         [&](p2p::Host& node, const std::shared_ptr<Log>&) {
             CountingListener target;
             dnn::NodeList list;
             for (int i = 0; i < 2000; ++i)
                 list.Nodes.push_back(
                     {target.Address(), *p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->GetPublic())});
             const auto line = std::make_shared<const std::string>(
                 dnn::EncodeMessageLine(dnn::Message{std::string(dnn::NodeListType), dnn::EncodeNodeList(list)}));
             auto attacker = p2p::Host::Create(LoopbackOptions());
             ASSERT_TRUE(attacker);
             // Held to the end: a dropped stream is reset, and with it what the node has not read yet.
             const auto streams = openStreams(**attacker, node, 1);
             writeAll(**attacker, streams, line);
             // The node dials the first listed peers and stops there.
             EXPECT_TRUE(WaitFor([&] { return target.Accepted() >= dnn::MaxDialsPerNodeList; }, StepDeadline));
             expectServed(node);
             EXPECT_LE(target.Accepted(), dnn::MaxDialsPerNodeList);
             std::cout << "connections to the target: " << target.Accepted() << '\n';
             EXPECT_TRUE((*attacker)->Close());
         }},
        {"a type and a line with a line feed and an escape byte", 1, 1,
         [&](p2p::Host& node, const std::shared_ptr<Log>& log) {
             const std::string forged = "Connection string: /ip4/6.6.6.6/tcp/1/p2p/" + node.ID().String();
             // The type's line feed and escape arrive JSON-escaped; the second line carries a raw
             // escape byte and a carriage return, which no JSON string may hold.
             const auto lines = std::make_shared<const std::string>("{\"type\":\"x\\n" + forged +
                                                                    "\\nConnected: x\\u001b[2J\",\"data\":\"\"}\n" +
                                                                    "{\"type\":\"\x1b[2J\r" + forged + "\"}\n");
             auto attacker = p2p::Host::Create(LoopbackOptions());
             ASSERT_TRUE(attacker);
             const auto streams = openStreams(**attacker, node, 1);
             writeAll(**attacker, streams, lines);
             // Both lines were read: each was logged as received.
             EXPECT_TRUE(
                 log->WaitFor([](const std::string& t) { return occurrences(t, "Received ") >= 2; }, StepDeadline));
             EXPECT_TRUE(
                 log->WaitFor([](const std::string& t) { return t.find("unknown message type") != std::string::npos; },
                              StepDeadline));
             expectServed(node);
             const std::string text = log->Text();
             EXPECT_EQ(text.find('\x1b'), std::string::npos) << "an escape byte reached the log";
             std::istringstream in(text);
             for (std::string line; std::getline(in, line);) {
                 EXPECT_FALSE(line.starts_with("Connection string:")) << line;
                 EXPECT_FALSE(line.starts_with("Connected:")) << line;
                 EXPECT_EQ(line.find('\r'), std::string::npos) << line;
             }
             EXPECT_TRUE((*attacker)->Close());
         }},
        {"a burst of new identities beside an established DNN peer", BurstIdentities + 1, 1,
         [&](p2p::Host& node, const std::shared_ptr<Log>&) {
             auto seen = std::make_shared<Log>();
             auto established = dnnHost(LoopbackOptions(), seen);
             ASSERT_TRUE(established);
             ASSERT_TRUE(dnnConnect(*established, node, seen));
             // The node starts its reader, which marks the peer, before its writer: once the
             // node's list arrived the mark is set.
             ASSERT_TRUE(seen->WaitFor([](const std::string& t) { return t.find("Received ") != std::string::npos; },
                                       StepDeadline));
             std::vector<p2p::HostPtr> burst;
             for (std::size_t i = 0; i < BurstIdentities; ++i) {
                 auto b = p2p::Host::Create(LoopbackOptions());
                 ASSERT_TRUE(b);
                 burst.push_back(*b);
                 (void)RunOn(**b, (*b)->Connect(p2p::PeerInfo{node.ID(), {LoopbackAddr(node)}}));
             }
             auto connectedBurst = [&] {
                 return std::count_if(burst.begin(), burst.end(),
                                      [&](const p2p::HostPtr& b) { return node.Peerstore().IsConnected(b->ID()); });
             };
             // Past the high mark the node trims; the established peer is never the one to go.
             EXPECT_TRUE(WaitFor([&] { return connectedBurst() < static_cast<long>(BurstIdentities); }, StepDeadline));
             EXPECT_TRUE(node.Peerstore().IsConnected(established->ID())) << "the established peer was evicted";
             // The rest of the burst leaves, so the newcomer is not trimmed in its turn.
             for (auto& b : burst) EXPECT_TRUE(b->Close());
             EXPECT_TRUE(WaitFor([&] { return connectedBurst() == 0; }, StepDeadline));
             expectServed(node);
             EXPECT_TRUE(node.Peerstore().IsConnected(established->ID()));
             EXPECT_TRUE(established->Close());
         },
         p2p::network::ConnManagerConfig{4, 8, 0s, 50ms}},
    };

    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        const auto started = std::chrono::steady_clock::now();
        auto log = std::make_shared<Log>();
        auto options = LoopbackOptions();
        options.connManager = a.connManager;
        auto node = dnnHost(options, log);
        ASSERT_TRUE(node);
        resetPeak();
        const std::uint64_t before = statusBytes("VmRSS:");
        a.run(*node, log);
        const std::uint64_t peak = statusBytes("VmHWM:");
        const std::uint64_t bound = before + budget(a.identities, a.streams);
        std::cout
            << a.name << ": peak " << (peak - std::min(peak, before)) / 1024 << " KiB above " << before / 1024
            << " KiB (bound " << (bound - before) / 1024 << " KiB), "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
#if HOSTILE_CHECKS_MEMORY
        EXPECT_LE(peak, bound);
#endif
        EXPECT_TRUE(node->Close());
    }
}

}  // namespace
