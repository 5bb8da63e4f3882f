// Observed addresses: where peers say they see us. An address enters the list only once enough
// distinct observers agree, so one lying peer cannot make us advertise an address.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace p2p::identify {

// Distinct observers (by IP address) needed before an observed address is advertised.
constexpr std::size_t ActivationThreshold = 4;
// A report counts this long after it was last renewed.
constexpr std::chrono::minutes ObservationTTL{30};
// Activated addresses per IP address and transport: a NAT may map us to a few ports, not more.
constexpr std::size_t MaxActivatedPerGroup = 2;
// Bounds on what peers can make us remember.
constexpr std::size_t MaxObservedAddrs = 256;
constexpr std::size_t MaxObserversPerAddr = 64;

// Whether a peer's report that it sees us at `seen`, over a connection from our local address
// `local`, says anything about how others reach us: `seen` is neither loopback nor unroutable,
// the connection runs from one of our listening addresses (an ephemeral port is a mapping nobody
// else can dial) and `seen` uses the transports of one of them. So a connection we dialled over
// WebSocket never counts, and neither does a /ws address: we listen on TCP alone.
[[nodiscard]] bool CountsObservation(const Multiaddr& seen, const Multiaddr& local,
                                     std::span<const Multiaddr> listenAddrs);

// Network thread only.
class ObservedAddrs
{
public:
    // Records that `observer` (the remote address of the connection the report came over) sees
    // us at `observed`. The caller checks that the report is worth counting.
    void Record(const Multiaddr& observed, const Multiaddr& observer, Clock::time_point now);
    // The activated addresses, sorted by binary form.
    [[nodiscard]] std::vector<Multiaddr> Activated(Clock::time_point now);

private:
    struct Entry
    {
        Multiaddr addr;
        std::map<std::string, Clock::time_point> observers;  // observer IP -> last report
    };
    void expire(Clock::time_point now);
    std::map<std::string, Entry> entries_;  // by binary address
};

}  // namespace p2p::identify
