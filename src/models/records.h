#pragma once
// The records that travel between the program and the knowledge server.
//
// Plain values. Each names itself (`kName`, the name decoding errors give) and lists its fields
// once in `fields()`, in the order of their JSON keys, with how encoding writes an empty value
// (models/field.h); models/json.h maps them to and from JSON and is the only header here that
// pulls in a JSON library. Integers are signed 64-bit, texts UTF-8, flags booleans; an optional
// field is absent when the server sent no value or null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/field.h"

namespace telvor::models {

// The kind of an uploaded file as the server reports it; never interpreted by the client.
using ChatFileType = std::string;

// Where a packet of the streamed answer belongs.
struct Placement {
  int64_t TurnIndex = 0;
  int64_t TabIndex = 0;
  std::optional<int64_t> SubTurnIndex;

  static constexpr std::string_view kName = "Placement";
  static constexpr auto fields() {
    return fieldList(field("turn_index", &Placement::TurnIndex),
                     field("tab_index", &Placement::TabIndex),
                     field("sub_turn_index", &Placement::SubTurnIndex));
  }
  bool operator==(const Placement&) const = default;
};

// A document found by a search step of the answer.
struct SearchDoc {
  std::string DocumentID;
  std::string SemanticIdentifier;
  std::optional<std::string> Link;
  std::string SourceType;

  static constexpr std::string_view kName = "SearchDoc";
  static constexpr auto fields() {
    return fieldList(field("document_id", &SearchDoc::DocumentID),
                     field("semantic_identifier", &SearchDoc::SemanticIdentifier),
                     field("link", &SearchDoc::Link), field("source_type", &SearchDoc::SourceType));
  }
  bool operator==(const SearchDoc&) const = default;
};

// One agent offered by the server.
struct AgentSummary {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool IsDefaultPersona = false;
  bool IsVisible = false;

  static constexpr std::string_view kName = "AgentSummary";
  static constexpr auto fields() {
    return fieldList(field("id", &AgentSummary::ID), field("name", &AgentSummary::Name),
                     field("description", &AgentSummary::Description),
                     field("is_default_persona", &AgentSummary::IsDefaultPersona),
                     field("is_listed", &AgentSummary::IsVisible));
  }
  bool operator==(const AgentSummary&) const = default;
};

// One entry of the list of the user's chat sessions. Times are text exactly as the server sent
// them.
struct ChatSessionDetails {
  std::string ID;
  std::optional<std::string> Name;
  std::optional<int64_t> AgentID;
  std::string Created;
  std::string Updated;

  static constexpr std::string_view kName = "ChatSessionDetails";
  static constexpr auto fields() {
    return fieldList(field("id", &ChatSessionDetails::ID), field("name", &ChatSessionDetails::Name),
                     field("persona_id", &ChatSessionDetails::AgentID),
                     field("time_created", &ChatSessionDetails::Created),
                     field("time_updated", &ChatSessionDetails::Updated));
  }
  bool operator==(const ChatSessionDetails&) const = default;
};

// One message of a stored chat session.
struct ChatMessageDetail {
  int64_t MessageID = 0;
  std::optional<int64_t> ParentMessage;
  std::optional<int64_t> LatestChildMessage;
  std::string Message;
  std::string MessageType;
  std::string TimeSent;
  std::optional<std::string> Error;

  static constexpr std::string_view kName = "ChatMessageDetail";
  static constexpr auto fields() {
    using R = ChatMessageDetail;
    return fieldList(field("message_id", &R::MessageID), field("parent_message", &R::ParentMessage),
                     field("latest_child_message", &R::LatestChildMessage),
                     field("message", &R::Message), field("message_type", &R::MessageType),
                     field("time_sent", &R::TimeSent), field("error", &R::Error));
  }
  bool operator==(const ChatMessageDetail&) const = default;
};

// A stored chat session with its messages.
struct ChatSessionDetailResponse {
  std::string ChatSessionID;
  std::optional<std::string> Description;
  std::optional<int64_t> AgentID;
  std::optional<std::string> AgentName;
  std::vector<ChatMessageDetail> Messages;

  static constexpr std::string_view kName = "ChatSessionDetailResponse";
  static constexpr auto fields() {
    using R = ChatSessionDetailResponse;
    return fieldList(field("chat_session_id", &R::ChatSessionID),
                     field("description", &R::Description), field("persona_id", &R::AgentID),
                     field("persona_name", &R::AgentName), field("messages", &R::Messages));
  }
  bool operator==(const ChatSessionDetailResponse&) const = default;
};

// The body of a search. A present `PersonaID` of 0 is written.
struct SearchRequest {
  std::string Query;
  std::vector<std::string> Sources;
  std::vector<std::string> DocumentSets;
  std::optional<std::string> TimeCutoff;
  std::optional<int64_t> PersonaID;
  bool SkipQueryExpansion = false;

  static constexpr std::string_view kName = "SearchRequest";
  static constexpr auto fields() {
    using R = SearchRequest;
    return fieldList(field("query", &R::Query), omitWhenEmpty("sources", &R::Sources),
                     omitWhenEmpty("document_sets", &R::DocumentSets),
                     omitWhenEmpty("time_cutoff", &R::TimeCutoff),
                     omitWhenEmpty("persona_id", &R::PersonaID),
                     omitWhenEmpty("skip_query_expansion", &R::SkipQueryExpansion));
  }
  bool operator==(const SearchRequest&) const = default;
};

// One ranked result of a search.
struct SearchResult {
  std::optional<int64_t> CitationID;
  std::string Title;
  std::string Content;
  std::optional<std::string> Link;
  std::string SourceType;
  std::optional<std::string> UpdatedAt;

