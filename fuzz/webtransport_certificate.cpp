// Fuzzes the WebTransport server certificate check with arbitrary DER. The input's own hash is
// listed, so every input that parses goes on to the validity and key checks; with nothing listed
// no input may pass. The clock is fixed inside the seeds' validity so that a run depends on its
// input alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/crypto/sha256.hpp"
#include "p2p/identity/multihash.hpp"
#include "p2p/transport/webtransport/certificate.hpp"
#include "p2p/transport/webtransport/error.hpp"

using namespace p2p;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> der(data, size);
    const system_clock::time_point now = sys_days{2026y / 6 / 1} + 12h;
    const std::vector<std::vector<std::uint8_t>> listed = {
        EncodeMultihash(multihash::Sha2_256, crypto::Sha256(der)),
    };
    auto r = wt::CheckServerCertificate(der, listed, now);
    if (!r && r.error() == make_error_code(wt::H3Errc::CertificateNotListed)) std::abort();
    auto unlisted = wt::CheckServerCertificate(der, {}, now);
    if (unlisted) std::abort();
    // Parsing comes before the hash: what does not parse is refused as such, listed or not. (One
    // that parses may still be unreadable further on, in its times or key, once its hash passed.)
    const auto unreadable = make_error_code(wt::H3Errc::CertificateUnreadable);
    if (unlisted.error() == unreadable && (r || r.error() != unreadable)) std::abort();
    return 0;
}
