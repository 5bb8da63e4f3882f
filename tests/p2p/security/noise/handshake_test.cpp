// The Noise XX state machine: the published vector byte for byte, agreement between two
// machines, and every way a peer's message can be wrong.
#include "p2p/security/noise/handshake.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/crypto/ed25519.hpp"
#include "p2p/security/noise/payload.hpp"
#include "tests/support/hex.hpp"

namespace p2p::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FromHex;

std::string toHex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    for (auto b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
}

PrivateKey keyFromSeed(const Bytes& seed)
{
    return PrivateKey::FromEd25519(crypto::Ed25519PrivateKey::FromSeed(seed).value());
}

PrivateKey freshKey() { return PrivateKey::Generate().value(); }

PeerId peerOf(const PrivateKey& key) { return PeerId::FromPublicKey(key.GetPublic()).value(); }

crypto::X25519KeyPair x25519(std::string_view privateHex)
{
    return crypto::X25519FromPrivate(FromHex(privateHex)).value();
}

const std::vector<std::string> yamux = {"/yamux/1.0.0"};

HandshakeConfig config(Role role, const PrivateKey& key, std::vector<std::string> muxers = yamux)
{
    HandshakeConfig c;
    c.role = role;
    c.identity = &key;
    c.muxers = std::move(muxers);
    return c;
}

// Runs both machines to completion, handing each message across; returns the first error.
Result<void> run(Handshake& initiator, Handshake& responder)
{
    for (int i = 0; i < 3; ++i) {
        Handshake& writer = i % 2 == 0 ? initiator : responder;
        Handshake& reader = i % 2 == 0 ? responder : initiator;
        auto msg = writer.WriteMessage();
        if (!msg) return msg.error();
        if (auto r = reader.ReadMessage(*msg); !r) return r;
    }
    return {};
}

