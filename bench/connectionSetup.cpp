// Connection set-up latency: from the dial to the first echo reply on a new connection's first
// stream, sequentially, on plain loopback and through a relay that adds a 20 ms round trip.
// Ours through the host (what a node does: dial, upgrade, identify, then the stream) and at the
// upgrade layer alone; js-libp2p dialling js-libp2p (two processes); plain TCP as the limit.
// Over WebSocket and QUIC, which we only dial: our host dialling a js listener beside js dialling
// js; over TCP the same, for our figure against the same listener. Over WebTransport the only
// listener is js under Deno, and js's figure is js's WebTransport dialler under Deno too.
//
// Usage: bench_connectionSetup [connections] [connections through the relay]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/connectionPeer.hpp"
#include "bench/connectionRelay.hpp"
#include "bench/connectionSupport.hpp"
#include "p2p/crypto/x25519.hpp"
#include "p2p/host/host.hpp"
#include "p2p/identity/keys.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bench::Row;
using p2p::Task;

constexpr auto OneWayDelay = 10ms;
constexpr double RoundTripMs = 20;

double msSince(p2p::Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(p2p::Clock::now() - t0).count();
}

struct Samples
{
    std::vector<double> ms;
    std::string error;
};

// --- plain TCP: connect, one byte there and back, close.

Task<void> tcpEchoLoop(asio::ip::tcp::acceptor& acceptor)
{
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(p2p::UseTuple);
        if (ec) co_return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        auto serve = [](asio::ip::tcp::socket s) -> Task<void> {
            std::uint8_t b[1];
            while (true) {
                auto [e1, n] = co_await s.async_read_some(asio::buffer(b), p2p::UseTuple);
                if (e1) co_return;
                auto [e2, m] = co_await asio::async_write(s, asio::buffer(b, n), p2p::UseTuple);
                if (e2) co_return;
            }
        };
        bench::Start(serve(std::move(socket)), acceptor.get_executor());
    }
}

Task<Samples> tcpSetup(asio::ip::tcp::endpoint target, int count)
{
    Samples out;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        const auto t0 = p2p::Clock::now();
        asio::ip::tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(target, p2p::UseTuple);
        if (ec) co_return Samples{{}, ec.message()};
        s.set_option(asio::ip::tcp::no_delay(true));
        std::uint8_t b[1] = {42};
        auto [e1, n1] = co_await asio::async_write(s, asio::buffer(b), p2p::UseTuple);
        auto [e2, n2] = co_await asio::async_read(s, asio::buffer(b), p2p::UseTuple);
        if (e1 || e2) co_return Samples{{}, "tcp echo failed"};
        out.ms.push_back(msSince(t0));
    }
    co_return out;
}

// --- the public-key work of a Noise XX handshake that cannot overlap: each end waits for the
// other's message before its next step. With the same calls the handshake makes; the static keys
// and the identity keys exist before the dial.

std::vector<std::uint8_t> staticKeyMessage(const p2p::crypto::X25519Key& key)
{
    constexpr std::string_view prefix = "noise-libp2p-static-key:";
    std::vector<std::uint8_t> msg(prefix.size() + key.size());
    std::memcpy(msg.data(), prefix.data(), prefix.size());
    std::memcpy(msg.data() + prefix.size(), key.data(), key.size());
    return msg;
}

