// System CSPRNG access.
#include "p2p/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "p2p/crypto/error.hpp"

namespace p2p::crypto {

// Fills the caller's buffer from the kernel, looping until no byte is left; an empty span succeeds
// without a call.
Result<void> SecureRandom(std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(make_error_code(CryptoErrc::Random), std::string("getrandom: ") + std::strerror(errno));
        }
        // getrandom may return fewer bytes than asked, so the next call resumes after them.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace p2p::crypto
