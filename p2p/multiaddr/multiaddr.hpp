// Multiaddresses: self-describing network addresses, text <-> binary.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/protocol.hpp"

namespace p2p {

// One /name/value step of an address.
class Component
{
public:
    [[nodiscard]] const Protocol& GetProtocol() const { return *protocol_; }
    [[nodiscard]] std::uint64_t Code() const { return protocol_->code; }
    [[nodiscard]] std::string_view Name() const { return protocol_->name; }
    // The binary value, without its length prefix; empty for protocols without a value.
    [[nodiscard]] std::span<const std::uint8_t> Value() const;
    [[nodiscard]] std::string ValueString() const { return ValueToText(*protocol_, Value()); }
    // "/name" or "/name/value".
    [[nodiscard]] std::string String() const;
    // The component's binary form: code, length prefix where the protocol has one, value.
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    friend class Multiaddr;
    Component(const Protocol& p, std::vector<std::uint8_t> bytes, std::size_t valueOffset)
        : protocol_(&p), bytes_(std::move(bytes)), valueOffset_(valueOffset)
    {}

    const Protocol* protocol_ = nullptr;
    std::vector<std::uint8_t> bytes_;
    std::size_t valueOffset_ = 0;
};

// A valid multiaddress, or the empty one (default-constructed), which is no address. Ordered and
// compared by binary form.
class Multiaddr
{
public:
    // Longest address accepted, in text and in binary form (both are checked, whichever is read). Peers hand us addresses (identify, node
    // lists) that we store, pass on and dial: the longest real ones (a 253-character DNS name,
    // a port, two peer IDs of a relayed address) take about 400 bytes, and a cap keeps a peer from
    // making every stored address, and every node list we build, as big as it likes.
    static constexpr std::size_t MaxLength = 1024;

    Multiaddr() = default;

    // Reads the text form. Trailing slashes are ignored; the error texts, with the text quoted:
    //   failed to parse multiaddr "<text>": must begin with /
    //   failed to parse multiaddr "<text>": empty multiaddr
    //   failed to parse multiaddr "<text>": unknown protocol <name>
    //   failed to parse multiaddr "<text>": unexpected end of multiaddr
    //   failed to parse multiaddr "<text>": invalid value "<value>" for protocol <name>: <reason>
    //   failed to parse multiaddr of <n> bytes: longer than 1024 (MaxLength)
    // "/ipfs/" is read as "/p2p/".
    [[nodiscard]] static Result<Multiaddr> Parse(std::string_view text);
    // Reads the binary form; every component must be complete, known and valid, and the whole at
    // most MaxLength bytes.
    [[nodiscard]] static Result<Multiaddr> FromBytes(std::span<const std::uint8_t> bytes);
    // The address of one /p2p/<id> component; fails for an ID that is not Valid() (the empty one,
    // or one read from text with another hash function).
    [[nodiscard]] static Result<Multiaddr> FromPeerId(const PeerId& id);
    // The address made of the given components, in order.
    [[nodiscard]] static Multiaddr Join(std::span<const Component> components);

    // The canonical text: "/p2p" for peer IDs, in base58btc; "" for the empty address.
    [[nodiscard]] std::string String() const;
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    [[nodiscard]] bool Empty() const { return bytes_.empty(); }

    [[nodiscard]] std::vector<Component> Components() const;
    // This address followed by other.
    [[nodiscard]] Multiaddr Encapsulate(const Multiaddr& other) const;
    // The text value of the first component of the protocol, if any.
    [[nodiscard]] std::optional<std::string> ValueForProtocol(std::uint64_t code) const;

    // Bytewise, as the defaulted comparison would; written out because g++ 12 at -O3 warns
    // falsely (-Wstringop-overread) about the defaulted one inlined into sorts.
    friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b)
    {
        const std::size_t n = std::min(a.bytes_.size(), b.bytes_.size());
        if (n != 0)
            if (const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), n); c != 0) return c <=> 0;
        return a.bytes_.size() <=> b.bytes_.size();
    }
    friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

private:
    explicit Multiaddr(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p
