// The server's libssh callbacks running out of memory: libssh is a C library, so an exception
// must not unwind through it. The connection is dropped and logged; the server serves on.
//
// This test binary replaces the global allocation functions with ones that can be told to fail
// every allocation from a given size on. Disarmed, they are plain malloc and free.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "sshserver/server.h"
#include "support/process.h"

namespace {

std::atomic<std::size_t> failFrom{0};

void* allocate(std::size_t size) {
  const std::size_t from = failFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;

// Larger than anything the server allocates for a well-behaved client, smaller than what one
// SSH packet can carry.
constexpr std::size_t kFailFrom = 128 * 1024;
const std::string kHuge(150 * 1024, 'h');

class ArmedAllocations {
 public:
  ArmedAllocations() { failFrom.store(kFailFrom); }
  ~ArmedAllocations() { failFrom.store(0); }
};

enum class Huge { User, PtyTerm, EnvValue, ExecCommand, Input };

struct CallbackCase {
  const char* name;
  Huge what;
};

class CallbackFaults : public ::testing::TestWithParam<CallbackCase> {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.hostKeyPath = dir_.file("host_ed25519");
    // Answers "hello" to that command; any other session waits, reading nothing, until it ends.
    options.handler = blocking([](Session& s) {
      if (!s.command().empty() && s.command().front() == "hello") {
        s.Write("hello\n");
        return;
      }
      while (!s.context().cancelled()) std::this_thread::sleep_for(10ms);
    });
    auto made = Server::New(std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    server_ = std::move(*made);
    ASSERT_TRUE(server_->listen());
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 5s);
    (void)server_->shutdown(ctx);
    cancel();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  ssh_session connect(const char* user = "u") {
    ssh_session client = ssh_new();
    const int port = server_->port();
    long timeout = 10;
    ssh_options_set(client, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(client, SSH_OPTIONS_PORT, &port);
    ssh_options_set(client, SSH_OPTIONS_USER, user);
    ssh_options_set(client, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(client, SSH_OPTIONS_TIMEOUT, &timeout);
    EXPECT_EQ(ssh_connect(client), SSH_OK) << ssh_get_error(client);
    return client;
  }

  // Whether the server closes the connection within the limit.
  static bool droppedWithin(ssh_session client, ssh_channel channel, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
      if (ssh_is_connected(client) == 0) return true;
      if (channel != nullptr) {
        if (ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100) == SSH_ERROR) return true;
        if (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0) return true;
      } else {
        ssh_channel probe = ssh_channel_new(client);
        const int rc = ssh_channel_open_session(probe);
        ssh_channel_free(probe);
        if (rc == SSH_ERROR) return true;
      }
    }
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_P(CallbackFaults, DropTheConnectionAndTheServerServesOn) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStderr();
  {
    ArmedAllocations armed;
    ssh_session client = connect(c.what == Huge::User ? kHuge.c_str() : "u");
    const int auth = ssh_userauth_none(client, nullptr);
    ssh_channel channel = nullptr;
    if (c.what == Huge::User) {
      EXPECT_NE(auth, SSH_AUTH_SUCCESS);
    } else {
      ASSERT_EQ(auth, SSH_AUTH_SUCCESS) << ssh_get_error(client);
      channel = ssh_channel_new(client);
      ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK) << ssh_get_error(client);
      switch (c.what) {
        case Huge::PtyTerm:
          (void)ssh_channel_request_pty_size(channel, kHuge.c_str(), 80, 24);
          break;
        case Huge::EnvValue:
          (void)ssh_channel_request_env(channel, "HUGE", kHuge.c_str());
          break;
        case Huge::ExecCommand:
          (void)ssh_channel_request_exec(channel, kHuge.c_str());
          break;
        case Huge::Input:
          ASSERT_EQ(ssh_channel_request_pty_size(channel, "xterm", 80, 24), SSH_OK);
          ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK);
          // The session never reads its input, which piles up until it cannot grow.
          for (std::size_t sent = 0; sent < 4 * kFailFrom && ssh_is_connected(client) != 0;) {
            const int n = ssh_channel_write(channel, kHuge.data(), 16 * 1024);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          break;
        case Huge::User:
          break;
      }
    }
    EXPECT_TRUE(droppedWithin(client, channel, 10s));
    if (channel != nullptr) ssh_channel_free(channel);
    ssh_free(client);
  }
  // The failure is logged with the client's address; the session's end takes a moment.
  std::this_thread::sleep_for(200ms);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Once: the callbacks libssh still had queued for the connection fail alike.
  const std::string line = "connection dropped addr=127.0.0.1:";
  const auto first = logged.find(line);
  EXPECT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("error=\"out of memory\""), std::string::npos) << logged;

  // The next client is served as usual.
  ssh_session client = connect();
  ASSERT_EQ(ssh_userauth_none(client, nullptr), SSH_AUTH_SUCCESS);
  ssh_channel channel = ssh_channel_new(client);
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(channel, "hello"), SSH_OK);
  std::string out;
  char buf[256];
  for (int n; (n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 10000)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "hello\n");
  ssh_channel_free(channel);
  ssh_disconnect(client);
  ssh_free(client);
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackFaults,
                         ::testing::Values(CallbackCase{"auth_user", Huge::User},
                                           CallbackCase{"pty_term", Huge::PtyTerm},
                                           CallbackCase{"env_value", Huge::EnvValue},
                                           CallbackCase{"exec_command", Huge::ExecCommand},
                                           CallbackCase{"input", Huge::Input}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvor::sshserver
