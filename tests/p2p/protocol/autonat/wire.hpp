// AutoNAT test fixtures: the peer and address of the published byte example, and answers built
// field by field from the published field numbers.
#pragma once

#include <cstdint>

#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/protoFields.hpp"

namespace p2p::autonat::test {

using testing_support::Bytes;
using testing_support::BytesField;
using testing_support::Cat;
using testing_support::Framed;
using testing_support::VarintField;

// 12D3KooWBtg3...: the Ed25519 peer ID of the published example, as an identity multihash.
inline const Bytes SelfIdBytes = testing_support::FromHex(
    "002408011220"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
inline PeerId Self() { return *PeerId::FromBytes(SelfIdBytes); }
inline Multiaddr ExampleAddr() { return *Multiaddr::Parse("/ip4/203.0.113.5/tcp/4001"); }

// A DIAL_RESPONSE body: type 1, then dialResponse holding `inner`.
inline Bytes Response(const Bytes& inner) { return Cat({VarintField(1, 1), BytesField(3, inner)}); }
inline Bytes StatusField(std::uint64_t status) { return VarintField(1, status); }

}  // namespace p2p::autonat::test
