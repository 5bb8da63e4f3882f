// Fuzzes the parser of the kernel's address and route dump replies: any datagram either parses
// into bounded, well-formed entries or is refused, and a reply fed in pieces never grows past
// the bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/host/netlink.hpp"

using namespace p2p::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    // Sequence number 1, as the seeds carry it; other messages are skipped.
    std::vector<InterfaceAddr> addrs;
    std::vector<Route> routes;
    for (int round = 0; round < 2; ++round) {
        (void)ParseAddrDatagram(bytes, 1, addrs);
        (void)ParseRouteDatagram(bytes, 1, routes);
    }
    if (addrs.size() > MaxInterfaceAddrs || routes.size() > MaxRoutes) std::abort();
    for (const Route& r : routes) {
        if (r.dstLength > (r.dst.is_v4() ? 32 : 128)) std::abort();
        if (r.gateway && r.gateway->is_v4() != r.dst.is_v4()) std::abort();
        if (r.prefSrc && r.prefSrc->is_v4() != r.dst.is_v4()) std::abort();
    }
    return 0;
}
