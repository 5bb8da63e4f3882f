// One QUIC stream as a ByteStream. Dropping it without CloseWrite resets what it left unfinished.
#pragma once

#include <cstdint>
#include <memory>

#include "p2p/base/byteStream.hpp"

namespace p2p::quic {

class Connection;

class Stream final : public ByteStream
{
public:
    Stream(std::shared_ptr<Connection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override;
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override;
    Task<Result<void>> CloseWrite() override;
    void Reset() override;

    [[nodiscard]] std::int64_t Id() const { return id_; }

private:
    std::shared_ptr<Connection> conn_;
    std::int64_t id_;
};

}  // namespace p2p::quic
