// Hosts inside network namespaces made for the test: the address list for the interfaces and
// default routes of typical machines, its refresh, and dial time limits against addresses that
// never answer. Skipped where namespaces cannot be made (not root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "p2p/host/host.hpp"
#include "p2p/identity/keys.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/p2p/host/netns.hpp"

namespace {

using namespace hosttest;
using p2p::Host;

#define MAKE_NETNS(var, tag)                 \
    std::string why_##var;                   \
    auto var = Netns::Make(tag, &why_##var); \
    if (!var) GTEST_SKIP() << "network namespaces unavailable: " << why_##var

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addrs)
{
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.String());
    return out;
}

p2p::HostOptions nodeOptions()
{
    p2p::HostOptions options;
    options.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"));
    return options;
}

std::string portOf(const p2p::Multiaddr& listen) { return listen.Components()[1].ValueString(); }

// The node's listen address as the host reports it after binding, from any of its addresses.
std::string hostPort(Host& host)
{
    auto addrs = host.Addrs();
    return addrs.empty() ? std::string() : portOf(addrs.front());
}

TEST(NetnsAddrs, ListForInterfacesAndDefaultRoutes)
{
    struct Case
    {
        std::string name;
        std::string setup;              // ip(8) lines inside the namespace
        std::vector<std::string> want;  // with P for the port
    };
    // A veth pair gives an interface with carrier; its other end stays unaddressed.
    const std::string veth = "link add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up\n";
    const Case cases[] = {
        {"LAN interface with the default route",
         "link set lo up\n" + veth + "addr add 192.168.1.20/24 dev v0\nroute add default via 192.168.1.1 dev v0",
         {"/ip4/127.0.0.1/tcp/P", "/ip4/192.168.1.20/tcp/P"}},
        {"10.0.0.5 sorts before loopback",
         "link set lo up\n" + veth + "addr add 10.0.0.5/24 dev v0\nroute add default via 10.0.0.1 dev v0",
         {"/ip4/10.0.0.5/tcp/P", "/ip4/127.0.0.1/tcp/P"}},
        {"no default route: every IPv4 address",
         "link set lo up\n" + veth + "addr add 192.168.1.20/24 dev v0\naddr add 10.0.0.5/24 dev v0",
         {"/ip4/10.0.0.5/tcp/P", "/ip4/127.0.0.1/tcp/P", "/ip4/192.168.1.20/tcp/P"}},
        {"only an IPv6 default route: loopback only",
         "link set lo up\n" + veth +
             "addr add 192.168.1.20/24 dev v0\naddr add 2001:db8::5/64 dev v0 nodad\n"
             "-6 route add default via 2001:db8::1 dev v0",
         {"/ip4/127.0.0.1/tcp/P"}},
        // Loopback down: the kernel gives it no address, so there is no IPv4 address at all.
        {"no usable IPv4 address",
         veth + "addr add 2001:db8::5/64 dev v0 nodad\n-6 route add default via 2001:db8::1 dev v0",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MAKE_NETNS(ns, "addrs");
        ASSERT_EQ(ns->Ip(c.setup), "") << "setup line failed";
        std::vector<std::string> got, want;
        p2p::PeerId id;
        ASSERT_TRUE(ns->Within([&] {
            auto host = Host::Create(nodeOptions());
            ASSERT_TRUE(host) << host.error().Message();
            got = texts((*host)->Addrs());
            const std::string port = hostPort(**host);
            for (std::string w : c.want) want.push_back(w.replace(w.find('P'), 1, port));
            EXPECT_TRUE((*host)->Close());
        }));
        EXPECT_EQ(got, want);
    }
}

TEST(NetnsAddrs, RefreshedWhenTheDefaultRouteAppears)
{
    MAKE_NETNS(ns, "refresh");
    ASSERT_EQ(ns->Ip("link set lo up\nlink add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up\n"
                     "addr add 192.168.1.20/24 dev v0\naddr add 10.0.0.5/24 dev v0"),
              "");
    ASSERT_TRUE(ns->Within([&] {
        auto host = Host::Create(nodeOptions());
        ASSERT_TRUE(host) << host.error().Message();
        ASSERT_EQ((*host)->Addrs().size(), 3u);  // no default route: every address
        ASSERT_EQ(ns->Ip("route add default via 192.168.1.1 dev v0"), "");
        const std::string port = hostPort(**host);
        const std::vector<std::string> want = {"/ip4/127.0.0.1/tcp/" + port, "/ip4/192.168.1.20/tcp/" + port};
        EXPECT_TRUE(WaitFor([&] { return texts((*host)->Addrs()) == want; }, 7s))
            << testing::PrintToString(texts((*host)->Addrs()));
        EXPECT_TRUE((*host)->Close());
    }));
}

// A TCP port that completes the handshake and then never says anything.
class SilentListener
{
public:
    explicit SilentListener(const char* ip)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof addr;
        ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] bool Ok() const { return ok_; }
    [[nodiscard]] unsigned short Port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    unsigned short port_ = 0;
};

TEST(NetnsDial, PrivateAddressesGiveUpAfterFiveSeconds)
{
    MAKE_NETNS(ns, "dial");
    // 10.77.0.99 has a fixed neighbour entry on a link whose other end drops every frame for it:
    // SYNs leave and nothing ever comes back, neither an answer nor an error.
    ASSERT_EQ(
        ns->Ip("link set lo up\nlink add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up\n"
               "addr add 10.77.0.1/24 dev v0\nneigh add 10.77.0.99 lladdr 02:00:00:00:00:99 dev v0 nud permanent"),
        "");
    ASSERT_TRUE(ns->Within([&] {
        SilentListener silent("10.77.0.1");
        ASSERT_TRUE(silent.Ok());
        auto host = Host::Create(nodeOptions());
        ASSERT_TRUE(host) << host.error().Message();
        auto key = p2p::PrivateKey::Generate();
        const auto peer = *p2p::PeerId::FromPublicKey(key->GetPublic());
        const auto dropped = *p2p::Multiaddr::Parse("/ip4/10.77.0.99/tcp/4001");
        const auto mute = *p2p::Multiaddr::Parse("/ip4/10.77.0.1/tcp/" + std::to_string(silent.Port()));
        const auto start = std::chrono::steady_clock::now();
        auto r = RunOn(**host, (*host)->Connect(p2p::PeerInfo{peer, {dropped, mute}}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        // Both attempts run at once; the connect limit ends the first, the limit of one attempt
        // on a private address (5 s, not 15 s) the second, whose handshake never gets an answer.
        EXPECT_GE(took, 4500ms);
        EXPECT_LT(took, 8s);
        const std::string text = r.error().Message();
        // Both ran out of time; neither was refused or unreachable.
        EXPECT_NE(text.find("\n  * [" + dropped.String() + "] dial timed out"), std::string::npos) << text;
        EXPECT_NE(text.find("\n  * [" + mute.String() + "] dial timed out"), std::string::npos) << text;
        EXPECT_TRUE((*host)->Close());
    }));
}

}  // namespace
