// Relayed addresses: the parts of <relay address>/p2p/<relay>/p2p-circuit/p2p/<target>, and the
// shapes that are not one (nested relays among them).
#include "p2p/protocol/relay/address.hpp"

#include <string>

#include <gtest/gtest.h>

#include "p2p/protocol/relay/error.hpp"
#include "wire.hpp"

namespace p2p::relay {
namespace {

using namespace test;

// Parses each address text, splits it into relay address, relay and target, and joins the parts
// again to get the same address back. Refused shapes stop after the check of the split's error.
// IsRelayed is checked for both kinds, because it answers a wider question than the split does.
TEST(RelayAddress, Split)
{
    const std::string relay = "/p2p/" + Initiator().String();
    const std::string target = "/p2p/" + Target().String();
    struct Case
    {
        std::string text;
        // An empty string is not a refusal: "/p2p/<relay>/p2p-circuit/p2p/<target>" splits well
        // and leaves an empty relay address.
        std::optional<std::string> relayAddr;  // nullopt: refused with `error`
        // Cases that leave this out expect NotRelayed; the two with a second circuit name
        // NestedRelay.
        RelayErrc error = RelayErrc::NotRelayed;
    };
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit" + target, "/ip4/127.0.0.1/tcp/4001"},
        {"/dns4/relay.example/tcp/443/tls/sni/relay.example/ws" + relay + "/p2p-circuit" + target,
         "/dns4/relay.example/tcp/443/tls/sni/relay.example/ws"},
        {"/ip6/::1/udp/4001/quic-v1" + relay + "/p2p-circuit" + target, "/ip6/::1/udp/4001/quic-v1"},
        {relay + "/p2p-circuit" + target, ""},
        {"/ip4/127.0.0.1/tcp/4001" + target, std::nullopt},
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit", std::nullopt},
        {"/ip4/127.0.0.1/tcp/4001/p2p-circuit" + target, std::nullopt},
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit" + target + "/tcp/1", std::nullopt},
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit/ip4/127.0.0.1" + target, std::nullopt},
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit" + relay, std::nullopt},
        {"/p2p-circuit", std::nullopt},
        // A circuit over a relayed connection: never dialled.
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit" + target + "/p2p-circuit" + relay, std::nullopt,
         RelayErrc::NestedRelay},
        {"/ip4/127.0.0.1/tcp/4001" + relay + "/p2p-circuit/p2p-circuit" + target, std::nullopt, RelayErrc::NestedRelay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = Multiaddr::Parse(c.text);
        // Refused shapes must parse too, so that the refusal comes from the split and not from the
        // parser.
        ASSERT_TRUE(address) << address.error().Message();
        // One circuit component anywhere makes an address relayed, even if it cannot be split:
        // "/p2p-circuit" alone gives true here and NotRelayed below.
        const bool hasCircuit = c.text.find("/p2p-circuit") != std::string::npos;
        EXPECT_EQ(IsRelayed(*address), hasCircuit);
        auto split = SplitRelayedAddr(*address);
        if (!c.relayAddr) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error(), make_error_code(c.error)) << split.error().Message();
            continue;
        }
        ASSERT_TRUE(split) << split.error().Message();
        EXPECT_EQ(split->relayAddr.String(), *c.relayAddr);
        EXPECT_EQ(split->relay, Initiator());
        EXPECT_EQ(split->target, Target());
        // Joining must restore the circuit component and both peer IDs, which the split keeps
        // apart from relayAddr.
        auto joined = JoinRelayedAddr(*split);
        ASSERT_TRUE(joined) << joined.error().Message();
        EXPECT_EQ(*joined, *address);
    }
}

}  // namespace
}  // namespace p2p::relay
