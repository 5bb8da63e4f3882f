// TLS 1.3 through OpenSSL with memory BIOs and our own certificate check.
#include "p2p/security/tls/session.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "p2p/base/byteStream.hpp"
#include "p2p/crypto/error.hpp"
#include "p2p/security/tls/error.hpp"

namespace p2p::tls {

// The callbacks below reach the Session through the SSL's app data.
struct SessionAccess
{
    static Session* of(SSL* ssl) { return static_cast<Session*>(SSL_get_app_data(ssl)); }

    // Replaces OpenSSL's chain verification: libp2p certificates are self-signed and carry their
    // own proof of identity, which VerifyCertificate checks.
    static int verify(X509_STORE_CTX* store, void*)
    {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        Session* s = ssl ? of(ssl) : nullptr;
        if (!s) return 0;
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
        if (!chain || sk_X509_num(chain) != 1) {
            s->verifyError_ = Error(make_error_code(TlsErrc::BadCertificate), "tls: expected exactly one certificate");
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        auto peer = VerifyCertificate(X509_STORE_CTX_get0_cert(store));
        if (peer && s->config_.expectedPeer && peer->peer != *s->config_.expectedPeer) {
            s->verifyError_ = Error(make_error_code(TlsErrc::PeerIdMismatch), "tls: peer ID mismatch: expected " +
                                                                                  s->config_.expectedPeer->String() +
                                                                                  ", got " + peer->peer.String());
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        if (!peer) {
            s->verifyError_ = peer.error();
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        s->remote_ = std::move(*peer);
        return 1;
    }

    // Server side: the first client offer that is one of our muxers, else "libp2p".
    static int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned int inlen, void*)
    {
        Session* s = of(ssl);
        if (!s) return SSL_TLSEXT_ERR_ALERT_FATAL;
        const unsigned char* fallback = nullptr;
        for (unsigned int i = 0; i < inlen;) {
            const unsigned len = in[i];
            if (len == 0 || i + 1 + len > inlen) break;
            std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
            if (std::find(s->config_.muxers.begin(), s->config_.muxers.end(), proto) != s->config_.muxers.end()) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            if (proto == FallbackAlpn && !fallback) fallback = in + i + 1;
            i += 1 + len;
        }
        if (!fallback) return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = fallback;
        *outlen = static_cast<unsigned char>(FallbackAlpn.size());
        return SSL_TLSEXT_ERR_OK;
    }

    // The BIO between TLS and the session's own buffers.
    static int bioWrite(BIO* bio, const char* data, int len)
    {
        auto* s = static_cast<Session*>(BIO_get_data(bio));
        if (!s || len < 0) return -1;
        s->output_.insert(s->output_.end(), data, data + len);
        return len;
    }
    static int bioRead(BIO* bio, char* data, int len)
    {
        auto* s = static_cast<Session*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!s || len < 0) return -1;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), s->inputEnd_ - s->inputPos_);
        if (n == 0) {
            // "Wait for more", not the end of the stream.
            BIO_set_retry_read(bio);
            return -1;
        }
        std::memcpy(data, s->input_.data() + s->inputPos_, n);
        s->inputPos_ += n;
        return static_cast<int>(n);
    }
    static long bioCtrl(BIO* bio, int cmd, long, void*)
    {
        auto* s = static_cast<Session*>(BIO_get_data(bio));
        switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return s ? static_cast<long>(s->inputEnd_ - s->inputPos_) : 0;
        case BIO_CTRL_WPENDING: return 0;
        default: return 0;
        }
    }
    static int bioCreate(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }
};

namespace {

Error libraryError(const char* what)
{
    return Error(make_error_code(TlsErrc::Library), crypto::DrainOpenSslErrors(std::string("tls: ") + what));
}

const BIO_METHOD* sessionBio()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "libp2p tls session");
        if (!m) return m;
        BIO_meth_set_write(m, &SessionAccess::bioWrite);
        BIO_meth_set_read(m, &SessionAccess::bioRead);
        BIO_meth_set_ctrl(m, &SessionAccess::bioCtrl);
        BIO_meth_set_create(m, &SessionAccess::bioCreate);
        return m;
    }();
    return method;
}

// Setting up a context costs more than a handshake's own work and several KiB, and nothing in it
// differs between the connections of one certificate and role, so they share one.
Result<std::shared_ptr<SSL_CTX>> makeContext(const Certificate& certificate, bool isClient)
{
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!ctx) return libraryError("context");
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate(c, certificate.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c, certificate.key.get()) != 1)
        return libraryError("context setup");
    // No resumption: every connection proves its identity afresh.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Record buffers are freed while empty: an idle connection holds none.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // Both sides must present a certificate; the check is ours alone.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(c, &SessionAccess::verify, nullptr);
    if (!isClient) SSL_CTX_set_alpn_select_cb(c, &SessionAccess::selectAlpn, nullptr);
    return ctx;
}

