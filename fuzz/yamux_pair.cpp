// Two-sided yamux target: a client and a server session exchange frames while the input chooses
// the application's actions and how the bytes in each direction are split and delayed. Whatever
// the schedule, each side must read exactly a prefix of what the other wrote on each stream, and
// neither side may report a protocol error.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "p2p/muxer/yamux/sessionState.hpp"

namespace {
using namespace p2p::yamux;

struct Side
{
    SessionState session;
    std::vector<std::uint8_t> inbox;            // bytes from the peer not yet delivered
    std::map<std::uint32_t, std::size_t> sent;  // stream -> bytes written
    std::map<std::uint32_t, std::size_t> got;   // stream -> bytes read
    explicit Side(Role role) : session(role) {}
};

// Byte i of every stream's data: both sides can check what they read without storing it.
std::uint8_t pattern(std::uint32_t id, std::size_t i) { return static_cast<std::uint8_t>(id * 131 + i * 7 + i / 251); }

void deliver(Side& to, std::size_t n, Clock::time_point now)
{
    n = std::min(n, to.inbox.size());
    auto r = to.session.Receive(std::span(to.inbox).first(n), now);
    if (!r) std::abort();  // honest peers never break the protocol
    to.inbox.erase(to.inbox.begin(), to.inbox.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Event& e : to.session.TakeEvents())
        if (e.kind == Event::Kind::Incoming) to.got.try_emplace(e.streamId, 0);
}

void readAll(Side& side, Clock::time_point now)
{
    std::uint8_t buf[1024];
    for (auto& [id, count] : side.got) {
        for (;;) {
            auto n = side.session.Read(id, buf, now);
            if (!n || *n == 0) break;
            for (std::size_t i = 0; i < *n; ++i)
                if (buf[i] != pattern(id, count + i)) std::abort();
            count += *n;
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Side client(Role::Client), server(Role::Server);
    Side* sides[2] = {&client, &server};
    auto now = Clock::time_point{} + std::chrono::hours(1);
    static std::vector<std::uint8_t> chunk(4 * MaxFramePayload);
    for (std::size_t pos = 0; pos + 1 < size; pos += 2) {
        const std::uint8_t op = data[pos], arg = data[pos + 1];
        Side& me = *sides[op & 1];
        Side& peer = *sides[(op & 1) ^ 1];
        now += std::chrono::milliseconds(arg & 0x0f);
        switch ((op >> 1) % 5) {
        case 0:  // open a stream
            if (auto id = me.session.Open()) {
                me.sent.try_emplace(*id, 0);
                me.got.try_emplace(*id, 0);
            }
            break;
        case 1: {  // write arg * 97 bytes on the arg-th stream we know
            if (me.got.empty()) break;
            auto it = std::next(me.got.begin(), static_cast<std::ptrdiff_t>(arg % me.got.size()));
            const std::uint32_t id = it->first;
            std::size_t& sent = me.sent[id];
            const std::size_t want = std::size_t{arg} * 97;
            for (std::size_t i = 0; i < want; ++i) chunk[i] = pattern(id, sent + i);
            auto n = me.session.Write(id, std::span(chunk).first(want));
            if (n) sent += *n;
            break;
        }
        case 2:  // the peer's transport delivers some of what we queued
        {
            auto out = me.session.TakeOutput();
            peer.inbox.insert(peer.inbox.end(), out.begin(), out.end());
        }
            deliver(peer, std::size_t{arg} * 53, now);
            break;
        case 3:  // the application reads everything available
            readAll(me, now);
            break;
        case 4:  // half-close or ping
            if (arg & 1) {
                me.session.Ping(now);
            } else if (!me.got.empty()) {
                (void)me.session.CloseWrite(
                    std::next(me.got.begin(), static_cast<std::ptrdiff_t>(arg / 2 % me.got.size()))->first);
            }
            break;
        }
    }
    // Drain both directions completely; then every byte written was read.
    for (int round = 0; round < 1000; ++round) {
        if (client.session.QueuedOutput() == 0 && server.session.QueuedOutput() == 0 && round > 0) break;
        for (int s = 0; s < 2; ++s) {
            auto out = sides[s]->session.TakeOutput();
            sides[s ^ 1]->inbox.insert(sides[s ^ 1]->inbox.end(), out.begin(), out.end());
        }
        deliver(client, client.inbox.size(), now);
        deliver(server, server.inbox.size(), now);
        readAll(client, now);
        readAll(server, now);
    }
    for (int s = 0; s < 2; ++s)
        for (const auto& [id, n] : sides[s]->sent)
            if (sides[s ^ 1]->got[id] != n) std::abort();
    return 0;
}
