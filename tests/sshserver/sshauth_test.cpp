// The SSH sign-in screen and the per-connection model, driven by messages.

#include "tui/sshauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "style/color.h"
#include "support/env.h"
#include "support/fake_client_api.h"
#include "term/key.h"

namespace telvor::tui {
namespace {

using term::KeyMsg;
using term::KeyType;

// Two shorthands for input: this one makes a key press that carries no text, with both trailing
// flags off.
KeyMsg key(KeyType type) {
  return KeyMsg{type, "", false, false};
}
// The whole string travels in a single Runes message, so a token reaches the model in one Update,
// not one per character.
KeyMsg text(const std::string& s) {
  return KeyMsg{KeyType::Runes, s, false, false};
}

// A validator that ignores its address and token and returns an error whatever they are; an empty
// optional would mean the token was accepted.
std::optional<base::Error> rejectAll(const std::string&, const std::string&) {
  return base::newError("PAT validation failed: invalid personal access token.");
}

// Runs a command the way the program would and returns its message.
term::Msg run(const term::Cmd& cmd) {
  // Update only hands back a command and does no work itself, so a test decides when, or whether,
  // the validation happens.
  return term::runCommand(cmd);
}

// The screens are searched for fragments, so a match says nothing about what surrounds it.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The colour profile of the process for one test; the screens below are checked byte for byte.
class ColourProfile {
 public:
  // The profile is state of the whole process. The old value is captured in the initializer list,
  // before the body replaces it, and the destructor puts it back even when a failed ASSERT leaves
  // the test early.
  explicit ColourProfile(style::ColorProfile p) : saved_(style::colorProfile()) {
    style::setColorProfile(p);
  }
  ~ColourProfile() { style::setColorProfile(saved_); }

