// The agent and session pickers, resuming sessions and attachments: what the slash commands do.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "tui/app.h"

namespace telvor::tui {

namespace {

// Error messages can quote what a server sent, so they are neutralised before display; line breaks
// are kept.
std::string errorText(const base::Error& err) {
  return safeText(err.message());
}

}  // namespace

void Model::openServerPage(const std::string& path) {
  std::string base = config.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + path;
  // The order of the tests matters: over SSH the browser would start on the service's host, so
  // openBrowser is not even called. The user gets the address to open instead.
  const bool opened = !sshMode && openBrowser && openBrowser(address);
  if (opened) {
    viewport->addInfo("Opened " + safeText(address, true) + " in browser");
  } else {
    viewport->addWarning("Failed to open browser. Visit: " + safeText(address, true));
  }
}

void Model::cmdNew() {
  // The reply is cancelled while the conversation and transcript it belongs to still exist;
  // clearing first would let the cancellation act on the new chat.
  if (reply.isStreaming) cancelStream();
  conversation.startNew();
  viewport->clearAll();
  picker.clear();
  viewport->addSplash(viewportHeight());
  status.setSession("");
}

term::Cmd Model::cmdShowAgents() {
  viewport->addInfo("Loading agents...");
  return serverCall<AgentsLoadedMsg>(
      client, [](const api::ClientAPI& c, const base::Context& ctx) { return c.ListAgents(ctx); });
}

void Model::handleAgentsLoaded(const base::Result<std::vector<models::AgentSummary>>& list) {
  if (!list) {
    viewport->addError("Could not load agents: " + errorText(list.error()));
    return;
  }
  // Stores the fresh list first and then refers to the stored copy, so the ids offered in the
  // picker are the ones cmdSelectAgent can find later. An empty result replaces the old list too.
  const auto& agents = conversation.agents = *list;
  if (agents.empty()) {
    viewport->addInfo("No agents available.");
    return;
  }
  viewport->addInfo("Select an agent (Enter to select, Esc to cancel):");
  std::vector<pickerItem> items;
  items.reserve(agents.size());
  for (const auto& a : agents) {
    std::string label = fmt::format("{}: {}", a.ID, a.Name);
    if (a.ID == conversation.agentID) label += " *";
    if (!a.Description.empty()) {
      label += " - ";
      // The limit counts bytes, not characters, so the cut can fall inside a multi-byte character;
      // toValidUtf8 repairs the tail before the dots are added.
      if (a.Description.size() > 50) {
        label += base::toValidUtf8(a.Description.substr(0, 50)) + "...";
      } else {
        label += a.Description;
      }
    }
    // The row's id is the plain decimal number, which choose passes as text to cmdSelectAgent for
    // parsing.
    items.push_back({std::to_string(a.ID), safeText(label, true)});
  }
  picker.show(pickerKind::pickerAgents, std::move(items));
}

void Model::cmdSelectAgent(const std::string& text) {
  const std::string_view t = base::trimSpace(text);
  std::int64_t id = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // The whole trimmed text has to be a number that fits 64 bits. "12" passes, "12a" stops early at
  // the "a", and an overflowing number sets ec; the last two get the warning.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
    viewport->addWarning("Invalid agent ID. Use a number.");
    return;
  }
  auto& c = conversation;
  const models::AgentSummary* it = c.findAgent(id);
  if (it == nullptr) {
    viewport->addWarning(
        fmt::format("Agent {} not found. Use /agent to see available agents.", id));
    return;
  }
  c.agentID = it->ID;
  c.agentName = safeText(it->Name, true);
  status.setAgent(c.agentName);
  viewport->addInfo("Switched to agent: " + c.agentName);
  // The running configuration changes even when nothing is written to disk, as over SSH. The
  // callback touches only the agent id, which keeps settings from the environment or flags out of
  // the file, and a failed write leaves the choice in effect for this run.
  config.DefaultAgentID = it->ID;
  if (!sshMode && saveConfig) {
    (void)saveConfig({[id = it->ID](config::TelvorCliConfig& file) { file.DefaultAgentID = id; }});
  }
}

term::Cmd Model::cmdAttach(const std::string& path) {
  if (path.empty()) {
    viewport->addWarning("Usage: /attach <file_path>");
    return {};
  }
  // The path would be opened on the machine running the service, not on the remote user's, so the
  // upload is refused before any file is read.
  if (sshMode) {
    viewport->addError("Upload failed: attachments are not available over SSH");
    return {};
  }
  viewport->addInfo("Uploading " + safeText(path, true) + "...");
  // Both lambdas hold their own copy of the path because they outlive this call. The second one
  // carries the name along, since the server's result alone would not tell the handler which path
  // was uploaded.
  return serverCall(
      client,
      [path](const api::ClientAPI& c, const base::Context& ctx) { return c.UploadFile(ctx, path); },
      [path](base::Result<models::FileDescriptorPayload> descriptor) {
        return FileUploadedMsg{std::move(descriptor), path};
      });
}

