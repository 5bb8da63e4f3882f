// Control stream preface and WebTransport stream prefixes.
#include "p2p/transport/webtransport/streamPrefix.hpp"

#include "p2p/transport/webtransport/error.hpp"
#include "p2p/transport/webtransport/h3Frame.hpp"
#include "p2p/transport/webtransport/quicVarint.hpp"
#include "p2p/transport/webtransport/settings.hpp"

namespace p2p::wt {

std::vector<std::uint8_t> ControlStreamPreface()
{
    std::vector<std::uint8_t> out;
    AppendQuicVarint(out, StreamTypeControl);
    AppendFrame(out, FrameSettings, SerializeSettings(ClientSettings()));
    return out;
}

namespace {
std::vector<std::uint8_t> prefix(std::uint64_t type, std::uint64_t sessionId)
{
    std::vector<std::uint8_t> out;
    AppendQuicVarint(out, type);
    AppendQuicVarint(out, sessionId);
    return out;
}
}  // namespace

std::vector<std::uint8_t> BidiStreamPrefix(std::uint64_t sessionId) { return prefix(BidiStreamSignal, sessionId); }

std::vector<std::uint8_t> UniStreamPrefix(std::uint64_t sessionId) { return prefix(StreamTypeWebTransport, sessionId); }

Result<SessionStreamPrefix> ReadBidiStreamPrefix(std::span<const std::uint8_t> bytes)
{
    auto signal = ReadQuicVarint(bytes);
    if (!signal) return Unexpected{signal.error()};
    if (signal->value != BidiStreamSignal) return Unexpected{Error(H3Errc::FrameUnexpected)};
    auto session = ReadQuicVarint(bytes.subspan(signal->length));
    if (!session) return Unexpected{session.error()};
    return SessionStreamPrefix{session->value, signal->length + session->length};
}

}  // namespace p2p::wt
