// A QUIC client connection: ngtcp2 driven by the owner's Asio executor over a UDP socket of its
// own, with the library's streams offered as the connection's streams. Loss recovery, congestion
// control and flow control are the library's; this class moves packets, runs its timer and holds
// each stream's data.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/muxedConn.hpp"
#include "p2p/transport/quic/streamBuffers.hpp"
#include "p2p/transport/quic/tlsClient.hpp"

namespace p2p::quic {

// Streams the peer may have open towards us at once; more wait for our credit. As for yamux.
constexpr std::uint64_t MaxIncomingStreams = 256;
// Flow-control credit per stream at the start, and the most the library's window tuning may grow
// it to: the data one stream can hold here unread. As for yamux.
constexpr std::uint64_t InitialStreamWindow = 256 * 1024;
constexpr std::uint64_t MaxStreamWindow = 16 * 1024 * 1024;
// The same for the whole connection.
constexpr std::uint64_t InitialConnectionWindow = 1024 * 1024;
constexpr std::uint64_t MaxConnectionWindow = 24 * 1024 * 1024;
// Data written to one stream and not yet acknowledged; Write waits above it.
constexpr std::size_t MaxUnackedPerStream = 256 * 1024;
// Nothing heard for this long ends the connection; keep-alive packets go out well before.
constexpr std::chrono::seconds IdleTimeout{30};
constexpr std::chrono::seconds KeepAliveInterval{15};
// HTTP/3 only: unidirectional streams the peer may open (its control stream, QPACK streams and a
// few to spare), and the credit for each. Their contents are a few small frames.
constexpr std::uint64_t MaxIncomingUniStreams = 8;
constexpr std::uint64_t UniStreamWindow = 64 * 1024;
// HTTP/3 only: a WebTransport server requires datagram support to be on; we read none.
constexpr std::uint64_t MaxDatagramFrameSize = 65535;

struct DialOptions
{
    std::uint32_t version = 0;           // VersionV1 or VersionDraft29
    Clock::duration handshakeTimeout{};  // the whole handshake, from the first packet
    std::string alpn = "libp2p";
    std::string serverName;  // SNI; none when empty
    CertificateCheck check;  // the peer's certificate
    // For HTTP/3: the peer may open unidirectional streams, and datagrams are enabled.
    bool http3 = false;
};

class Connection final : public MuxedConn, public std::enable_shared_from_this<Connection>
{
public:
    // Connects to `remote` and finishes the handshake. Cancelling is safe: the attempt is closed.
    [[nodiscard]] static Task<Result<std::shared_ptr<Connection>>> Dial(Executor executor,
                                                                        boost::asio::ip::udp::endpoint remote,
                                                                        std::shared_ptr<const Credentials> creds,
                                                                        DialOptions options);
    ~Connection() override;

    [[nodiscard]] Task<Result<ByteStreamPtr>> OpenStream() override;
    [[nodiscard]] Task<Result<ByteStreamPtr>> AcceptStream() override;
    // HTTP/3 only: a unidirectional stream of ours (reads fail), and the next one the peer opens
    // (writes fail).
    [[nodiscard]] Task<Result<ByteStreamPtr>> OpenUniStream();
    [[nodiscard]] Task<Result<ByteStreamPtr>> AcceptUniStream();
    // Sends CONNECTION_CLOSE (no error) and ends every stream with "stream reset".
    void Close() override;
    [[nodiscard]] bool Closed() const override { return closed_; }
    [[nodiscard]] Task<Result<void>> Wait(Clock::duration limit) override { return group_.Wait(limit); }

    [[nodiscard]] boost::asio::ip::udp::endpoint LocalEndpoint() const { return local_; }
    [[nodiscard]] const p2p::Executor& GetExecutor() const { return executor_; }
    // The version the handshake settled on.
    [[nodiscard]] std::uint32_t Version() const;
    // Why the connection ended, once it has.
    [[nodiscard]] std::optional<Error> CloseReason() const { return reason_; }

    // The stream operations, by stream ID (Stream calls these).
    [[nodiscard]] Task<Result<std::size_t>> Read(std::int64_t id, std::span<std::uint8_t> buf);
    [[nodiscard]] Task<Result<void>> Write(std::int64_t id, std::span<const std::uint8_t> data);
    [[nodiscard]] Result<void> CloseWrite(std::int64_t id);
    void Reset(std::int64_t id);
    void Release(std::int64_t id);

    // ngtcp2's callbacks reach the connection through this.
    struct Callbacks;

private:
    struct Private
    {};

public:
    Connection(Private, Executor executor, DialOptions options, std::shared_ptr<const Credentials> creds);

private:
    struct StreamState
    {
        explicit StreamState(const Executor& executor) : changed(executor) {}
        Notifier changed;
        SendBuffer send;
        RecvBuffer recv;
        bool finQueued = false;    // CloseWrite was called
        bool finSent = false;      // the FIN went to the library
        bool finReceived = false;  // the peer's FIN arrived
        bool eofRead = false;      // the reader saw the end
        bool peerReset = false;    // RESET_STREAM or STOP_SENDING from the peer
        bool localReset = false;   // Reset on our side
        bool ended = false;        // the library closed the stream
        bool released = false;     // no handle refers to it any more
    };

    Result<void> start(const boost::asio::ip::udp::endpoint& remote);
    static Task<void> keepAlive(std::shared_ptr<Connection> self, Task<void> (Connection::*loop)());
    Task<void> readLoop();
    Task<void> timerLoop();
    void flush();
    void armTimer();
    void sendPacket(std::span<const std::uint8_t> packet);
    // Ends the connection with `reason`; sends CONNECTION_CLOSE for `liberr` unless the peer
    // closed (0: an application close without error).
    void closeWith(Error reason, int liberr, bool sendClose);
    Error readError(int rv);
    StreamState* find(std::int64_t id);
    ByteStreamPtr makeStream(std::int64_t id);
    Task<Result<ByteStreamPtr>> openStream(bool bidi);
    Task<Result<ByteStreamPtr>> acceptStream(std::deque<std::int64_t>& queue, Notifier& wake);
    void dropIfDone(std::int64_t id);

    Executor executor_;
    DialOptions options_;
    std::shared_ptr<const Credentials> creds_;
    SessionContext tlsContext_;
    SessionPtr session_;
    ngtcp2_conn* conn_ = nullptr;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_, remote_;
    sockaddr_storage localAddr_{}, remoteAddr_{};
    ngtcp2_path path_{};
    boost::asio::steady_timer timer_;
    TaskGroup group_;
    Notifier handshakeWake_;
    Notifier acceptWake_;
    Notifier acceptUniWake_;
    Notifier openWake_;
    std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
    std::deque<std::int64_t> incoming_;
    std::deque<std::int64_t> incomingUni_;
    std::set<std::int64_t> sendable_;             // streams with data or a FIN to hand to the library
    std::vector<std::uint32_t> offeredVersions_;  // from a version negotiation packet
    std::optional<Error> reason_;
    bool handshakeDone_ = false;
    bool closed_ = false;
    bool flushing_ = false;
    bool flushPosted_ = false;
};

}  // namespace p2p::quic
