// The serve command: the chat interface for remote users over SSH, one independent chat per
// session, each user with their own personal access token.

#include "cmd/serve.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "api/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "config/config.h"
#include "exitcodes/exitcodes.h"
#include "oneshot/server_errors.h"
#include "sshserver/middleware.h"
#include "sshserver/rate_limiter.h"
#include "sshserver/server.h"
#include "term/program.h"
#include "tui/sshauth.h"

namespace telvor::cmd {

namespace {

using exitcodes::Code;
using namespace std::chrono_literals;

constexpr std::size_t kMaxKeyLength = 512;
constexpr auto kValidationTimeout = 15s;
constexpr auto kShutdownTimeout = 10s;
constexpr auto kCourtesyTimeout = 5s;

struct ServeOptions {
  std::string host = "localhost";
  int port = 2222;
  std::string hostKey;
  std::string idleTimeout = "15m0s";
  std::string maxSessionTimeout = "8h0m0s";
  int64_t rateLimitPerMinute = 20;
  int64_t rateLimitBurst = 40;
  int64_t rateLimitCache = 4096;
  int64_t maxPending = 256;
  int64_t maxPendingPerIP = 16;
  int64_t maxSessions = 1000;
  bool proxyProtocol = false;
  std::vector<std::string> trustedProxies;
  std::vector<std::string> args;
  CLI::Option* hostKeyFlag = nullptr;
};

// Every session holds a handful of descriptors (socket, wake-ups, the program's own), so a
// thousand of them need more than the usual soft limit of 1024: the soft limit goes up to the hard
// one, as far as the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

base::Result<std::chrono::milliseconds> durationFlag(const std::string& flag,
                                                     const std::string& value) {
  auto d = base::parseDuration(value);
  if (!d) {
    return base::fail(base::errorf("invalid argument {} for {} flag: {}", base::quote(value),
                                   base::quote(flag), d.error().message()));
  }
  // A negative duration disables the limit like 0 does; any positive one, however short, keeps it.
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(*d, std::chrono::nanoseconds(0)));
}

// One session's chat while it runs: the model, its program, and what ends it.
struct ChatRun {
  sshserver::Session& session;
  sshserver::Done done;
  std::unique_ptr<term::Model> model;
  std::unique_ptr<term::Program> program;
  base::CancelRegistration stop;
  base::CancelRegistration closing;
};

// The chat on the session's terminal, on a UI loop; the session is over when the program is.
void startChat(sshserver::Session& s, sshserver::Done done, std::unique_ptr<term::Model> model,
               const term::ProgramOptions& options) {
  auto run = std::make_shared<ChatRun>(
      ChatRun{s, std::move(done), std::move(model), nullptr, nullptr, nullptr});
  run->program = std::make_unique<term::Program>(*run->model, s.terminal(), options);
  // The end of the session (the client left, a time-out) ends the program; the service's shutdown
  // lets the chat tell its user and end by itself.
  term::Program& program = *run->program;
  run->stop = s.context().onCancel([&program] { program.kill(); });
  run->closing =
      s.serverClosing().onCancel([&program] { program.Send(tui::ServerShuttingDownMsg{}); });
  auto started = program.start([run](base::Status result) {
    if (!result && !run->session.context().cancelled()) {
      base::log::error("app exit with error", {{"error", result.error().message()}});
    }
    run->closing.reset();
    run->stop.reset();
    // Once the terminal is back to normal, the notice stays on the user's screen. The loop must
    // not wait on one client: a client that reads nothing misses it.
    if (run->session.serverClosing().cancelled()) {
      run->session.tryWriteStderr("The server is shutting down.\r\n");
    }
    auto done = std::move(run->done);
    run->program.reset();
    run->model.reset();
    done();
  });
  if (!started) {
    base::log::error("app exit with error", {{"error", started.error().message()}});
    run->closing.reset();
    run->stop.reset();
    run->done();
  }
}

// The session's chat: straight away with a valid TELVOR_PAT, otherwise behind the sign-in screen.
// Every server exchange of every session runs on the one `transport` of the service, so sessions
// share its connections and its loaded CA store instead of each loading its own.
void openChat(sshserver::Session& s, sshserver::Done done, const config::TelvorCliConfig& serverCfg,
              const std::shared_ptr<api::Transport>& transport, std::string pat,
              std::string initialErr) {
  const auto newClient = [transport](const config::TelvorCliConfig& c) -> tui::ClientPtr {
    return api::NewClient(c, transport);
  };
  const auto validate = [transport](const std::string& url, const std::string& key) {
    return validateAPIKey(url, key, transport);
  };
  // The look follows what this user's terminal and environment say, not the service's.
  const tui::Environment environment = [env = s.environ()](std::string_view name) {
    return sshserver::envValue(env, name);
  };
  std::unique_ptr<term::Model> model;
  term::ProgramOptions options;
  options.mouse = term::MouseMode::CellMotion;
  // Each client's own terminal: how it draws emoji and ambiguous-width characters, its background.
  options.probeTerminal = true;
  if (!pat.empty()) {
    model = tui::newSSHChatModel(serverCfg, pat, newClient, environment);
    options.altScreen = true;
  } else {
    auto serve = std::make_unique<tui::ServeModel>(tui::NewServeModel(
        tui::NewAuthModel(serverCfg.ServerURL, initialErr, validate), serverCfg));
    serve->newClient = newClient;
    serve->environment = environment;
    model = std::move(serve);
  }
  startChat(s, std::move(done), std::move(model), options);
}

// A TELVOR_PAT is checked with the server first, on the shared pool: the check may take its
// whole time-out, and no thread of the session's own waits for it.
void runChat(sshserver::Session& s, sshserver::Done done, const config::TelvorCliConfig& serverCfg,
             const std::shared_ptr<api::Transport>& transport) {
  std::string pat(base::trimSpace(sessionEnv(s, "TELVOR_PAT")));
  if (pat.empty()) return openChat(s, std::move(done), serverCfg, transport, "", "");
  auto check = [&s, done, serverCfg, transport, pat]() mutable {
    std::string initialErr;
    if (auto err = validateAPIKey(serverCfg.ServerURL, pat, transport)) {
      initialErr = "PAT from TELVOR_PAT environment variable is invalid: " + err->message();
      pat.clear();
    }
    if (s.context().cancelled()) return done();
    openChat(s, std::move(done), serverCfg, transport, std::move(pat), std::move(initialErr));
  };
  if (base::WorkPool::shared().submit(check)) return;
  base::log::error("app exit with error", {{"error", "cannot start a thread to check the PAT"}});
  done();
}

// The service's settings from its flags and the operator's configuration, each checked;
// `handler` is left to the caller.
base::Result<sshserver::ServerOptions> serverOptionsFrom(const ServeOptions& opts,
                                                         const config::TelvorCliConfig& cfg) {
  auto idle = durationFlag("--idle-timeout", opts.idleTimeout);
  if (!idle) return base::fail(idle.error());
  auto maxSession = durationFlag("--max-session-timeout", opts.maxSessionTimeout);
  if (!maxSession) return base::fail(maxSession.error());
  if (cfg.ServerURL.empty()) {
    return base::fail(exitcodes::New(Code::NotConfigured,
                                     "server URL is not configured\n"
                                     "  Run: telvor-cli chat to complete first-time setup"));
  }

  std::string hostKeyPath = opts.hostKey;
  if (opts.hostKeyFlag->count() == 0) {
    const char* env = std::getenv("TELVOR_SSH_HOST_KEY");
    if (env != nullptr && *env != '\0') hostKeyPath = env;
  }

  if (opts.rateLimitPerMinute <= 0) {
    return base::fail(exitcodes::New(Code::BadRequest, "--rate-limit-per-minute must be > 0"));
  }
  if (opts.rateLimitBurst <= 0) {
    return base::fail(exitcodes::New(Code::BadRequest, "--rate-limit-burst must be > 0"));
  }
  if (opts.rateLimitCache <= 0) {
    return base::fail(exitcodes::New(Code::BadRequest, "--rate-limit-cache must be > 0"));
  }
  for (const auto& [flag, value] : {std::pair{"--max-pending", opts.maxPending},
                                    std::pair{"--max-pending-per-ip", opts.maxPendingPerIP},
                                    std::pair{"--max-sessions", opts.maxSessions}}) {
    if (value <= 0) {
      return base::fail(exitcodes::New(Code::BadRequest, fmt::format("{} must be > 0", flag)));
    }
  }

  std::vector<sshserver::Cidr> trusted;
  for (const auto& text : opts.trustedProxies) {
    auto cidr = sshserver::Cidr::parse(text);
    if (!cidr) {
      return base::fail(
          exitcodes::New(Code::BadRequest, fmt::format("invalid --trusted-proxy {}: {}",
                                                       base::quote(text), cidr.error().message())));
    }
    trusted.push_back(*cidr);
  }
  if (opts.proxyProtocol && trusted.empty()) {
    return base::fail(
        exitcodes::New(Code::BadRequest, "--proxy-protocol needs at least one --trusted-proxy"));
  }
  if (!opts.proxyProtocol && !trusted.empty()) {
    return base::fail(exitcodes::New(Code::BadRequest, "--trusted-proxy needs --proxy-protocol"));
  }

  const std::string addr = sshserver::joinHostPort(opts.host, opts.port);

  sshserver::ServerOptions serverOptions;
  serverOptions.address = addr;
  serverOptions.hostKeyPath = hostKeyPath;
  serverOptions.idleTimeout = *idle;
  serverOptions.maxTimeout = *maxSession;
  serverOptions.maxPending = static_cast<std::size_t>(opts.maxPending);
  serverOptions.maxPendingPerIP = static_cast<std::size_t>(opts.maxPendingPerIP);
  serverOptions.maxSessions = static_cast<std::size_t>(opts.maxSessions);
  serverOptions.proxyProtocol = opts.proxyProtocol;
  serverOptions.trustedProxies = std::move(trusted);
  return serverOptions;
}

// Serves until SIGINT or SIGTERM (or a failure to serve), then shuts the service down: the
// sessions are told and given their time, and what they left on the shared pool its own.
base::Status serveUntilSignalled(sshserver::Server& server,
                                 std::optional<base::SignalScope>& signals) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Error> serveErr;
  bool serveFailed = false;
  auto notify = signals->context().onCancel([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  std::thread serving;
  try {
    serving = std::thread([&] {
      auto result = server.serve();
      if (!result && !result.error().is<sshserver::ServerClosedError>()) {
        base::log::error("SSH server failed", {{"error", result.error().message()}});
        std::lock_guard lock(m);
        serveErr = result.error();
        serveFailed = true;
        cv.notify_all();
      }
    });
  } catch (const std::system_error& e) {
    // Out of threads at the start (a task limit): the service cannot run, and says so.
    return base::fail(base::errorf("cannot start the SSH server: {}", e.code().message()));
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return serveFailed || signals->context().cancelled(); });
  }
  notify.reset();
  // A second interrupt during the shutdown has its usual effect: an operator can always force
  // the service to stop.
  signals.reset();

