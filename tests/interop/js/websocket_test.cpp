// Our WebSocket client against a js-libp2p peer listening on ws and wss: the libp2p upgrade
// (multistream-select, Noise or TLS, yamux) runs inside, each wss spelling reaches the peer, and
// a certificate from an untrusted CA or for another name is refused.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/base/format.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/transport/websocket/dial.hpp"
#include "p2p/transport/websocket/wsTransport.hpp"
#include "p2p/upgrade/upgrade.hpp"
#include "tests/support/jsPeer.hpp"
#include "tests/support/pipe.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::JsonField;
using testing_support::JsPeer;
using testing_support::RunTask;

constexpr auto lineTimeout = 20s;

std::vector<std::string> list(std::string a) { return std::vector<std::string>(1, std::move(a)); }

std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A test CA, a server certificate it signs for localhost and 127.0.0.1, and a second CA that
// signed nothing, made with the openssl command in a fresh directory.
struct Certificates
{
    std::filesystem::path dir;
    bool ok = false;

    Certificates()
    {
        char pattern[] = "/tmp/vaplo-wss-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        const std::string ca =
            "-x509 -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
        const std::string commands[] = {
            Sprintf("openssl req %s %s -keyout ca.key -out ca.pem -subj /CN=vaplo-test-ca", ca, ec),
            Sprintf("openssl req %s %s -keyout other.key -out other-ca.pem -subj /CN=vaplo-other-ca", ca, ec),
            Sprintf("openssl req %s -keyout key.pem -out server.csr -subj /CN=localhost", ec),
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
            "-out cert.pem",
        };
        for (const std::string& c : commands)
            if (std::system(("cd " + dir.string() + " && " + c + " >/dev/null 2>&1").c_str()) != 0) return;
        ok = true;
    }
    ~Certificates()
    {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

// Trusts exactly one CA file for this scope, as a user's SSL_CERT_FILE would.
struct TrustScope
{
    explicit TrustScope(const std::filesystem::path& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustScope() { unsetenv("SSL_CERT_FILE"); }
};

Task<Result<std::string>> readToEof(ByteStream& s)
{
    std::string out;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = co_await s.ReadSome(buf);
        if (!n) {
            if (n.error() == make_error_code(StreamErrc::Eof)) co_return out;
            co_return n.error();
        }
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

class JsWebSocket : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certs_ = new Certificates();
        ASSERT_TRUE(certs_->ok) << "openssl could not make the test certificates";
        js_ = new JsPeer(VAPLO_JS_PEER_DIR, {"--wss", certs_->dir.string()});
        ASSERT_TRUE(js_->Started());
        auto ready = js_->WaitFor("\"ready\"", lineTimeout);
        ASSERT_TRUE(ready);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*ready, m, std::regex("/tcp/([0-9]+)/ws/p2p/")) && m.size() == 2) << *ready;
        port_ = std::stoi(m[1]);
        ASSERT_TRUE(std::regex_search(*ready, m, std::regex("/tcp/([0-9]+)/(tls/ws|wss)/p2p/")) && m.size() == 3)
            << *ready;
        securePort_ = std::stoi(m[1]);
        peer_ = JsonField(*ready, "peerId");
    }
    static void TearDownTestSuite()
    {
        if (js_) {
            EXPECT_EQ(js_->Stop(), 0);
        }
        delete js_;
        delete certs_;
        js_ = nullptr;
        certs_ = nullptr;
    }
    void SetUp() override
    {
        auto generated = PrivateKey::Generate();
        ASSERT_TRUE(generated);
        key_.emplace(std::move(*generated));
    }

    // /<host>/tcp/<port><rest>/p2p/<js peer>, the port of js's ws or wss listener as rest asks.
    static Multiaddr addr(std::string_view host, std::string_view rest)
    {
        const int port = rest == "/ws" ? port_ : securePort_;
        auto m = Multiaddr::Parse(Sprintf("%s/tcp/%d%s/p2p/%s", host, port, rest, peer_));
        EXPECT_TRUE(m) << rest;
        return m ? *m : Multiaddr();
    }

