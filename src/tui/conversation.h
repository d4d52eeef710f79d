#pragma once
// The conversation a chat carries on: the server's session and where the next message continues
// it, the agent that answers, the citations of the reply in progress, and the files waiting to go
// with the next message.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace telvor::tui {

struct Conversation {
  std::optional<std::string> chatSessionID;
  std::optional<std::int64_t> parentMessageID = -1;
  std::int64_t agentID = 0;
  std::string agentName = "Default";
  // The agents most recently loaded from the server.
  std::vector<models::AgentSummary> agents;
  std::map<std::int64_t, std::string> citations;
  std::vector<models::FileDescriptorPayload> attachedFiles;
  // The reply in progress created the session; the server names it when the reply ends.
  bool needsRename = false;

  // A new chat: no session yet, the next message starts one. The agent and the attachments stay.
  void startNew() {
    chatSessionID.reset();
    parentMessageID = -1;
    needsRename = false;
    citations.clear();
  }

  // The first loaded agent with `id`, or null.
  const models::AgentSummary* findAgent(std::int64_t id) const {
    for (const auto& a : agents) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }

  // The session to be named now, once: the reply that created it has ended.
  std::optional<std::string> takeRename() {
    if (!needsRename || !chatSessionID) return std::nullopt;
    needsRename = false;
    return chatSessionID;
  }
};

}  // namespace telvor::tui
