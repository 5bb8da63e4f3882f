// Two-sided Noise target: an initiator and a responder run the real handshake coroutine and then
// exchange transport data, over a pipe whose bytes move only as the input says. The input
// decides how each direction is split, how the directions interleave, what each side writes and
// when it half-closes. Whatever the schedule, both handshakes must succeed with the right peers
// and the same muxer, and each side must read exactly what the other wrote, then EOF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/noiseKeys.hpp"
#include "fuzz/scriptedPipe.hpp"
#include "p2p/security/noise/secureStream.hpp"

using namespace p2p;

namespace {

const fuzzing::NoiseKeys& keys() { return fuzzing::FixedNoiseKeys(); }

// What side s writes in the transport phase, from byte i on: a slice of a fixed pseudo-random
// table whose period (a prime) matches no frame size, so lost, doubled or reordered bytes show.
// Whole slices are copied and compared: byte loops would dominate an instrumented run.
constexpr std::size_t period = 65521;
constexpr std::size_t maxWrite = 255 * 521;
const std::uint8_t* pattern(int s, std::size_t i)
{
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(period + maxWrite);
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < t.size(); ++i) {
            x = x * 1103515245u + 12345u;
            t[i] = i < period ? static_cast<std::uint8_t>(x >> 24) : t[i - period];
        }
        return t;
    }();
    return table.data() + (i + static_cast<std::size_t>(s) * 4099) % period;
}

struct Side
{
    std::optional<Result<security::Secured>> secured;
    std::size_t written = 0;
    std::size_t read = 0;
    bool closed = false;
    std::optional<Error> readEnd;
};

Task<void> secure(std::shared_ptr<fuzzing::ScriptedEnd> end, noise::HandshakeConfig config, Side* side)
{
    side->secured.emplace(co_await noise::Secure(std::move(end), std::move(config)));
}

Task<void> readLoop(ByteStreamPtr stream, int peer, Side* side)
{
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
        auto n = co_await stream->ReadSome(buf);
        if (!n) {
            side->readEnd = n.error();
            co_return;
        }
        if (std::memcmp(buf.data(), pattern(peer, side->read), *n) != 0) std::abort();
        side->read += *n;
    }
}

Task<void> write(ByteStreamPtr stream, std::vector<std::uint8_t> data)
{
    auto wrote = co_await stream->Write(data);
    if (!wrote) std::abort();
}

Task<void> closeWrite(ByteStreamPtr stream)
{
    auto closed = co_await stream->CloseWrite();
    if (!closed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The context outlives the sides: their secured streams hold timers of it.
    boost::asio::io_context io;
    Side sides[2];
    fuzzing::ScriptedPipe pipe(io.get_executor());
    std::shared_ptr<fuzzing::ScriptedEnd> ends[2] = {pipe.a, pipe.b};

    // The first byte says which sides list yamux in the handshake (either may leave it out).
    for (int s = 0; s < 2; ++s) {
        noise::HandshakeConfig config;
        config.role = s == 0 ? noise::Role::Initiator : noise::Role::Responder;
        config.identity = &keys().identity[s];
        if (data[0] & (1 << s)) config.muxers = {"/yamux/1.0.0"};
        if (s == 0) config.expectedPeer = keys().id[1];
        config.staticKey = crypto::X25519FromPrivate(fuzzing::FromHex(keys().statics[s])).value();
        config.ephemeralKey = crypto::X25519FromPrivate(fuzzing::FromHex(keys().ephemerals[s])).value();
        fuzzing::Start(io, secure(ends[s], std::move(config), &sides[s]));
    }
    fuzzing::Settle(io);

    bool readersStarted = false;
    auto startReaders = [&] {
        if (readersStarted || !sides[0].secured || !sides[1].secured) return;
        if (!*sides[0].secured || !*sides[1].secured) std::abort();  // honest peers always agree
        readersStarted = true;
        for (int s = 0; s < 2; ++s) fuzzing::Start(io, readLoop((*sides[s].secured)->stream, s ^ 1, &sides[s]));
        fuzzing::Settle(io);
    };

    for (std::size_t pos = 1; pos + 1 < size; pos += 2) {
        const std::uint8_t op = data[pos], arg = data[pos + 1];
        const int s = op & 1;
        Side& me = sides[s];
        switch ((op >> 1) % 3) {
        case 0:  // the pipe moves some of this side's bytes to the other
            ends[s]->Deliver(std::size_t{arg} * 7 + 1);
            break;
        case 1: {  // this side writes, once its channel is up: mostly small, now and then more than
                   // one frame's worth
            if (!me.secured || !*me.secured || me.closed) break;
            std::vector<std::uint8_t> bytes((arg & 0x80) ? std::size_t{arg} * 521 : std::size_t{arg} * 13 + (op >> 3));
            if (bytes.empty()) break;
            std::memcpy(bytes.data(), pattern(s, me.written), bytes.size());
            me.written += bytes.size();
            fuzzing::Start(io, write((*me.secured)->stream, std::move(bytes)));
            break;
        }
        case 2:  // this side half-closes
            if (!me.secured || !*me.secured || me.closed) break;
            me.closed = true;
            fuzzing::Start(io, closeWrite((*me.secured)->stream));
            break;
        }
        fuzzing::Settle(io);
        startReaders();
    }

    // Deliver everything (the handshake needs up to three rounds to finish), close both sides
    // and deliver again: then every byte must have arrived.
    for (int round = 0; round < 8; ++round) {
        for (int s = 0; s < 2; ++s) ends[s]->Deliver(ends[s]->Pending());
        fuzzing::Settle(io);
        startReaders();
        if (!readersStarted) continue;
        for (int s = 0; s < 2; ++s) {
            if (sides[s].closed) continue;
            sides[s].closed = true;
            fuzzing::Start(io, closeWrite((*sides[s].secured)->stream));
        }
        fuzzing::Settle(io);
    }
    if (!readersStarted) std::abort();
    for (int s = 0; s < 2; ++s) {
        const auto& secured = **sides[s].secured;
        if (secured.remotePeer != keys().id[s ^ 1]) std::abort();
        if (secured.muxer != (**sides[s ^ 1].secured).muxer) std::abort();
        if (secured.muxer != ((data[0] & 3) == 3 ? "/yamux/1.0.0" : "")) std::abort();
        if (sides[s].read != sides[s ^ 1].written) std::abort();
        if (!sides[s].readEnd || *sides[s].readEnd != make_error_code(StreamErrc::Eof)) std::abort();
    }
    return 0;
}
