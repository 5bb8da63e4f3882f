// The status codes of circuit relay v2, usable as error codes: a relay's refusal reaches the
// caller as an error whose code is the status it sent.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace p2p::relay {

enum class Status : std::uint32_t
{
    Unused = 0,
    Ok = 100,
    ReservationRefused = 200,
    ResourceLimitExceeded = 201,
    PermissionDenied = 202,
    ConnectionFailed = 203,
    NoReservation = 204,
    MalformedMessage = 400,
    UnexpectedMessage = 401,
};

// The protocol's name of a status ("NO_RESERVATION"); "" for a value the protocol does not define.
[[nodiscard]] std::string_view StatusName(Status status);
// Whether the protocol defines this value.
[[nodiscard]] bool KnownStatus(std::uint32_t value);

const std::error_category& StatusCategory();
inline std::error_code make_error_code(Status s) { return {static_cast<int>(s), StatusCategory()}; }

}  // namespace p2p::relay

template <>
struct std::is_error_code_enum<p2p::relay::Status> : std::true_type {};
