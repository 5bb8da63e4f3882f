// The QUIC connection: ngtcp2 callbacks, the packet loops and the stream operations.
#include "p2p/transport/quic/connection.hpp"

#include <array>
#include <cstring>

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>

#include "p2p/base/format.hpp"
#include "p2p/base/scopeExit.hpp"
#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/error.hpp"
#include "p2p/transport/quic/stream.hpp"

namespace p2p::quic {
namespace {

namespace ip = boost::asio::ip;

// Packets written in one go before other work gets the thread; the rest follow at once.
constexpr std::size_t MaxPacketsPerFlush = 64;
// Datagrams read in one go for the same reason.
constexpr std::size_t MaxDatagramsPerRead = 64;
// Data pieces handed to the library per call.
constexpr std::size_t MaxVecs = 16;
// Largest datagram we accept; the library never sends larger than its path MTU.
constexpr std::size_t MaxDatagram = 65536;

ngtcp2_tstamp now()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One packet buffer per thread: every connection of a host runs on the host's one thread and
// copies a packet out before it yields.
std::array<std::uint8_t, MaxDatagram>& packetBuffer()
{
    thread_local std::array<std::uint8_t, MaxDatagram> buf;
    return buf;
}

Error library(const char* what, int rv)
{
    return Error(make_error_code(QuicErrc::Library), Sprintf("quic: %s: %s", what, ngtcp2_strerror(rv)));
}

// "0x" and the value in hexadecimal, at least `digits` digits (versions and error codes read so).
std::string hex(std::uint64_t v, int digits = 1)
{
    static constexpr char symbols[] = "0123456789abcdef";
    std::string out;
    while (v > 0 || static_cast<int>(out.size()) < digits) {
        out.insert(out.begin(), symbols[v & 0xf]);
        v >>= 4;
    }
    return "0x" + out;
}

std::string hexVersion(std::uint32_t v) { return hex(v, 8); }

// A peer's close reason as it may enter our log: bounded, control characters replaced.
std::string printable(std::string_view text)
{
    constexpr std::size_t MaxReason = 200;
    std::string out(text.substr(0, MaxReason));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

socklen_t toSockaddr(const ip::udp::endpoint& ep, sockaddr_storage& out)
{
    std::memcpy(&out, ep.data(), ep.size());
    return static_cast<socklen_t>(ep.size());
}

}  // namespace

// Runs one of the connection's loops with the connection held in the coroutine's own frame (a
// lambda's captures would die with the lambda before the loop ends).
Task<void> Connection::keepAlive(std::shared_ptr<Connection> self, Task<void> (Connection::*loop)())
{
    co_await ((*self).*loop)();
}

// ngtcp2's callbacks. Each only changes our state and wakes waiters: no callback calls back into
// the library's write functions or yields.
struct Connection::Callbacks
{
    static Connection* of(void* user) { return static_cast<Connection*>(user); }

