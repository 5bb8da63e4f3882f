// Encoding and decoding of DNN node lists.
#include "core/protocol/dnn/nodeList.hpp"

#include <array>
#include <optional>

#include "core/protocol/dnn/errors.hpp"
#include "core/protocol/dnn/json.hpp"
#include "p2p/base/format.hpp"

namespace dnn {
namespace {

constexpr std::array<std::string_view, 1> listKeys = {"nodes"};
constexpr std::array<std::string_view, 2> nodeKeys = {"address", "id"};

// Decoding state of one node list. As in Go's decoder, a value of the wrong kind is noted and
// decoding goes on, the first such error being the one reported; an invalid peer ID stops the
// decoding at once and is reported instead.
class ListDecoder
{
public:
    explicit ListDecoder(std::string_view data) : in_(data) {}

    p2p::Result<NodeList> Run()
    {
        NodeList list;
        switch (const json::Kind kind = in_.Peek()) {
        case json::Kind::Null: return list;
        case json::Kind::Object: break;
        default: return json::WrongKindError(kind, "a node list");
        }
        in_.BeginObject();
        std::string key;
        while (in_.NextKey(key)) {
            if (!json::MatchKey(key, listKeys)) {
                in_.Skip();
                continue;
            }
            // A repeated "nodes" replaces the list; null empties it.
            list.Nodes.clear();
            if (!nodes(list.Nodes)) return *fatal_;
        }
        if (firstError_) return *firstError_;
        return list;
    }

private:
    void note(p2p::Error err)
    {
        if (!firstError_) firstError_ = std::move(err);
    }

    // False once a fatal error is set.
    bool nodes(std::vector<Node>& out)
    {
        switch (const json::Kind kind = in_.Peek()) {
        case json::Kind::Null: in_.Skip(); return true;
        case json::Kind::Array: break;
        default:
            in_.Skip();
            note(json::WrongKindError(kind, p2p::Sprintf("list field %q", listKeys[0])));
            return true;
        }
        in_.BeginArray();
        while (in_.NextElement()) {
            Node& node = out.emplace_back();
            switch (const json::Kind kind = in_.Peek()) {
            case json::Kind::Null: in_.Skip(); break;
            case json::Kind::Object:
                if (!fields(node)) return false;
                break;
            default: in_.Skip(); note(json::WrongKindError(kind, "a node"));
            }
        }
        return true;
    }

    bool fields(Node& node)
    {
        in_.BeginObject();
        std::string key;
        while (in_.NextKey(key)) {
            const auto field = json::MatchKey(key, nodeKeys);
            if (!field) {
                in_.Skip();
            } else if (*field == 0) {
                if (auto err = json::ReadText(in_, node.Address, nodeKeys[0])) note(std::move(*err));
            } else if (!id(node.ID)) {
                return false;
            }
        }
        return true;
    }

    bool id(p2p::PeerId& out)
    {
        const json::Kind kind = in_.Peek();
        if (kind == json::Kind::String || kind == json::Kind::Null) {
            // null reads as the empty text, which is no peer ID either.
            std::string buffer;
            const std::string_view text = kind == json::Kind::String ? in_.StringView(buffer) : std::string_view();
            if (kind == json::Kind::Null) in_.Skip();
            auto parsed = p2p::PeerId::Parse(text);
            if (parsed) {
                out = std::move(*parsed);
                return true;
            }
            fatal_ = parsed.error();
            return false;
        }
        in_.Skip();
        fatal_ = json::WrongKindError(kind, p2p::Sprintf("peer ID field %q", nodeKeys[1]));
        return false;
    }

    json::Reader in_;
    std::optional<p2p::Error> firstError_;
    std::optional<p2p::Error> fatal_;
};

}  // namespace

std::string EncodeNodeList(const NodeList& list) noexcept
{
    std::string text = "{\"nodes\":[";
    bool first = true;
    for (const Node& node : list.Nodes) {
        if (!first) text += ',';
        first = false;
        text += "{\"address\":";
        json::AppendString(text, node.Address);
        text += ",\"id\":";
        json::AppendString(text, node.ID.String());
        text += '}';
    }
    text += "]}";
    return text;
}

p2p::Result<NodeList> DecodeNodeList(std::string_view data) noexcept
{
    if (auto valid = json::Validate(data); !valid) return valid.error();
    return ListDecoder(data).Run();
}

p2p::Result<Received> DecodeLine(std::string_view line) noexcept
{
    auto message = DecodeMessage(line);
    if (!message) return message.error();
    // Byte for byte: "NodeList" is another type.
    if (message->Type != NodeListType) return Received(UnknownType{std::move(message->Type)});
    auto list = DecodeNodeList(message->Data);
    if (!list) return list.error();
    return Received(std::move(*list));
}

}  // namespace dnn
