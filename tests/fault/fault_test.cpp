// Faults of the server and of the network, met by the one-shot commands as users run them: each
// must end with its message and exit status, promptly, and leave nothing behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <httplib.h>

#include "api/client.h"
#include "base/text.h"
#include "exitcodes/exitcodes.h"
#include "oneshot/server_errors.h"
#include "support/cli_fixture.h"

// The test's own environment, which runWithTerminalStdout copies and filters for the child. POSIX
// leaves this declaration to the program.
extern char** environ;

namespace telvor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using telvor::testing::Chunk;
using telvor::testing::deltaLine;
using telvor::testing::Route;
using telvor::testing::RunResult;
using telvor::testing::sessionLine;
using telvor::testing::stopLine;

// The size the long-input cases step over: LongLine sends one byte more than this, and a huge
// error body is expected to be cut to exactly this.
constexpr std::size_t kMiB = 1024 * 1024;
// Shorter than the 300 characters validate-config quotes, so that command is expected to show the
// page whole, with its own final newline after the page's. The other commands show kHtmlDetail
// instead.
constexpr const char* kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
    "<body><h1>502 Bad Gateway</h1></body></html>\n";
constexpr const char* kHtmlDetail =
    "server returned HTML instead of JSON \u2014 check that your server URL is correct";

// A new value needs a case in each switch over this type (argsFor, healthy, healthyOutput,
// arrange, outcomeOf). Otherwise it falls through to their empty results and the test runs with no
// arguments or no routes.
enum class Cmd { Ask, Search, Agents, Validate };

// The search runs with "--max-output 0" because long_value_search expects its value of 1 MiB + 1
// byte back whole. The command name must stay first: ServerTextAtATerminal inserts its flags right
// after it.
std::vector<std::string> argsFor(Cmd cmd) {
  switch (cmd) {
    case Cmd::Ask:
      return {"ask", "q"};
    case Cmd::Search:
      return {"search", "--max-output", "0", "q"};
    case Cmd::Agents:
      return {"agents"};
    case Cmd::Validate:
      return {"validate-config"};
  }
  return {};
}

// A port on which nothing listens: bound once by us, then released.
int closedPort() {
  // The address below is zeroed, so its port is 0 and bind lets the kernel choose a free one;
  // getsockname then reads the choice back. The socket never listens, so a connection to the port
  // is refused at once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order. Port 8080 is the bytes 1F 90, which a
  // little-endian machine would read as 36895 without this conversion.
  return ntohs(addr.sin_port);
}

// Fills in the plain part of an answer. The chunks, the way the connection ends and the delay
// before the headers keep their defaults here; the tests that need a fault set them on the
// returned value.
Route route(std::string method, std::string path, int status, std::string body,
            std::string contentType = "application/json") {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", std::move(contentType)}};
  return r;
}

// The same answer to every request, whatever its method and path.
std::vector<Route> everywhere(const Route& r) {
  // Whole copies, so that chunks, ending and delay go along and the fault strikes GET and POST
  // alike. The method and path of the given route are overwritten, and callers may pass whatever
  // they like there.
  Route get = r;
  get.method = "GET";
  get.path = "/*";
  Route post = r;
  post.method = "POST";
  post.path = "/*";
  return {get, post};
}

// Differs from kSearchOutput on purpose: "link" comes out as "url" and "citation_id" disappears,
// so a command that merely copied the server's body would fail.
const std::string kSearchAnswer =
    R"({"results":[{"title":"T","link":null,"source_type":"web","content":"c","updated_at":null,)"
    R"("citation_id":1}]})";
const std::string kSearchOutput =
    "{\n  \"results\": [\n    {\n      \"title\": \"T\",\n      \"url\": null,\n      "
    "\"source_type\": "
    "\"web\",\n      \"content\": \"c\",\n      \"updated_at\": null\n    }\n  ]\n}\n";
const std::string kAgentsAnswer =
    R"([{"id":7,"name":"Helper","description":"helps","is_default_persona":false,"is_listed":true}])";
// Each column is as wide as its longest cell plus two spaces: "Helper" has 6 letters, so
// DESCRIPTION starts 8 characters after NAME.
const std::string kAgentsOutput = "ID  NAME    DESCRIPTION\n7   Helper  helps\n";

// A healthy server's answers to `cmd`, the last one delivered by `answer` (so a test can trickle
// it).
std::vector<Route> healthy(Cmd cmd, const std::function<void(Route&)>& answer = {}) {
  // The order of the routes matters only for the last one, which is handed to `answer`. For
  // validate-config that is "/api/version", and the version tests rely on it to replace the
  // version body.
  std::vector<Route> routes;
  switch (cmd) {
    case Cmd::Ask: {
      Route r =
          route("POST", "/api/chat/send-chat-message", 200,
                sessionLine("s-1") + deltaLine("slow answer") + stopLine(), "application/x-ndjson");
      routes.push_back(r);
      break;
    }
    case Cmd::Search:
      routes.push_back(route("POST", "/api/search", 200, kSearchAnswer));
      break;
    case Cmd::Agents:
      routes.push_back(route("GET", "/api/persona", 200, kAgentsAnswer));
      break;
    case Cmd::Validate:
      // A 404 at the API's root belongs to a healthy server: validate-config is still expected to
      // report that it is connected.
      routes.push_back(route("GET", "/api/", 404, R"({"detail":"Not Found"})"));
      routes.push_back(route("GET", "/api/me", 200, R"({"email":"a@b.c"})"));
      routes.push_back(route("GET", "/api/version", 200, R"({"backend_version":"3.1.0"})"));
      break;
  }
  // An empty std::function tests false, so callers without a change get the routes as built.
  // back() is valid because each command adds at least one route.
  if (answer) answer(routes.back());
  return routes;
}

// What the command prints for the routes of healthy(); the two must be changed together. `url` is
// the bare server address, without "/api", since that is what validate-config prints.
std::string healthyOutput(Cmd cmd, const std::string& url) {
  switch (cmd) {
    case Cmd::Ask:
      return "slow answer\n";
    case Cmd::Search:
      return kSearchOutput;
    case Cmd::Agents:
      return kAgentsOutput;
    case Cmd::Validate:
      return "Config:  environment variables\nServer:  " + url +
             "\nStatus:  connected and authenticated\nVersion: 3.1.0\n";
  }
  return {};
}