    // Dials (with ws::Dial, or through the transport as the dialler would), upgrades with the
    // given security protocol and echoes a line through js.
    void dialAndEcho(const Multiaddr& target, const std::string& security, bool throughTransport = false)
    {
        auto expected = PeerId::Parse(peer_);
        ASSERT_TRUE(expected);
        RunTask(io_, [&]() -> Task<void> {
            auto executor = io_.get_executor();
            ByteStreamPtr raw;
            if (throughTransport) {
                ws::WsTransport transport([](const Multiaddr&) { return Clock::duration(5s); });
                auto dialable = transport.CanDial(target, *expected);
                EXPECT_TRUE(dialable);
                if (!dialable) co_return;
                auto dialled = co_await transport.Dial(*dialable, *expected);
                EXPECT_TRUE(dialled) << dialled.error().Message();
                if (!dialled) co_return;
                EXPECT_EQ(dialled->localAddr.Components().back().Name(), "ws");
                raw = dialled->raw;
            } else {
                auto conn = co_await ws::Dial(target);
                EXPECT_TRUE(conn) << conn.error().Message();
                if (!conn) co_return;
                EXPECT_EQ((*conn)->RemoteAddr().String() + "/p2p/" + peer_, target.String());
                raw = *conn;
            }
            upgrade::Config config;
            config.identity = &*key_;
            config.security = list(security);
            auto up = co_await upgrade::Outbound(raw, config, *expected, executor);
            EXPECT_TRUE(up) << up.error().Message();
            if (!up) co_return;
            EXPECT_EQ(up->security, security);
            auto stream = co_await up->session->OpenStream();
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            auto echo = co_await multistream::SelectOneOf(*stream, list("/echo/1.0.0"));
            EXPECT_TRUE(echo);
            if (!echo) co_return;
            const std::string line = "over " + target.String();
            EXPECT_TRUE(co_await echo->stream->Write(bytes(line)));
            EXPECT_TRUE(co_await echo->stream->CloseWrite());
            auto back = co_await readToEof(*echo->stream);
            EXPECT_TRUE(back && *back == line);
            up->session->Close();
            EXPECT_TRUE(co_await up->session->Wait(5s));
        }());
    }

    static inline Certificates* certs_ = nullptr;
    static inline JsPeer* js_ = nullptr;
    static inline int port_ = 0;        // js's ws listener
    static inline int securePort_ = 0;  // js's wss listener
    static inline std::string peer_;
    std::optional<PrivateKey> key_;
    asio::io_context io_;
};

TEST_F(JsWebSocket, PlainWebSocketCarriesTheUpgrade)
{
    for (const char* security : {"/noise", "/tls/1.0.0"}) {
        SCOPED_TRACE(security);
        dialAndEcho(addr("/ip4/127.0.0.1", "/ws"), security);
        dialAndEcho(addr("/dns4/localhost", "/ws"), security);
        dialAndEcho(addr("/ip4/127.0.0.1", "/ws"), security, true);
    }
}

TEST_F(JsWebSocket, WssSpellingsReachThePeer)
{
    TrustScope trust(certs_->dir / "ca.pem");
    struct Case
    {
        std::string_view name, host, rest;
    };
    const Case cases[] = {
        {"wss by IP", "/ip4/127.0.0.1", "/wss"},
        {"tls/ws by IP", "/ip4/127.0.0.1", "/tls/ws"},
        {"wss by name", "/dns4/localhost", "/wss"},
        {"tls/sni/ws", "/dns4/localhost", "/tls/sni/localhost/ws"},
        {"sni on an IP address", "/ip4/127.0.0.1", "/tls/sni/localhost/ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialAndEcho(addr(c.host, c.rest), "/noise");
    }
    dialAndEcho(addr("/dns4/localhost", "/wss"), "/tls/1.0.0");
}

TEST_F(JsWebSocket, UntrustedOrMisnamedCertificatesAreRefused)
{
    struct Case
    {
        std::string_view name, trust, host, rest, text;
    };
    const Case cases[] = {
        {"untrusted CA", "other-ca.pem", "/dns4/localhost", "/wss",
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
        {"no CA at all", "missing.pem", "/ip4/127.0.0.1", "/tls/ws",
         "tls handshake: certificate verify failed: unable to get local issuer certificate"},
        {"wrong sni name", "ca.pem", "/dns4/localhost", "/tls/sni/wrong.example/ws",
         "tls handshake: certificate verify failed: hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustScope trust(certs_->dir / c.trust);
        auto conn = RunTask(io_, ws::Dial(addr(c.host, c.rest)));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().Code(), make_error_code(ws::Errc::Tls));
        EXPECT_EQ(conn.error().Message(), c.text);
    }
}

}  // namespace
}  // namespace p2p