Samples handshakeCrypto(int count)
{
    namespace crypto = p2p::crypto;
    auto initiatorId = p2p::PrivateKey::Generate();
    auto responderId = p2p::PrivateKey::Generate();
    auto initiatorStatic = crypto::X25519Generate();
    auto responderStatic = crypto::X25519Generate();
    if (!initiatorId || !responderId || !initiatorStatic || !responderStatic) return Samples{{}, "key generation"};
    const auto initiatorPub = initiatorId->GetPublic();
    const auto responderPub = responderId->GetPublic();
    Samples out;
    bool ok = true;
    auto check = [&ok](const auto& r) {
        if (!r) ok = false;
        return r ? *r : std::decay_t<decltype(*r)>{};
    };
    for (int i = 0; i < count; ++i) {
        const auto t0 = p2p::Clock::now();
        // Initiator, message 1: e.
        const auto ie = check(crypto::X25519Generate());
        // Responder, message 2: e, ee, s, es, and its signed payload.
        const auto re = check(crypto::X25519Generate());
        (void)check(crypto::X25519(re, ie.publicKey));
        (void)check(crypto::X25519(*responderStatic, ie.publicKey));
        const auto rsig = check(responderId->Sign(staticKeyMessage(responderStatic->publicKey)));
        // Initiator reads message 2 (ee, es, the responder's signature) and writes message 3 (s, se,
        // its signed payload).
        (void)check(crypto::X25519(ie, re.publicKey));
        (void)check(crypto::X25519(ie, responderStatic->publicKey));
        ok = ok && check(responderPub.Verify(staticKeyMessage(responderStatic->publicKey), rsig));
        (void)check(crypto::X25519(*initiatorStatic, re.publicKey));
        const auto isig = check(initiatorId->Sign(staticKeyMessage(initiatorStatic->publicKey)));
        // Responder reads message 3: se and the initiator's signature.
        (void)check(crypto::X25519(re, initiatorStatic->publicKey));
        ok = ok && check(initiatorPub.Verify(staticKeyMessage(initiatorStatic->publicKey), isig));
        out.ms.push_back(msSince(t0));
    }
    if (!ok) return Samples{{}, "handshake crypto failed"};
    return out;
}

// The limit for a Noise connection: a plain TCP connect and echo plus the handshake's sequential
// public-key work, sample by sample (both sorted, so each percentile is the sum of theirs).
Samples noiseLimit(const Samples& tcp, const Samples& crypto)
{
    if (!tcp.error.empty() || !crypto.error.empty() || tcp.ms.empty() || crypto.ms.empty())
        return Samples{{}, tcp.error.empty() ? crypto.error : tcp.error};
    auto a = tcp.ms, b = crypto.ms;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    Samples out;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) out.ms.push_back(a[i * a.size() / n] + b[i * b.size() / n]);
    return out;
}

// --- ours at the upgrade layer.

Task<Samples> upgradeSetup(p2p::Multiaddr addr, const bench::Identity& identity, int count)
{
    Samples out;
    for (int i = 0; i < count; ++i) {
        const auto t0 = p2p::Clock::now();
        auto c = co_await bench::DialEcho(addr, identity);
        if (!c) co_return Samples{{}, c.error().Message()};
        out.ms.push_back(msSince(t0));
        c->session->Close();
        (void)co_await c->session->Wait(1s);
    }
    co_return out;
}

// --- ours through the host: a fresh dialling host per connection, as for a peer met for the
// first time; Connect returns once identify has run, and the stream then goes out lazily
// because identify told us the peer serves the protocol.

Task<p2p::Result<double>> hostEcho(p2p::Host& host, p2p::PeerInfo target)
{
    const auto t0 = p2p::Clock::now();
    auto connected = co_await host.Connect(target);
    if (!connected) co_return connected.error();
    const std::vector<std::string> protocols = {std::string(bench::EchoProtocol)};
    auto s = co_await host.NewStream(target.ID, protocols);
    if (!s) co_return s.error();
    std::uint8_t b[1] = {42};
    auto written = co_await (*s)->Write(b);
    if (!written) co_return written.error();
    auto read = co_await p2p::ReadFull(**s, b);
    if (!read) co_return read.error();
    co_return msSince(t0);
}

p2p::HostOptions loopbackOptions()
{
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    options.security = {"/noise"};
    return options;
}

Samples hostSetup(const p2p::PeerInfo& target, int count)
{
    Samples out;
    for (int i = 0; i < count; ++i) {
        auto h = p2p::Host::Create(loopbackOptions());
        if (!h) return Samples{{}, h.error().Message()};
        auto ms = bench::RunOn((*h)->GetExecutor(), hostEcho(**h, target));
        if (!ms) return Samples{{}, ms.error().Message()};
        out.ms.push_back(*ms);
        // Closed after its figure, not kept to the end: a few hundred idle hosts, each with its
        // thread, timers and open connection, slowed the later set-ups on a small machine.
        (void)(*h)->Close();
    }
    return out;
}

// --- js dialling js.

