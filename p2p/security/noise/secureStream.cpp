// The Noise handshake coroutine and the encrypted stream.
#include "p2p/security/noise/secureStream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "p2p/base/readyNow.hpp"

namespace p2p::noise {
namespace {

// Reads exactly buf.size() bytes; `started` tells whether any byte came before a failure.
Task<Result<void>> readExactly(ByteStream& stream, std::span<std::uint8_t> buf, bool& started)
{
    while (!buf.empty()) {
        auto n = co_await stream.ReadSome(buf);
        if (!n) co_return n.error();
        started = true;
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

Task<Result<security::Secured>> runHandshake(ByteStreamPtr conn, HandshakeConfig config)
{
    auto hs = Handshake::Create(std::move(config));
    if (!hs) co_return hs.error();
    std::vector<std::uint8_t> buf;
    while (!hs->Done()) {
        if (hs->WantsWrite()) {
            auto msg = hs->WriteMessage();
            if (!msg) co_return msg.error();
            buf.clear();
            if (auto r = AppendFrame(*msg, buf); !r) co_return r.error();
            if (auto r = co_await conn->Write(buf); !r) co_return r.error();
        } else {
            if (auto r = co_await ReadFrame(*conn, buf); !r) co_return r.error();
            if (auto r = hs->ReadMessage(buf); !r) co_return r.error();
        }
    }
    auto result = hs->Finish();
    if (!result) co_return result.error();
    security::Secured secured{
        .stream = std::make_shared<SecureStream>(conn, std::move(result->send), std::move(result->receive)),
        .remotePeer = std::move(result->remotePeer),
        .remoteKey = std::move(result->remoteKey),
        .muxer = std::move(result->muxer),
    };
    co_return secured;
}

}  // namespace

Result<void> AppendFrame(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out)
{
    if (message.size() > MaxMessageLength) return Error(make_error_code(NoiseErrc::FrameTooLarge));
    out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return {};
}

Task<Result<void>> ReadFrame(ByteStream& stream, std::vector<std::uint8_t>& out)
{
    std::array<std::uint8_t, 2> header{};
    bool started = false;
    if (auto r = co_await readExactly(stream, header, started); !r) {
        if (started && r.error() == make_error_code(StreamErrc::Eof))
            co_return Error(make_error_code(NoiseErrc::BadMessage), "noise: stream ended inside a frame");
        co_return r.error();
    }
    out.resize(static_cast<std::size_t>(header[0]) << 8 | header[1]);
    started = true;
    if (auto r = co_await readExactly(stream, out, started); !r) {
        if (r.error() == make_error_code(StreamErrc::Eof))
            co_return Error(make_error_code(NoiseErrc::BadMessage), "noise: stream ended inside a frame");
        co_return r.error();
    }
    co_return Result<void>{};
}

Task<Result<security::Secured>> Secure(ByteStreamPtr conn, HandshakeConfig config)
{
    auto result = co_await WithTimeout(runHandshake(conn, std::move(config)), HandshakeTimeout, "noise handshake");
    if (!result) conn->Reset();
    co_return result;
}

namespace {

// Room for the largest frame and more, so one read takes in several frames; below glibc's
// threshold for mapping each allocation anew.
constexpr std::size_t rxSize = 96 * 1024;
static_assert(rxSize >= 2 + MaxMessageLength);
// Writes seal into a buffer kept between writes only up to this size; larger ones are freed
// after use, so an idle connection does not keep its last burst's buffer.
constexpr std::size_t keptWriteBuffer = 512;

}  // namespace

std::size_t SecureStream::frameReady() const
{
    const std::size_t avail = rxEnd_ - rxBegin_;
    if (avail < 2) return 0;
    const std::size_t len = static_cast<std::size_t>(rx_[rxBegin_]) << 8 | rx_[rxBegin_ + 1];
    return avail >= 2 + len ? 2 + len : 0;
}

// Authenticates the frame at rxBegin_: into buf when it fits there, else in place. Returns the
// bytes written to buf.
Result<std::size_t> SecureStream::openFrame(std::span<std::uint8_t> buf)
{
    const std::size_t total = frameReady();
    std::span<std::uint8_t> message(rx_.get() + rxBegin_ + 2, total - 2);
    rxBegin_ += total;
    Result<std::size_t> opened = Error(make_error_code(NoiseErrc::Decrypt));
    if (message.size() >= crypto::ChaChaPolyTagSize && buf.size() >= message.size() - crypto::ChaChaPolyTagSize) {
        // The caller's buffer takes the whole frame: no copy through ours.
        opened = receive_.DecryptTo(message, buf.data());
        if (opened) return *opened;
    } else if (message.size() >= crypto::ChaChaPolyTagSize) {
        opened = receive_.DecryptInPlace(message);
        if (opened) {
            plainBegin_ = static_cast<std::size_t>(message.data() - rx_.get());
            plainEnd_ = plainBegin_ + *opened;
            return std::size_t{0};
        }
    }
    broken_ = true;
    brokenError_ = opened.error();
    inner_->Reset();
    return brokenError_;
}

Task<Result<std::size_t>> SecureStream::ReadSome(std::span<std::uint8_t> buf)
{
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        if (plainBegin_ < plainEnd_) {
            const std::size_t n = std::min(buf.size(), plainEnd_ - plainBegin_);
            std::memcpy(buf.data(), rx_.get() + plainBegin_, n);
            plainBegin_ += n;
            co_return n;
        }
        if (broken_) co_return brokenError_;
        if (frameReady() > 0) {
            auto n = openFrame(buf);
            if (!n) co_return n.error();
            if (*n > 0) co_return *n;
            continue;  // decrypted in place, or an empty frame
        }
        // More ciphertext is needed. Keep only the partial frame, at the front.
        plainBegin_ = plainEnd_ = 0;
        if (rxBegin_ == rxEnd_) {
            rxBegin_ = rxEnd_ = 0;
            if (!inner_->ReadableNow()) rx_.reset();
        } else if (rxBegin_ > 0) {
            std::memmove(rx_.get(), rx_.get() + rxBegin_, rxEnd_ - rxBegin_);
            rxEnd_ -= rxBegin_;
            rxBegin_ = 0;
        }
        if (!rx_) rx_ = std::make_unique_for_overwrite<std::uint8_t[]>(rxSize);
        auto got = co_await inner_->ReadSome(std::span(rx_.get() + rxEnd_, rxSize - rxEnd_));
        if (!got) {
            if (got.error() == make_error_code(StreamErrc::Eof) && rxEnd_ > rxBegin_)
                co_return Error(make_error_code(NoiseErrc::BadMessage), "noise: stream ended inside a frame");
            co_return got.error();
        }
        rxEnd_ += *got;
    }
}

Task<Result<void>> SecureStream::WaitReadable()
{
    if (plainBegin_ < plainEnd_ || frameReady() > 0 || broken_) return ReadyNow();
    if (rxBegin_ == rxEnd_) {
        // Nothing in flight: an idle connection keeps no receive buffer.
        rx_.reset();
        rxBegin_ = rxEnd_ = plainBegin_ = plainEnd_ = 0;
    }
    // The inner wait itself, not a coroutine around it: an idle connection holds one frame less.
    return inner_->WaitReadable();
}

Task<Result<void>> SecureStream::Write(std::span<const std::uint8_t> data)
{
    if (data.empty()) co_return Result<void>{};
    const std::size_t frames = (data.size() + MaxPlaintextLength - 1) / MaxPlaintextLength;
    const std::size_t total = data.size() + frames * (2 + crypto::ChaChaPolyTagSize);
    if (total > outSize_) {
        out_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
        outSize_ = total;
    }
    std::uint8_t* at = out_.get();
    do {
        const auto chunk = data.first(std::min(data.size(), MaxPlaintextLength));
        data = data.subspan(chunk.size());
        const std::size_t len = chunk.size() + crypto::ChaChaPolyTagSize;
        at[0] = static_cast<std::uint8_t>(len >> 8);
        at[1] = static_cast<std::uint8_t>(len);
        if (auto r = send_.EncryptTo(chunk, at + 2); !r) co_return r.error();
        at += 2 + len;
    } while (!data.empty());
    auto r = co_await inner_->Write(std::span<const std::uint8_t>(out_.get(), total));
    if (outSize_ > keptWriteBuffer) {
        out_.reset();
        outSize_ = 0;
    }
    co_return r;
}

}  // namespace p2p::noise
