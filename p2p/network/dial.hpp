// Dialling's pure pieces: which transport dials an address, their time limits, the backoff of failed
// addresses and the error text of a failed dial.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::network {

// All addresses of a peer are tried at once, but at most this many at a time, as peers expect.
constexpr std::size_t MaxParallelDialsPerPeer = 8;
// One address attempt, TCP connect and handshakes included.
constexpr std::chrono::seconds AddrDialTimeout{15};
// The same for private and reserved IPv4 addresses: on a LAN an answer comes fast or never.
constexpr std::chrono::seconds LocalAddrDialTimeout{5};
// A whole dial to a peer, however many addresses it has.
constexpr std::chrono::seconds PeerDialTimeout{60};
// DNS names resolved per address, and the time a resolution may take.
constexpr std::size_t MaxResolvedPerName = 16;
constexpr std::chrono::seconds ResolveTimeout{10};
// Failed addresses listed in a dial error; the rest are counted.
constexpr std::size_t MaxListedDialErrors = 16;

// Backoff of a failed address: BackoffBase + BackoffCoef * failures^2, at most BackoffMax.
constexpr std::chrono::seconds BackoffBase{5};
constexpr std::chrono::seconds BackoffCoef{1};
constexpr std::chrono::minutes BackoffMax{5};
// Peers whose failures are remembered; beyond it expired entries go, then the oldest peer.
constexpr std::size_t MaxBackoffPeers = 1024;
constexpr std::size_t MaxBackoffAddrsPerPeer = 64;

// The transport that dials `addr` for `peer` (the first in `transports` that can) and the address
// as it dials it. None when no transport can: DNS names are resolved first, and a /p2p/ part must
// name `peer`.
struct DialTarget
{
    transport::Transport* transport = nullptr;
    Multiaddr addr;
};
[[nodiscard]] std::optional<DialTarget> ChooseTransport(std::span<const transport::TransportPtr> transports,
                                                        const Multiaddr& addr, const PeerId& peer);

// Whether the first component is /dns, /dns4 or /dns6.
[[nodiscard]] bool IsDnsAddr(const Multiaddr& addr);

// The time limit of one attempt on `addr` (already dialable).
[[nodiscard]] Clock::duration AttemptTimeout(const Multiaddr& addr);

// "failed to dial <peer>:" then "\n  * [<addr>] <cause>" per failure, at most
// MaxListedDialErrors, then "\n    ... skipping N errors ..." for the rest.
[[nodiscard]] Error DialError(const PeerId& peer, std::span<const std::pair<Multiaddr, Error>> errors);

// Failed addresses per peer and until when they are held back. Network thread only.
class Backoff
{
public:
    [[nodiscard]] bool Backedoff(const PeerId& peer, const Multiaddr& addr, Clock::time_point now) const;
    void AddFailure(const PeerId& peer, const Multiaddr& addr, Clock::time_point now);
    // Forgets the peer's failures (after a successful connection).
    void Clear(const PeerId& peer) { peers_.erase(peer); }
    [[nodiscard]] std::size_t Peers() const { return peers_.size(); }

private:
    struct Entry
    {
        std::size_t tries = 0;
        Clock::time_point until;
    };
    struct PeerEntry
    {
        std::map<std::string, Entry> addrs;  // by binary address
        Clock::time_point last;
    };
    void prune(Clock::time_point now);
    std::unordered_map<PeerId, PeerEntry> peers_;
};

}  // namespace p2p::network
