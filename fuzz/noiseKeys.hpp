// The fixed keys of the published Noise vector, shared by the Noise targets so that a run depends
// on its input alone. Side 0 is the initiator, side 1 the responder.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/crypto/ed25519.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

namespace fuzzing {

inline std::vector<std::uint8_t> FromHex(const char* text)
{
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (; text[0] && text[1]; text += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[0]) << 4 | nibble(text[1])));
    return out;
}

struct NoiseKeys
{
    p2p::PrivateKey identity[2] = {
        p2p::PrivateKey::FromEd25519(p2p::crypto::Ed25519PrivateKey::FromSeed(
                                         FromHex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"))
                                         .value()),
        p2p::PrivateKey::FromEd25519(p2p::crypto::Ed25519PrivateKey::FromSeed(
                                         FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"))
                                         .value())};
    p2p::PeerId id[2] = {p2p::PeerId::FromPublicKey(identity[0].GetPublic()).value(),
                         p2p::PeerId::FromPublicKey(identity[1].GetPublic()).value()};
    const char* statics[2] = {"e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
                              "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"};
    const char* ephemerals[2] = {"893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
                                 "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"};
};

inline const NoiseKeys& FixedNoiseKeys()
{
    static const NoiseKeys keys;
    return keys;
}

}  // namespace fuzzing