Samples jsSetup(const std::string& addr, int count)
{
    bench::Child dialer(bench::JsCommand({"setup", addr, std::to_string(count)}));
    auto result = dialer.Next(600s);
    if (!result || (*result)["event"] != "setup") return Samples{{}, result ? result->dump() : "no result"};
    return Samples{(*result)["ms"].get<std::vector<double>>(), {}};
}

// js's WebTransport dialler, which only Deno can run (wt-dialer.mjs).
Samples jsWtSetup(const std::string& addr, int count)
{
    bench::Child dialer(bench::DenoCommand("wt-dialer.mjs", {}));
    auto ready = dialer.Next(60s);
    if (!ready || (*ready)["event"] != "ready") return Samples{{}, ready ? ready->dump() : "wt-dialer did not start"};
    dialer.Send("setup " + addr + " " + std::to_string(count));
    auto result = dialer.Next(600s);
    dialer.Send("quit");
    if (!result || (*result)["event"] != "setup") return Samples{{}, result ? result->dump() : "no result"};
    return Samples{(*result)["ms"].get<std::vector<double>>(), {}};
}

std::string withPort(const std::string& fullAddr, unsigned short port, const std::string& peer)
{
    (void)fullAddr;
    return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peer;
}

// The port after `/tcp/` (or `/udp/`) in a multiaddress's text.
unsigned short portOf(const std::string& addr, const std::string& transport = "/tcp/")
{
    const auto at = addr.find(transport);
    return static_cast<unsigned short>(std::stoi(addr.substr(at + transport.size())));
}

// Our host dialling `addr` (with its /p2p/ part) `count` times.
Samples hostSetup(const std::string& addr, int count)
{
    auto parsed = p2p::Multiaddr::Parse(addr);
    auto target = parsed ? p2p::PeerInfoFromP2pAddr(*parsed) : p2p::Result<p2p::PeerInfo>(parsed.error());
    if (!target) return Samples{{}, target.error().Message()};
    return hostSetup(*target, count);
}