    static int handshakeCompleted(ngtcp2_conn*, void* user)
    {
        Connection* c = of(user);
        c->handshakeDone_ = true;
        c->handshakeWake_.Notify();
        return 0;
    }
    static int recvVersionNegotiation(ngtcp2_conn*, const ngtcp2_pkt_hd*, const std::uint32_t* sv, std::size_t nsv,
                                      void* user)
    {
        of(user)->offeredVersions_.assign(sv, sv + nsv);
        return 0;
    }
    static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user)
    {
        Connection* c = of(user);
        // Unidirectional ones only arrive over HTTP/3: we allow none otherwise.
        c->streams_.emplace(id, std::make_unique<StreamState>(c->executor_));
        if (ngtcp2_is_bidi_stream(id)) {
            c->incoming_.push_back(id);
            c->acceptWake_.Notify();
        } else {
            c->incomingUni_.push_back(id);
            c->acceptUniWake_.Notify();
        }
        return 0;
    }
    static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*)
    {
        Connection* c = of(user);
        StreamState* s = c->find(id);
        if (!s) return 0;
        if (!s->localReset) s->recv.Append({data, len});
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finReceived = true;
        s->changed.Notify();
        return 0;
    }
    static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                               void*)
    {
        Connection* c = of(user);
        if (StreamState* s = c->find(id)) {
            s->send.Acked(offset + len);
            s->changed.Notify();
        }
        return 0;
    }
    static int streamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*)
    {
        Connection* c = of(user);
        // A stream the peer opened gives its place back.
        if (!ngtcp2_conn_is_local_stream(conn, id)) {
            if (ngtcp2_is_bidi_stream(id))
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            else
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
        StreamState* s = c->find(id);
        if (!s) return 0;
        s->ended = true;
        s->send.Clear();
        c->sendable_.erase(id);
        s->changed.Notify();
        if (s->released) c->streams_.erase(id);
        return 0;
    }
    static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*)
    {
        Connection* c = of(user);
        if (StreamState* s = c->find(id)) {
            s->peerReset = true;
            s->changed.Notify();
        }
        return 0;
    }
    static int streamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*)
    {
        return streamReset(nullptr, id, 0, 0, user, nullptr);
    }
    static int extendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* user)
    {
        of(user)->openWake_.Notify();
        return 0;
    }
    static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*)
    {
        Connection* c = of(user);
        if (StreamState* s = c->find(id); s && (s->send.HasUnsent() || (s->finQueued && !s->finSent)))
            c->sendable_.insert(id);
        return 0;
    }
    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*)
    {
        (void)RAND_bytes(dest, static_cast<int>(len));
    }
    static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*)
    {
        if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1 ||
            RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = cidlen;
        return 0;
    }
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn_; }
};

Connection::Connection(Private, Executor executor, DialOptions options, std::shared_ptr<const Credentials> creds)
    : executor_(executor), options_(std::move(options)), creds_(std::move(creds)), socket_(executor), timer_(executor),
      group_(executor), handshakeWake_(executor), acceptWake_(executor), acceptUniWake_(executor), openWake_(executor)
{
    tlsContext_.ref.get_conn = Callbacks::getConn;
    tlsContext_.ref.user_data = this;
    tlsContext_.check = options_.check;
}

Connection::~Connection()
{
    if (conn_) ngtcp2_conn_del(conn_);
}

std::uint32_t Connection::Version() const { return conn_ ? ngtcp2_conn_get_negotiated_version(conn_) : 0; }

Result<void> Connection::start(const ip::udp::endpoint& remote)
{
    boost::system::error_code ec;
    socket_.open(remote.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.connect(remote, ec);
    if (ec) return Error(std::error_code(ec.value(), std::system_category()), "quic: " + ec.message());
    local_ = socket_.local_endpoint(ec);
    if (ec) return Error(std::error_code(ec.value(), std::system_category()), "quic: " + ec.message());
    remote_ = remote;
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localAddr_);
    path_.local.addrlen = toSockaddr(local_, localAddr_);
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddr_);
    path_.remote.addrlen = toSockaddr(remote_, remoteAddr_);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = Callbacks::handshakeCompleted;
    cb.recv_version_negotiation = Callbacks::recvVersionNegotiation;
    cb.stream_open = Callbacks::streamOpen;
    cb.recv_stream_data = Callbacks::recvStreamData;
    cb.acked_stream_data_offset = Callbacks::ackedStreamData;
    cb.stream_close = Callbacks::streamClose;
    cb.stream_reset = Callbacks::streamReset;
    cb.stream_stop_sending = Callbacks::streamStopSending;
    cb.extend_max_local_streams_bidi = Callbacks::extendMaxLocalStreams;
    cb.extend_max_local_streams_uni = Callbacks::extendMaxLocalStreams;
    cb.extend_max_stream_data = Callbacks::extendMaxStreamData;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::newConnectionId;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_window = MaxConnectionWindow;
    settings.max_stream_window = MaxStreamWindow;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.handshakeTimeout).count());
    // Only the version the address names: a peer without it answers with version negotiation,
    // which ends the attempt with a clear error.
    std::uint32_t version = options_.version;
    settings.preferred_versions = &version;
    settings.preferred_versionslen = 1;
    settings.other_versions = &version;
    settings.other_versionslen = 1;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = InitialStreamWindow;
    params.initial_max_stream_data_bidi_remote = InitialStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = InitialConnectionWindow;
    params.initial_max_streams_bidi = MaxIncomingStreams;
    params.initial_max_streams_uni = 0;
    if (options_.http3) {
        params.initial_max_stream_data_uni = UniStreamWindow;
        params.initial_max_streams_uni = MaxIncomingUniStreams;
        params.max_datagram_frame_size = MaxDatagramFrameSize;
    }
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(IdleTimeout).count());
    params.active_connection_id_limit = 4;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 17;
    if (RAND_bytes(dcid.data, static_cast<int>(dcid.datalen)) != 1 ||
        RAND_bytes(scid.data, static_cast<int>(scid.datalen)) != 1)
        return Error(make_error_code(QuicErrc::Library), "quic: no random connection IDs");
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, options_.version, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0)
        return library("creating the connection", rv);
    auto session = MakeClientSession(*creds_, options_.alpn, options_.version, &tlsContext_, options_.serverName);
    if (!session) return session.error();
    session_ = std::move(*session);
    ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
    ngtcp2_conn_set_keep_alive_timeout(
        conn_,
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(KeepAliveInterval).count()));
    return {};
}