 private:
  style::ColorProfile saved_;
};

// Every test of this file sees colour unless it asks otherwise, whatever NO_COLOR says.
class ColourEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { style::setColorProfile(style::ColorProfile::TrueColor); }
};
// Initialising this variable registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const colourEnvironment =
    ::testing::AddGlobalTestEnvironment(new ColourEnvironment);

TEST(AuthModel, NewScreen) {
  // The address ends in a slash: the header shows it as given, while the settings link below must
  // still have a single slash before "app".
  AuthModel m = NewAuthModel("https://kb.example.com/", "", rejectAll);
  EXPECT_EQ(m.state, authState::authEntering);
  EXPECT_EQ(m.input.prompt, "  Personal Access Token: ");
  EXPECT_EQ(m.input.echoMode, term::EchoMode::Password);
  EXPECT_EQ(m.input.echoCharacter, "\u2022");
  EXPECT_EQ(m.input.charLimit, 512);
  EXPECT_EQ(m.input.width, 80);
  EXPECT_TRUE(m.input.focused());

  const std::string view = m.View();
  const std::string head =
      "\n  \033[1;35mTelvor CLI\033[0m\n  \033[90mhttps://kb.example.com/\033[0m\n\n"
      "  Generate a personal access token (PAT) at:\n"
      "  \033[4;34mhttps://kb.example.com/app/settings/accounts-access\033[0m\n\n"
      "  \033[90mTip: skip this prompt by passing your PAT via SSH:\033[0m\n"
      "  \033[90m  export TELVOR_PAT=<key>\033[0m\n"
      "  \033[90m  ssh -o SendEnv=TELVOR_PAT <host> -p <port>\033[0m\n\n";
  // This has to be an ASSERT: if the view were shorter than the head, the substr on the next line
  // would throw.
  ASSERT_EQ(view.substr(0, head.size()), head);
  EXPECT_EQ(view.substr(head.size()), m.input.View() + "\n");
}

TEST(AuthModel, NoColourKeepsBoldUnderlineAndResets) {
  const ColourProfile none(style::ColorProfile::NoColor);
  AuthModel m = NewAuthModel("https://kb.example.com", "bad token", rejectAll);
  // Compared with the coloured screen, "1;35" shrinks to "1", "4;34" to "4", and the grey "90"
  // sequences vanish. The resets stay, even after text that no longer opens with any style.
  const std::string head =
      "\n  \033[1mTelvor CLI\033[0m\n  https://kb.example.com\033[0m\n\n"
      "  Generate a personal access token (PAT) at:\n"
      "  \033[4mhttps://kb.example.com/app/settings/accounts-access\033[0m\n\n"
      "  Tip: skip this prompt by passing your PAT via SSH:\033[0m\n"
      "    export TELVOR_PAT=<key>\033[0m\n"
      "    ssh -o SendEnv=TELVOR_PAT <host> -p <port>\033[0m\n\n"
      "  \033[1mbad token\033[0m\n\n";
  std::string view = m.View();
  ASSERT_EQ(view.substr(0, head.size()), head);
  EXPECT_EQ(view.substr(head.size()), m.input.View() + "\n");

  // The command returned by Enter is dropped, so rejectAll never runs; the accepted result is
  // handed in below instead.
  m.Update(text("t"));
  m.Update(key(KeyType::Enter));
  EXPECT_TRUE(contains(m.View(), "\n  Validating\u2026\033[0m\n")) << m.View();
  m.Update(AuthValidatedMsg{"t", std::nullopt});
  view = m.View();
  EXPECT_TRUE(contains(view, "\n  Authenticated.\033[0m\n")) << view;
  // No foreground colour of any kind is left.
  for (const char* colour : {"[3", "[9", ";3", ";9"}) {
    // Foreground colours are numbered 30 to 39 and 90 to 97, so their first digit follows either
    // "[" or, after another attribute as in "1;35", a ";". Bold "[1m" and underline "[4m" match
    // none of the four fragments.
    EXPECT_FALSE(contains(view, colour)) << colour;
  }
}

TEST(AuthModel, FieldWidthFollowsTheWindow) {
  // The cases fit a field 14 cells narrower than the window, but never below 20: 100 gives 86, 35
  // gives 21, 34 gives exactly 20, and 30 would give 16 but stays at 20.
  const struct { int window, field; } cases[] = {{30, 20}, {100, 86}, {10, 20}, {34, 20}, {35, 21}};
  for (const auto& c : cases) {
    AuthModel m = NewAuthModel("http://x", "", rejectAll);
    EXPECT_FALSE(m.Update(term::WindowSizeMsg{c.window, 24}));
    EXPECT_EQ(m.input.width, c.field) << c.window;
  }
}

TEST(AuthModel, TokenIsMaskedAndValidatedTrimmed) {
  std::atomic<int> calls{0};
  std::string seenURL, seenKey;
  // The validator records what it was called with, so the test can tell when it ran and that it
  // got the trimmed token.
  AuthModel m = NewAuthModel("http://kb", "", [&](const std::string& url, const std::string& k) {
    ++calls;
    seenURL = url;
    seenKey = k;
    return std::optional<base::Error>{};
  });
  m.Update(text("  pat-secret "));
  EXPECT_FALSE(contains(m.View(), "pat-secret"));
  // Ten bullets are a lower bound: the typed text is 13 characters with its blanks, and a longer
  // run also matches.
  EXPECT_TRUE(contains(m.View(), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));

  // Enter changes the state at once but leaves the check itself in the returned command.
  term::Cmd validate = m.Update(key(KeyType::Enter));
  ASSERT_TRUE(validate);
  EXPECT_EQ(m.state, authState::authValidating);
  EXPECT_TRUE(contains(m.View(), "  \033[90mValidating\u2026\033[0m\n"));
  EXPECT_EQ(m.input.value(), "  pat-secret ");  // the field keeps what was typed
  // Keys while validating do not reach the field.
  EXPECT_FALSE(m.Update(text("zz")));
  EXPECT_FALSE(m.Update(key(KeyType::Enter)));
  EXPECT_EQ(m.input.value(), "  pat-secret ");
  // Still zero: the validator is called when the command runs, not inside Update, so a slow check
  // does not hold up the screen.
  EXPECT_EQ(calls.load(), 0);

  term::Msg result = run(validate);
  const auto* done = result.msg_as<AuthValidatedMsg>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->Key, "pat-secret");
  EXPECT_FALSE(done->Err);
  EXPECT_EQ(seenURL, "http://kb");
  EXPECT_EQ(seenKey, "pat-secret");

