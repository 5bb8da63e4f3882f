// Errors of the OpenSSL wrappers; OpenSSL's own error queue becomes the message text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::crypto {

enum class CryptoErrc
{
    Library = 1,  // an OpenSSL call failed (allocation, unsupported algorithm)
    InvalidKey,   // key bytes that do not decode to a usable key of the expected kind
    Random,       // the system random source failed
};
const std::error_category& CryptoCategory();
inline std::error_code make_error_code(CryptoErrc e) { return {static_cast<int>(e), CryptoCategory()}; }

// what, then ": " and the first reason on the thread's OpenSSL error queue when there is one;
// first (when given) receives that reason's packed code, 0 for an empty queue. Empties the queue
// so later calls start clean. Every OpenSSL wrapper builds its failure text through this.
[[nodiscard]] std::string DrainOpenSslErrors(std::string what, unsigned long* first = nullptr);

// An error for a failed OpenSSL call: what failed, then the first queued OpenSSL reason.
// Empties the thread's OpenSSL error queue so later calls start clean.
[[nodiscard]] Error OpenSslError(CryptoErrc code, std::string_view what);

}  // namespace p2p::crypto

template <>
struct std::is_error_code_enum<p2p::crypto::CryptoErrc> : std::true_type
{};
