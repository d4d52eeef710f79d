// Streaming a reply: the message request, one outstanding wait command per reply, and the
// effect of each stream event on the transcript and the conversation state.
#include <chrono>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/work_pool.h"
#include "tui/app.h"

namespace telvor::tui {

namespace {

// How long a chat ended by the service's shutdown waits for the stop request of its reply.
constexpr auto kShutdownStopTimeout = std::chrono::seconds(2);

term::Msg takeStreamEvent(const std::shared_ptr<api::EventQueue>& queue) {
  if (auto event = queue->tryRecv()) return StreamEventMsg{std::move(*event), queue};
  return StreamDoneMsg{std::nullopt, queue};  // readable and empty: closed
}

}  // namespace

// No thread waits for the next event: the queue tells when it has one (or has closed), and the
// event is taken then, one per message as the model asks. The queue tells on the producer's
// thread, which must never wait or run our work (it holds its own lock then): the taking is
// handed to the pool.
term::Cmd WaitForStreamEvent(std::shared_ptr<api::EventQueue> queue) {
  return [queue = std::move(queue)](std::stop_token) -> term::Msg {
    if (auto event = queue->tryRecv()) return StreamEventMsg{std::move(*event), queue};
    return term::AwaitMsg{[queue](std::function<void(term::Msg)> reply) {
      queue->whenReadable([queue, reply = std::move(reply)] {
        const bool queued =
            base::WorkPool::shared().submit([queue, reply] { reply(takeStreamEvent(queue)); });
        if (!queued) reply(StreamDoneMsg{std::nullopt, queue});
      });
    }};
  };
}

term::Cmd Model::sendMessage(const std::string& text) {
  if (reply.isStreaming) return {};
  // What is sent, and whatever answers it, shows at the bottom: a scrolled-up view follows.
  viewport->scrollOffset = 0;
  if (!client) {
    viewport->addError("Not connected. Use /configure to set up the connection.");
    return {};
  }
  viewport->addUserMessage(text);
  viewport->startAgent();
  auto& c = conversation;
  std::vector<models::FileDescriptorPayload> files = std::exchange(c.attachedFiles, {});
  input.clearFiles();
  c.citations.clear();
  status.setStreaming(true);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  reply.start(cancel);
  reply.streamCh = client->SendMessageStream(ctx, text, c.chatSessionID, c.agentID,
                                             c.parentMessageID, std::move(files));
  return WaitForStreamEvent(reply.streamCh);
}

term::Cmd Model::handleStreamEvent(const models::StreamEvent& event) {
  if (!reply.isStreaming) return {};
  auto& c = conversation;
  bool ended = false;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, models::SessionCreatedEvent>) {
          c.chatSessionID = e.ChatSessionID;
          c.needsRename = true;
          status.setSession(e.ChatSessionID);
        } else if constexpr (std::is_same_v<T, models::MessageIDEvent>) {
          c.parentMessageID = e.ReservedAgentMessageID;
        } else if constexpr (std::is_same_v<T, models::MessageStartEvent>) {
          reply.agentStarted = true;
        } else if constexpr (std::is_same_v<T, models::MessageDeltaEvent>) {
          reply.agentStarted = true;
          appendReplyText(e.Content);
        } else if constexpr (std::is_same_v<T, models::DeepResearchPlanDeltaEvent> ||
                             std::is_same_v<T, models::IntermediateReportDeltaEvent>) {
          appendReplyText(e.Content);
        } else if constexpr (std::is_same_v<T, models::ReasoningStartEvent>) {
          viewport->addInfo("Thinking" + look->glyphs.ellipsis);
        } else if constexpr (std::is_same_v<T, models::SearchStartEvent>) {
          viewport->addInfo((e.IsInternetSearch ? "Web search" : "Searching") +
                            look->glyphs.ellipsis);
        } else if constexpr (std::is_same_v<T, models::SearchQueriesEvent>) {
          if (!e.Queries.empty()) {
            std::string line = "Searching: ";
            for (std::size_t i = 0; i < e.Queries.size() && i < 3; ++i) {
              if (i > 0) line += ", ";
              line += "\"" + safeText(e.Queries[i], true) + "\"";
            }
            viewport->addInfo(line);
          }
        } else if constexpr (std::is_same_v<T, models::SearchDocumentsEvent>) {
          const auto n = e.Documents.size();
          viewport->addInfo(fmt::format("Found {} document{}", n, n == 1 ? "" : "s"));
        } else if constexpr (std::is_same_v<T, models::ToolStartEvent>) {
          viewport->addInfo("Using " + safeText(e.ToolName, true) + look->glyphs.ellipsis);
        } else if constexpr (std::is_same_v<T, models::ResearchAgentStartEvent>) {
          viewport->addInfo("Researching: " + safeText(e.ResearchTask));
        } else if constexpr (std::is_same_v<T, models::CitationEvent>) {
          c.citations[e.CitationNumber] = safeText(e.DocumentID, true);
        } else if constexpr (std::is_same_v<T, models::StopEvent>) {
          finishStream();
          ended = true;
        } else if constexpr (std::is_same_v<T, models::ErrorEvent>) {
          viewport->addError(safeText(e.Error));
          finishStream();
          ended = true;
        }
      },
      event);
  if (ended) return {};
  return WaitForStreamEvent(reply.streamCh);
}

void Model::appendReplyText(std::string_view text) {
  viewport->appendToken(safeMessageText(reply.take(text)));
}

term::Cmd Model::handleStreamDone() {
  if (reply.isStreaming) finishStream();
  return {};
}

void Model::finishStream() {
  if (const std::string held = reply.flush(); !held.empty()) {
    viewport->appendToken(safeMessageText(held));
  }
  viewport->finishAgent();
  const auto& citations = conversation.citations;
  if (reply.agentStarted && !citations.empty()) viewport->addCitations(citations);
  reply.end();
  status.setStreaming(false);
  if (!client) return;
  if (const auto session = conversation.takeRename()) {
    callAndForget(client, [id = *session](const api::ClientAPI& c) {
      (void)c.RenameChatSession(base::Context::background(), id, std::nullopt);
    });
  }
}

term::Cmd Model::handleServerShutdown() {
  viewport->addWarning("The server is shutting down.");
  std::optional<std::string> stopFor;
  if (reply.isStreaming) {
    reply.streamCancel.fire();
    stopFor = conversation.chatSessionID;
    finishStream();
    viewport->addInfo("Generation stopped.");
  }
  if (!stopFor || !client) return term::Quit();
  // The stop request goes out before the chat ends, within a bound that keeps the shutdown short.
  return term::Sequence({[c = client, id = *stopFor](std::stop_token) -> term::Msg {
                           auto [ctx, cancel] =
                               base::withTimeout(base::Context::background(), kShutdownStopTimeout);
                           c->StopChatSession(ctx, id);
                           cancel();
                           return {};
                         },
                         term::Quit()});
}

void Model::cancelStream() {
  reply.streamCancel.fire();
  if (conversation.chatSessionID && client) {
    callAndForget(client, [id = *conversation.chatSessionID](const api::ClientAPI& c) {
      c.StopChatSession(base::Context::background(), id);
    });
  }
  finishStream();
  viewport->addInfo("Generation stopped.");
}

}  // namespace telvor::tui
