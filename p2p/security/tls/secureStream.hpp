// The TLS channel over a connection: the handshake coroutine and the encrypted ByteStream.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/security/secured.hpp"
#include "p2p/security/tls/session.hpp"

namespace p2p::tls {

// A peer that has not finished the handshake within this time is dropped, so a silent or slow
// peer cannot hold a connection slot.
constexpr auto HandshakeTimeout = std::chrono::seconds(10);
// Bytes read from the connection at a time: a few full TLS records with their headers and tags.
constexpr std::size_t ReadChunk = 4 * (16 * 1024 + 256);
// The write buffer is kept between writes up to this size; a burst's larger one is freed.
constexpr std::size_t keptWriteBuffer = 512;

// Runs the handshake over conn and returns the encrypted stream. On failure or timeout conn is
// reset. Executor: conn's. Cancelling it midway is safe; conn is then reset too.
[[nodiscard]] Task<Result<security::Secured>> Secure(ByteStreamPtr conn, SessionConfig config);

class SecureStream : public ByteStream
{
public:
    SecureStream(ByteStreamPtr inner, std::unique_ptr<Session> session)
        : inner_(std::move(inner)), session_(std::move(session))
    {}

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override;
    // Sends close_notify, then half-closes the connection.
    Task<Result<void>> CloseWrite() override;
    void Reset() override { inner_->Reset(); }
    bool ReadableNow() const override { return session_->HasPendingInput() || inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override;

private:
    // Sends whatever TLS has queued. Reader and writer may both produce output (the reader for
    // post-handshake messages); whoever flushes first sends everything queued meanwhile.
    Task<Result<void>> flush();

    ByteStreamPtr inner_;
    std::unique_ptr<Session> session_;
    std::vector<std::uint8_t> writeBuf_;
    bool flushing_ = false;
};

}  // namespace p2p::tls
