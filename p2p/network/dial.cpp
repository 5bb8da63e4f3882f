// Dialling's pure pieces.
#include "p2p/network/dial.hpp"

#include <algorithm>

#include "p2p/base/format.hpp"
#include "p2p/multiaddr/protocol.hpp"
#include "p2p/network/error.hpp"
#include "p2p/peerstore/scope.hpp"

namespace p2p::network {
namespace {

// Chooses a transport and a time limit for an address, builds the error of a failed dial and keeps
// the backoff table. The free functions hold no state; Backoff does, and takes the time from its
// caller. AddFailure and Backedoff find an address by the same binary key, and AddFailure prunes
// when a new peer meets a full table.
std::string key(const Multiaddr& addr) { return std::string(addr.Bytes().begin(), addr.Bytes().end()); }

constexpr std::string_view ip4 = "ip4";

}  // namespace

// The target borrows the transport through a raw pointer, so the transport must outlive it.
std::optional<DialTarget> ChooseTransport(std::span<const transport::TransportPtr> transports, const Multiaddr& addr,
                                          const PeerId& peer)
{
    for (const auto& t : transports)
        if (auto dialable = t->CanDial(addr, peer)) return DialTarget{t.get(), std::move(*dialable)};
    return std::nullopt;
}

bool IsDnsAddr(const Multiaddr& addr)
{
    auto parts = addr.Components();
    if (parts.empty()) return false;
    auto name = parts[0].Name();
    return name == "dns" || name == "dns4" || name == "dns6";
}

Clock::duration AttemptTimeout(const Multiaddr& addr)
{
    auto parts = addr.Components();
    // An empty address, a DNS name, IPv6 and public IPv4 fall through to the longer limit.
    if (!parts.empty() && parts[0].Name() == ip4 && peerstore::AddrScope(addr) != peerstore::Scope::Public)
        return LocalAddrDialTimeout;
    return AddrDialTimeout;
}

Error DialError(const PeerId& peer, std::span<const std::pair<Multiaddr, Error>> errors)
{
    std::string text = Sprintf("failed to dial %s:", peer);
    const std::size_t listed = std::min(errors.size(), MaxListedDialErrors);
    for (std::size_t i = 0; i < listed; ++i) text += Sprintf("\n  * [%s] %s", errors[i].first, errors[i].second);
    if (errors.size() > listed) text += Sprintf("\n    ... skipping %d errors ...", errors.size() - listed);
    return Error(make_error_code(NetErrc::AllDialsFailed), std::move(text));
}

bool Backoff::Backedoff(const PeerId& peer, const Multiaddr& addr, Clock::time_point now) const
{
    auto p = peers_.find(peer);
    if (p == peers_.end()) return false;
    auto a = p->second.addrs.find(key(addr));
    // At `until` itself the address may be dialled again; its entry stays, so that another failure
    // soon after waits longer.
    return a != p->second.addrs.end() && now < a->second.until;
}

void Backoff::AddFailure(const PeerId& peer, const Multiaddr& addr, Clock::time_point now)
{
    // This must come before peers_[peer] adds the newcomer, which has no addresses yet and would
    // be erased by prune.
    if (!peers_.contains(peer) && peers_.size() >= MaxBackoffPeers) prune(now);
    auto& entry = peers_[peer];
    entry.last = now;
    if (!entry.addrs.contains(key(addr)) && entry.addrs.size() >= MaxBackoffAddrsPerPeer) {
        // Drop the entry that ends first: it would be the first to stop mattering anyway.
        auto first = std::min_element(entry.addrs.begin(), entry.addrs.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        entry.addrs.erase(first);
    }
    auto& e = entry.addrs[key(addr)];
    // After a long quiet spell the count starts again.
    if (e.tries > 0 && now >= e.until + BackoffMax) e.tries = 0;
    // tries still counts earlier failures only, so the waits run 5, 6, 9, 14 seconds, reach 294 on
    // the 18th failure and stay at 300 from the 19th.
    const auto tries = static_cast<long>(e.tries);
    Clock::duration wait = BackoffBase + BackoffCoef * (tries * tries);
    if (wait > BackoffMax) wait = BackoffMax;
    e.until = now + wait;
    ++e.tries;
}

void Backoff::prune(Clock::time_point now)
{
    for (auto it = peers_.begin(); it != peers_.end();) {
        // AddFailure restarts the count from this same moment, so dropping the entry changes no
        // later wait.
        std::erase_if(it->second.addrs, [&](const auto& a) { return now >= a.second.until + BackoffMax; });
        it = it->second.addrs.empty() ? peers_.erase(it) : std::next(it);
    }
    // If expiry freed no place, the peer whose last failure is oldest goes, even if still held
    // back.
    if (peers_.size() < MaxBackoffPeers) return;
    auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    peers_.erase(oldest);
}

}  // namespace p2p::network
