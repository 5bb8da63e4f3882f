// The WebTransport certificate check with OpenSSL's X509 API.
#include "p2p/transport/webtransport/certificate.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "p2p/crypto/error.hpp"
#include "p2p/crypto/sha256.hpp"
#include "p2p/identity/multihash.hpp"
#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {
namespace {

struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};

using wt::H3Errc;

Error unreadable()
{
    // The queue holds why OpenSSL gave up; the user reads only our text, the queue must not leak
    // into the next OpenSSL call of this thread.
    (void)crypto::DrainOpenSslErrors({});
    return Error(make_error_code(H3Errc::CertificateUnreadable));
}

bool listed(const crypto::Sha256Digest& digest, std::span<const std::vector<std::uint8_t>> certhashes)
{
    return std::any_of(certhashes.begin(), certhashes.end(), [&](const std::vector<std::uint8_t>& h) {
        auto mh = DecodeMultihash(h);
        // Other hash functions are skipped rather than refused: a server may list more than one.
        return mh && mh->code == multihash::Sha2_256 &&
               std::equal(mh->digest.begin(), mh->digest.end(), digest.begin(), digest.end());
    });
}

// An ASN1 time as a point of the system clock in whole seconds, without going through the local
// time zone. Seconds, because the clock's own nanoseconds end in 2262 and a certificate may say 9999.
std::optional<std::chrono::sys_seconds> timePoint(const ASN1_TIME* t)
{
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

Result<void> CheckServerCertificate(std::span<const std::uint8_t> der,
                                    std::span<const std::vector<std::uint8_t>> certhashes,
                                    std::chrono::system_clock::time_point now)
{
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return unreadable();
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes would not change what OpenSSL reads but would change the hash.
    if (!cert || p != der.data() + der.size()) return unreadable();

    if (!listed(crypto::Sha256(der), certhashes)) return Error(make_error_code(H3Errc::CertificateNotListed));

    const auto notBefore = timePoint(X509_get0_notBefore(cert.get()));
    const auto notAfter = timePoint(X509_get0_notAfter(cert.get()));
    if (!notBefore || !notAfter) return unreadable();
    if (*notAfter - *notBefore > MaxCertificateValidity) return Error(make_error_code(H3Errc::CertificateTooLong));
    // Compared in whole seconds, rounded so that the bounds stay exact: now < notBefore exactly
    // when its floor is, now > notAfter exactly when its ceiling is.
    using std::chrono::seconds;
    if (std::chrono::floor<seconds>(now) < *notBefore || std::chrono::ceil<seconds>(now) > *notAfter)
        return Error(make_error_code(H3Errc::CertificateNotValidNow));

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr) return unreadable();
    const int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) return Error(make_error_code(H3Errc::CertificateRsa));
    return {};
}

}  // namespace p2p::wt