Task<Result<std::shared_ptr<Connection>>> Connection::Dial(Executor executor, ip::udp::endpoint remote,
                                                           std::shared_ptr<const Credentials> creds,
                                                           DialOptions options)
{
    auto c = std::make_shared<Connection>(Private{}, executor, std::move(options), std::move(creds));
    if (auto ok = c->start(remote); !ok) co_return ok.error();
    if (!Spawn(executor, keepAlive(c, &Connection::readLoop), c->group_) ||
        !Spawn(executor, keepAlive(c, &Connection::timerLoop), c->group_))
        co_return MakeError(Errc::Closed, "quic: closed");
    // A cancelled or failed dial leaves nothing running.
    bool done = false;
    OnExit closeUnlessDone([&] {
        if (!done) c->Close();
    });
    c->flush();
    while (!c->handshakeDone_ && !c->closed_) {
        if (!co_await c->handshakeWake_.Wait()) co_return MakeError(Errc::Closed, "quic: dial cancelled");
    }
    if (c->closed_) co_return c->reason_ ? *c->reason_ : MakeError(Errc::Closed, "quic: closed");
    done = true;
    co_return c;
}

Task<void> Connection::readLoop()
{
    auto& buf = packetBuffer();
    while (!closed_) {
        auto [ec] = co_await socket_.async_wait(ip::udp::socket::wait_read, UseTuple);
        if (closed_) break;
        if (ec) {
            closeWith(Error(std::error_code(ec.value(), std::system_category()), "quic: " + ec.message()), 0, false);
            break;
        }
        for (std::size_t i = 0; i < MaxDatagramsPerRead && !closed_; ++i) {
            boost::system::error_code rec;
            const std::size_t n = socket_.receive(boost::asio::buffer(buf), 0, rec);
            if (rec == boost::asio::error::would_block) break;
            // An ICMP error for an earlier datagram: nothing listens there. During the handshake
            // that ends the attempt at once, as a refused TCP connect does; later it may be a
            // stray one, and the idle timeout decides.
            if (rec == boost::asio::error::connection_refused) {
                if (handshakeDone_) continue;
                closeWith(Error(make_error_code(QuicErrc::Handshake), "quic: connection refused"), 0, false);
                break;
            }
            if (rec) {
                closeWith(Error(std::error_code(rec.value(), std::system_category()), "quic: " + rec.message()), 0,
                          false);
                break;
            }
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, buf.data(), n, now());
            if (rv != 0) {
                const bool draining = rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING;
                closeWith(readError(rv), rv, !draining && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION);
                break;
            }
        }
        flush();
    }
}