// Sends all of the body but its last `bytes` at once, then one byte a second.
void trickle(Route& r, std::size_t bytes = 3) {
  // With the body "abcdef" and 3 bytes, "abc" goes out at once and "d", "e" and "f" follow after
  // 1000 ms each, about 3 s in all. The body must hold at least `bytes` characters, because the
  // unsigned subtraction would wrap around otherwise.
  const std::string body = r.body;
  r.chunks = {Chunk{body.substr(0, body.size() - bytes), 0}};
  for (std::size_t i = body.size() - bytes; i < body.size(); ++i) {
    r.chunks.push_back(Chunk{body.substr(i, 1), 1000});
  }
}

// What goes wrong between command and server. Faults::arrange turns each value into routes, a dead
// address or a TLS server; the last three share one setup and differ only in which variable names
// the certificate.
enum class Fault {
  Refused,
  ResetMidBody,
  Trickle,
  LongLine,
  HugeErrorBody,
  HtmlErrorPage,
  RedirectLoop,
  UntrustedTls,
  TlsTrustedBySslCertFile,
  TlsTrustedByCurlCaBundle,
};

// A default object already describes a strict success: status 0 and an empty standard error. The
// table therefore states only what differs, through fails, succeeds and with.
struct Expect {
  int exitCode = 0;
  std::string err;           // exact, with "{url}" standing for the server address, unless...
  bool errIsPrefix = false;  // ... only its beginning is known
  // Checked in addition to `err`, for a word inside text whose exact form belongs to a library;
  // empty means no check.
  std::string errContains;
  // Exact; "{healthy}" stands for a healthy answer's output, "{server}" for the server address.
  std::optional<std::string> out;
  // Lets a message of over 1 MiB be checked by its beginning and its length, without spelling it
  // out.
  std::size_t errSize = 0;  // when not 0, the exact size of stderr
  int requests = -1;        // when not -1, the requests the server received
  // Generous: the machine may be loaded. The commands' own time-outs are 30 s and more.
  std::chrono::seconds within{30};
};

// One row of the table. `name` becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores, as GoogleTest demands.
struct FaultCase {
  const char* name;
  Fault fault;
  Cmd cmd;
  Expect expect;
};

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// replaced again and the loop ends. `what` must not be empty: find would match at each new
// position and the loop would run forever.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Adds fault scripting to the fixture that supplies `server`, `tmp_` and options(). A test calls
// arrange first, runs the command against the address it returns, and then asks requestCount and
// leftoverTempFiles what happened.
class Faults : public telvor::testing::CliTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Scripts the server for the fault; returns the server address the command is given.
  std::string arrange(Fault fault, Cmd cmd, telvor::testing::RunOptions& o) {
    // The machine's own certificate settings must not decide the TLS cases, so all three variables
    // are unset first. The two trusted cases set one of them again further down, which is why this
    // has to come before the switch.
    o.env["SSL_CERT_FILE"] = std::nullopt;
    o.env["CURL_CA_BUNDLE"] = std::nullopt;
    o.env["SSL_CERT_DIR"] = std::nullopt;
    switch (fault) {
      case Fault::Refused:
        return "http://127.0.0.1:" + std::to_string(closedPort());
      case Fault::ResetMidBody: {
        // Ask receives two complete lines before the cut, so "partial" must already be on its
        // standard output. The others receive JSON that breaks off inside an object. The status is
        // 200, which is enough for validate-config's token check.
        Route r = route("GET", "/*", 200, "");
        r.chunks = {Chunk{cmd == Cmd::Ask ? sessionLine("s-1") + deltaLine("partial")
                                          : std::string(R"([{"id":1,"name":)"),
                          0}};
        r.end = Route::End::Drop;
        server.setRoutes(everywhere(r));
        break;
      }
      case Fault::Trickle:
        server.setRoutes(healthy(cmd, [](Route& r) { trickle(r); }));
        break;
      case Fault::LongLine: {
        // One byte above 1 MiB. The limit is expected to bite only on a line of the chat stream:
        // search gives the same length back whole, and agents shortens it merely for its table.
        const std::string huge(kMiB + 1, 'x');
        switch (cmd) {
          case Cmd::Ask:
            // The oversized line stands between two good ones. "early" must be printed and "late"
            // must not, since the read error ends the stream at the long line.
            server.setRoutes({route("POST", "/api/chat/send-chat-message", 200,
                                    sessionLine("s-1") + deltaLine("early") + huge + "\n" +
                                        deltaLine("late") + stopLine(),
                                    "application/x-ndjson")});
            break;
          case Cmd::Search:
            server.setRoutes({route("POST", "/api/search", 200,
                                    R"({"results":[{"title":"T","content":")" + huge + R"("}]})")});
            break;
          case Cmd::Agents:
            server.setRoutes({route(
                "GET", "/api/persona", 200,
                R"([{"id":1,"name":"A","description":")" + huge + R"(","is_listed":true}])")});
            break;
          case Cmd::Validate:
            // Here the long text is the body of a rejected token check. Status 401 gives exit
            // status 4, and only the first 300 characters are quoted.
            server.setRoutes(
                {route("GET", "/api/", 404, ""), route("GET", "/api/me", 401, huge, "text/plain")});
            break;
        }
        break;
      }
      case Fault::HugeErrorBody:
        // Fifty times what the commands are expected to keep, so reading without a bound would
        // show in the length of the message.
        server.setRoutes(
            everywhere(route("GET", "/*", 500, std::string(50 * kMiB, 'e'), "text/plain")));
        break;
      case Fault::HtmlErrorPage:
        server.setRoutes(
            everywhere(route("GET", "/*", 502, kHtmlPage, "text/html; charset=utf-8")));
        break;
      case Fault::RedirectLoop: {
        Route r = route("GET", "/*", 302, "", "text/plain");
        r.headers.emplace_back("Location", "/api/loop");
        server.setRoutes(everywhere(r));
        break;
      }
      case Fault::UntrustedTls:
      case Fault::TlsTrustedBySslCertFile:
      case Fault::TlsTrustedByCurlCaBundle: {
        // Written to a directory of its own: inside tmp_ the certificate would be counted as a
        // file the command left behind.
        auto cert = fake::writeSelfSignedCertificate(certDir_.path());
        EXPECT_TRUE(cert.has_value());
        // A plain return, because GoogleTest's ASSERT macros work only in functions returning
        // void. The failure is already recorded; this just avoids dereferencing an empty optional.
        if (!cert) return server.url();
        // The plain server of the fixture is replaced by one that speaks TLS.
        tls_ = std::make_unique<fake::FakeServer>();
        EXPECT_TRUE(tls_->useTls(*cert));
        EXPECT_GT(tls_->start(), 0);
        tls_->setRoutes(healthy(cmd));
        // The certificate is self-signed and so is its own authority: naming its file as the CA
        // file is all it takes for the connection to succeed.
        if (fault == Fault::TlsTrustedBySslCertFile) o.env["SSL_CERT_FILE"] = cert->certPath;
        if (fault == Fault::TlsTrustedByCurlCaBundle) o.env["CURL_CA_BUNDLE"] = cert->certPath;
        return tls_->url();
      }
    }
    return server.url();
  }

  // In the TLS cases the fixture's plain server is idle, so its count would say nothing about the
  // command.
  std::size_t requestCount() const {
    return tls_ ? tls_->requests().size() : server.requests().size();
  }

  // Called after the command has ended; whatever is still in the fixture's temporary directory
  // then was left behind by it.
  std::vector<std::string> leftoverTempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      names.push_back(e.path());
    return names;
  }

  telvor::testing::TempDir certDir_;
  // Null except in the three TLS cases. The fixture owns it, so the server outlives arrange and
  // its requests can still be counted after the run.
  std::unique_ptr<fake::FakeServer> tls_;
};

