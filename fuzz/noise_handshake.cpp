// Fuzzes the Noise handshake machine with peer messages. The first byte picks our role; the rest
// is a sequence of 2-byte-length-prefixed messages from the peer. Keys are fixed (those of the
// published vector), so the seeds reach the end of a valid handshake and mutations explore
// every failure on the way. The machine must never crash and must stay failed after an error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "p2p/crypto/ed25519.hpp"
#include "p2p/security/noise/handshake.hpp"

using namespace p2p;
using namespace p2p::noise;

namespace {

std::vector<std::uint8_t> fromHex(const char* text)
{
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (; text[0] && text[1]; text += 2) out.push_back(static_cast<std::uint8_t>(nibble(text[0]) << 4 | nibble(text[1])));
    return out;
}

struct Keys
{
    PrivateKey initiator = PrivateKey::FromEd25519(
        crypto::Ed25519PrivateKey::FromSeed(fromHex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d")).value());
    PrivateKey responder = PrivateKey::FromEd25519(
        crypto::Ed25519PrivateKey::FromSeed(fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20")).value());
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    const bool initiator = data[0] & 1;

    HandshakeConfig config;
    config.role = initiator ? Role::Initiator : Role::Responder;
    config.identity = initiator ? &keys().initiator : &keys().responder;
    config.muxers = {"/yamux/1.0.0"};
    config.staticKey = crypto::X25519FromPrivate(fromHex(
        initiator ? "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"
                  : "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893")).value();
    config.ephemeralKey = crypto::X25519FromPrivate(fromHex(
        initiator ? "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"
                  : "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b")).value();
    auto hs = Handshake::Create(config);
    if (!hs) std::abort();

    bool failed = false;
    while (!hs->Done() && !failed) {
        if (hs->WantsWrite()) {
            // Fails only on what the peer sent before (a low-order ephemeral key).
            failed = !hs->WriteMessage();
            continue;
        }
        if (in.size() < 2) break;
        const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(in[0]) << 8 | in[1], in.size() - 2);
        failed = !hs->ReadMessage(in.subspan(2, len));
        in = in.subspan(2 + len);
    }
    if (failed && (hs->WriteMessage() || hs->ReadMessage({}) || hs->Finish())) std::abort();
    if (hs->Done()) (void)hs->Finish();
    return 0;
}
