// GnuTLS client sessions for QUIC.
#include "p2p/transport/quic/tlsClient.hpp"

#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "p2p/security/tls/error.hpp"
#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/error.hpp"

namespace p2p::quic {
namespace {

// Draft-29 carried the transport parameters in a codepoint of its own.
constexpr int DraftTransportParamsExtension = 0xffa5;
// Enough for our transport parameters, which hold no preferred address or token.
constexpr std::size_t MaxTransportParams = 512;

Error library(std::string_view what, int rv)
{
    return Error(make_error_code(QuicErrc::Library),
                 std::string("quic: ") + std::string(what) + ": " + gnutls_strerror(rv));
}

// One PEM text of a BIO's contents; the key's copy is wiped when dropped.
struct Pem
{
    std::string text;
    ~Pem() { OPENSSL_cleanse(text.data(), text.size()); }
};

Result<void> pemOf(const tls::Certificate& cert, Pem& certPem, Pem& keyPem)
{
    auto write = [](Pem& out, auto&& fn) -> bool {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
        if (!bio || !fn(bio.get())) return false;
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        out.text.assign(data, static_cast<std::size_t>(len));
        return true;
    };
    if (!write(certPem, [&](BIO* b) { return PEM_write_bio_X509(b, cert.cert.get()) == 1; }) ||
        !write(keyPem, [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        }))
        return Error(make_error_code(QuicErrc::Library), "quic: cannot encode our certificate");
    return {};
}

SessionContext* contextOf(gnutls_session_t session)
{
    return static_cast<SessionContext*>(gnutls_session_get_ptr(session));
}

// Replaces chain verification: libp2p certificates are self-signed and prove their identity
// themselves.
int verifyPeer(gnutls_session_t session)
{
    SessionContext* ctx = contextOf(session);
    if (!ctx) return -1;
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count != 1) {
        ctx->checkError = Error(make_error_code(tls::TlsErrc::BadCertificate), "tls: expected exactly one certificate");
        return -1;
    }
    auto ok = ctx->check(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    if (!ok) {
        ctx->checkError = ok.error();
        return -1;
    }
    return 0;
}

ngtcp2_conn* connOf(gnutls_session_t session)
{
    SessionContext* ctx = contextOf(session);
    return ctx ? ctx->ref.get_conn(&ctx->ref) : nullptr;
}

int sendDraftParams(gnutls_session_t session, gnutls_buffer_t out)
{
    if (gnutls_ext_get_current_msg(session) != GNUTLS_EXT_FLAG_CLIENT_HELLO) return 0;
    ngtcp2_conn* conn = connOf(session);
    if (!conn) return GNUTLS_E_INTERNAL_ERROR;
    std::uint8_t buf[MaxTransportParams];
    const auto n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
    if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
    if (gnutls_buffer_append_data(out, buf, static_cast<std::size_t>(n)) != 0) return GNUTLS_E_INTERNAL_ERROR;
    return static_cast<int>(n);
}

int receiveDraftParams(gnutls_session_t session, const unsigned char* data, std::size_t len)
{
    if (gnutls_ext_get_current_msg(session) != GNUTLS_EXT_FLAG_EE) return 0;
    ngtcp2_conn* conn = connOf(session);
    if (!conn) return GNUTLS_E_INTERNAL_ERROR;
    if (ngtcp2_conn_decode_remote_transport_params(conn, data, len) != 0) return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
    return 0;
}

}  // namespace

Result<std::shared_ptr<const Credentials>> Credentials::Make(const tls::Certificate& cert)
{
    Pem certPem, keyPem;
    if (auto ok = pemOf(cert, certPem, keyPem); !ok) return ok.error();
    std::shared_ptr<Credentials> out(new Credentials());
    if (int rv = gnutls_certificate_allocate_credentials(&out->creds_); rv != 0)
        return library("allocating credentials", rv);
    const gnutls_datum_t c{reinterpret_cast<unsigned char*>(certPem.text.data()),
                           static_cast<unsigned>(certPem.text.size())};
    const gnutls_datum_t k{reinterpret_cast<unsigned char*>(keyPem.text.data()),
                           static_cast<unsigned>(keyPem.text.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(out->creds_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0)
        return library("loading our certificate", rv);
    return std::shared_ptr<const Credentials>(std::move(out));
}

Credentials::~Credentials()
{
    if (creds_) gnutls_certificate_free_credentials(creds_);
}

Result<SessionPtr> MakeClientSession(const Credentials& creds, const std::string& alpn, std::uint32_t version,
                                     SessionContext* context, const std::string& serverName)
{
    gnutls_session_t raw = nullptr;
    if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
        return library("creating a session", rv);
    SessionPtr session(raw);
    gnutls_session_set_ptr(raw, context);
    if (int rv = gnutls_priority_set_direct(raw, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        rv != 0)
        return library("setting priorities", rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0)
        return Error(make_error_code(QuicErrc::Library), "quic: cannot configure the TLS session");
    if (version == VersionDraft29) {
        const unsigned flags = GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE;
        if (int rv = gnutls_session_ext_register(raw, "QUIC Transport Parameters (draft)",
                                                 DraftTransportParamsExtension, GNUTLS_EXT_TLS, receiveDraftParams,
                                                 sendDraftParams, nullptr, nullptr, nullptr, flags);
            rv != 0)
            return library("registering the draft transport parameters", rv);
    }
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.Get()); rv != 0)
        return library("setting credentials", rv);
    gnutls_session_set_verify_function(raw, verifyPeer);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(raw, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
        return library("setting ALPN", rv);
    if (!serverName.empty())
        if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, serverName.data(), serverName.size()); rv != 0)
            return library("setting the server name", rv);
    return session;
}

}  // namespace p2p::quic
