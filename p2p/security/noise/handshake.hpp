// The libp2p Noise handshake, Noise_XX_25519_ChaChaPoly_SHA256, as a pure state machine: whole
// handshake messages in, whole handshake messages out, no I/O. The adapter in secureStream.hpp
// frames them and moves them over a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/x25519.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/security/noise/cipherState.hpp"
#include "p2p/security/noise/error.hpp"

namespace p2p::noise {

constexpr std::string_view ProtocolId = "/noise";
constexpr std::string_view ProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Prefix of what the identity key signs: it binds the Noise static key to the libp2p identity.
constexpr std::string_view StaticKeySignaturePrefix = "noise-libp2p-static-key:";

// Every Noise message travels behind a 2-byte big-endian length.
constexpr std::size_t MaxMessageLength = 65535;
constexpr std::size_t TagLength = crypto::ChaChaPolyTagSize;
constexpr std::size_t MaxPlaintextLength = MaxMessageLength - TagLength;
// Message 2 carries e (32), the encrypted s (48) and the payload's tag (16) besides the payload;
// the payload can therefore never exceed what one message holds.
constexpr std::size_t MaxPayloadLength = MaxMessageLength - 32 - 48 - TagLength;

enum class Role
{
    Initiator,
    Responder
};

struct HandshakeConfig
{
    Role role = Role::Initiator;
    // Signs our static key. Must outlive the handshake.
    const PrivateKey* identity = nullptr;
    // Muxers to announce, most preferred first; empty sends no extensions.
    std::vector<std::string> muxers;
    // Initiator: the peer we dialled; a different authenticated peer ends the handshake.
    std::optional<PeerId> expectedPeer;
    // Initiator over WebTransport: the certhashes of the address we dialled (multihash bytes).
    // The responder must list each of them in message 2, which proves the server that holds the
    // Noise identity also chose the certificate we accepted.
    std::vector<std::vector<std::uint8_t>> requiredCerthashes;
    // Responder over WebTransport: the certhashes to announce in message 2; ignored by initiators.
    std::vector<std::vector<std::uint8_t>> certhashes;
    // Prologue both sides mix in; empty on TCP.
    std::vector<std::uint8_t> prologue;
    // Fixed keys for test vectors; fresh random ones when unset.
    std::optional<crypto::X25519KeyPair> staticKey;
    std::optional<crypto::X25519KeyPair> ephemeralKey;
};

// What a completed handshake yields.
struct HandshakeResult
{
    CipherState send;
    CipherState receive;
    PeerId remotePeer;
    PublicKey remoteKey;
    // The muxer both sides agreed on inside the handshake; empty when either side sent no list,
    // so the muxer is negotiated afterwards.
    std::string muxer;
    crypto::Sha256Digest handshakeHash{};
};

// The XX pattern: -> e; <- e, ee, s, es; -> s, se. Initiator writes messages 1 and 3 and reads
// 2; the responder the other way round. Any failure leaves the machine failed: every later call
// returns the same error.
class Handshake
{
public:
    [[nodiscard]] static Result<Handshake> Create(HandshakeConfig config);

    // True when the next step is WriteMessage (false: ReadMessage, or finished).
    [[nodiscard]] bool WantsWrite() const;
    [[nodiscard]] bool Done() const { return step_ == 3 && !failed_; }

    // The next handshake message, without its length prefix.
    [[nodiscard]] Result<std::vector<std::uint8_t>> WriteMessage();
    // Consumes one handshake message (without its length prefix). Checks the peer's identity as
    // soon as its payload arrives.
    [[nodiscard]] Result<void> ReadMessage(std::span<const std::uint8_t> message);
    // After Done(): the transport ciphers, the peer and the agreed muxer.
    [[nodiscard]] Result<HandshakeResult> Finish();

private:
    explicit Handshake(HandshakeConfig config);
    [[nodiscard]] Result<std::vector<std::uint8_t>> ourPayload() const;
    [[nodiscard]] Result<void> readPayload(std::span<const std::uint8_t> plaintext);
    Error fail(Error e);

    HandshakeConfig config_;
    SymmetricState symmetric_;
    crypto::X25519KeyPair s_;
    crypto::X25519KeyPair e_;
    crypto::X25519Key rs_{};
    crypto::X25519Key re_{};
    int step_ = 0;  // messages exchanged so far
    bool failed_ = false;
    Error error_;
    std::optional<PeerId> remotePeer_;
    std::optional<PublicKey> remoteKey_;
    std::vector<std::string> remoteMuxers_;
};

// Whether every required certhash is among the announced ones. Empty required: true. Otherwise
// CerthashMismatch, whose text says whether the list was missing or lacked one.
[[nodiscard]] Result<void> CheckCerthashes(std::span<const std::vector<std::uint8_t>> required,
                                           std::span<const std::vector<std::uint8_t>> announced);

// The muxer the two lists agree on: the first of the initiator's that the responder also lists.
// Empty when either list is empty; NoCommonMuxer when both are non-empty and disjoint.
[[nodiscard]] Result<std::string> AgreeMuxer(std::span<const std::string> initiator,
                                             std::span<const std::string> responder);

}  // namespace p2p::noise
