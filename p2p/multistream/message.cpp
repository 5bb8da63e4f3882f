// multistream-select message codec.
#include "p2p/multistream/message.hpp"

#include <cassert>

#include "p2p/base/utf8.hpp"
#include "p2p/base/varint.hpp"

namespace p2p::multistream {
namespace {
// Frames and unframes negotiation messages and gives their failures an error category.
// AppendMessage adds length, text and newline to the caller's buffer; DecodeMessage reverses this
// on a buffer that may still be incomplete, checking the length, then the newline, then the text
// through validText. Nothing is kept between calls: a caller holding a partial message passes the
// same bytes again with more behind them.
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "multistream"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::TooLong: return "message too long";
        case Errc::BadLength: return "invalid message length";
        case Errc::MissingNewline: return "message did not have trailing newline";
        case Errc::BadText: return "invalid message text";
        case Errc::BadHeader: return "received mismatch in protocol id";
        case Errc::UnexpectedMessage: return "unexpected negotiation message";
        case Errc::NotSupported: return "protocols not supported";
        }
        return "unknown multistream error";
    }
};

// An empty text passes, so a body of just the newline decodes to an empty message.
bool validText(std::string_view text)
{
    while (!text.empty()) {
        const Utf8Rune rune = DecodeUtf8(text);
        if (!rune.valid || rune.codePoint == '\n') return false;
        text.remove_prefix(rune.length);
    }
    return true;
}
}  // namespace

const std::error_category& ErrorCategory()
{
    static const Category category;
    return category;
}

void AppendMessage(std::vector<std::uint8_t>& out, std::string_view text)
{
    assert(text.size() < MaxMessageLength && text.find('\n') == std::string_view::npos);
    // The length counts the newline: "na" becomes 03 6e 61 0a.
    AppendVarint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

Result<std::optional<Message>> DecodeMessage(std::span<const std::uint8_t> bytes)
{
    auto prefix = ReadVarint(bytes);
    if (!prefix) {
        if (prefix.error() == make_error_code(VarintErrc::Truncated)) {
            // Any prefix longer than two bytes already exceeds the bound.
            if (bytes.size() >= 2) return Error(make_error_code(Errc::TooLong));
            return std::optional<Message>{};
        }
        return Error(make_error_code(Errc::BadLength));
    }
    // Checked before the body is looked for, so an oversized message is refused from its prefix
    // alone.
    if (prefix->value > MaxMessageLength) return Error(make_error_code(Errc::TooLong));
    const std::size_t bodyLength = static_cast<std::size_t>(prefix->value);
    if (bytes.size() - prefix->length < bodyLength) return std::optional<Message>{};
    // The zero test must come first: with length 0 the index would name the last prefix byte.
    if (bodyLength == 0 || bytes[prefix->length + bodyLength - 1] != '\n')
        return Error(make_error_code(Errc::MissingNewline));
    std::string text(reinterpret_cast<const char*>(bytes.data() + prefix->length), bodyLength - 1);
    if (!validText(text)) return Error(make_error_code(Errc::BadText));
    return std::optional<Message>{Message{std::move(text), prefix->length + bodyLength}};
}

}  // namespace p2p::multistream
