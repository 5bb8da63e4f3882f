// The TLS error category.
#include "p2p/security/tls/error.hpp"

#include <string>

namespace p2p::tls {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int code) const override
    {
        switch (static_cast<TlsErrc>(code)) {
        case TlsErrc::Handshake: return "tls: handshake failed";
        case TlsErrc::BadCertificate: return "tls: invalid peer certificate";
        case TlsErrc::BadExtension: return "tls: invalid libp2p certificate extension";
        case TlsErrc::BadSignature: return "tls: invalid identity signature";
        case TlsErrc::PeerIdMismatch: return "tls: peer ID mismatch";
        case TlsErrc::NoCommonProtocol: return "tls: no common application protocol";
        case TlsErrc::Library: return "tls: library failure";
        }
        return "tls error";
    }
};
}  // namespace

const std::error_category& TlsCategory()
{
    static const Category category;
    return category;
}

}  // namespace p2p::tls
