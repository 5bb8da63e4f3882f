// Test support: text in and out of byte streams, so tests can write and compare plain strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/byteStream.hpp"

namespace testing_support {

// The bytes of `text`, viewed in place: valid only while `text` lives.
inline std::span<const std::uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads exactly n bytes as text; a stream that ends sooner gives its error (StreamErrc::Eof).
inline p2p::Task<p2p::Result<std::string>> ReadText(p2p::ByteStream& stream, std::size_t n)
{
    std::string out(n, '\0');
    auto r = co_await p2p::ReadFull(stream, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
    if (!r) co_return r.error();
    co_return out;
}

// Reads everything up to the peer's EOF as text; any other error is returned instead.
inline p2p::Task<p2p::Result<std::string>> ReadToEof(p2p::ByteStream& stream)
{
    std::string out;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        auto n = co_await stream.ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(p2p::StreamErrc::Eof)) co_return out;
            co_return n.error();
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

}  // namespace testing_support
