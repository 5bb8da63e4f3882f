// ByteStream (header-only, like the rest of the coroutine helpers): the one interface every connection layer offers (TCP, secured channel, yamux
// stream, in-memory pipe in tests), so each layer runs over whatever lies below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <system_error>
#include <type_traits>

#include "p2p/base/async.hpp"
#include "p2p/base/result.hpp"

namespace p2p {

// Errors a byte stream reports; the texts are what users read in the activity log.
enum class StreamErrc
{
    Eof = 1,  // "EOF": the peer closed its sending side cleanly and everything was read
    Reset,    // "stream reset": the stream or its connection was torn down
    Closed,   // "stream closed": our own side was closed before or during the operation
};
inline const std::error_category& StreamCategory()
{
    class Category : public std::error_category
    {
    public:
        const char* name() const noexcept override { return "stream"; }
        std::string message(int code) const override
        {
            switch (static_cast<StreamErrc>(code)) {
            case StreamErrc::Eof: return "EOF";
            case StreamErrc::Reset: return "stream reset";
            case StreamErrc::Closed: return "stream closed";
            }
            return "unknown stream error";
        }
    };
    static const Category category;
    return category;
}
inline std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), StreamCategory()}; }

// A reliable, ordered, full-duplex byte stream. One reader and one writer may run at the same
// time; the executor is the owner's (the network thread). Cancelling a read or write midway is
// safe but leaves the stream's position unknown, so the caller then resets it.
class ByteStream
{
public:
    virtual ~ByteStream() = default;

    // Reads between 1 and buf.size() bytes. After the peer half-closed and all data was read:
    // StreamErrc::Eof.
    [[nodiscard]] virtual Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;
    // Writes all of data (the caller keeps it alive until the write completes).
    [[nodiscard]] virtual Task<Result<void>> Write(std::span<const std::uint8_t> data) = 0;
    // Half-close: we send no more; the peer reads EOF after our data. Reading stays possible.
    [[nodiscard]] virtual Task<Result<void>> CloseWrite() = 0;
    // Tears down both directions now; pending and later operations fail. Never blocks.
    virtual void Reset() = 0;

    // Whether a ReadSome would find bytes (or the stream's end) without waiting for the network.
    // Readers use it with WaitReadable to hold a read buffer only while data is in flight: an
    // idle connection then costs no buffer. A stream that cannot tell says yes.
    [[nodiscard]] virtual bool ReadableNow() const { return true; }
    // Waits until ReadableNow would say yes (or the stream failed: the next read then reports
    // why). A stream that cannot tell returns at once.
    [[nodiscard]] virtual Task<Result<void>> WaitReadable() { co_return Result<void>{}; }
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

// Fills buf completely or fails (a short stream gives StreamErrc::Eof).
[[nodiscard]] inline Task<Result<void>> ReadFull(ByteStream& stream, std::span<std::uint8_t> buf)
{
    while (!buf.empty()) {
        auto n = co_await stream.ReadSome(buf);
        if (!n) co_return n.error();
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::StreamErrc> : std::true_type
{};
