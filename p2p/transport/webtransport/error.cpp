// The HTTP/3 error category of the WebTransport client.
#include "p2p/transport/webtransport/error.hpp"

#include <string>

namespace p2p::wt {
namespace {
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "http3"; }
    std::string message(int code) const override
    {
        switch (static_cast<H3Errc>(code)) {
        case H3Errc::Truncated: return "http3: input ended early";
        case H3Errc::FrameTooLarge: return "http3: frame too large";
        case H3Errc::FrameUnexpected: return "http3: unexpected frame";
        case H3Errc::FrameMalformed: return "http3: malformed frame";
        case H3Errc::MissingSettings: return "http3: control stream without SETTINGS";
        case H3Errc::SettingsInvalid: return "http3: invalid SETTINGS";
        case H3Errc::NoWebTransport: return "http3: server does not offer WebTransport";
        case H3Errc::HeadersInvalid: return "http3: invalid header block";
        case H3Errc::StatusMissing: return "http3: response without status";
        case H3Errc::ConnectRefused: return "http3: WebTransport session refused";
        case H3Errc::Library: return "http3: library failure";
        case H3Errc::NoCerthash: return "webtransport: the address has no certhash (it cannot be dialled)";
        case H3Errc::CertificateNotListed:
            return "webtransport: the certificate's hash is not among the address's certhashes";
        case H3Errc::CertificateTooLong: return "webtransport: the certificate is valid for more than 14 days";
        case H3Errc::CertificateNotValidNow: return "webtransport: the certificate is not valid now";
        case H3Errc::CertificateRsa: return "webtransport: RSA certificates are refused";
        case H3Errc::CertificateUnreadable: return "webtransport: unreadable certificate";
        }
        return "http3 error";
    }
};
}  // namespace

const std::error_category& H3Category()
{
    static const Category category;
    return category;
}

}  // namespace p2p::wt
