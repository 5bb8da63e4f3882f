// Observed addresses.
#include "p2p/protocol/identify/observed.hpp"

#include <algorithm>

#include "p2p/peerstore/scope.hpp"

namespace p2p::identify {
namespace {

std::string key(const Multiaddr& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

// The IP part of an address (its first component), or the whole address when it has none.
std::string ipOf(const Multiaddr& a)
{
    auto parts = a.Components();
    return parts.empty() ? std::string() : parts[0].String();
}

// The IP address and the transport names: "/ip4/1.2.3.4" + "tcp" for /ip4/1.2.3.4/tcp/5.
std::string groupOf(const Multiaddr& a)
{
    auto parts = a.Components();
    std::string g;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == 0)
            g += parts[i].String();
        else {
            g += '/';
            g += parts[i].Name();
        }
    }
    return g;
}

// Same protocols in the same order, whatever the values: /ip4/a/tcp/1 and /ip4/b/tcp/2.
bool sameTransports(const Multiaddr& a, const Multiaddr& b)
{
    auto pa = a.Components(), pb = b.Components();
    if (pa.size() != pb.size() || pa.empty()) return false;
    for (std::size_t i = 0; i < pa.size(); ++i)
        if (pa[i].Code() != pb[i].Code()) return false;
    return true;
}

}  // namespace

bool CountsObservation(const Multiaddr& seen, const Multiaddr& local, std::span<const Multiaddr> listenAddrs)
{
    const auto scope = peerstore::AddrScope(seen);
    if (scope == peerstore::Scope::Loopback || scope == peerstore::Scope::Unroutable) return false;
    bool viaListener = false, transports = false;
    const auto lc = local.Components();
    for (const Multiaddr& l : listenAddrs) {
        if (sameTransports(l, local) && l.Components().back().Bytes() == lc.back().Bytes()) viaListener = true;
        if (sameTransports(l, seen)) transports = true;
    }
    return viaListener && transports;
}

void ObservedAddrs::Record(const Multiaddr& observed, const Multiaddr& observer, Clock::time_point now)
{
    expire(now);
    const std::string k = key(observed);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
        if (entries_.size() >= MaxObservedAddrs) return;
        it = entries_.emplace(k, Entry{observed, {}}).first;
    }
    auto& observers = it->second.observers;
    const std::string who = ipOf(observer);
    if (!observers.contains(who) && observers.size() >= MaxObserversPerAddr) return;
    observers[who] = now;
}

void ObservedAddrs::expire(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        std::erase_if(it->second.observers, [&](const auto& o) { return now - o.second >= ObservationTTL; });
        it = it->second.observers.empty() ? entries_.erase(it) : std::next(it);
    }
}

std::vector<Multiaddr> ObservedAddrs::Activated(Clock::time_point now)
{
    expire(now);
    // Per group, the best-supported addresses first.
    std::map<std::string, std::vector<const Entry*>> groups;
    for (const auto& [k, e] : entries_)
        if (e.observers.size() >= ActivationThreshold) groups[groupOf(e.addr)].push_back(&e);
    std::vector<Multiaddr> out;
    for (auto& [g, list] : groups) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Entry* a, const Entry* b) { return a->observers.size() > b->observers.size(); });
        for (std::size_t i = 0; i < list.size() && i < MaxActivatedPerGroup; ++i) out.push_back(list[i]->addr);
    }
    std::sort(out.begin(), out.end(), [](const Multiaddr& a, const Multiaddr& b) { return key(a) < key(b); });
    return out;
}

}  // namespace p2p::identify