TEST_P(Faults, EndWithTheirMessageAndStatus) {
  const auto& c = GetParam();
  auto o = options(argsFor(c.cmd));
  // Has to precede the run and the setting of TELVOR_SERVER_URL: it starts or scripts the server,
  // edits o.env and yields the address.
  const std::string url = arrange(c.fault, c.cmd, o);
  o.env["TELVOR_SERVER_URL"] = url;
  // The harness waits 10 s longer than the case allows. A command that is merely slow thus still
  // ends by itself and fails the time check below with its output at hand, instead of being cut
  // off.
  o.timeout = c.expect.within + 10s;
  const auto started = Clock::now();
  const RunResult r = telvor::testing::runCli(o);
  const auto took = Clock::now() - started;

  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, c.expect.within);
  EXPECT_EQ(r.exitCode, c.expect.exitCode) << r.err.substr(0, 2000);
  // "{url}" becomes the address with "/api" appended, as the commands name it in errors, whereas
  // "{server}" in the expected output is the bare address.
  const std::string err = replaceAll(c.expect.err, "{url}", url + "/api");
  // The rest of such a message comes from the system or a library and may vary. The final newline
  // is still required, so the message must be complete.
  if (c.expect.errIsPrefix) {
    EXPECT_TRUE(r.err.starts_with(err)) << r.err.substr(0, 2000);
    EXPECT_TRUE(r.err.ends_with("\n"));
  } else {
    EXPECT_EQ(r.err, err);
  }
  if (!c.expect.errContains.empty()) {
    EXPECT_NE(r.err.find(c.expect.errContains), std::string::npos) << r.err.substr(0, 2000);
  }
  if (c.expect.errSize != 0) {
    EXPECT_EQ(r.err.size(), c.expect.errSize);
  }
  if (c.expect.out) {
    // "{healthy}" is expanded first, and healthyOutput has already put the address into its text;
    // the outer replacement serves the rows that spell the output out with "{server}".
    EXPECT_EQ(r.out, replaceAll(replaceAll(*c.expect.out, "{healthy}", healthyOutput(c.cmd, url)),
                                "{server}", url));
  }
  if (c.expect.requests >= 0) {
    EXPECT_EQ(requestCount(), static_cast<std::size_t>(c.expect.requests));
  }
  EXPECT_TRUE(leftoverTempFiles().empty());
}

// Leaves `out` unset, so the row makes no claim about standard output unless with() adds one.
Expect fails(int exitCode, std::string err, bool prefix = false) {
  Expect e;
  e.exitCode = exitCode;
  e.err = std::move(err);
  e.errIsPrefix = prefix;
  return e;
}
// Works on its own copy and returns it, so a row can adjust one or two fields inside a single
// expression.
Expect with(Expect e, const std::function<void(Expect&)>& change) {
  change(e);
  return e;
}
// Standard error is left at its default, empty and exact, so a stray warning fails a successful
// row too.
Expect succeeds(std::chrono::seconds within = 30s) {
  Expect e;
  e.out = "{healthy}";
  e.within = within;
  return e;
}

// The first MiB of the 50 MiB body after the message's beginning.
Expect hugeError(const std::string& context) {
  Expect e = fails(8, context + "HTTP 500: eeee", true);
  // For "Error: " this is 7 + 10 + 1048576 + 1 = 1048594 bytes, the last one being the newline.
  // One byte more or less of the server's body fails the row.
  e.errSize = context.size() + std::string("HTTP 500: ").size() + kMiB + 1;
  return e;
}
// The length validate-config quotes of an error body, here for bodies made of one repeated
// character.
std::string excerpt(char c) {
  return std::string(300, c);
}

