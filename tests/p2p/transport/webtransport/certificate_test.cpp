// The server certificate check: certificates made here with OpenSSL, listed or not among the
// address's certhashes, with validity periods around the 14-day bound and around now.
#include "p2p/transport/webtransport/certificate.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "p2p/crypto/sha256.hpp"
#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;
using wt::H3Errc;

struct KeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree
{
    void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

enum class Key
{
    Ec,
    Ed25519,
    Rsa
};

// One key of each kind for the whole suite: RSA generation is slow.
EVP_PKEY* key(Key kind)
{
    static const KeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    static const KeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    static const KeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    switch (kind) {
    case Key::Ec: return ec.get();
    case Key::Ed25519: return ed.get();
    case Key::Rsa: return rsa.get();
    }
    return nullptr;
}

const system_clock::time_point now = sys_days{2026y / 6 / 1} + 12h;

// A self-signed certificate whose validity `setValidity` sets, as DER.
template <typename SetValidity>
Bytes makeCertificateWith(Key kind, SetValidity setValidity)
{
    std::unique_ptr<X509, CertFree> cert(X509_new());
    EVP_PKEY* k = key(kind);
    EXPECT_TRUE(cert && k);
    if (!cert || !k) return {};
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wt"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    setValidity(cert.get());
    X509_set_pubkey(cert.get(), k);
    // Ed25519 signs the message itself, without a separate digest.
    EXPECT_GT(X509_sign(cert.get(), k, kind == Key::Ed25519 ? nullptr : EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    EXPECT_GT(len, 0);
    Bytes out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

// Valid from now + from to now + to.
Bytes makeCertificate(Key kind, seconds from, seconds to)
{
    return makeCertificateWith(kind, [&](X509* cert) {
        EXPECT_TRUE(ASN1_TIME_set(X509_getm_notBefore(cert), system_clock::to_time_t(now + from)));
        EXPECT_TRUE(ASN1_TIME_set(X509_getm_notAfter(cert), system_clock::to_time_t(now + to)));
    });
}

// Valid between two times as the certificate writes them (GeneralizedTime, YYYYMMDDHHMMSSZ).
Bytes makeCertificate(Key kind, const char* notBefore, const char* notAfter)
{
    return makeCertificateWith(kind, [&](X509* cert) {
        EXPECT_TRUE(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), notBefore));
        EXPECT_TRUE(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), notAfter));
    });
}

