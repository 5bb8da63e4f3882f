// The ping service: answers peers' pings on every connection.
#pragma once

#include "p2p/protocol/service.hpp"

namespace p2p::ping {

class Service
{
public:
    // Registers the ping handler with `host`, which outlives the service.
    explicit Service(protocol::HostCore& host);
};

}  // namespace p2p::ping
