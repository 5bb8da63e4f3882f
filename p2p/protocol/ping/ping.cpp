// Ping rounds and the echo loop.
#include "p2p/protocol/ping/ping.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "p2p/crypto/random.hpp"

namespace p2p::ping {
namespace {

class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "ping"; }
    std::string message(int code) const override
    {
        switch (static_cast<PingErrc>(code)) {
        case PingErrc::Mismatch: return "ping: wrong echo";
        }
        return "ping error";
    }
};

using Payload = std::array<std::uint8_t, PayloadSize>;

Task<Result<Clock::duration>> round(ByteStreamPtr stream, Payload payload)
{
    const auto start = Clock::now();
    auto written = co_await stream->Write(payload);
    if (!written) co_return written.error();
    Payload echo{};
    auto read = co_await ReadFull(*stream, echo);
    if (!read) co_return read.error();
    if (echo != payload) co_return Error(make_error_code(PingErrc::Mismatch));
    co_return Clock::now() - start;
}

// Reads the next payload; true when the peer closed its side cleanly instead.
Task<Result<bool>> readPayload(ByteStreamPtr stream, Payload& buf)
{
    auto first = co_await stream->ReadSome(buf);
    if (!first) {
        if (first.error() == make_error_code(StreamErrc::Eof)) co_return true;
        co_return first.error();
    }
    auto rest = co_await ReadFull(*stream, std::span(buf).subspan(*first));
    if (!rest) co_return rest.error();
    co_return false;
}

}  // namespace

const std::error_category& PingCategory()
{
    static const Category category;
    return category;
}

Task<Result<Clock::duration>> Ping(ByteStreamPtr stream)
{
    Payload payload{};
    auto random = crypto::SecureRandom(payload);
    if (!random) co_return random.error();
    auto rtt = co_await WithTimeout(round(stream, payload), RoundTimeout, "ping");
    if (!rtt) stream->Reset();
    co_return rtt;
}

Task<Result<void>> Serve(ByteStreamPtr stream)
{
    const auto deadline = Clock::now() + StreamLifetime;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            stream->Reset();
            co_return MakeError(Errc::Timeout, "ping stream lifetime ended");
        }
        const auto limit = std::min<Clock::duration>(RoundTimeout, left);
        Payload buf{};
        auto closed = co_await WithTimeout(readPayload(stream, buf), limit, "ping");
        if (!closed) {
            stream->Reset();
            co_return closed.error();
        }
        if (*closed) co_return co_await stream->CloseWrite();
        auto written = co_await WithTimeout(stream->Write(buf), limit, "ping");
        if (!written) {
            stream->Reset();
            co_return written.error();
        }
    }
}

}  // namespace p2p::ping
