// Multiformats unsigned varints.
#include "p2p/base/varint.hpp"

#include <cassert>
#include <string>

namespace p2p {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "varint"; }
    std::string message(int code) const override
    {
        switch (static_cast<VarintErrc>(code)) {
        case VarintErrc::Truncated: return "varint truncated";
        case VarintErrc::NotMinimal: return "varint not minimally encoded";
        case VarintErrc::TooLong: return "varint larger than 9 bytes";
        }
        return "varint error";
    }
};
}  // namespace

const std::error_category& VarintCategory()
{
    static const Category category;
    return category;
}

Result<Varint> ReadVarint(std::span<const std::uint8_t> bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == MaxVarintLength) return Error(make_error_code(VarintErrc::TooLong));
        const std::uint8_t b = bytes[i];
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) {
            // Only the value 0 may end in a zero group; anything else had a shorter form.
            if (b == 0 && i > 0) return Error(make_error_code(VarintErrc::NotMinimal));
            return Varint{value, i + 1};
        }
    }
    if (bytes.size() >= MaxVarintLength) return Error(make_error_code(VarintErrc::TooLong));
    return Error(make_error_code(VarintErrc::Truncated));
}

void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    assert(value <= MaxVarintValue);
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t VarintLength(std::uint64_t value)
{
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

}  // namespace p2p