TEST(NoiseHandshake, PublishedVector)
{
    const auto initiatorKey = keyFromSeed(FromHex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"));
    const auto responderKey = keyFromSeed(FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
    auto ic = config(Role::Initiator, initiatorKey);
    ic.staticKey = x25519("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
    ic.ephemeralKey = x25519("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
    ic.expectedPeer = PeerId::Parse("12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf").value();
    auto rc = config(Role::Responder, responderKey);
    rc.staticKey = x25519("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
    rc.ephemeralKey = x25519("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
    auto initiator = Handshake::Create(ic).value();
    auto responder = Handshake::Create(rc).value();

    const std::string frames[] = {
        "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944",
        "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aa"
        "a3629a5a8639392490e5b90b20f024c6abdc05d618c61c13a3fe07127982eb5ca75059a206a6abbf8691db5c92745a3d1dd54f271b"
        "3ca0754c455ab0c75877500bc92bd052d9d5a1f0d5ce89b90be7e4e38f12c011413273ad38ed31947faf236ed1d397fed6765ea860"
        "7141028f0acc907f232991a9ef5588d9ab68384e45192a3ab3503974a5cae505fe7ff65e88cf556e27352dde1d067894ef5ed04d9f"
        "cfb021dd",
        "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a8c502cfe8549128015cba7e3181dd28c714c3d6e0e8"
        "ecd41217ddfdf0afb41507a1be308a2142c5bd7aa4533305677b3e694b63076f9d2df0fe4d73b419771080a6cf96b37385017659"
        "6856cd9886b5ccf7b92fd0b13c9d40153da17beeda35f1631e57da5fabbc42aaeea8ff1a68839842fe9190823c6eb044e1b00c76"
        "0b0081d2628ff15e062ef3a78dbf54f80e748a5f3d177c2954974e",
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        Handshake& writer = i % 2 == 0 ? initiator : responder;
        Handshake& reader = i % 2 == 0 ? responder : initiator;
        auto msg = writer.WriteMessage();
        ASSERT_TRUE(msg) << msg.error().Message();
        EXPECT_EQ(toHex(*msg), frames[i]);
        auto r = reader.ReadMessage(*msg);
        ASSERT_TRUE(r) << r.error().Message();
    }
    auto i = initiator.Finish();
    auto r = responder.Finish();
    ASSERT_TRUE(i && r);
    EXPECT_EQ(toHex(i->handshakeHash), "435f35c262f193b190ab5e0b2c917c06137a57c1b970b9ef75279299e2e7b71c");
    EXPECT_EQ(i->handshakeHash, r->handshakeHash);
    EXPECT_EQ(i->remotePeer.String(), "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf");
    EXPECT_EQ(r->remotePeer.String(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    EXPECT_EQ(i->muxer, "/yamux/1.0.0");
    EXPECT_EQ(r->muxer, "/yamux/1.0.0");

    const std::string_view hello = "hello";
    Bytes out;
    ASSERT_TRUE(i->send.Encrypt({}, Bytes(hello.begin(), hello.end()), out));
    EXPECT_EQ(toHex(out), "1c40fc5d2d6a1c8becb87e6ca04de167d47d072e50");
    Bytes plain;
    ASSERT_TRUE(r->receive.Decrypt({}, out, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), hello);
    out.clear();
    ASSERT_TRUE(r->send.Encrypt({}, Bytes(hello.begin(), hello.end()), out));
    EXPECT_EQ(toHex(out), "bd7220d73c0f7ff50fd460c229eb00798842dfa23d");
}

TEST(NoiseHandshake, FreshKeysAgree)
{
    const auto a = freshKey(), b = freshKey();
    auto ic = config(Role::Initiator, a);
    ic.expectedPeer = peerOf(b);
    auto initiator = Handshake::Create(ic).value();
    auto responder = Handshake::Create(config(Role::Responder, b)).value();
    EXPECT_TRUE(initiator.WantsWrite());
    EXPECT_FALSE(responder.WantsWrite());
    ASSERT_TRUE(run(initiator, responder));
    EXPECT_TRUE(initiator.Done() && responder.Done());
    auto i = initiator.Finish().value();
    auto r = responder.Finish().value();
    EXPECT_EQ(i.remotePeer, peerOf(b));
    EXPECT_EQ(r.remotePeer, peerOf(a));
    EXPECT_EQ(r.remoteKey, a.GetPublic());
    // Each side's sending key is the other's receiving key.
    Bytes sealed, opened;
    const Bytes text = {1, 2, 3};
    ASSERT_TRUE(r.send.Encrypt({}, text, sealed));
    ASSERT_TRUE(i.receive.Decrypt({}, sealed, opened));
    EXPECT_EQ(opened, text);
}

TEST(NoiseHandshake, MuxerAgreement)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> initiator, responder;
        std::string muxer;
        bool ok;
    };
    const Case cases[] = {
        {"both yamux", yamux, yamux, "/yamux/1.0.0", true},
        {"initiator order wins", {"/a", "/b"}, {"/b", "/a"}, "/a", true},
        {"only second shared", {"/a", "/b"}, {"/c", "/b"}, "/b", true},
        {"initiator sent none", {}, yamux, "", true},
        {"responder sent none", yamux, {}, "", true},
        {"disjoint lists fail", {"/a"}, {"/b"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = freshKey(), b = freshKey();
        auto initiator = Handshake::Create(config(Role::Initiator, a, c.initiator)).value();
        auto responder = Handshake::Create(config(Role::Responder, b, c.responder)).value();
        ASSERT_TRUE(run(initiator, responder));
        auto i = initiator.Finish();
        auto r = responder.Finish();
        ASSERT_EQ(i.has_value(), c.ok);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(i->muxer, c.muxer);
            EXPECT_EQ(r->muxer, c.muxer);
        } else {
            EXPECT_EQ(i.error(), make_error_code(NoiseErrc::NoCommonMuxer));
        }
    }
}

TEST(NoiseHandshake, WrongExpectedPeerEndsAtMessageTwo)
{
    const auto a = freshKey(), b = freshKey(), other = freshKey();
    auto ic = config(Role::Initiator, a);
    ic.expectedPeer = peerOf(other);
    auto initiator = Handshake::Create(ic).value();
    auto responder = Handshake::Create(config(Role::Responder, b)).value();
    auto r = run(initiator, responder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(NoiseErrc::PeerIdMismatch));
    EXPECT_NE(r.error().Message().find(peerOf(b).String()), std::string::npos);
    // The failed machine stays failed and never produces message 3.
    EXPECT_FALSE(initiator.WriteMessage());
    EXPECT_FALSE(initiator.Finish());
}

// Plays the responder by hand so that message 2 can carry any payload at all.
Bytes responderMessage2(const Bytes& message1, const crypto::X25519KeyPair& s, const Bytes& payload)
{
    SymmetricState ss(ProtocolName);
    ss.MixHash({});
    ss.MixHash(std::span(message1).first(32));
    ss.MixHash({});  // message 1's empty payload
    crypto::X25519Key re{};
    std::copy_n(message1.begin(), 32, re.begin());
    auto e = crypto::X25519Generate().value();
    Bytes out(e.publicKey.begin(), e.publicKey.end());
    ss.MixHash(e.publicKey);
    EXPECT_TRUE(ss.MixKey(crypto::X25519(e.privateKey, re).value()));
    EXPECT_TRUE(ss.EncryptAndHash(s.publicKey, out));
    EXPECT_TRUE(ss.MixKey(crypto::X25519(s.privateKey, re).value()));
    EXPECT_TRUE(ss.EncryptAndHash(payload, out));
    return out;
}

Bytes signStatic(const PrivateKey& key, const crypto::X25519Key& staticKey)
{
    Bytes msg(StaticKeySignaturePrefix.begin(), StaticKeySignaturePrefix.end());
    msg.insert(msg.end(), staticKey.begin(), staticKey.end());
    return key.Sign(msg).value();
}

TEST(NoiseHandshake, RejectsBadResponderPayloads)
{
    const auto a = freshKey(), b = freshKey(), c = freshKey();
    const auto s = crypto::X25519Generate().value();
    const auto otherStatic = crypto::X25519Generate().value();
    auto payload = [](Bytes key, Bytes sig) {
        return EncodePayload(Payload{.identityKey = std::move(key), .identitySig = std::move(sig), .streamMuxers = {}});
    };
    const Bytes bKey = b.GetPublic().Encode();
    struct Case
    {
        const char* name;
        Bytes payload;
        std::error_code code;
    };
    const Case cases[] = {
        {"valid (control)", payload(bKey, signStatic(b, s.publicKey)), {}},
        {"not protobuf", {0xff, 0xff, 0xff}, make_error_code(NoiseErrc::BadPayload)},
        {"empty", {}, make_error_code(NoiseErrc::BadPayload)},
        {"no signature", payload(bKey, {}), make_error_code(NoiseErrc::BadPayload)},
        {"key not a key", payload({0x08, 0x01}, signStatic(b, s.publicKey)), make_error_code(NoiseErrc::BadPayload)},
        {"signed other static key", payload(bKey, signStatic(b, otherStatic.publicKey)),
         make_error_code(NoiseErrc::BadSignature)},
        {"signed by someone else", payload(bKey, signStatic(c, s.publicKey)), make_error_code(NoiseErrc::BadSignature)},
        {"signature flipped",
         [&] {
             auto sig = signStatic(b, s.publicKey);
             sig[5] ^= 1;
             return payload(bKey, sig);
         }(),
         make_error_code(NoiseErrc::BadSignature)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto initiator = Handshake::Create(config(Role::Initiator, a)).value();
        auto m1 = initiator.WriteMessage().value();
        auto r = initiator.ReadMessage(responderMessage2(m1, s, k.payload));
        if (!k.code) {
            EXPECT_TRUE(r) << r.error().Message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.code) << r.error().Message();
    }
}

// Over WebTransport the server's message 2 must list every certhash of the address we dialled;
// the check runs as message 2 is read, so a failing initiator never sends message 3.
TEST(NoiseHandshake, RequiredCerthashes)
{
    const Bytes ours = FromHex("1220" + std::string(64, 'a'));
    const Bytes next = FromHex("1220" + std::string(64, 'b'));
    const Bytes other = FromHex("1220" + std::string(64, 'c'));
    struct Case
    {
        const char* name;
        std::vector<Bytes> required, announced;
        std::string error;  // empty: the handshake completes
    };
    const Case cases[] = {
        {"lists ours", {ours}, {ours}, ""},
        {"lists ours among others", {ours}, {other, ours, next}, ""},
        {"lists both we dialled", {ours, next}, {next, ours}, ""},
        {"nothing required, none listed", {}, {}, ""},
        {"nothing required, some listed", {}, {other}, ""},
        {"lists others only", {ours}, {other, next}, "noise: the peer's certhashes leave out one we dialled"},
        {"lists one of two we dialled", {ours, next}, {ours}, "noise: the peer's certhashes leave out one we dialled"},
        {"lists none", {ours}, {}, "noise: the peer sent no webtransport certhashes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = freshKey(), b = freshKey();
        auto ic = config(Role::Initiator, a, {});
        ic.requiredCerthashes = c.required;
        auto rc = config(Role::Responder, b, {});
        rc.certhashes = c.announced;
        auto initiator = Handshake::Create(ic).value();
        auto responder = Handshake::Create(rc).value();
        auto r = run(initiator, responder);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_TRUE(initiator.Finish());
            EXPECT_TRUE(responder.Finish());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(NoiseErrc::CerthashMismatch));
        EXPECT_EQ(r.error().Message(), c.error);
        EXPECT_FALSE(responder.Done());
        EXPECT_FALSE(initiator.WriteMessage());
    }
}

// Certhashes belong to the server's message 2 only: an initiator configured with some does not
// announce them, and a responder does not check any.
TEST(NoiseHandshake, CerthashesOnlyFromTheResponder)
{
    const auto a = freshKey(), b = freshKey();
    const Bytes hash = FromHex("1220" + std::string(64, 'a'));
    auto ic = config(Role::Initiator, a);
    ic.certhashes = {hash};
    auto initiator = Handshake::Create(ic).value();
    auto rc = config(Role::Responder, b);
    rc.requiredCerthashes = {hash};
    auto responder = Handshake::Create(rc).value();
    auto m1 = initiator.WriteMessage().value();
    ASSERT_TRUE(responder.ReadMessage(m1));
    ASSERT_TRUE(initiator.ReadMessage(responder.WriteMessage().value()));
    auto m3 = initiator.WriteMessage().value();
    // Message 3 with the same payload as the vector's: 48 (s) + 120 (payload) + 16 (tag).
    EXPECT_EQ(m3.size(), 48u + 120u + 16u);
    EXPECT_TRUE(responder.ReadMessage(m3));
}

TEST(NoiseHandshake, RejectsDamagedMessages)
{
    // Each case damages one message on its way and names who must notice.
    struct Case
    {
        const char* name;
        int message;
        int flip;
        int cut;
        std::size_t grow;
        std::error_code code;
    };
    const Case cases[] = {
        {"message 1 short", 0, -1, 1, 0, make_error_code(NoiseErrc::BadMessage)},
        {"message 2 short", 1, -1, 130, 0, make_error_code(NoiseErrc::BadMessage)},
        {"message 3 short", 2, -1, 130, 0, make_error_code(NoiseErrc::BadMessage)},
        {"message 2 static key tampered", 1, 40, 0, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 2 payload tampered", 1, 200, 0, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 2 ephemeral key tampered", 1, 3, 0, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 3 tampered", 2, 60, 0, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 3 tag tampered", 2, -2, 0, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 2 payload cut short", 1, -1, 70, 0, make_error_code(NoiseErrc::Decrypt)},
        {"message 2 over 65535 bytes", 1, -1, 0, 70000, make_error_code(NoiseErrc::FrameTooLarge)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = freshKey(), b = freshKey();
        auto initiator = Handshake::Create(config(Role::Initiator, a)).value();
        auto responder = Handshake::Create(config(Role::Responder, b)).value();
        Result<void> failure;
        for (int i = 0; i < 3 && failure; ++i) {
            Handshake& writer = i % 2 == 0 ? initiator : responder;
            Handshake& reader = i % 2 == 0 ? responder : initiator;
            auto msg = writer.WriteMessage().value();
            if (i == c.message) {
                if (c.flip == -2) msg.back() ^= 1;
                if (c.flip >= 0) msg[static_cast<std::size_t>(c.flip)] ^= 1;
                if (c.cut > 0) msg.resize(msg.size() - static_cast<std::size_t>(c.cut));
                msg.resize(msg.size() + c.grow);
            }
            failure = reader.ReadMessage(msg);
        }
        ASSERT_FALSE(failure);
        EXPECT_EQ(failure.error(), c.code) << failure.error().Message();
    }
}

TEST(NoiseHandshake, CallsOutOfTurnFail)
{
    const auto a = freshKey();
    auto responder = Handshake::Create(config(Role::Responder, a)).value();
    EXPECT_FALSE(responder.WriteMessage());
    auto initiator = Handshake::Create(config(Role::Initiator, a)).value();
    EXPECT_FALSE(initiator.ReadMessage(Bytes(32)));
    EXPECT_FALSE(initiator.Finish());
    HandshakeConfig noKey;
    EXPECT_FALSE(Handshake::Create(noKey));
}

TEST(NoiseCipherState, StopsBeforeTheReservedNonce)
{
    CipherState cs(crypto::ChaChaPolyKey{});
    cs.SetNonceForTest(MaxNonce - 1);
    Bytes out;
    EXPECT_TRUE(cs.Encrypt({}, Bytes{1}, out));
    auto r = cs.Encrypt({}, Bytes{1}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(NoiseErrc::NonceExhausted));
}

TEST(NoisePayload, RoundTripAndUnknownFields)
{
    Payload p{.identityKey = {1, 2}, .identitySig = {3}, .streamMuxers = yamux};
    auto bytes = EncodePayload(p);
    // Field 3 (obsolete early data) and an unknown extension are ignored.
    const Bytes extra = {0x1a, 0x01, 0x00};
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    auto back = DecodePayload(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identityKey, p.identityKey);
    EXPECT_EQ(back->identitySig, p.identitySig);
    EXPECT_EQ(back->streamMuxers, p.streamMuxers);
    EXPECT_TRUE(back->hasExtensions);
    // The published payload of the vector: 104 identity bytes then the yamux extension.
    auto vector =
        DecodePayload(FromHex("0a240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"
                              "124015c88cbc1892260a244233ca51bd4e3e36db665996e410c540671ede595004e0944e0a6f"
                              "d147690695625b5533f0e43ca4a35b2a0a401365f1da83b68ce5660f220e120c2f79616d7578"
                              "2f312e302e30"));
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->streamMuxers, yamux);
}

TEST(NoisePayload, Certhashes)
{
    const Bytes hash = FromHex("1220" + std::string(64, 'a'));
    const Payload base{.identityKey = {1, 2}, .identitySig = {3}, .streamMuxers = yamux};
    // Without certhashes the bytes are those of a payload that never knew the field.
    EXPECT_EQ(toHex(EncodePayload(base)), "0a020102120103220e120c2f79616d75782f312e302e30");

    struct Case
    {
        const char* name;
        std::vector<Bytes> hashes;
        bool ok;
    };
    const Case cases[] = {
        {"one", {hash}, true},
        {"two, order kept", {hash, Bytes(34, 7)}, true},
        {"sixteen", std::vector<Bytes>(MaxCerthashes, hash), true},
        {"seventeen", std::vector<Bytes>(MaxCerthashes + 1, hash), false},
        {"at the length bound", {Bytes(MaxCerthashLength, 1)}, true},
        {"a sha2-512 multihash", {Bytes(66, 9)}, true},
        {"past the length bound", {Bytes(MaxCerthashLength + 1, 1)}, false},
        {"one too long among good ones", {hash, Bytes(MaxCerthashLength + 1, 1), hash}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Payload p = base;
        p.webtransportCerthashes = c.hashes;
        auto back = DecodePayload(EncodePayload(p));
        ASSERT_EQ(back.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(back.error(), make_error_code(NoiseErrc::BadPayload));
            continue;
        }
        EXPECT_EQ(back->webtransportCerthashes, c.hashes);
        EXPECT_EQ(back->streamMuxers, yamux);
        EXPECT_EQ(back->identityKey, p.identityKey);
    }
    // Only certhashes: the extensions message appears for them alone.
    Payload only{.identityKey = {1}, .identitySig = {2}};
    only.webtransportCerthashes = {Bytes{0x12, 0x01, 0xff}};
    EXPECT_EQ(toHex(EncodePayload(only)), "0a010112010222050a031201ff");
}

}  // namespace
}  // namespace p2p::noise
