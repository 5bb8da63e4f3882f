// The AutoNAT error category.
#include "p2p/protocol/autonat/error.hpp"

#include <string>

namespace p2p::autonat {
namespace {

class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "autonat"; }
    std::string message(int code) const override
    {
        switch (static_cast<AutonatErrc>(code)) {
        case AutonatErrc::TooLarge: return "autonat: answer too large";
        case AutonatErrc::Malformed: return "autonat: malformed answer";
        case AutonatErrc::WrongType: return "autonat: answer is not a dial response";
        case AutonatErrc::MissingResponse: return "autonat: dial response missing";
        case AutonatErrc::UnknownStatus: return "autonat: unknown response status";
        case AutonatErrc::NoAnswer: return "autonat: stream closed without an answer";
        }
        return "autonat error";
    }
};

}  // namespace

const std::error_category& AutonatCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::autonat
