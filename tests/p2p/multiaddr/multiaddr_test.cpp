// Multiaddresses: published text <-> binary vectors, canonical text, every parse error text,
// binary validation, ordering, and the /p2p/ split into PeerInfo and back.
#include "p2p/multiaddr/multiaddr.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/base/format.hpp"
#include "p2p/multiaddr/error.hpp"
#include "p2p/multiaddr/peerInfo.hpp"
#include "tests/support/hex.hpp"

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FromHex;

// The relay vector below shows both IDs in binary as 38 bytes: 00 24, then the 36 bytes that 0x24
// announces. That is why each p2p value there has the length prefix 26, which is hex for 38.
constexpr std::string_view idA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view idB = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";

// Parses text that a test expects to be valid. A parse error is recorded with its message but does
// not stop the test: the caller goes on with the empty address, so later checks on it may fail
// too. Tests of failing input call Multiaddr::Parse directly instead.
Multiaddr addr(std::string_view text)
{
    auto a = Multiaddr::Parse(text);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : Multiaddr();
}

TEST(Multiaddr, PublishedVectors)
{
    struct Case
    {
        // The hex strings have spaces between some fields, so these tests rely on FromHex to skip
        // them.
        std::string_view text, hex;
    };
    // In the first row, 04 is the code of ip4, c000022a its four address bytes, 06 the code of tcp
    // and 01bb port 443, high byte first. Codes above 127 are varints, low seven bits first: udp
    // is 91 02, or 0x11 + 2 * 128 = 273. Values of variable size carry their own length, as in 0b
    // for the 11 bytes of example.com, while fixed-size ones such as ports do not. Protocols
    // without a value, such as quic-v1, add just their code.
    const Case cases[] = {
        {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
        {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        {"/ip6/::1/udp/4001/quic-v1", "29 00000000000000000000000000000001 9102 0fa1 cd03"},
        {"/dns4/example.com/tcp/443/wss", "36 0b 6578616d706c652e636f6d 06 01bb de03"},
        {"/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws",
         "04 c0000201 06 01bb c003 c103 0b 6578616d706c652e636f6d dd03"},
        {"/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"
         "/p2p-circuit/p2p/12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf",
         "04c6336407 060fa1 a503 26 0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
         " a202 a503 26 00240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
        {"/ip4/192.0.2.1/udp/4433/quic-v1/webtransport/certhash/uEiCaJmT1CckcvegDVQXvOCubVYcGQ3jBUfB7oQszOQYCEA",
         "04c0000201 9102 1151 cd03 d103 d203 22 12209a2664f509c91cbde8035505ef382b9b5587064378c151f07ba10b3339060210"},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/1", "2a 04 65746830 29 fe800000000000000000000000000001 06 0001"},
        {"/dnsaddr/bootstrap.libp2p.io", "38 13 626f6f7473747261702e6c69627032702e696f"},
        {"/ip4/1.2.3.4/udp/1/quic/noise/http/https/webrtc-direct/webrtc/ipcidr/24/dns/a/dns6/b",
         "04 01020304 9102 0001 cc03 c603 e003 bb03 9802 9902 2b 18 35 01 61 37 01 62"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Multiaddr::Parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(parsed->Bytes(), FromHex(c.hex));
        EXPECT_EQ(parsed->String(), c.text);
        // Decoding starts from the expected hex and not from parsed->Bytes(), so a mistake made by
        // the encoder cannot cancel out the same mistake in the decoder.
        auto decoded = Multiaddr::FromBytes(FromHex(c.hex));
        ASSERT_TRUE(decoded) << decoded.error().Message();
        EXPECT_EQ(decoded->String(), c.text);
        // An address must compare equal whichever form it was read from.
        EXPECT_EQ(*decoded, *parsed);
    }
}

TEST(Multiaddr, CanonicalText)
{
    struct Case
    {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/4001/", "/ip4/127.0.0.1/tcp/4001"},
        {"/ip4/127.0.0.1/tcp/04001//", "/ip4/127.0.0.1/tcp/4001"},
        {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
         "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
        {"/ip6/0:0:0:0:0:0:0:1", "/ip6/::1"},
        {"/ip6/0:0:0:0:0:0:0:0", "/ip6/::"},
        {"/ip6/2001:DB8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1"},
        {"/ip6/2001:db8:0:1:1:1:1:1", "/ip6/2001:db8:0:1:1:1:1:1"},
        {"/ip6/::ffff:1.2.3.4", "/ip6/::ffff:1.2.3.4"},
        {"/ip6/1.2.3.4", "/ip6/::ffff:1.2.3.4"},
        {"/ip6/::1.2.3.4", "/ip6/::102:304"},
        {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/zQmYiPT7y18fyy9u49QYH4eC9cZuBPbe36HrcQxZTBn5DKV",
         "/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiCaJmT1CckcvegDVQXvOCubVYcGQ3jBUfB7oQszOQYCEA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const Multiaddr a = addr(c.in);
        EXPECT_EQ(a.String(), c.want);
        // Reading the canonical text again must give the same address, so printing and parsing can
        // be repeated without further change.
        EXPECT_EQ(addr(c.want), a);
    }
}

// http-path carries a whole URL path in one component: its text is percent-encoded, its binary
// value the raw bytes.
TEST(Multiaddr, HttpPathRoundTrips)
{
    struct Case
    {
        std::string_view name, in, canonical, hex;
    };
    // Either case of hex digit is read in an escape, but upper case is printed. A byte such as "!"
    // may arrive unescaped and is still printed as %21. The length prefix counts decoded bytes:
    // foo%2Fbar has nine characters but the prefix 07. The last row holds a zero byte, so a value
    // must not be handled as a zero-terminated string.
    const Case cases[] = {
        {"escaped slash", "/ip4/127.0.0.1/tcp/8080/ws/http-path/foo%2Fbar",
         "/ip4/127.0.0.1/tcp/8080/ws/http-path/foo%2Fbar", "047f000001 06 1f90 dd03 e103 07 666f6f2f626172"},
        {"lower-case escape", "/dns/a/tcp/1/tls/ws/http-path/a%2fb", "/dns/a/tcp/1/tls/ws/http-path/a%2Fb",
         "35 01 61 06 0001 c003 dd03 e103 03 612f62"},
        {"reserved byte unescaped", "/http-path/a!b", "/http-path/a%21b", "e103 03 612162"},
        {"unreserved bytes stay", "/http-path/A-z_0.9~", "/http-path/A-z_0.9~", "e103 08 412d7a5f302e397e"},
        {"non-ASCII and controls", "/http-path/%C3%A9%00%20", "/http-path/%C3%A9%00%20", "e103 04 c3a90020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Multiaddr a = addr(c.in);
        EXPECT_EQ(a.String(), c.canonical);
        EXPECT_EQ(a.Bytes(), FromHex(c.hex));
        // The binary form is decoded on its own as well, because the escapes in the text must be
        // rebuilt from the raw bytes alone.
        auto decoded = Multiaddr::FromBytes(FromHex(c.hex));
        ASSERT_TRUE(decoded) << decoded.error().Message();
        EXPECT_EQ(decoded->String(), c.canonical);
    }
}

TEST(Multiaddr, ParseErrorTexts)
{
    struct Case
    {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"ip4/1.2.3.4", R"(failed to parse multiaddr "ip4/1.2.3.4": must begin with /)"},
        {" /ip4/1.2.3.4", R"(failed to parse multiaddr " /ip4/1.2.3.4": must begin with /)"},
        {"", R"(failed to parse multiaddr "": empty multiaddr)"},
        {"/", R"(failed to parse multiaddr "": empty multiaddr)"},
        {"/foo/1", R"(failed to parse multiaddr "/foo/1": unknown protocol foo)"},
        {"/unix/tmp/sock", R"(failed to parse multiaddr "/unix/tmp/sock": unknown protocol unix)"},
        {"//ip4/1.2.3.4", R"(failed to parse multiaddr "//ip4/1.2.3.4": unknown protocol )"},
        {"/ip4", R"(failed to parse multiaddr "/ip4": unexpected end of multiaddr)"},
        {"/ip4/1.2.3.4/tcp/", R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp": unexpected end of multiaddr)"},
        {"/ip4/1.2.3.256/tcp/1",
         R"(failed to parse multiaddr "/ip4/1.2.3.256/tcp/1": invalid value "1.2.3.256" for protocol ip4: invalid IPv4 address)"},
        {"/ip4//tcp/1",
         R"(failed to parse multiaddr "/ip4//tcp/1": invalid value "" for protocol ip4: invalid IPv4 address)"},
        {"/ip6/::g",
         R"(failed to parse multiaddr "/ip6/::g": invalid value "::g" for protocol ip6: invalid IPv6 address)"},
        {"/ip4/1.2.3.4/tcp/65536",
         R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/65536": invalid value "65536" for protocol tcp: port 65536 greater than 65535)"},
        {"/ip4/1.2.3.4/udp/-1",
         R"(failed to parse multiaddr "/ip4/1.2.3.4/udp/-1": invalid value "-1" for protocol udp: invalid port "-1")"},
        {"/ip4/1.2.3.4/tcp/1/p2p/xyz",
         R"(failed to parse multiaddr "/ip4/1.2.3.4/tcp/1/p2p/xyz": invalid value "xyz" for protocol p2p: failed to parse peer ID: unsupported multibase prefix "x")"},
        {"/p2p/Qm0",
         R"(failed to parse multiaddr "/p2p/Qm0": invalid value "Qm0" for protocol p2p: failed to parse peer ID: invalid base58 character "0" at offset 2)"},
        {"/p2p/bafkqaaa",
         R"(failed to parse multiaddr "/p2p/bafkqaaa": invalid value "bafkqaaa" for protocol p2p: can't convert CID of type "raw" to a peer ID)"},
        // A libp2p-key CID of a sha1 multihash: a peer ID text, but not an address's.
        {"/p2p/bafzbcfabaeaqcaibaeaqcaibaeaqcaibaeaqcai",
         R"(failed to parse multiaddr "/p2p/bafzbcfabaeaqcaibaeaqcaibaeaqcaibaeaqcai": invalid value "bafzbcfabaeaqcaibaeaqcaibaeaqcaibaeaqcai" for protocol p2p: multihash code 0x11 is not a peer ID hash)"},
        {"/http-path/a%2",
         R"(failed to parse multiaddr "/http-path/a%2": invalid value "a%2" for protocol http-path: invalid escape at offset 1)"},
        {"/http-path/%zz",
         R"(failed to parse multiaddr "/http-path/%zz": invalid value "%zz" for protocol http-path: invalid escape at offset 0)"},
        {"/ws/http-path", R"(failed to parse multiaddr "/ws/http-path": unexpected end of multiaddr)"},
        {"/ip4/1.2.3.4\n",
         "failed to parse multiaddr \"/ip4/1.2.3.4\\n\": invalid value \"1.2.3.4\\n\" for protocol ip4: invalid IPv4 "
         "address"},
        {std::string_view("/ip4/1.2.3.4\0x", 14),
         R"(failed to parse multiaddr "/ip4/1.2.3.4\x00x": invalid value "1.2.3.4\x00x" for protocol ip4: invalid IPv4 address)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = Multiaddr::Parse(c.in);
        ASSERT_FALSE(a);
        // All these reasons share one error code, so only the message tells them apart.
        EXPECT_EQ(a.error(), make_error_code(MultiaddrErrc::InvalidText));
        EXPECT_EQ(a.error().Message(), c.want);
    }
}

TEST(Multiaddr, RejectsInvalidBinary)
{
    struct Case
    {
        std::string_view name, hex;
    };
    // The bytes 84 00 decode to 4, just like the single byte 04; accepting both would give one
    // address two binary forms. In "length beyond the end" the prefix announces five bytes and two
    // follow. A dns name holding 2f would print as a/b and read back as separate segments. An
    // empty http-path would print with nothing after its name, which the parser reports as an
    // unexpected end. The last row shows that a valid start is not enough: the whole input must be
    // consumed.
    const Case cases[] = {
        {"empty", ""},
        {"unknown code", "ff01"},
        {"truncated code", "a5"},
        {"non-minimal code", "8400 01020304"},
        {"ip4 short", "04 010203"},
        {"port short", "047f000001 06 0f"},
        {"length beyond the end", "35 05 6162"},
        {"truncated length", "35"},
        {"empty dns name", "36 00"},
        {"slash in dns name", "36 03 612f62"},
        {"p2p with a sha1 hash", "a503 16 1114 0000000000000000000000000000000000000000"},
        {"p2p with a short digest", "a503 05 1220 000000"},
        {"certhash that is no multihash", "d203 02 1220"},
        {"empty http-path", "dd03 e103 00"},
        {"garbage after a valid address", "047f000001060fa1 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Multiaddr::FromBytes(FromHex(c.hex));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), make_error_code(MultiaddrErrc::InvalidBinary));
    }
}

// Addresses come from peers and are stored and passed on: both forms are cut off at MaxLength.
TEST(Multiaddr, LengthIsBounded)
{
    // "/dns4/" + name + "/tcp/1" of `total` text bytes (12 bytes shorter in binary); and
    // "/dns4/" + name + "/ip6/::" of `total` binary bytes: one byte of code, two of length (a
    // name of 128 bytes up to 16 KiB), the name, then seventeen bytes of ip6 (7 shorter in text).
    auto text = [](std::size_t total) { return "/dns4/" + std::string(total - 12, 'a') + "/tcp/1"; };
    // Its text form is shorter than its binary form, so at the limit only the binary bound can
    // decide: 1024 bytes print as 1017 characters.
    auto binary = [](std::size_t total) {
        // The 20 bytes around the name are one of code, two of length, and 17 of ip6.
        const std::size_t name = total - 20;
        // The name length is written as a two-byte varint, low seven bits first with the
        // continuation bit set. For a total of 1024 the name has 1004 = 7 * 128 + 108 bytes,
        // giving ec 07.
        std::vector<std::uint8_t> out = {0x36, static_cast<std::uint8_t>(0x80 | (name & 0x7f)),
                                         static_cast<std::uint8_t>(name >> 7)};
        out.insert(out.end(), name, 'a');
        out.push_back(0x29);
        out.insert(out.end(), 16, 0);
        return out;
    };
    struct Case
    {
        std::size_t length;
        bool valid;
    };
    // The first two rows sit on both sides of the limit; the third is 4 MiB of input.
    const Case cases[] = {{Multiaddr::MaxLength, true}, {Multiaddr::MaxLength + 1, false}, {4 << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        auto fromText = Multiaddr::Parse(text(c.length));
        EXPECT_EQ(fromText.has_value(), c.valid);
        if (!fromText) {
            // An overlong input is reported by its size instead of being quoted, which keeps the
            // error message short however long the input was.
            EXPECT_EQ(fromText.error().Message(),
                      Sprintf("failed to parse multiaddr of %d bytes: longer than 1024", c.length))
                << "the text itself is not repeated";
        }
        // The helper's two-byte length can hold names below 16384 bytes only, so the 4 MiB row is
        // checked as text alone.
        if (c.length < (1 << 14)) {
            EXPECT_EQ(Multiaddr::FromBytes(binary(c.length)).has_value(), c.valid);
        }
    }
}

// Each form is bounded whichever is read, so an accepted address always reads back in the other:
// a few bytes of code can print as a long name, and a short text can take many bytes.
TEST(Multiaddr, BothFormsAreBoundedWhicheverIsRead)
{
    auto repeat = [](std::string_view part, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += part;
        return out;
    };
    // "/p2p-circuit": 12 characters from 2 bytes; "/ip6/::": 7 characters for 17 bytes.
    const std::string longText = repeat("/p2p-circuit", 100);
    // This makes 700 characters of text but 1700 bytes of binary.
    const std::string longBinary = repeat("/ip6/::", 100);
    // The text has to pass its own bound first; otherwise the failure below would not show that
    // the binary size is checked as well.
    ASSERT_LE(longBinary.size(), Multiaddr::MaxLength);
    auto fromText = Multiaddr::Parse(longBinary);
    ASSERT_FALSE(fromText);
    EXPECT_EQ(fromText.error().Message(),
              "failed to parse multiaddr of 700 bytes: binary form of 1700 bytes, longer than 1024");

    std::vector<std::uint8_t> circuits;
    // The varint a2 02 is 0x22 + 2 * 128 = 290, the code of p2p-circuit. A hundred of them take
    // 200 bytes, well within the limit, yet print as 1200 characters.
    for (int i = 0; i < 100; ++i) circuits.insert(circuits.end(), {0xa2, 0x02});
    auto fromBytes = Multiaddr::FromBytes(circuits);
    ASSERT_FALSE(fromBytes);
    EXPECT_EQ(fromBytes.error(), make_error_code(MultiaddrErrc::InvalidBinary));
    EXPECT_EQ(fromBytes.error().Message(), "text form of 1200 bytes, longer than 1024");
    EXPECT_FALSE(Multiaddr::Parse(longText)) << "the text itself is over the bound";
}

TEST(Multiaddr, ComponentsOrderAndEncapsulation)
{
    const Multiaddr full = addr("/ip4/10.0.0.1/tcp/4001/p2p/" + std::string(idA));
    // Components splits the address in order, and Join below must restore exactly the same address
    // from the pieces.
    const std::vector<Component> parts = full.Components();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].Name(), "ip4");
    EXPECT_EQ(parts[0].ValueString(), "10.0.0.1");
    EXPECT_EQ(parts[1].Code(), protocol::Tcp);
    EXPECT_EQ(parts[1].String(), "/tcp/4001");
    EXPECT_EQ(parts[2].ValueString(), idA);
    EXPECT_EQ(Multiaddr::Join(parts), full);
    EXPECT_EQ(full.ValueForProtocol(protocol::Tcp), "4001");
    // A protocol that does not occur gives nullopt, which differs from a component whose value is
    // empty.
    EXPECT_EQ(full.ValueForProtocol(protocol::Udp), std::nullopt);
    EXPECT_EQ(addr("/ip4/10.0.0.1/tcp/4001").Encapsulate(addr("/p2p/" + std::string(idA))), full);

    // Binary order is numeric order of IPv4 addresses.
    std::vector<Multiaddr> list = {addr("/ip4/192.168.1.20/tcp/5"), addr("/ip4/127.0.0.1/tcp/5"),
                                   addr("/ip4/10.0.0.5/tcp/5"), addr("/ip4/127.0.0.1/tcp/4")};
    std::sort(list.begin(), list.end());
    std::vector<std::string> texts;
    for (const Multiaddr& a : list) texts.push_back(a.String());
    EXPECT_EQ(texts, (std::vector<std::string>{"/ip4/10.0.0.5/tcp/5", "/ip4/127.0.0.1/tcp/4", "/ip4/127.0.0.1/tcp/5",
                                               "/ip4/192.168.1.20/tcp/5"}));
    // A prefix sorts first; the empty address before all.
    EXPECT_LT(addr("/ip4/10.0.0.5"), addr("/ip4/10.0.0.5/tcp/5"));
    EXPECT_LT(Multiaddr(), addr("/ip4/0.0.0.0"));
    EXPECT_EQ(Multiaddr().String(), "");
}

TEST(PeerInfo, FromFullAddress)
{
    // Held as std::string because the cases below build their addresses by concatenation.
    const std::string a(idA), b(idB);
    struct Case
    {
        std::string_view name;
        // The case owns its text: the addresses are temporaries made with operator+, and a
        // string_view to one would dangle once the table is built.
        std::string in;
        std::string id;
        std::vector<std::string> addrs;
    };
    // Only the last /p2p/ component is split off. In the relayed row the result is peer b, while
    // the relay's own /p2p/ component and the p2p-circuit stay in the address. With nothing in
    // front of the ID the address list is empty; it does not hold one empty address.
    const Case cases[] = {
        {"tcp address", "/ip4/192.168.1.20/tcp/4001/p2p/" + a, a, {"/ip4/192.168.1.20/tcp/4001"}},
        {"peer ID only", "/p2p/" + a, a, {}},
        {"legacy ipfs and CID text",
         "/dns4/x.test/tcp/1/ipfs/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
         a,
         {"/dns4/x.test/tcp/1"}},
        {"relayed",
         "/ip4/1.2.3.4/tcp/1/p2p/" + a + "/p2p-circuit/p2p/" + b,
         b,
         {"/ip4/1.2.3.4/tcp/1/p2p/" + a + "/p2p-circuit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = PeerInfoFromP2pAddr(addr(c.in));
        ASSERT_TRUE(info) << info.error().Message();
        EXPECT_EQ(info->ID.String(), c.id);
        std::vector<std::string> addrs;
        for (const Multiaddr& m : info->Addrs) addrs.push_back(m.String());
        EXPECT_EQ(addrs, c.addrs);
    }
    // The last component must be /p2p/<id>.
    for (const Multiaddr& bad :
         {addr("/ip4/1.2.3.4/tcp/1"), addr("/p2p/" + a + "/tcp/1"), addr("/p2p/" + a + "/p2p-circuit"), Multiaddr()}) {
        SCOPED_TRACE(bad.String());
        // The four inputs are an address without a peer ID, an ID followed by something else, a
        // relay address that names no target, and the empty address. They all give the same code
        // and message.
        auto info = PeerInfoFromP2pAddr(bad);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), make_error_code(MultiaddrErrc::InvalidP2pAddr));
        EXPECT_EQ(info.error().Message(), "invalid p2p multiaddr");
    }
}

TEST(PeerInfo, ToFullAddresses)
{
    const std::string a(idA);
    const PeerId id = *PeerId::Parse(a);
    struct Case
    {
        std::string_view name;
        std::vector<std::string> addrs, want;
    };
    // A peer without addresses still yields one entry, the bare /p2p/ component, so its ID is not
    // lost.
    const Case cases[] = {
        {"no addresses", {}, {"/p2p/" + a}},
        {"in order",
         {"/ip4/127.0.0.1/tcp/5", "/ip4/10.0.0.5/tcp/5"},
         {"/ip4/127.0.0.1/tcp/5/p2p/" + a, "/ip4/10.0.0.5/tcp/5/p2p/" + a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerInfo info{id, {}};
        for (const std::string& t : c.addrs) info.Addrs.push_back(addr(t));
        auto full = PeerInfoToP2pAddrs(info);
        ASSERT_TRUE(full);
        std::vector<std::string> texts;
        for (const Multiaddr& m : *full) texts.push_back(m.String());
        EXPECT_EQ(texts, c.want);
        // And back: each full address splits into the same peer and its address.
        for (std::size_t i = 0; i < full->size(); ++i) {
            // Entry i of the result belongs to info.Addrs[i], which is what lets the two lists be
            // compared by index.
            auto back = PeerInfoFromP2pAddr((*full)[i]);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->ID, id);
            // With no addresses the result has one entry but info.Addrs has none, so the empty
            // case must be told apart before indexing.
            EXPECT_EQ(back->Addrs, c.addrs.empty() ? std::vector<Multiaddr>{} : std::vector<Multiaddr>{info.Addrs[i]});
        }
    }
    // A default PeerInfo has no usable peer ID, so there is nothing to append and the call fails.
    EXPECT_FALSE(PeerInfoToP2pAddrs(PeerInfo{}));
    // This text parses as a PeerId, but its sha1 hash is not allowed in a p2p component. The
    // conversion must therefore report an error even when the address list is empty.
    auto sha1Id = PeerId::Parse("bafzbcfabaeaqcaibaeaqcaibaeaqcaibaeaqcai");
    ASSERT_TRUE(sha1Id);
    EXPECT_FALSE(PeerInfoToP2pAddrs(PeerInfo{*sha1Id, {}}));
}

}  // namespace
}  // namespace p2p