  base::log::info("Shutting down SSH server");
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kShutdownTimeout);
  auto shutdown = server.shutdown(ctx);
  cancel();
  serving.join();
  // The sessions' last calls to the knowledge server (a chat's rename, say) finish, within their
  // own time-outs and this bound, before the process goes: one still running at the exit would
  // meet the libraries' state already torn down.
  (void)base::WorkPool::shared().waitIdle(kCourtesyTimeout);

  std::lock_guard lock(m);
  if (shutdown) {
    if (serveErr) return base::fail(*serveErr);
    return {};
  }
  if (serveErr) {
    return base::fail(
        base::wrapError(*serveErr, serveErr->message() + "\n" + shutdown.error().message()));
  }
  return base::fail(shutdown.error());
}

base::Status runServe(const ServeOptions& opts) {
  const config::TelvorCliConfig cfg = config::Load();
  auto serverOptions = serverOptionsFrom(opts, cfg);
  if (!serverOptions) return base::fail(serverOptions.error());
  const std::string addr = serverOptions->address;
  auto limiter = std::make_shared<sshserver::RateLimiter>(
      static_cast<double>(opts.rateLimitPerMinute), opts.rateLimitBurst, opts.rateLimitCache);
  raiseDescriptorLimit();
  // The threads every session needs start with the service: under a task limit, the sessions'
  // loops (started as sessions come, up to one per core each) could take every one left.
  const auto transport = api::Transport::create();
  transport->startWorker();
  (void)base::WorkPool::shared().submit([] {});
  serverOptions->handler =
      sshserver::chain({sshserver::loggingMiddleware(), sshserver::rateLimitMiddleware(limiter),
                        sshserver::requirePtyMiddleware()},
                       [cfg, transport](sshserver::Session& s, sshserver::Done done) {
                         runChat(s, std::move(done), cfg, transport);
                       });
  // Taken before the host key is written, so an interrupt at any point after start-up ends the
  // service cleanly.
  std::optional<base::SignalScope> signals;
  signals.emplace(base::Context::background(), std::initializer_list<int>{SIGINT, SIGTERM});
  auto server = sshserver::Server::New(std::move(*serverOptions));
  if (!server) return base::fail(base::wrap(server.error(), "could not create SSH server"));

  base::log::info("Starting Telvor SSH server", {{"addr", addr}});
  base::log::info("Connect with", {{"cmd", fmt::format("ssh {} -p {}", opts.host, opts.port)}});

  return serveUntilSignalled(**server, signals);
}

}  // namespace

