// Network error texts.
#include "p2p/network/error.hpp"

#include <string>

namespace p2p::network {

// Gives NetErrc values their texts through one error category, which make_error_code attaches to
// each code it builds.
const std::error_category& NetCategory()
{
    class Category : public std::error_category
    {
    public:
        const char* name() const noexcept override { return "network"; }
        std::string message(int code) const override
        {
            switch (static_cast<NetErrc>(code)) {
            case NetErrc::DialSelf: return "dial to self attempted";
            case NetErrc::NoAddresses: return "no addresses";
            case NetErrc::NoGoodAddresses: return "no good addresses";
            case NetErrc::AllDialsFailed: return "all dials failed";
            case NetErrc::DialBackoff: return "dial backoff";
            case NetErrc::ConnectionFailed: return "connection failed";
            case NetErrc::ResourceLimit: return "resource limit exceeded";
            case NetErrc::Closed: return "network closed";
            }
            // Reached by a number outside the enum, such as 0, since an error_code can carry any
            // int.
            return "unknown network error";
        }
    };
    // Categories compare by address, so every call must return this same object, built once on
    // first use.
    static const Category category;
    return category;
}

}  // namespace p2p::network
