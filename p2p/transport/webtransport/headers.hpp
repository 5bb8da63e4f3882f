// Header blocks of the extended CONNECT that opens a WebTransport session: our request encoded with
// QPACK, the server's response decoded within bounds. QPACK is nghttp3's, used without a dynamic
// table, so neither side needs a QPACK stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

// The path libp2p serves WebTransport on; the query asks for Noise, the only security it has.
constexpr std::string_view LibP2pPath = "/.well-known/libp2p-webtransport?type=noise";

// A decoded response is a status and a handful of fields. Each field counts as name + value + 32
// bytes, the way HTTP/3 sizes a field section, so many empty fields cannot slip under the size
// bound; the count bound keeps the work per block small as well.
constexpr std::size_t MaxFieldSectionSize = 16 * 1024;
constexpr std::size_t MaxFields = 64;

struct Field
{
    std::string name, value;

    friend bool operator==(const Field&, const Field&) = default;
};

// Encodes fields as one header block (a HEADERS frame's payload), in the given order. Library when
// nghttp3 fails (allocation).
[[nodiscard]] Result<std::vector<std::uint8_t>> EncodeHeaderBlock(std::span<const Field> fields);

// Decodes one header block. HeadersInvalid when it does not decode, refers to a dynamic table (we
// allow none), or exceeds MaxFieldSectionSize or MaxFields.
[[nodiscard]] Result<std::vector<Field>> DecodeHeaderBlock(std::span<const std::uint8_t> block);

// The fields of our extended CONNECT: :method CONNECT, :protocol webtransport, :scheme https,
// :authority (host:port, an IPv6 host in brackets), :path.
[[nodiscard]] std::vector<Field> ConnectRequest(std::string_view authority, std::string_view path = LibP2pPath);

// EncodeHeaderBlock(ConnectRequest(authority, path)).
[[nodiscard]] Result<std::vector<std::uint8_t>> EncodeConnectRequest(std::string_view authority,
                                                                     std::string_view path = LibP2pPath);

struct Response
{
    int status = 0;
    std::vector<Field> fields;  // the regular fields, pseudo-fields left out
};

// Decodes a response header block and reads its status. Errors: those of DecodeHeaderBlock, and
// HeadersInvalid for a pseudo-field other than :status or one after a regular field; StatusMissing
// when :status is absent, repeated, or not three digits from 100 to 599. An interim (1xx) response
// is returned as such: the caller reads the next HEADERS frame.
[[nodiscard]] Result<Response> DecodeResponse(std::span<const std::uint8_t> block);

// Whether the response accepts the session: a 2xx status, else ConnectRefused with the status in
// its text.
[[nodiscard]] Result<void> CheckConnectResponse(const Response& response);

}  // namespace p2p::wt
