// Resident memory per idle connection with one open idle echo stream, at 500 connections: the
// listener and the dialer are separate processes and each reports its RSS after some warm-up
// connections and again after 500 more; the difference / 500 is the figure for that side.
// Ours at the upgrade layer (a host keeps one connection per peer, so 500 connections between
// two processes would need 500 hosts); js-libp2p with forced new connections, its RSS taken after
// a full GC. Then the RSS of one of our hosts with 192 idle connections from 192 hosts in another
// process, identify having run on each.
// Over QUIC, which we only dial, a js listener serves both: our dialer at the transport layer
// beside js's dialer.
//
// Usage: bench_connectionMemory [connections]
// The same program plays the child roles: listen | hold <addr> <warm> <count> | host | hosts <addr> <count>.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/connectionPeer.hpp"
#include "bench/connectionSupport.hpp"
#include "p2p/host/host.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::Task;

constexpr int WarmConnections = 20;
constexpr int HostConnections = 192;

void say(const std::string& event, long rss, int count = 0)
{
    std::printf("{\"event\":\"%s\",\"rss\":%ld,\"count\":%d}\n", event.c_str(), rss, count);
    std::fflush(stdout);
}

// Reads stdin lines: "rss" prints this process's RSS; anything else, or EOF, returns.
void answerRss()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "rss") return;
        say("rss", bench::RssBytes());
    }
}

p2p::HostOptions loopback()
{
    p2p::HostOptions o;
    o.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    return o;
}

std::string loopbackAddr(p2p::Host& host)
{
    for (const auto& a : host.Addrs())
        if (a.String().starts_with("/ip4/127.0.0.1/tcp/")) return a.String() + "/p2p/" + host.ID().String();
    return {};
}

// --- child roles

int listenRole()
{
    bench::Loop loop;
    auto identity = bench::MakeIdentity("/noise");
    auto listener = p2p::tcp::Listener::Listen(loop.Executor(), *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) return 1;
    bench::Start(bench::AcceptLoop(**listener, *identity), loop.Executor());
    std::printf("{\"event\":\"ready\",\"addr\":\"%s\"}\n", (*listener)->Addr().String().c_str());
    std::fflush(stdout);
    answerRss();
    std::_Exit(0);
}

// `quic`: dial over QUIC through it instead of TCP.
Task<p2p::Result<void>> open(p2p::Multiaddr addr, const bench::Identity& identity, p2p::quic::QuicTransport* quic,
                             int count, std::vector<bench::EchoConnection>& held)
{
    for (int i = 0; i < count; ++i) {
        // Not one conditional expression with both co_awaits: GCC 12 frees its result twice.
        p2p::Result<bench::EchoConnection> c = p2p::MakeError(p2p::Errc::Internal, "not dialled");
        if (quic)
            c = co_await bench::DialQuicEcho(addr, *quic);
        else
            c = co_await bench::DialEcho(addr, identity);
        if (!c) co_return c.error();
        held.push_back(std::move(*c));
    }
    co_return p2p::Result<void>{};
}

int holdRole(const std::string& addr, int warm, int count)
{
    bench::Loop loop;
    auto identity = bench::MakeIdentity("/noise");
    auto target = *p2p::Multiaddr::Parse(addr);
    std::unique_ptr<p2p::quic::QuicTransport> quic;
    if (addr.find("/quic-v1") != std::string::npos) {
        auto made = p2p::quic::QuicTransport::Make(loop.Executor(), *identity->config.certificate, nullptr);
        if (!made) return 1;
        quic = std::move(*made);
    }
    std::vector<bench::EchoConnection> held;
    std::string line;
    if (auto w = bench::RunOn(loop.Executor(), open(target, *identity, quic.get(), warm, held)); !w) {
        std::fprintf(stderr, "hold: %s\n", w.error().Message().c_str());
        return 1;
    }
    say("warm", bench::RssBytes(), static_cast<int>(held.size()));
    std::getline(std::cin, line);
    auto r = bench::RunOn(loop.Executor(), open(target, *identity, quic.get(), count, held));
    if (!r) std::fprintf(stderr, "hold: %s\n", r.error().Message().c_str());
    say("held", bench::RssBytes(), static_cast<int>(held.size()));
    std::getline(std::cin, line);
    std::_Exit(0);
}

int hostRole()
{
    auto host = p2p::Host::Create(loopback());
    if (!host) return 1;
    std::printf("{\"event\":\"ready\",\"addr\":\"%s\",\"rss\":%ld}\n", loopbackAddr(**host).c_str(), bench::RssBytes());
    std::fflush(stdout);
    answerRss();
    std::_Exit(0);
}

int hostsRole(const std::string& addr, int count)
{
    auto info = p2p::PeerInfoFromP2pAddr(*p2p::Multiaddr::Parse(addr));
    std::vector<p2p::HostPtr> hosts;
    for (int i = 0; i < count; ++i) {
        auto h = p2p::Host::Create(loopback());
        if (!h) return 1;
        auto connected = bench::RunOn((*h)->GetExecutor(), (*h)->Connect(*info));
        if (!connected) {
            std::fprintf(stderr, "hosts: %s\n", connected.error().Message().c_str());
            return 1;
        }
        hosts.push_back(*h);
    }
    say("connected", bench::RssBytes(), count);
    std::string line;
    std::getline(std::cin, line);
    std::_Exit(0);
}

