// Relay test fixtures: protobuf fields built by hand from the published field numbers, so tests
// check the wire layout rather than our codec against itself; two fixed peer IDs; a scripted
// peer for the other end of a pipe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/byteStream.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/identity/peerId.hpp"
#include "tests/support/hex.hpp"

namespace p2p::relay::test {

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
    AppendVarint(out, std::uint64_t{field} << 3);
    AppendVarint(out, value);
    return out;
}

// A length-delimited field (wire type 2): bytes or an embedded message.
inline Bytes BytesField(std::uint32_t field, const Bytes& value)
{
    Bytes out;
    AppendVarint(out, (std::uint64_t{field} << 3) | 2);
    AppendVarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Framed(const Bytes& body)
{
    Bytes out;
    AppendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Ed25519 peer IDs (identity multihashes of their keys) of the published byte examples.
inline const Bytes TargetIdBytes = testing_support::FromHex(
    "002408011220"
    "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
inline const Bytes InitiatorIdBytes = testing_support::FromHex(
    "002408011220"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
inline PeerId Target() { return *PeerId::FromBytes(TargetIdBytes); }
inline PeerId Initiator() { return *PeerId::FromBytes(InitiatorIdBytes); }

// What the scripted end of a pipe saw: the bytes that arrived, and how the stream ended.
struct PeerLog
{
    Bytes received;
    Error end;
};

// The scripted end: writes `script`, closes its sending side when told, then reads until the
// stream ends. The other end's answers, and that it reset or closed, show in the log.
inline Task<PeerLog> ScriptedPeer(ByteStreamPtr stream, Bytes script, bool closeAfter)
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

}  // namespace p2p::relay::test
