// Building our identify message and consuming a peer's.
#include "p2p/protocol/identify/identify.hpp"

#include <algorithm>

#include "p2p/multiaddr/protocol.hpp"
#include "p2p/peerstore/scope.hpp"
#include "p2p/protocol/identify/agentVersion.hpp"
#include "p2p/protocol/identify/error.hpp"
#include "p2p/record/peerRecord.hpp"

namespace p2p::identify {
namespace {

// Addresses are stored without the peer's own trailing /p2p/ component, which some peers append.
Multiaddr withoutOwnId(const Multiaddr& addr, const PeerId& id)
{
    auto components = addr.Components();
    if (components.size() < 2) return addr;
    const Component& last = components.back();
    if (last.Code() != protocol::P2p || !std::ranges::equal(last.Value(), id.Bytes())) return addr;
    components.pop_back();
    return Multiaddr::Join(components);
}

}  // namespace

std::string_view AgentVersion() { return GeneratedAgentVersion; }

Message BuildMessage(const LocalInfo& local, const Multiaddr& remote)
{
    using peerstore::Scope;
    const bool loopback = peerstore::AddrScope(remote) == Scope::Loopback;
    Message m;
    m.publicKey = local.publicKey.Encode();
    for (const Multiaddr& a : local.addrs)
        if (loopback || peerstore::AddrScope(a) != Scope::Loopback) m.listenAddrs.push_back(a);
    m.protocols = local.protocols;
    if (!remote.Empty()) m.observedAddr = remote;
    m.protocolVersion = "";
    m.agentVersion = local.agentVersion;
    if (!local.signedRecord.empty()) m.signedPeerRecord = local.signedRecord;
    return m;
}

std::vector<std::uint8_t> EncodeForSending(Message message)
{
    auto bytes = EncodeMessage(message);
    if (bytes.size() > MaxSendLength && message.signedPeerRecord) {
        message.signedPeerRecord.reset();
        bytes = EncodeMessage(message);
    }
    while (bytes.size() > MaxSendLength && !message.listenAddrs.empty()) {
        message.listenAddrs.pop_back();
        bytes = EncodeMessage(message);
    }
    return bytes;
}

Result<Consumed> ConsumeMessage(peerstore::Store& store, const PeerId& remote, const Multiaddr& remoteAddr,
                                const Message& message, Kind kind)
{
    if (message.publicKey) {
        auto key = PublicKey::Decode(*message.publicKey);
        if (!key) return Error(make_error_code(IdentifyErrc::BadKey));
        if (!remote.MatchesPublicKey(*key)) return Error(make_error_code(IdentifyErrc::KeyMismatch));
        auto added = store.AddPubKey(remote, *key);
        if (!added) return added.error();
    }

    Consumed out;
    std::vector<Multiaddr> announced;
    if (message.signedPeerRecord) {
        auto record = record::OpenPeerRecord(*message.signedPeerRecord);
        if (record && record->peerId == remote && store.AcceptRecordSeq(remote, record->seq)) {
            announced = std::move(record->addrs);
            out.fromRecord = true;
        }
    }
    if (!out.fromRecord) announced = message.listenAddrs;
    out.addrsChanged = kind == Kind::Identify || out.fromRecord || !message.listenAddrs.empty();
    if (out.addrsChanged) {
        for (Multiaddr& a : announced) a = withoutOwnId(a, remote);
        out.addrs = peerstore::FilterByRemote(announced, remoteAddr);
        auto stored = store.SetAnnouncedAddrs(remote, out.addrs);
        if (!stored) return stored.error();
    }

    if (kind == Kind::Identify || !message.protocols.empty()) {
        auto stored = store.SetProtocols(remote, message.protocols);
        if (!stored) return stored.error();
    }
    return out;
}

}  // namespace p2p::identify
