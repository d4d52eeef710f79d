/*
 * Turns terminal and background messages into changes of one chat model and draws the resulting
 * screen. Update dispatches by message type: server results and reply events go to their handlers,
 * keys go through handleKey, and slow work leaves as a returned Cmd whose result comes back as
 * another message. Input starts in stages: the first window size shows the splash and starts a
 * short timer, and the message from that timer opens the input line and, on a first run, the
 * wizard. View only reads the model, and its row count has to agree with viewportHeight.
 */
#include "tui/app.h"

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "base/text.h"
#include "browser/browser.h"
#include "style/width.h"

namespace telvor::tui {

std::string safeText(std::string_view text, bool singleLine) {
  return base::neutralizeControls(text, singleLine ? base::kLaidOutLine : base::kLaidOutText);
}

std::string safeMessageText(std::string_view text) {
  return base::neutralizeControls(text, base::kLaidOutAnswer);
}

// Builds a model with its real outside connections; the three std::function members can be
// replaced afterwards, for instance by tests. A null client is accepted here: Init then starts
// nothing, and the wizard installs a client later.
Model NewModel(const config::TelvorCliConfig& config, ClientPtr client) {
  Model m;
  m.config = config;
  m.client = std::move(client);
  m.viewport = newViewport(config.features.StreamMarkdownEnabled());
  m.input = newInputModel();
  m.status = newStatusBar();
  m.conversation.agentID = config.DefaultAgentID;
  m.newClient = [](const config::TelvorCliConfig& c) -> ClientPtr { return api::NewClient(c); };
  m.saveConfig = [](const config::FileChange& change) { return config::Update(change); };
  m.openBrowser = [](const std::string& address) { return browser::OpenBrowser(address); };
  m.environment = processEnvironment();
  return m;
}

void Model::configure(const term::TerminalTraits& traits) {
  setLook(lookFor(traits, environment));
}

void Model::setLook(std::shared_ptr<const Look> l) {
  // A null look becomes the default one, so the parts below and View can dereference it without a
  // check. The member has to be assigned first because each part is handed that same pointer.
  look = l ? std::move(l) : defaultLook();
  viewport->setLook(look);
  picker.look = look;
  input.setLook(look);
  status.look = look;
}

Model NewFirstRunModel(const config::TelvorCliConfig& config) {
  Model m = NewModel(config, nullptr);
  m.startMode = startMode::startFirstRun;
  return m;
}

term::Cmd loadAgentsCmd(ClientPtr client) {
  return serverCall<InitDoneMsg>(
      std::move(client),
      [](const api::ClientAPI& c, const base::Context& ctx) { return c.ListAgents(ctx); });
}

term::Cmd Model::Init() {
  if (client) return loadAgentsCmd(client);
  return {};
}

// Rows left for the transcript or picker after the two rules, the input line and the status bar
// (4), the open menu and the attachment row. With height 24, five menu items and one attachment
// this gives 24 - 4 - 5 - 1 = 14. Tiny terminals get 1, never zero or a negative count.
std::int64_t Model::viewportHeight() const {
  const std::int64_t m = input.menuVisible ? static_cast<std::int64_t>(input.menuItems.size()) : 0;
  const std::int64_t a = input.attachedFiles.empty() ? 0 : 1;
  const std::int64_t h = height - 4 - m - a;
  return h <= 0 ? 1 : h;
}

term::Cmd Model::Update(const term::Msg& msg) {
  // Keys that arrive before inputReadyMsg are dropped, since that message resets the text field
  // and would wipe them anyway.
  if (msg.is<term::KeyMsg>() && !initInputReady) return {};

  if (msg.is<ServerShuttingDownMsg>()) return handleServerShutdown();
  if (const auto* m = msg.msg_as<StreamDoneMsg>()) {
    // A queue that is not the current reply's belongs to a cancelled one. Returning an empty
    // command drops the message and also ends that queue's chain of waits.
    return reply.owns(m->Queue) ? handleStreamDone() : term::Cmd{};
  }
  if (const auto* m = msg.msg_as<AgentsLoadedMsg>()) {
    handleAgentsLoaded(m->Agents);
    return {};
  }
  if (const auto* m = msg.msg_as<InitDoneMsg>()) {
    handleInitDone(m->Agents);
    return {};
  }
  if (const auto* m = msg.msg_as<SessionsLoadedMsg>()) {
    handleSessionsLoaded(m->Sessions);
    return {};
  }
  if (const auto* m = msg.msg_as<SessionResumedMsg>()) {
    handleSessionResumed(m->Detail);
    return {};
  }
  if (const auto* m = msg.msg_as<FileUploadedMsg>()) {
    handleFileUploaded(m->Descriptor, m->FileName);
    return {};
  }
  if (const auto* m = msg.msg_as<StreamEventMsg>()) {
    return reply.owns(m->Queue) ? handleStreamEvent(m->Event) : term::Cmd{};
  }
  if (const auto* m = msg.msg_as<submitMsg>()) return handleSubmit(m->text);
  if (const auto* m = msg.msg_as<ConfigTestResultMsg>()) return handleConfigTestResult(*m);
  // Ticks are consumed here even when no wizard runs, so they never reach the input line.
  if (msg.is<term::SpinnerTickMsg>()) return handleConfigureSpinnerTick(msg);
  if (const auto* m = msg.msg_as<fileDropMsg>()) return handleFileDrop(m->path);

  if (const auto* mouse = msg.msg_as<term::MouseMsg>()) {
    if (mouse->button == term::MouseButton::WheelUp) {
      viewport->scrollUp(3, viewportHeight());
      return {};
    }
    if (mouse->button == term::MouseButton::WheelDown) {
      viewport->scrollDown(3);
      return {};
    }
  } else if (msg.is<resetQuitMsg>()) {
    quitPending = false;
    return {};
  } else if (msg.is<inputReadyMsg>()) {
    initInputReady = true;
    // Focus yields the blink command, which has to be returned to keep the cursor blinking. The
    // reset comes before enterConfigureMode, which sets the field up for its own first question.
    term::Cmd blink = input.textInput.focus();
    input.textInput.reset();
    if (startMode == startMode::startFirstRun) return term::Batch({blink, enterConfigureMode()});
    return blink;
  } else if (const auto* size = msg.msg_as<term::WindowSizeMsg>()) {
    return handleWindowSize(*size);
  } else if (const auto* key = msg.msg_as<term::KeyMsg>()) {
    return handleKey(*key);
  }

  // What was not consumed above, such as a mouse event other than the wheel, is offered to the
  // input line once the splash is up.
  if (splashShown) return input.update(msg);
  return {};
}

term::Cmd Model::handleWindowSize(const term::WindowSizeMsg& size) {
  width = size.width;
  height = size.height;
  viewport->setWidth(width);
  status.setWidth(width);
  // Four cells or fewer leave no positive width, which the field takes as "no scrolling".
  input.textInput.width = static_cast<int>(width - 4);
  // Later resizes only update the sizes; the splash and the timer belong to the first one,
  // otherwise each resize would add another splash.
  if (splashShown) return {};
  splashShown = true;
  // The usual four fixed rows are taken off, so height 24 gives 20. At height 4 or less the full
  // height is used instead, which avoids a zero or negative splash.
  const std::int64_t h = height - 4 > 0 ? height - 4 : height;
  viewport->addSplash(h);
  return term::Tick(
      std::chrono::milliseconds(100),
      [](std::chrono::steady_clock::time_point) -> term::Msg { return inputReadyMsg{}; });
}

// Each part is offered the key in turn, the active ones first; the input line takes what none
// of them wants, except Esc, which never reaches it.
term::Cmd Model::handleKey(const term::KeyMsg& key) {
  // An engaged optional means the key was consumed, even when the command inside is empty; nullopt
  // passes the key on. Testing the command instead of the optional would let handled keys leak to
  // the next part.
  if (auto cmd = screenKey(key)) return *cmd;
  // The menu closes before the wizard, the reply or the picker sees Esc, so one press dismisses
  // the menu without also cancelling what runs behind it.
  if (key.type == term::KeyType::Esc && input.menuVisible) {
    input.menuVisible = false;
    return {};
  }
  if (configState) {
    if (auto cmd = configureKey(key)) return *cmd;
  }
  if (reply.isStreaming) {
    if (auto cmd = replyKey(key)) return *cmd;
  }
  if (auto cmd = pickerKey(key)) return *cmd;
  // Reached only when neither the wizard nor a streaming reply claimed Ctrl+D; for those two the
  // key means cancel, not quit.
  if (key.type == term::KeyType::CtrlD) return quitKey();
  if (key.type == term::KeyType::Esc) return {};
  return input.update(key);
}

// Keys that work in every state: scrolling, the sources, a new frame.
std::optional<term::Cmd> Model::screenKey(const term::KeyMsg& key) {
  using term::KeyType;
  switch (key.type) {
    case KeyType::CtrlO:
      viewport->showSources = !viewport->showSources;
      return term::Cmd{};
    case KeyType::CtrlL:
      // The screen may hold what something else wrote, or a terminal's idea of widths gone
      // wrong: draw it anew.
      return term::ClearScreen();
    case KeyType::ShiftUp:
      viewport->scrollUp(3, viewportHeight());
      return term::Cmd{};
    case KeyType::ShiftDown:
      viewport->scrollDown(3);
      return term::Cmd{};
    case KeyType::PgUp: {
      const std::int64_t v = viewportHeight();
      viewport->scrollUp(v / 2, v);
      return term::Cmd{};
    }
    case KeyType::PgDown:
      viewport->scrollDown(viewportHeight() / 2);
      return term::Cmd{};
    default:
      return std::nullopt;
  }
}

std::optional<term::Cmd> Model::configureKey(const term::KeyMsg& key) {
  switch (key.type) {
    case term::KeyType::CtrlD:
    case term::KeyType::Esc:
      return cancelConfigure();
    case term::KeyType::Enter: {
      const std::string value(base::trimSpace(input.textInput.value()));
      // Cleared before submitting because the handler may prepare the field for the next step. A
      // refused value therefore leaves an empty field with the same question.
      input.textInput.reset();
      return handleConfigureSubmit(value);
    }
    default:
      return std::nullopt;
  }
}

std::optional<term::Cmd> Model::replyKey(const term::KeyMsg& key) {
  if (key.type != term::KeyType::CtrlD && key.type != term::KeyType::Esc) return std::nullopt;
  cancelStream();
  return term::Cmd{};
}

std::optional<term::Cmd> Model::pickerKey(const term::KeyMsg& key) {
  const Picker::KeyResult result = picker.handleKey(key);
  if (!result.handled) return std::nullopt;
  if (!result.chosen) return term::Cmd{};
  return choose(picker.kind, *result.chosen);
}

term::Cmd Model::quitKey() {
  // The first press arms quitting and a second one within two seconds quits. Presses at 0 s and 1
  // s end the program; presses at 0 s and 3 s arm it twice. Only one timer is pending at a time,
  // as a press while armed quits instead of starting another.
  if (quitPending) return term::Quit();
  quitPending = true;
  viewport->addInfo("Press Ctrl+D again to quit.");
  viewport->scrollOffset = 0;  // the hint must be seen, even from a scrolled-up view
  return term::Tick(
      std::chrono::seconds(2),
      [](std::chrono::steady_clock::time_point) -> term::Msg { return resetQuitMsg{}; });
}

term::Cmd Model::choose(pickerKind kind, const std::string& id) {
  switch (kind) {
    case pickerKind::pickerSessions:
      if (!client) return {};
      return cmdResume(client, id);
    case pickerKind::pickerAgents:
      cmdSelectAgent(id);
      return {};
  }
  return {};
}

term::Cmd Model::handleSubmit(const std::string& text) {
  if (!text.empty() && text.front() == '/') return handleSlashCommand(text);
  return sendMessage(text);
}

void Model::handleInitDone(const base::Result<std::vector<models::AgentSummary>>& list) {
  auto& c = conversation;
  if (!list) {
    viewport->addWarning("Could not load agents. Using default.");
  } else {
    c.agents = *list;
    // An agent missing from the list leaves the previous name in place. The status bar is filled
    // in below either way, also after a failed load.
    if (const auto* a = c.findAgent(c.agentID)) c.agentName = safeText(a->Name, true);
  }
  status.setServer(config.ServerURL);
  status.setAgent(c.agentName);
}

std::string Model::View() {
  if (width == 0 || height == 0) return "";
  const std::string& piece = look->glyphs.rule;
  std::string rule;
  rule.reserve(static_cast<std::size_t>(width) * piece.size());
  for (std::int64_t i = 0; i < width; ++i) rule += piece;
  const std::string separator = look->palette.ruleStyle.render(rule);
  // The picker replaces the transcript in the same number of rows, so the lines beneath do not
  // move when it opens or closes.
  std::string out =
      picker.onScreen() ? picker.view(width, viewportHeight()) : viewport->view(viewportHeight());
  out += '\n';
  out += separator;
  const std::string menu = input.viewMenu(width);
  if (!menu.empty()) {
    out += '\n';
    out += menu;
  }
  out += '\n';
  out += input.viewInput();
  out += '\n';
  out += separator;
  out += '\n';
  out += status.view();
  return out;
}

}  // namespace telvor::tui
