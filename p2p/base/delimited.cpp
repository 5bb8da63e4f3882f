// Length-delimited messages over a byte stream.
#include "p2p/base/delimited.hpp"

#include <string>

#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "delimited"; }
    std::string message(int code) const override
    {
        switch (static_cast<DelimitedErrc>(code)) {
        case DelimitedErrc::TooLarge: return "message too large";
        case DelimitedErrc::BadPrefix: return "malformed length prefix";
        }
        return "delimited message error";
    }
};

}  // namespace

const std::error_category& DelimitedCategory()
{
    static const Category category;
    return category;
}

std::vector<std::uint8_t> Delimit(std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + MaxVarintLength);
    AppendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> ReadDelimited(ByteStream& stream, std::size_t maxLength)
{
    std::vector<std::uint8_t> prefix;
    std::uint64_t length = 0;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await stream.ReadSome({&byte, 1});
        if (!n) {
            if (prefix.empty() && n.error() == make_error_code(StreamErrc::Eof))
                co_return std::optional<std::vector<std::uint8_t>>{};
            co_return n.error();
        }
        prefix.push_back(byte);
        auto v = ReadVarint(prefix);
        if (v) {
            length = v->value;
            break;
        }
        if (v.error() != make_error_code(VarintErrc::Truncated))
            co_return Error(make_error_code(DelimitedErrc::BadPrefix));
    }
    if (length > maxLength) co_return Error(make_error_code(DelimitedErrc::TooLarge));
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    auto read = co_await ReadFull(stream, body);
    if (!read) co_return read.error();
    co_return std::optional<std::vector<std::uint8_t>>{std::move(body)};
}

}  // namespace p2p
