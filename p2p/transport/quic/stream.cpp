// QUIC stream handles: every operation is the connection's, by stream ID.
#include "p2p/transport/quic/stream.hpp"

#include "p2p/transport/quic/connection.hpp"

namespace p2p::quic {

Stream::~Stream() { conn_->Release(id_); }

Task<Result<std::size_t>> Stream::ReadSome(std::span<std::uint8_t> buf) { return conn_->Read(id_, buf); }

Task<Result<void>> Stream::Write(std::span<const std::uint8_t> data) { return conn_->Write(id_, data); }

Task<Result<void>> Stream::CloseWrite() { co_return conn_->CloseWrite(id_); }

void Stream::Reset() { conn_->Reset(id_); }

}  // namespace p2p::quic