  // Feeding the result back completes the sign-in. APIKey comes out trimmed, although the field
  // still held the blanks.
  EXPECT_FALSE(m.Update(result));
  EXPECT_EQ(m.state, authState::authAccepted);
  EXPECT_EQ(m.APIKey, "pat-secret");
  EXPECT_TRUE(contains(m.View(), "  \033[32mAuthenticated.\033[0m\n"));
}

TEST(AuthModel, FailuresCountAndTheFifthDisconnects) {
  AuthModel m = NewAuthModel("http://kb", "PAT from TELVOR_PAT environment variable is invalid: x",
                             rejectAll);
  EXPECT_TRUE(contains(m.View(),
                       "  \033[1;31mPAT from TELVOR_PAT environment variable is invalid: x"
                       "\033[0m\n\n"));
  // An empty submission replaces the initial error.
  EXPECT_FALSE(m.Update(key(KeyType::Enter)));
  EXPECT_EQ(m.errMsg, "No key entered.");
  EXPECT_EQ(m.retries, 1);
  // A submission with a token clears the error while validating.
  m.Update(text("bad"));
  term::Cmd validate = m.Update(key(KeyType::Enter));
  EXPECT_EQ(m.errMsg, "");
  // A rejection returns the model to entry: the field is emptied and focused, the error is shown,
  // and the count goes from 1 to 2.
  term::Cmd refocus = m.Update(run(validate));
  EXPECT_TRUE(refocus);  // the cursor blinks again
  EXPECT_EQ(m.state, authState::authEntering);
  EXPECT_EQ(m.errMsg, "PAT validation failed: invalid personal access token.");
  EXPECT_EQ(m.retries, 2);
  EXPECT_EQ(m.input.value(), "");
  EXPECT_TRUE(m.input.focused());

  // Two empty submissions bring the count to 4, one short of the limit; the next one makes it 5
  // and sets Aborted.
  m.Update(key(KeyType::Enter));
  m.Update(key(KeyType::Enter));
  EXPECT_EQ(m.retries, 4);
  EXPECT_FALSE(m.Aborted);
  m.Update(key(KeyType::Enter));
  EXPECT_EQ(m.retries, 5);
  EXPECT_TRUE(m.Aborted);
  EXPECT_TRUE(contains(m.View(), "Too many failed attempts. Disconnecting."));
}

TEST(AuthModel, ServerTextInTheErrorCannotDriveTheTerminal) {
  // A rejection's body is the server's: a title change, a colour, a carriage return and a tab.
  AuthModel m =
      NewAuthModel("http://kb", "HTTP 401: bad\033[41mRED\033]0;PWNED\a\rX\ttab\nnext", rejectAll);
  const std::string view = m.View();
  // Escape and bell become the visible symbols U+241B and U+2407, the lone carriage return becomes
  // a line break and the tab four spaces. The newline survives, since an error may span lines.
  EXPECT_TRUE(contains(view,
                       "  \033[1;31mHTTP 401: bad\u241b[41mRED\u241b]0;PWNED\u2407\nX    tab\nnext"
                       "\033[0m\n\n"))
      << view;
  // Escape is not checked for here, because the screen's own styling is made of it.
  EXPECT_FALSE(contains(view, "\a"));
  EXPECT_FALSE(contains(view, "\r"));
  EXPECT_FALSE(contains(view, "\t"));
}

