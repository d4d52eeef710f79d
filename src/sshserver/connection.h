#pragma once
// One SSH connection, from the accepted socket to its close: a state machine on one of the
// shared SSH loops (sshserver/poll_loop.h), each state with a deadline of its own:
//
//   handshake  the key exchange                        (handshake time-out)
//   setup      authentication, channel, pty/env, shell  (setup time-out)
//   serve      the handler's session                   (idle and maximum time-outs)
//   drain      the handler's last output goes out       (a few seconds)
//   close      exit status, EOF and close; the client's close awaited (a few seconds)
//
// Nothing waits: the key exchange runs without blocking, output goes out as the client's window
// allows (a zero window waits for the client's window adjustment), and the close awaits the
// client's own. The libssh session and channel are used by the loop's thread only. Its callbacks
// (which may run inside a libssh call made for any connection of the loop) only record what
// happened and ask for a step; `step` does the work, between polls. The handler sees the
// connection as a `Session`, safe to use from any thread. What is thrown inside a callback or a
// step drops this one connection, never the process.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sshserver/fd.h"
#include "sshserver/output_queue.h"
#include "sshserver/poll_loop.h"
#include "sshserver/server.h"
#include "sshserver/session.h"

namespace telvor::sshserver {

class Conn;

// What the server learns from and decides for its connections.
struct ConnHooks {
  // The client asked for a shell or a command. True when the session may start; otherwise the
  // connection has been given its refusal (output and exit status) and goes on to close.
  std::function<bool(Conn&)> sessionStarting;
  // The connection is over and its session freed; on the loop's thread, once.
  std::function<void(const std::shared_ptr<Conn>&)> finished;
};

class Conn final : public Session, public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  // `session` is an accepted libssh session (it owns the socket), served by `loop`.
  Conn(std::shared_ptr<const ServerOptions> options, ConnHooks hooks, ssh_session session,
       PollLoop& loop, std::string remoteAddr, std::string remoteIP, Clock::time_point acceptedAt);
  ~Conn() override;

  // Session ---------------------------------------------------------------------------------
  std::string user() const override;
  std::string remoteAddr() const override { return remoteAddr_; }
  std::string remoteIP() const override { return remoteIP_; }
  bool publicKeyOffered() const override;
  std::vector<std::string> command() const override;
  std::vector<std::string> environ() const override;
  std::optional<Pty> getPty() const override;
  std::string clientVersion() const override;
  bool Write(std::string_view bytes) override;
  bool writeStderr(std::string_view bytes) override;
  bool tryWriteStderr(std::string_view bytes) override;
  void exit(int status) override { exitStatus_.store(status); }
  term::StreamTerminal& terminal() override { return *terminal_; }
  const base::Context& context() const override { return context_; }
  base::Context serverClosing() const override { return closing_; }

  // Any thread: the connection begins on its loop (the key exchange); `finished` tells its end.
  void begin();

  // Any thread: ends the connection soon (shutdown, server destruction). One that has not
  // started a session is dropped at once; a session gets a short grace to restore the terminal.
  void forceClose();
  bool started() const { return started_.load(); }
  // Any thread: tells the session's handler that the server is shutting down.
  void beginClosing() { closingCancel_(); }
  // The session was let in and counts against the session limit until the connection ends.
  bool sessionCounted() const { return sessionCounted_.load(); }

 private:
  enum class State { Handshake, Setup, Serve, Drain, Close, Over };

  // The loop's thread, between polls: does what the state and what happened call for. Never
  // throws; what it catches drops the connection.
  void step() noexcept;
  void advance();
  // Asks for a step soon, from any thread (callbacks included); one is queued at a time.
  void schedule();
  void startHandshake();
  // After every poll of the loop: what libssh learnt without a callback (the key exchange done,
  // the socket gone, the window open) asks for a step.
  void afterPoll();
  void serveStep(Clock::time_point now);
  void drainStep(Clock::time_point now);
  void closeStep(Clock::time_point now);
  // A forced close began now, if it had not yet: its grace shortens the state's deadline.
  void noteForced(Clock::time_point now);
  void enter(State next, Clock::time_point deadline);
  // The next step at `when` at the latest (a deadline); an earlier one already armed stays.
  void wakeAt(Clock::time_point when);
  void cleanup();

  bool connected() const;
  // Sends queued output as far as the client's window allows; false when the channel failed.
  bool flushOutput();
  // Records the session's start (or its refusal) when the client asks for a shell or command.
  void startSession();
  // Runs the handler chain; its `done` may come on any thread, at any time.
  void runHandler();
  void logFirstOutput();

  // libssh callbacks: they run on the loop's thread, inside libssh calls.
  static int onAuthNone(ssh_session, const char* user, void* userdata);
  static int onAuthPubkey(ssh_session, const char* user, ssh_key, char, void* userdata);
  static ssh_channel onChannelOpen(ssh_session session, void* userdata);
  static int onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* userdata);
  static void onEof(ssh_session, ssh_channel, void* userdata);
  static void onClose(ssh_session, ssh_channel, void* userdata);
  static int onPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int,
                          int, void* userdata);
  static int onWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                            void* userdata);
  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata);
  static int onShell(ssh_session, ssh_channel, void* userdata);
  static int onExec(ssh_session, ssh_channel, const char* command, void* userdata);
  static int onSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }
  static int onWindowOpen(ssh_session, ssh_channel, std::uint32_t bytes, void* userdata);
  // Runs a callback's body; what it throws is logged and drops the connection, and libssh gets
  // `fallback`;
  // and asks for a step unless `kStep` is false.
  template <bool KStep = true, typename R, typename Fn>
  static R guard(void* userdata, R fallback, Fn&& body) noexcept;
  void broke(const char* what) noexcept;

  const std::shared_ptr<const ServerOptions> options_;
  const ConnHooks hooks_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  PollLoop& loop_;
  const std::string remoteAddr_;
  const std::string remoteIP_;
  const Clock::time_point acceptedAt_;

  mutable std::mutex infoMutex_;
  std::string user_;
  bool publicKeyOffered_ = false;
  bool authenticated_ = false;
  std::string command_;
  std::vector<std::string> environ_;
  std::optional<Pty> pty_;
  std::string clientVersion_;

  OutputQueue out_;
  std::atomic<int> exitStatus_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> handlerDone_{false};
  std::atomic<bool> sessionCounted_{false};
  std::atomic<bool> force_{false};
  std::atomic<bool> stepQueued_{false};
  std::unique_ptr<term::StreamTerminal> terminal_;
  base::Context context_;
  base::CancelFunc cancel_;
  base::Context closing_;
  base::CancelFunc closingCancel_;

  // The loop's thread only.
  State state_ = State::Handshake;
  Clock::time_point deadline_{};
  bool inEvent_ = false;
  std::uint64_t hook_ = 0;
  std::uint64_t timer_ = 0;
  Clock::time_point timerAt_{};
  bool handlerStarted_ = false;
  bool closeSent_ = false;
  bool windowWait_ = false;  // output waits for the client's window to open
  bool remoteClosed_ = false;
  bool authSeen_ = false;  // an authentication request arrived
  bool firstOutputSeen_ = false;
  std::optional<Clock::time_point> forcedAt_;
  std::atomic<bool> broken_{false};
  Clock::time_point handshookAt_{};
  Clock::time_point startedAt_{};
  Clock::time_point lastInput_{};
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
};

}  // namespace telvor::sshserver
