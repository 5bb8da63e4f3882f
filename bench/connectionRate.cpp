// Full handshakes per second on one core: clients connect, secure, start the muxer, close and
// connect again, while the listener in the same thread upgrades each one. Ours: one io_context
// on this thread, pinned to one CPU; js-libp2p: listener and clients in one node process pinned
// to the same CPU. The limit is the public-key work of one Noise XX handshake, both sides, done
// back to back with the same OpenSSL calls (4 X25519 key pairs, 6 X25519, 2 Ed25519 signatures
// and 2 verifications).
//
// Usage: bench_connectionRate [seconds] [clients]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/connectionPeer.hpp"
#include "bench/connectionSupport.hpp"
#include "p2p/crypto/ed25519.hpp"
#include "p2p/crypto/x25519.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::Task;

constexpr int Cpu = 0;

struct Counter
{
    long handshakes = 0;
    bool running = true;
    std::string error;
};

Task<void> client(p2p::Multiaddr addr, const bench::Identity& identity, Counter& counter)
{
    auto executor = co_await boost::asio::this_coro::executor;
    while (counter.running) {
        auto conn = co_await p2p::tcp::Dial(addr);
        // Failures after the end are the listener closing under dials in flight.
        if (!conn) {
            if (counter.running) counter.error = conn.error().Message();
            co_return;
        }
        auto up = co_await p2p::upgrade::Outbound(*conn, identity.config, std::nullopt, executor);
        if (!up) {
            if (counter.running) counter.error = up.error().Message();
            co_return;
        }
        ++counter.handshakes;
        up->session->Close();
        (void)co_await up->session->Wait(1s);
    }
}

// Handshakes per second of ours with `security`, on this thread.
double ours(const std::string& security, double seconds, int clients, std::string& error)
{
    boost::asio::io_context ctx;
    auto serverId = bench::MakeIdentity(security);
    auto clientId = bench::MakeIdentity(security);
    auto listener = p2p::tcp::Listener::Listen(ctx.get_executor(), *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) {
        error = listener.error().Message();
        return 0;
    }
    bench::Start(bench::AcceptLoop(**listener, *serverId), ctx.get_executor());
    Counter counter;
    for (int i = 0; i < clients; ++i) bench::Start(client((*listener)->Addr(), *clientId, counter), ctx.get_executor());
    boost::asio::steady_timer timer(
        ctx, std::chrono::duration_cast<p2p::Clock::duration>(std::chrono::duration<double>(seconds)));
    const auto t0 = p2p::Clock::now();
    long atEnd = 0;
    double elapsed = 0;
    timer.async_wait([&](boost::system::error_code) {
        atEnd = counter.handshakes;
        elapsed = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
        counter.running = false;
        (*listener)->Close();
    });
    // Runs until the clients have finished their last round and the sessions have ended.
    ctx.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)) + 3s);
    error = counter.error;
    return elapsed > 0 ? static_cast<double>(atEnd) / elapsed : 0;
}

std::optional<double> js(const std::string& security, double seconds, int clients)
{
    std::vector<std::string> argv = {"taskset", "-c", std::to_string(Cpu)};
    auto cmd = bench::JsCommand({"rate", std::to_string(seconds), std::to_string(clients), security});
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    bench::Child child(argv);
    auto result = child.Next(std::chrono::seconds(static_cast<int>(seconds) + 120));
    if (!result || (*result)["event"] != "rate") {
        std::printf("js %s failed: %s\n", security.c_str(), result ? result->dump().c_str() : "no result");
        return std::nullopt;
    }
    return (*result)["handshakes"].get<double>() / (*result)["seconds"].get<double>();
}

// The public-key operations of one Noise XX handshake, both ends, per second.
double cryptoLimit(double seconds)
{
    namespace crypto = p2p::crypto;
    auto identityA = crypto::Ed25519PrivateKey::Generate();
    auto identityB = crypto::Ed25519PrivateKey::Generate();
    const std::uint8_t message[48] = {};
    const auto t0 = p2p::Clock::now();
    long n = 0;
    while (std::chrono::duration<double>(p2p::Clock::now() - t0).count() < seconds) {
        auto sa = crypto::X25519Generate(), ea = crypto::X25519Generate();
        auto sb = crypto::X25519Generate(), eb = crypto::X25519Generate();
        (void)crypto::X25519(*ea, eb->publicKey);
        (void)crypto::X25519(*ea, sb->publicKey);
        (void)crypto::X25519(*sa, eb->publicKey);
        (void)crypto::X25519(*eb, ea->publicKey);
        (void)crypto::X25519(*eb, sa->publicKey);
        (void)crypto::X25519(*sb, ea->publicKey);
        auto sigA = identityA->Sign(message);
        auto sigB = identityB->Sign(message);
        (void)crypto::Ed25519Verify(identityA->PublicKey(), message, *sigA);
        (void)crypto::Ed25519Verify(identityB->PublicKey(), message, *sigB);
        ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(p2p::Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    const bool haveJs = bench::JsAvailable();
    bench::PinToCpu(Cpu);

    std::printf(
        "Full handshakes per second on one CPU (TCP connect, multistream-select, security handshake,\n"
        "yamux, close), %d clients in a loop for %.0f s. Ours: one thread at the upgrade layer; js: one\n"
        "node process, no identify. Limit: the handshake's public-key operations alone.\n",
        clients, seconds);
    bench::PrintHeader("Handshakes per second");
    const double limit = cryptoLimit(2);
    for (const std::string security : {"noise", "tls"}) {
        std::string error;
        const double mine = ours(security == "noise" ? "/noise" : "/tls/1.0.0", seconds, clients, error);
        if (!error.empty()) std::printf("ours %s: %s\n", security.c_str(), error.c_str());
        bench::Row row{security + "+yamux handshakes", "/s", mine, {}, {}, true};
        if (haveJs) row.js = js(security, seconds, clients);
        if (security == "noise") row.limit = limit;
        bench::PrintRow(row);
    }
    return 0;
}
