// End-to-end: `telvor-cli serve` against the demo stand-in server, with the real OpenSSH client
// running inside tmux as a remote user would: a token sent with SendEnv, the sign-in screen
// (wrong token, five failures, a good token), a command without a terminal, the rate limit, two
// users at once, attachments refused, and the signals that stop the service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "support/process.h"
#include "support/serve_process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plain substring test. An empty needle is found in any text, so such a check would prove nothing.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

using Service = ServeProcess;

// One remote user: the OpenSSH client in a tmux pane.
class RemoteUser {
 public:
  // `client` is the command line of another SSH client, run instead of OpenSSH's.
  RemoteUser(const std::string& home, int port, const std::string& pat, int width = 100,
             int height = 30, const std::string& client = "") {
    static int counter = 0;
    socket_ = "telvor-serve-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + home;
    if (!pat.empty()) env += " TELVOR_PAT=" + shellQuote(pat);
    const std::string ssh = "ssh -tt -F /dev/null -p " + std::to_string(port) +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR -o SendEnv=TELVOR_PAT 127.0.0.1";
    const std::string script =
        env + " " + (client.empty() ? ssh : client) + "; echo exit=$?; sleep 60";
    tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s u " +
         shellQuote("sh -c " + shellQuote(script)));
  }
  ~RemoteUser() { tmux("kill-server"); }

  // With 2>&1 the complaints of tmux land in the returned text, so a failed capture shows up in
  // the message of waitFor. The empty config file keeps personal tmux settings out.
  std::string tmux(const std::string& args) {
    return shellOutput("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  // Captures the visible part of the pane only: text that has scrolled off the top is no longer
  // found.
  std::string screen() { return tmux("capture-pane -p -t u"); }
  void keys(const std::string& k) { tmux("send-keys -t u " + k); }
  void type(const std::string& text) {
    // With -l tmux sends the text letter by letter; without it, a word such as Enter would be
    // taken for the key of that name. Empty text sends nothing but the Enter key, which is how an
    // empty token is entered.
    if (!text.empty()) tmux("send-keys -t u -l " + shellQuote(text));
    keys("Enter");
  }
  // Waits like waitFor but records no failure, so that quitChat can try again when the text stays
  // away.
  bool appears(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (contains(screen(), text)) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }
  // The chat is on screen and takes keys: it drops key presses during its first 100 ms, so
  // that the terminal's answers to start-up queries are not read as typing.
  bool waitForChat() {
    if (!waitFor("Fernhollow Assistant")) return false;
    // The pause is counted from the moment the title is seen, which leaves a wide margin over the
    // 100 ms of dropped keys.
    std::this_thread::sleep_for(500ms);
    return true;
  }
  // On a time-out the failure message carries the screen as it is then, which is usually enough to
  // see where the session got stuck.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    if (appears(text, limit)) return true;
    ADD_FAILURE() << "not on screen: " << text << "\n" << screen();
    return false;
  }
  // Leaves the chat with Ctrl+D twice; the client reports a normal end.
  void quitChat() {
    keys("C-d");
    // The first key press may be lost, so it is sent once more if the prompt has not come up
    // within 3 seconds. The last Ctrl+D goes out only after the wait for the prompt, because it
    // counts as the confirmation.
    if (!appears("Press Ctrl+D again to quit.", 3s)) keys("C-d");
    waitFor("Press Ctrl+D again to quit.");
    keys("C-d");
  }

 private:
  std::string socket_;
};

class ServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // command -v prints the path of a program or nothing at all, so empty output means that it is
    // not installed. A failed ASSERT here keeps the test body from running.
    ASSERT_NE(shellOutput("command -v tmux"), "") << "tmux is required (scripts/deps installs it)";
    ASSERT_NE(shellOutput("command -v ssh"), "") << "ssh is required (scripts/deps installs it)";
    // Port 0 lets the system choose a free port. The server prints the number as its first line,
    // which is read below to build the URL.
    fake = std::make_unique<Child>(
        TELVOR_FAKE_SERVER_BINARY, std::vector<std::string>{"--demo", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"FAKE_SERVER_PACE_MS", "5"}});
    const auto p = fake->readLine();
    ASSERT_TRUE(p);
    url = "http://127.0.0.1:" + *p;
    // The operator's own token is configured too: it must never serve a remote user.
    ::mkdir((home.path() + "/telvor-cli").c_str(), 0700);
    // The value "operator-secret" is a marker: tests search the recorded requests for it to show
    // that no session ran on the operator's token.
    writeFileOrDie(home.path() + "/telvor-cli/config.json",
                   "{\"server_url\": \"" + url + "\", \"api_key\": \"operator-secret\"}");
  }

  std::string requests() { return shellOutput("curl -s " + url + "/__control/requests"); }
  void rejectNextTokens(int times) {
    const std::string routes =
        "[{\"method\":\"GET\",\"path\":\"/api/me\",\"status\":401,"
        "\"body\":\"token rejected\",\"times\":" +
        std::to_string(times) + "}]";
    shellOutput("curl -s -X POST --data " + shellQuote(routes) + " " + url + "/__control/routes");
  }
  // Expects a prompt, orderly end with status 0. Users must have left before this is called: an
  // open session holds the shutdown and turns the status into 1. The log can still be read after
  // the exit, since what was written stays in the pipe.
  void stop(Service& service) {
    service.child().signal(SIGINT);
    EXPECT_EQ(service.child().wait(20s), 0);
    EXPECT_TRUE(contains(service.log(), "Shutting down SSH server"));
  }

  TempDir home;
  std::unique_ptr<Child> fake;
  // Has no slash at the end; paths are appended to it directly.
  std::string url;
};

TEST_F(ServeE2E, TokenFromTheEnvironmentOpensTheChat) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server addr=127.0.0.1:" +
                              std::to_string(service.port())));
  ASSERT_TRUE(service.waitLog("Connect with cmd=\"ssh 127.0.0.1 -p " +
                              std::to_string(service.port()) + "\""));
  // The host key was generated owner-only in a directory made for it.
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/keys/host_ed25519").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // The block ends the user's tmux server before the log is examined. The blanks and the tab
    // around the token are deliberate: they have to be gone by the time it reaches the server.
    RemoteUser user(home.path(), service.port(), "  pat-env-token \t");
    ASSERT_TRUE(user.waitForChat());
    EXPECT_FALSE(contains(user.screen(), "Personal Access Token"));
    user.type("How do I rotate a personal access token?");
    ASSERT_TRUE(user.waitFor("Found 2 documents"));
    ASSERT_TRUE(user.waitFor("Ctrl+D to quit"));
    // Attaching would upload the operator's files: refused.
    user.type("/attach " + home.path() + "/telvor-cli/config.json");
    ASSERT_TRUE(user.waitFor("Upload failed: attachments are not available over SSH"));
    user.quitChat();
    ASSERT_TRUE(user.waitFor("exit=0"));
    // The client prints this phrase when the connection is dropped on it, as opposed to a session
    // that is closed in order.
    EXPECT_FALSE(contains(user.screen(), "closed by remote host"));
  }
  ASSERT_TRUE(service.waitLog(" disconnect "));
  const std::string log = service.log();
  EXPECT_TRUE(contains(log, " connect 127.0.0.1:")) << log;
  // The brackets hold the command and are empty here; a client that runs ls is logged with [ls].
  // 100 and 30 are the default width and height of RemoteUser.
  EXPECT_TRUE(contains(log, "false [] xterm-256color 100 30 SSH-2.0-OpenSSH")) << log;
  // The token went to the server trimmed, and never into the log.
  const std::string seen = requests();
  // The closing quote is part of the check: had the trailing blank or tab been kept, the quote
  // would not follow the token directly.
  EXPECT_TRUE(contains(seen, "Bearer pat-env-token\"")) << seen;
  EXPECT_FALSE(contains(seen, "operator-secret"));
  EXPECT_FALSE(contains(log, "pat-env-token"));
  // The upload path was never requested, so the attachment was turned down before any of the file
  // left the service.
  EXPECT_FALSE(contains(seen, "/api/chat/file"));
  stop(service);
}

