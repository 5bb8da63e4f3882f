// Identify behaviour: the message this node sends on a connection, and what it takes into the
// peer store from a message it receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/peerstore/peerStore.hpp"
#include "p2p/protocol/identify/message.hpp"

namespace p2p::identify {

// This program's agent version: module path, "@", the first nine hex digits of the source
// revision it was built from, and "-dirty" when the tree had uncommitted changes ("unknown"
// in place of the revision when it was built outside a repository).
[[nodiscard]] std::string_view AgentVersion();

// What this node tells its peers about itself.
struct LocalInfo
{
    PublicKey publicKey;
    std::vector<std::string> protocols;      // protocols served inbound
    std::vector<Multiaddr> addrs;            // the host's address list, without /p2p/
    std::vector<std::uint8_t> signedRecord;  // envelope of a peer record of addrs; empty: none
    std::string agentVersion{AgentVersion()};
};

// The message for a connection whose remote end is `remote`: loopback addresses are left out
// unless the connection itself runs over loopback; the observed address is `remote`; the
// protocol version is present and empty.
[[nodiscard]] Message BuildMessage(const LocalInfo& local, const Multiaddr& remote);

// Encodes message for sending within MaxSendLength: when it is too long, the signed record is
// left out first, then listen addresses from the end.
[[nodiscard]] std::vector<std::uint8_t> EncodeForSending(Message message);

enum class Kind
{
    Identify,  // the answer to our identify request: a full description
    Push,      // a pushed update: absent addresses and an empty protocol list mean "unchanged"
};

// What ConsumeMessage stored.
struct Consumed
{
    std::vector<Multiaddr> addrs;  // the announced addresses kept, after filtering
    bool addrsChanged = false;     // false: a push that announced none
    bool fromRecord = false;       // the addresses came from a valid signed peer record
};

// Takes a message received from `remote` over a connection whose remote address is
// `remoteAddr` into the store: its public key (which must belong to `remote`: else
// IdentifyErrc::KeyMismatch, or BadKey when it does not decode, and nothing is stored), its
// announced addresses (those of a valid, current signed peer record of `remote`, else the listen
// addresses; filtered by the remote address's scope; replacing the peer's earlier addresses) and
// its protocols. An invalid or stale signed record is ignored. Errors of the store (Full) pass
// through.
[[nodiscard]] Result<Consumed> ConsumeMessage(peerstore::Store& store, const PeerId& remote,
                                              const Multiaddr& remoteAddr, const Message& message, Kind kind);

}  // namespace p2p::identify
