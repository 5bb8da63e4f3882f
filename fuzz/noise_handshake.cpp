// Fuzzes the Noise handshake machine with peer messages. The first byte picks our role (bit 0) and
// whether WebTransport certhashes take part (bit 1: the initiator requires one, the responder
// announces it); the rest is a sequence of 2-byte-length-prefixed messages from the peer. Keys
// are fixed (those of the published vector), so the seeds reach the end of a valid handshake and
// mutations explore every failure on the way. The machine must never crash and must stay failed
// after an error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/noiseKeys.hpp"
#include "p2p/security/noise/handshake.hpp"

using namespace p2p;
using namespace p2p::noise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    const bool initiator = data[0] & 1;

    HandshakeConfig config;
    config.role = initiator ? Role::Initiator : Role::Responder;
    const fuzzing::NoiseKeys& keys = fuzzing::FixedNoiseKeys();
    const int side = initiator ? 0 : 1;
    config.identity = &keys.identity[side];
    config.muxers = {"/yamux/1.0.0"};
    if (data[0] & 2) {
        const std::vector<std::uint8_t> hash =
            fuzzing::FromHex("1220aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        (initiator ? config.requiredCerthashes : config.certhashes).push_back(hash);
    }
    config.staticKey = crypto::X25519FromPrivate(fuzzing::FromHex(keys.statics[side])).value();
    config.ephemeralKey = crypto::X25519FromPrivate(fuzzing::FromHex(keys.ephemerals[side])).value();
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
