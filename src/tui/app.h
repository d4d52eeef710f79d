#pragma once
// The chat interface's root model: its parts (transcript, picker, conversation, the reply being
// streamed, input line, status bar, wizard), message dispatch, keys, layout and the screen. Reply
// streaming lives in stream_adapter.cpp, the slash-command table in slash_commands.cpp, the
// pickers, sessions and attachments in commands.cpp, the connection wizard in configure.cpp.
//
// The program owns the model and updates it in place on one thread; the transcript and the
// wizard state are shared references so copies of a model (tests, benchmarks) see one state.
// Background commands capture copies of the client, ids and queues, never the model.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "models/events.h"
#include "models/records.h"
#include "term/key.h"
#include "term/msg.h"
#include "term/program.h"
#include "term/spinner.h"
#include "tui/conversation.h"
#include "tui/input.h"
#include "tui/look.h"
#include "tui/picker.h"
#include "tui/reply.h"
#include "tui/server_call.h"
#include "tui/statusbar.h"
#include "tui/viewport.h"

namespace telvor::tui {

// Stream messages name the reply's queue they came from: a cancelled reply's wait command still
// delivers later, and what it brings must not land on the reply that followed.
struct StreamEventMsg {
  models::StreamEvent Event;
  std::shared_ptr<api::EventQueue> Queue;
};
struct StreamDoneMsg {
  std::optional<base::Error> Err;
  std::shared_ptr<api::EventQueue> Queue;
};
// The results of server calls (see server_call.h): each carries its value or its error.
struct InitDoneMsg {
  base::Result<std::vector<models::AgentSummary>> Agents;
};
struct AgentsLoadedMsg {
  base::Result<std::vector<models::AgentSummary>> Agents;
};
struct SessionsLoadedMsg {
  base::Result<std::vector<models::ChatSessionDetails>> Sessions;
};
struct SessionResumedMsg {
  base::Result<models::ChatSessionDetailResponse> Detail;
};
struct FileUploadedMsg {
  base::Result<models::FileDescriptorPayload> Descriptor;
  std::string FileName;
};
struct inputReadyMsg {};
// The SSH service is shutting down: the chat says so and ends.
struct ServerShuttingDownMsg {};
struct resetQuitMsg {};
struct ConfigTestResultMsg {
  std::optional<base::Error> Err;
};

enum class startMode { startNormal = 0, startFirstRun = 1 };

enum class configStep { stepServerURL = 0, stepAPIKey = 1, stepTesting = 2 };

struct configState {
  configStep step = configStep::stepServerURL;
  std::string serverURL;
  std::string apiKey;
  base::CancelFunc cancelTest;
  term::Spinner spinner;
};

class Model : public term::Model {
 public:
  config::TelvorCliConfig config;
  ClientPtr client;
  // The parts of the chat. Keys go to the part that is active first (the wizard, the reply, the
  // picker), then to the input line.
  std::shared_ptr<tui::viewport> viewport;  // the transcript
  Picker picker;
  Conversation conversation;
  StreamingReply reply;
  inputModel input;
  statusBar status;
  std::shared_ptr<tui::configState> configState;  // present while the wizard runs
  std::int64_t width = 0;
  std::int64_t height = 0;
  tui::startMode startMode = startMode::startNormal;
  bool quitPending = false;
  bool splashShown = false;
  bool initInputReady = false;

  // Set for a model that serves an SSH connection: it never writes the configuration file,
  // refuses attachments and opens no browser.
  bool sshMode = false;

  // The look this chat draws with, chosen by `configure` for its terminal; shared by the
  // transcript, the picker, the input line and the status bar.
  std::shared_ptr<const Look> look = defaultLook();
  // The environment the look is chosen in: the process's, or an SSH session's own.
  Environment environment;

  // Seams for the outside world; the defaults are the real ones.
  std::function<ClientPtr(const config::TelvorCliConfig&)> newClient;
  // Writes a change into the configuration file's own record, never the effective settings
  // (which may hold a token that exists only in the environment).
  std::function<base::Status(const config::FileChange&)> saveConfig;
  std::function<bool(const std::string&)> openBrowser;