Bytes multihash(std::uint8_t code, std::span<const std::uint8_t> digest)
{
    Bytes out{code, static_cast<std::uint8_t>(digest.size())};
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

enum class Listing
{
    Listed,
    AmongOthers,
    NotListed,
    OtherHashFunction,  // the right digest under sha3-256's code
    None,
};

std::vector<Bytes> certhashes(Listing listing, const Bytes& der)
{
    const auto digest = crypto::Sha256(der);
    const Bytes other = multihash(0x12, crypto::Sha256(Bytes{1, 2, 3}));
    switch (listing) {
    case Listing::Listed: return {multihash(0x12, digest)};
    case Listing::AmongOthers: return {other, multihash(0x16, digest), multihash(0x12, digest)};
    case Listing::NotListed: return {other};
    case Listing::OtherHashFunction: return {multihash(0x16, digest)};
    case Listing::None: return {};
    }
    return {};
}

constexpr seconds day = 24h;

TEST(WebTransportCertificate, Checks)
{
    struct Case
    {
        const char* name;
        Key key;
        seconds from, to;
        Listing listing;
        std::error_code error;  // none: accepted
    };
    const Case cases[] = {
        {"EC, 14 days, listed", Key::Ec, -1h, 14 * day - 1h, Listing::Listed, {}},
        {"Ed25519, listed among others", Key::Ed25519, -1h, day, Listing::AmongOthers, {}},
        {"valid until exactly now", Key::Ec, -day, 0s, Listing::Listed, {}},
        {"valid from exactly now", Key::Ec, 0s, day, Listing::Listed, {}},
        {"14 days and a second", Key::Ec, -7 * day, 7 * day + 1s, Listing::Listed, H3Errc::CertificateTooLong},
        {"30 days", Key::Ed25519, -day, 29 * day, Listing::Listed, H3Errc::CertificateTooLong},
        {"expired", Key::Ec, -10 * day, -1s, Listing::Listed, H3Errc::CertificateNotValidNow},
        {"not yet valid", Key::Ec, 1s, day, Listing::Listed, H3Errc::CertificateNotValidNow},
        {"RSA", Key::Rsa, -1h, day, Listing::Listed, H3Errc::CertificateRsa},
        {"not listed", Key::Ec, -1h, day, Listing::NotListed, H3Errc::CertificateNotListed},
        {"listed under another hash function", Key::Ec, -1h, day, Listing::OtherHashFunction,
         H3Errc::CertificateNotListed},
        {"no certhashes at all", Key::Ed25519, -1h, day, Listing::None, H3Errc::CertificateNotListed},
        // The order of the checks: a certificate that is not ours is reported as such, and a
        // period too long as such even when it also does not include now.
        {"RSA, 30 days, not listed", Key::Rsa, -day, 29 * day, Listing::NotListed, H3Errc::CertificateNotListed},
        {"30 days, expired", Key::Ec, -40 * day, -10 * day, Listing::Listed, H3Errc::CertificateTooLong},
        {"RSA, expired", Key::Rsa, -10 * day, -1s, Listing::Listed, H3Errc::CertificateNotValidNow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = makeCertificate(c.key, c.from, c.to);
        ASSERT_FALSE(der.empty());
        const auto r = CheckServerCertificate(der, certhashes(c.listing, der), now);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().Message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << r.error().Message();
    }
}

// Certificates may name any year up to 9999, far past where the system clock's nanoseconds end
// (2262): such dates are compared, not overflowed.
TEST(WebTransportCertificate, DatesBeyondTheClocksNanoseconds)
{
    struct Case
    {
        const char* name;
        const char* notBefore;
        const char* notAfter;
        H3Errc error;
    };
    const Case cases[] = {
        {"a day in 2605", "26050301000000Z", "26050302000000Z", H3Errc::CertificateNotValidNow},
        {"the last day of 9999", "99991231000000Z", "99991231235959Z", H3Errc::CertificateNotValidNow},
        {"from now until 9999", "20260601000000Z", "99991231235959Z", H3Errc::CertificateTooLong},
        {"from year 1 until 2605", "00010101000000Z", "26050302000000Z", H3Errc::CertificateTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = makeCertificate(Key::Ec, c.notBefore, c.notAfter);
        ASSERT_FALSE(der.empty());
        const auto r = CheckServerCertificate(der, certhashes(Listing::Listed, der), now);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(c.error)) << r.error().Message();
    }
    // Within a second of the bounds, the fraction counts.
    const Bytes day1 = makeCertificate(Key::Ec, "20260601000000Z", "20260601120000Z");
    EXPECT_TRUE(CheckServerCertificate(day1, certhashes(Listing::Listed, day1), now));
    EXPECT_FALSE(CheckServerCertificate(day1, certhashes(Listing::Listed, day1), now + 1ms));
    const Bytes day2 = makeCertificate(Key::Ec, "20260601120000Z", "20260602000000Z");
    EXPECT_TRUE(CheckServerCertificate(day2, certhashes(Listing::Listed, day2), now));
    EXPECT_FALSE(CheckServerCertificate(day2, certhashes(Listing::Listed, day2), now - 1ms));
}

TEST(WebTransportCertificate, UnreadableDer)
{
    const Bytes good = makeCertificate(Key::Ec, -1h, day);
    struct Case
    {
        const char* name;
        Bytes der;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not DER", {0xde, 0xad, 0xbe, 0xef}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"a byte after the certificate",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listed by its own hash, so only the parse can refuse it.
        const auto r = CheckServerCertificate(c.der, certhashes(Listing::Listed, c.der), now);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), make_error_code(H3Errc::CertificateUnreadable));
        EXPECT_EQ(r.error().Message(), "webtransport: unreadable certificate");
    }
    EXPECT_TRUE(CheckServerCertificate(good, certhashes(Listing::Listed, good), now));
}

}  // namespace
}  // namespace p2p::wt