void Model::handleFileUploaded(const base::Result<models::FileDescriptorPayload>& descriptor,
                               const std::string& fileName) {
  if (!descriptor) {
    viewport->addError("Upload failed: " + errorText(descriptor.error()));
    return;
  }
  // The descriptor is kept with the conversation while the input line gets only the cleaned name.
  // That name also takes a row, which viewportHeight subtracts.
  conversation.attachedFiles.push_back(*descriptor);
  const std::string name = safeText(fileName, true);
  input.addFile(name);
  viewport->addInfo("Attached: " + name);
}

term::Cmd Model::cmdSessions() {
  viewport->addInfo("Loading sessions...");
  return serverCall<SessionsLoadedMsg>(
      client,
      [](const api::ClientAPI& c, const base::Context& ctx) { return c.ListChatSessions(ctx); });
}

void Model::handleSessionsLoaded(
    const base::Result<std::vector<models::ChatSessionDetails>>& sessions) {
  if (!sessions) {
    viewport->addError("Could not load sessions: " + errorText(sessions.error()));
    return;
  }
  const auto& list = *sessions;
  if (list.empty()) {
    viewport->addInfo("No previous sessions found.");
    return;
  }
  viewport->addInfo("Select a session to resume (Enter to select, Esc to cancel):");
  std::vector<pickerItem> items;
  // At most 15 sessions become rows, in the order the server gave. With 20 sessions there are 15
  // rows and a last one saying 5 more.
  const std::size_t shown = std::min<std::size_t>(list.size(), 15);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& s = list[i];
    const std::string name = s.Name && !s.Name->empty() ? *s.Name : "Untitled";
    // The label shows just the first 8 bytes of the id, while the row keeps the full id for
    // resuming.
    const std::string label =
        fmt::format("{}  {}  ({})", base::toValidUtf8(s.ID.substr(0, 8)), name, s.Created);
    items.push_back({s.ID, safeText(label, true)});
  }
  if (list.size() > 15) {
    items.push_back({"", fmt::format("{} and {} more (use /resume <id> to open)",
                                     look->glyphs.ellipsis, list.size() - 15)});
  }
  picker.show(pickerKind::pickerSessions, std::move(items));
}

// Runs in the background, so it works on copies and reports through SessionResumedMsg, leaving the
// model untouched until handleSessionResumed.
term::Cmd cmdResume(ClientPtr client, const std::string& text) {
  return serverCall<SessionResumedMsg>(
      std::move(client),
      [text](const api::ClientAPI& c,
             const base::Context& ctx) -> base::Result<models::ChatSessionDetailResponse> {
        std::string id = text;
        // Text shorter than 36 code points is taken as a prefix: "3f2a" selects the first listed
        // session whose id begins with it, even if others match too. Without a match the text
        // itself is tried as an id. Longer text skips the extra list request.
        if (base::codePointCount(text) < 36) {
          auto list = c.ListChatSessions(ctx);
          if (!list) return base::fail(list.error());
          for (const auto& s : *list) {
            if (s.ID.compare(0, text.size(), text) == 0) {
              id = s.ID;
              break;
            }
          }
        }
        auto detail = c.GetChatSession(ctx, id);
        // The message quotes what the user typed rather than the id it was resolved to.
        if (!detail) return base::fail(base::errorf("session not found: {}", text));
        return detail;
      });
}

void Model::handleSessionResumed(const base::Result<models::ChatSessionDetailResponse>& detail) {
  if (!detail) {
    viewport->addError("Could not load session: " + errorText(detail.error()));
    return;
  }
  // A failed load has already returned, so a running reply is stopped only once there is a session
  // to replace it. It has to stop before the session id changes and the display is cleared.
  if (reply.isStreaming) cancelStream();
  auto& c = conversation;
  c.chatSessionID = detail->ChatSessionID;
  viewport->clearDisplay();
  status.setSession(detail->ChatSessionID);
  if (detail->AgentName) {
    c.agentName = safeText(*detail->AgentName, true);
    status.setAgent(c.agentName);
  }
  if (detail->AgentID) c.agentID = *detail->AgentID;
  for (const auto& m : detail->Messages) {
    // Messages of other types are not drawn. A stored answer goes in as one piece between
    // startAgent and finishAgent.
    if (m.MessageType == "user") {
      viewport->addUserMessage(safeMessageText(m.Message));
    } else if (m.MessageType == "assistant") {
      viewport->startAgent();
      viewport->appendToken(safeMessageText(m.Message));
      viewport->finishAgent();
    }
  }
  // Takes the last message whatever its type, so it may be one that the loop above did not draw.
  if (!detail->Messages.empty()) c.parentMessageID = detail->Messages.back().MessageID;
  const std::string description =
      detail->Description && !detail->Description->empty() ? *detail->Description : "Untitled";
  viewport->addInfo("Resumed session: " + safeText(description, true));
}

}  // namespace telvor::tui
