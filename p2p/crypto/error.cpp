// Error category of the OpenSSL wrappers.
#include "p2p/crypto/error.hpp"

#include <openssl/err.h>

#include <string>

namespace p2p::crypto {
namespace {
// Turns a failed OpenSSL call into an Error whose code comes from CryptoErrc and whose detail
// comes from the thread's OpenSSL error queue. OpenSslError gets its text from DrainOpenSslErrors,
// so building an error also empties that queue.
class Category : public std::error_category
{
public:
    const char* name() const noexcept override { return "crypto"; }
    std::string message(int code) const override
    {
        switch (static_cast<CryptoErrc>(code)) {
        case CryptoErrc::Library: return "crypto library failure";
        case CryptoErrc::InvalidKey: return "invalid key";
        case CryptoErrc::Random: return "random source failure";
        }
        return "crypto error";
    }
};
}  // namespace

const std::error_category& CryptoCategory()
{
    // An error_code compares categories by address, so every code must refer to this one object.
    static const Category category;
    return category;
}

std::string DrainOpenSslErrors(std::string what, unsigned long* first)
{
    // This takes the oldest entry; ERR_clear_error below drops the later ones.
    const unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        what += ": ";
        what += buf;
    }
    ERR_clear_error();
    if (first != nullptr) *first = e;
    return what;
}

Error OpenSslError(CryptoErrc code, std::string_view what)
{
    return Error(make_error_code(code), DrainOpenSslErrors(std::string(what)));
}

}  // namespace p2p::crypto
