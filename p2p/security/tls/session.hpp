// A libp2p TLS 1.3 endpoint as a state machine over memory buffers: network bytes in, network
// bytes out, plaintext through Read and Write. No I/O; secureStream.hpp moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "p2p/base/result.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/security/tls/certificate.hpp"

namespace p2p::tls {

constexpr std::string_view ProtocolId = "/tls/1.0.0";
// ALPN value meaning "no muxer chosen here: negotiate it afterwards".
constexpr std::string_view FallbackAlpn = "libp2p";

struct SessionConfig
{
    bool isClient = true;  // the dialler is the TLS client
    // Our certificate; shared by every connection of a host.
    std::shared_ptr<const Certificate> certificate;
    // Muxers for ALPN, most preferred first (FallbackAlpn is always added last).
    std::vector<std::string> muxers;
    // Client: the peer we dialled; a different authenticated peer fails the handshake.
    std::optional<PeerId> expectedPeer;
};

class Session
{
public:
    [[nodiscard]] static Result<std::unique_ptr<Session>> Create(SessionConfig config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Hands bytes received from the network to TLS.
    [[nodiscard]] Result<void> Feed(std::span<const std::uint8_t> bytes);
    // The same without a copy: room for at least `want` bytes to read into, then how many came.
    [[nodiscard]] std::span<std::uint8_t> InputSpace(std::size_t want);
    void InputWritten(std::size_t n) { inputEnd_ += n; }
    // Moves the bytes TLS wants sent into out (appending); returns whether there were any.
    bool TakeOutput(std::vector<std::uint8_t>& out);
    [[nodiscard]] bool HasOutput() const { return !output_.empty(); }
    // Whether TLS holds received bytes it has not yet returned (a partial record counts).
    [[nodiscard]] bool HasPendingInput() const;
    // Frees the network-side buffers while they are empty, so an idle connection holds none.
    void ReleaseIdleBuffers();

    // Advances the handshake. true: finished; false: needs more network input (send the output
    // first). Errors carry the certificate check's reason when that is what failed.
    [[nodiscard]] Result<bool> Handshake();
    // After the handshake: the verified peer and the muxer ALPN settled (empty for "libp2p").
    [[nodiscard]] const PeerId& RemotePeer() const { return remote_->peer; }
    [[nodiscard]] const PublicKey& RemoteKey() const { return remote_->key; }
    [[nodiscard]] const std::string& Muxer() const { return muxer_; }

    // Decrypts into buf: bytes read, 0 when more network input is needed, StreamErrc::Eof after
    // the peer's close_notify.
    [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> buf);
    // Encrypts all of data into the output.
    [[nodiscard]] Result<void> Write(std::span<const std::uint8_t> data);
    // Queues close_notify: the peer reads EOF after our data.
    [[nodiscard]] Result<void> Shutdown();

private:
    friend struct SessionAccess;
    explicit Session(SessionConfig config) : config_(std::move(config)) {}
    Error sslError(int ret, const char* what);

    SessionConfig config_;
    std::shared_ptr<SSL_CTX> ctx_;  // shared by the sessions of one certificate and role
    SSL* ssl_ = nullptr;
    // Network bytes go through our own buffers, which TLS reads from and writes to through a BIO
    // of ours: no copies through memory BIOs, and nothing held while idle.
    std::vector<std::uint8_t> input_;  // received, TLS has not read [inputPos_, inputEnd_)
    std::size_t inputPos_ = 0;
    std::size_t inputEnd_ = 0;
    std::vector<std::uint8_t> output_;  // for the network
    std::vector<std::uint8_t> alpn_;    // client offer in wire form
    std::optional<VerifiedPeer> remote_;
    std::optional<Error> verifyError_;
    std::string muxer_;
};

}  // namespace p2p::tls
