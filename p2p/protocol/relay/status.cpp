// Names of the relay status codes and their error category.
#include "p2p/protocol/relay/status.hpp"

#include <string>

namespace p2p::relay {
namespace {

// Names the relay status codes and lets them travel as std::error_code values. The switch in
// StatusName is the single table behind both KnownStatus and the category's messages, so a status
// added to the enum counts as known only once it has a case there.
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "relay status"; }
    std::string message(int code) const override
    {
        const std::string_view name = StatusName(static_cast<Status>(code));
        // A code without a name stays readable: 999 gives "relay status 999".
        if (name.empty()) return "relay status " + std::to_string(code);
        return std::string(name);
    }
};

}  // namespace

std::string_view StatusName(Status status)
{
    switch (status) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
    }
    return {};
}

bool KnownStatus(std::uint32_t value) { return !StatusName(static_cast<Status>(value)).empty(); }

const std::error_category& StatusCategory()
{
    // Error codes compare their categories by address, so all callers must share this one object.
    static const Category category;
    return category;
}

}  // namespace p2p::relay
