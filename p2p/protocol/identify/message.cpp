// The identify message codec over the generated protobuf classes.
#include "p2p/protocol/identify/message.hpp"

#include "p2p/base/utf8.hpp"
#include "p2p/protocol/identify/error.hpp"
#include "p2p/protocol/identify/identify.pb.h"

namespace p2p::identify {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<Multiaddr> decodeAddr(const std::string& bytes)
{
    if (bytes.size() > MaxAddrLength) return std::nullopt;
    auto addr = Multiaddr::FromBytes(bytesOf(bytes));
    if (!addr) return std::nullopt;
    return std::move(*addr);
}

bool validProtocolId(std::string_view id)
{
    if (id.empty() || id.size() > MaxProtocolIdLength) return false;
    while (!id.empty()) {
        const Utf8Rune r = DecodeUtf8(id);
        if (!r.valid || r.codePoint == '\n') return false;
        id.remove_prefix(r.length);
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeMessage(const Message& message)
{
    pb::Identify msg;
    if (message.publicKey) msg.set_publickey(message.publicKey->data(), message.publicKey->size());
    for (const Multiaddr& a : message.listenAddrs) msg.add_listenaddrs(a.Bytes().data(), a.Bytes().size());
    for (const std::string& p : message.protocols) msg.add_protocols(p);
    if (message.observedAddr)
        msg.set_observedaddr(message.observedAddr->Bytes().data(), message.observedAddr->Bytes().size());
    if (message.protocolVersion) msg.set_protocolversion(*message.protocolVersion);
    if (message.agentVersion) msg.set_agentversion(*message.agentVersion);
    if (message.signedPeerRecord)
        msg.set_signedpeerrecord(message.signedPeerRecord->data(), message.signedPeerRecord->size());
    std::string bytes = msg.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

Result<Message> DecodeMessage(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > MaxMessageLength) return Error(make_error_code(IdentifyErrc::TooLarge));
    pb::Identify msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(make_error_code(IdentifyErrc::Malformed));
    if (static_cast<std::size_t>(msg.listenaddrs_size()) > MaxListenAddrs)
        return Error(make_error_code(IdentifyErrc::TooManyAddrs));
    if (static_cast<std::size_t>(msg.protocols_size()) > MaxProtocols)
        return Error(make_error_code(IdentifyErrc::TooManyProtocols));

    Message out;
    if (msg.has_publickey()) out.publicKey.emplace(msg.publickey().begin(), msg.publickey().end());
    for (const std::string& a : msg.listenaddrs())
        if (auto addr = decodeAddr(a)) out.listenAddrs.push_back(std::move(*addr));
    for (const std::string& p : msg.protocols())
        if (validProtocolId(p)) out.protocols.push_back(p);
    if (msg.has_observedaddr()) out.observedAddr = decodeAddr(msg.observedaddr());
    if (msg.has_protocolversion()) out.protocolVersion = msg.protocolversion();
    if (msg.has_agentversion()) out.agentVersion = msg.agentversion();
    if (msg.has_signedpeerrecord())
        out.signedPeerRecord.emplace(msg.signedpeerrecord().begin(), msg.signedpeerrecord().end());
    return out;
}

Result<void> MergeMessage(Message& into, Message next)
{
    if (into.listenAddrs.size() + next.listenAddrs.size() > MaxListenAddrs)
        return Error(make_error_code(IdentifyErrc::TooManyAddrs));
    if (into.protocols.size() + next.protocols.size() > MaxProtocols)
        return Error(make_error_code(IdentifyErrc::TooManyProtocols));
    into.listenAddrs.insert(into.listenAddrs.end(), std::make_move_iterator(next.listenAddrs.begin()),
                            std::make_move_iterator(next.listenAddrs.end()));
    into.protocols.insert(into.protocols.end(), std::make_move_iterator(next.protocols.begin()),
                          std::make_move_iterator(next.protocols.end()));
    if (next.publicKey) into.publicKey = std::move(next.publicKey);
    if (next.observedAddr) into.observedAddr = std::move(next.observedAddr);
    if (next.protocolVersion) into.protocolVersion = std::move(next.protocolVersion);
    if (next.agentVersion) into.agentVersion = std::move(next.agentVersion);
    if (next.signedPeerRecord) into.signedPeerRecord = std::move(next.signedPeerRecord);
    return {};
}

}  // namespace p2p::identify
