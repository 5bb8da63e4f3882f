// StopListen: host close.
#include "core/node/stop.hpp"

namespace node {

p2p::Result<void> StopListen(const Handle& node) noexcept
{
    if (!node) return {};
    return node->Close();
}

}  // namespace node
