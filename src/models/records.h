#pragma once
// The records that travel between the program and the knowledge server.
//
// Plain values. Fields are declared in the order of their JSON keys; the JSON mapping (keys, null
// versus left out, decoding rules) lives in models/json.h, which is the only header here that
// pulls in a JSON library. Integers are signed 64-bit, texts UTF-8, flags booleans; an optional
// field is absent when the server sent no value or null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor::models {

// The kind of an uploaded file as the server reports it; never interpreted by the client.
using ChatFileType = std::string;

// Where a packet of the streamed answer belongs.
struct Placement {
  int64_t TurnIndex = 0;                // "turn_index"
  int64_t TabIndex = 0;                 // "tab_index"
  std::optional<int64_t> SubTurnIndex;  // "sub_turn_index", written as null when absent

  bool operator==(const Placement&) const = default;
};

// A document found by a search step of the answer.
struct SearchDoc {
  std::string DocumentID;           // "document_id"
  std::string SemanticIdentifier;   // "semantic_identifier"
  std::optional<std::string> Link;  // "link"
  std::string SourceType;           // "source_type"

  bool operator==(const SearchDoc&) const = default;
};

// One agent offered by the server.
struct AgentSummary {
  int64_t ID = 0;                 // "id"
  std::string Name;               // "name"
  std::string Description;        // "description"
  bool IsDefaultPersona = false;  // "is_default_persona"
  bool IsVisible = false;         // "is_listed"

  bool operator==(const AgentSummary&) const = default;
};

// One entry of the list of the user's chat sessions. Times are text exactly as the server sent
// them.
struct ChatSessionDetails {
  std::string ID;                   // "id"
  std::optional<std::string> Name;  // "name"
  std::optional<int64_t> AgentID;   // "persona_id"
  std::string Created;              // "time_created"
  std::string Updated;              // "time_updated"

  bool operator==(const ChatSessionDetails&) const = default;
};

// One message of a stored chat session.
struct ChatMessageDetail {
  int64_t MessageID = 0;                      // "message_id"
  std::optional<int64_t> ParentMessage;       // "parent_message"
  std::optional<int64_t> LatestChildMessage;  // "latest_child_message"
  std::string Message;                        // "message"
  std::string MessageType;                    // "message_type"
  std::string TimeSent;                       // "time_sent"
  std::optional<std::string> Error;           // "error"

  bool operator==(const ChatMessageDetail&) const = default;
};

// A stored chat session with its messages.
struct ChatSessionDetailResponse {
  std::string ChatSessionID;                // "chat_session_id"
  std::optional<std::string> Description;   // "description"
  std::optional<int64_t> AgentID;           // "persona_id"
  std::optional<std::string> AgentName;     // "persona_name"
  std::vector<ChatMessageDetail> Messages;  // "messages"

  bool operator==(const ChatSessionDetailResponse&) const = default;
};

// The body of a search.
struct SearchRequest {
  std::string Query;                      // "query", always written
  std::vector<std::string> Sources;       // "sources", left out when empty
  std::vector<std::string> DocumentSets;  // "document_sets", left out when empty
  std::optional<std::string> TimeCutoff;  // "time_cutoff", left out when absent
  std::optional<int64_t> PersonaID;  // "persona_id", left out when absent (a present 0 is written)
  bool SkipQueryExpansion = false;   // "skip_query_expansion", left out when false

  bool operator==(const SearchRequest&) const = default;
};

// One ranked result of a search.
struct SearchResult {
  std::optional<int64_t> CitationID;     // "citation_id"
  std::string Title;                     // "title"
  std::string Content;                   // "content"
  std::optional<std::string> Link;       // "link"
  std::string SourceType;                // "source_type"
  std::optional<std::string> UpdatedAt;  // "updated_at"

  bool operator==(const SearchResult&) const = default;
};

// The answer of a search. `Results` is absent when the server sent no list or null (written back
// as null by `search --raw`), and an empty list when it sent [] (written back as []).
struct SearchResponse {
  std::optional<std::vector<SearchResult>> Results;  // "results"

  bool operator==(const SearchResponse&) const = default;
};

// One file as the server stored it after an upload.
struct UserFileSnapshot {
  std::string ID;                               // "id"
  std::string Name;                             // "name"
  std::string FileID;                           // "file_id"
  ::telvor::models::ChatFileType ChatFileType;  // "chat_file_type"

  bool operator==(const UserFileSnapshot&) const = default;
};

// The answer to an upload.
struct CategorizedFilesSnapshot {
  std::vector<UserFileSnapshot> UserFiles;  // "user_files"

  bool operator==(const CategorizedFilesSnapshot&) const = default;
};

// A file attached to a chat message.
struct FileDescriptorPayload {
  std::string ID;     // "id": the server's file id (`FileID` of the upload answer)
  ChatFileType Type;  // "type"
  std::string Name;   // "name", left out when empty

  bool operator==(const FileDescriptorPayload&) const = default;
};

// Asks the server to open a new chat session.
struct ChatSessionCreationInfo {
  int64_t AgentID = 0;  // "persona_id", always written

  bool operator==(const ChatSessionCreationInfo&) const = default;
};

// The body that sends a chat message (filled by the message stream).
struct SendMessagePayload {
  std::string Message;                       // "message"
  std::optional<std::string> ChatSessionID;  // "chat_session_id", left out when absent
  std::optional<ChatSessionCreationInfo>
      ChatSessionInfo;                                 // "chat_session_info", left out when absent
  std::optional<int64_t> ParentMessageID;              // "parent_message_id", null when absent
  std::vector<FileDescriptorPayload> FileDescriptors;  // "file_descriptors", always a list ([])
  std::string Origin;                                  // "origin"
  bool IncludeCitations = false;                       // "include_citations"
  bool Stream = false;                                 // "stream"

  bool operator==(const SendMessagePayload&) const = default;
};

// The two small answer objects of the server operations, read by the same rules as the records.
// GET /chat/get-user-chat-sessions: {"sessions": [...]}; a missing key gives an empty list.
struct ChatSessionsResponse {
  std::vector<ChatSessionDetails> Sessions;  // "sessions"

  bool operator==(const ChatSessionsResponse&) const = default;
};

// PUT /chat/rename-chat-session: the request body. Its keys are in sorted order, which is also the
// declared order here.
struct RenameChatSessionRequest {
  std::string ChatSessionID;        // "chat_session_id"
  std::optional<std::string> Name;  // "name", left out when absent (the server then picks a name)

  bool operator==(const RenameChatSessionRequest&) const = default;
};

// PUT /chat/rename-chat-session: the answer {"new_name": "..."}; a missing key gives empty text.
struct RenameChatSessionResponse {
  std::string NewName;  // "new_name"

  bool operator==(const RenameChatSessionResponse&) const = default;
};

}  // namespace telvor::models
