// Encoding of the records and events.

#include "models/json.h"

#include "base/json_util.h"

namespace telvor::models {

namespace {

using ojson = nlohmann::ordered_json;

// Keeps the key in the output when the value is absent: an optional holding 3 gives 3, an empty
// one gives null. Fields whose key must disappear instead are tested with `if` in the encoders
// below.
template <typename T>
ojson orNull(const std::optional<T>& value) {
  if (!value) {
    return nullptr;
  }
  return *value;
}

// An object whose first key is "placement" when the event has one.
ojson withPlacement(const std::optional<Placement>& placement) {
  // Starts as an object, not as a default null value, so an event without placement or other
  // fields is written as {}.
  auto out = ojson::object();
  if (placement) {
    out["placement"] = toJson(*placement);
  }
  return out;
}

}  // namespace

// An ordered_json object keeps keys in the order they are first assigned, so the order of these
// statements is the order of the output. Turn 2, tab 0 and no sub-turn give
// {"turn_index":2,"tab_index":0,"sub_turn_index":null}.
ojson toJson(const Placement& v) {
  ojson out = ojson::object();
  out["turn_index"] = v.TurnIndex;
  out["tab_index"] = v.TabIndex;
  out["sub_turn_index"] = orNull(v.SubTurnIndex);
  return out;
}

ojson toJson(const SearchDoc& v) {
  ojson out = ojson::object();
  out["document_id"] = v.DocumentID;
  out["semantic_identifier"] = v.SemanticIdentifier;
  out["link"] = orNull(v.Link);
  out["source_type"] = v.SourceType;
  return out;
}

ojson toJson(const AgentSummary& v) {
  ojson out = ojson::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  out["description"] = v.Description;
  out["is_default_persona"] = v.IsDefaultPersona;
  // The key differs from the member name, as it does for `AgentID`, which is written as
  // "persona_id"; renaming a member must not change the key.
  out["is_listed"] = v.IsVisible;
  return out;
}

ojson toJson(const ChatSessionDetails& v) {
  ojson out = ojson::object();
  out["id"] = v.ID;
  out["name"] = orNull(v.Name);
  out["persona_id"] = orNull(v.AgentID);
  out["time_created"] = v.Created;
  out["time_updated"] = v.Updated;
  return out;
}

ojson toJson(const ChatMessageDetail& v) {
  ojson out = ojson::object();
  out["message_id"] = v.MessageID;
  out["parent_message"] = orNull(v.ParentMessage);
  out["latest_child_message"] = orNull(v.LatestChildMessage);
  out["message"] = v.Message;
  out["message_type"] = v.MessageType;
  out["time_sent"] = v.TimeSent;
  out["error"] = orNull(v.Error);
  return out;
}

ojson toJson(const ChatSessionDetailResponse& v) {
  ojson out = ojson::object();
  out["chat_session_id"] = v.ChatSessionID;
  out["description"] = orNull(v.Description);
  out["persona_id"] = orNull(v.AgentID);
  out["persona_name"] = orNull(v.AgentName);
  // Goes through the list template of models/json.h, which calls the `ChatMessageDetail` overload
  // for each item; no messages give [].
  out["messages"] = toJson(v.Messages);
  return out;
}

// Only the query is unconditional, so a request with no filters set is just {"query":"..."}.
ojson toJson(const SearchRequest& v) {
  ojson out = ojson::object();
  out["query"] = v.Query;
  if (!v.Sources.empty()) {
    out["sources"] = v.Sources;
  }
  if (!v.DocumentSets.empty()) {
    out["document_sets"] = v.DocumentSets;
  }
  if (v.TimeCutoff) {
    out["time_cutoff"] = *v.TimeCutoff;
  }
  // Tests presence, not value: an id of 0 is still written.
  if (v.PersonaID) {
    out["persona_id"] = *v.PersonaID;
  }
  // False is expressed by leaving the key out, not by writing false.
  if (v.SkipQueryExpansion) {
    out["skip_query_expansion"] = true;
  }
  return out;
}

ojson toJson(const SearchResult& v) {
  ojson out = ojson::object();
  out["citation_id"] = orNull(v.CitationID);
  out["title"] = v.Title;
  out["content"] = v.Content;
  out["link"] = orNull(v.Link);
  out["source_type"] = v.SourceType;
  out["updated_at"] = orNull(v.UpdatedAt);
  return out;
}

ojson toJson(const SearchResponse& v) {
  ojson out = ojson::object();
  // Keeps two cases apart: an absent list gives null, a present but empty one gives []. The
  // explicit ojson(nullptr) gives both branches the same type.
  out["results"] = v.Results ? toJson(*v.Results) : ojson(nullptr);
  return out;
}

ojson toJson(const UserFileSnapshot& v) {
  ojson out = ojson::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  out["file_id"] = v.FileID;
  out["chat_file_type"] = v.ChatFileType;
  return out;
}

ojson toJson(const CategorizedFilesSnapshot& v) {
  ojson out = ojson::object();
  out["user_files"] = toJson(v.UserFiles);
  return out;
}

ojson toJson(const FileDescriptorPayload& v) {
  ojson out = ojson::object();
  out["id"] = v.ID;
  out["type"] = v.Type;
  if (!v.Name.empty()) {
    out["name"] = v.Name;
  }
  return out;
}

ojson toJson(const ChatSessionCreationInfo& v) {
  ojson out = ojson::object();
  out["persona_id"] = v.AgentID;
  return out;
}

ojson toJson(const SendMessagePayload& v) {
  ojson out = ojson::object();
  out["message"] = v.Message;
  // This test and the next are independent, so the output can hold either key, both or neither.
  if (v.ChatSessionID) {
    out["chat_session_id"] = *v.ChatSessionID;
  }
  if (v.ChatSessionInfo) {
    out["chat_session_info"] = toJson(*v.ChatSessionInfo);
  }
  // Unlike the two session keys above, this one is present even without a parent, as null.
  out["parent_message_id"] = orNull(v.ParentMessageID);
  out["file_descriptors"] = toJson(v.FileDescriptors);
  out["origin"] = v.Origin;
  out["include_citations"] = v.IncludeCitations;
  out["stream"] = v.Stream;
  return out;
}

ojson toJson(const ChatSessionsResponse& v) {
  ojson out = ojson::object();
  out["sessions"] = toJson(v.Sessions);
  return out;
}

ojson toJson(const RenameChatSessionRequest& v) {
  ojson out = ojson::object();
  out["chat_session_id"] = v.ChatSessionID;
  // An absent name removes the key, while a name that is present but empty is still written.
  if (v.Name) {
    out["name"] = *v.Name;
  }
  return out;
}

ojson toJson(const RenameChatSessionResponse& v) {
  ojson out = ojson::object();
  out["new_name"] = v.NewName;
  return out;
}

// --- Events ---------------------------------------------------------------------------------

ojson toJson(const SessionCreatedEvent& v) {
  ojson out = ojson::object();
  out["chat_session_id"] = v.ChatSessionID;
  return out;
}

ojson toJson(const MessageIDEvent& v) {
  ojson out = ojson::object();
  // Only the user's id can be left out; the reserved id is written even at its default of 0.
  if (v.UserMessageID) {
    out["user_message_id"] = *v.UserMessageID;
  }
  out["reserved_assistant_message_id"] = v.ReservedAgentMessageID;
  return out;
}

ojson toJson(const StopEvent& v) {
  ojson out = withPlacement(v.Placement);
  if (v.StopReason) {
    out["stop_reason"] = *v.StopReason;
  }
  return out;
}

ojson toJson(const ErrorEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["error"] = v.Error;
  if (v.StackTrace) {
    out["stack_trace"] = *v.StackTrace;
  }
  out["is_retryable"] = v.IsRetryable;
  return out;  // StatusCode is never written
}

ojson toJson(const MessageStartEvent& v) {
  ojson out = withPlacement(v.Placement);
  // An empty list drops the key here, whereas `SearchDocumentsEvent` writes null for the same
  // case.
  if (!v.Documents.empty()) {
    out["documents"] = toJson(v.Documents);
  }
  return out;
}

ojson toJson(const MessageDeltaEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["content"] = v.Content;
  return out;
}

ojson toJson(const SearchStartEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["is_internet_search"] = v.IsInternetSearch;
  return out;
}

ojson toJson(const SearchQueriesEvent& v) {
  ojson out = withPlacement(v.Placement);
  // Converting an empty vector directly would give [], so the empty case is turned into null by
  // hand.
  out["queries"] = v.Queries.empty() ? ojson(nullptr) : ojson(v.Queries);
  return out;
}

ojson toJson(const SearchDocumentsEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["documents"] = v.Documents.empty() ? ojson(nullptr) : toJson(v.Documents);
  return out;
}

ojson toJson(const ReasoningStartEvent& v) {
  return withPlacement(v.Placement);
}

ojson toJson(const ReasoningDeltaEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["reasoning"] = v.Reasoning;
  return out;
}

ojson toJson(const ReasoningDoneEvent& v) {
  return withPlacement(v.Placement);
}

ojson toJson(const CitationEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["citation_number"] = v.CitationNumber;
  out["document_id"] = v.DocumentID;
  return out;
}

ojson toJson(const ToolStartEvent& v) {
  ojson out = withPlacement(v.Placement);
  // The type is part of the event's own fields, so `encodeEventLine` shows it twice: once beside
  // "event" and once inside it.
  out["type"] = v.Type;
  out["tool_name"] = v.ToolName;
  return out;
}

ojson toJson(const DeepResearchPlanStartEvent& v) {
  return withPlacement(v.Placement);
}

ojson toJson(const DeepResearchPlanDeltaEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["content"] = v.Content;
  return out;
}

ojson toJson(const ResearchAgentStartEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["research_task"] = v.ResearchTask;
  return out;
}

ojson toJson(const IntermediateReportStartEvent& v) {
  return withPlacement(v.Placement);
}

ojson toJson(const IntermediateReportDeltaEvent& v) {
  ojson out = withPlacement(v.Placement);
  out["content"] = v.Content;
  return out;
}

ojson toJson(const UnknownEvent& v) {
  ojson out = withPlacement(v.Placement);
  // nlohmann::json keeps object keys sorted at every level; the conversion keeps that order.
  if (v.RawData && v.RawData->is_object() && !v.RawData->empty()) {
    // Copies the shared object into the ordered type; the original, which other copies of the
    // event may hold, is not touched.
    out["raw_data"] = ojson(*v.RawData);
  }
  return out;
}

// Overload resolution picks the encoder of the held type. Each alternative needs its own overload:
// a type without one would convert implicitly back to `StreamEvent` and call this function again
// without end.
ojson toJson(const StreamEvent& v) {
  return std::visit([](const auto& e) { return toJson(e); }, v);
}

// A `MessageDeltaEvent` with content "Hi" and no placement gives
// {"type":"message_delta","event":{"content":"Hi"}}.
std::string encodeEventLine(const StreamEvent& event) {
  ojson line = ojson::object();
  line["type"] = std::string(EventType(event));
  line["event"] = toJson(event);
  return base::dumpJson(line);
}

// Takes the object by value and moves it into shared storage, so a caller that moves its argument
// in avoids a deep copy. An empty object is kept here, though the `UnknownEvent` encoder later
// leaves it out.
std::shared_ptr<const nlohmann::json> makeRawData(nlohmann::json object) {
  // Lists, scalars and null all end as a null pointer, which `UnknownEvent` treats as absent data.
  if (!object.is_object()) {
    return nullptr;
  }
  return std::make_shared<const nlohmann::json>(std::move(object));
}

}  // namespace telvor::models
