// The reachability verdict.
#include "p2p/protocol/autonat/verdict.hpp"

#include <algorithm>

#include "p2p/peerstore/scope.hpp"

namespace p2p::autonat {

std::string_view ReachabilityName(Reachability r)
{
    switch (r) {
    case Reachability::Unknown: return "unknown";
    case Reachability::Public: return "public";
    case Reachability::Private: return "private";
    }
    return "unknown";
}

bool Verdict::Record(const PeerId& server, const DialResponse& answer)
{
    bool reachable = false;
    switch (answer.status) {
    case Status::Ok:
        if (answer.addr && peerstore::AddrScope(*answer.addr) != peerstore::Scope::Public) return false;
        reachable = true;
        break;
    case Status::DialError: reachable = false; break;
    case Status::DialRefused:
    case Status::BadRequest:
    case Status::InternalError: return false;
    }
    std::erase_if(answers_, [&](const auto& a) { return a.first == server; });
    answers_.emplace_back(server, reachable);
    if (answers_.size() > RememberedServers) answers_.erase(answers_.begin());

    const auto yes = static_cast<std::size_t>(std::ranges::count_if(answers_, [](const auto& a) { return a.second; }));
    const std::size_t no = answers_.size() - yes;
    Reachability next = current_;
    if (yes >= AgreeingServers && yes > no)
        next = Reachability::Public;
    else if (no >= AgreeingServers && no > yes)
        next = Reachability::Private;
    if (next == current_) return false;
    current_ = next;
    return true;
}

}  // namespace p2p::autonat
