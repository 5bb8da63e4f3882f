// Error category of the multiaddress layer.
#include "p2p/multiaddr/error.hpp"

#include <string>

namespace p2p {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "multiaddr"; }
    std::string message(int code) const override
    {
        switch (static_cast<MultiaddrErrc>(code)) {
        case MultiaddrErrc::InvalidText: return "invalid multiaddr";
        case MultiaddrErrc::InvalidBinary: return "invalid multiaddr bytes";
        case MultiaddrErrc::InvalidP2pAddr: return "invalid p2p multiaddr";
        }
        return "multiaddr error";
    }
};
}  // namespace

const std::error_category& MultiaddrCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p
