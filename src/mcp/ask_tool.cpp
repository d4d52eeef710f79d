// The ask tool: one question streamed into one result, with the progress `ask` shows at a
// terminal sent as progress notifications.

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/text.h"
#include "exitcodes/exitcodes.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_results.h"
#include "mcp/tools.h"
#include "oneshot/ask_events.h"

namespace telvor::mcp {

namespace {

struct Citation {
  int64_t number;
  std::string documentID;
};

// What the events of one answer add up to. Of the text only as much is kept as the result can
// show, however long the answer grows; the rest is counted.
struct Answer {
  std::string text;
  std::size_t textCharacters = 0;  // all of them, kept or not
  std::optional<std::string> chatSessionID;
  std::optional<int64_t> messageID;
  std::vector<Citation> citations;
  std::map<std::string, models::SearchDoc> documents;  // by document id, as they appeared
  std::optional<base::Error> failure;
  bool stopped = false;

  void noteDocuments(const std::vector<models::SearchDoc>& docs) {
    for (const auto& d : docs) documents.try_emplace(d.DocumentID, d);
  }

  Json citationsJson() const {
    Json list = Json::array();
    for (const auto& c : citations) {
      Json item = Json::object();
      item["number"] = c.number;
      item["document_id"] = c.documentID;
      const auto doc = documents.find(c.documentID);
      item["title"] = doc == documents.end() ? Json(nullptr) : Json(doc->second.SemanticIdentifier);
      item["url"] =
          doc == documents.end() || !doc->second.Link ? Json(nullptr) : Json(*doc->second.Link);
      list.push_back(std::move(item));
    }
    return list;
  }
};

// Takes in one event; true when the answer is over.
bool take(Answer& answer, models::StreamEvent& event, CallScope& scope) {
  if (auto* created = std::get_if<models::SessionCreatedEvent>(&event)) {
    answer.chatSessionID = created->ChatSessionID;
  } else if (const auto* ids = std::get_if<models::MessageIDEvent>(&event)) {
    answer.messageID = ids->ReservedAgentMessageID;
  } else if (const auto* delta = std::get_if<models::MessageDeltaEvent>(&event)) {
    answer.textCharacters += base::codePointCount(delta->Content);
    // One character past the limit is enough to know that it is cut.
    if (answer.text.size() <= 4 * (kMaxToolText + 1)) answer.text += delta->Content;
  } else if (const auto* start = std::get_if<models::MessageStartEvent>(&event)) {
    answer.noteDocuments(start->Documents);
  } else if (const auto* cited = std::get_if<models::CitationEvent>(&event)) {
    const bool seen =
        std::any_of(answer.citations.begin(), answer.citations.end(),
                    [&](const Citation& c) { return c.number == cited->CitationNumber; });
    if (!seen) answer.citations.push_back({cited->CitationNumber, cited->DocumentID});
  } else if (const auto* err = std::get_if<models::ErrorEvent>(&event)) {
    answer.failure = oneshot::askFailure(*err);
    return true;
  } else if (std::holds_alternative<models::StopEvent>(event)) {
    answer.stopped = true;
    return true;
  }
  if (const auto* docs = std::get_if<models::SearchDocumentsEvent>(&event)) {
    answer.noteDocuments(docs->Documents);
  }
  for (auto& line : oneshot::progressLines(event)) scope.progress(std::move(line));
  return false;
}

// Takes in the events of an answer on the transport's thread; the call's thread reads the answer
// once it is over. Progress notifications never wait for the client.
class AnswerCollector final : public api::WaitedStreamConsumer {
 public:
  AnswerCollector(CallScope& scope, base::CancelFunc endStream)
      : scope_(scope), endStream_(std::move(endStream)) {}

  api::StreamFlow onEvents(std::span<models::StreamEvent> events) override {
    for (auto& event : events) {
      if (over_) break;
      if ((over_ = take(answer, event, scope_))) endStream_();
    }
    return api::StreamFlow::Continue;
  }

  Answer answer;  // read once the answer is over

 private:
  CallScope& scope_;
  base::CancelFunc endStream_;
  bool over_ = false;
};

}  // namespace

std::pair<std::string, bool> cutAnswer(std::string_view answer, std::size_t total,
                                       std::size_t limit) {
  if (total <= limit) return {std::string(answer), false};
  std::size_t characters = 0;
  std::size_t end = 0;
  for (; end < answer.size(); ++end) {
    const bool continuation = (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80;
    if (!continuation && characters++ == limit) break;
  }
  std::string cut(answer.substr(0, end));
  if (!cut.ends_with('\n')) cut += '\n';
  cut += fmt::format("[answer cut at {} of {} characters]", limit, total);
  return {std::move(cut), true};
}

std::optional<Json> TelvorTools::ask(const Json& arguments, CallScope& scope) {
  const std::string question = arguments["question"].get<std::string>();
  std::optional<std::string> chatSessionID;
  if (const auto id = arguments.find("chat_session_id"); id != arguments.end()) {
    chatSessionID = std::string(base::trimSpace(id->get_ref<const std::string&>()));
  }
  int64_t agentID = config_.DefaultAgentID;
  if (const auto agent = arguments.find("agent_id"); agent != arguments.end()) {
    agentID = *integerArgument(*agent);
  }
  auto api = client();
  int64_t parent = -1;
  if (chatSessionID) {
    auto parentID = oneshot::followUpParent(*api, scope.context(), *chatSessionID);
    if (scope.context().cancelled()) return std::nullopt;
    if (!parentID) return failedCall(parentID.error());
    parent = *parentID;
  }

  // The answer is taken in where it is parsed; this thread waits for its end. The stream is
  // abandoned at its end marker: cancelling ends its transfer.
  auto [streamCtx, endStream] = base::withCancel(scope.context());
  auto collector = std::make_shared<AnswerCollector>(scope, endStream);
  collector->answer.chatSessionID = chatSessionID;
  api->SendMessageStreamTo(streamCtx, question, chatSessionID, agentID, parent, {}, collector);
  collector->waitForEnd();
  endStream();
  Answer& answer = collector->answer;

  if (scope.context().cancelled()) {
    // As after an interrupt of `ask`: the server stops generating the abandoned answer.
    if (answer.chatSessionID && !answer.chatSessionID->empty()) {
      api->StopChatSession(scope.cleanupContext(), *answer.chatSessionID);
    }
    return std::nullopt;
  }
  auto [text, truncated] = cutAnswer(answer.text, answer.textCharacters);
  if (!answer.stopped && !answer.failure) {
    answer.failure = exitcodes::New(exitcodes::Code::General, "stream ended unexpectedly");
  }
  if (answer.failure) {
    std::vector<std::string> partial;
    if (!answer.text.empty()) partial.push_back(std::move(text));
    return failedCall(*answer.failure, std::move(partial));
  }
  Json output = Json::object();
  output["answer"] = text;
  output["chat_session_id"] = answer.chatSessionID ? Json(*answer.chatSessionID) : Json(nullptr);
  output["message_id"] = answer.messageID ? Json(*answer.messageID) : Json(nullptr);
  output["citations"] = answer.citationsJson();
  output["truncated"] = truncated;
  return structuredResult(std::move(text), std::move(output));
}

}  // namespace telvor::mcp