TEST_F(ServeE2E, SignInScreenRejectsThenAcceptsWithTheWindowSizeKept) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  rejectNextTokens(2);
  // A TELVOR_PAT the server rejects leads to the sign-in screen with the reason.
  RemoteUser user(home.path(), service.port(), "stale-token", 120, 40);
  ASSERT_TRUE(
      user.waitFor("PAT from TELVOR_PAT environment variable is invalid: PAT validation "
                   "failed: invalid personal access token."));
  ASSERT_TRUE(user.waitFor("Personal Access Token:"));
  EXPECT_TRUE(contains(user.screen(), url + "/app/settings/accounts-access"));

  user.type("wrong-token");
  // At the start of its line: the first error holds the same words after its own reason.
  ASSERT_TRUE(user.waitFor("\n  PAT validation failed: invalid personal access token."));
  EXPECT_FALSE(contains(user.screen(), "PAT from TELVOR_PAT"));
  EXPECT_FALSE(contains(user.screen(), "wrong-token"));

  user.tmux("send-keys -t u -l good-token");
  ASSERT_TRUE(user.waitFor("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  EXPECT_FALSE(contains(user.screen(), "good-token"));
  user.keys("Enter");
  // The chat lays itself out at once at the size the sign-in screen saw: no resize needed.
  ASSERT_TRUE(user.waitFor("Fernhollow Assistant"));
  ASSERT_TRUE(user.waitFor("Ctrl+D to quit"));
  const std::string screen = user.screen();
  std::size_t lines = 0;
  for (char c : screen) lines += c == '\n';
  EXPECT_GE(lines, 39u) << screen;
  EXPECT_FALSE(contains(screen, "Personal Access Token"));

  const std::string seen = requests();
  EXPECT_TRUE(contains(seen, "Bearer good-token")) << seen;
  EXPECT_FALSE(contains(seen, "operator-secret"));
  const std::string log = service.log();
  for (const char* secret : {"stale-token", "wrong-token", "good-token"}) {
    EXPECT_FALSE(contains(log, secret)) << log;
  }
  user.quitChat();
  ASSERT_TRUE(user.waitFor("exit=0"));
  stop(service);
}

TEST_F(ServeE2E, FiveFailedAttemptsDisconnect) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  RemoteUser user(home.path(), service.port(), "");
  ASSERT_TRUE(user.waitFor("Personal Access Token:"));
  EXPECT_FALSE(contains(user.screen(), "PAT from TELVOR_PAT"));
  // Empty entries count as failed attempts too. After four of them the session must still be open,
  // which the check for "exit=" below shows; the fifth ends it, and the client still reports
  // status 0.
  for (int i = 0; i < 4; ++i) {
    user.type("");
    ASSERT_TRUE(user.waitFor("No key entered."));
  }
  EXPECT_FALSE(contains(user.screen(), "exit="));
  user.type("");
  ASSERT_TRUE(user.waitFor("Too many failed attempts. Disconnecting."));
  ASSERT_TRUE(user.waitFor("exit=0"));
  EXPECT_FALSE(contains(user.screen(), "closed by remote host"));
  stop(service);
}

TEST_F(ServeE2E, TwoUsersAtOnceAreIndependent) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  // The two users come in by different ways, one with a token from the environment and one by
  // typing it, and their sessions overlap from here on.
  RemoteUser first(home.path(), service.port(), "first-token");
  RemoteUser second(home.path(), service.port(), "");
  ASSERT_TRUE(first.waitForChat());
  ASSERT_TRUE(second.waitFor("Personal Access Token:"));
  second.type("second-token");
  ASSERT_TRUE(second.waitForChat());

  first.type("What is the vacation policy?");
  ASSERT_TRUE(first.waitFor("Found "));  // the answer's search reached this chat only
  EXPECT_FALSE(contains(second.screen(), "vacation policy"));
  first.quitChat();
  ASSERT_TRUE(first.waitFor("exit=0"));

  // The second chat goes on after the first has left.
  second.type("How do I rotate a personal access token?");
  ASSERT_TRUE(second.waitFor("Found 2 documents"));
  EXPECT_FALSE(contains(second.screen(), "vacation policy"));
  // Both tokens must have reached the server, which shows that each session used the one its own
  // user gave.
  const std::string seen = requests();
  EXPECT_TRUE(contains(seen, "Bearer first-token"));
  EXPECT_TRUE(contains(seen, "Bearer second-token"));
  second.quitChat();
  ASSERT_TRUE(second.waitFor("exit=0"));
  stop(service);
}

