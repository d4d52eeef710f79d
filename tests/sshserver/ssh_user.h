#pragma once
// A remote user on the libssh client, for tests of `telvor-cli serve`: connects, asks for a
// terminal and a shell, reads what the service draws and types into it.

#include <libssh/libssh.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace telvor::testing {

// One SSH user, on the libssh client.
class User {
 public:
  User() = default;
  User(const User&) = delete;
  User& operator=(const User&) = delete;
  ~User() { drop(); }

  // Connects, authenticates with "none" and asks for a terminal and a shell; `pat` is sent as
  // TELVOR_PAT unless empty.
  bool open(int port, const std::string& pat) {
    session_ = ssh_new();
    if (session_ == nullptr) return false;
    long timeout = 60;
    int no = 0;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, "abuser");
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(session_) != SSH_OK) return false;
    if (ssh_userauth_none(session_, nullptr) != SSH_AUTH_SUCCESS) return false;
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK) return false;
    if (!pat.empty()) ssh_channel_request_env(channel_, "TELVOR_PAT", pat.c_str());
    if (ssh_channel_request_pty_size(channel_, "xterm-256color", 100, 30) != SSH_OK) return false;
    return ssh_channel_request_shell(channel_) == SSH_OK;
  }

  // Reads until `text` shows up after `from`; false at the limit or when the session ends.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (screen_.find(text, std::min(from, screen_.size())) == std::string::npos) {
      if (Clock::now() >= end || channel_ == nullptr) return false;
      const int n = ssh_channel_read_timeout(channel_, buf, sizeof buf, 0, 100);
      if (n < 0 || (n == 0 && ssh_channel_is_eof(channel_))) return false;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool type(const std::string& text) {
    return channel_ != nullptr &&
           ssh_channel_write(channel_, text.data(), static_cast<uint32_t>(text.size())) ==
               static_cast<int>(text.size());
  }
  const std::string& screen() const { return screen_; }

  // Leaves in an orderly way: channel close, then disconnect.
  void leave() {
    if (channel_ != nullptr) {
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
  }
  // Vanishes: the connection is cut under the session, as when a client's network goes away.
  void drop() {
    if (session_ != nullptr) {
      const int fd = ssh_get_fd(session_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (channel_ != nullptr) ssh_channel_free(channel_);
    channel_ = nullptr;
    if (session_ != nullptr) ssh_free(session_);
    session_ = nullptr;
  }

 private:
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  std::string screen_;
};

}  // namespace telvor::testing