TEST(AuthModel, ARejectionsDetailShowsOnItsOwnLine) {
  AuthModel m = NewAuthModel(
      "http://kb",
      "PAT validation failed: invalid personal access token.\n  {\"detail\":\"expired\"}",
      rejectAll);
  // One style spans both lines, with a single reset at the end; the second line's indent comes
  // from the message itself.
  EXPECT_TRUE(contains(m.View(),
                       "  \033[1;31mPAT validation failed: invalid personal access token.\n"
                       "  {\"detail\":\"expired\"}\033[0m\n\n"))
      << m.View();
}

TEST(AuthModel, CtrlCAndCtrlDAbortInAnyState) {
  for (KeyType k : {KeyType::CtrlC, KeyType::CtrlD}) {
    AuthModel entering = NewAuthModel("http://kb", "", rejectAll);
    entering.Update(key(k));
    EXPECT_TRUE(entering.Aborted);

    AuthModel validating = NewAuthModel("http://kb", "", rejectAll);
    validating.Update(text("t"));
    validating.Update(key(KeyType::Enter));
    ASSERT_EQ(validating.state, authState::authValidating);
    // Other keys are ignored while validating, so the abort keys must be handled ahead of that
    // rule.
    validating.Update(key(k));
    EXPECT_TRUE(validating.Aborted);
  }
}

class ServeModelTest : public ::testing::Test {
 protected:
  // Builds the per-connection model with its client factory replaced: the factory notes the
  // configuration it is given and returns the shared fake. The lambda holds the fixture's address,
  // not the model's, so returning the model by value is fine.
  ServeModel make(ValidateFunc validate) {
    ServeModel m = NewServeModel(NewAuthModel("http://kb/", "", std::move(validate)), serverCfg);
    m.newClient = [this](const config::TelvorCliConfig& cfg) -> ClientPtr {
      built.push_back(cfg);
      return fake;
    };
    return m;
  }
  // The operator's token, agent 7 and an explicit feature setting are distinct values, so a test
  // can see which of them reach a user's chat.
  config::TelvorCliConfig serverCfg{"http://kb/", "operator-token", 7, config::Features{false}};
  std::shared_ptr<testing::FakeClientAPI> fake = std::make_shared<testing::FakeClientAPI>();
  std::vector<config::TelvorCliConfig> built;
};