std::string sessionEnv(const sshserver::Session& session, std::string_view name) {
  return sshserver::envValue(session.environ(), name);
}

std::optional<base::Error> validateAPIKey(const std::string& serverURL, const std::string& key,
                                          std::shared_ptr<api::Transport> transport) {
  const std::string k(base::trimSpace(key));
  if (k.size() > kMaxKeyLength) {
    return base::errorf("PAT is too long (max {} characters)", kMaxKeyLength);
  }
  config::TelvorCliConfig cfg;
  cfg.ServerURL = serverURL;
  cfg.APIKey = k;
  auto client = api::NewClient(cfg, std::move(transport));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kValidationTimeout);
  auto err = client->TestConnection(ctx);
  cancel();
  if (err) return oneshot::apiErrorToExit(*err, "PAT validation failed");
  return std::nullopt;
}

void newServeCmd(CommandTree& tree, const CommandEnv&) {
  auto opts = std::make_shared<ServeOptions>();
  opts->hostKey = (std::filesystem::path(config::ConfigDir()) / "host_ed25519").string();
  CommandSpec spec{
      .name = "serve",
      .shortHelp = "Serve the Telvor TUI over SSH",
      .longHelp =
          "Start an SSH server that presents the interactive Telvor chat TUI to\n"
          "connecting clients. Each SSH session gets its own independent TUI instance.\n"
          "\n"
          "Clients are prompted for their Telvor personal access token (PAT) on connect.\n"
          "The PAT can also be provided via the TELVOR_PAT environment variable to skip the "
          "prompt:\n"
          "\n"
          "  ssh -o SendEnv=TELVOR_PAT host -p port\n"
          "\n"
          "The server URL is taken from the server operator's config. The server\n"
          "auto-generates an Ed25519 host key on first run if the key file does not\n"
          "already exist. The host key path can also be set via the TELVOR_SSH_HOST_KEY\n"
          "environment variable (the --host-key flag takes precedence).",
      .examples =
          "  telvor-cli serve --port 2222\n"
          "  ssh localhost -p 2222\n"
          "  telvor-cli serve --host 0.0.0.0 --port 2222\n"
          "  telvor-cli serve --idle-timeout 30m --max-session-timeout 2h"};
  CLI::App* app =
      tree.add(std::move(spec), [opts](const base::Context&) { return runServe(*opts); });
  app->add_option("--host", opts->host, "Host address to bind to")->capture_default_str();
  wholeNumber(app->add_option("-p,--port", opts->port, "Port to listen on"))->capture_default_str();
  opts->hostKeyFlag = app->add_option("--host-key", opts->hostKey,
                                      "Path to SSH host key (auto-generated if missing)")
                          ->capture_default_str();
  app->add_option("--idle-timeout", opts->idleTimeout,
                  "Disconnect idle clients after this duration (set 0 to disable)")
      ->capture_default_str();
  app->add_option("--max-session-timeout", opts->maxSessionTimeout,
                  "Maximum lifetime of a client session (set 0 to disable)")
      ->capture_default_str();
  wholeNumber(app->add_option("--rate-limit-per-minute", opts->rateLimitPerMinute,
                              "Per-IP connection rate limit (new sessions per minute)"))
      ->capture_default_str();
  wholeNumber(app->add_option("--rate-limit-burst", opts->rateLimitBurst,
                              "Per-IP burst limit for connection attempts"))
      ->capture_default_str();
  wholeNumber(app->add_option("--rate-limit-cache", opts->rateLimitCache,
                              "Maximum number of IP limiter entries tracked in memory"))
      ->capture_default_str();
  wholeNumber(app->add_option("--max-pending", opts->maxPending,
                              "Maximum connections in key exchange or setup at once"))
      ->capture_default_str();
  wholeNumber(app->add_option("--max-pending-per-ip", opts->maxPendingPerIP,
                              "Maximum connections in key exchange or setup per IP"))
      ->capture_default_str();
  wholeNumber(
      app->add_option("--max-sessions", opts->maxSessions, "Maximum number of concurrent sessions"))
      ->capture_default_str();
  app->add_flag("--proxy-protocol", opts->proxyProtocol,
                "Read a PROXY protocol header (v1 or v2) from trusted proxies before the SSH "
                "handshake");
  app->add_option("--trusted-proxy", opts->trustedProxies,
                  "Address range (CIDR) of a load balancer allowed to send PROXY headers "
                  "(repeatable)")
      ->allow_extra_args(false);
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
