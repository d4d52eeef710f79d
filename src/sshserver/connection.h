#pragma once
// One SSH connection, from the accepted socket to its close, served by one thread in phases,
// each a loop with a deadline of its own:
//
//   handshake  the key exchange                        (handshake time-out)
//   setup      authentication, channel, pty/env, shell  (setup time-out)
//   serve      the handler runs on a thread of its own  (idle and maximum time-outs)
//   drain      the handler's last output goes out       (a few seconds)
//   close      exit status, EOF and close; the client's close awaited (a few seconds)
//
// The libssh session and channel are used by the connection's thread only; the handler sees the
// connection as a `Session`, safe to use from any thread. Every libssh callback and the handler's
// thread catch what is thrown inside them: a failure drops this one connection, never the process.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sshserver/fd.h"
#include "sshserver/output_queue.h"
#include "sshserver/server.h"
#include "sshserver/session.h"

namespace telvor::sshserver {

class Conn;

// What the server learns from and decides for its connections.
struct ConnHooks {
  // The client asked for a shell or a command. True when the session may start; otherwise the
  // connection has been given its refusal (output and exit status) and goes on to close.
  std::function<bool(Conn&)> sessionStarting;
};

class Conn final : public Session, public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  // `session` is an accepted libssh session (it owns the socket); `wake` an event descriptor.
  Conn(std::shared_ptr<const ServerOptions> options, ConnHooks hooks, ssh_session session, Fd wake,
       std::string remoteAddr, std::string remoteIP, Clock::time_point acceptedAt);
  ~Conn() override;

  // Session ---------------------------------------------------------------------------------
  std::string User() const override;
  std::string RemoteAddr() const override { return remoteAddr_; }
  std::string RemoteIP() const override { return remoteIP_; }
  bool PublicKeyOffered() const override;
  std::vector<std::string> Command() const override;
  std::vector<std::string> Environ() const override;
  std::optional<Pty> GetPty() const override;
  std::string ClientVersion() const override;
  bool Write(std::string_view bytes) override;
  bool WriteStderr(std::string_view bytes) override;
  void Exit(int status) override { exitStatus_.store(status); }
  term::StreamTerminal& Terminal() override { return *terminal_; }
  const base::Context& Context() const override { return context_; }
  base::Context ServerClosing() const override { return closing_; }

  // The connection's own thread: every phase, then the cleanup. Never throws.
  void run() noexcept;

  // Any thread: ends the connection soon (shutdown, server destruction). One that has not
  // started a session is dropped at once; a session gets a short grace to restore the terminal.
  void forceClose();
  bool started() const { return started_.load(); }
  // Any thread: tells the session's handler that the server is shutting down.
  void beginClosing() { closingCancel_(); }
  // The session was let in and counts against the session limit until the connection ends.
  bool sessionCounted() const { return sessionCounted_.load(); }

 private:
  bool handshake(Clock::time_point deadline);
  bool setup(Clock::time_point deadline);
  void serve();
  void drain();
  void close();
  void cleanup();

  // One wait on the session's event until `wake`; false once the connection is gone.
  bool pollUntil(Clock::time_point wake);
  bool connected() const;
  // Sends queued output as far as the client's window allows; false when the channel failed.
  bool flushOutput();
  // Starts the handler's thread (or refuses the session); false when it could not start.
  bool startSession();
  void logFirstOutput();

  // libssh callbacks: they run on the connection's thread, inside libssh calls.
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
  static int onWake(socket_t fd, int, void*);
  // Runs a callback's body; what it throws is logged and drops the connection, and libssh gets
  // `fallback`.
  template <typename R, typename Fn>
  static R guard(void* userdata, R fallback, Fn&& body) noexcept;
  void broke(const char* what) noexcept;

  const std::shared_ptr<const ServerOptions> options_;
  const ConnHooks hooks_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  ssh_event event_ = nullptr;
  Fd wake_;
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
  std::unique_ptr<term::StreamTerminal> terminal_;
  base::Context context_;
  base::CancelFunc cancel_;
  base::Context closing_;
  base::CancelFunc closingCancel_;
  std::thread handlerThread_;

  // Connection thread only.
  bool remoteClosed_ = false;
  bool authSeen_ = false;  // an authentication request arrived
  bool firstOutputSeen_ = false;
  int pollErrors_ = 0;
  std::optional<Clock::time_point> forcedAt_;
  std::atomic<bool> broken_{false};
  Clock::time_point handshookAt_{};
  Clock::time_point startedAt_{};
  Clock::time_point lastInput_{};
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
};

}  // namespace telvor::sshserver
