// The Go QUIC test peer as the C++ QUIC tests start it: through JsPeer::Exec, its ready line read
// with our multiaddr parser, stopped with SIGTERM.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/multiaddr/peerInfo.hpp"
#include "tests/support/jsPeer.hpp"

namespace p2p {
namespace {

using testing_support::JsLineTimeout;
using testing_support::JsPeer;

// Whatever the mode, the ready line names one peer by a /quic-v1 and a /quic address on one port,
// in that order, and the peer leaves with status 0 when stopped.
TEST(GoQuicPeer, ReadyLineAndStop)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"both versions", {}},
        {"draft-29 only", {"-versions", "draft29"}},
        {"spoilt certificate", {"-cert", "badsig"}},
        {"silent", {"-silent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{VAPLO_GO_QUICPEER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto peer = JsPeer::Exec(argv);
        ASSERT_TRUE(peer.Started());
        auto line = peer.WaitFor("ready ", JsLineTimeout);
        ASSERT_TRUE(line);
        std::istringstream words(*line);
        std::string ready, v1Text, draftText, rest;
        words >> ready >> v1Text >> draftText >> rest;
        EXPECT_TRUE(rest.empty()) << *line;
        auto v1 = Multiaddr::Parse(v1Text);
        auto draft = Multiaddr::Parse(draftText);
        ASSERT_TRUE(v1 && draft) << *line;
        auto v1Info = PeerInfoFromP2pAddr(*v1);
        auto draftInfo = PeerInfoFromP2pAddr(*draft);
        ASSERT_TRUE(v1Info && draftInfo) << *line;
        EXPECT_EQ(v1Info->ID, draftInfo->ID);
        EXPECT_TRUE(v1Info->ID.String().starts_with("12D3KooW")) << *line;
        const std::string port = v1Text.substr(0, v1Text.find("/quic-v1/"));
        EXPECT_TRUE(port.starts_with("/ip4/127.0.0.1/udp/")) << *line;
        EXPECT_EQ(draftText.substr(0, draftText.find("/quic/")), port) << *line;
        EXPECT_EQ(peer.Stop(), 0);
    }
}

}  // namespace
}  // namespace p2p
