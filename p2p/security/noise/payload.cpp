// The payload codec over the generated protobuf classes.
#include "p2p/security/noise/payload.hpp"

#include "p2p/security/noise/error.hpp"
#include "p2p/security/noise/handshake.hpp"
#include "p2p/security/noise/payload.pb.h"

namespace p2p::noise {

std::vector<std::uint8_t> EncodePayload(const Payload& payload)
{
    pb::NoiseHandshakePayload msg;
    msg.set_identity_key(payload.identityKey.data(), payload.identityKey.size());
    msg.set_identity_sig(payload.identitySig.data(), payload.identitySig.size());
    if (payload.hasExtensions || !payload.streamMuxers.empty() || !payload.webtransportCerthashes.empty()) {
        auto* ext = msg.mutable_extensions();
        for (const auto& h : payload.webtransportCerthashes) ext->add_webtransport_certhashes(h.data(), h.size());
        for (const auto& m : payload.streamMuxers) ext->add_stream_muxers(m);
    }
    std::string bytes = msg.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

Result<Payload> DecodePayload(std::span<const std::uint8_t> bytes)
{
    // The caller's message bound already limits this; the check keeps the codec safe on its own.
    if (bytes.size() > MaxPayloadLength) return Error(make_error_code(NoiseErrc::BadPayload));
    pb::NoiseHandshakePayload msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(make_error_code(NoiseErrc::BadPayload));
    Payload out;
    out.identityKey.assign(msg.identity_key().begin(), msg.identity_key().end());
    out.identitySig.assign(msg.identity_sig().begin(), msg.identity_sig().end());
    if (msg.has_extensions()) {
        out.hasExtensions = true;
        const auto& muxers = msg.extensions().stream_muxers();
        out.streamMuxers.assign(muxers.begin(), muxers.end());
        const auto& hashes = msg.extensions().webtransport_certhashes();
        if (static_cast<std::size_t>(hashes.size()) > MaxCerthashes)
            return Error(make_error_code(NoiseErrc::BadPayload), "noise: too many webtransport certhashes");
        for (const auto& h : hashes) {
            if (h.size() > MaxCerthashLength)
                return Error(make_error_code(NoiseErrc::BadPayload), "noise: webtransport certhash too long");
            out.webtransportCerthashes.emplace_back(h.begin(), h.end());
        }
    }
    return out;
}

}  // namespace p2p::noise
