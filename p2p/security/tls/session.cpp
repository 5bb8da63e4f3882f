// TLS 1.3 through OpenSSL with memory BIOs and our own certificate check.
#include "p2p/security/tls/session.hpp"

#include <algorithm>
#include <climits>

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
};

namespace {

Error libraryError(const char* what)
{
    return Error(make_error_code(TlsErrc::Library), crypto::DrainOpenSslErrors(std::string("tls: ") + what));
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Create(SessionConfig config)
{
    if (!config.certificate || !config.certificate->cert || !config.certificate->key)
        return MakeError(Errc::InvalidArgument, "tls: no certificate");
    std::unique_ptr<Session> s(new Session(std::move(config)));
    s->ctx_ = SSL_CTX_new(TLS_method());
    if (!s->ctx_) return libraryError("context");
    SSL_CTX* ctx = s->ctx_;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, s->config_.certificate->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, s->config_.certificate->key.get()) != 1)
        return libraryError("context setup");
    // No resumption: every connection proves its identity afresh.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Both sides must present a certificate; the check is ours alone.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &SessionAccess::verify, nullptr);

    if (s->config_.isClient) {
        for (const auto& m : s->config_.muxers) {
            if (m.empty() || m.size() > 255) return MakeError(Errc::InvalidArgument, "tls: bad muxer name");
            s->alpn_.push_back(static_cast<std::uint8_t>(m.size()));
            s->alpn_.insert(s->alpn_.end(), m.begin(), m.end());
        }
        s->alpn_.push_back(static_cast<std::uint8_t>(FallbackAlpn.size()));
        s->alpn_.insert(s->alpn_.end(), FallbackAlpn.begin(), FallbackAlpn.end());
        // Returns 0 on success, unlike most OpenSSL calls.
        if (SSL_CTX_set_alpn_protos(ctx, s->alpn_.data(), static_cast<unsigned>(s->alpn_.size())) != 0)
            return libraryError("alpn");
    } else {
        SSL_CTX_set_alpn_select_cb(ctx, &SessionAccess::selectAlpn, nullptr);
    }

    s->ssl_ = SSL_new(ctx);
    s->in_ = BIO_new(BIO_s_mem());
    s->out_ = BIO_new(BIO_s_mem());
    if (!s->ssl_ || !s->in_ || !s->out_) {
        BIO_free(s->in_);
        BIO_free(s->out_);
        s->in_ = s->out_ = nullptr;
        return libraryError("session");
    }
    // An empty input buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(s->in_, -1);
    SSL_set_bio(s->ssl_, s->in_, s->out_);
    SSL_set_app_data(s->ssl_, s.get());
    if (s->config_.isClient)
        SSL_set_connect_state(s->ssl_);
    else
        SSL_set_accept_state(s->ssl_);
    return s;
}

Session::~Session()
{
    SSL_free(ssl_);  // frees the BIOs too
    SSL_CTX_free(ctx_);
}

Result<void> Session::Feed(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return {};
    if (bytes.size() > INT_MAX) return MakeError(Errc::InvalidArgument, "tls: input too large");
    if (BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        return libraryError("buffering input");
    return {};
}

bool Session::HasOutput() const { return BIO_ctrl_pending(out_) > 0; }

bool Session::TakeOutput(std::vector<std::uint8_t>& out)
{
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return false;
    const std::size_t at = out.size();
    out.resize(at + pending);
    const int n = BIO_read(out_, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    return n > 0;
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