Result<std::shared_ptr<SSL_CTX>> sharedContext(const std::shared_ptr<const Certificate>& certificate, bool isClient)
{
    struct Entry
    {
        std::weak_ptr<const Certificate> certificate;
        std::shared_ptr<SSL_CTX> ctx;
    };
    static std::mutex mutex;
    static std::map<std::pair<const Certificate*, bool>, Entry> contexts;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(certificate.get(), isClient);
    auto it = contexts.find(key);
    if (it != contexts.end() && it->second.certificate.lock() == certificate) return it->second.ctx;
    // Contexts of certificates that are gone (their hosts closed) go with them.
    std::erase_if(contexts, [](const auto& e) { return e.second.certificate.expired(); });
    auto made = makeContext(*certificate, isClient);
    if (!made) return made.error();
    contexts[key] = Entry{certificate, *made};
    return *made;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Create(SessionConfig config)
{
    if (!config.certificate || !config.certificate->cert || !config.certificate->key)
        return MakeError(Errc::InvalidArgument, "tls: no certificate");
    std::unique_ptr<Session> s(new Session(std::move(config)));
    auto ctx = sharedContext(s->config_.certificate, s->config_.isClient);
    if (!ctx) return ctx.error();
    s->ctx_ = std::move(*ctx);

    if (s->config_.isClient) {
        for (const auto& m : s->config_.muxers) {
            if (m.empty() || m.size() > 255) return MakeError(Errc::InvalidArgument, "tls: bad muxer name");
            s->alpn_.push_back(static_cast<std::uint8_t>(m.size()));
            s->alpn_.insert(s->alpn_.end(), m.begin(), m.end());
        }
        s->alpn_.push_back(static_cast<std::uint8_t>(FallbackAlpn.size()));
        s->alpn_.insert(s->alpn_.end(), FallbackAlpn.begin(), FallbackAlpn.end());
    }

    s->ssl_ = SSL_new(s->ctx_.get());
    BIO* bio = sessionBio() ? BIO_new(sessionBio()) : nullptr;
    if (!s->ssl_ || !bio) {
        BIO_free(bio);
        return libraryError("session");
    }
    BIO_set_data(bio, s.get());
    // One BIO both ways: SSL_set_bio takes a single reference then.
    SSL_set_bio(s->ssl_, bio, bio);
    SSL_set_app_data(s->ssl_, s.get());
    if (s->config_.isClient) {
        // Returns 0 on success, unlike most OpenSSL calls.
        if (SSL_set_alpn_protos(s->ssl_, s->alpn_.data(), static_cast<unsigned>(s->alpn_.size())) != 0)
            return libraryError("alpn");
        SSL_set_connect_state(s->ssl_);
    } else {
        SSL_set_accept_state(s->ssl_);
    }
    return s;
}

Session::~Session()
{
    SSL_free(ssl_);  // frees the BIO too
}

std::span<std::uint8_t> Session::InputSpace(std::size_t want)
{
    if (inputPos_ == inputEnd_) {
        inputPos_ = inputEnd_ = 0;
    } else if (inputPos_ > 0) {
        std::memmove(input_.data(), input_.data() + inputPos_, inputEnd_ - inputPos_);
        inputEnd_ -= inputPos_;
        inputPos_ = 0;
    }
    if (input_.size() < inputEnd_ + want) input_.resize(inputEnd_ + want);
    return std::span(input_).subspan(inputEnd_);
}

Result<void> Session::Feed(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return {};
    if (bytes.size() > INT_MAX) return MakeError(Errc::InvalidArgument, "tls: input too large");
    auto space = InputSpace(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    InputWritten(bytes.size());
    return {};
}

bool Session::TakeOutput(std::vector<std::uint8_t>& out)
{
    if (output_.empty()) return false;
    if (out.empty()) {
        // Swapped, not copied: out's buffer becomes the next output's.
        out.swap(output_);
    } else {
        out.insert(out.end(), output_.begin(), output_.end());
    }
    output_.clear();
    return true;
}

bool Session::HasPendingInput() const { return inputPos_ < inputEnd_ || SSL_has_pending(ssl_) == 1; }

void Session::ReleaseIdleBuffers()
{
    if (inputPos_ == inputEnd_) {
        input_ = {};
        inputPos_ = inputEnd_ = 0;
    }
    if (output_.empty()) output_ = {};
}

Error Session::sslError(int ret, const char* what)
{
    const int err = SSL_get_error(ssl_, ret);
    if (verifyError_) {
        ERR_clear_error();
        return *verifyError_;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return Error(make_error_code(StreamErrc::Eof));
    }
    unsigned long first = 0;
    std::string text = crypto::DrainOpenSslErrors(std::string("tls: ") + what, &first);
    const TlsErrc code =
        ERR_GET_REASON(first) == SSL_R_NO_APPLICATION_PROTOCOL ? TlsErrc::NoCommonProtocol : TlsErrc::Handshake;
    return Error(make_error_code(code), std::move(text));
}

Result<bool> Session::Handshake()
{
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        // The callback ran in every successful handshake, as both sides require a certificate.
        if (!remote_) return Error(make_error_code(TlsErrc::BadCertificate), "tls: peer certificate not checked");
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl_, &proto, &len);
        std::string selected(reinterpret_cast<const char*>(proto), len);
        if (std::find(config_.muxers.begin(), config_.muxers.end(), selected) != config_.muxers.end())
            muxer_ = selected;
        return true;
    }
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ) return false;
    return sslError(ret, "handshake");
}

Result<std::size_t> Session::Read(std::span<std::uint8_t> buf)
{
    if (buf.empty()) return std::size_t{0};
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (ret == 1) return n;
    if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) return std::size_t{0};
    return sslError(ret, "read");
}

Result<void> Session::Write(std::span<const std::uint8_t> data)
{
    if (data.empty()) return {};
    std::size_t n = 0;
    // The output BIO grows as needed, so TLS takes everything at once.
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (ret != 1 || n != data.size()) return sslError(ret, "write");
    return {};
}

Result<void> Session::Shutdown()
{
    const int ret = SSL_shutdown(ssl_);
    if (ret < 0) return sslError(ret, "shutdown");
    return {};
}

}  // namespace p2p::tls
