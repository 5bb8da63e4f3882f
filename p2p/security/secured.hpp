// What a secure channel hands to the next layer: the encrypted stream, who is at the other end,
// and the muxer agreed inside the handshake (if any).
#pragma once

#include <string>

#include "p2p/base/byteStream.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

namespace p2p::security {

struct Secured
{
    ByteStreamPtr stream;
    PeerId remotePeer;
    PublicKey remoteKey;
    // Empty: negotiate the muxer with multistream-select over `stream`.
    std::string muxer;
};

}  // namespace p2p::security
