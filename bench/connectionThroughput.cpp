// One stream's bulk throughput: the dialer sends N bytes on one stream, the listener counts them
// and answers with the count once the dialer half-closed. Ours: two hosts in this process (one
// network thread each, so each end has a core), over Noise+yamux and TLS+yamux; js-libp2p: two
// node processes over Noise+yamux. Limits: one plain loopback TCP stream between two processes
// (same byte count), and OpenSSL's single-core AEAD speed on 16 KiB records (ChaCha20-Poly1305
// for Noise, AES-256-GCM, the TLS 1.3 default suite, for TLS).
// The machine is shared, so wall-clock rates include waiting for a CPU. A second table divides
// the bytes by the CPU time of the busier end instead (each end's thread or process measured on
// its own), which is what each figure would be with a core per end; the AEAD limit is always
// measured in CPU time.
//
// Over WebSocket and QUIC (we dial them, js listens): our host sending to a js listener beside js
// sending to js on the same transport; and over TCP the same, for a figure against the same listener.
//
// Usage: bench_connectionThroughput [MiB]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system CPU time of another process so far, from /proc (fields 14 and 15 of stat).
double processCpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it start after its closing parenthesis.
    const auto name = text.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream rest(text.substr(name + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Rates
{
    double wall = 0;  // MiB/s
    double cpu = 0;   // MiB per CPU-second of the busier end
};

// Plain TCP between this process and a forked child that sends. Runs before any thread exists.
Rates plainTcp(std::uint64_t bytes)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0) return {};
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
    const double cpu0 = threadCpuSeconds();
    while (true) {
        const ssize_t n = read(s, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    const double wall = std::chrono::duration<double>(p2p::Clock::now() - t0).count();
    const double receiver = threadCpuSeconds() - cpu0;
    (void)!write(s, "x", 1);
    close(s);
    close(listener);
    int status = 0;
    rusage child{};
    wait4(pid, &status, 0, &child);
    const double sender = seconds(child.ru_utime) + seconds(child.ru_stime);
    if (got != bytes) return {};
    return {mibPerSecond(bytes, wall), mibPerSecond(bytes, std::max(sender, receiver))};
}

// Sealing `bytes` in 16 KiB records with one cipher on this thread.
double aead(const EVP_CIPHER* cipher, std::uint64_t bytes)
{
    std::vector<unsigned char> in(RecordSize, 7), out(RecordSize + 16);
    unsigned char key[32] = {1}, nonce[12] = {}, tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    const double t0 = threadCpuSeconds();
    for (std::uint64_t done = 0, counter = 0; done < bytes; done += RecordSize, ++counter) {
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    const double cpu = threadCpuSeconds() - t0;
    EVP_CIPHER_CTX_free(ctx);
    return mibPerSecond(bytes, cpu);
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

Task<double> threadCpu() { co_return threadCpuSeconds(); }

// Both hosts' network threads are measured on their own: the sender's and the receiver's CPU.
Rates ours(const std::string& security, std::uint64_t bytes)
{
    auto listener = p2p::Host::Create(options(security));
    auto dialer = p2p::Host::Create(options(security));
    if (!listener || !dialer) return {};
    (*listener)->SetStreamHandler(std::string(bench::SinkProtocol),
                                  [](p2p::StreamPtr s) { return bench::Sink(std::move(s)); });
    p2p::PeerInfo target{(*listener)->ID(), {}};
    for (const auto& a : (*listener)->Addrs())
        if (a.String().starts_with("/ip4/127.0.0.1/tcp/")) target.Addrs.push_back(a);
    const double send0 = bench::RunOn((*dialer)->GetExecutor(), threadCpu());
    const double recv0 = bench::RunOn((*listener)->GetExecutor(), threadCpu());
    auto r = bench::RunOn((*dialer)->GetExecutor(), send(**dialer, target, bytes));
    const double sender = bench::RunOn((*dialer)->GetExecutor(), threadCpu()) - send0;
    const double receiver = bench::RunOn((*listener)->GetExecutor(), threadCpu()) - recv0;
    if (!r) std::printf("ours %s: %s\n", security.c_str(), r.error().Message().c_str());
    (void)(*dialer)->Close();
    (void)(*listener)->Close();
    if (!r) return {};
    std::printf("ours %s: sender %.2f s CPU, receiver %.2f s CPU, %.2f s wall\n", security.c_str(), sender, receiver,
                static_cast<double>(bytes) / (1 << 20) / *r);
    return {*r, mibPerSecond(bytes, std::max(sender, receiver))};
}

// `transport` "tcp", "ws" or "quic": what the js listener listens on.
std::optional<double> js(std::uint64_t bytes, const std::string& transport = "tcp")
{
    bench::Child listener(bench::JsCommand({"listen", "noise", transport}));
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

// Our host sending to a js listener on `transport` (we have no WebSocket or QUIC listener of our own).
std::optional<double> oursToJs(std::uint64_t bytes, const std::string& transport)
{
    bench::Child listener(bench::JsCommand({"listen", "noise", transport}));
    auto ready = listener.Next(60s);
    if (!ready || (*ready)["event"] != "ready") return std::nullopt;
    auto addr = p2p::Multiaddr::Parse((*ready)["addr"].get<std::string>());
    auto target = addr ? p2p::PeerInfoFromP2pAddr(*addr) : p2p::Result<p2p::PeerInfo>(addr.error());
    auto dialer = p2p::Host::Create(options("/noise"));
    if (!target || !dialer) return std::nullopt;
    const double send0 = bench::RunOn((*dialer)->GetExecutor(), threadCpu());
    const double recv0 = processCpuSeconds(listener.Pid());
    auto r = bench::RunOn((*dialer)->GetExecutor(), send(**dialer, *target, bytes));
    const double sender = bench::RunOn((*dialer)->GetExecutor(), threadCpu()) - send0;
    const double receiver = processCpuSeconds(listener.Pid()) - recv0;
    (void)(*dialer)->Close();
    listener.Send("quit");
    if (!r) {
        std::printf("ours to js over %s: %s\n", transport.c_str(), r.error().Message().c_str());
        return std::nullopt;
    }
    // Which end was busy: the js listener's whole process (all its threads) against our sender.
    std::printf("ours to js over %s: sender %.2f s CPU, js receiver %.2f s CPU, %.2f s wall\n", transport.c_str(),
                sender, receiver, static_cast<double>(bytes) / (1 << 20) / *r);
    return *r;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    const Rates tcp = plainTcp(bytes);
    const double chacha = aead(EVP_chacha20_poly1305(), bytes);
    const double aes = aead(EVP_aes_256_gcm(), bytes);
    const bool haveJs = bench::JsAvailable();

    std::printf(
        "One stream's throughput, %llu MiB in %zu KiB writes. Ours: two hosts in one process (a network\n"
        "thread each); js: two node processes. Plain TCP: two processes.\n",
        static_cast<unsigned long long>(bytes >> 20), WriteSize / 1024);
    const Rates noise = ours("/noise", bytes);
    const Rates tls = ours("/tls/1.0.0", bytes);
    std::optional<double> jsNoise, jsWs, oursWs, oursTcpToJs, jsQuic, oursQuic;
    if (haveJs) {
        jsNoise = js(bytes);
        jsWs = js(bytes, "ws");
        oursWs = oursToJs(bytes, "ws");
        oursTcpToJs = oursToJs(bytes, "tcp");
        jsQuic = js(bytes, "quic");
        oursQuic = oursToJs(bytes, "quic");
    }
    bench::PrintHeader("Wall-clock throughput; limit: plain TCP");
    bench::PrintRow({"Noise+yamux", "MiB/s", noise.wall, jsNoise, tcp.wall, true});
    bench::PrintRow({"TLS+yamux (js: Noise+yamux)", "MiB/s", tls.wall, jsNoise, tcp.wall, true});
    // Over WebSocket the listener is js in both: ours sending to js beside js sending to js.
    if (oursWs) bench::PrintRow({"Noise+yamux over ws, to a js listener", "MiB/s", *oursWs, jsWs, tcp.wall, true});
    if (oursTcpToJs) bench::PrintRow({"Noise+yamux, to a js listener", "MiB/s", *oursTcpToJs, jsNoise, tcp.wall, true});
    if (oursQuic) bench::PrintRow({"QUIC, to a js listener", "MiB/s", *oursQuic, jsQuic, tcp.wall, true});
    bench::PrintHeader("MiB per CPU-second of the busier end; limits: plain TCP, one core's AEAD");
    bench::PrintRow({"Noise+yamux vs plain TCP", "MiB/s", noise.cpu, {}, tcp.cpu, true});
    bench::PrintRow({"TLS+yamux vs plain TCP", "MiB/s", tls.cpu, {}, tcp.cpu, true});
    bench::PrintRow({"Noise+yamux vs ChaCha20-Poly1305", "MiB/s", noise.cpu, {}, chacha, true});
    bench::PrintRow({"TLS+yamux vs AES-256-GCM", "MiB/s", tls.cpu, {}, aes, true});
    // Each end of a secure stream both runs the cipher and moves the bytes through the kernel, on
    // the same core: the two costs add up, so this limit is what one core can do at best.
    auto both = [](double a, double b) { return a > 0 && b > 0 ? 1 / (1 / a + 1 / b) : 0; };
    bench::PrintRow(
        {"Noise+yamux vs ChaCha20-Poly1305 + plain TCP", "MiB/s", noise.cpu, {}, both(chacha, tcp.cpu), true});
    bench::PrintRow({"TLS+yamux vs AES-256-GCM + plain TCP", "MiB/s", tls.cpu, {}, both(aes, tcp.cpu), true});
    return 0;
}
