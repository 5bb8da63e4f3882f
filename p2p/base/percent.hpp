// Percent-encoding (RFC 3986) for texts that carry arbitrary bytes: multiaddress http-path values
// and the WebSocket request path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

// Every byte other than letters, digits, "-._~" and those in `alsoKeep` becomes %XX (upper-case
// hex digits).
[[nodiscard]] std::string PercentEncode(std::span<const std::uint8_t> bytes, std::string_view alsoKeep = {});

}  // namespace p2p
