// The client behind a real HTTPS proxy (stunnel in front of tinyproxy) whose certificate comes
// from a private CA, given through each of the CA variables; and no_proxy entries that name a
// port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Child;
using telvor::testing::RunOptions;
using telvor::testing::shellOutput;
using telvor::testing::shellQuote;
using telvor::testing::TempDir;

// The single agent that both test groups serve from /api/persona; kAgentsOutput is this list as
// the CLI prints it.
const std::string kAgents =
    R"([{"id":7,"name":"Helper","description":"helps","is_default_persona":false,"is_listed":true}])";
// Each column is as wide as its longest cell plus two spaces: "Helper" has 6 letters, so NAME is
// padded to 8, and "7" is padded to 4 because the heading "ID" has 2.
const std::string kAgentsOutput = "ID  NAME    DESCRIPTION\n7   Helper  helps\n";

// Makes one TCP connection to loopback and drops it without sending a byte. If no socket could be
// made, fd is -1, connect fails on it and the answer is false.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Retries accepts() every 20 ms until it succeeds or the limit has passed. The deadline is tested
// before each try, so a limit of zero gives false without trying.
bool listening(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A private CA with certificates for 127.0.0.1 signed by it, and a directory of it hashed for
// SSL_CERT_DIR.
struct PrivateCA {
  explicit PrivateCA(const std::string& dir) : dir(dir) {
    const std::string d = shellQuote(dir);
    // The steps are chained with &&, so a failure stops the rest, and the output is dropped, so it
    // only shows later in the test. san.cnf is kept for issue(), and the rehash adds the
    // hash-named links by which OpenSSL finds a CA in a directory.
    shellOutput("cd " + d +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                "-subj '/CN=Telvor test CA' 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > "
                "san.cnf && mkdir -p hashed && cp ca.pem hashed/ && openssl rehash hashed 2>&1");
  }
  // "<name>.pem" and "<name>.key" for 127.0.0.1.
  void issue(const std::string& name) const {
    const std::string d = shellQuote(dir);
    // Needs the ca.key, ca.pem and san.cnf made by the constructor. The name goes into the shell
    // command unquoted, so it must be a plain word such as "proxy".
    shellOutput("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout " + name +
                ".key -out " + name + ".csr -subj '/CN=127.0.0.1' 2>&1 && openssl x509 -req -in " +
                name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf " +
                "-out " + name + ".pem 2>&1");
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// tinyproxy on loopback, reached through stunnel, which speaks TLS with a certificate of the CA.
class HttpsProxy {
 public:
  // Sets up the chain from the back: tinyproxy on a plain port, then stunnel on a second port,
  // taking TLS off and passing the bytes to the first. The public port is stunnel's, so url()
  // leads through both.
  HttpsProxy(const PrivateCA& ca, const std::string& dir) {
    ca.issue("proxy");
    const int plainPort = telvor::testing::freePort();
    telvor::testing::writeFileOrDie(dir + "/tinyproxy.conf", "Port " + std::to_string(plainPort) +
                                                                 "\nListen 127.0.0.1\nTimeout "
                                                                 "30\nLogLevel Connect\n");
    // The -d flag keeps tinyproxy in the foreground, so the Child is the proxy itself and not a
    // parent that exits at once; "foreground = yes" does the same for stunnel.
    tinyproxy_ = std::make_unique<Child>(
        "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"});
    port = telvor::testing::freePort();
    telvor::testing::writeFileOrDie(
        dir + "/stunnel.conf",
        "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
            "\nconnect = 127.0.0.1:" + std::to_string(plainPort) +
            "\ncert = " + ca.file("proxy.pem") + "\nkey = " + ca.file("proxy.key") + "\n");
    stunnel_ = std::make_unique<Child>("/usr/bin/stunnel4",
                                       std::vector<std::string>{dir + "/stunnel.conf"});
    // Both ports are probed, since stunnel can accept connections while tinyproxy behind it is not
    // up yet. A constructor cannot use ASSERT_*, so the result is left in ready for the test to
    // check.
    ready = listening(plainPort, 10s) && listening(port, 10s);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }

  int port = 0;
  bool ready = false;

 private:
  // Members are destroyed in reverse order, so the TLS front goes before the proxy it forwards to.
  std::unique_ptr<Child> tinyproxy_;
  std::unique_ptr<Child> stunnel_;
};

// What the test's own environment might say about proxies and CAs, all left out.
void clearProxyAndCA(RunOptions& o) {
  // Call this before setting a case's own variables, as it overwrites these entries. Both
  // spellings are listed so that neither can leak in from the test's environment.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) {
    o.env[name] = std::nullopt;
  }
}

enum class Via { SslCertFile, CurlCaBundle, SslCertDir, Nothing };

struct ProxyCase {
  const char* name;
  Via ca;
  bool httpsServer;  // else plain HTTP, through the same HTTPS proxy
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.name;
}

class BehindAnHttpsProxy : public telvor::testing::CliTest,
                           public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    // A failed ASSERT returns from SetUp at once, so the base set-up is skipped and GoogleTest
    // does not run the test body.
    for (const char* program : {"/usr/bin/tinyproxy", "/usr/bin/stunnel4", "/usr/bin/openssl"}) {
      ASSERT_TRUE(std::filesystem::exists(program))
          << program << " is required (scripts/deps installs it)";
    }
    CliTest::SetUp();
  }
  // Holds the CA's files and both proxy configurations. As a fixture member it outlives the CA and
  // proxy objects local to the test body.
  TempDir dir_;
};

