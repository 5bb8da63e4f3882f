// Test support: protobuf fields built by hand from the published field numbers, so tests check
// the wire layout rather than our codec against itself, and a scripted peer for the other end of
// a pipe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "p2p/base/byteStream.hpp"
#include "p2p/base/varint.hpp"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A varint field (wire type 0).
inline Bytes VarintField(std::uint32_t field, std::uint64_t value)
{
    Bytes out;
    p2p::AppendVarint(out, std::uint64_t{field} << 3);
    p2p::AppendVarint(out, value);
    return out;
}

// A length-delimited field (wire type 2): bytes or an embedded message.
inline Bytes BytesField(std::uint32_t field, const Bytes& value)
{
    Bytes out;
    p2p::AppendVarint(out, (std::uint64_t{field} << 3) | 2);
    p2p::AppendVarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Framed(const Bytes& body)
{
    Bytes out;
    p2p::AppendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// What the scripted end of a pipe saw: the bytes that arrived, and how the stream ended.
struct PeerLog
{
    Bytes received;
    p2p::Error end;
};

// The scripted end: writes `script`, closes its sending side when told, then reads until the
// stream ends. The other end's answers, and that it reset or closed, show in the log.
inline p2p::Task<PeerLog> ScriptedPeer(p2p::ByteStreamPtr stream, Bytes script, bool closeAfter)
{
    if (!script.empty()) (void)co_await stream->Write(script);
    if (closeAfter) (void)co_await stream->CloseWrite();
    PeerLog log;
    for (;;) {
        std::uint8_t buf[512];
        auto n = co_await stream->ReadSome(buf);
        if (!n) {
            log.end = n.error();
            co_return log;
        }
        log.received.insert(log.received.end(), buf, buf + *n);
    }
}

}  // namespace testing_support
