// One stream's bulk throughput: the dialer sends N bytes on one stream, the listener counts them
// and answers with the count once the dialer half-closed. Ours: two hosts in this process (one
// network thread each, so each end has a core), over Noise+yamux and TLS+yamux; js-libp2p: two
// node processes over Noise+yamux. Limits: one plain loopback TCP stream between two processes
// (same byte count), and OpenSSL's single-core AEAD speed on 16 KiB records (ChaCha20-Poly1305
// for Noise, AES-256-GCM, the TLS 1.3 default suite, for TLS).
//
// Usage: bench_connectionThroughput [MiB]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/connectionPeer.hpp"
#include "bench/connectionSupport.hpp"
#include "p2p/host/host.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::Task;

constexpr std::size_t WriteSize = 64 * 1024;  // per write, as the js sender does
constexpr std::size_t RecordSize = 16 * 1024;

double mibPerSecond(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

// Plain TCP between this process and a forked child that sends. Runs before any thread exists.
double plainTcp(std::uint64_t bytes)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0) return 0;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const pid_t pid = fork();
    if (pid == 0) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
        std::vector<char> buf(WriteSize, 7);
        for (std::uint64_t sent = 0; sent < bytes;) {
            const ssize_t n = write(s, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent));
            if (n <= 0) _exit(1);
            sent += static_cast<std::uint64_t>(n);
        }
        shutdown(s, SHUT_WR);
        char b;
        (void)!read(s, &b, 1);
        _exit(0);
    }
    const int s = accept(listener, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    const auto t0 = p2p::Clock::now();
    while (true) {
        const ssize_t n = read(s, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
    (void)!write(s, "x", 1);
    close(s);
    close(listener);
    waitpid(pid, nullptr, 0);
    return got == bytes ? mibPerSecond(bytes, seconds) : 0;
}

// Sealing `bytes` in 16 KiB records with one cipher on this thread.
double aead(const EVP_CIPHER* cipher, std::uint64_t bytes)
{
    std::vector<unsigned char> in(RecordSize, 7), out(RecordSize + 16);
    unsigned char key[32] = {1}, nonce[12] = {}, tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    const auto t0 = p2p::Clock::now();
    for (std::uint64_t done = 0, counter = 0; done < bytes; done += RecordSize, ++counter) {
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    const double seconds = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
    EVP_CIPHER_CTX_free(ctx);
    return mibPerSecond(bytes, seconds);
}

p2p::HostOptions options(const std::string& security)
{
    p2p::HostOptions o;
    o.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    o.security = {security};
    return o;
}

Task<p2p::Result<double>> send(p2p::Host& host, p2p::PeerInfo target, std::uint64_t bytes)
{
    auto connected = co_await host.Connect(target);
    if (!connected) co_return connected.error();
    const std::vector<std::string> protocols = {std::string(bench::SinkProtocol)};
    const auto t0 = p2p::Clock::now();
    auto s = co_await host.NewStream(target.ID, protocols);
    if (!s) co_return s.error();
    std::vector<std::uint8_t> buf(WriteSize, 7);
    for (std::uint64_t sent = 0; sent < bytes; sent += buf.size()) {
        auto w = co_await (*s)->Write(std::span(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent)));
        if (!w) co_return w.error();
    }
    auto closed = co_await (*s)->CloseWrite();
    if (!closed) co_return closed.error();
    std::uint8_t reply[8];
    auto r = co_await p2p::ReadFull(**s, reply);
    if (!r) co_return r.error();
    const double seconds = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
    std::uint64_t got = 0;
    for (std::uint8_t b : reply) got = got << 8 | b;
    if (got != bytes) co_return p2p::MakeError(p2p::Errc::Internal, "sink counted " + std::to_string(got));
    co_return mibPerSecond(bytes, seconds);
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Also prints the CPU time both ends used per GiB: near 2 s per second of transfer means both
// threads were busy, far below means the transfer waited on something else.
double ours(const std::string& security, std::uint64_t bytes)
{
    auto listener = p2p::Host::Create(options(security));
    auto dialer = p2p::Host::Create(options(security));
    if (!listener || !dialer) return 0;
    (*listener)->SetStreamHandler(std::string(bench::SinkProtocol), [](p2p::StreamPtr s) { return bench::Sink(std::move(s)); });
    p2p::PeerInfo target{(*listener)->ID(), {}};
    for (const auto& a : (*listener)->Addrs())
        if (a.String().starts_with("/ip4/127.0.0.1/tcp/")) target.Addrs.push_back(a);
    const double cpu0 = cpuSeconds();
    const auto t0 = p2p::Clock::now();
    auto r = bench::RunOn((*dialer)->GetExecutor(), send(**dialer, target, bytes));
    if (!r) std::printf("ours %s: %s\n", security.c_str(), r.error().Message().c_str());
    const double wall = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
    std::printf("ours %s: %.2f s wall, %.2f s CPU (both ends, connect included)\n", security.c_str(), wall,
                cpuSeconds() - cpu0);
    (void)(*dialer)->Close();
    (void)(*listener)->Close();
    return r ? *r : 0;
}

std::optional<double> js(std::uint64_t bytes)
{
    bench::Child listener(bench::JsCommand({"listen", "noise"}));
    auto ready = listener.Next(60s);
    if (!ready || (*ready)["event"] != "ready") return std::nullopt;
    bench::Child sender(bench::JsCommand({"throughput", (*ready)["addr"].get<std::string>(), std::to_string(bytes)}));
    auto result = sender.Next(600s);
    listener.Send("quit");
    if (!result || (*result)["event"] != "throughput") {
        std::printf("js failed: %s\n", result ? result->dump().c_str() : "no result");
        return std::nullopt;
    }
    return mibPerSecond((*result)["bytes"].get<std::uint64_t>(), (*result)["seconds"].get<double>());
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    const double tcp = plainTcp(bytes);
    const double chacha = aead(EVP_chacha20_poly1305(), bytes);
    const double aes = aead(EVP_aes_256_gcm(), bytes);
    const bool haveJs = bench::JsAvailable();

    std::printf("One stream's throughput, %llu MiB in %zu KiB writes. Ours: two hosts in one process (a network\n"
                "thread each); js: two node processes. Plain TCP: two processes.\n",
                static_cast<unsigned long long>(bytes >> 20), WriteSize / 1024);
    bench::PrintHeader("Throughput (MiB/s); limit: plain TCP");
    const double noise = ours("/noise", bytes);
    const double tls = ours("/tls/1.0.0", bytes);
    std::optional<double> jsNoise;
    if (haveJs) jsNoise = js(bytes);
    bench::PrintRow({"Noise+yamux", "MiB/s", noise, jsNoise, tcp, true});
    bench::PrintRow({"TLS+yamux (js: Noise+yamux)", "MiB/s", tls, jsNoise, tcp, true});
    bench::PrintHeader("Throughput (MiB/s); limit: one core's AEAD on 16 KiB records");
    bench::PrintRow({"Noise+yamux vs ChaCha20-Poly1305", "MiB/s", noise, jsNoise, chacha, true});
    bench::PrintRow({"TLS+yamux vs AES-256-GCM", "MiB/s", tls, {}, aes, true});
    return 0;
}