TEST_P(BehindAnHttpsProxy, TrustsTheProxyByTheCAVariables) {
  const auto& c = GetParam();
  PrivateCA ca(dir_.path());
  HttpsProxy proxy(ca, dir_.path());
  ASSERT_TRUE(proxy.ready);

  // Started only for the HTTPS cases; the others use the fixture's own plain server.
  fake::FakeServer tls;
  std::string url = server.url();
  if (c.httpsServer) {
    // Signed by the same CA as the proxy's certificate, so in the HTTPS cases one CA variable has
    // to satisfy two handshakes: with the proxy, then with the server inside the tunnel.
    ca.issue("server");
    ASSERT_TRUE(tls.useTls({ca.file("server.pem"), ca.file("server.key")}));
    ASSERT_GT(tls.start(), 0);
    url = tls.url();
  }
  fake::FakeServer& target = c.httpsServer ? tls : server;
  target.setRoutes({telvor::testing::jsonRoute("GET", "/api/persona", 200, kAgents)});

  auto o = options({"agents"});
  clearProxyAndCA(o);
  o.env["TELVOR_SERVER_URL"] = url;
  o.env[c.httpsServer ? "https_proxy" : "http_proxy"] = proxy.url();
  switch (c.ca) {
    case Via::SslCertFile:
      o.env["SSL_CERT_FILE"] = ca.file("ca.pem");
      break;
    case Via::CurlCaBundle:
      o.env["CURL_CA_BUNDLE"] = ca.file("ca.pem");
      break;
    case Via::SslCertDir:
      o.env["SSL_CERT_DIR"] = ca.file("hashed");
      break;
    case Via::Nothing:
      break;
  }
  const auto r = telvor::testing::runCli(o);
  // With no CA variable the handshake with the proxy itself fails, hence the "HTTPS proxy:" in the
  // message for both target schemes, and the target never sees a request.
  if (c.ca == Via::Nothing) {
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "Error: failed to list agents: Get \"" + url +
                         "/api/persona\": HTTPS proxy: SSL certificate problem: unable to get "
                         "local issuer certificate\n");
    EXPECT_TRUE(target.requests().empty());
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kAgentsOutput);
  const auto requests = target.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A plain request is forwarded by the proxy, which says so; a TLS one goes through a tunnel.
  if (!c.httpsServer) {
    EXPECT_NE(requests[0].header("via").find("tinyproxy"), std::string::npos);
  }
}

// Four ways of giving the CA times two target schemes. The names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BehindAnHttpsProxy,
    ::testing::Values(ProxyCase{"ssl_cert_file_http", Via::SslCertFile, false},
                      ProxyCase{"ssl_cert_file_https", Via::SslCertFile, true},
                      ProxyCase{"curl_ca_bundle_http", Via::CurlCaBundle, false},
                      ProxyCase{"curl_ca_bundle_https", Via::CurlCaBundle, true},
                      ProxyCase{"ssl_cert_dir_http", Via::SslCertDir, false},
                      ProxyCase{"ssl_cert_dir_https", Via::SslCertDir, true},
                      ProxyCase{"untrusted_http", Via::Nothing, false},
                      ProxyCase{"untrusted_https", Via::Nothing, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that nobody answers at: a request that goes to it fails, one that bypasses it does not.
class NoProxyWithPort : public telvor::testing::CliTest {};

TEST_F(NoProxyWithPort, BypassesTheProxyForThatPortOnly) {
  server.setRoutes({telvor::testing::jsonRoute("GET", "/api/persona", 200, kAgents)});
  // A free port with no listener, so a connection to this proxy is refused.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(telvor::testing::freePort());
  const std::string here = "127.0.0.1:" + std::to_string(server.port());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1);
  struct Case {
    const char* variable;
    std::string list;
    bool bypassed;
  };
  // The second case puts the matching entry after a comma and a space, so the list has to be split
  // and trimmed before matching.
  for (const auto& c : {Case{"no_proxy", here, true}, Case{"NO_PROXY", "localhost, " + here, true},
                        Case{"no_proxy", elsewhere, false}, Case{"NO_PROXY", elsewhere, false}}) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.list);
    // One server serves all the cases, so its record is emptied to make the counts below belong to
    // this case alone.
    server.clearRequests();
    auto o = options({"agents"});
    clearProxyAndCA(o);
    o.env["http_proxy"] = deadProxy;
    o.env[c.variable] = c.list;
    const auto r = telvor::testing::runCli(o);
    if (c.bypassed) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, kAgentsOutput);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(r.exitCode, 5) << r.err;
      // Only the start is compared, leaving the wording of the connection error open.
      EXPECT_TRUE(r.err.starts_with("Error: failed to list agents: Get \"" + server.url() +
                                    "/api/persona\": "))
          << r.err;
      // An empty record shows that the client did not fall back to a direct connection when the
      // proxy failed.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace telvor
