// Error category of the identity layer.
#include "p2p/identity/error.hpp"

#include <string>

namespace p2p {
namespace {
// Supplies the texts for IdentityErrc values carried in a std::error_code.
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "identity"; }
    std::string message(int code) const override
    {
        // There is no default case, so compilers that check enum switches can report a missing
        // enumerator; a foreign number gets the general text below.
        switch (static_cast<IdentityErrc>(code)) {
        case IdentityErrc::InvalidKey: return "invalid key";
        case IdentityErrc::UnsupportedKey: return "unsupported key type";
        case IdentityErrc::InvalidMultihash: return "invalid multihash";
        case IdentityErrc::InvalidCid: return "invalid cid";
        case IdentityErrc::InvalidPeerId: return "invalid peer ID";
        case IdentityErrc::NoEmbeddedKey: return "public key is not embedded in peer ID";
        }
        return "identity error";
    }
};
}  // namespace

const std::error_category& IdentityCategory()
{
    // Error categories compare by address, so every caller must get this one object.
    static const Category category;
    return category;
}

}  // namespace p2p
