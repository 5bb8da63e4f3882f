// Two-sided multistream-select target: our dialer (full or lazy) and our listener negotiate over
// a pipe whose bytes move only as the input says, then carry data both ways. The input picks the
// proposals, what the listener supports, the dialer's mode and how each direction is split and
// interleaved. Both sides must agree on the outcome (the first proposal the listener supports,
// or failure on both sides), and after agreement each side must read exactly what the other
// wrote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/scriptedPipe.hpp"
#include "p2p/multistream/message.hpp"
#include "p2p/multistream/negotiate.hpp"

using namespace p2p;

namespace {

const std::string names[] = {"/noise",     "/tls/1.0.0",     "/yamux/1.0.0",
                             "/dnn/1.0.0", "/ipfs/id/1.0.0", std::string(multistream::MaxMessageLength - 1, 'p')};
constexpr std::size_t nameCount = std::size(names);

// Byte i of what each side sends after negotiation. The dialer's data starts with a zero byte: a
// listener that took it for a multistream message would fail instead of accepting it.
std::uint8_t pattern(int s, std::size_t i) { return static_cast<std::uint8_t>(i == 0 ? 0 : s * 101 + i * 7 + i / 13); }

struct Outcome
{
    std::optional<Result<std::string>> protocol;  // negotiated, or why not
    std::size_t read = 0;
    std::optional<Error> readEnd;
};

// Reads to the end, checking every byte against the peer's pattern.
Task<void> readAll(ByteStream& stream, int peer, Outcome* out)
{
    std::vector<std::uint8_t> buf(700);
    for (;;) {
        auto n = co_await stream.ReadSome(buf);
        if (!n) {
            out->readEnd = n.error();
            co_return;
        }
        for (std::size_t i = 0; i < *n; ++i)
            if (buf[i] != pattern(peer, out->read + i)) std::abort();
        out->read += *n;
    }
}

std::vector<std::uint8_t> payload(int s, std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = pattern(s, i);
    return out;
}

// Dialer: negotiates (or, lazily, sends the proposal with its data), writes, half-closes, reads.
Task<void> dialer(ByteStreamPtr raw, std::vector<std::string> proposals, bool lazy, std::size_t bytes, Outcome* out)
{
    ByteStreamPtr stream;
    if (lazy) {
        stream = multistream::SelectLazy(raw, proposals[0], co_await asio::this_coro::executor);
    } else {
        auto negotiated = co_await multistream::SelectOneOf(raw, proposals);
        if (!negotiated) {
            out->protocol.emplace(negotiated.error());
            co_return;
        }
        out->protocol.emplace(negotiated->protocol);
        stream = negotiated->stream;
    }
    const auto data = payload(0, bytes);
    auto wrote = co_await stream->Write(data);
    if (wrote) (void)co_await stream->CloseWrite();
    co_await readAll(*stream, 1, out);
    if (lazy) {
        // The lazy dialer learns the outcome from its first read.
        if (out->read > 0 || *out->readEnd == make_error_code(StreamErrc::Eof))
            out->protocol.emplace(proposals[0]);
        else
            out->protocol.emplace(*out->readEnd);
    }
}

// Listener: answers, then reads to the end and only then writes its own data.
Task<void> listener(ByteStreamPtr raw, std::vector<std::string> supported, std::size_t bytes, Outcome* out)
{
    auto negotiated = co_await multistream::Handle(raw, std::move(supported), std::chrono::hours(1));
    if (!negotiated) {
        out->protocol.emplace(negotiated.error());
        co_return;
    }
    out->protocol.emplace(negotiated->protocol);
    co_await readAll(*negotiated->stream, 0, out);
    const auto data = payload(1, bytes);
    auto wrote = co_await negotiated->stream->Write(data);
    if (wrote) (void)co_await negotiated->stream->CloseWrite();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    // Byte 0: lazy dialer (bit 0), number of proposals (bits 1-2, 1..4), rotation of the names
    // (bits 3-5). Byte 1: the names the listener supports, one bit each. Bytes 2 and 3: how much
    // each side writes after negotiation.
    const bool lazy = data[0] & 1;
    const std::size_t count = ((data[0] >> 1) & 3) + 1;
    const std::size_t rotation = (data[0] >> 3) % nameCount;
    std::vector<std::string> proposals, supported;
    for (std::size_t i = 0; i < count; ++i) proposals.push_back(names[(rotation + i) % nameCount]);
    for (std::size_t i = 0; i < nameCount; ++i)
        if (data[1] & (1 << i)) supported.push_back(names[i]);
    const std::size_t dialerBytes = std::size_t{data[2]} * 37, listenerBytes = std::size_t{data[3]} * 41;

    boost::asio::io_context io;
    Outcome outcome[2];
    fuzzing::ScriptedPipe pipe(io.get_executor());
    fuzzing::Start(io, dialer(pipe.a, proposals, lazy, dialerBytes, &outcome[0]));
    fuzzing::Start(io, listener(pipe.b, supported, listenerBytes, &outcome[1]));
    fuzzing::Settle(io);
    std::shared_ptr<fuzzing::ScriptedEnd> ends[2] = {pipe.a, pipe.b};
    for (std::size_t pos = 4; pos + 1 < size; pos += 2) {
        ends[data[pos] & 1]->Deliver(std::size_t{data[pos + 1]} + 1);
        fuzzing::Settle(io);
    }
    for (int round = 0; round < 16; ++round) {
        for (auto& end : ends) end->Deliver(end->Pending());
        fuzzing::Settle(io);
    }

    // The expected outcome: the first proposal the listener supports (lazy: only the first one).
    std::optional<std::string> expected;
    for (std::size_t i = 0; i < (lazy ? 1 : proposals.size()) && !expected; ++i)
        if (std::find(supported.begin(), supported.end(), proposals[i]) != supported.end()) expected = proposals[i];
    if (!outcome[0].protocol || !outcome[1].protocol) std::abort();  // nothing may hang
    if (!expected) {
        if (*outcome[0].protocol) std::abort();
        // A lazy dialer's data follows its proposal, so a listener that refused the proposal
        // takes the data for the next message, fails and resets: the dialer may see the reset
        // before the refusal arrives.
        const Error& why = outcome[0].protocol->error();
        if (why != make_error_code(multistream::Errc::NotSupported) &&
            !(lazy && why == make_error_code(StreamErrc::Reset)))
            std::abort();
        // The listener may have accepted nothing; it fails once the dialer gives up.
        if (*outcome[1].protocol) std::abort();
        return 0;
    }
    for (const Outcome& o : outcome)
        if (!*o.protocol || **o.protocol != *expected) std::abort();
    if (outcome[0].read != listenerBytes || outcome[1].read != dialerBytes) std::abort();
    for (const Outcome& o : outcome)
        if (!o.readEnd || *o.readEnd != make_error_code(StreamErrc::Eof)) std::abort();
    return 0;
}
