// A WebSocket server side written by hand, byte by byte: it can send what no well-behaved server
// would, for the client's bound and error paths (tests and the fuzzer).
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "p2p/base/async.hpp"

namespace testing_support::ws {

using Bytes = std::vector<std::uint8_t>;

// Sec-WebSocket-Accept for a client's key (RFC 6455 section 4.2.2).
inline std::string AcceptKey(std::string_view key)
{
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The whole request head and its Sec-WebSocket-Key; nullopt when the client went away first.
struct Request
{
    std::string head, key;
};
template <typename Socket>
p2p::Task<std::optional<Request>> ReadRequest(Socket& socket, boost::asio::streambuf& buf)
{
    auto [ec, n] = co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n", p2p::UseTuple);
    if (ec) co_return std::nullopt;
    Request r;
    r.head.assign(boost::asio::buffers_begin(buf.data()),
                  boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    const std::string field = "Sec-WebSocket-Key: ";
    if (auto at = r.head.find(field); at != std::string::npos) {
        const auto end = r.head.find("\r\n", at);
        r.key = r.head.substr(at + field.size(), end - at - field.size());
    }
    co_return r;
}

// The 101 answer to a request with this key.
inline std::string SwitchingProtocols(std::string_view key, std::string_view extra = "")
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           AcceptKey(key) + "\r\n" + std::string(extra) + "\r\n";
}

// One frame as a server writes it (unmasked unless told), with the length in whichever form
// fits, or a claimed length that differs from the payload's.
inline Bytes Frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = false,
                   std::optional<std::uint64_t> claimedLength = std::nullopt)
{
    Bytes out;
    out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t length = claimedLength.value_or(payload.size());
    const std::uint8_t mask = masked ? 0x80 : 0;
    if (length < 126) {
        out.push_back(static_cast<std::uint8_t>(mask | length));
    } else if (length <= 0xFFFF) {
        out.push_back(mask | 126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    const std::uint8_t key[4] = {1, 2, 3, 4};
    if (masked) out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0)));
    return out;
}

// One frame from the client, unmasked; nullopt on a short read or an unmasked frame (a client
// must mask every frame).
struct ClientFrame
{
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
};
template <typename Socket>
p2p::Task<std::optional<ClientFrame>> ReadClientFrame(Socket& socket, boost::asio::streambuf& buf)
{
    auto need = [&](std::size_t n) -> p2p::Task<bool> {
        if (buf.size() >= n) co_return true;
        auto [ec, got] = co_await boost::asio::async_read(socket, buf, boost::asio::transfer_at_least(n - buf.size()),
                                                          p2p::UseTuple);
        co_return !ec;
    };
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(*(boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(i)));
    };
    if (!co_await need(2)) co_return std::nullopt;
    ClientFrame f;
    f.fin = byte(0) & 0x80;
    f.opcode = byte(0) & 0x0F;
    if (!(byte(1) & 0x80)) co_return std::nullopt;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!co_await need(2 + bytes)) co_return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(2 + i);
        header += bytes;
    }
    if (!co_await need(header + 4 + length)) co_return std::nullopt;
    std::uint8_t key[4];
    for (std::size_t i = 0; i < 4; ++i) key[i] = byte(header + i);
    for (std::size_t i = 0; i < length; ++i) f.payload += static_cast<char>(byte(header + 4 + i) ^ key[i % 4]);
    buf.consume(header + 4 + length);
    co_return f;
}

}  // namespace testing_support::ws
