// The check of a WebTransport server's certificate: no CA vouches for it, the address's certhashes do.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::wt {

// The longest validity a WebTransport server certificate may have. Browsers accept a certificate
// by its hash only for this long, so servers roll theirs over within it; a longer one is not a
// certificate made for this.
constexpr auto MaxCertificateValidity = std::chrono::hours(14 * 24);

// Accepts the server's certificate (DER) only if its SHA-256 is one of `certhashes` (multihash bytes,
// sha2-256 = 0x12 0x20 <32 bytes>; other hash functions are skipped), its validity period is at most
// MaxCertificateValidity and includes `now`, and its key is not RSA. The checks run in that order
// (after parsing), so a certificate that is not ours is reported as such whatever else is wrong
// with it. Errors (wt::H3Errc): CertificateUnreadable, CertificateNotListed, CertificateTooLong,
// CertificateNotValidNow, CertificateRsa. Pure; any thread.
[[nodiscard]] Result<void> CheckServerCertificate(std::span<const std::uint8_t> der,
                                                  std::span<const std::vector<std::uint8_t>> certhashes,
                                                  std::chrono::system_clock::time_point now);

}  // namespace p2p::wt
