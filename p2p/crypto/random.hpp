// Bytes from the operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

// Fills out from getrandom(2), blocking only until the kernel's pool is first initialised.
[[nodiscard]] Result<void> SecureRandom(std::span<std::uint8_t> out);

}  // namespace p2p::crypto