  // Chooses the look for the terminal (theme, glyphs, cluster widths).
  void configure(const term::TerminalTraits& traits) override;
  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() override;
  std::int64_t viewportHeight() const;
  // Draws with `look` from now on, everywhere (the default look when null).
  void setLook(std::shared_ptr<const Look> look);

  // Reply streaming.
  term::Cmd sendMessage(const std::string& text);
  term::Cmd handleStreamEvent(const models::StreamEvent& event);
  term::Cmd handleStreamDone();
  void finishStream();
  void cancelStream();
  // The service is going away: notice, a streaming reply stopped (its stop request sent, within
  // a bound), and the end of the program.
  term::Cmd handleServerShutdown();

  // Slash commands, pickers, sessions and attachments.
  term::Cmd handleSlashCommand(const std::string& text);
  void cmdNew();
  term::Cmd cmdShowAgents();
  void cmdSelectAgent(const std::string& text);
  term::Cmd cmdAttach(const std::string& path);
  term::Cmd cmdSessions();
  void handleAgentsLoaded(const base::Result<std::vector<models::AgentSummary>>& agents);
  void handleSessionsLoaded(const base::Result<std::vector<models::ChatSessionDetails>>& sessions);
  void handleSessionResumed(const base::Result<models::ChatSessionDetailResponse>& detail);
  void handleFileUploaded(const base::Result<models::FileDescriptorPayload>& descriptor,
                          const std::string& fileName);
  term::Cmd handleFileDrop(const std::string& path) { return cmdAttach(path); }
  // Opens the server's page at `path` in the browser, or tells where it is.
  void openServerPage(const std::string& path);

  // Connection setup wizard.
  term::Cmd enterConfigureMode();
  term::Cmd handleConfigureSubmit(const std::string& value);
  term::Cmd handleConfigureSpinnerTick(const term::Msg& tick);
  term::Cmd handleConfigTestResult(const ConfigTestResultMsg& msg);
  term::Cmd cancelConfigure();
  void exitConfigureMode();

 private:
  term::Cmd handleKey(const term::KeyMsg& key);
  // The keys of each part: nothing when the key is not the part's own.
  std::optional<term::Cmd> screenKey(const term::KeyMsg& key);
  std::optional<term::Cmd> configureKey(const term::KeyMsg& key);
  std::optional<term::Cmd> replyKey(const term::KeyMsg& key);
  std::optional<term::Cmd> pickerKey(const term::KeyMsg& key);
  term::Cmd quitKey();
  term::Cmd handleSubmit(const std::string& text);
  void handleInitDone(const base::Result<std::vector<models::AgentSummary>>& agents);
  term::Cmd handleWindowSize(const term::WindowSizeMsg& size);
  // Acts on the picker row with `id` that Enter chose.
  term::Cmd choose(pickerKind kind, const std::string& id);
  void appendReplyText(std::string_view text);
};

Model NewModel(const config::TelvorCliConfig& config, ClientPtr client);
Model NewFirstRunModel(const config::TelvorCliConfig& config);

// A background command: ListAgents, reported as InitDoneMsg.
term::Cmd loadAgentsCmd(ClientPtr client);
// A background command receiving one event of `queue`: StreamEventMsg, or StreamDoneMsg once
// the queue is closed.
term::Cmd WaitForStreamEvent(std::shared_ptr<api::EventQueue> queue);
// A background command resuming the session named by `text` (a full id or an id prefix).
term::Cmd cmdResume(ClientPtr client, const std::string& text);

// Server-provided (or user-typed) text made safe for the transcript: controls other than
// newline and tab neutralised, tabs expanded, bidirectional controls replaced. `singleLine` also
// turns line breaks into spaces.
std::string safeText(std::string_view text, bool singleLine = false);
// The text of a message (an answer, or a user's message of a stored session): as `safeText`, but
// its bidirectional controls stay, for right-to-left writing.
std::string safeMessageText(std::string_view text);

}  // namespace telvor::tui