TEST_F(ServeModelTest, FourFailuresThenAGoodTokenOpensTheChat) {
  int attempt = 0;
  ServeModel m = make([&](const std::string&, const std::string&) -> std::optional<base::Error> {
    // Calls 1 to 4 fail and the fifth succeeds, which is as many failures as the sign-in allows
    // before it disconnects.
    if (++attempt < 5) return base::newError("PAT validation failed: nope");
    return std::nullopt;
  });
  EXPECT_FALSE(m.authed);
  EXPECT_EQ(m.width, 0);
  EXPECT_TRUE(run(m.Init()).is<term::InitialBlinkMsg>());
  m.Update(term::WindowSizeMsg{100, 30});
  EXPECT_EQ(m.auth.input.width, 86);
  // The size goes to the sign-in field and is also remembered, because the chat that will need it
  // does not exist yet.
  EXPECT_EQ(m.width, 100);
  EXPECT_EQ(m.height, 30);

  for (int i = 0; i < 5; ++i) {
    // The token is typed anew each round, since a rejection empties the field.
    m.Update(text("user-token"));
    term::Cmd validate = m.Update(key(KeyType::Enter));
    ASSERT_TRUE(validate);
    term::Cmd next = m.Update(run(validate));
    if (i < 4) {
      EXPECT_FALSE(m.authed);
      EXPECT_TRUE(contains(m.View(), "PAT validation failed: nope"));
      continue;
    }
    ASSERT_TRUE(m.authed);
    ASSERT_TRUE(next);
    // The hand-over: alternate screen, mouse, the chat's Init and the remembered size.
    const auto* batch = run(next).msg_as<term::BatchMsg>();
    ASSERT_NE(batch, nullptr);
    // The count is asserted first because the lines below index into the batch.
    ASSERT_EQ(batch->cmds.size(), 4u);
    EXPECT_TRUE(run(batch->cmds[0]).is<term::EnterAltScreenMsg>());
    EXPECT_TRUE(run(batch->cmds[1]).is<term::EnableMouseCellMotionMsg>());
    EXPECT_TRUE(run(batch->cmds[2]).is<InitDoneMsg>());
    const auto* size = run(batch->cmds[3]).msg_as<term::WindowSizeMsg>();
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->width, 100);
    EXPECT_EQ(size->height, 30);
  }

  // The chat's configuration: the user's token, the service's address and agent, default features.
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].APIKey, "user-token");
  EXPECT_EQ(built[0].ServerURL, "http://kb/");
  EXPECT_EQ(built[0].DefaultAgentID, 7);
  // Unset, not false: the operator's feature setting was not carried over.
  EXPECT_FALSE(built[0].features.StreamMarkdown.has_value());
  auto* chat = dynamic_cast<Model*>(m.tui.get());
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->sshMode);
  EXPECT_FALSE(chat->saveConfig);
  EXPECT_EQ(chat->config.APIKey, "user-token");

  // From now on every message goes to the chat.
  m.Update(term::WindowSizeMsg{100, 30});
  EXPECT_EQ(chat->width, 100);
  EXPECT_EQ(m.View(), chat->View());
}

TEST_F(ServeModelTest, AbortQuitsAndASizeOfZeroIsHandedOverWhenNoneWasSeen) {
  // The sign-in model only marks itself aborted; the serving model turns that into a quit command.
  ServeModel aborted = make(rejectAll);
  EXPECT_TRUE(run(aborted.Update(key(KeyType::CtrlD))).is<term::QuitMsg>());

  ServeModel m =
      make([](const std::string&, const std::string&) { return std::optional<base::Error>{}; });
  m.Update(text("t"));
  term::Cmd next = m.Update(run(m.Update(key(KeyType::Enter))));
  ASSERT_TRUE(m.authed);
  const auto* batch = run(next).msg_as<term::BatchMsg>();
  ASSERT_NE(batch, nullptr);
  // The size comes last in the batch. No window message was sent to this model, so its width and
  // height are still zero.
  const auto* size = run(batch->cmds.back()).msg_as<term::WindowSizeMsg>();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->width, 0);
  EXPECT_EQ(size->height, 0);
}

// Each session looks as its own terminal and environment say: the sign-in screen at once, the chat
// from the moment it is built; the service's own environment plays no part.
TEST_F(ServeModelTest, TheSessionsTerminalAndEnvironmentChooseItsLook) {
  testing::ScopedEnv serviceEnv{{"TELVOR_THEME", "dark"}};  // the service's, not the session's
  ServeModel m =
      make([](const std::string&, const std::string&) { return std::optional<base::Error>{}; });
  // The session's own lookup: it answers "light" for the theme and an empty string for any other
  // name, against the "dark" in the process environment.
  m.environment = [](std::string_view name) {
    return name == "TELVOR_THEME" ? std::string("light") : std::string();
  };
  term::TerminalTraits traits;
  // Such a terminal may draw bullets and ellipses two cells wide, which would upset the layout, so
  // the screen must fall back to ASCII: "***", "..." and "-".
  traits.ambiguousWide = true;
  m.configure(traits);
  m.Update(term::WindowSizeMsg{80, 24});
  m.Update(text("abc"));
  EXPECT_TRUE(contains(m.View(), "***")) << m.View();
  EXPECT_FALSE(contains(m.View(), "\u2022"));
  m.Update(key(KeyType::Enter));
  EXPECT_TRUE(contains(m.View(), "Validating...")) << m.View();

  (void)m.Update(AuthValidatedMsg{"abc", std::nullopt});
  ASSERT_TRUE(m.authed);
  auto* chat = dynamic_cast<Model*>(m.tui.get());
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->look->theme, Theme::Light);
  EXPECT_EQ(chat->look->glyphs.rule, "-");
  // The viewport shares the chat's look, so the two cannot differ in theme or glyphs.
  EXPECT_EQ(chat->viewport->look, chat->look);

  // A session that says nothing gets the default look, whatever the service's environment holds.
  serviceEnv.set("TELVOR_THEME", "light");
  ServeModel other =
      make([](const std::string&, const std::string&) { return std::optional<base::Error>{}; });
  // Default traits and no lookup set: if the process environment were consulted, its "light" would
  // show in the look compared below.
  other.configure({});
  other.Update(text("k"));
  (void)other.Update(AuthValidatedMsg{"k", std::nullopt});
  ASSERT_TRUE(other.authed);
  EXPECT_EQ(dynamic_cast<Model*>(other.tui.get())->look, defaultLook());
}

