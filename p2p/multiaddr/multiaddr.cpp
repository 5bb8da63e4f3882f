// Multiaddress text and binary codecs.
#include "p2p/multiaddr/multiaddr.hpp"

#include <cassert>

#include "p2p/base/format.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/multiaddr/error.hpp"

namespace p2p {
namespace {

using ByteVec = std::vector<std::uint8_t>;

struct RawComponent
{
    const Protocol* protocol = nullptr;
    std::size_t valueOffset = 0;  // from the component's start
    std::size_t length = 0;       // whole component
};

Error binaryError(std::string text) { return Error(make_error_code(MultiaddrErrc::InvalidBinary), std::move(text)); }

// Reads the component at the start of bytes; never reads past them.
Result<RawComponent> readComponent(std::span<const std::uint8_t> bytes)
{
    auto code = ReadVarint(bytes);
    if (!code) return binaryError("protocol code: " + code.error().Message());
    const Protocol* p = ProtocolByCode(code->value);
    if (!p) return binaryError(Sprintf("no protocol with code %d", code->value));
    std::size_t at = code->length;
    std::size_t size = 0;
    if (p->size == VariableSize) {
        auto len = ReadVarint(bytes.subspan(at));
        if (!len) return binaryError(Sprintf("%s value length: %s", p->name, len.error().Message()));
        at += len->length;
        if (len->value > bytes.size() - at)
            return binaryError(
                Sprintf("%s value of %d bytes exceeds the %d left", p->name, len->value, bytes.size() - at));
        size = static_cast<std::size_t>(len->value);
    } else {
        size = static_cast<std::size_t>(p->size) / 8;
        if (size > bytes.size() - at) return binaryError(Sprintf("%s value truncated", p->name));
    }
    if (auto ok = ValidateValue(*p, bytes.subspan(at, size)); !ok)
        return binaryError(Sprintf("invalid %s value: %s", p->name, ok.error().Message()));
    return RawComponent{p, at, at + size};
}

void appendComponent(ByteVec& out, const Protocol& p, std::span<const std::uint8_t> value)
{
    AppendVarint(out, p.code);
    if (p.size == VariableSize) AppendVarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::span<const std::uint8_t> Component::Value() const
{
    return std::span<const std::uint8_t>(bytes_).subspan(valueOffset_);
}

std::string Component::String() const
{
    std::string out = "/";
    out += Name();
    if (protocol_->size != 0) {
        out += '/';
        out += ValueString();
    }
    return out;
}

Result<Multiaddr> Multiaddr::Parse(std::string_view original)
{
    std::string_view text = original;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    auto fail = [&text](const std::string& why) {
        return Error(make_error_code(MultiaddrErrc::InvalidText),
                     Sprintf("failed to parse multiaddr %q: %s", text, why));
    };
    if (text.size() > MaxLength)
        return Error(make_error_code(MultiaddrErrc::InvalidText),
                     Sprintf("failed to parse multiaddr of %d bytes: longer than %d", text.size(), MaxLength));
    if (!text.empty() && text.front() != '/') return fail("must begin with /");
    if (text.empty()) return fail("empty multiaddr");

    // Split at every '/'; empty segments (from "//") are names like any other and are unknown.
    std::vector<std::string_view> parts;
    for (std::size_t start = 1;;) {
        const std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    ByteVec out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Protocol* p = ProtocolByName(parts[i]);
        if (!p) return fail(Sprintf("unknown protocol %s", parts[i]));
        if (p->size == 0) {
            appendComponent(out, *p, {});
            continue;
        }
        if (i + 1 == parts.size()) return fail("unexpected end of multiaddr");
        const std::string_view valueText = parts[++i];
        auto value = ValueFromText(*p, valueText);
        if (!value)
            return fail(Sprintf("invalid value %q for protocol %s: %s", valueText, p->name, value.error().Message()));
        appendComponent(out, *p, *value);
    }
    // Both forms are bounded, so an address read in one form can always be read back in the
    // other: a short text can grow in binary ("/ip6/::" is 17 bytes) and the other way round.
    if (out.size() > MaxLength)
        return Error(make_error_code(MultiaddrErrc::InvalidText),
                     Sprintf("failed to parse multiaddr of %d bytes: binary form of %d bytes, longer than %d",
                             text.size(), out.size(), MaxLength));
    Multiaddr parsed(std::move(out));
    if (const std::size_t printed = parsed.String().size(); printed > MaxLength)
        return Error(make_error_code(MultiaddrErrc::InvalidText),
                     Sprintf("failed to parse multiaddr of %d bytes: text form of %d bytes, longer than %d",
                             text.size(), printed, MaxLength));
    return parsed;
}

Result<Multiaddr> Multiaddr::FromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return binaryError("empty multiaddr");
    if (bytes.size() > MaxLength) return binaryError(Sprintf("%d bytes, longer than %d", bytes.size(), MaxLength));
    for (std::size_t at = 0; at < bytes.size();) {
        auto c = readComponent(bytes.subspan(at));
        if (!c) return c.error();
        at += c->length;
    }
    Multiaddr decoded(ByteVec(bytes.begin(), bytes.end()));
    // The text form is bounded too: a few bytes of code can print as a long protocol name.
    if (const std::size_t printed = decoded.String().size(); printed > MaxLength)
        return binaryError(Sprintf("text form of %d bytes, longer than %d", printed, MaxLength));
    return decoded;
}

Result<Multiaddr> Multiaddr::FromPeerId(const PeerId& id)
{
    if (!id.Valid()) return binaryError("not a valid peer ID");
    const Protocol* p = ProtocolByCode(protocol::P2p);
    ByteVec out;
    appendComponent(out, *p, id.Bytes());
    return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::Join(std::span<const Component> components)
{
    ByteVec out;
    for (const Component& c : components) out.insert(out.end(), c.Bytes().begin(), c.Bytes().end());
    return Multiaddr(std::move(out));
}

std::vector<Component> Multiaddr::Components() const
{
    std::vector<Component> out;
    const std::span<const std::uint8_t> all(bytes_);
    for (std::size_t at = 0; at < all.size();) {
        auto c = readComponent(all.subspan(at));
        assert(c);  // validated when the address was made
        if (!c) break;
        const auto piece = all.subspan(at, c->length);
        out.push_back(Component(*c->protocol, ByteVec(piece.begin(), piece.end()), c->valueOffset));
        at += c->length;
    }
    return out;
}

std::string Multiaddr::String() const
{
    std::string out;
    for (const Component& c : Components()) out += c.String();
    return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const
{
    ByteVec out = bytes_;
    out.insert(out.end(), other.bytes_.begin(), other.bytes_.end());
    return Multiaddr(std::move(out));
}

std::optional<std::string> Multiaddr::ValueForProtocol(std::uint64_t code) const
{
    for (const Component& c : Components())
        if (c.Code() == code) return c.ValueString();
    return std::nullopt;
}

}  // namespace p2p
