// Relay test fixtures: two fixed peer IDs, and the hand-built protobuf fields and scripted peer
// of tests/support/protoFields.hpp.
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
#include "tests/support/protoFields.hpp"

namespace p2p::relay::test {

using testing_support::BytesField;
using testing_support::Cat;
using testing_support::Framed;
using testing_support::VarintField;
using Bytes = testing_support::Bytes;

// Ed25519 peer IDs (identity multihashes of their keys) of the published byte examples.
inline const Bytes TargetIdBytes = testing_support::FromHex(
    "002408011220"
    "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
inline const Bytes InitiatorIdBytes = testing_support::FromHex(
    "002408011220"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
inline PeerId Target() { return *PeerId::FromBytes(TargetIdBytes); }
inline PeerId Initiator() { return *PeerId::FromBytes(InitiatorIdBytes); }

using testing_support::PeerLog;
using testing_support::ScriptedPeer;

}  // namespace p2p::relay::test
