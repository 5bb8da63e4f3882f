// Fuzzes the identify message decoder and what a decoded message does to a peer store: any
// input decodes or fails, what decodes re-encodes to a message that decodes the same, and
// consuming it keeps the store within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/peerstore/peerStore.hpp"
#include "p2p/protocol/identify/identify.hpp"
#include "p2p/protocol/identify/message.hpp"

namespace {

const p2p::PrivateKey& localKey()
{
    static const p2p::PrivateKey key =
        p2p::PrivateKey::FromEd25519(*p2p::crypto::Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, 1)));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::identify;
    auto decoded = DecodeMessage(std::span(data, size));
    if (!decoded) return 0;
    auto again = DecodeMessage(EncodeMessage(*decoded));
    if (!again || !(*again == *decoded)) std::abort();
    if (decoded->listenAddrs.size() > MaxListenAddrs || decoded->protocols.size() > MaxProtocols) std::abort();

    // The message as it would arrive from the peer whose key it carries, or from a fixed peer.
    p2p::PeerId remote = *p2p::PeerId::FromPublicKey(localKey().GetPublic());
    if (decoded->publicKey) {
        if (auto key = p2p::PublicKey::Decode(*decoded->publicKey)) {
            if (auto id = p2p::PeerId::FromPublicKey(*key)) remote = *id;
        }
    }
    p2p::peerstore::Store store(localKey().GetPublic());
    store.Connected(remote);
    const auto loopback = *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
    for (Kind kind : {Kind::Identify, Kind::Push}) {
        (void)ConsumeMessage(store, remote, loopback, *decoded, kind);
        if (store.Addrs(remote).size() > p2p::peerstore::MaxAddrsPerPeer) std::abort();
        if (store.Protocols(remote).size() > p2p::peerstore::MaxProtocolsPerPeer) std::abort();
    }
    return 0;
}
