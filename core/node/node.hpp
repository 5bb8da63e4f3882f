// The host handle shared by the node operations.
#pragma once

#include <memory>

#include "p2p/host/host.hpp"

namespace node {

// A shared reference to the one host that Listen makes. It stays valid after the host is closed;
// network operations on it then fail. Its owner closes the host (StopListen) before letting go
// of the last handle, so the host is never destroyed on its own network thread.
using Handle = std::shared_ptr<p2p::Host>;

}  // namespace node
