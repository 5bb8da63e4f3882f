// Netlink dump replies: addresses and routes parsed from hand-built datagrams, malformed and
// interrupted replies, the bounds, and one read of this machine's own tables.
#include "p2p/host/netlink.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

using p2p::host::DumpState;
using p2p::host::InterfaceAddr;
using p2p::host::IpAddress;
using p2p::host::Route;
using Bytes = std::vector<std::uint8_t>;

// Throws on text that isn't an address, so a typo in a test literal fails the test instead of
// feeding in a wrong value.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Appends the object's raw bytes in host byte order, which is how netlink carries its headers and
// integers. T has to be trivially copyable, and any padding inside the struct is copied along with
// it.
template <typename T>
void put(Bytes& out, const T& value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}
// Netlink aligns messages and attributes to 4 bytes. The fill is computed from the whole buffer's
// size, so it is right only for a buffer that itself starts on an aligned offset.
void pad(Bytes& out)
{
    while (out.size() % 4 != 0) out.push_back(0);
}

// The length field counts header and value but not the padding: an IPv4 address gives 4 + 4 = 8,
// an IPv6 one 4 + 16 = 20. A 5-byte value would say 9 and still occupy 12 bytes.
Bytes attr(std::uint16_t type, const Bytes& value)
{
    Bytes out;
    put(out, rtattr{static_cast<unsigned short>(sizeof(rtattr) + value.size()), type});
    out.insert(out.end(), value.begin(), value.end());
    pad(out);
    return out;
}
// Yields 4 or 16 bytes in network order, depending on the text alone. The message's family isn't
// consulted, which lets the tests put an IPv6 address into an AF_INET message.
Bytes ipBytes(const char* text)
{
    const auto a = ip(text);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}
Bytes u32(std::uint32_t v)
{
    Bytes out;
    put(out, v);
    return out;
}

