// Fuzzes the yamux session state machine with arbitrary peer bytes, split at points the input
// chooses, while a local application reads, writes and drops streams. Checks that no input
// crashes it or grows its memory past the named bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <span>

#include "p2p/muxer/yamux/sessionState.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::yamux;
    if (size < 2) return 0;
    SessionState session(data[0] & 1 ? Role::Client : Role::Server);
    const bool peerReads = data[0] & 2;  // whether the peer ever takes our output
    std::span<const std::uint8_t> input(data + 1, size - 1);
    std::set<std::uint32_t> streams;
    std::array<std::uint8_t, 4096> buf{};
    auto now = Clock::time_point{} + std::chrono::hours(1);
    while (!input.empty()) {
        // Each step: one control byte, then a chunk of peer bytes of the length it names.
        const std::uint8_t control = input[0];
        input = input.subspan(1);
        const std::size_t chunk = std::min<std::size_t>(input.size(), control & 0x3f ? (control & 0x3f) : 64);
        now += std::chrono::milliseconds(control);
        auto received = session.Receive(input.first(chunk), now);
        input = input.subspan(chunk);
        for (const Event& e : session.TakeEvents())
            if (e.kind == Event::Kind::Incoming) streams.insert(e.streamId);
        switch (control >> 6) {
        case 0:
            for (std::uint32_t id : streams) (void)session.Read(id, buf, now);
            break;
        case 1:
            if (auto id = session.Open()) streams.insert(*id);
            break;
        case 2:
            for (std::uint32_t id : streams) (void)session.Write(id, std::span(buf).first(control));
            break;
        case 3:
            if (!streams.empty()) {
                session.Release(*streams.begin());
                streams.erase(streams.begin());
            }
            break;
        }
        if (session.StreamCount() > MaxStreams) std::abort();
        // Local writes stop at MaxQueuedData; what a frame from the peer adds is a few headers.
        if (session.QueuedOutput() > MaxQueuedOutput + MaxFramePayload + 4 * HeaderSize) std::abort();
        if (peerReads) (void)session.TakeOutput();
        if (!received) break;
    }
    return 0;
}
