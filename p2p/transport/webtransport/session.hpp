// A WebTransport session over an HTTP/3 QUIC connection, as the dialler's side: our control stream
// and SETTINGS, the server's checked, the extended CONNECT, then Noise on the first stream. Later
// streams are the session's bidirectional streams, each behind its 0x41 prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/transport/quic/connection.hpp"
#include "p2p/transport/webtransport/frameStream.hpp"

namespace p2p::wt {

// A stream the server opens must show its prefix within this time, or it is reset.
constexpr auto StreamPrefixTimeout = std::chrono::seconds(10);

struct SessionOptions
{
    std::string authority;  // host:port of the CONNECT, an IPv6 host in brackets
    const PrivateKey* identity = nullptr;
    PeerId expectedPeer;
    // The address's certhashes (multihashes): the server's Noise payload must list each.
    std::vector<std::vector<std::uint8_t>> certhashes;
};

class Session;

struct Established
{
    std::shared_ptr<Session> session;
    PeerId remotePeer;
    PublicKey remoteKey;
};

class Session final : public MuxedConn, public std::enable_shared_from_this<Session>
{
public:
    // Opens the session on `conn` (dialled with ALPN "h3") and authenticates the server. On failure
    // the connection is closed. Cancelling is safe.
    [[nodiscard]] static Task<Result<Established>> Establish(std::shared_ptr<quic::Connection> conn,
                                                             SessionOptions options);

    [[nodiscard]] Task<Result<ByteStreamPtr>> OpenStream() override;
    [[nodiscard]] Task<Result<ByteStreamPtr>> AcceptStream() override;
    void Close() override;
    [[nodiscard]] bool Closed() const override { return closed_ || conn_->Closed(); }
    [[nodiscard]] Task<Result<void>> Wait(Clock::duration limit) override;

    [[nodiscard]] const std::shared_ptr<quic::Connection>& Connection() const { return conn_; }

private:
    struct Private
    {};

public:
    Session(Private, std::shared_ptr<quic::Connection> conn);

private:
    static Task<void> acceptUniLoop(std::shared_ptr<Session> self);
    static Task<void> serveUni(std::shared_ptr<Session> self, ByteStreamPtr stream);
    static Task<void> readControl(std::shared_ptr<Session> self, ByteStreamPtr stream);
    static Task<void> acceptLoop(std::shared_ptr<Session> self);
    static Task<void> admit(std::shared_ptr<Session> self, ByteStreamPtr stream);
    static Task<void> watchConnect(std::shared_ptr<Session> self);
    Task<Result<void>> connect(const std::string& authority);
    // Ends the session for `why`; before it was established, Establish reports it.
    void fail(Error why);

    std::shared_ptr<quic::Connection> conn_;
    Executor executor_;
    TaskGroup group_;
    Notifier changed_;  // settings arrived, a stream was admitted, or the session ended
    ByteStreamPtr control_;
    std::unique_ptr<FrameStream> connect_;
    std::uint64_t sessionId_ = 0;
    bool sawControl_ = false;
    bool settingsOk_ = false;
    bool closed_ = false;
    std::optional<Error> error_;
    std::deque<ByteStreamPtr> incoming_;
};

}  // namespace p2p::wt