// Each session's palette follows its own environment (here TELVOR_THEME sent with SetEnv), never
// the service's.
TEST_F(ServeE2E, EachSessionTakesItsPaletteFromItsOwnEnvironment) {
  Service service(
      home.path(), freePort(),
      {.env = {{"TELVOR_THEME", "light"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", std::nullopt}}});
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  const auto ssh = [&](const std::string& theme) {
    return "ssh -tt -F /dev/null -p " + std::to_string(service.port()) +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
           " -o SendEnv=TELVOR_PAT -o SetEnv=TELVOR_THEME=" +
           theme + " 127.0.0.1";
  };
  RemoteUser light(home.path(), service.port(), "light-token", 100, 30, ssh("light"));
  RemoteUser dark(home.path(), service.port(), "dark-token", 100, 30, ssh("dark"));
  RemoteUser unset(home.path(), service.port(), "plain-token");
  // The status bar's dim text in each palette.
  const std::string lightDim = "38;2;122;122;154", darkDim = "38;2;85;85;119";
  for (auto* user : {&light, &dark, &unset}) {
    user->tmux("set-option -g terminal-overrides ',*:Tc'");  // keep the colours as sent
    ASSERT_TRUE(user->waitForChat());
    ASSERT_TRUE(user->waitFor("Ctrl+D to quit"));
  }
  const std::string lightScreen = light.tmux("capture-pane -p -e -t u");
  EXPECT_TRUE(contains(lightScreen, lightDim)) << lightScreen;
  EXPECT_FALSE(contains(lightScreen, darkDim)) << lightScreen;
  for (auto* user : {&dark, &unset}) {
    const std::string screen = user->tmux("capture-pane -p -e -t u");
    EXPECT_TRUE(contains(screen, darkDim)) << screen;
    EXPECT_FALSE(contains(screen, lightDim)) << screen;
  }
  for (auto* user : {&light, &dark, &unset}) {
    user->quitChat();
    ASSERT_TRUE(user->waitFor("exit=0"));
  }
  stop(service);
}

TEST_F(ServeE2E, NoTerminalAndTheRateLimit) {
  Service service(home.path(), freePort(),
                  {.flags = {"--rate-limit-burst", "3", "--rate-limit-per-minute", "1"}});
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  auto runSsh = [&] {
    Child ssh("/usr/bin/ssh",
              {"-T", "-F", "/dev/null", "-p", std::to_string(service.port()), "-o",
               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
               "LogLevel=ERROR", "127.0.0.1", "ls"},
              {{"HOME", home.path()}});
    ssh.closeStdin();
    std::string out = ssh.readAll(20s);
    const int status = ssh.wait(20s);
    const std::string err = ssh.readStderr();
    return std::make_tuple(status, out, err);
  };
  for (int i = 0; i < 3; ++i) {
    auto [status, out, err] = runSsh();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Requires an active PTY\n");
  }
  auto [status, out, err] = runSsh();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "rate limit exceeded, please try again later\n");
  ASSERT_TRUE(service.waitLog("[ls]"));
  stop(service);
}

// Auditors count the NIST curves weak: a client that offers only those finds no key exchange,
// while Curve25519 and the large finite-field groups are served.
TEST_F(ServeE2E, KeyExchangeLeavesOutTheNISTCurves) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  const struct {
    const char* kex;
    bool agreed;
  } cases[] = {{"ecdh-sha2-nistp256", false},           {"ecdh-sha2-nistp384", false},
               {"ecdh-sha2-nistp521", false},           {"curve25519-sha256", true},
               {"diffie-hellman-group16-sha512", true}, {"diffie-hellman-group14-sha256", true}};
  for (const auto& c : cases) {
    Child ssh("/usr/bin/ssh",
              {"-T", "-F", "/dev/null", "-p", std::to_string(service.port()), "-o",
               std::string("KexAlgorithms=") + c.kex, "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "127.0.0.1", "ls"},
              {{"HOME", home.path()}});
    ssh.closeStdin();
    const std::string out = ssh.readAll(20s);
    const int status = ssh.wait(20s);
    const std::string err = ssh.readStderr();
    // Agreed: the session is set up and refused for want of a terminal, as any command is.
    EXPECT_EQ(out, c.agreed ? "Requires an active PTY\n" : "") << c.kex;
    EXPECT_EQ(contains(err, "no matching key exchange method"), !c.agreed) << c.kex << ": " << err;
    EXPECT_NE(status, 0) << c.kex;
  }
  stop(service);
}

TEST_F(ServeE2E, IPv6ListenAddressAndShutdownOnSigterm) {
  Service service(home.path(), freePort(), {.host = "::1"});
  const std::string port = std::to_string(service.port());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server addr=[::1]:" + port));
  ASSERT_TRUE(service.waitLog("Connect with cmd=\"ssh ::1 -p " + port + "\""));
  Child ssh("/usr/bin/ssh",
            {"-T", "-F", "/dev/null", "-p", port, "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "::1"},
            {{"HOME", home.path()}});
  ssh.closeStdin();
  EXPECT_EQ(ssh.readAll(20s), "Requires an active PTY\n");
  EXPECT_EQ(ssh.wait(20s), 1);
  service.child().signal(SIGTERM);
  EXPECT_EQ(service.child().wait(20s), 0);
  EXPECT_TRUE(contains(service.log(), "Shutting down SSH server"));
}

TEST_F(ServeE2E, NoHostListensOnEveryInterfaceOfBothFamilies) {
  Service service(home.path(), freePort(), {.host = ""});
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  for (const char* address : {"127.0.0.1", "::1"}) {
    Child ssh("/usr/bin/ssh",
              {"-T", "-F", "/dev/null", "-p", std::to_string(service.port()), "-o",
               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
               "LogLevel=ERROR", address},
              {{"HOME", home.path()}});
    ssh.closeStdin();
    EXPECT_EQ(ssh.readAll(20s), "Requires an active PTY\n") << address;
    EXPECT_EQ(ssh.wait(20s), 1) << address;
  }
  // An IPv4 client is logged by its IPv4 address, not in its IPv4-mapped IPv6 form.
  ASSERT_TRUE(service.waitLog(" connect [::1]:"));
  EXPECT_TRUE(contains(service.log(), " connect 127.0.0.1:")) << service.log();
  EXPECT_FALSE(contains(service.log(), "::ffff:")) << service.log();
  stop(service);
}

TEST_F(ServeE2E, AnIdleTimeOutUnderAMillisecondStillEndsIdleSessions) {
  Service service(home.path(), freePort(), {.flags = {"--idle-timeout", "500us"}});
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  RemoteUser user(home.path(), service.port(), "");
  EXPECT_TRUE(user.waitFor("exit=", 10s));
  stop(service);
}

// SIGTERM with users in every state: the listener goes first, the sign-in screen closes at once,
// and every chat (idle, or streaming a reply, which is stopped on the server) tells its user and
// ends with the terminal restored and exit status 0; then the service exits 0.
TEST_F(ServeE2E, ShutdownEndsEveryChatWithANoticeAndExitsCleanly) {
  // A server that streams slowly, so that the reply is still coming when the signal arrives.
  Child slow(TELVOR_FAKE_SERVER_BINARY, {"--demo", "--port", "0"},
             {{"FAKE_SERVER_PACE_MS", "250"}});
  const auto slowPort = slow.readLine();
  ASSERT_TRUE(slowPort);
  const std::string slowURL = "http://127.0.0.1:" + *slowPort;
  writeFileOrDie(home.path() + "/telvor-cli/config.json", "{\"server_url\": \"" + slowURL + "\"}");

  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  RemoteUser idle(home.path(), service.port(), "idle-token");
  RemoteUser streaming(home.path(), service.port(), "streaming-token");
  RemoteUser signingIn(home.path(), service.port(), "");
  ASSERT_TRUE(idle.waitForChat());
  ASSERT_TRUE(streaming.waitForChat());
  ASSERT_TRUE(signingIn.waitFor("Personal Access Token:"));
  streaming.type("How do I rotate a personal access token?");
  ASSERT_TRUE(streaming.waitFor("Found 2 documents"));

  const auto begin = Clock::now();
  service.child().signal(SIGTERM);
  ASSERT_TRUE(service.waitLog("Shutting down SSH server"));
  // New connections are refused from the start of the shutdown, not left hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(service.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);

  EXPECT_EQ(service.child().wait(10s), 0) << service.log();
  const auto took = Clock::now() - begin;
  std::printf("shutdown with three sessions took %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 4s);  // a liveness bound: the stop request alone is bounded by 2 s
  EXPECT_FALSE(contains(service.log(), "deadline exceeded")) << service.log();

  for (RemoteUser* user : {&idle, &streaming, &signingIn}) {
    EXPECT_TRUE(user->waitFor("exit=0"));
    EXPECT_TRUE(contains(user->screen(), "The server is shutting down."));
    EXPECT_FALSE(contains(user->screen(), "closed by remote host")) << user->screen();
    // Main screen, no mouse reporting, cursor shown.
    EXPECT_EQ(user->tmux("display -p -t u '#{alternate_on} #{mouse_any_flag} #{cursor_flag}'"),
              "0 0 1\n");
  }
  // The streamed reply was stopped on the server.
  const std::string seen = shellOutput("curl -s " + slowURL + "/__control/requests");
  EXPECT_TRUE(contains(seen, "/api/chat/stop-chat-session/")) << seen;
}

TEST_F(ServeE2E, ASecondInterruptEndsAHeldShutdown) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  RemoteUser user(home.path(), service.port(), "held-token");
  ASSERT_TRUE(user.waitForChat());
  // A client that has stopped (suspended) never answers the close: the shutdown waits for it.
  const std::string shell = user.tmux("display -p -t u '#{pane_pid}'");
  const std::string ssh = shellOutput("pgrep -P " + shell.substr(0, shell.find('\n')) + " ssh");
  ASSERT_FALSE(ssh.empty());
  shellOutput("kill -STOP " + ssh);
  service.child().signal(SIGINT);
  ASSERT_TRUE(service.waitLog("Shutting down SSH server"));
  std::this_thread::sleep_for(500ms);
  service.child().signal(SIGINT);
  service.child().wait(5s);
  EXPECT_EQ(service.child().exitSignal(), SIGINT);
  shellOutput("kill -CONT " + ssh);
}

TEST_F(ServeE2E, CommandChecks) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"--rate-limit-per-minute", "0"}, 2, "Error: --rate-limit-per-minute must be > 0"},
      {{"--rate-limit-burst", "-1"}, 2, "Error: --rate-limit-burst must be > 0"},
      {{"--rate-limit-cache", "0", "--rate-limit-burst", "0"},
       2,
       "Error: --rate-limit-burst must be > 0"},
      {{"--rate-limit-cache", "0"}, 2, "Error: --rate-limit-cache must be > 0"},
      {{"--max-pending", "0"}, 2, "Error: --max-pending must be > 0"},
      {{"--max-pending-per-ip", "-3"}, 2, "Error: --max-pending-per-ip must be > 0"},
      {{"--max-sessions", "0"}, 2, "Error: --max-sessions must be > 0"},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.args = {"serve", "--port", std::to_string(freePort())};
    opts.args.insert(opts.args.end(), c.args.begin(), c.args.end());
    opts.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}};
    auto r = runCli(opts);
    EXPECT_EQ(r.exitCode, c.code) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "Starting Telvor SSH server"));
  }

  // Without a server address the service cannot start; it needs no token of the operator.
  TempDir empty;
  RunOptions opts;
  opts.args = {"serve"};
  opts.env = {{"HOME", empty.path()}, {"XDG_CONFIG_HOME", empty.path()}};
  auto r = runCli(opts);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(contains(r.err,
                       "Error: server URL is not configured\n  Run: telvor-cli chat to "
                       "complete first-time setup"))
      << r.err;

  // A host key that cannot be written.
  opts.env = {{"HOME", home.path()},
              {"XDG_CONFIG_HOME", home.path()},
              {"TELVOR_SSH_HOST_KEY", home.path() + "/telvor-cli/config.json/key"}};
  opts.args = {"serve", "--port", std::to_string(freePort())};
  r = runCli(opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "Error: could not create SSH server: ")) << r.err;

  // A host key file that holds no key: the message says why.
  writeFileOrDie(home.path() + "/not-a-key", "garbage\n");
  opts.args = {"serve", "--port", std::to_string(freePort()), "--host-key",
               home.path() + "/not-a-key"};
  r = runCli(opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "Error: could not create SSH server: could not load host key " +
                                  home.path() + "/not-a-key: "))
      << r.err;
  EXPECT_FALSE(contains(r.err, "not-a-key: \n")) << r.err;
}

