// The reachability verdict: what the answers of AutoNAT servers add up to. Pure: answers in,
// verdict out.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/identity/peerId.hpp"
#include "p2p/protocol/autonat/message.hpp"

namespace p2p::autonat {

enum class Reachability
{
    Unknown,  // not enough servers agree yet
    Public,   // servers dialled us back
    Private,  // servers tried and could not reach us
};

// "unknown", "public", "private".
[[nodiscard]] std::string_view ReachabilityName(Reachability r);

// Servers whose latest answers must agree before the verdict moves: more than three, so that one
// or a few servers (misconfigured, lying, or whose own dial-back failed for reasons of theirs)
// cannot decide it; each server counts once, however often it is asked.
constexpr std::size_t AgreeingServers = 4;
// Servers whose latest answer is remembered, the oldest forgotten first: enough for a verdict and
// a change of it, bounded whoever connects to us.
constexpr std::size_t RememberedServers = 32;

class Verdict
{
public:
    // Counts `server`'s answer in place of its earlier one. OK says we are reachable, unless the
    // address it reached us at is not a public one (a loopback or LAN dial-back says nothing
    // about the outside); E_DIAL_ERROR says we are not. Other statuses (E_DIAL_REFUSED above all:
    // the server did not try) leave its earlier answer standing. The verdict moves to public or
    // private when at least AgreeingServers remembered answers say so and outnumber the others.
    // Returns whether the verdict changed.
    bool Record(const PeerId& server, const DialResponse& answer);
    // Forgets every answer (they were about addresses we no longer have); the verdict stands until
    // new answers move it.
    void Forget() { answers_.clear(); }
    [[nodiscard]] Reachability Current() const { return current_; }

private:
    std::vector<std::pair<PeerId, bool>> answers_;  // server, reachable; oldest first
    Reachability current_ = Reachability::Unknown;
};

}  // namespace p2p::autonat