Task<void> Connection::timerLoop()
{
    while (!closed_) {
        (void)co_await timer_.async_wait(UseTuple);
        if (closed_) break;
        if (timer_.expiry() > Clock::now()) continue;  // re-armed meanwhile
        const int rv = ngtcp2_conn_handle_expiry(conn_, now());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            closeWith(Error(make_error_code(handshakeDone_ ? QuicErrc::IdleTimeout : QuicErrc::Handshake),
                            handshakeDone_ ? "quic: idle timeout" : "quic: handshake timed out (no answer)"),
                      0, false);
            break;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            closeWith(Error(make_error_code(QuicErrc::Handshake), "quic: handshake timed out"), 0, false);
            break;
        }
        if (rv != 0) {
            closeWith(library("timer", rv), rv, true);
            break;
        }
        flush();
    }
}

void Connection::armTimer()
{
    if (closed_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
        timer_.expires_at(Clock::time_point::max());
        return;
    }
    timer_.expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry))));
}

void Connection::sendPacket(std::span<const std::uint8_t> packet)
{
    boost::system::error_code ec;
    // A full socket buffer drops the packet: the library treats it as lost and sends it again.
    (void)socket_.send(boost::asio::buffer(packet.data(), packet.size()), 0, ec);
}

void Connection::flush()
{
    if (closed_ || !conn_ || flushing_) return;
    flushing_ = true;
    OnExit unset([this] { flushing_ = false; });
    auto& buf = packetBuffer();
    const ngtcp2_tstamp ts = now();
    ngtcp2_pkt_info pi{};
    std::vector<std::int64_t> ids(sendable_.begin(), sendable_.end());
    std::size_t next = 0;
    std::size_t packets = 0;
    while (true) {
        if (packets >= MaxPacketsPerFlush) {
            // The rest after other work had its turn.
            if (!flushPosted_) {
                flushPosted_ = true;
                boost::asio::post(executor_, [self = shared_from_this()] {
                    self->flushPosted_ = false;
                    self->flush();
                });
            }
            break;
        }
        StreamState* s = nullptr;
        while (next < ids.size()) {
            s = find(ids[next]);
            if (s && !s->ended && !s->localReset && !s->peerReset &&
                (s->send.HasUnsent() || (s->finQueued && !s->finSent)))
                break;
            if (!s || !s->send.HasUnsent()) sendable_.erase(ids[next]);
            s = nullptr;
            ++next;
        }
        std::int64_t id = -1;
        ngtcp2_vec vecs[MaxVecs];
        std::size_t nvecs = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (s) {
            id = ids[next];
            nvecs = s->send.Unsent(vecs, MaxVecs);
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // Everything fits in the vectors given: the FIN may go with it.
            if (s->finQueued && nvecs < MaxVecs) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_, &path_, &pi, buf.data(), NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, &accepted, flags, id, vecs, nvecs, ts);
        if (s && accepted >= 0) {
            std::size_t total = 0;
            for (std::size_t i = 0; i < nvecs; ++i) total += vecs[i].len;
            s->send.Sent(static_cast<std::size_t>(accepted));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(accepted) == total)
                s->finSent = true;
            if (!s->send.HasUnsent() && (!s->finQueued || s->finSent)) {
                sendable_.erase(id);
                ++next;
            }
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // Flow control holds this stream back (extendMaxStreamData brings it back) or it ended.
            if (id >= 0) sendable_.erase(id);
            ++next;
            continue;
        }
        if (n < 0) {
            closeWith(library("writing", static_cast<int>(n)), static_cast<int>(n), true);
            return;
        }
        if (n == 0) break;  // congestion-limited, or nothing left
        sendPacket({buf.data(), static_cast<std::size_t>(n)});
        ++packets;
        // A packet without this stream's data: nothing more of it fits now (connection credit).
        if (s && accepted < 0) ++next;
    }
    // Pacing before the first round-trip sample spaces packets by the library's initial guess of
    // 333 ms: the Initial alone held our next flight (certificate and Finished) back by some
    // 20 ms whatever the real round trip. Those bytes are paced at the first measured one instead.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    armTimer();
}

