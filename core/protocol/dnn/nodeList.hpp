// The node list: the one payload of the DNN protocol, naming peers the sender knows; and the
// decoding of a received line down to it.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/dnn/message.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"

namespace dnn {

struct Node
{
    std::string Address;  // a multiaddress text without a /p2p/ part
    p2p::PeerId ID;       // empty when the sender left it out

    friend bool operator==(const Node&, const Node&) = default;
};

struct NodeList
{
    std::vector<Node> Nodes;

    friend bool operator==(const NodeList&, const NodeList&) = default;
};

// Compact JSON: {"nodes":[{"address":...,"id":...},...]}, an empty list as [], each ID as its
// base58btc text. Cannot fail.
[[nodiscard]] std::string EncodeNodeList(const NodeList& list) noexcept;

// Decodes the Data text of a "nodelist" message into a fresh NodeList, with the rules of
// DecodeMessage. "nodes" must be an array or null (null or absent: no nodes); each element an
// object or null (null: a Node with empty fields); "id", when present, a string holding a peer
// ID text, else the whole list fails: with PeerId::Parse's error ("failed to parse peer ID: ..."),
// or for another kind of value Errc::WrongKind.
[[nodiscard]] p2p::Result<NodeList> DecodeNodeList(std::string_view data) noexcept;

// A received line of a type other than "nodelist": reading goes on after reporting Error().
struct UnknownType
{
    std::string Type;

    [[nodiscard]] p2p::Error Error() const { return UnknownTypeError(Type); }
};

// What a received line amounts to, when it decodes.
using Received = std::variant<NodeList, UnknownType>;

// Decodes one line as read down to its node list. The three outcomes a reader must tell apart:
// an error, a decode error of the line or of its node list (report it and stop reading this
// stream); UnknownType (report it and read on); a NodeList (act on it and read on).
[[nodiscard]] p2p::Result<Received> DecodeLine(std::string_view line) noexcept;

}  // namespace dnn
