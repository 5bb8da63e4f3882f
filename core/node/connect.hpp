// Connect: dials a connection string through the DNN protocol, for callers off the network thread.
#pragma once

#include <chrono>
#include <string>

#include "core/node/node.hpp"
#include "core/protocol/dnn/service.hpp"
#include "p2p/base/result.hpp"

namespace node {

// How long Connect keeps waiting once it sees the host closing: the close cancels the dial and
// the result normally arrives at once, but a request that reached the host after its network
// thread stopped is never run.
inline constexpr std::chrono::seconds ClosingGrace{10};

// Runs the DNN protocol's Connect to address on node's network thread, on a service holding the
// four callbacks; waits for it and returns its result: parser errors, "invalid p2p multiaddr",
// the host's dial and stream errors. An empty handle or a closed host fails at once. Blocks for
// the whole dial; must not be called on the host's network thread (code there awaits
// DnnService::Connect instead).
[[nodiscard]] p2p::Result<void> Connect(const Handle& node, std::string address, dnn::LogInfoFunc logInfoHandler,
                                        dnn::LogErrorFunc logErrorHandler, dnn::AddPeerToListFunc addPeerToListHandler,
                                        dnn::RemovePeerFromListFunc removePeerFromListHandler) noexcept;

}  // namespace node
