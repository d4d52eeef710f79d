/*
 * Asks an SSH user for an access token and, once it is accepted, replaces the sign-in screen with
 * a chat built for that token. AuthModel collects the key, has it checked in a background command
 * and gets the outcome back as a message. ServeModel wraps it: after each message it looks at
 * Aborted and APIKey to decide whether to quit or to build the chat. From then on authed is set,
 * and updates and drawing go straight to the chat.
 */
#include "tui/sshauth.h"

#include <string_view>
#include <utility>

#include "api/client.h"
#include "base/text.h"
#include "style/color.h"
#include "term/key.h"

namespace telvor::tui {

AuthModel NewAuthModel(const std::string& serverURL, const std::string& initialErr,
                       tui::ValidateFunc validate) {
  AuthModel m;
  m.serverURL = serverURL;
  m.errMsg = initialErr;
  m.ValidateFunc = std::move(validate);
  m.input.prompt = "  Personal Access Token: ";
  m.input.echoMode = term::EchoMode::Password;
  m.input.echoCharacter = m.look->glyphs.mask;
  m.input.charLimit = 512;
  m.input.width = 80;
  (void)m.input.focus();
  return m;
}

void AuthModel::setLook(std::shared_ptr<const Look> l) {
  look = l ? std::move(l) : defaultLook();
  // The input field holds its own copy of the mask, so it has to be set again whenever the look
  // changes.
  input.echoCharacter = look->glyphs.mask;
}

term::Cmd AuthModel::fail(std::string message, bool refocus) {
  errMsg = std::move(message);
  ++retries;
  // The count is raised first, so the fifth failure ends the session, and its own message gives
  // way to the closing one. Aborted is just a flag here; ServeModel turns it into a quit.
  if (retries >= maxSignInAttempts) {
    errMsg = "Too many failed attempts. Disconnecting.";
    Aborted = true;
    return nullptr;
  }
  input.reset();
  return refocus ? input.focus() : nullptr;
}

term::Cmd AuthModel::Update(const term::Msg& msg) {
  if (const auto* size = msg.msg_as<term::WindowSizeMsg>()) {
    // Leaves 14 cells of the line for other things but never goes below 20: a width of 80 gives
    // 66, a width of 30 gives 20.
    input.width = std::max(size->width - 14, 20);
    return nullptr;
  }
  if (const auto* done = msg.msg_as<AuthValidatedMsg>()) {
    if (done->Err) {
      // Must go back to entering, or the input would stay hidden and later keys would not reach
      // it.
      state = authState::authEntering;
      return fail(done->Err->message(), true);
    }
    // A non-empty APIKey is the sign of success that ServeModel waits for; blank entries are
    // refused before validation, so an accepted key has text in it.
    APIKey = done->Key;
    state = authState::authAccepted;
    return nullptr;
  }
  if (const auto* key = msg.msg_as<term::KeyMsg>()) {
    // Tested before the validating state, so the user can leave while a slow check is still
    // running.
    if (key->type == term::KeyType::CtrlC || key->type == term::KeyType::CtrlD) {
      Aborted = true;
      return nullptr;
    }
    // Keys are dropped during a check, so a second Enter cannot start another one.
    if (state == authState::authValidating) return nullptr;
    if (key->type == term::KeyType::Enter) {
      const std::string k(base::trimSpace(input.value()));
      // An empty entry uses up one of the attempts too. The field has not lost focus, so no
      // refocus is asked for.
      if (k.empty()) return fail("No key entered.", false);
      state = authState::authValidating;
      errMsg.clear();
      // The command holds copies only: it may finish after the session is gone.
      return [validate = ValidateFunc, url = serverURL, k](std::stop_token) -> term::Msg {
        AuthValidatedMsg result{k, std::nullopt};
        if (validate) result.Err = validate(url, k);
        return result;
      };
    }
    return state == authState::authEntering ? input.Update(msg) : nullptr;
  }
  // Messages other than keys reach the field as well, but only while it is on screen.
  return state == authState::authEntering ? input.Update(msg) : nullptr;
}

namespace {

// One SGR sequence of the sign-in screen. Under NO_COLOR the colour is left out while bold and
// underline stay; nothing at all is written when only a colour was asked for.
std::string sgr(std::string_view attribute, std::string_view colour, bool coloured) {
  // "1" and "35" give "\033[1;35m", or "\033[1m" without colour; an empty attribute without colour
  // gives an empty string.
  std::string params(attribute);
  if (coloured && !colour.empty()) {
    if (!params.empty()) params += ';';
    params += colour;
  }
  return params.empty() ? std::string() : "\033[" + params + "m";
}

}  // namespace

std::string AuthModel::View() const {
  // Trailing slashes are removed so that the path added below does not follow a double slash.
  std::string settings = serverURL;
  while (!settings.empty() && settings.back() == '/') settings.pop_back();
  settings += "/app/settings/accounts-access";

  const bool coloured = style::colorProfile() != style::ColorProfile::NoColor;
  const std::string title = sgr("1", "35", coloured);
  const std::string dim = sgr("", "90", coloured);
  const std::string link = sgr("4", "34", coloured);
  const std::string error = sgr("1", "31", coloured);
  const std::string success = sgr("", "32", coloured);
  const std::string reset = "\033[0m";

  std::string s = "\n";
  s += "  " + title + "Telvor CLI" + reset + "\n";
  s += "  " + dim + serverURL + reset + "\n";
  s += "\n";
  s += "  Generate a personal access token (PAT) at:\n";
  s += "  " + link + settings + reset + "\n";
  s += "\n";
  s += "  " + dim + "Tip: skip this prompt by passing your PAT via SSH:" + reset + "\n";
  s += "  " + dim + "  export TELVOR_PAT=<key>" + reset + "\n";
  s += "  " + dim + "  ssh -o SendEnv=TELVOR_PAT <host> -p <port>" + reset + "\n";
  s += "\n";
  // The message may carry the server's text: laid out as text (its line breaks kept, so a
  // rejection's detail shows on its own line), it cannot drive the user's terminal.
  if (!errMsg.empty())
    s += "  " + error + base::neutralizeControls(errMsg, base::kLaidOutText) + reset + "\n\n";
  switch (state) {
    case authState::authValidating:
      s += "  " + dim + "Validating" + look->glyphs.ellipsis + reset + "\n";
      break;
    case authState::authAccepted:
      s += "  " + success + "Authenticated." + reset + "\n";
      break;
    case authState::authEntering:
      s += input.View() + "\n";
      break;
  }
  return s;
}

std::unique_ptr<Model> newSSHChatModel(
    const config::TelvorCliConfig& serverCfg, const std::string& apiKey,
    const std::function<ClientPtr(const config::TelvorCliConfig&)>& newClient,
    Environment environment) {
  // Starts from a default configuration and copies just the address and the default agent, so the
  // service's own key and its other settings do not pass into the user's chat.
  config::TelvorCliConfig cfg;
  cfg.ServerURL = serverCfg.ServerURL;
  cfg.APIKey = apiKey;
  cfg.DefaultAgentID = serverCfg.DefaultAgentID;
  ClientPtr client = newClient ? newClient(cfg) : ClientPtr(api::NewClient(cfg));
  auto chat = std::make_unique<Model>(NewModel(cfg, std::move(client)));
  chat->sshMode = true;
  // Nothing of a remote user's session may reach the operator's files or desktop.
  chat->saveConfig = nullptr;
  chat->openBrowser = nullptr;
  chat->input.detectFileDrops = false;
  // Without a factory the chat keeps the one it was constructed with.
  if (newClient) chat->newClient = newClient;
  chat->environment = std::move(environment);
  return chat;
}

ServeModel NewServeModel(AuthModel auth, const config::TelvorCliConfig& serverCfg) {
  ServeModel m;
  m.auth = std::move(auth);
  m.serverCfg = serverCfg;
  return m;
}

void ServeModel::configure(const term::TerminalTraits& t) {
  // Kept as well as used, because the chat does not exist yet and is configured with the same
  // traits after sign-in.
  traits = t;
  auth.setLook(lookFor(traits, environment));
}

term::Cmd ServeModel::Init() {
  return term::TextInput::blink();
}

term::Cmd ServeModel::Update(const term::Msg& msg) {
  // Comes before the shutdown test, so a signed-in chat receives that message and answers it
  // itself.
  if (authed) return tui->Update(msg);
  // Nothing to lose on the sign-in screen: it ends at once.
  if (msg.is<ServerShuttingDownMsg>()) return term::Quit();
  // The size is remembered here and still passed on to the sign-in screen below.
  if (const auto* size = msg.msg_as<term::WindowSizeMsg>()) {
    width = size->width;
    height = size->height;
  }
  term::Cmd cmd = auth.Update(msg);
  if (auth.Aborted) return term::Quit();
  if (!auth.APIKey.empty()) {
    auto chat = newSSHChatModel(serverCfg, auth.APIKey, newClient, environment);
    // The look is chosen before Init runs and before the first drawing.
    chat->configure(traits);
    tui = std::move(chat);
    // Set only after tui holds the chat, since Update and View use tui without a null test once
    // this is true.
    authed = true;
    // The size message went to the sign-in screen before the chat existed. It is sent again so the
    // chat can lay itself out without waiting for a resize.
    const term::WindowSizeMsg remembered{static_cast<int>(width), static_cast<int>(height)};
    return term::Batch({term::EnterAltScreen(), term::EnableMouseCellMotion(), tui->Init(),
                        term::Send(remembered)});
  }
  return cmd;
}

std::string ServeModel::View() {
  return authed ? tui->View() : auth.View();
}

}  // namespace telvor::tui
