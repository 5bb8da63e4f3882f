// The Noise error category.
#include "p2p/security/noise/error.hpp"

#include <string>

namespace p2p::noise {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "noise"; }
    std::string message(int code) const override
    {
        switch (static_cast<NoiseErrc>(code)) {
        case NoiseErrc::Decrypt: return "noise: message authentication failed";
        case NoiseErrc::BadMessage: return "noise: malformed handshake message";
        case NoiseErrc::BadPayload: return "noise: malformed handshake payload";
        case NoiseErrc::BadSignature: return "noise: invalid identity signature";
        case NoiseErrc::PeerIdMismatch: return "noise: peer ID mismatch";
        case NoiseErrc::NoCommonMuxer: return "noise: no common stream muxer";
        case NoiseErrc::FrameTooLarge: return "noise: frame too large";
        case NoiseErrc::NonceExhausted: return "noise: nonce exhausted";
        case NoiseErrc::CerthashMismatch: return "noise: the peer's certhashes leave out one we dialled";
        }
        return "noise error";
    }
};
}  // namespace

const std::error_category& NoiseCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::noise