// The same fault may end differently by command, and the rows fix this. When no connection is
// made, ask exits with 1 and the other three with 5. A failed body read spoils ask, search and
// agents but not validate-config, whose version line simply drops out.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        // Nothing listens.
        FaultCase{
            "refused_ask", Fault::Refused, Cmd::Ask,
            with(fails(1, "Error: connection error: ", true), [](Expect& e) { e.out = "\n"; })},
        FaultCase{"refused_search", Fault::Refused, Cmd::Search,
                  fails(5, "Error: search failed: ", true)},
        FaultCase{"refused_agents", Fault::Refused, Cmd::Agents,
                  fails(5, "Error: failed to list agents: ", true)},
        FaultCase{"refused_validate", Fault::Refused, Cmd::Validate,
                  fails(5,
                        "Error: connection check failed: cannot connect to {url} \u2014 is the "
                        "server running?\n")},
        // The connection drops in the middle of the body.
        FaultCase{"reset_ask", Fault::ResetMidBody, Cmd::Ask,
                  with(fails(1, "Error: stream read error: ", true),
                       [](Expect& e) { e.out = "partial\n"; })},
        FaultCase{"reset_search", Fault::ResetMidBody, Cmd::Search,
                  fails(5, "Error: search failed: ", true)},
        FaultCase{"reset_agents", Fault::ResetMidBody, Cmd::Agents,
                  fails(5, "Error: failed to list agents: ", true)},
        // The token check reads only the status of "/me"; the version is optional.
        FaultCase{
            "reset_validate", Fault::ResetMidBody, Cmd::Validate,
            with(Expect{},
                 [](Expect& e) {
                   // No "Version:" line: the broken body of the version request costs only that
                   // line, not the success.
                   e.out =
                       "Config:  environment variables\nServer:  {server}\nStatus:  connected and "
                       "authenticated\n";
                 })},
        // One byte a second is slow but steady: the answer arrives whole.
        FaultCase{"trickle_ask", Fault::Trickle, Cmd::Ask, succeeds(30s)},
        FaultCase{"trickle_search", Fault::Trickle, Cmd::Search, succeeds(30s)},
        FaultCase{"trickle_agents", Fault::Trickle, Cmd::Agents, succeeds(30s)},
        FaultCase{"trickle_validate", Fault::Trickle, Cmd::Validate, succeeds(30s)},
        // A line or a value of 1 MiB + 1 byte.
        FaultCase{"long_line_ask", Fault::LongLine, Cmd::Ask,
                  with(fails(1, "Error: stream read error: ", true),
                       [](Expect& e) { e.out = "early\n"; })},
        FaultCase{
            "long_value_search", Fault::LongLine, Cmd::Search,
            with(Expect{},
                 [](Expect& e) {
                   // The scripted result has no link, source type or date. The expected output
                   // still lists each key, with null for the link and the date and an empty string
                   // for the source type.
                   e.out =
                       "{\n  \"results\": [\n    {\n      \"title\": \"T\",\n      \"url\": null,\n"
                       "      \"source_type\": \"\",\n      \"content\": \"" +
                       std::string(kMiB + 1, 'x') +
                       "\",\n      \"updated_at\": null\n    }\n  ]\n}\n";
                 })},
        FaultCase{"long_value_agents", Fault::LongLine, Cmd::Agents,
                  with(Expect{},
                       [](Expect& e) {
                         // A description in the table is cut to 60 characters: 57 of the text and
                         // the three dots.
                         e.out =
                             "ID  NAME  DESCRIPTION\n1   A     " + std::string(57, 'x') + "...\n";
                       })},
        FaultCase{"long_body_validate", Fault::LongLine, Cmd::Validate,
                  fails(4, "Error: connection check failed: invalid personal access token.\n  " +
                               excerpt('x') + "\n")},
        // Of a 50 MiB error body, its first MiB is the detail.
        FaultCase{"huge_error_ask", Fault::HugeErrorBody, Cmd::Ask, hugeError("Error: ")},
        FaultCase{"huge_error_search", Fault::HugeErrorBody, Cmd::Search,
                  hugeError("Error: search failed: ")},
        FaultCase{"huge_error_agents", Fault::HugeErrorBody, Cmd::Agents,
                  hugeError("Error: failed to list agents: ")},
        FaultCase{"huge_error_validate", Fault::HugeErrorBody, Cmd::Validate,
                  with(fails(8, "Error: connection check failed: HTTP 500: HTTP 500\n  Response: " +
                                    excerpt('e') + "\n"),
                       [](Expect& e) { e.within = 100s; })},
        // A proxy's HTML page instead of the API.
        FaultCase{"html_ask", Fault::HtmlErrorPage, Cmd::Ask,
                  fails(8, std::string("Error: HTTP 502: ") + kHtmlDetail + "\n")},
        FaultCase{"html_search", Fault::HtmlErrorPage, Cmd::Search,
                  fails(8, std::string("Error: search failed: HTTP 502: ") + kHtmlDetail + "\n")},
        FaultCase{
            "html_agents", Fault::HtmlErrorPage, Cmd::Agents,
            fails(8, std::string("Error: failed to list agents: HTTP 502: ") + kHtmlDetail + "\n")},
        FaultCase{
            "html_validate", Fault::HtmlErrorPage, Cmd::Validate,
            fails(8,
                  std::string("Error: connection check failed: HTTP 502: HTTP 502\n  Response: ") +
                      kHtmlPage + "\n")},
        // Redirects are not followed, so a loop costs one request.
        FaultCase{"redirect_ask", Fault::RedirectLoop, Cmd::Ask,
                  with(fails(1, "Error: HTTP 302: \n"), [](Expect& e) { e.requests = 1; })},
        FaultCase{"redirect_search", Fault::RedirectLoop, Cmd::Search,
                  with(fails(1, "Error: search failed: HTTP 302: \n"),
                       [](Expect& e) { e.requests = 1; })},
        FaultCase{"redirect_agents", Fault::RedirectLoop, Cmd::Agents,
                  with(fails(1, "Error: failed to list agents: HTTP 302: \n"),
                       [](Expect& e) { e.requests = 1; })},
        FaultCase{"redirect_validate", Fault::RedirectLoop, Cmd::Validate,
                  with(fails(1, "Error: connection check failed: HTTP 302: HTTP 302\n"),
                       [](Expect& e) { e.requests = 2; })},
        // A self-signed certificate is refused unless its CA is named.
        FaultCase{"untrusted_tls_ask", Fault::UntrustedTls, Cmd::Ask,
                  with(fails(1, "Error: connection error: ", true),
                       [](Expect& e) { e.errContains = "certificate"; })},
        FaultCase{"untrusted_tls_search", Fault::UntrustedTls, Cmd::Search,
                  with(fails(5, "Error: search failed: ", true),
                       [](Expect& e) { e.errContains = "certificate"; })},
        FaultCase{"untrusted_tls_agents", Fault::UntrustedTls, Cmd::Agents,
                  with(fails(5, "Error: failed to list agents: ", true),
                       [](Expect& e) { e.errContains = "certificate"; })},
        FaultCase{"untrusted_tls_validate", Fault::UntrustedTls, Cmd::Validate,
                  fails(5,
                        "Error: connection check failed: cannot connect to {url} \u2014 is the "
                        "server running?\n")},
        FaultCase{"ssl_cert_file_ask", Fault::TlsTrustedBySslCertFile, Cmd::Ask, succeeds()},
        FaultCase{"ssl_cert_file_search", Fault::TlsTrustedBySslCertFile, Cmd::Search, succeeds()},
        FaultCase{"curl_ca_bundle_agents", Fault::TlsTrustedByCurlCaBundle, Cmd::Agents,
                  succeeds()},
        FaultCase{"curl_ca_bundle_validate", Fault::TlsTrustedByCurlCaBundle, Cmd::Validate,
                  succeeds()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Server text at a terminal ------------------------------------------------------------------

struct TerminalRun {
  // Remains -1 when the terminal or the pipe could not be set up, and is -1 as well when a signal
  // ended the child.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the CLI with its standard output on a pseudo-terminal (raw, so bytes arrive as written)
// and standard error on a pipe, or on the same terminal (then `out` holds both).
TerminalRun runWithTerminalStdout(const std::vector<std::string>& args,
                                  const std::map<std::string, std::optional<std::string>>& env,
                                  bool stderrOnTerminal = false) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Settings of the program itself are not inherited, so the developer's own configuration
    // cannot change the result. Those the test wants come in through `env` just below, which is
    // applied second and therefore wins.
    if (eq == std::string::npos || entry.starts_with("TELVOR_")) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  // Holds pointers into envStrings, as cargv does into argv. Neither source vector may grow or
  // change from here until execve, or the pointers would dangle.
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> argv{TELVOR_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  TerminalRun result;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  // In its usual mode the terminal would turn each "\n" into "\r\n", and the expected lines would
  // not be found in the output.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  int errPipe[2];
  if (::pipe(errPipe) != 0) return result;
  const int devNull = ::open("/dev/null", O_RDONLY);
  // All strings and pointer arrays are built before this point. The test process has other
  // threads, the fake server's among them, so the child may only make async-signal-safe calls
  // before execve; allocating memory is not one of them.
  const pid_t pid = ::fork();
  // If execve fails, _exit ends the child without running the test program's exit handlers or
  // flushing its copied buffers, and the test sees status 127.
  if (pid == 0) {
    ::dup2(devNull, 0);
    ::dup2(slave, 1);
    ::dup2(stderrOnTerminal ? slave : errPipe[1], 2);
    ::close(master);
    ::close(errPipe[0]);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(errPipe[1]);
  ::close(devNull);
  // The parent has closed its copies of the terminal's slave side and of the pipe's write end.
  // Once the child is gone both reads therefore report an end; with a copy still open here, the
  // loop would run until the deadline.
  pollfd fds[2] = {{master, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Same order as `fds`. When standard error shares the terminal, the pipe stays silent and only
  // reports its end, leaving `err` empty.
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = Clock::now() + 30s;
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    // Wakes at least every 200 ms so the deadline is noticed even when nothing arrives. A time-out
    // and an interrupted call are treated alike: go round again.
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);  // EOF, or EIO once the terminal's last writer is gone
        // poll ignores a negative descriptor, and the clean-up loop below skips it, so it is not
        // closed a second time.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Streams still open here mean that the deadline passed. The child is killed first, as waitpid
  // would otherwise wait for a process that may never end; exitCode then comes out as -1.
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What may reach the terminal: valid UTF-8 without C0 controls other than newline and tab, DEL,
// or C1 controls.
bool safeForTerminal(const std::string& text) {
  // Has to come first, because the C1 test below relies on it: in valid UTF-8 the byte C2 occurs
  // only as the first of a pair.
  if (!base::isValidUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Carriage return is refused along with ESC, since it could overwrite the line already shown.
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) return false;
    // C1 controls are encoded as C2 80 to C2 9F. U+009B is C2 9B and is refused; the no-break
    // space U+00A0 is C2 A0 and passes.
    if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
      return false;
  }
  return true;
}

// One server answer carrying control characters. `shown` proves that the text was converted and
// not just dropped, which the check on the whole output alone would not notice.
struct TerminalCase {
  const char* name;
  Cmd cmd;
  std::string answer;  // the server's body
  std::string shown;   // part of what the terminal must show
  std::vector<std::string> flags = {};
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show a dump of the object's bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerTextAtATerminal : public telvor::testing::CliTest,
                              public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(ServerTextAtATerminal, CannotControlIt) {
  const auto& c = GetParam();
  switch (c.cmd) {
    case Cmd::Ask:
      server.setRoutes(
          {route("POST", "/api/chat/send-chat-message", 200, c.answer, "application/x-ndjson")});
      break;
    case Cmd::Search:
      server.setRoutes({route("POST", "/api/search", 200, c.answer)});
      break;
    case Cmd::Agents:
      server.setRoutes({route("GET", "/api/persona", 200, c.answer)});
      break;
    // Not used in this table: the text validate-config shows comes from the version answer, which
    // ServerVersionText covers.
    case Cmd::Validate:
      break;
  }
  auto args = argsFor(c.cmd);
  // Placed after the command name and before the query, giving for example "ask --json q".
  args.insert(args.begin() + 1, c.flags.begin(), c.flags.end());
  auto o = options(args);
  const auto r = runWithTerminalStdout(o.args, o.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Failures are printed through base::quote, as the raw output could act on the terminal of
  // whoever runs the tests.
  EXPECT_TRUE(safeForTerminal(r.out)) << base::quote(r.out);
  EXPECT_NE(r.out.find(c.shown), std::string::npos) << base::quote(r.out);
}

// ESC, BEL, NUL, an 8-bit CSI (U+009B) and a byte that is not UTF-8.
const std::string kHostileText = R"(A\u001b[2J\u001b]0;owned\u0007B\u0000C\u009bD)"
                                 "\xff"
                                 "E";
// The same text as the encoder writes it for a terminal.
const std::string kHostileJson = R"(A\u001b[2J\u001b]0;owned\u0007B\u0000C\u009bD)"
                                 "\uFFFD"
                                 "E";

// In plain text a C0 control becomes its picture at U+2400 plus its value: ESC, 1B, is shown as
// U+241B and BEL, 07, as U+2407. The C1 control and the stray byte become U+FFFD. In JSON the
// controls stay escapes and only the stray byte is replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerTextAtATerminal,
    ::testing::Values(
        TerminalCase{"ask", Cmd::Ask,
                     sessionLine("s") +
                         telvor::testing::packet(R"({"type":"message_delta","content":")" +
                                                 kHostileText + "\"}") +
                         stopLine(),
                     "A\u241b[2J\u241b]0;owned\u2407B\u2400C\uFFFDD\uFFFDE\n"},
        TerminalCase{
            "agents", Cmd::Agents,
            R"([{"id":1,"name":")" + kHostileText + R"(","description":"d","is_listed":true}])",
            "A\u241b[2J\u241b]0;owned\u2407B\u2400C\uFFFDD"},
        TerminalCase{"search", Cmd::Search,
                     R"({"results":[{"title":"T","content":")" + kHostileText + R"("}]})",
                     R"(A\u001b[2J\u001b]0;owned\u0007B\u0000C)"},
        // JSON output keeps its value: the controls a terminal acts on are written as escapes.
        TerminalCase{"ask_json",
                     Cmd::Ask,
                     sessionLine("s") +
                         telvor::testing::packet(R"({"type":"message_delta","content":")" +
                                                 kHostileText + "\"}") +
                         stopLine(),
                     kHostileJson,
                     {"--json"}},
        TerminalCase{
            "agents_json",
            Cmd::Agents,
            R"([{"id":1,"name":")" + kHostileText + R"(","description":"d","is_listed":true}])",
            kHostileJson,
            {"--json"}},
        TerminalCase{"search_raw",
                     Cmd::Search,
                     R"({"results":[{"title":"T","content":")" + kHostileText + R"("}]})",
                     kHostileJson,
                     {"--raw"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The version report and validate-config show the server's version, and log the upgrade warning
// with it: at a terminal neither line can drive it, while a pipe gets the server's bytes.
class ServerVersionText : public telvor::testing::CliTest {};

TEST_F(ServerVersionText, AtATerminalCannotControlIt) {
  // healthy() hands over its last route, the version answer. The escapes are JSON's, so the client
  // decodes them into real ESC and BEL characters before printing.
  server.setRoutes(healthy(Cmd::Validate, [](Route& version) {
    version.body = R"({"backend_version":"2.0.0-\u001b[2J\u001b]0;owned\u0007"})";
  }));
  const std::string shown = "2.0.0-\u241b[2J\u241b]0;owned\u2407";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"validate-config"}}) {
    // Names the command in each failure below, which would otherwise look the same for both
    // rounds.
    SCOPED_TRACE(args.front());
    auto o = options(args);
    // Standard error joins the terminal here, so the version line and the warning are both found
    // in r.out.
    const auto r = runWithTerminalStdout(o.args, o.env, true);
    EXPECT_EQ(r.exitCode, 0) << base::quote(r.out);
    EXPECT_TRUE(safeForTerminal(r.out)) << base::quote(r.out);
    // Without its first letter the pattern matches "Server version: " of the version report as
    // well as "Version: " of validate-config.
    EXPECT_NE(r.out.find("ersion: " + shown + "\n"), std::string::npos) << base::quote(r.out);
    // 2.0.0 lies below the minimum of 3.0 whatever follows the "-", so the hostile suffix reaches
    // the warning as well.
    EXPECT_NE(r.out.find("WARN Server version " + shown +
                         " is below minimum required 3.0, "
                         "please upgrade\n"),
              std::string::npos)
        << base::quote(r.out);

    // The same options, now with pipes: the version line is looked for in standard output and the
    // warning in standard error, both with the control characters intact.
    const auto piped = telvor::testing::runCli(o);
    EXPECT_NE(piped.out.find("ersion: 2.0.0-\x1b[2J\x1b]0;owned\a\n"), std::string::npos)
        << base::quote(piped.out);
    EXPECT_NE(piped.err.find("WARN Server version 2.0.0-\x1b[2J\x1b]0;owned\a is below"),
              std::string::npos)
        << base::quote(piped.err);
  }
}

// Bidirectional controls in a server's text would reorder what is shown beside it on the same
// line (the table's next column, the rest of a message): at a terminal they become U+FFFD, while a
// pipe, and JSON output anywhere, get the server's bytes. The marks (here U+200F) stay.
struct BidiCase {
  // Serves both as the test's name suffix and as the printed form of the case.
  const char* name;
  std::vector<std::string> args;
  std::vector<Route> routes;
  std::string atTerminal;  // part of what the terminal shows (standard output and error)
  std::string inPipe;      // part of what a pipe gets, on standard output...
  // Needed only for the pipe run, where the two streams are apart; in the terminal run standard
  // error is merged into the output.
  bool inPipeErr = false;  // ... or on standard error
};
void PrintTo(const BidiCase& c, std::ostream* os) {
  *os << c.name;
}

class BidiControlsInServerText : public telvor::testing::CliTest,
                                 public ::testing::WithParamInterface<BidiCase> {};

TEST_P(BidiControlsInServerText, AreReplacedOnlyAtATerminal) {
  const auto& c = GetParam();
  server.setRoutes(c.routes);
  auto o = options(c.args);
  // Run twice with the same options, first at a terminal and then through pipes, so the
  // destination of the output is the only difference.
  const auto r = runWithTerminalStdout(o.args, o.env, true);
  EXPECT_NE(r.out.find(c.atTerminal), std::string::npos) << base::quote(r.out);
  const auto piped = telvor::testing::runCli(o);
  const std::string& pipe = c.inPipeErr ? piped.err : piped.out;
  EXPECT_NE(pipe.find(c.inPipe), std::string::npos) << base::quote(pipe);
  // Replacing characters is a matter of display and must not affect success or failure. This also
  // holds for the error_line row, where both runs fail.
  EXPECT_EQ(r.exitCode, piped.exitCode);
}

// An agent whose name shows as "Admin" with its "exe" turned around, beside a description that
// isolates a right-to-left part and ends with a right-to-left mark.
const std::string kBidiAgents =
    R"([{"id":1,"name":"Admin\u202Egnp.exe\u202C","description":"\u2067x\u2069 y\u200F",)"
    R"("is_listed":true}])";
const std::string kBidiRowRaw = "1   Admin\u202Egnp.exe\u202C  \u2067x\u2069 y\u200F\n";
// Each replaced control keeps its one column. "Admin", "gnp.exe" and two marks make 14, so the
// name column is 14 wide in both forms and the same header fits both.
const std::string kBidiRowShown = "1   Admin\uFFFDgnp.exe\uFFFD  \uFFFDx\uFFFD y\u200F\n";
// The override makes the "1.0.3" after it read as "3.0.1", so an old server would look like a
// newer one in the warning about it.
const std::string kBidiVersion = R"({"backend_version":"2.0.0-\u202E1.0.3"})";

std::vector<Route> bidiVersionRoutes() {
  return healthy(Cmd::Validate, [](Route& version) { version.body = kBidiVersion; });
}

// Rows with different texts for terminal and pipe cover the table, version and error lines; rows
// with equal texts prove that JSON and an answer's prose are left alone even at a terminal.
INSTANTIATE_TEST_SUITE_P(
    Table, BidiControlsInServerText,
    ::testing::Values(
        BidiCase{"agents_table",
                 {"agents"},
                 {route("GET", "/api/persona", 200, kBidiAgents)},
                 "ID  NAME            DESCRIPTION\n" + kBidiRowShown,
                 "ID  NAME            DESCRIPTION\n" + kBidiRowRaw},
        BidiCase{"agents_json",
                 {"agents", "--json"},
                 {route("GET", "/api/persona", 200, kBidiAgents)},
                 "\"name\": \"Admin\u202Egnp.exe\u202C\"",
                 "\"name\": \"Admin\u202Egnp.exe\u202C\""},
        BidiCase{"search",
                 {"search", "q"},
                 {route("POST", "/api/search", 200,
                        R"({"results":[{"title":"T\u2067x\u2069","content":"a\u202Eb"}]})")},
                 "\"title\": \"T\u2067x\u2069\",\n      \"url\": null,\n      \"source_type\": "
                 "\"\",\n      \"content\": \"a\u202Eb\"",
                 "\"title\": \"T\u2067x\u2069\",\n      \"url\": null,\n      \"source_type\": "
                 "\"\",\n      \"content\": \"a\u202Eb\""},
        BidiCase{
            "ask_json",
            {"ask", "--json", "q"},
            {route("POST", "/api/chat/send-chat-message", 200,
                   sessionLine("s") + deltaLine("a\u202Eb") + stopLine(), "application/x-ndjson")},
            "\"content\":\"a\u202Eb\"",
            "\"content\":\"a\u202Eb\""},
        // An answer's prose keeps them, as in the chat: right-to-left writing needs them.
        BidiCase{
            "ask_answer",
            {"ask", "q"},
            {route("POST", "/api/chat/send-chat-message", 200,
                   sessionLine("s") + deltaLine("a\u202Eb\u2069") + stopLine(),
                   "application/x-ndjson")},
            "a\u202Eb\u2069",
            "a\u202Eb\u2069"},
        BidiCase{"version",
                 {"--version"},
                 bidiVersionRoutes(),
                 "Server version: 2.0.0-\uFFFD1.0.3\n",
                 "Server version: 2.0.0-\u202E1.0.3\n"},
        BidiCase{"version_warning",
                 {"--version"},
                 bidiVersionRoutes(),
                 "WARN Server version 2.0.0-\uFFFD1.0.3 is below minimum required 3.0",
                 "WARN Server version 2.0.0-\u202E1.0.3 is below minimum required 3.0",
                 true},
        BidiCase{"validate_config",
                 {"validate-config"},
                 bidiVersionRoutes(),
                 "Version: 2.0.0-\uFFFD1.0.3\n",
                 "Version: 2.0.0-\u202E1.0.3\n"},
        BidiCase{"error_line",
                 {"agents"},
                 {route("GET", "/api/persona", 500, "bad \u2067agent\u2069 \u202Eon\u202C",
                        "text/plain")},
                 "Error: failed to list agents: HTTP 500: bad \uFFFDagent\uFFFD \uFFFDon\uFFFD\n",
                 "Error: failed to list agents: HTTP 500: bad \u2067agent\u2069 \u202Eon\u202C\n",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A silent server, with time-outs shortened --------------------------------------------------

int threadCount() {
  // Linux lists one entry per thread of the calling process here. The fake server and the client
  // both run inside the test process, so both are counted.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The two points at which a server can fall silent: before its headers, or after them with the
// body still owed.
enum class Silence { NeverAnswers, HeadersThenStall };

struct SilenceCase {
  const char* name;
  Silence silence;
  Cmd cmd;
  std::string message;  // the beginning of the user's message; empty for success
  // What the process would exit with, as worked out by outcomeOf; no process is started in these
  // cases.
  int exitCode;
};

// Uses the client library directly and not the binary, because its constructor accepts time-outs
// and the wait can be cut to 1.5 s.
class SilentServer : public telvor::testing::ServerTest,
                     public ::testing::WithParamInterface<SilenceCase> {};

// The error a command would end with, and its exit status.
std::pair<std::string, int> outcomeOf(const api::Client& client, Cmd cmd) {
  const auto ctx = base::Context::background();
  // Goes through the commands' own conversion, so the context shows up as the prefix the table
  // expects, such as "search failed: ", and the exit status comes from the resulting error.
  auto toExit = [](const base::Error& err, std::string_view context) {
    auto exit = oneshot::apiErrorToExit(err, context);
    return std::pair{exit.message(), exitcodes::exitStatusFor(exit)};
  };
  switch (cmd) {
    case Cmd::Ask: {
      auto queue = client.SendMessageStream(ctx, "q", std::nullopt, 0, -1, {});
      std::optional<models::ErrorEvent> last;
      // Reads until the queue is finished, not just up to the first error, and keeps the last
      // error event; no error event at all counts as success.
      while (auto event = queue->recv()) {
        if (auto* e = std::get_if<models::ErrorEvent>(&*event)) last = *e;
      }
      if (!last) return {"", 0};
      // A status of 0 marks an error without an HTTP status, such as a broken stream, and gives 1.
      // A wait for headers that ran out carries 408, which maps to 7.
      const int code =
          last->StatusCode == 0 ? 1 : static_cast<int>(exitcodes::ForHTTPStatus(last->StatusCode));
      return {last->Error, code};
    }
    case Cmd::Search: {
      models::SearchRequest request;
      request.Query = "q";
      auto r = client.Search(ctx, request);
      return r ? std::pair<std::string, int>{"", 0} : toExit(r.error(), "search failed");
    }
    case Cmd::Agents: {
      auto r = client.ListAgents(ctx);
      return r ? std::pair<std::string, int>{"", 0} : toExit(r.error(), "failed to list agents");
    }
    case Cmd::Validate: {
      // The sense is reversed here: a value means failure, whereas Search and ListAgents convert
      // to true on success.
      auto err = client.TestConnection(ctx);
      return err ? toExit(*err, "connection check failed") : std::pair<std::string, int>{"", 0};
    }
  }
  return {};
}

TEST_P(SilentServer, EndsAtTheTimeOut) {
  const auto& c = GetParam();
  // One answered request first, so the server's own threads are all up before they are counted.
  {
    httplib::Client warmUp("127.0.0.1", server.port());
    // httplib's result is true for any answer received, whatever its status, so no route needs to
    // be set yet. Without an answer the thread count below would be too low to compare with.
    ASSERT_TRUE(warmUp.Get("/warm-up"));
  }
  Route r = route("GET", "/*", 200, "");
  if (c.silence == Silence::NeverAnswers) {
    r.delayBeforeHeadersMs = -1;
  } else {
    // The body is empty, so the client receives a status of 200 and headers and then waits for an
    // end that does not come.
    r.end = Route::End::Stall;
  }
  server.setRoutes(everywhere(r));
  // Taken after the warm-up and before the client exists, so any surplus at the end is the
  // client's doing.
  const int threadsBefore = threadCount();
  constexpr auto kTimeout = 1500ms;
  const auto started = Clock::now();
  std::pair<std::string, int> outcome;
  {
    // The inner block destroys the client before the clock is read, so shutting down its worker
    // counts towards the time limit too.
    api::Client client(server.url() + "/api", "pat", api::Timeouts{kTimeout, kTimeout, kTimeout});
    outcome = outcomeOf(client, c.cmd);
  }
  const auto took = Clock::now() - started;
  const std::string message = replaceAll(c.message, "{url}", server.url() + "/api");
  EXPECT_TRUE(outcome.first.starts_with(message)) << outcome.first;
  // Needed for the row with an empty message: any text starts with an empty string, so the check
  // above could not catch an unexpected error there.
  EXPECT_EQ(message.empty(), outcome.first.empty()) << outcome.first;
  EXPECT_EQ(outcome.second, c.exitCode);
  if (!message.empty()) {
    // An error well before the time-out would mean that the client failed for some other reason.
    // The 100 ms leave room for timer inaccuracy.
    EXPECT_GE(took, kTimeout - 100ms);
  }
  EXPECT_LT(took, kTimeout + 5s);
  // The client's worker is gone with the client.
  for (int i = 0; i < 100 && threadCount() > threadsBefore; ++i) std::this_thread::sleep_for(20ms);
  // The loop above allows 100 times 20 ms, 2 s in all, for finished threads to vanish from the
  // list before this final check.
  EXPECT_LE(threadCount(), threadsBefore);
}

// Falling silent before or after the headers makes a difference. For ask, 7 becomes 1, since a
// stream already begun fails as a read error. For validate-config, 5 becomes success. Search and
// agents report the same time-out both ways.
INSTANTIATE_TEST_SUITE_P(
    Table, SilentServer,
    ::testing::Values(
        SilenceCase{"never_ask", Silence::NeverAnswers, Cmd::Ask,
                    "HTTP 408: request timed out: ", 7},
        SilenceCase{"never_search", Silence::NeverAnswers, Cmd::Search,
                    "search failed: HTTP 408: request timed out: ", 7},
        SilenceCase{"never_agents", Silence::NeverAnswers, Cmd::Agents,
                    "failed to list agents: HTTP 408: request timed out: ", 7},
        SilenceCase{
            "never_validate", Silence::NeverAnswers, Cmd::Validate,
            "connection check failed: cannot connect to {url} \u2014 is the server running?", 5},
        SilenceCase{"stall_ask", Silence::HeadersThenStall, Cmd::Ask, "stream read error: ", 1},
        SilenceCase{"stall_search", Silence::HeadersThenStall, Cmd::Search,
                    "search failed: HTTP 408: request timed out: ", 7},
        SilenceCase{"stall_agents", Silence::HeadersThenStall, Cmd::Agents,
                    "failed to list agents: HTTP 408: request timed out: ", 7},
        // The token check looks at the status of "/me" only.
        SilenceCase{"stall_validate", Silence::HeadersThenStall, Cmd::Validate, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The documented time-outs of the binary are 30 s and more: an interrupt ends the wait instead.
class InterruptedWait : public telvor::testing::CliTest,
                        public ::testing::WithParamInterface<std::tuple<Silence, Cmd>> {};

// Starts the real binary, waits until it is held up by the server, interrupts it and checks the
// exit status, the speed and what is left behind.
TEST_P(InterruptedWait, EndsPromptly) {
  const auto [silence, cmd] = GetParam();
  // A single POST route is enough because ask and search both send POST. Ask is given a session
  // line so that, in the stall case, it has a session to stop when interrupted.
  Route r = route("POST", "/*", 200, cmd == Cmd::Ask ? sessionLine("s-1") : "");
  if (silence == Silence::NeverAnswers) {
    r.delayBeforeHeadersMs = -1;
  } else {
    r.end = Route::End::Stall;
  }
  // The stop request that follows an interrupted answer is answered; everything else is silent.
  server.setRoutes(
      {telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}"), r});
  auto o = options(argsFor(cmd));
  telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
  child.closeStdin();
  // Up to 500 times 20 ms, or 10 s, for the first request to arrive. A signal sent earlier would
  // test the program's start and not its wait.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(server.requests().empty());
  // The server may note the request before the command has settled into waiting for the answer;
  // this pause lets it get there.
  std::this_thread::sleep_for(300ms);
  const auto signalled = Clock::now();
  child.signal(SIGINT);
  // Twice the 5 s allowed below, so a late exit is still collected and reported with its status.
  const int code = child.wait(10s);
  EXPECT_LT(Clock::now() - signalled, 5s);
  std::string err;
  char buf[4096];
  // The process has ended, so its end of the pipe is closed and the loop stops at read's 0 once
  // the remaining text is taken.
  for (ssize_t n; (n = ::read(child.stderrFd(), buf, sizeof buf)) > 0;) err.append(buf, n);
  if (cmd == Cmd::Ask) {
    // An interrupted ask counts as a normal end: status 0, with only the closing newline on
    // standard output. An interrupted search is a failure.
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(child.readAll(), "\n");
  } else {
    EXPECT_EQ(code, 5) << err;
    EXPECT_TRUE(err.starts_with("Error: search failed: ")) << err;
  }
  // Being interrupted is no excuse for leaving files in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Two silences times two commands give four tests. No name function is passed, so they are
// numbered 0 to 3 with the command changing fastest: number 1 is NeverAnswers with Search.
INSTANTIATE_TEST_SUITE_P(Table, InterruptedWait,
                         ::testing::Combine(::testing::Values(Silence::NeverAnswers,
                                                              Silence::HeadersThenStall),
                                            ::testing::Values(Cmd::Ask, Cmd::Search)));

}  // namespace
}  // namespace telvor