// One message: header, fixed part, attributes.
template <typename Fixed>
Bytes message(std::uint16_t type, std::uint32_t seq, const Fixed& fixed, const std::vector<Bytes>& attrs,
              std::uint16_t flags = NLM_F_MULTI)
{
    // The fixed part is padded and each attribute arrives already padded from attr(), so the
    // attributes start aligned and the finished message can be followed directly by another one in
    // join().
    Bytes body;
    put(body, fixed);
    pad(body);
    for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
    Bytes out;
    // The total length includes the 16-byte header itself. With an 8-byte ifaddrmsg and two 8-byte
    // attributes it comes to 16 + 8 + 16 = 40.
    put(out, nlmsghdr{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), type, flags, seq, 0});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes addrMessage(std::uint32_t seq, int family, std::uint8_t prefix, std::uint32_t index,
                  const std::vector<Bytes>& attrs)
{
    ifaddrmsg m{};
    m.ifa_family = static_cast<std::uint8_t>(family);
    m.ifa_prefixlen = prefix;
    m.ifa_index = index;
    return message(RTM_NEWADDR, seq, m, attrs);
}
// The table field here is only 8 bits wide; a table number above 255 has to travel in an RTA_TABLE
// attribute instead.
Bytes routeMessage(std::uint32_t seq, int family, std::uint8_t dstLength, std::uint8_t table, std::uint8_t type,
                   const std::vector<Bytes>& attrs)
{
    rtmsg m{};
    m.rtm_family = static_cast<std::uint8_t>(family);
    m.rtm_dst_len = dstLength;
    m.rtm_table = table;
    m.rtm_type = type;
    return message(RTM_NEWROUTE, seq, m, attrs);
}
Bytes done(std::uint32_t seq) { return message(NLMSG_DONE, seq, int{0}, {}); }
// Netlink reports failures as negative errno values, while zero in the same message type is a
// plain acknowledgement.
Bytes errorMessage(std::uint32_t seq, int error)
{
    nlmsgerr e{};
    e.error = error;
    return message(NLMSG_ERROR, seq, e, {});
}
Bytes join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Netlink, AddressDatagrams)
{
    constexpr std::uint32_t seq = 7;
    // There is no IFA_LOCAL here, so the parser has to fall back to IFA_ADDRESS; the label is an
    // attribute it must step over.
    const Bytes v4 = addrMessage(seq, AF_INET, 24, 2,
                                 {attr(IFA_ADDRESS, ipBytes("192.168.1.20")), attr(IFA_LABEL, {'e', 't', 'h', 0})});
    // Point-to-point: IFA_ADDRESS is the far end, IFA_LOCAL ours.
    const Bytes ptp = addrMessage(seq, AF_INET, 32, 3,
                                  {attr(IFA_ADDRESS, ipBytes("10.8.0.1")), attr(IFA_LOCAL, ipBytes("10.8.0.2"))});
    const Bytes v6 = addrMessage(seq, AF_INET6, 64, 2, {attr(IFA_ADDRESS, ipBytes("2001:db8::5"))});
    struct Case
    {
        std::string name;
        Bytes datagram;
        DumpState state;
        // Expected addresses in datagram order. Those parsed before a failure stay in the output,
        // as the error reply case shows.
        std::vector<std::string> want;
    };
    // The header still claims 40 bytes while only 37 are left.
    Bytes truncated = v4;
    truncated.resize(truncated.size() - 3);
    Bytes shortLength = v4;
    // Overwrites the low byte of the length on a little-endian host; the value was 40, so the
    // other bytes are already zero and the result is 4, less than the 16-byte header.
    shortLength[0] = 4;  // nlmsg_len below the header's own size
    Bytes badAttr = v4;
    // Offset 16 + 8 = 24 is the low byte of the first attribute's length. It now claims 200 bytes
    // where 16 remain, but the message length is still right, so only this address is lost and the
    // state stays More.
    badAttr[sizeof(nlmsghdr) + sizeof(ifaddrmsg)] = 200;  // the first attribute claims more than there is
    Bytes interrupted = v4;
    // Bytes 6 and 7 of the header hold the flags, and this flag fits in the low one. It is added
    // to NLM_F_MULTI rather than replacing it.
    interrupted[6] |= NLM_F_DUMP_INTR;
    const Case cases[] = {
        {"three addresses then done",
         join({v4, ptp, v6, done(seq)}),
         DumpState::Done,
         {"192.168.1.20", "10.8.0.2", "2001:db8::5"}},
        {"more to come", join({v4}), DumpState::More, {"192.168.1.20"}},
        {"other requests' messages skipped",
         join({addrMessage(seq + 1, AF_INET, 8, 1, {attr(IFA_LOCAL, ipBytes("127.0.0.1"))}), v6, done(seq + 1)}),
         DumpState::More,
         {"2001:db8::5"}},
        {"error reply", join({v4, errorMessage(seq, -EPERM)}), DumpState::Failed, {"192.168.1.20"}},
        {"acknowledgement is not an error", join({errorMessage(seq, 0), v6}), DumpState::More, {"2001:db8::5"}},
        {"truncated message", truncated, DumpState::Failed, {}},
        {"length below header", shortLength, DumpState::Failed, {}},
        {"bad attribute: address skipped", badAttr, DumpState::More, {}},
        {"wrong address size skipped",
         addrMessage(seq, AF_INET, 24, 2, {attr(IFA_ADDRESS, ipBytes("2001:db8::1"))}),
         DumpState::More,
         {}},
        {"interrupted dump", interrupted, DumpState::Interrupted, {}},
        {"empty datagram", {}, DumpState::More, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser appends to the vector it is given, so each case needs a fresh one.
        std::vector<InterfaceAddr> out;
        EXPECT_EQ(p2p::host::ParseAddrDatagram(c.datagram, seq, out), c.state);
        std::vector<std::string> got;
        for (const auto& a : out) got.push_back(a.ip.to_string());
        EXPECT_EQ(got, c.want);
    }
    // The table above compares address text only; this pass checks that index and prefix length
    // come from each message's own fixed part.
    std::vector<InterfaceAddr> out;
    ASSERT_EQ(p2p::host::ParseAddrDatagram(join({v4, ptp}), seq, out), DumpState::More);
    EXPECT_EQ(out[0].index, 2u);
    EXPECT_EQ(out[0].prefixLength, 24);
    EXPECT_EQ(out[1].index, 3u);
}

TEST(Netlink, RouteDatagrams)
{
    constexpr std::uint32_t seq = 9;
    // A default route carries no RTA_DST, just a destination length of 0. The table is given both
    // in the header and as an attribute, and the two agree.
    const Bytes defaultVia = routeMessage(seq, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST,
                                          {attr(RTA_GATEWAY, ipBytes("192.168.1.1")), attr(RTA_OIF, u32(2)),
                                           attr(RTA_PRIORITY, u32(600)), attr(RTA_TABLE, u32(RT_TABLE_MAIN))});
    const Bytes subnet = routeMessage(
        seq, AF_INET, 24, RT_TABLE_MAIN, RTN_UNICAST,
        {attr(RTA_DST, ipBytes("192.168.1.0")), attr(RTA_PREFSRC, ipBytes("192.168.1.20")), attr(RTA_OIF, u32(2))});
    Bytes hop;
    // A next hop is an 8-byte header followed by its own attributes. The 20 is the IPv6 gateway
    // attribute appended below, 4 + 16, making 28 in all; the last field, 4, is the interface
    // index.
    put(hop, rtnexthop{static_cast<unsigned short>(sizeof(rtnexthop) + 20), 0, 0, 4});
    const Bytes hopGateway = attr(RTA_GATEWAY, ipBytes("fe80::1"));
    hop.insert(hop.end(), hopGateway.begin(), hopGateway.end());
    // Gateway and interface appear only inside the nested hop, so the values checked for this
    // route at the end can come from nowhere else.
    const Bytes multipath6 = routeMessage(seq, AF_INET6, 0, RT_TABLE_MAIN, RTN_UNICAST, {attr(RTA_MULTIPATH, hop)});
    struct Case
    {
        std::string name;
        Bytes datagram;
        std::size_t routes;
    };
    // The skipped routes each break one condition: table 1000 is visible only through the
    // attribute, 33 exceeds IPv4's 32 bits, and ::1 supplies 16 bytes where AF_INET needs 4.
    const Case cases[] = {
        {"main table unicast routes", join({defaultVia, subnet, multipath6, done(seq)}), 3},
        {"local table skipped",
         routeMessage(seq, AF_INET, 32, RT_TABLE_LOCAL, RTN_LOCAL, {attr(RTA_DST, ipBytes("127.0.0.1"))}), 0},
        {"other table by attribute skipped",
         routeMessage(seq, AF_INET, 0, RT_TABLE_UNSPEC, RTN_UNICAST,
                      {attr(RTA_TABLE, u32(1000)), attr(RTA_OIF, u32(2))}),
         0},
        {"blackhole skipped", routeMessage(seq, AF_INET, 0, RT_TABLE_MAIN, RTN_BLACKHOLE, {}), 0},
        {"multicast family skipped", routeMessage(seq, RTNL_FAMILY_IPMR, 0, RT_TABLE_MAIN, RTN_UNICAST, {}), 0},
        {"prefix longer than the family skipped", routeMessage(seq, AF_INET, 33, RT_TABLE_MAIN, RTN_UNICAST, {}), 0},
        {"destination of the wrong size skipped",
         routeMessage(seq, AF_INET, 8, RT_TABLE_MAIN, RTN_UNICAST, {attr(RTA_DST, ipBytes("::1"))}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Route> out;
        (void)p2p::host::ParseRouteDatagram(c.datagram, seq, out);
        EXPECT_EQ(out.size(), c.routes);
    }
    std::vector<Route> out;
    ASSERT_EQ(p2p::host::ParseRouteDatagram(join({defaultVia, subnet, multipath6, done(seq)}), seq, out),
              DumpState::Done);
    // Stops the test here if a route is missing, since the checks below index the vector directly.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].dst, ip("0.0.0.0"));
    EXPECT_EQ(out[0].dstLength, 0);
    EXPECT_EQ(out[0].gateway, ip("192.168.1.1"));
    EXPECT_EQ(out[0].oif, 2u);
    EXPECT_EQ(out[0].metric, 600u);
    EXPECT_FALSE(out[0].prefSrc);
    EXPECT_EQ(out[1].dst, ip("192.168.1.0"));
    EXPECT_EQ(out[1].prefSrc, ip("192.168.1.20"));
    EXPECT_EQ(out[2].dst, ip("::"));
    EXPECT_EQ(out[2].oif, 4u);
    EXPECT_EQ(out[2].gateway, ip("fe80::1"));
}

TEST(Netlink, EntriesAreBounded)
{
    constexpr std::uint32_t seq = 3;
    const Bytes one = addrMessage(seq, AF_INET, 8, 1, {attr(IFA_LOCAL, ipBytes("10.0.0.1"))});
    Bytes many;
    // The copies are identical and none are merged, so each one counts towards the limit.
    for (std::size_t i = 0; i < 100; ++i) many.insert(many.end(), one.begin(), one.end());
    std::vector<InterfaceAddr> out;
    // Repeated parsing into the same vector shows that the limit covers the total across
    // datagrams, not each one alone. Reaching it partway through a datagram must still report
    // More.
    while (out.size() < p2p::host::MaxInterfaceAddrs)
        ASSERT_EQ(p2p::host::ParseAddrDatagram(many, seq, out), DumpState::More);
    (void)p2p::host::ParseAddrDatagram(many, seq, out);
    EXPECT_EQ(out.size(), p2p::host::MaxInterfaceAddrs);
}

TEST(Netlink, ReadsThisMachinesTables)
{
    const auto tables = p2p::host::ReadKernelTables();
    ASSERT_TRUE(tables.addrs.has_value());
    ASSERT_TRUE(tables.routes.has_value());
    bool loopback = false;
    for (const auto& a : *tables.addrs) loopback = loopback || a.ip == ip("127.0.0.1");
    EXPECT_TRUE(loopback);
    // Only main-table unicast routes come through: never a route for 127.0.0.1 itself.
    for (const auto& r : *tables.routes) EXPECT_FALSE(r.dstLength == 32 && r.dst == ip("127.0.0.1"));
}

}  // namespace
