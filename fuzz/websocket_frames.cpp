// Fuzzes our WebSocket client's reading side: a server on the other end of a socket pair answers
// the upgrade (correctly, or with the input's own bytes as the HTTP response), then sends the
// input as frames and closes. The client reads with buffer sizes the input picks. No input may
// crash it, hang it, or make it read more payload than the input holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "p2p/transport/websocket/dial.hpp"
#include "tests/p2p/transport/websocket/rawServer.hpp"

using namespace p2p;

namespace {

// Small limits, so that the input can reach them.
constexpr std::size_t fuzzMessageMax = 4096;

Task<void> serve(ws::LocalSocket& socket, std::string answerHead, bool validHandshake, std::string body)
{
    asio::streambuf buf;
    auto request = co_await testing_support::ws::ReadRequest(socket, buf);
    if (request) {
        std::string out = validHandshake ? testing_support::ws::SwitchingProtocols(request->key) : answerHead;
        out += body;
        co_await asio::async_write(socket, asio::buffer(out), UseTuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(ws::LocalSocket::shutdown_send, ignored);
    // Takes whatever the client sends (pongs, its close) until it goes away.
    std::array<char, 4096> sink{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), UseTuple);
        if (ec) break;
    }
    socket.close(ignored);
}

Task<void> client(ws::LocalSocket socket, std::vector<std::size_t> sizes, std::size_t bound)
{
    ws::Address addr;
    addr.host = "fuzz.example";
    addr.hostIsName = true;
    addr.family = protocol::Dns;
    addr.port = 80;
    addr.serverName = "fuzz.example";
    ws::DialOptions options;
    options.maxMessageSize = fuzzMessageMax;
    auto conn = co_await ws::Upgrade(std::move(socket), addr, options);
    if (!conn) co_return;
    std::vector<std::uint8_t> buf(fuzzMessageMax);
    std::size_t total = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t want = sizes.empty() ? buf.size() : sizes[i % sizes.size()];
        auto n = co_await (*conn)->ReadSome(std::span(buf).first(want));
        if (!n) break;
        if (*n == 0 || *n > want) std::abort();
        total += *n;
        if (total > bound) std::abort();
    }
    (*conn)->Reset();
}

}  // namespace

// Input: one flags byte (bit 0: answer the upgrade correctly; bits 1-3: how many read sizes
// follow), the read sizes (one byte each, 0 meaning 256), then either the frames (valid
// handshake) or the whole HTTP response.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const bool validHandshake = data[0] & 1;
    const std::size_t sizeCount = std::min<std::size_t>((data[0] >> 1) & 7, size - 1);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < sizeCount; ++i) sizes.push_back(data[1 + i] == 0 ? 256 : data[1 + i]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1 + sizeCount, size - 1 - sizeCount);

    asio::io_context io;
    ws::LocalSocket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    auto noThrow = [](std::exception_ptr e) {
        if (e) std::abort();
    };
    asio::co_spawn(io, serve(theirs, rest, validHandshake, validHandshake ? rest : std::string()), noThrow);
    asio::co_spawn(io, client(std::move(ours), std::move(sizes), rest.size()), noThrow);
    io.run();
    return 0;
}
