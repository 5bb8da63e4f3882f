// The Noise channel over a connection: the coroutine that runs the handshake, and the encrypted
// ByteStream it yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/security/noise/handshake.hpp"
#include "p2p/security/secured.hpp"

namespace p2p::noise {

// A peer that has not finished the three handshake messages within this time is dropped, so a
// silent or slow peer cannot hold a connection slot.
constexpr auto HandshakeTimeout = std::chrono::seconds(10);

// Runs the handshake over conn and returns the encrypted stream. On any failure or timeout conn
// is reset. Executor: conn's. Cancelling it midway is safe; conn is then reset too.
[[nodiscard]] Task<Result<security::Secured>> Secure(ByteStreamPtr conn, HandshakeConfig config);

// Transport phase: each Write is cut into frames of at most MaxPlaintextLength bytes; each read
// frame is authenticated before any of it is returned. A frame that fails authentication resets
// the connection: the stream cannot be trusted after it.
// Reads take in as many frames as the connection has ready and decrypt them where they landed (or
// straight into the caller's buffer when it holds a whole frame). The receive buffer exists only
// while data is in flight, so an idle connection holds none.
class SecureStream : public ByteStream
{
public:
    SecureStream(ByteStreamPtr inner, CipherState send, CipherState receive)
        : inner_(std::move(inner)), send_(std::move(send)), receive_(std::move(receive))
    {}

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override;
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }
    bool ReadableNow() const override { return plainBegin_ < plainEnd_ || frameReady() || inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override;

private:
    // Bytes of a whole frame at rxBegin_ (header included), or 0 while it is incomplete.
    std::size_t frameReady() const;
    Result<std::size_t> openFrame(std::span<std::uint8_t> buf);

    ByteStreamPtr inner_;
    CipherState send_;
    CipherState receive_;
    // Ciphertext [rxBegin_, rxEnd_) and decrypted bytes not yet returned [plainBegin_, plainEnd_),
    // which always lie before rxBegin_.
    std::unique_ptr<std::uint8_t[]> rx_;
    std::size_t rxBegin_ = 0;
    std::size_t rxEnd_ = 0;
    std::size_t plainBegin_ = 0;
    std::size_t plainEnd_ = 0;
    std::unique_ptr<std::uint8_t[]> out_;  // sealed frames on their way out
    std::size_t outSize_ = 0;
    bool broken_ = false;
    Error brokenError_;
};

// Reads one length-prefixed Noise message into out. Eof when the stream ends before the first
// byte; BadMessage when it ends inside the message.
[[nodiscard]] Task<Result<void>> ReadFrame(ByteStream& stream, std::vector<std::uint8_t>& out);
// Appends the 2-byte length and the message; FrameTooLarge beyond MaxMessageLength.
[[nodiscard]] Result<void> AppendFrame(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);

}  // namespace p2p::noise
