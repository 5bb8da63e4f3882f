// Fuzzes the libp2p certificate checks: the same bytes as a SignedKey extension value (which must
// round-trip when accepted) and as a whole DER certificate put through VerifyCertificate.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/err.h>

#include "p2p/security/tls/certificate.hpp"
#include "p2p/security/tls/extension.hpp"

using namespace p2p::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto key = DecodeSignedKey(bytes)) {
        auto der = EncodeSignedKey(*key);
        if (!der || !std::equal(der->begin(), der->end(), bytes.begin(), bytes.end())) std::abort();
    }
    if (auto cert = ParseCertificateDer(bytes)) (void)VerifyCertificate(cert->get());
    ERR_clear_error();
    return 0;
}
