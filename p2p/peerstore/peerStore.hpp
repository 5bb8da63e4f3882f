// The host's address book: keys, protocols and addresses of peers, each address with a lifetime
// that depends on how it was learnt. In memory only; safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::peerstore {

using Clock = std::chrono::steady_clock;
// The store's idea of now; tests pass a fake clock.
using NowFunc = std::function<Clock::time_point()>;

// Addresses handed to the host's connect operation: long enough to dial, and replaced by what
// the peer announces once identify has run.
constexpr Clock::duration TempAddrTTL = std::chrono::minutes(2);
// Announced addresses live while a connection is open, then this long after the last one closed.
constexpr Clock::duration RecentlyConnectedAddrTTL = std::chrono::minutes(30);
// Addresses a peer announces while no connection to it is open (a push racing a close).
constexpr Clock::duration AnnouncedAddrTTL = std::chrono::minutes(30);
// A peer without addresses and connections is still listed this long after its last connection
// closed (or after we learnt its key), then forgotten with its key and protocols.
constexpr Clock::duration PeerRetention = std::chrono::minutes(1);

// Peers kept at once. Peers can make us learn others (node lists name peers that we then dial),
// so the book is bounded; when it is full, forgotten peers go first, then the one unconnected
// peer touched longest ago. Connected peers and this node are never evicted: their number is
// bounded by the connection limits.
constexpr std::size_t MaxPeers = 2048;
// Addresses kept per peer; beyond it the address closest to expiry is dropped.
constexpr std::size_t MaxAddrsPerPeer = 128;
// Protocols kept per peer; further ones are dropped.
constexpr std::size_t MaxProtocolsPerPeer = 256;

enum class PeerStoreErrc
{
    KeyMismatch = 1,  // the key does not belong to the peer ID
    Full,             // no room for another peer: every kept peer is connected
};
const std::error_category& PeerStoreCategory();
inline std::error_code make_error_code(PeerStoreErrc e) { return {static_cast<int>(e), PeerStoreCategory()}; }

class Store
{
public:
    // `self` is this node: it is always listed and never evicted. `now` defaults to the steady
    // clock.
    explicit Store(const PublicKey& self, NowFunc now = {});

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] const PeerId& Self() const { return self_; }

    // Keys. AddPubKey fails with KeyMismatch for a key of another peer, Full when there is no room.
    [[nodiscard]] Result<void> AddPubKey(const PeerId& peer, const PublicKey& key);
    // The stored key, else the key embedded in an identity peer ID, else none.
    [[nodiscard]] std::optional<PublicKey> PubKey(const PeerId& peer) const;

    // Addresses handed to a connect: kept TempAddrTTL, unless an address is already held longer.
    [[nodiscard]] Result<void> AddTempAddrs(const PeerId& peer, std::span<const Multiaddr> addrs);
    // What the peer announced in identify, already filtered: it replaces every address held for
    // the peer (connect-given ones included, unless announced again). They live while a connection
    // to the peer is open, else AnnouncedAddrTTL. At most MaxAddrsPerPeer are kept, in order.
    [[nodiscard]] Result<void> SetAnnouncedAddrs(const PeerId& peer, std::span<const Multiaddr> addrs);
    // The peer's unexpired addresses, in no fixed order.
    [[nodiscard]] std::vector<Multiaddr> Addrs(const PeerId& peer) const;

    // Connection bookkeeping from the network: one call per opened and per closed connection.
    // When the last connection closes, the peer's announced addresses get RecentlyConnectedAddrTTL.
    void Connected(const PeerId& peer);
    void Disconnected(const PeerId& peer);
    [[nodiscard]] bool IsConnected(const PeerId& peer) const;
    // Whether a connection to the peer has been open while the store kept it: its key came from
    // a handshake, not from its ID. A peer known only by what others told us has not been met.
    [[nodiscard]] bool Met(const PeerId& peer) const;

    // Protocols the peer serves, as it last announced them (at most MaxProtocolsPerPeer).
    [[nodiscard]] Result<void> SetProtocols(const PeerId& peer, std::span<const std::string> protocols);
    [[nodiscard]] std::vector<std::string> Protocols(const PeerId& peer) const;
    // The first of `wanted` that the peer is known to serve.
    [[nodiscard]] std::optional<std::string> FirstSupportedProtocol(const PeerId& peer,
                                                                    std::span<const std::string> wanted) const;

    // Signed peer records: true (and remembered) when seq is not lower than the highest seen for
    // the peer; a lower one marks a stale record.
    [[nodiscard]] bool AcceptRecordSeq(const PeerId& peer, std::uint64_t seq);

    // Every peer with a key or an unexpired address, this node included; no fixed order.
    [[nodiscard]] std::vector<PeerId> Peers() const;

private:
    struct AddrEntry
    {
        Multiaddr addr;
        Clock::time_point expiry;  // time_point::max(): while connected
    };
    struct Peer
    {
        std::optional<PublicKey> key;
        std::vector<std::string> protocols;
        std::vector<AddrEntry> addrs;
        std::optional<std::uint64_t> recordSeq;
        std::size_t connections = 0;
        Clock::time_point lastActive;  // last change or last disconnect
    };

    [[nodiscard]] Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    // The peer's record, made if missing; nullptr when the store is full (unless `force`).
    Peer* entry(const PeerId& peer, Clock::time_point t, bool force = false);
    const Peer* find(const PeerId& peer) const;
    bool alive(const PeerId& id, const Peer& p, Clock::time_point t) const;
    bool makeRoom(Clock::time_point t);
    static void dropExpired(Peer& p, Clock::time_point t);

    const PeerId self_;
    const NowFunc now_;
    mutable std::mutex mutex_;
    std::unordered_map<PeerId, Peer> peers_;
};

}  // namespace p2p::peerstore

template <>
struct std::is_error_code_enum<p2p::peerstore::PeerStoreErrc> : std::true_type
{};
