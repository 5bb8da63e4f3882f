// The WebTransport session: HTTP/3 set-up, Noise, and the session's streams.
#include "p2p/transport/webtransport/session.hpp"

#include "p2p/base/scopeExit.hpp"
#include "p2p/security/noise/secureStream.hpp"
#include "p2p/transport/quic/stream.hpp"
#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/headers.hpp"
#include "p2p/transport/webtransport/settings.hpp"
#include "p2p/transport/webtransport/streamPrefix.hpp"

namespace p2p::wt {
namespace {

std::int64_t idOf(const ByteStreamPtr& stream) { return static_cast<const quic::Stream&>(*stream).Id(); }

Error h3Error(H3Errc code, const std::string& text) { return Error(make_error_code(code), "webtransport: " + text); }

}  // namespace

Session::Session(Private, std::shared_ptr<quic::Connection> conn)
    : conn_(std::move(conn)), executor_(conn_->GetExecutor()), group_(executor_), changed_(executor_)
{}

Task<Result<Established>> Session::Establish(std::shared_ptr<quic::Connection> conn, SessionOptions options)
{
    auto self = std::make_shared<Session>(Private{}, std::move(conn));
    bool done = false;
    OnExit closeUnlessDone([&] {
        if (!done) self->Close();
    });

    // Our control stream with our SETTINGS, and the server's read as they come.
    auto control = co_await self->conn_->OpenUniStream();
    if (!control) co_return control.error();
    self->control_ = *control;
    const auto preface = ControlStreamPreface();
    if (auto w = co_await self->control_->Write(preface); !w) co_return w.error();
    if (!Spawn(self->executor_, acceptUniLoop(self), self->group_)) co_return MakeError(Errc::Closed, "closed");
    // A WebTransport request waits for the server's word that it takes one.
    while (!self->settingsOk_ && !self->error_) {
        if (self->conn_->Closed()) co_return self->conn_->CloseReason().value_or(MakeError(Errc::Closed, "closed"));
        if (!co_await self->changed_.Wait()) co_return MakeError(Errc::Closed, "webtransport: cancelled");
    }
    if (self->error_) co_return *self->error_;

    if (auto ok = co_await self->connect(options.authority); !ok) co_return ok.error();
    if (!Spawn(self->executor_, watchConnect(self), self->group_) ||
        !Spawn(self->executor_, acceptLoop(self), self->group_))
        co_return MakeError(Errc::Closed, "closed");

    // Noise on the first stream; the server proves it holds the certificate we checked by listing
    // its hash, as the certificate itself says nothing of the peer ID.
    auto first = co_await self->OpenStream();
    if (!first) co_return first.error();
    noise::HandshakeConfig config;
    config.role = noise::Role::Initiator;
    config.identity = options.identity;
    config.expectedPeer = options.expectedPeer;
    config.requiredCerthashes = std::move(options.certhashes);
    auto secured = co_await noise::Secure(*first, std::move(config));
    if (!secured) co_return secured.error();
    // That stream has done its job.
    (void)co_await secured->stream->CloseWrite();
    done = true;
    co_return Established{self, secured->remotePeer, secured->remoteKey};
}

Task<Result<void>> Session::connect(const std::string& authority)
{
    auto request = co_await conn_->OpenStream();
    if (!request) co_return request.error();
    auto block = EncodeConnectRequest(authority);
    if (!block) co_return block.error();
    std::vector<std::uint8_t> frame;
    AppendFrame(frame, FrameHeaders, *block);
    if (auto w = co_await (*request)->Write(frame); !w) co_return w.error();
    sessionId_ = static_cast<std::uint64_t>(idOf(*request));
    connect_ = std::make_unique<FrameStream>(*request, StreamKind::Request);
    while (true) {
        auto next = co_await connect_->Next();
        if (!next) co_return next.error();
        if (!*next) co_return h3Error(H3Errc::ConnectRefused, "the server ended the CONNECT stream without an answer");
        if ((*next)->type != FrameHeaders)
            co_return h3Error(H3Errc::FrameUnexpected, "the server sent data before its answer to CONNECT");
        auto response = DecodeResponse((*next)->payload);
        if (!response) co_return response.error();
        if (response->status < 200) continue;  // interim: the answer follows
        co_return CheckConnectResponse(*response);
    }
}

Task<void> Session::watchConnect(std::shared_ptr<Session> self)
{
    // Capsules (a close with its reason, a drain) may come; the session lasts as long as the
    // stream, and its end or any error ends the session.
    while (true) {
        auto next = co_await self->connect_->Next();
        if (!next) {
            self->fail(next.error());
            co_return;
        }
        if (!*next) {
            self->fail(h3Error(H3Errc::ConnectRefused, "the server closed the session"));
            co_return;
        }
    }
}

Task<void> Session::acceptUniLoop(std::shared_ptr<Session> self)
{
    while (true) {
        auto stream = co_await self->conn_->AcceptUniStream();
        if (!stream) {
            self->changed_.Notify();
            co_return;
        }
        if (!Spawn(self->executor_, serveUni(self, *stream), self->group_)) (*stream)->Reset();
    }
}

Task<void> Session::serveUni(std::shared_ptr<Session> self, ByteStreamPtr stream)
{
    auto type = co_await ReadVarint(*stream);
    if (!type) {
        stream->Reset();
        co_return;
    }
    switch (*type) {
    case StreamTypeControl:
        if (self->sawControl_) {
            self->fail(h3Error(H3Errc::FrameUnexpected, "the server opened a second control stream"));
            co_return;
        }
        self->sawControl_ = true;
        co_await readControl(self, std::move(stream));
        co_return;
    case StreamTypeQpackEncoder:
    case StreamTypeQpackDecoder: {
        // Our decoder allows no dynamic table, so these carry nothing we need; read and dropped so
        // the server is never blocked on them.
        std::array<std::uint8_t, 1024> sink{};
        while ((co_await stream->ReadSome(sink)).has_value()) {}
        co_return;
    }
    default:
        // Push streams, WebTransport unidirectional streams (libp2p uses none) and unknown kinds.
        stream->Reset();
        co_return;
    }
}

Task<void> Session::readControl(std::shared_ptr<Session> self, ByteStreamPtr stream)
{
    FrameStream frames(std::move(stream), StreamKind::Control);
    bool first = true;
    while (true) {
        auto next = co_await frames.Next();
        if (!next) {
            self->fail(next.error());
            co_return;
        }
        if (!*next) {
            self->fail(h3Error(H3Errc::FrameUnexpected, "the server closed its control stream"));
            co_return;
        }
        if (!first) continue;  // GOAWAY and push frames: nothing for a single session
        first = false;
        // The reader made sure the first frame is SETTINGS.
        auto settings = ParseSettings((*next)->payload);
        if (!settings) {
            self->fail(settings.error());
            co_return;
        }
        if (auto ok = CheckServerSettings(*settings); !ok) {
            self->fail(ok.error());
            co_return;
        }
        self->settingsOk_ = true;
        self->changed_.Notify();
    }
}

Task<void> Session::acceptLoop(std::shared_ptr<Session> self)
{
    while (true) {
        auto stream = co_await self->conn_->AcceptStream();
        if (!stream) {
            self->changed_.Notify();
            co_return;
        }
        if (!Spawn(self->executor_, admit(self, *stream), self->group_)) (*stream)->Reset();
    }
}

Task<void> Session::admit(std::shared_ptr<Session> self, ByteStreamPtr stream)
{
    // The stream belongs to the session only behind 0x41 and our session ID.
    auto readPrefix = [](ByteStreamPtr s) -> Task<Result<std::uint64_t>> {
        auto signal = co_await ReadVarint(*s);
        if (!signal) co_return signal.error();
        if (*signal != BidiStreamSignal) co_return Error(make_error_code(H3Errc::FrameUnexpected));
        co_return co_await ReadVarint(*s);
    };
    auto session = co_await WithTimeout(readPrefix(stream), StreamPrefixTimeout, "webtransport stream prefix");
    if (!session || *session != self->sessionId_ || self->Closed()) {
        stream->Reset();
        co_return;
    }
    self->incoming_.push_back(std::move(stream));
    self->changed_.Notify();
}

Task<Result<ByteStreamPtr>> Session::OpenStream()
{
    if (Closed()) co_return Error(make_error_code(StreamErrc::Reset));
    auto stream = co_await conn_->OpenStream();
    if (!stream) co_return stream.error();
    const auto prefix = BidiStreamPrefix(sessionId_);
    if (auto w = co_await (*stream)->Write(prefix); !w) co_return w.error();
    co_return *stream;
}

Task<Result<ByteStreamPtr>> Session::AcceptStream()
{
    while (incoming_.empty()) {
        if (Closed()) co_return error_ ? *error_ : conn_->CloseReason().value_or(MakeError(Errc::Closed, "closed"));
        if (!co_await changed_.Wait()) co_return MakeError(Errc::Closed, "webtransport: cancelled");
    }
    auto stream = std::move(incoming_.front());
    incoming_.pop_front();
    co_return stream;
}

void Session::fail(Error why)
{
    if (!error_) error_ = std::move(why);
    Close();
}

void Session::Close()
{
    if (closed_) return;
    closed_ = true;
    conn_->Close();
    changed_.Notify();
}

Task<Result<void>> Session::Wait(Clock::duration limit)
{
    auto own = co_await group_.Wait(limit);
    auto conn = co_await conn_->Wait(limit);
    if (!own) co_return own.error();
    co_return conn;
}

}  // namespace p2p::wt
