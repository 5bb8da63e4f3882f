// Encoding and decoding of DNN message lines.
#include "core/protocol/dnn/message.hpp"

#include <array>
#include <optional>

#include "core/protocol/dnn/errors.hpp"
#include "core/protocol/dnn/json.hpp"
#include "p2p/base/format.hpp"

namespace dnn {
namespace {
constexpr std::array<std::string_view, 2> messageKeys = {"type", "data"};
}  // namespace

std::string EncodeMessageLine(const Message& message) noexcept
{
    std::string line = "{\"type\":";
    json::AppendString(line, message.Type);
    line += ",\"data\":";
    json::AppendString(line, message.Data);
    line += "}\n";
    return line;
}

p2p::Result<Message> DecodeMessage(std::string_view line) noexcept
{
    if (auto valid = json::Validate(line); !valid) return valid.error();
    json::Reader in(line);
    Message message;
    switch (const json::Kind kind = in.Peek()) {
    case json::Kind::Null: return message;
    case json::Kind::Object: break;
    default: return json::WrongKindError(kind, "a message");
    }
    // Like Go's decoder, a field of the wrong kind does not stop the others from being read;
    // the first such error is the one reported.
    std::optional<p2p::Error> firstError;
    in.BeginObject();
    std::string key;
    while (in.NextKey(key)) {
        const auto field = json::MatchKey(key, messageKeys);
        if (!field) {
            in.Skip();
            continue;
        }
        std::string& text = *field == 0 ? message.Type : message.Data;
        auto err = json::ReadText(in, text, messageKeys[*field]);
        if (err && !firstError) firstError = std::move(err);
    }
    if (firstError) return *firstError;
    return message;
}

p2p::Error UnknownTypeError(std::string_view type) noexcept
{
    return p2p::Error(make_error_code(Errc::UnknownType),
                      p2p::Sprintf("unknown message type `%s`", p2p::EscapeControls(type)));
}

}  // namespace dnn