void report(const std::string& what, const Samples& ours, const Samples& js, const Samples& limit, bool rounds)
{
    if (!ours.error.empty()) std::printf("%s: ours failed: %s\n", what.c_str(), ours.error.c_str());
    if (!js.error.empty()) std::printf("%s: js failed: %s\n", what.c_str(), js.error.c_str());
    auto opt = [](const Samples& s, double p) -> std::optional<double> {
        if (s.ms.empty()) return std::nullopt;
        return bench::Percentile(s.ms, p);
    };
    const double scale = rounds ? RoundTripMs : 1;
    const std::string unit = rounds ? "RTT" : "ms";
    for (double p : {0.5, 0.9}) {
        Row row{what + (p == 0.5 ? " median" : " p90"), unit, bench::Percentile(ours.ms, p) / scale, {}, {}, false};
        if (auto j = opt(js, p)) row.js = *j / scale;
        if (auto l = opt(limit, p)) row.limit = *l / scale;
        bench::PrintRow(row);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int relayed = argc > 2 ? std::atoi(argv[2]) : 40;
    const bool js = bench::JsAvailable();

    // Listeners: our host, our upgrade-layer peer, a plain TCP echo, and (in its own process) js.
    auto listener = p2p::Host::Create(loopbackOptions());
    if (!listener) {
        std::fprintf(stderr, "host: %s\n", listener.error().Message().c_str());
        return 1;
    }
    p2p::HostPtr host = *listener;
    host->SetStreamHandler(std::string(bench::EchoProtocol),
                           [](p2p::StreamPtr s) { return bench::Echo(std::move(s)); });
    p2p::Multiaddr hostAddr;
    for (const auto& a : host->Addrs())
        if (a.String().starts_with("/ip4/127.0.0.1/tcp/")) hostAddr = a;

    bench::Loop serverLoop, clientLoop;
    auto serverId = bench::MakeIdentity("/noise");
    auto clientId = bench::MakeIdentity("/noise");
    auto upListener = p2p::tcp::Listener::Listen(serverLoop.Executor(), *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    if (!upListener) return 1;
    bench::Start(bench::AcceptLoop(**upListener, *serverId), serverLoop.Executor());
    const auto upAddr = (*upListener)->Addr();

    asio::ip::tcp::acceptor tcpAcceptor(serverLoop.Executor(), {asio::ip::make_address("127.0.0.1"), 0});
    bench::Start(tcpEchoLoop(tcpAcceptor), serverLoop.Executor());
    const auto tcpTarget = tcpAcceptor.local_endpoint();

    std::unique_ptr<bench::Child> jsListener, jsWsListener, jsQuicListener;
    std::string jsAddr, jsWsAddr, jsQuicAddr;
    auto startJs = [](std::unique_ptr<bench::Child>& child, std::string& addr, const std::string& transport) {
        child = std::make_unique<bench::Child>(bench::JsCommand({"listen", "noise", transport}));
        auto ready = child->Next(60s);
        if (ready && (*ready)["event"] == "ready") addr = (*ready)["addr"];
    };
    if (js) {
        startJs(jsListener, jsAddr, "tcp");
        startJs(jsWsListener, jsWsAddr, "ws");
        startJs(jsQuicListener, jsQuicAddr, "quic");
    }
    // It prints an event line or more per connection all along: a thread reads them so that the
    // pipe never fills and stalls it.
    std::unique_ptr<bench::Child> jsWtListener;
    std::string jsWtAddr;
    if (bench::DenoAvailable()) {
        jsWtListener = std::make_unique<bench::Child>(bench::DenoCommand("wt-listener.mjs", {}));
        auto ready = jsWtListener->Next(60s);
        if (ready && (*ready)["event"] == "ready" && !(*ready)["addrs"].empty()) {
            jsWtAddr = (*ready)["addrs"][0];
            std::thread([child = jsWtListener.get()] {
                while (child->Next(std::chrono::hours(1))) {}
            }).detach();
        }
    }

    std::printf(
        "Connection set-up: dial -> secured (Noise) and muxed (yamux) -> first echo reply on a new stream.\n"
        "%d sequential connections on loopback, %d through a relay adding %.0f ms round trip.\n"
        "Ours: two hosts (one network thread each) or the upgrade layer on two threads; js: two node\n"
        "processes. Limit: plain TCP connect + 1-byte echo; for ours over TCP on loopback, plus the\n"
        "handshake's sequential public-key work (2 X25519 keys, 6 X25519, 2 Ed25519 signs and verifies).\n"
        "QUIC: TLS inside, its own streams.\n"
        "WebTransport: over QUIC and HTTP/3, Noise inside the session; js under Deno on both sides.\n",
        count, relayed, RoundTripMs);

    const p2p::PeerInfo hostTarget{host->ID(), {hostAddr}};
    const auto tcpDirect = bench::RunOn(clientLoop.Executor(), tcpSetup(tcpTarget, count));
    const auto jsDirect = jsAddr.empty() ? Samples{{}, "js unavailable"} : jsSetup(jsAddr, count);
    const auto upDirect = bench::RunOn(clientLoop.Executor(), upgradeSetup(upAddr, *clientId, count));
    const auto hostDirect = hostSetup(hostTarget, count);
    const auto noiseDirect = noiseLimit(tcpDirect, handshakeCrypto(count));
    if (!noiseDirect.error.empty()) std::printf("limit failed: %s\n", noiseDirect.error.c_str());

    bench::PrintHeader("Loopback (ms)");
    report("host: connect+identify+echo", hostDirect, jsDirect, noiseDirect, false);
    report("upgrade layer: connect+echo", upDirect, jsDirect, noiseDirect, false);
    // Against a js listener: ours dialling js beside js dialling js (WebSocket and QUIC we only
    // dial, so js listens for both).
    if (!jsAddr.empty()) report("host over tcp (js listens)", hostSetup(jsAddr, count), jsDirect, tcpDirect, false);
    if (!jsWsAddr.empty())
        report("host over ws (js listens)", hostSetup(jsWsAddr, count), jsSetup(jsWsAddr, count), tcpDirect, false);
    if (!jsQuicAddr.empty())
        report("host over quic (js listens)", hostSetup(jsQuicAddr, count), jsSetup(jsQuicAddr, count), tcpDirect,
               false);
    if (!jsWtAddr.empty())
        report("host over webtransport (js listens)", hostSetup(jsWtAddr, count), jsWtSetup(jsWtAddr, count), tcpDirect,
               false);

    // Through the relay: round trips = time / 20 ms.
    bench::DelayRelay hostRelay(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(hostAddr.String())),
                                OneWayDelay);
    bench::DelayRelay upRelay(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(upAddr.String())),
                              OneWayDelay);
    bench::DelayRelay tcpRelay(tcpTarget, OneWayDelay);
    const auto relayAddr = [](unsigned short port) {
        return *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    };
    const auto tcpRelayed =
        bench::RunOn(clientLoop.Executor(),
                     tcpSetup(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcpRelay.Port()), relayed));
    Samples jsRelayed{{}, "js unavailable"}, hostToJsRelayed{{}, "js unavailable"};
    std::unique_ptr<bench::DelayRelay> jsRelay;
    if (!jsAddr.empty()) {
        jsRelay = std::make_unique<bench::DelayRelay>(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(jsAddr)), OneWayDelay);
        const auto viaRelay = withPort(jsAddr, jsRelay->Port(), jsAddr.substr(jsAddr.find("/p2p/") + 5));
        jsRelayed = jsSetup(viaRelay, relayed);
        hostToJsRelayed = hostSetup(viaRelay, relayed);
    }
    // QUIC through a datagram relay with the same delay.
    Samples jsQuicRelayed{{}, "js unavailable"}, hostQuicRelayed{{}, "js unavailable"};
    std::unique_ptr<bench::UdpDelayRelay> jsQuicRelay;
    if (!jsQuicAddr.empty()) {
        jsQuicRelay = std::make_unique<bench::UdpDelayRelay>(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(jsQuicAddr, "/udp/")), OneWayDelay);
        const auto viaRelay = "/ip4/127.0.0.1/udp/" + std::to_string(jsQuicRelay->Port()) + "/quic-v1" +
                              jsQuicAddr.substr(jsQuicAddr.find("/p2p/"));
        jsQuicRelayed = jsSetup(viaRelay, relayed);
        hostQuicRelayed = hostSetup(viaRelay, relayed);
    }
    Samples jsWtRelayed{{}, "deno unavailable"}, hostWtRelayed{{}, "deno unavailable"};
    std::unique_ptr<bench::UdpDelayRelay> jsWtRelay;
    if (!jsWtAddr.empty()) {
        jsWtRelay = std::make_unique<bench::UdpDelayRelay>(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(jsWtAddr, "/udp/")), OneWayDelay);
        const auto viaRelay =
            "/ip4/127.0.0.1/udp/" + std::to_string(jsWtRelay->Port()) + jsWtAddr.substr(jsWtAddr.find("/quic-v1"));
        jsWtRelayed = jsWtSetup(viaRelay, relayed);
        hostWtRelayed = hostSetup(viaRelay, relayed);
    }
    const auto upRelayed =
        bench::RunOn(clientLoop.Executor(), upgradeSetup(relayAddr(upRelay.Port()), *clientId, relayed));
    const auto hostRelayed = hostSetup(p2p::PeerInfo{host->ID(), {relayAddr(hostRelay.Port())}}, relayed);

    bench::PrintHeader("Through the 20 ms relay (round trips = time / 20 ms)");
    report("host: connect+identify+echo", hostRelayed, jsRelayed, tcpRelayed, true);
    report("upgrade layer: connect+echo", upRelayed, jsRelayed, tcpRelayed, true);
    if (!jsAddr.empty()) report("host over tcp (js listens)", hostToJsRelayed, jsRelayed, tcpRelayed, true);
    if (!jsQuicAddr.empty()) report("host over quic (js listens)", hostQuicRelayed, jsQuicRelayed, tcpRelayed, true);
    if (!jsWtAddr.empty()) report("host over webtransport (js listens)", hostWtRelayed, jsWtRelayed, tcpRelayed, true);

    for (auto* child : {jsListener.get(), jsWsListener.get(), jsQuicListener.get(), jsWtListener.get()})
        if (child) child->Send("quit");
    (void)host->Close();
    // The listeners and relays live on their loops' threads; they end with the process.
    std::fflush(stdout);
    std::_Exit(0);
}
