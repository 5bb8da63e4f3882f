// Peer IDs: the published key -> ID vectors, both text forms, validation and error texts.
#include "p2p/identity/peerId.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/base/base58.hpp"
#include "p2p/identity/cid.hpp"
#include "p2p/identity/error.hpp"
#include "p2p/identity/multihash.hpp"
#include "tests/support/hex.hpp"

namespace p2p {
namespace {

using testing_support::FromHex;
using Bytes = std::vector<std::uint8_t>;

// Four framing bytes (08 01 12 40), then the 32-byte seed and its 32-byte public key. The vectors
// below all derive from this key, so they change together.
constexpr std::string_view vectorPrivateKey =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view vectorPublicKey = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// An identity multihash: code 00, length 24 (36 bytes), then the whole encoded public key, which
// is 4 framing bytes plus 32 key bytes.
constexpr std::string_view vectorPeerIdHex =
    "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view vectorPeerId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(PeerId, FixedEd25519KeyGivesKnownId)
{
    auto priv = PrivateKey::Decode(FromHex(vectorPrivateKey));
    ASSERT_TRUE(priv) << priv.error().Message();
    EXPECT_EQ(priv->Encode(), FromHex(vectorPrivateKey));
    const PublicKey pub = priv->GetPublic();
    EXPECT_EQ(pub.Encode(), FromHex(vectorPublicKey));

    auto id = PeerId::FromPublicKey(pub);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Bytes(), FromHex(vectorPeerIdHex));
    EXPECT_EQ(id->String(), vectorPeerId);
    // Without an argument CidString writes base32. The first letter names the base: b for base32,
    // k for base36, z for base58btc.
    EXPECT_EQ(id->CidString(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
    EXPECT_EQ(id->CidString(Multibase::Base36), "k51qzi5uqu5dgy8qsq67hbz73jqkw87l3fgf4a91qb0d9b5173tir7n4vxk1oe");
    EXPECT_EQ(id->CidString(Multibase::Base58Btc), "z5AanNVJCxnGuh8TJu4nye3dE3NbxAd8FB9cr46uVagyFPuibMxok2R");
    EXPECT_TRUE(id->MatchesPublicKey(pub));

    // This works because the identity multihash carries the encoded key itself; an ID made by
    // hashing has nothing to extract.
    auto extracted = id->ExtractPublicKey();
    ASSERT_TRUE(extracted);
    EXPECT_EQ(*extracted, pub);
}

TEST(PeerId, EveryTextFormOfOnePeerParsesToTheSameBytes)
{
    struct Case
    {
        std::string_view name;
        std::vector<std::string_view> texts;
        std::string_view hex;
    };
    // The first text of each case must be the plain base58btc form, because the loop compares
    // String() with it. In the hex text, f marks base16, 01 is the CID version and 72 the content
    // type; the multihash follows.
    const Case cases[] = {
        {"ed25519 published test vector",
         {vectorPeerId, "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
          "k51qzi5uqu5dgy8qsq67hbz73jqkw87l3fgf4a91qb0d9b5173tir7n4vxk1oe",
          "z5AanNVJCxnGuh8TJu4nye3dE3NbxAd8FB9cr46uVagyFPuibMxok2R",
          "f01720024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
         vectorPeerIdHex},
        {"sha2-256 peer, Qm and CID",
         {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
          "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"},
         "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
        {"second ed25519 example",
         {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
         "0024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::string_view text : c.texts) {
            SCOPED_TRACE(text);
            auto id = PeerId::Parse(text);
            ASSERT_TRUE(id) << id.error().Message();
            EXPECT_EQ(id->Bytes(), FromHex(c.hex));
            // Whatever form was read, the base58btc form is written back.
            EXPECT_EQ(id->String(), c.texts.front());
        }
    }
}

TEST(PeerId, ParseErrors)
{
    // The digest is filler: parsing checks the code and the length, not where the digest came
    // from. The same multihash goes into each CID below, so only the content type differs between
    // them.
    const Bytes sha = EncodeMultihash(multihash::Sha2_256, Bytes(32, 7));
    const std::string rawCid = MultibaseEncode(Multibase::Base32, EncodeCidV1(0x55, sha));
    const std::string dagPbCid = MultibaseEncode(Multibase::Base32, EncodeCidV1(0x70, sha));
    // 0x4242 has no name in the content type table, so the error shows it in decimal, 16962.
    const std::string unknownCid = MultibaseEncode(Multibase::Base32, EncodeCidV1(0x4242, sha));
    // A bare sha2-256 multihash in multibase reads as a version 0 CID, content type dag-pb.
    const std::string v0InMultibase = MultibaseEncode(Multibase::Base58Btc, sha);
    struct Case
    {
        std::string_view name;
        std::string text, want;
    };
    // Text starting with "Qm" or "1" is read as plain base58, anything else as multibase with its
    // first character as the prefix. That is why "xyz" and a leading space fail on the prefix:
    // spaces are not trimmed. The ID that is one character short decodes to 33 bytes, of which the
    // second is taken as the length, 2, leaving 31 digest bytes. A lone "1" is a single zero byte,
    // a hash code with no length after it.
    const Case cases[] = {
        {"empty", "", "failed to parse peer ID: empty peer ID"},
        {"base58 digit 0", "Qm0", "failed to parse peer ID: invalid base58 character \"0\" at offset 2"},
        {"one character short", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
         "failed to parse peer ID: multihash length 2 does not match its 31 digest bytes"},
        {"digest shorter than its length", Base58Encode(Bytes{0x00, 0x05, 1, 2, 3}),
         "failed to parse peer ID: multihash length 5 does not match its 3 digest bytes"},
        {"lone 1", "1", "failed to parse peer ID: multihash length: varint truncated"},
        {"unknown multibase", "xyz", "failed to parse peer ID: unsupported multibase prefix \"x\""},
        {"raw CID", rawCid, "can't convert CID of type \"raw\" to a peer ID"},
        {"dag-pb CID", dagPbCid, "can't convert CID of type \"dag-pb\" to a peer ID"},
        {"unnamed content type", unknownCid, "can't convert CID of type \"Code(16962)\" to a peer ID"},
        {"version 0 CID in multibase", v0InMultibase, "can't convert CID of type \"dag-pb\" to a peer ID"},
        {"libp2p-key CID with a malformed multihash",
         MultibaseEncode(Multibase::Base32, Bytes{0x01, 0x72, 0x12, 0x20, 0x00}),
         "failed to parse peer ID: multihash length 32 does not match its 1 digest bytes"},
        {"CID version 2", MultibaseEncode(Multibase::Base32, Bytes{0x02, 0x72, 0x00, 0x00}),
         "failed to parse peer ID: invalid cid version 2"},
        {"space", " 12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
         "failed to parse peer ID: unsupported multibase prefix \" \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = PeerId::Parse(c.text);
        ASSERT_FALSE(id);
        // One code covers both kinds of failure, malformed text and a CID of the wrong content
        // type; only the message tells them apart.
        EXPECT_EQ(id.error(), make_error_code(IdentityErrc::InvalidPeerId));
        EXPECT_EQ(id.error().Message(), c.want);
    }
}

TEST(PeerId, FromBytesAcceptsOnlyPeerIdHashes)
{
    struct Case
    {
        std::string_view name;
        Bytes bytes;
        bool valid;
    };
    // An identity multihash may hold at most 42 bytes, and a sha2-256 one must hold exactly 32.
    // Other hash codes are refused even when well formed, as the sha1 case with its proper 20
    // bytes shows.
    const Case cases[] = {
        {"ed25519 identity", FromHex(vectorPeerIdHex), true},
        {"sha2-256", EncodeMultihash(multihash::Sha2_256, Bytes(32, 1)), true},
        {"identity of 42 bytes", EncodeMultihash(multihash::Identity, Bytes(42, 1)), true},
        {"identity of 43 bytes", EncodeMultihash(multihash::Identity, Bytes(43, 1)), false},
        {"sha2-256 of 31 bytes", EncodeMultihash(multihash::Sha2_256, Bytes(31, 1)), false},
        {"sha1", EncodeMultihash(0x11, Bytes(20, 1)), false},
        {"trailing byte",
         [] {
             Bytes b = FromHex(vectorPeerIdHex);
             // The length byte still says 36 while 37 bytes now follow, so bytes after the digest
             // are an error and are not ignored.
             b.push_back(0);
             return b;
         }(),
         false},
        {"non-minimal length", {0x00, 0x81, 0x00}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = PeerId::FromBytes(c.bytes);
        EXPECT_EQ(id.has_value(), c.valid);
        if (id) {
            EXPECT_EQ(id->Bytes(), c.bytes);
            // What FromBytes accepts must survive the trip through text, including identity
            // multihashes that do not hold a key.
            auto back = PeerId::Parse(id->String());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, *id);
        }
    }
}

TEST(PeerId, TextTakesAnyWellFormedMultihashBytesOnlyPeerIdHashes)
{
    // From text any hash function is read; from bytes (and in /p2p/ addresses) only identity and
    // sha2-256 are peer IDs.
    const Bytes sha1 = EncodeMultihash(0x11, Bytes(20, 1));
    // 50 bytes is over the 42-byte limit for identity peer IDs, yet the multihash is well formed,
    // so Parse takes it and FromBytes does not.
    const Bytes longIdentity = EncodeMultihash(multihash::Identity, Bytes(50, 1));
    for (const Bytes& mh : {sha1, longIdentity}) {
        // 0x72 is the libp2p-key content type, the one Parse accepts; with another type the CID
        // would be refused before its hash mattered.
        const std::string cid = MultibaseEncode(Multibase::Base32, EncodeCidV1(0x72, mh));
        SCOPED_TRACE(cid);
        auto id = PeerId::Parse(cid);
        ASSERT_TRUE(id) << id.error().Message();
        EXPECT_EQ(id->Bytes(), mh);
        // A successful Parse is therefore no proof of a usable peer ID; code that needs one has to
        // ask Valid() as well.
        EXPECT_FALSE(id->Valid());
        EXPECT_FALSE(PeerId::FromBytes(mh));
        EXPECT_EQ(id->CidString(), cid);
    }
    // The same holds without a CID: the leading zero byte of an identity multihash becomes a "1"
    // in base58, which selects the plain base58 reading.
    auto identityText = PeerId::Parse(Base58Encode(longIdentity));
    ASSERT_TRUE(identityText);
    EXPECT_EQ(identityText->Bytes(), longIdentity);
    EXPECT_TRUE(PeerId::Parse(vectorPeerId)->Valid());
}

TEST(PeerId, LargeKeysAreHashed)
{
    // The encoding is 4 bytes of framing plus the data: 38 data bytes make exactly 42.
    struct Case
    {
        std::size_t dataSize;
        bool inlined;
    };
    // 38 + 4 = 42 bytes still fits inline, and 39 + 4 = 43 is the first size to be hashed. 294
    // data bytes lie far beyond the limit. The data is filler, since the ID depends on the encoded
    // bytes and not on a working key.
    for (const Case c : {Case{38, true}, Case{39, false}, Case{294, false}}) {
        SCOPED_TRACE(c.dataSize);
        auto key = PublicKey::Make(KeyType::Ecdsa, Bytes(c.dataSize, 0x30));
        ASSERT_TRUE(key);
        auto id = PeerId::FromPublicKey(*key);
        ASSERT_TRUE(id);
        // The first byte is the hash code: 00 for identity, 12 for sha2-256. A sha2-256 multihash
        // starts with 12 20, which in base58 always gives "Qm".
        EXPECT_EQ(id->Bytes()[0], c.inlined ? 0x00 : 0x12);
        EXPECT_EQ(id->String().starts_with("Qm"), !c.inlined);
        // A hashed ID can still be checked against a key, although the key cannot be recovered
        // from it.
        EXPECT_TRUE(id->MatchesPublicKey(*key));
        auto extracted = id->ExtractPublicKey();
        if (c.inlined) {
            ASSERT_TRUE(extracted);
            EXPECT_EQ(*extracted, *key);
        } else {
            ASSERT_FALSE(extracted);
            EXPECT_EQ(extracted.error(), make_error_code(IdentityErrc::NoEmbeddedKey));
        }
    }
}

TEST(PeerId, FreshKeysRoundTripThroughEveryTextForm)
{
    std::unordered_set<PeerId> seen;
    for (int i = 0; i < 4; ++i) {
        auto priv = PrivateKey::Generate();
        ASSERT_TRUE(priv);
        auto id = PeerId::FromPublicKey(priv->GetPublic());
        ASSERT_TRUE(id);
        // Ed25519 IDs are 38 bytes and share their first six, 00 24 08 01 12 20, so every fresh
        // key gives the same text length and the same opening characters.
        EXPECT_EQ(id->String().size(), 52u);
        EXPECT_TRUE(id->String().starts_with("12D3KooW"));
        // The insert fails on a duplicate, so this shows that the four keys differ and also
        // exercises the hash and equality of PeerId.
        EXPECT_TRUE(seen.insert(*id).second);
        // The list mixes alphabets, letter case and padding; Parse has to pick the base from the
        // prefix alone.
        for (Multibase base : {Multibase::Base32, Multibase::Base36, Multibase::Base58Btc, Multibase::Base16,
                               Multibase::Base64Url, Multibase::Base32PadUpper}) {
            auto back = PeerId::Parse(id->CidString(base));
            ASSERT_TRUE(back) << back.error().Message();
            EXPECT_EQ(*back, *id);
        }
        auto back = PeerId::Parse(id->String());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *id);
    }
    // A default-constructed ID holds no bytes, and it must not compare equal to a real one.
    EXPECT_TRUE(PeerId().Empty());
    EXPECT_NE(PeerId(), *PeerId::Parse(vectorPeerId));
    // Ordered by bytes: identity multihashes (00...) before sha2-256 ones (12...).
    EXPECT_LT(*PeerId::Parse(vectorPeerId), *PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));
}

}  // namespace
}  // namespace p2p
