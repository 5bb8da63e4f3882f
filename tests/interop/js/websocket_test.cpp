// The host against a js-libp2p peer listening on ws and wss: the libp2p upgrade (Noise or TLS,
// yamux) inside WebSocket, identify both ways and a stream over it; each wss spelling reaches the
// peer, DNS names resolved by the dialler included; a certificate from an untrusted CA or for
// another name fails the dial with the reason inside "failed to dial".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/base/format.hpp"
#include "p2p/host/host.hpp"
#include "p2p/network/error.hpp"
#include "tests/p2p/host/hostFixture.hpp"
#include "tests/support/jsPeer.hpp"

namespace p2p {
namespace {

using namespace hosttest;
using testing_support::JsonField;
using testing_support::JsPeer;

constexpr auto lineTimeout = 20s;

std::vector<std::string> list(std::string a) { return std::vector<std::string>(1, std::move(a)); }

// A test CA, a server certificate it signs for the name localhost alone (not 127.0.0.1, so a wss
// address by name reaches the peer only if the dialler keeps the name when it resolves it), and a
// second CA that signed nothing, made with the openssl command in a fresh directory.
struct Certificates
{
    std::filesystem::path dir;
    bool ok = false;

    Certificates()
    {
        char pattern[] = "/tmp/vaplo-wss-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\n"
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

Task<std::string> echoOver(Host& host, PeerId peer, std::string text)
{
    auto s = co_await host.NewStream(peer, list(std::string(EchoProtocol)));
    if (!s) co_return "error: " + s.error().Message();
    if (!co_await WriteText(*s, text)) co_return "write failed";
    (void)co_await (*s)->CloseWrite();
    co_return co_await ReadAll(*s);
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
        auto id = PeerId::Parse(JsonField(*ready, "peerId"));
        ASSERT_TRUE(id);
        peer_ = *id;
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

    // /<host>/tcp/<port><rest>/p2p/<js peer>, the port of js's ws or wss listener as rest asks.
    static Multiaddr addr(std::string_view host, std::string_view rest)
    {
        const int port = rest == "/ws" ? port_ : securePort_;
        auto m = Multiaddr::Parse(Sprintf("%s/tcp/%d%s/p2p/%s", host, port, rest, peer_));
        EXPECT_TRUE(m) << rest;
        return m ? *m : Multiaddr();
    }

    // A host of its own for each dial (no connection or backoff carries over), offering one
    // security protocol.
    static HostPtr makeHost(const std::string& security)
    {
        auto options = LoopbackOptions();
        options.security = list(security);
        auto h = Host::Create(options);
        EXPECT_TRUE(h) << h.error().Message();
        return h ? *h : nullptr;
    }

    // Connects to js at `target` alone, so the connection runs over it, then checks identify both
    // ways and echoes a line through js.
    static void connectAndEcho(const Multiaddr& target, const std::string& security)
    {
        auto host = makeHost(security);
        ASSERT_TRUE(host);
        auto connected = RunOn(*host, host->Connect(PeerInfo{peer_, {target}}));
        ASSERT_TRUE(connected) << connected.error().Message();
        // Connect returns after identify: js's agent and protocols are known.
        ASSERT_TRUE(host->AgentVersion(peer_));
        EXPECT_NE(host->AgentVersion(peer_)->find("js-libp2p"), std::string::npos);
        // And js asked us: it knows our agent version.
        std::optional<std::string> line;
        for (int i = 0; i < 50; ++i) {
            js_->Send("peer " + host->ID().String());
            line = js_->WaitFor("\"peer\"", lineTimeout);
            ASSERT_TRUE(line);
            if (JsonField(*line, "agent").starts_with("vaplo@")) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(JsonField(*line, "agent").starts_with("vaplo@")) << *line;
        const std::string text = "over " + target.String();
        EXPECT_EQ(RunOn(*host, echoOver(*host, peer_, text)), text);
        EXPECT_TRUE(host->Close());
    }

    static inline Certificates* certs_ = nullptr;
    static inline JsPeer* js_ = nullptr;
    static inline int port_ = 0;        // js's ws listener
    static inline int securePort_ = 0;  // js's wss listener
    static inline PeerId peer_;
};

TEST_F(JsWebSocket, PlainWebSocketCarriesTheUpgrade)
{
    for (const char* security : {"/noise", "/tls/1.0.0"}) {
        SCOPED_TRACE(security);
        connectAndEcho(addr("/ip4/127.0.0.1", "/ws"), security);
        connectAndEcho(addr("/dns4/localhost", "/ws"), security);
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
        {"wss by name", "/dns4/localhost", "/wss"},
        {"tls/ws by name", "/dns4/localhost", "/tls/ws"},
        {"tls/ws by /dns", "/dns/localhost", "/tls/ws"},
        {"tls/sni/ws", "/dns4/localhost", "/tls/sni/localhost/ws"},
        {"sni on an IP address", "/ip4/127.0.0.1", "/tls/sni/localhost/ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectAndEcho(addr(c.host, c.rest), "/noise");
    }
    connectAndEcho(addr("/dns4/localhost", "/wss"), "/tls/1.0.0");
}

TEST_F(JsWebSocket, UntrustedOrMisnamedCertificatesFailTheDial)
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
        {"name the certificate lacks", "ca.pem", "/ip4/127.0.0.1", "/tls/sni/other.example/ws",
         "tls handshake: certificate verify failed: hostname mismatch"},
        {"IP the certificate lacks", "ca.pem", "/ip4/127.0.0.1", "/wss",
         "tls handshake: certificate verify failed: IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustScope trust(certs_->dir / c.trust);
        auto host = makeHost("/noise");
        ASSERT_TRUE(host);
        auto connected = RunOn(*host, host->Connect(PeerInfo{peer_, {addr(c.host, c.rest)}}));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().Code(), make_error_code(network::NetErrc::AllDialsFailed));
        const std::string& message = connected.error().Message();
        EXPECT_TRUE(message.starts_with("failed to dial " + peer_.String() + ":")) << message;
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        EXPECT_TRUE(host->Close());
    }
}

}  // namespace
}  // namespace p2p
