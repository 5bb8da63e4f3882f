// The address book: lifetimes are computed lazily at each read, and dead peers are dropped when
// room is needed.
#include "p2p/peerstore/peerStore.hpp"

#include <algorithm>
#include <cassert>

namespace p2p::peerstore {
namespace {

class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "peerstore"; }
    std::string message(int code) const override
    {
        switch (static_cast<PeerStoreErrc>(code)) {
        case PeerStoreErrc::KeyMismatch: return "public key does not match peer ID";
        case PeerStoreErrc::Full: return "peer store full";
        }
        return "peer store error";
    }
};

constexpr Clock::time_point WhileConnected = Clock::time_point::max();

PeerId selfId(const PublicKey& key)
{
    auto id = PeerId::FromPublicKey(key);
    assert(id);  // our own Ed25519 key always has an ID
    return id ? *id : PeerId{};
}

}  // namespace

const std::error_category& PeerStoreCategory()
{
    static const Category category;
    return category;
}

Store::Store(const PublicKey& self, NowFunc now) : self_(selfId(self)), now_(std::move(now))
{
    Peer& p = peers_[self_];
    p.key = self;
    p.lastActive = this->now();
}

void Store::dropExpired(Peer& p, Clock::time_point t)
{
    std::erase_if(p.addrs, [t](const AddrEntry& e) { return e.expiry <= t; });
}

bool Store::alive(const PeerId& id, const Peer& p, Clock::time_point t) const
{
    if (id == self_ || p.connections > 0) return true;
    if (std::ranges::any_of(p.addrs, [t](const AddrEntry& e) { return e.expiry > t; })) return true;
    return t < p.lastActive + PeerRetention;
}

bool Store::makeRoom(Clock::time_point t)
{
    std::erase_if(peers_, [&](const auto& kv) { return !alive(kv.first, kv.second, t); });
    if (peers_.size() < MaxPeers) return true;
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->first == self_ || it->second.connections > 0) continue;
        if (victim == peers_.end() || it->second.lastActive < victim->second.lastActive) victim = it;
    }
    if (victim == peers_.end()) return false;
    peers_.erase(victim);
    return true;
}

Store::Peer* Store::entry(const PeerId& peer, Clock::time_point t, bool force)
{
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= MaxPeers && !makeRoom(t) && !force) return nullptr;
        it = peers_.try_emplace(peer).first;
    }
    it->second.lastActive = std::max(it->second.lastActive, t);
    return &it->second;
}

const Store::Peer* Store::find(const PeerId& peer) const
{
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
}

Result<void> Store::AddPubKey(const PeerId& peer, const PublicKey& key)
{
    if (!peer.MatchesPublicKey(key)) return Error(make_error_code(PeerStoreErrc::KeyMismatch));
    std::lock_guard lock(mutex_);
    Peer* p = entry(peer, now());
    if (!p) return Error(make_error_code(PeerStoreErrc::Full));
    p->key = key;
    return {};
}

std::optional<PublicKey> Store::PubKey(const PeerId& peer) const
{
    {
        std::lock_guard lock(mutex_);
        if (const Peer* p = find(peer); p && p->key) return p->key;
    }
    auto embedded = peer.ExtractPublicKey();
    if (embedded) return std::move(*embedded);
    return std::nullopt;
}

Result<void> Store::AddTempAddrs(const PeerId& peer, std::span<const Multiaddr> addrs)
{
    std::lock_guard lock(mutex_);
    const auto t = now();
    Peer* p = entry(peer, t);
    if (!p) return Error(make_error_code(PeerStoreErrc::Full));
    dropExpired(*p, t);
    const auto expiry = t + TempAddrTTL;
    for (const Multiaddr& a : addrs) {
        if (a.Empty()) continue;
        auto it = std::ranges::find(p->addrs, a, &AddrEntry::addr);
        if (it != p->addrs.end()) {
            it->expiry = std::max(it->expiry, expiry);
            continue;
        }
        if (p->addrs.size() >= MaxAddrsPerPeer) {
            // Make room by dropping the entry closest to expiry, unless the new one would be it.
            auto soonest = std::ranges::min_element(p->addrs, {}, &AddrEntry::expiry);
            if (soonest->expiry >= expiry) continue;
            p->addrs.erase(soonest);
        }
        p->addrs.push_back({a, expiry});
    }
    return {};
}

