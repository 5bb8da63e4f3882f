// The identify error category.
#include "p2p/protocol/identify/error.hpp"

#include <string>

namespace p2p::identify {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "identify"; }
    std::string message(int code) const override
    {
        switch (static_cast<IdentifyErrc>(code)) {
        case IdentifyErrc::TooLarge: return "identify: message too large";
        case IdentifyErrc::Malformed: return "identify: malformed message";
        case IdentifyErrc::TooManyAddrs: return "identify: too many addresses";
        case IdentifyErrc::TooManyProtocols: return "identify: too many protocols";
        case IdentifyErrc::BadKey: return "identify: invalid public key";
        case IdentifyErrc::KeyMismatch: return "identify: public key does not match peer ID";
        }
        return "identify error";
    }
};
}  // namespace

const std::error_category& IdentifyCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::identify
