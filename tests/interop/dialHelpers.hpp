// What the tests of a transport against real peers share: an address from text, a loopback host,
// a ping over a fresh stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/protocol/ping/ping.hpp"
#include "tests/p2p/host/hostFixture.hpp"

namespace interoptest {

inline p2p::Multiaddr ParseAddr(const std::string& text)
{
    auto m = p2p::Multiaddr::Parse(text);
    EXPECT_TRUE(m) << text;
    return m ? *m : p2p::Multiaddr();
}

inline p2p::HostPtr MakeLoopbackHost()
{
    auto h = p2p::Host::Create(hosttest::LoopbackOptions());
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : nullptr;
}

inline p2p::Task<p2p::Result<p2p::Clock::duration>> PingOver(p2p::Host& host, p2p::PeerId peer)
{
    std::vector<std::string> protocols;
    protocols.emplace_back(p2p::ping::ProtocolId);
    auto s = co_await host.NewStream(peer, std::move(protocols));
    if (!s) co_return s.error();
    co_return co_await p2p::ping::Ping(*s);
}

}  // namespace interoptest