Result<void> Store::SetAnnouncedAddrs(const PeerId& peer, std::span<const Multiaddr> addrs)
{
    std::lock_guard lock(mutex_);
    const auto t = now();
    Peer* p = entry(peer, t);
    if (!p) return Error(make_error_code(PeerStoreErrc::Full));
    const auto expiry = p->connections > 0 ? WhileConnected : t + AnnouncedAddrTTL;
    std::vector<AddrEntry> next;
    for (const Multiaddr& a : addrs) {
        if (next.size() >= MaxAddrsPerPeer) break;
        if (a.Empty() || std::ranges::find(next, a, &AddrEntry::addr) != next.end()) continue;
        next.push_back({a, expiry});
    }
    p->addrs = std::move(next);
    return {};
}

std::vector<Multiaddr> Store::Addrs(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    const auto t = now();
    std::vector<Multiaddr> out;
    if (const Peer* p = find(peer)) {
        for (const AddrEntry& e : p->addrs)
            if (e.expiry > t) out.push_back(e.addr);
    }
    return out;
}

void Store::Connected(const PeerId& peer)
{
    std::lock_guard lock(mutex_);
    // Forced: a connected peer must be tracked, and connections are bounded elsewhere.
    Peer* p = entry(peer, now(), true);
    ++p->connections;
}

void Store::Disconnected(const PeerId& peer)
{
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.connections == 0) return;
    Peer& p = it->second;
    const auto t = now();
    p.lastActive = std::max(p.lastActive, t);
    if (--p.connections > 0) return;
    for (AddrEntry& e : p.addrs)
        if (e.expiry == WhileConnected) e.expiry = t + RecentlyConnectedAddrTTL;
}

bool Store::IsConnected(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    const Peer* p = find(peer);
    return p && p->connections > 0;
}

bool Store::Met(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    const Peer* p = find(peer);
    // Only a connection (its handshake, or identify over it) stores a key.
    return p && (p->connections > 0 || p->key.has_value());
}

Result<void> Store::SetProtocols(const PeerId& peer, std::span<const std::string> protocols)
{
    std::lock_guard lock(mutex_);
    Peer* p = entry(peer, now());
    if (!p) return Error(make_error_code(PeerStoreErrc::Full));
    p->protocols.clear();
    for (const std::string& proto : protocols) {
        if (p->protocols.size() >= MaxProtocolsPerPeer) break;
        if (std::ranges::find(p->protocols, proto) == p->protocols.end()) p->protocols.push_back(proto);
    }
    return {};
}

std::vector<std::string> Store::Protocols(const PeerId& peer) const
{
    std::lock_guard lock(mutex_);
    const Peer* p = find(peer);
    return p ? p->protocols : std::vector<std::string>{};
}

std::optional<std::string> Store::FirstSupportedProtocol(const PeerId& peer, std::span<const std::string> wanted) const
{
    std::lock_guard lock(mutex_);
    const Peer* p = find(peer);
    if (!p) return std::nullopt;
    for (const std::string& w : wanted)
        if (std::ranges::find(p->protocols, w) != p->protocols.end()) return w;
    return std::nullopt;
}

bool Store::AcceptRecordSeq(const PeerId& peer, std::uint64_t seq)
{
    std::lock_guard lock(mutex_);
    Peer* p = entry(peer, now());
    if (!p) return false;
    if (p->recordSeq && seq < *p->recordSeq) return false;
    p->recordSeq = seq;
    return true;
}

std::vector<PeerId> Store::Peers() const
{
    std::lock_guard lock(mutex_);
    const auto t = now();
    std::vector<PeerId> out;
    for (const auto& [id, p] : peers_) {
        if (!alive(id, p, t)) continue;
        const bool hasAddr = std::ranges::any_of(p.addrs, [t](const AddrEntry& e) { return e.expiry > t; });
        if (p.key || hasAddr) out.push_back(id);
    }
    return out;
}

}  // namespace p2p::peerstore
