#pragma once
// The sign-in screen of a chat served over SSH, and the per-connection model that shows it until
// a personal access token is accepted and then hands every message to a chat model built for
// that token.
//
// The screen writes its own escape sequences rather than using the styles; like every other
// screen of the process it leaves colour out under NO_COLOR (bold and underline stay).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "term/msg.h"
#include "term/program.h"
#include "term/textinput.h"
#include "tui/app.h"

namespace telvor::tui {

enum class authState { authEntering = 0, authValidating = 1, authAccepted = 2 };

// The result of one validation: the token that was checked, and why it was refused (none when
// it is valid).
struct AuthValidatedMsg {
  std::string Key;
  std::optional<base::Error> Err;
};

// The fifth failed attempt ends the session.
inline constexpr std::int64_t maxSignInAttempts = 5;

// Checks a token against a server address; called on a background thread, possibly for several
// sessions at once, so it must be safe to call from several threads.
using ValidateFunc =
    std::function<std::optional<base::Error>(const std::string& serverURL, const std::string& key)>;

class AuthModel {
 public:
  term::TextInput input;
  std::string serverURL;
  authState state = authState::authEntering;
  std::string APIKey;
  std::string errMsg;
  std::int64_t retries = 0;
  bool Aborted = false;
  tui::ValidateFunc ValidateFunc;
  // The session's look: here only its glyphs (the mask, the ellipsis) matter.
  std::shared_ptr<const Look> look = defaultLook();

  term::Cmd Update(const term::Msg& msg);
  std::string View() const;
  void setLook(std::shared_ptr<const Look> look);

 private:
  // Counts a failed attempt with `message`; a command to refocus the field, or none once the
  // attempts are used up.
  term::Cmd fail(std::string message, bool refocus);
};

AuthModel NewAuthModel(const std::string& serverURL, const std::string& initialErr,
                       tui::ValidateFunc validate);

// The chat model of a signed-in SSH user: the service's server address and default agent, the
// user's own token, default features (progressive markdown on), and marked as serving an SSH
// connection, so it never writes the configuration file, attaches no local files and opens no
// browser on the server. Its look is chosen in `environment`, the session's (never the service's).
std::unique_ptr<Model> newSSHChatModel(
    const config::TelvorCliConfig& serverCfg, const std::string& apiKey,
    const std::function<ClientPtr(const config::TelvorCliConfig&)>& newClient = nullptr,
    Environment environment = {});

class ServeModel : public term::Model {
 public:
  AuthModel auth;
  std::unique_ptr<term::Model> tui;
  bool authed = false;
  config::TelvorCliConfig serverCfg;
  std::int64_t width = 0;
  std::int64_t height = 0;

  // Builds the client of the chat; the real one unless a test replaces it.
  std::function<ClientPtr(const config::TelvorCliConfig&)> newClient;
  // The session's environment, and what the program learnt about its terminal: the sign-in
  // screen and, once it is built, the chat choose their look from them.
  Environment environment;
  term::TerminalTraits traits;

  void configure(const term::TerminalTraits& traits) override;
  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;
};

ServeModel NewServeModel(AuthModel auth, const config::TelvorCliConfig& serverCfg);

}  // namespace telvor::tui
