// The relay error category.
#include "p2p/protocol/relay/error.hpp"

#include <string>

namespace p2p::relay {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "relay"; }
    std::string message(int code) const override
    {
        switch (static_cast<RelayErrc>(code)) {
        case RelayErrc::TooLarge: return "relay: message too large";
        case RelayErrc::Malformed: return "relay: malformed message";
        case RelayErrc::UnexpectedMessage: return "relay: unexpected message";
        case RelayErrc::NotRelayed: return "not a relayed address";
        case RelayErrc::NestedRelay: return "relayed address through more than one relay";
        }
        return "relay error";
    }
};
}  // namespace

const std::error_category& RelayCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::relay