Error Connection::readError(int rv)
{
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        std::string offered;
        for (auto v : offeredVersions_)
            if (!ngtcp2_is_reserved_version(v)) offered += (offered.empty() ? "" : " ") + hexVersion(v);
        return Error(make_error_code(QuicErrc::VersionNegotiation),
                     Sprintf("quic: version negotiation failed: we offered %s (%s), the peer supports [%s]",
                             hexVersion(options_.version).c_str(), VersionName(options_.version), offered.c_str()));
    }
    if (tlsContext_.checkError) return *tlsContext_.checkError;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        const bool tlsAlert = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                              (ccerr.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR;
        std::string text =
            tlsAlert ? Sprintf("quic: the peer refused the handshake (TLS alert %d)",
                               static_cast<unsigned>(ccerr.error_code & 0xff))
                     : Sprintf("quic: connection closed by peer (%s error %s)",
                               ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                                 : "transport",
                               hex(ccerr.error_code));
        if (!reason.empty()) text += ": " + printable(reason);
        return Error(make_error_code(handshakeDone_ ? QuicErrc::PeerClosed : QuicErrc::Handshake), text);
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        return Error(
            make_error_code(QuicErrc::Handshake),
            Sprintf("quic: TLS handshake failed (alert %d)", static_cast<unsigned>(ngtcp2_conn_get_tls_alert(conn_))));
    }
    return Error(make_error_code(QuicErrc::Protocol), Sprintf("quic: %s", ngtcp2_strerror(rv)));
}

void Connection::closeWith(Error reason, int liberr, bool sendClose)
{
    if (closed_) return;
    if (sendClose && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                        nullptr, 0);
        else if (liberr != 0)
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        else
            ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        auto& buf = packetBuffer();
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn_, &path_, &pi, buf.data(),
                                                          NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, &ccerr, now());
        if (n > 0) sendPacket({buf.data(), static_cast<std::size_t>(n)});
    }
    closed_ = true;
    reason_ = std::move(reason);
    boost::system::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    for (auto& [id, s] : streams_) {
        s->send.Clear();
        s->changed.Notify();
    }
    sendable_.clear();
    handshakeWake_.Notify();
    acceptWake_.Notify();
    acceptUniWake_.Notify();
    openWake_.Notify();
}

void Connection::Close()
{
    if (closed_) return;
    // Every stream is reset first, in the packets just before CONNECTION_CLOSE: a peer then ends
    // its streams as reset, as it does when a yamux connection closes, not as a clean end.
    if (conn_ && handshakeDone_) {
        for (auto& [id, s] : streams_)
            if (!s->ended && !s->localReset) {
                s->localReset = true;
                (void)ngtcp2_conn_shutdown_stream(conn_, id, 0);
            }
        sendable_.clear();
        flush();
    }
    closeWith(MakeError(Errc::Closed, "quic: closed"), 0, true);
}

