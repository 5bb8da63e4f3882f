// The kernel's address and route tables over a NETLINK_ROUTE socket: a parser of dump replies
// and a reader that asks for them. The choices made from the tables live in addrs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/host/addrs.hpp"

namespace p2p::host {

// A dump reply is read for at most this long in all; a kernel answers a dump at once, so this
// only bounds a reader facing something that is not answering.
constexpr std::chrono::milliseconds NetlinkReadTimeout{250};
// Bytes read for one dump (addresses, IPv4 routes, IPv6 routes each). A full internet routing
// table would be hundreds of megabytes every few seconds; the default route comes first in the
// kernel's order, so a cut table still has it.
constexpr std::size_t MaxDumpBytes = 4 * 1024 * 1024;
// Entries kept from one dump (each family's routes are one dump).
constexpr std::size_t MaxInterfaceAddrs = 4096;
constexpr std::size_t MaxRoutes = 16384;
// A dump that the kernel marks as changed while it was read is asked for again this often.
constexpr int MaxDumpAttempts = 3;

// Where a dump stands after one datagram of its reply.
enum class DumpState
{
    More,         // further datagrams follow
    Done,         // the end-of-dump message came
    Interrupted,  // the table changed meanwhile: what came may be inconsistent
    Failed,       // an error message or a malformed datagram
};

// Parses one datagram of an RTM_GETADDR dump reply to request `seq`: appends the IPv4 and IPv6
// addresses (at most MaxInterfaceAddrs in `out`). Messages of other requests are skipped.
[[nodiscard]] DumpState ParseAddrDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                          std::vector<InterfaceAddr>& out);
// The same for an RTM_GETROUTE dump: appends the unicast routes of the main table (at most
// MaxRoutes in `out`).
[[nodiscard]] DumpState ParseRouteDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                           std::vector<Route>& out);

// Asks the kernel for the addresses and for the IPv4 and IPv6 routes, each dump within
// NetlinkReadTimeout. The kernel answers a dump as it is asked (while sending and receiving), so
// this blocks for microseconds; no table where one could not be read (routes: where neither
// family could).
[[nodiscard]] KernelTables ReadKernelTables();

}  // namespace p2p::host
