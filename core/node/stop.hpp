// StopListen: closes the node's host.
#pragma once

#include "core/node/node.hpp"
#include "p2p/base/result.hpp"

namespace node {

// Nothing for an empty handle; otherwise closes the host: every connection ends (its DNN readers,
// here and at the peers, read "stream reset"), listening stops and the network thread is joined,
// so no callback runs after the return. Closing again does nothing. Blocks; not on the host's
// network thread.
[[nodiscard]] p2p::Result<void> StopListen(const Handle& node) noexcept;

}  // namespace node