Connection::StreamState* Connection::find(std::int64_t id)
{
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

ByteStreamPtr Connection::makeStream(std::int64_t id) { return std::make_shared<Stream>(shared_from_this(), id); }

Task<Result<ByteStreamPtr>> Connection::OpenStream() { return openStream(true); }

Task<Result<ByteStreamPtr>> Connection::AcceptStream() { return acceptStream(incoming_, acceptWake_); }

Task<Result<ByteStreamPtr>> Connection::OpenUniStream() { return openStream(false); }

Task<Result<ByteStreamPtr>> Connection::AcceptUniStream()
{
    auto stream = co_await acceptStream(incomingUni_, acceptUniWake_);
    if (!stream) co_return stream;
    // Nothing can be sent on it: the write side counts as closed.
    if (StreamState* s = find(static_cast<const Stream&>(**stream).Id())) {
        s->finQueued = true;
        s->finSent = true;
    }
    co_return stream;
}

Task<Result<ByteStreamPtr>> Connection::openStream(bool bidi)
{
    while (true) {
        if (closed_) co_return Error(make_error_code(StreamErrc::Reset));
        std::int64_t id = -1;
        const int rv =
            bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0) {
            auto state = std::make_unique<StreamState>(executor_);
            if (!bidi) {
                // Nothing ever arrives on a unidirectional stream of ours.
                state->finReceived = true;
                state->eofRead = true;
            }
            streams_.emplace(id, std::move(state));
            co_return makeStream(id);
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return library("opening a stream", rv);
        // The peer's stream limit: wait for its credit.
        if (!co_await openWake_.Wait()) co_return MakeError(Errc::Closed, "quic: cancelled");
    }
}

Task<Result<ByteStreamPtr>> Connection::acceptStream(std::deque<std::int64_t>& queue, Notifier& wake)
{
    while (queue.empty()) {
        if (closed_) co_return reason_ ? *reason_ : MakeError(Errc::Closed, "quic: closed");
        if (!co_await wake.Wait()) co_return MakeError(Errc::Closed, "quic: cancelled");
    }
    const std::int64_t id = queue.front();
    queue.pop_front();
    co_return makeStream(id);
}

Task<Result<std::size_t>> Connection::Read(std::int64_t id, std::span<std::uint8_t> buf)
{
    while (true) {
        StreamState* s = find(id);
        if (!s || s->localReset) co_return Error(make_error_code(StreamErrc::Reset));
        if (s->peerReset) co_return Error(make_error_code(StreamErrc::Reset));
        if (!s->recv.Empty()) {
            const std::size_t n = s->recv.Take(buf);
            if (!closed_) {
                // Credit for what the reader took, and no more: unread data stays bounded.
                (void)ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
                ngtcp2_conn_extend_max_offset(conn_, n);
                flush();
            }
            co_return n;
        }
        if (s->finReceived) {
            s->eofRead = true;
            co_return Error(make_error_code(StreamErrc::Eof));
        }
        if (closed_ || s->ended) co_return Error(make_error_code(StreamErrc::Reset));
        if (!co_await s->changed.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
    }
}

Task<Result<void>> Connection::Write(std::int64_t id, std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        StreamState* s = find(id);
        if (closed_ || !s || s->localReset || s->peerReset || s->ended)
            co_return Error(make_error_code(StreamErrc::Reset));
        if (s->finQueued) co_return Error(make_error_code(StreamErrc::Closed));
        if (s->send.Buffered() >= MaxUnackedPerStream) {
            if (!co_await s->changed.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
            continue;
        }
        const std::size_t take = std::min(data.size(), MaxUnackedPerStream - s->send.Buffered());
        s->send.Append(data.first(take));
        data = data.subspan(take);
        sendable_.insert(id);
        flush();
    }
    co_return Result<void>{};
}

Result<void> Connection::CloseWrite(std::int64_t id)
{
    StreamState* s = find(id);
    if (s && s->finQueued) return {};
    // Torn down before our side was closed: as a write would, fail.
    if (closed_ || !s || s->localReset || s->peerReset || s->ended) return Error(make_error_code(StreamErrc::Reset));
    s->finQueued = true;
    sendable_.insert(id);
    flush();
    return {};
}

void Connection::Reset(std::int64_t id)
{
    StreamState* s = find(id);
    if (!s || s->localReset) return;
    s->localReset = true;
    s->changed.Notify();
    if (closed_ || s->ended) return;
    sendable_.erase(id);
    (void)ngtcp2_conn_shutdown_stream(conn_, id, 0);
    flush();
}

void Connection::Release(std::int64_t id)
{
    StreamState* s = find(id);
    if (!s) return;
    s->released = true;
    if (closed_ || s->ended) {
        streams_.erase(id);
        return;
    }
    // A handle dropped before its stream ended: what it did not finish is reset, so the peer does
    // not wait on it and no data piles up here.
    if (!s->localReset) {
        if (!s->finQueued) (void)ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
        if (!s->eofRead && !s->peerReset) (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
    flush();
}

}  // namespace p2p::quic
