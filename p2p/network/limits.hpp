// Resource limits: how many connections, handshakes and streams the node takes on at once.
// Every peer can make us spend sockets, memory and tasks; these bounds keep that finite.
#pragma once

#include <cstddef>

namespace p2p::network {

// Connections of all peers together. Scaled by the process's file-descriptor limit (half of it,
// the rest left for the application), never below FloorConnections nor above CeilConnections.
constexpr std::size_t FloorConnections = 64;
constexpr std::size_t CeilConnections = 4096;
// Connections to one peer: two nodes dialling each other at once make two; more is waste.
constexpr std::size_t MaxConnectionsPerPeer = 8;
// Inbound connections still in their security handshake: a flood of half-open handshakes must
// not hold every task and socket.
constexpr std::size_t MaxInboundHandshakes = 64;
// Outgoing dial attempts of the whole node running at once (each is a socket and a handshake).
constexpr std::size_t MaxPendingDials = 256;
// Inbound streams of one connection that are negotiating or being served.
constexpr std::size_t MaxInboundStreamsPerConnection = 256;
// Inbound streams of one peer over all its connections.
constexpr std::size_t MaxInboundStreamsPerPeer = 512;

// The connection limit for this process, from its RLIMIT_NOFILE.
[[nodiscard]] std::size_t MaxConnections();

}  // namespace p2p::network
