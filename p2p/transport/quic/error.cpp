// The QUIC error category.
#include "p2p/transport/quic/error.hpp"

#include <string>

namespace p2p::quic {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int code) const override
    {
        switch (static_cast<QuicErrc>(code)) {
        case QuicErrc::Handshake: return "quic: handshake failed";
        case QuicErrc::VersionNegotiation: return "quic: version negotiation failed";
        case QuicErrc::PeerClosed: return "quic: connection closed by peer";
        case QuicErrc::IdleTimeout: return "quic: idle timeout";
        case QuicErrc::Protocol: return "quic: protocol violation";
        case QuicErrc::Library: return "quic: library failure";
        }
        return "quic error";
    }
};
}  // namespace

const std::error_category& QuicCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::quic