  static constexpr std::string_view kName = "SearchResult";
  static constexpr auto fields() {
    using R = SearchResult;
    return fieldList(field("citation_id", &R::CitationID), field("title", &R::Title),
                     field("content", &R::Content), field("link", &R::Link),
                     field("source_type", &R::SourceType), field("updated_at", &R::UpdatedAt));
  }
  bool operator==(const SearchResult&) const = default;
};

// The answer of a search. `Results` is absent when the server sent no list or null (written back
// as null by `search --raw`), and an empty list when it sent [] (written back as []).
struct SearchResponse {
  std::optional<std::vector<SearchResult>> Results;

  static constexpr std::string_view kName = "SearchResponse";
  static constexpr auto fields() { return fieldList(field("results", &SearchResponse::Results)); }
  bool operator==(const SearchResponse&) const = default;
};

// One file as the server stored it after an upload.
struct UserFileSnapshot {
  std::string ID;
  std::string Name;
  std::string FileID;
  ::telvor::models::ChatFileType ChatFileType;

  static constexpr std::string_view kName = "UserFileSnapshot";
  static constexpr auto fields() {
    using R = UserFileSnapshot;
    return fieldList(field("id", &R::ID), field("name", &R::Name), field("file_id", &R::FileID),
                     field("chat_file_type", &R::ChatFileType));
  }
  bool operator==(const UserFileSnapshot&) const = default;
};

// The answer to an upload.
struct CategorizedFilesSnapshot {
  std::vector<UserFileSnapshot> UserFiles;

  static constexpr std::string_view kName = "CategorizedFilesSnapshot";
  static constexpr auto fields() {
    return fieldList(field("user_files", &CategorizedFilesSnapshot::UserFiles));
  }
  bool operator==(const CategorizedFilesSnapshot&) const = default;
};

// A file attached to a chat message. `ID` is the server's file id (`FileID` of the upload
// answer).
struct FileDescriptorPayload {
  std::string ID;
  ChatFileType Type;
  std::string Name;

  static constexpr std::string_view kName = "FileDescriptorPayload";
  static constexpr auto fields() {
    using R = FileDescriptorPayload;
    return fieldList(field("id", &R::ID), field("type", &R::Type), omitWhenEmpty("name", &R::Name));
  }
  bool operator==(const FileDescriptorPayload&) const = default;
};

// Asks the server to open a new chat session.
struct ChatSessionCreationInfo {
  int64_t AgentID = 0;

  static constexpr std::string_view kName = "ChatSessionCreationInfo";
  static constexpr auto fields() {
    return fieldList(field("persona_id", &ChatSessionCreationInfo::AgentID));
  }
  bool operator==(const ChatSessionCreationInfo&) const = default;
};

// The body that sends a chat message (filled by the message stream).
struct SendMessagePayload {
  std::string Message;
  std::optional<std::string> ChatSessionID;
  std::optional<ChatSessionCreationInfo> ChatSessionInfo;
  std::optional<int64_t> ParentMessageID;
  std::vector<FileDescriptorPayload> FileDescriptors;
  std::string Origin;
  bool IncludeCitations = false;
  bool Stream = false;

  static constexpr std::string_view kName = "SendMessagePayload";
  static constexpr auto fields() {
    using R = SendMessagePayload;
    return fieldList(field("message", &R::Message),
                     omitWhenEmpty("chat_session_id", &R::ChatSessionID),
                     omitWhenEmpty("chat_session_info", &R::ChatSessionInfo),
                     field("parent_message_id", &R::ParentMessageID),
                     field("file_descriptors", &R::FileDescriptors), field("origin", &R::Origin),
                     field("include_citations", &R::IncludeCitations), field("stream", &R::Stream));
  }
  bool operator==(const SendMessagePayload&) const = default;
};

// The two small answer objects of the server operations, read by the same rules as the records.
// GET /chat/get-user-chat-sessions: {"sessions": [...]}; a missing key gives an empty list.
struct ChatSessionsResponse {
  std::vector<ChatSessionDetails> Sessions;

  static constexpr std::string_view kName = "ChatSessionsResponse";
  static constexpr auto fields() {
    return fieldList(field("sessions", &ChatSessionsResponse::Sessions));
  }
  bool operator==(const ChatSessionsResponse&) const = default;
};

// PUT /chat/rename-chat-session: the request body. Its keys are in sorted order, which is also the
// declared order here. Without a name the server picks one.
struct RenameChatSessionRequest {
  std::string ChatSessionID;
  std::optional<std::string> Name;

  static constexpr std::string_view kName = "RenameChatSessionRequest";
  static constexpr auto fields() {
    return fieldList(field("chat_session_id", &RenameChatSessionRequest::ChatSessionID),
                     omitWhenEmpty("name", &RenameChatSessionRequest::Name));
  }
  bool operator==(const RenameChatSessionRequest&) const = default;
};

// PUT /chat/rename-chat-session: the answer {"new_name": "..."}; a missing key gives empty text.
struct RenameChatSessionResponse {
  std::string NewName;

  static constexpr std::string_view kName = "RenameChatSessionResponse";
  static constexpr auto fields() {
    return fieldList(field("new_name", &RenameChatSessionResponse::NewName));
  }
  bool operator==(const RenameChatSessionResponse&) const = default;
};

// Every record: `decode` reads each of them (and a list of each), `toJson` writes them.
using Records = TypeList<Placement, SearchDoc, AgentSummary, ChatSessionDetails, ChatMessageDetail,
                         ChatSessionDetailResponse, SearchRequest, SearchResult, SearchResponse,
                         UserFileSnapshot, CategorizedFilesSnapshot, FileDescriptorPayload,
                         ChatSessionCreationInfo, SendMessagePayload, ChatSessionsResponse,
                         RenameChatSessionRequest, RenameChatSessionResponse>;

}  // namespace telvor::models