// --- the orchestration

struct Sides
{
    double listener = 0;  // bytes per connection
    double dialer = 0;
    bool ok = false;
};

long askRss(bench::Child& child)
{
    child.Send("rss");
    auto r = child.Next(30s);
    return r && r->contains("rss") ? (*r)["rss"].get<long>() : 0;
}

Sides measure(const std::vector<std::string>& listenCmd,
              const std::function<std::vector<std::string>(std::string)>& holdCmd, int count)
{
    bench::Child listener(listenCmd);
    auto ready = listener.Next(60s);
    if (!ready || (*ready)["event"] != "ready") return {};
    bench::Child dialer(holdCmd((*ready)["addr"].get<std::string>()));
    auto warm = dialer.Next(120s);
    if (!warm || (*warm)["event"] != "warm") return {};
    const long listener0 = askRss(listener);
    dialer.Send("go");
    auto held = dialer.Next(600s);
    if (!held || (*held)["event"] != "held") return {};
    const long listener1 = askRss(listener);
    listener.Send("quit");
    dialer.Send("quit");
    Sides s;
    s.listener = static_cast<double>(listener1 - listener0) / count;
    s.dialer = static_cast<double>((*held)["rss"].get<long>() - (*warm)["rss"].get<long>()) / count;
    s.ok = true;
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "listen") return listenRole();
    if (args.size() == 4 && args[0] == "hold")
        return holdRole(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (!args.empty() && args[0] == "host") return hostRole();
    if (args.size() == 3 && args[0] == "hosts") return hostsRole(args[1], std::atoi(args[2].c_str()));
    const int count = !args.empty() ? std::atoi(args[0].c_str()) : 500;
    const std::string n = std::to_string(count), warm = std::to_string(WarmConnections);

    std::printf(
        "Resident memory per idle connection with one idle echo stream (Noise+yamux), %d connections after\n"
        "%d warm-up ones; listener and dialer in two processes. js RSS after a full GC. Over QUIC js listens\n"
        "for both dialers (ours at the transport layer).\n",
        count, WarmConnections);
    const Sides ours = measure(
        bench::SelfCommand({"listen"}),
        [&](std::string addr) {
            return bench::SelfCommand({"hold", addr, warm, n});
        },
        count);
    Sides js;
    if (bench::JsAvailable())
        js = measure(
            bench::JsCommand({"listen", "noise"}),
            [&](std::string addr) {
                return bench::JsCommand({"hold", addr, warm, n});
            },
            count);
    // QUIC: js listens for both dialers.
    Sides oursQuic, jsQuic;
    if (bench::JsAvailable()) {
        oursQuic = measure(
            bench::JsCommand({"listen", "noise", "quic"}),
            [&](std::string addr) {
                return bench::SelfCommand({"hold", addr, warm, n});
            },
            count);
        jsQuic = measure(
            bench::JsCommand({"listen", "noise", "quic"}),
            [&](std::string addr) {
                return bench::JsCommand({"hold", addr, warm, n});
            },
            count);
        if (!oursQuic.ok) std::printf("ours over quic failed\n");
    }
    if (!ours.ok) std::printf("ours failed\n");
    // No physical limit applies: the column holds the budget an idle connection should fit in, and
    // "of limit" is 1 or more when it does.
    bench::PrintHeader("RSS per connection (KiB); limit: the budget of 12 KiB");
    const double budget = 12;
    auto kib = [](double b) { return b / 1024; };
    auto jsCell = [&](double v) -> std::optional<double> {
        if (!js.ok) return std::nullopt;
        return kib(v);
    };
    bench::PrintRow({"listener side", "KiB", kib(ours.listener), jsCell(js.listener), budget, false});
    bench::PrintRow({"dialer side", "KiB", kib(ours.dialer), jsCell(js.dialer), budget, false});
    if (oursQuic.ok) {
        std::optional<double> jsQuicDialer;
        if (jsQuic.ok) jsQuicDialer = kib(jsQuic.dialer);
        bench::PrintRow({"dialer side over quic (js listens)", "KiB", kib(oursQuic.dialer), jsQuicDialer, {}, false});
    }

    // One host with 192 idle connections, each identified both ways.
    bench::Child host(bench::SelfCommand({"host"}));
    auto ready = host.Next(60s);
    if (!ready || (*ready)["event"] != "ready") return 1;
    const long before = (*ready)["rss"].get<long>();
    bench::Child hosts(
        bench::SelfCommand({"hosts", (*ready)["addr"].get<std::string>(), std::to_string(HostConnections)}));
    auto connected = hosts.Next(300s);
    if (!connected || (*connected)["event"] != "connected") {
        std::printf("hosts failed\n");
        return 1;
    }
    // The listener's own identify of the last peers may still be finishing.
    std::this_thread::sleep_for(2s);
    const long after = askRss(host);
    host.Send("quit");
    hosts.Send("quit");
    std::printf(
        "\nOne host with %d idle identified connections: RSS %.1f MiB (%.1f MiB when started; %.1f KiB "
        "per connection)\n",
        HostConnections, static_cast<double>(after) / (1 << 20), static_cast<double>(before) / (1 << 20),
        static_cast<double>(after - before) / HostConnections / 1024);
    return 0;
}
