// SignedKey DER codec over OpenSSL's generic ASN.1 sequence type.
#include "p2p/security/tls/extension.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "p2p/security/tls/error.hpp"

namespace p2p::tls {
namespace {

struct SeqFree
{
    void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree>;

Error badExtension(const char* what)
{
    ERR_clear_error();
    return Error(make_error_code(TlsErrc::BadExtension), std::string("tls: libp2p extension: ") + what);
}

// Adds an OCTET STRING holding bytes to seq.
bool pushOctets(ASN1_SEQUENCE_ANY* seq, const std::vector<std::uint8_t>& bytes)
{
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!os || !t || ASN1_OCTET_STRING_set(os, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        ASN1_OCTET_STRING_free(os);
        ASN1_TYPE_free(t);
        return false;
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, os);
    if (sk_ASN1_TYPE_push(seq, t) <= 0) {
        ASN1_TYPE_free(t);
        return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeSignedKey(const SignedKey& key)
{
    if (key.publicKey.size() + key.signature.size() > MaxExtensionLength)
        return Error(make_error_code(TlsErrc::BadExtension), "tls: libp2p extension too large");
    Sequence seq(sk_ASN1_TYPE_new_null());
    if (!seq || !pushOctets(seq.get(), key.publicKey) || !pushOctets(seq.get(), key.signature))
        return badExtension("encoding failed");
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    if (len <= 0) return badExtension("encoding failed");
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Result<SignedKey> DecodeSignedKey(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > MaxExtensionLength) return badExtension("too large");
    const unsigned char* p = bytes.data();
    Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(bytes.size())));
    if (!seq) return badExtension("not a DER sequence");
    if (p != bytes.data() + bytes.size()) return badExtension("trailing bytes");
    if (sk_ASN1_TYPE_num(seq.get()) != 2) return badExtension("expected two fields");
    // The parser also takes BER; only the one DER form re-encodes to the same bytes.
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    const bool canonical = len == static_cast<int>(bytes.size()) && std::memcmp(der, bytes.data(), bytes.size()) == 0;
    OPENSSL_free(der);
    if (!canonical) return badExtension("not DER");
    SignedKey out;
    for (int i = 0; i < 2; ++i) {
        const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
        if (ASN1_TYPE_get(t) != V_ASN1_OCTET_STRING) return badExtension("field is not an OCTET STRING");
        const ASN1_OCTET_STRING* os = t->value.octet_string;
        const unsigned char* data = ASN1_STRING_get0_data(os);
        auto& dst = i == 0 ? out.publicKey : out.signature;
        dst.assign(data, data + ASN1_STRING_length(os));
    }
    return out;
}

}  // namespace p2p::tls
