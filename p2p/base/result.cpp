// The generic error category.
#include "p2p/base/result.hpp"

namespace p2p {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "p2p"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::Internal: return "internal error";
        case Errc::Closed: return "closed";
        case Errc::Timeout: return "timeout";
        case Errc::LimitExceeded: return "limit exceeded";
        case Errc::InvalidArgument: return "invalid argument";
        }
        return "unknown error";
    }
};
}  // namespace

const std::error_category& ErrorCategory()
{
    static const Category category;
    return category;
}
}  // namespace p2p
