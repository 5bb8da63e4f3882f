// The TLS handshake coroutine and the encrypted stream.
#include "p2p/security/tls/secureStream.hpp"

#include <utility>

#include "p2p/base/readyNow.hpp"
#include "p2p/security/tls/error.hpp"

namespace p2p::tls {
namespace {

Task<Result<void>> sendOutput(ByteStream& conn, Session& session, std::vector<std::uint8_t>& buf)
{
    buf.clear();
    while (session.TakeOutput(buf)) {
        if (auto r = co_await conn.Write(buf); !r) co_return r.error();
        buf.clear();
    }
    co_return Result<void>{};
}

Task<Result<security::Secured>> runHandshake(ByteStreamPtr conn, SessionConfig config)
{
    auto session = Session::Create(std::move(config));
    if (!session) co_return session.error();
    Session& s = **session;
    std::vector<std::uint8_t> out;
    for (;;) {
        auto done = s.Handshake();
        // Even a failed handshake may have an alert queued for the peer.
        auto sent = co_await sendOutput(*conn, s, out);
        if (!done) co_return done.error();
        if (!sent) co_return sent.error();
        if (*done) break;
        // One record at a time: handshake messages are small.
        auto n = co_await conn->ReadSome(s.InputSpace(16 * 1024 + 256));
        if (!n) {
            if (n.error() == make_error_code(StreamErrc::Eof))
                co_return Error(make_error_code(TlsErrc::Handshake), "tls: connection closed during handshake");
            co_return n.error();
        }
        s.InputWritten(*n);
    }
    security::Secured secured{
        .stream = nullptr,
        .remotePeer = s.RemotePeer(),
        .remoteKey = s.RemoteKey(),
        .muxer = s.Muxer(),
    };
    secured.stream = std::make_shared<SecureStream>(conn, std::move(*session));
    co_return secured;
}

}  // namespace

Task<Result<security::Secured>> Secure(ByteStreamPtr conn, SessionConfig config)
{
    auto result = co_await WithTimeout(runHandshake(conn, std::move(config)), HandshakeTimeout, "tls handshake");
    if (!result) conn->Reset();
    co_return result;
}

Task<Result<void>> SecureStream::flush()
{
    if (flushing_) co_return Result<void>{};
    flushing_ = true;
    auto r = co_await sendOutput(*inner_, *session_, writeBuf_);
    flushing_ = false;
    // A burst's buffer is not kept for an idle connection.
    if (writeBuf_.capacity() > keptWriteBuffer) writeBuf_ = {};
    co_return r;
}

Task<Result<std::size_t>> SecureStream::ReadSome(std::span<std::uint8_t> buf)
{
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        auto n = session_->Read(buf);
        if (session_->HasOutput()) {
            if (auto r = co_await flush(); !r) co_return r.error();
        }
        if (!n) co_return n.error();
        if (*n > 0) co_return *n;
        // Read straight into the session's input: TLS takes its records from there.
        auto got = co_await inner_->ReadSome(session_->InputSpace(ReadChunk));
        if (!got) {
            // A connection that ends without close_notify may have been cut short by an attacker.
            if (got.error() == make_error_code(StreamErrc::Eof)) co_return Error(make_error_code(StreamErrc::Reset));
            co_return got.error();
        }
        session_->InputWritten(*got);
    }
}

Task<Result<void>> SecureStream::WaitReadable()
{
    if (session_->HasPendingInput()) return ReadyNow();
    session_->ReleaseIdleBuffers();
    // The inner wait itself, not a coroutine around it: an idle connection holds one frame less.
    return inner_->WaitReadable();
}

Task<Result<void>> SecureStream::Write(std::span<const std::uint8_t> data)
{
    if (auto r = session_->Write(data); !r) co_return r.error();
    co_return co_await flush();
}

Task<Result<void>> SecureStream::CloseWrite()
{
    if (auto r = session_->Shutdown(); !r) co_return r.error();
    if (auto r = co_await flush(); !r) co_return r.error();
    co_return co_await inner_->CloseWrite();
}

}  // namespace p2p::tls