TEST(SSHChatModel, AttachingIsRefusedAndNothingIsSaved) {
  auto fake = std::make_shared<testing::FakeClientAPI>();
  config::TelvorCliConfig serverCfg{"http://kb", "operator-token", 3, {}};
  auto chat = newSSHChatModel(serverCfg, "user-token",
                              [fake](const config::TelvorCliConfig&) -> ClientPtr { return fake; });
  // The token is the user's, while the agent, 3, comes from the service's configuration.
  EXPECT_EQ(chat->config.APIKey, "user-token");
  EXPECT_EQ(chat->conversation.agentID, 3);
  // Typing a path does not reveal whether the file exists on the service's host.
  EXPECT_FALSE(chat->input.detectFileDrops);
  chat->Update(term::WindowSizeMsg{80, 24});
  (void)chat->cmdAttach("/etc/hostname");
  // The refusal comes before any upload reaches the client.
  EXPECT_TRUE(fake->uploaded.empty());
  const std::string transcript = chat->View();
  EXPECT_TRUE(contains(transcript, "Upload failed: attachments are not available over SSH"))
      << transcript;
}

// The service's server address is the only one a remote user's chat ever uses.
TEST(SSHChatModel, ConfigureIsRefusedAndTheServerStaysTheOperators) {
  auto fake = std::make_shared<testing::FakeClientAPI>();
  config::TelvorCliConfig serverCfg{"http://kb", "operator-token", 3, {}};
  // Collects the address of each client the chat asks for, including one built after the
  // /configure attempt. It is declared before the chat, so it outlives the factory that refers to
  // it.
  std::vector<std::string> clientsFor;
  auto chat =
      newSSHChatModel(serverCfg, "user-token", [&](const config::TelvorCliConfig& c) -> ClientPtr {
        clientsFor.push_back(c.ServerURL);
        return fake;
      });
  chat->Update(term::WindowSizeMsg{80, 24});
  (void)chat->handleSlashCommand("/configure");
  // No wizard state was created, so the command was refused at the start and not halfway through.
  EXPECT_EQ(chat->configState, nullptr);
  const std::string transcript = chat->View();
  EXPECT_TRUE(contains(transcript, "/configure is not available over SSH")) << transcript;
  // Typed on as if the wizard had started: plain chat input, nothing reaches another address.
  (void)chat->handleConfigureSubmit("http://127.0.0.1:9/");
  // The submit handler was called directly with another address, and even so the configured server
  // is unchanged.
  EXPECT_EQ(chat->config.ServerURL, "http://kb");
  for (const auto& url : clientsFor) EXPECT_EQ(url, "http://kb");
}

}  // namespace
}  // namespace telvor::tui
