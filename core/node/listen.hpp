// Listen: creates the node's host and serves the DNN protocol on it.
#pragma once

#include "core/node/node.hpp"
#include "core/protocol/dnn/service.hpp"
#include "p2p/base/result.hpp"

namespace node {

// The address the node listens on: TCP on every IPv4 interface, at a port the system picks.
inline constexpr const char* ListenAddress = "/ip4/0.0.0.0/tcp/0";

// Creates a host listening on ListenAddress with a fresh identity, and registers a DnnService
// bound to it and the four callbacks for "/dnn/1.0.0". Returns the handle, or the host's creation
// error ("failed to listen on any addresses: ...", "privnet: ..."), and then nothing runs.
// Blocks; any thread but a host's network thread.
[[nodiscard]] p2p::Result<Handle> Listen(dnn::LogInfoFunc logInfoHandler, dnn::LogErrorFunc logErrorHandler,
                                         dnn::AddPeerToListFunc addToListHandler,
                                         dnn::RemovePeerFromListFunc removePeerFromListHandler) noexcept;

}  // namespace node
