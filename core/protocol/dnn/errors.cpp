// The DNN error category.
#include "core/protocol/dnn/errors.hpp"

namespace dnn {
namespace {
// Supplies the fallback texts for Errc values; a number without a case gives "unknown error".
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "dnn"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::Syntax: return "invalid JSON";
        case Errc::WrongKind: return "JSON value of the wrong kind";
        case Errc::UnknownType: return "unknown message type";
        case Errc::LineTooLong: return "line too long";
        }
        return "unknown error";
    }
};
}  // namespace

const std::error_category& ErrorCategory()
{
    // std::error_category compares by address, so every error code must refer to this one
    // instance.
    static const Category category;
    return category;
}

}  // namespace dnn