TEST_F(ServeE2E, HostKeyFromTheEnvironmentUnlessTheFlagIsGiven) {
  const std::string envKey = home.path() + "/env-keys/host";
  // Without --host-key the variable names the key file.
  const int port = freePort();
  // Started directly because Service passes --host-key on each start, which would hide the
  // variable.
  Child viaEnv(
      TELVOR_CLI_BINARY, {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
      {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"TELVOR_SSH_HOST_KEY", envKey}});
  // Looks for the key file up to 400 times, 25 ms apart, so for about 10 seconds; the check below
  // then decides.
  for (int i = 0; i < 400 && ::access(envKey.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(::access(envKey.c_str(), F_OK), 0);
  viaEnv.signal(SIGINT);
  EXPECT_EQ(viaEnv.wait(20s), 0);

  // Given on the command line, even at its default value, the flag wins.
  const std::string flagKey = home.path() + "/telvor-cli/host_ed25519";
  Child viaFlag(
      TELVOR_CLI_BINARY,
      {"serve", "--host", "127.0.0.1", "--port", std::to_string(freePort()), "--host-key", flagKey},
      {{"HOME", home.path()},
       {"XDG_CONFIG_HOME", home.path()},
       {"TELVOR_SSH_HOST_KEY", home.path() + "/other/host"}});
  for (int i = 0; i < 400 && ::access(flagKey.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(::access(flagKey.c_str(), F_OK), 0);
  // Looked at only after the flag's key exists, when the choice has been made: the path from the
  // variable must have been left alone.
  EXPECT_NE(::access((home.path() + "/other/host").c_str(), F_OK), 0);
  viaFlag.signal(SIGINT);
  EXPECT_EQ(viaFlag.wait(20s), 0);
}

// Other SSH clients: Dropbear's sends its authentication and channel requests together with the
// key exchange; PuTTY's and paramiko's take the ordinary path. Each gets what OpenSSH gets.
TEST_F(ServeE2E, DropbearWithoutATerminalIsToldItNeedsOne) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  const auto begin = Clock::now();
  Child dbclient("/usr/bin/dbclient",
                 {"-y", "-y", "-p", std::to_string(service.port()), "127.0.0.1", "ls"},
                 {{"HOME", home.path()}});
  dbclient.closeStdin();
  EXPECT_EQ(dbclient.readAll(20s), "Requires an active PTY\n");
  EXPECT_EQ(dbclient.wait(20s), 1);
  EXPECT_LT(Clock::now() - begin, 5s);  // not the 20 s handshake deadline
  stop(service);
}

TEST_F(ServeE2E, DropbearPuttyAndParamikoSignInAndChat) {
  Service service(home.path(), freePort());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server"));
  const std::string port = std::to_string(service.port());
  {
    SCOPED_TRACE("dbclient");
    RemoteUser user(home.path(), service.port(), "", 100, 30,
                    "dbclient -y -y -t -p " + port + " 127.0.0.1");
    ASSERT_TRUE(user.waitFor("Personal Access Token:"));
    user.type("dropbear-token");
    ASSERT_TRUE(user.waitForChat());
    user.type("How do I rotate a personal access token?");
    ASSERT_TRUE(user.waitFor("Found 2 documents"));
    user.quitChat();
    ASSERT_TRUE(user.waitFor("exit=0"));
  }
  {
    SCOPED_TRACE("plink");
    // PuTTY checks the host key against the one given here.
    const std::string fingerprint =
        shellOutput("ssh-keygen -l -E sha256 -f " + shellQuote(home.path() + "/keys/host_ed25519") +
                    " | cut -d' ' -f2 | tr -d '\\n'");
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
    RemoteUser user(home.path(), service.port(), "", 100, 30,
                    "plink -ssh -batch -t -P " + port + " -l putty-user -hostkey " + fingerprint +
                        " 127.0.0.1");
    ASSERT_TRUE(user.waitFor("Personal Access Token:"));
    user.type("putty-token");
    ASSERT_TRUE(user.waitForChat());
    user.type("How do I rotate a personal access token?");
    ASSERT_TRUE(user.waitFor("Found 2 documents"));
    user.quitChat();
    ASSERT_TRUE(user.waitFor("exit=0"));
  }
  {
    SCOPED_TRACE("paramiko");
    Child py("/usr/bin/python3",
             {std::string(TELVOR_SOURCE_DIR) + "/tests/e2e/peers/paramiko_chat.py", port,
              "paramiko-token"},
             {{"HOME", home.path()}});
    py.closeStdin();
    EXPECT_EQ(py.readAll(60s), "exit=0\n");
    EXPECT_EQ(py.wait(20s), 0);
  }
  const std::string seen = requests();
  for (const char* token : {"dropbear-token", "putty-token", "paramiko-token"}) {
    EXPECT_TRUE(contains(seen, std::string("Bearer ") + token)) << token;
  }
  stop(service);
}

// Two instances sharing one host key behind HAProxy (TCP mode, PROXY protocol v2): each logs and
// rate-limits the client's own address, not the proxy's; a connection that bypasses the proxy, or
// comes from it without a header, is closed.
TEST_F(ServeE2E, BehindHAProxyTheClientsAddressIsLoggedAndLimited) {
  ASSERT_NE(shellOutput("command -v haproxy"), "") << "haproxy is required (scripts/deps)";
  const std::vector<std::string> flags = {"--proxy-protocol",
                                          "--trusted-proxy",
                                          "127.0.0.1/32",
                                          "--rate-limit-burst",
                                          "1",
                                          "--rate-limit-per-minute",
                                          "1"};
  Service a(home.path(), freePort(), {.flags = flags});
  ASSERT_TRUE(a.waitLog("Starting Telvor SSH server"));
  Service b(home.path(), freePort(), {.flags = flags});  // the same --host-key file
  ASSERT_TRUE(b.waitLog("Starting Telvor SSH server"));
  const int front = freePort();
  const std::string config = home.path() + "/haproxy.cfg";
  writeFileOrDie(config,
                 // One thread: connections are given to the instances in the order they came,
                 // the readiness probe below included, so the alternation the test counts on holds.
                 "global\n  nbthread 1\n"
                 "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                 "  timeout server 60s\n"
                 "frontend ssh\n  bind 127.0.0.1:" +
                     std::to_string(front) +
                     "\n"
                     "  default_backend telvor\n"
                     "backend telvor\n  balance roundrobin\n"
                     "  server a 127.0.0.1:" +
                     std::to_string(a.port()) +
                     " send-proxy-v2\n"
                     "  server b 127.0.0.1:" +
                     std::to_string(b.port()) + " send-proxy-v2\n");
  Child haproxy("/usr/sbin/haproxy", {"-db", "-f", config});
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(front));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(25ms);
  }
  // The probe took its turn of the round robin; it is over before the first client comes.
  std::this_thread::sleep_for(200ms);
  // A command without a terminal, from the given source address, through `port`.
  auto run = [&](const std::string& from, int port) {
    Child ssh("/usr/bin/ssh",
              {"-T", "-F", "/dev/null", "-p", std::to_string(port), "-o", "BindAddress=" + from,
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
               "LogLevel=ERROR", "-o", "ConnectTimeout=10", "127.0.0.1", "ls"},
              {{"HOME", home.path()}});
    ssh.closeStdin();
    std::string out = ssh.readAll(20s);
    const int status = ssh.wait(20s);
    const std::string err = ssh.readStderr();
    return std::make_tuple(status, out, err);
  };
  // One each for the two instances from 127.0.0.5, then it is over its limit on whichever
  // instance it reaches; 127.0.0.6 still gets in, though the proxy's own address is the same.
  for (int i = 0; i < 2; ++i) {
    auto [status, out, err] = run("127.0.0.5", front);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(out, "Requires an active PTY\n");
  }
  {
    auto [status, out, err] = run("127.0.0.5", front);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "rate limit exceeded, please try again later\n");
  }
  {
    auto [status, out, err] = run("127.0.0.6", front);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(out, "Requires an active PTY\n");
  }
  ASSERT_TRUE(a.waitLog(" connect 127.0.0.5:"));
  ASSERT_TRUE(b.waitLog(" connect 127.0.0.5:"));
  EXPECT_TRUE(contains(a.log() + b.log(), " connect 127.0.0.6:"));
  EXPECT_FALSE(contains(a.log() + b.log(), " connect 127.0.0.1:"));

  // Around the proxy: not trusted. From the proxy's address but without a header: malformed.
  EXPECT_EQ(std::get<0>(run("127.0.0.5", a.port())), 255);
  ASSERT_TRUE(a.waitLog("connection refused addr=127.0.0.5 error=\"not a trusted proxy\""));
  EXPECT_EQ(std::get<0>(run("127.0.0.1", a.port())), 255);
  ASSERT_TRUE(a.waitLog("connection refused addr=127.0.0.1"));
  haproxy.signal(SIGTERM);
  stop(a);
  stop(b);
}

}  // namespace
}  // namespace telvor::testing
