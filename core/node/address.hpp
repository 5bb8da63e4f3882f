// GetAddress: the node's full addresses, from which the connection string is taken.
#pragma once

#include <vector>

#include "core/node/node.hpp"
#include "p2p/base/result.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

namespace node {

// Every entry of the host's address list followed by /p2p/<peer ID>, in the list's order; the
// single entry /p2p/<peer ID> when the list is empty. Errors: an empty handle, or an ID that
// cannot form a /p2p/ component. Any thread.
[[nodiscard]] p2p::Result<std::vector<p2p::Multiaddr>> GetAddress(const Handle& node) noexcept;

}  // namespace node
