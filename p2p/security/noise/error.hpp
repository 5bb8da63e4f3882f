// Errors of the Noise secure channel; the texts are what a user may read in the activity log.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::noise {

enum class NoiseErrc
{
    Decrypt = 1,       // a message failed its authentication tag
    BadMessage,        // a handshake message of the wrong size or at the wrong time
    BadPayload,        // the handshake payload does not decode or lacks the identity
    BadSignature,      // the identity signature over the static key is wrong
    PeerIdMismatch,    // the peer authenticated as someone other than the peer dialled
    NoCommonMuxer,     // both sides listed muxers and none is shared
    FrameTooLarge,     // a message does not fit the 2-byte length prefix
    NonceExhausted,    // the channel sent or received 2^64-1 messages
    CerthashMismatch,  // a WebTransport server did not list every certhash we dialled
};
const std::error_category& NoiseCategory();
inline std::error_code make_error_code(NoiseErrc e) { return {static_cast<int>(e), NoiseCategory()}; }

}  // namespace p2p::noise

template <>
struct std::is_error_code_enum<p2p::noise::NoiseErrc> : std::true_type
{};
