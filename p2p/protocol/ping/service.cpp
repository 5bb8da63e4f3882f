// The ping service.
#include "p2p/protocol/ping/service.hpp"

#include <string>

#include "p2p/protocol/ping/ping.hpp"

namespace p2p::ping {

Service::Service(protocol::HostCore& host)
{
    host.SetHandler(std::string(ProtocolId),
                    [](protocol::Inbound in) -> Task<void> { (void)co_await Serve(in.stream); });
}

}  // namespace p2p::ping
