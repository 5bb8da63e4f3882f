// The XX handshake with the libp2p identity payload.
#include "p2p/security/noise/handshake.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/security/noise/payload.hpp"

namespace p2p::noise {
namespace {

constexpr std::size_t dhLength = crypto::X25519KeySize;
constexpr std::size_t sealedKeyLength = dhLength + TagLength;

std::vector<std::uint8_t> signedMessage(const crypto::X25519Key& staticKey)
{
    std::vector<std::uint8_t> msg(StaticKeySignaturePrefix.size() + staticKey.size());
    std::memcpy(msg.data(), StaticKeySignaturePrefix.data(), StaticKeySignaturePrefix.size());
    std::memcpy(msg.data() + StaticKeySignaturePrefix.size(), staticKey.data(), staticKey.size());
    return msg;
}

Error noiseError(NoiseErrc code, std::string_view context = {})
{
    Error e(make_error_code(code));
    return context.empty() ? e : e.With(context);
}

}  // namespace

Result<std::string> AgreeMuxer(std::span<const std::string> initiator, std::span<const std::string> responder)
{
    if (initiator.empty() || responder.empty()) return std::string();
    for (const auto& m : initiator)
        if (std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
    return Error(make_error_code(NoiseErrc::NoCommonMuxer));
}

Result<void> CheckCerthashes(std::span<const std::vector<std::uint8_t>> required,
                             std::span<const std::vector<std::uint8_t>> announced)
{
    if (required.empty()) return {};
    if (announced.empty())
        return Error(make_error_code(NoiseErrc::CerthashMismatch), "noise: the peer sent no webtransport certhashes");
    for (const auto& h : required)
        if (std::find(announced.begin(), announced.end(), h) == announced.end())
            return Error(make_error_code(NoiseErrc::CerthashMismatch));
    return {};
}

Handshake::Handshake(HandshakeConfig config) : config_(std::move(config)), symmetric_(ProtocolName) {}

Result<Handshake> Handshake::Create(HandshakeConfig config)
{
    if (config.identity == nullptr) return MakeError(Errc::InvalidArgument, "noise: no identity key");
    Handshake hs(std::move(config));
    if (hs.config_.staticKey) {
        hs.s_ = *hs.config_.staticKey;
    } else {
        auto s = crypto::X25519Generate();
        if (!s) return s.error();
        hs.s_ = *s;
    }
    if (hs.config_.ephemeralKey) {
        hs.e_ = *hs.config_.ephemeralKey;
    } else {
        auto e = crypto::X25519Generate();
        if (!e) return e.error();
        hs.e_ = *e;
    }
    // The key copies in the config are no longer needed.
    hs.config_.staticKey.reset();
    hs.config_.ephemeralKey.reset();
    hs.symmetric_.MixHash(hs.config_.prologue);
    return hs;
}

bool Handshake::WantsWrite() const
{
    if (failed_ || step_ >= 3) return false;
    const bool initiator = config_.role == Role::Initiator;
    return initiator == (step_ % 2 == 0);
}

Error Handshake::fail(Error e)
{
    failed_ = true;
    error_ = e;
    return e;
}

Result<std::vector<std::uint8_t>> Handshake::ourPayload() const
{
    auto sig = config_.identity->Sign(signedMessage(s_.publicKey));
    if (!sig) return sig.error().With("noise: signing static key");
    Payload p;
    p.identityKey = config_.identity->GetPublic().Encode();
    p.identitySig.assign(sig->begin(), sig->end());
    p.streamMuxers = config_.muxers;
    if (config_.role == Role::Responder) p.webtransportCerthashes = config_.certhashes;
    return EncodePayload(p);
}

Result<void> Handshake::readPayload(std::span<const std::uint8_t> plaintext)
{
    auto payload = DecodePayload(plaintext);
    if (!payload) return payload.error();
    if (payload->identityKey.empty() || payload->identitySig.empty())
        return noiseError(NoiseErrc::BadPayload, "identity missing");
    auto key = PublicKey::Decode(payload->identityKey);
    if (!key) return noiseError(NoiseErrc::BadPayload, key.error().Message());
    auto valid = key->Verify(signedMessage(rs_), payload->identitySig);
    if (!valid || !*valid) return noiseError(NoiseErrc::BadSignature);
    auto peer = PeerId::FromPublicKey(*key);
    if (!peer) return noiseError(NoiseErrc::BadPayload, peer.error().Message());
    if (config_.expectedPeer && *peer != *config_.expectedPeer)
        return Error(make_error_code(NoiseErrc::PeerIdMismatch),
                     "noise: peer ID mismatch: expected " + config_.expectedPeer->String() + ", got " + peer->String());
    // Only the initiator reads message 2, the one that carries the server's certhashes.
    if (config_.role == Role::Initiator)
        if (auto r = CheckCerthashes(config_.requiredCerthashes, payload->webtransportCerthashes); !r) return r;
    remotePeer_ = std::move(*peer);
    remoteKey_ = std::move(*key);
    remoteMuxers_ = std::move(payload->streamMuxers);
    return {};
}

Result<std::vector<std::uint8_t>> Handshake::WriteMessage()
{
    if (failed_) return error_;
    if (!WantsWrite()) return fail(noiseError(NoiseErrc::BadMessage, "write out of turn"));
    std::vector<std::uint8_t> out;
    auto step = [&]() -> Result<void> {
        if (step_ == 0) {  // -> e
            out.insert(out.end(), e_.publicKey.begin(), e_.publicKey.end());
            symmetric_.MixHash(e_.publicKey);
            return symmetric_.EncryptAndHash({}, out);
        }
        auto payload = ourPayload();
        if (!payload) return payload.error();
        if (step_ == 1) {  // <- e, ee, s, es
            out.insert(out.end(), e_.publicKey.begin(), e_.publicKey.end());
            symmetric_.MixHash(e_.publicKey);
            auto ee = crypto::X25519(e_, re_);
            if (!ee) return ee.error();
            if (auto r = symmetric_.MixKey(*ee); !r) return r;
            if (auto r = symmetric_.EncryptAndHash(s_.publicKey, out); !r) return r;
            auto es = crypto::X25519(s_, re_);
            if (!es) return es.error();
            if (auto r = symmetric_.MixKey(*es); !r) return r;
        } else {  // -> s, se
            if (auto r = symmetric_.EncryptAndHash(s_.publicKey, out); !r) return r;
            auto se = crypto::X25519(s_, re_);
            if (!se) return se.error();
            if (auto r = symmetric_.MixKey(*se); !r) return r;
        }
        if (payload->size() > MaxPayloadLength) return noiseError(NoiseErrc::FrameTooLarge);
        return symmetric_.EncryptAndHash(*payload, out);
    };
    if (auto r = step(); !r) return fail(r.error());
    if (out.size() > MaxMessageLength) return fail(noiseError(NoiseErrc::FrameTooLarge));
    ++step_;
    return out;
}

Result<void> Handshake::ReadMessage(std::span<const std::uint8_t> message)
{
    if (failed_) return error_;
    if (WantsWrite() || step_ >= 3) return fail(noiseError(NoiseErrc::BadMessage, "read out of turn"));
    if (message.size() > MaxMessageLength) return fail(noiseError(NoiseErrc::FrameTooLarge));
    auto step = [&]() -> Result<void> {
        std::vector<std::uint8_t> plain;
        if (step_ == 0) {  // -> e, with an empty payload that we accept but ignore
            if (message.size() < dhLength) return noiseError(NoiseErrc::BadMessage, "message 1 too short");
            std::copy_n(message.begin(), dhLength, re_.begin());
            symmetric_.MixHash(re_);
            return symmetric_.DecryptAndHash(message.subspan(dhLength), plain);
        }
        if (step_ == 1) {  // <- e, ee, s, es
            if (message.size() < dhLength + sealedKeyLength + TagLength)
                return noiseError(NoiseErrc::BadMessage, "message 2 too short");
            std::copy_n(message.begin(), dhLength, re_.begin());
            symmetric_.MixHash(re_);
            auto ee = crypto::X25519(e_, re_);
            if (!ee) return noiseError(NoiseErrc::BadMessage, "bad ephemeral key");
            if (auto r = symmetric_.MixKey(*ee); !r) return r;
            std::vector<std::uint8_t> rs;
            if (auto r = symmetric_.DecryptAndHash(message.subspan(dhLength, sealedKeyLength), rs); !r) return r;
            std::copy_n(rs.begin(), dhLength, rs_.begin());
            auto es = crypto::X25519(e_, rs_);
            if (!es) return noiseError(NoiseErrc::BadMessage, "bad static key");
            if (auto r = symmetric_.MixKey(*es); !r) return r;
            if (auto r = symmetric_.DecryptAndHash(message.subspan(dhLength + sealedKeyLength), plain); !r) return r;
        } else {  // -> s, se
            if (message.size() < sealedKeyLength + TagLength)
                return noiseError(NoiseErrc::BadMessage, "message 3 too short");
            std::vector<std::uint8_t> rs;
            if (auto r = symmetric_.DecryptAndHash(message.subspan(0, sealedKeyLength), rs); !r) return r;
            std::copy_n(rs.begin(), dhLength, rs_.begin());
            auto se = crypto::X25519(e_, rs_);
            if (!se) return noiseError(NoiseErrc::BadMessage, "bad static key");
            if (auto r = symmetric_.MixKey(*se); !r) return r;
            if (auto r = symmetric_.DecryptAndHash(message.subspan(sealedKeyLength), plain); !r) return r;
        }
        return readPayload(plain);
    };
    if (auto r = step(); !r) return fail(r.error());
    ++step_;
    return {};
}

Result<HandshakeResult> Handshake::Finish()
{
    if (failed_) return error_;
    if (!Done() || !remotePeer_ || !remoteKey_)
        return MakeError(Errc::InvalidArgument, "noise: handshake not finished");
    const bool initiator = config_.role == Role::Initiator;
    auto muxer = initiator ? AgreeMuxer(config_.muxers, remoteMuxers_) : AgreeMuxer(remoteMuxers_, config_.muxers);
    if (!muxer) return fail(muxer.error());
    auto ciphers = symmetric_.Split();
    if (!ciphers) return fail(ciphers.error());
    HandshakeResult result{
        .send = initiator ? ciphers->first : ciphers->second,
        .receive = initiator ? ciphers->second : ciphers->first,
        .remotePeer = *remotePeer_,
        .remoteKey = *remoteKey_,
        .muxer = std::move(*muxer),
        .handshakeHash = symmetric_.HandshakeHash(),
    };
    return result;
}

}  // namespace p2p::noise
