// The libssh callbacks of a connection. They run on the loop's thread inside libssh calls (a
// poll, or a call made for any connection of the loop), so they only record what the client
// asked for and ask for a step.

#include <exception>

#include "base/exception_text.h"
#include "sshserver/connection.h"

namespace telvor::sshserver {

// libssh callbacks -----------------------------------------------------------------------------

// A callback records and asks for a step; the work is the step's, between polls.
template <bool KStep, typename R, typename Fn>
R Conn::guard(void* userdata, R fallback, Fn&& body) noexcept {
  Conn& c = *static_cast<Conn*>(userdata);
  try {
    R r = body(c);
    if constexpr (KStep) c.schedule();
    return r;
  } catch (...) {
    c.broke(base::currentExceptionText());
  }
  try {
    c.schedule();
  } catch (...) {
  }
  return fallback;
}

int Conn::onAuthNone(ssh_session, const char* user, void* userdata) {
  return guard(userdata, int{SSH_AUTH_DENIED}, [&](Conn& c) {
    c.authSeen_ = true;
    std::lock_guard lock(c.infoMutex_);
    c.user_ = user ? user : "";
    c.authenticated_ = true;
    return int{SSH_AUTH_SUCCESS};
  });
}

int Conn::onAuthPubkey(ssh_session, const char* user, ssh_key, char, void* userdata) {
  return guard(userdata, int{SSH_AUTH_DENIED}, [&](Conn& c) {
    c.authSeen_ = true;
    std::lock_guard lock(c.infoMutex_);
    c.user_ = user ? user : "";
    c.publicKeyOffered_ = true;
    return int{SSH_AUTH_DENIED};
  });
}

ssh_channel Conn::onChannelOpen(ssh_session session, void* userdata) {
  return guard(userdata, ssh_channel{nullptr}, [&](Conn& c) -> ssh_channel {
    if (c.channel_ != nullptr || !c.authenticated_) return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    ssh_set_channel_callbacks(channel, &c.channelCallbacks_);
    c.channel_ = channel;
    return channel;
  });
}

// Input needs no step: the idle deadline's timer looks at the time of the last input.
int Conn::onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* userdata) {
  return guard<false>(userdata, static_cast<int>(len), [&](Conn& c) {
    if (c.terminal_) {
      c.terminal_->feed(std::string_view(static_cast<const char*>(data), len));
      c.lastInput_ = Clock::now();
    }
    return static_cast<int>(len);
  });
}

void Conn::onEof(ssh_session, ssh_channel, void* userdata) {
  guard(userdata, 0, [&](Conn& c) {
    if (c.terminal_) c.terminal_->closeInput();
    return 0;
  });
}

void Conn::onClose(ssh_session, ssh_channel, void* userdata) {
  guard(userdata, 0, [&](Conn& c) {
    c.remoteClosed_ = true;
    return 0;
  });
}

int Conn::onPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                       void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    std::lock_guard lock(c.infoMutex_);
    c.pty_ = Pty{term ? term : "", clampWindow(width, height)};
    return 0;
  });
}

int Conn::onWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                         void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    const Window window = clampWindow(width, height);
    {
      std::lock_guard lock(c.infoMutex_);
      if (!c.pty_) return -1;
      c.pty_->window = window;
    }
    if (c.terminal_) {
      c.terminal_->resize(term::WindowSize{window.width, window.height});
      c.lastInput_ = Clock::now();
    }
    return 0;
  });
}

int Conn::onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load() || name == nullptr) return -1;
    std::lock_guard lock(c.infoMutex_);
    // A bound on what one client can make the server remember.
    if (c.environ_.size() >= 256) return -1;
    c.environ_.push_back(std::string(name) + "=" + (value ? value : ""));
    return 0;
  });
}

int Conn::onShell(ssh_session, ssh_channel, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    c.startSession();
    return 0;
  });
}

int Conn::onExec(ssh_session, ssh_channel, const char* command, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    {
      std::lock_guard lock(c.infoMutex_);
      c.command_ = command ? command : "";
    }
    c.startSession();
    return 0;
  });
}

int Conn::onWindowOpen(ssh_session, ssh_channel, std::uint32_t, void* userdata) {
  return guard<false>(userdata, 0, [&](Conn& c) {
    if (c.windowWait_) c.schedule();
    c.windowWait_ = false;
    return 0;
  });
}

}  // namespace telvor::sshserver
