// The Noise handshake coroutine and the encrypted stream.
#include "p2p/security/noise/secureStream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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

Task<Result<std::size_t>> SecureStream::ReadSome(std::span<std::uint8_t> buf)
{
    if (buf.empty()) co_return std::size_t{0};
    while (plainPos_ >= plain_.size()) {
        if (broken_) co_return brokenError_;
        if (auto r = co_await ReadFrame(*inner_, frame_); !r) co_return r.error();
        plain_.clear();
        plainPos_ = 0;
        if (auto r = receive_.Decrypt({}, frame_, plain_); !r) {
            broken_ = true;
            brokenError_ = r.error();
            inner_->Reset();
            co_return brokenError_;
        }
    }
    const std::size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::memcpy(buf.data(), plain_.data() + plainPos_, n);
    plainPos_ += n;
    co_return n;
}

Task<Result<void>> SecureStream::Write(std::span<const std::uint8_t> data)
{
    if (data.empty()) co_return Result<void>{};
    out_.clear();
    do {
        const auto chunk = data.first(std::min(data.size(), MaxPlaintextLength));
        data = data.subspan(chunk.size());
        const std::size_t at = out_.size();
        out_.resize(at + 2);
        if (auto r = send_.Encrypt({}, chunk, out_); !r) co_return r.error();
        const std::size_t len = out_.size() - at - 2;
        out_[at] = static_cast<std::uint8_t>(len >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(len);
    } while (!data.empty());
    co_return co_await inner_->Write(out_);
}

}  // namespace p2p::noise
