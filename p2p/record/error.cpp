// The record error category.
#include "p2p/record/error.hpp"

#include <string>

namespace p2p::record {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "record"; }
    std::string message(int code) const override
    {
        switch (static_cast<RecordErrc>(code)) {
        case RecordErrc::Malformed: return "malformed signed record";
        case RecordErrc::BadKey: return "invalid public key in signed envelope";
        case RecordErrc::BadSignature: return "invalid signature in signed envelope";
        case RecordErrc::WrongPayloadType: return "unexpected payload type in signed envelope";
        case RecordErrc::PeerMismatch: return "peer record does not belong to its signer";
        case RecordErrc::TooManyAddrs: return "too many addresses in peer record";
        }
        return "record error";
    }
};
}  // namespace

const std::error_category& RecordCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::record
