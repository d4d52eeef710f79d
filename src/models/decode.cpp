// Decoding of the records (general rules): a missing key or null gives an absent
// optional or the zero value; unknown keys are ignored; a value of the wrong kind is an error.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/json_dom.h"

namespace telvor::models {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Carries the first decoding error and the path of the value being read ("AgentSummary.id").
class Decoder {
 public:
  bool failed() const { return error_.has_value(); }
  // Valid only after failed() has returned true, since it reads the optional unchecked.
  base::Error error() const { return *error_; }

  // Only the first error is kept, so the message names the place where decoding went wrong first.
  // A number is quoted with its value, so 1.5 for an agent's ID is reported with "1.5",
  // "AgentSummary.id" and "(integer)". The top-level value has an empty path and is called
  // "value".
  void fail(std::string_view path, element value, std::string_view want) {
    if (error_) {
      return;
    }
    std::string what(jsondom::kindName(value));
    if (value.is_number()) {
      what += " " + simdjson::minify(value);
    }
    error_ = base::errorf("cannot decode {} as {} ({})", what,
                          path.empty() ? std::string_view("value") : path, want);
  }

 private:
  std::optional<base::Error> error_;
};

// The value under `key` (the last one when the key repeats); nothing when missing or null.
std::optional<element> field(simdjson::dom::object object, std::string_view key) {
  // The loop runs to the end on purpose, so that the last duplicate wins. The null test comes
  // after it: {"id": 1, "id": null} counts as having no id, not as 1.
  std::optional<element> found;
  for (auto item : object) {
    if (item.key == key) {
      found = item.value;
    }
  }
  if (found && found->is_null()) {
    return std::nullopt;
  }
  return found;
}

// Joins "AgentSummary" and "id" into "AgentSummary.id" for error messages.
std::string join(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// --- Scalars (the value is present and not null) --------------------------------------------

void read(Decoder& d, element v, const std::string& path, int64_t& out) {
  // The type is checked before converting, because simdjson's conversions throw on a mismatch.
  // Integers above INT64_MAX, such as 9223372036854775808, are refused rather than wrapped, and so
  // is a value written as 1.0, which is a double.
  if (v.type() == element_type::INT64) {
    out = int64_t(v);
  } else if (v.type() == element_type::UINT64 && uint64_t(v) <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(uint64_t(v));
  } else {
    d.fail(path, v, "integer");
  }
}

void read(Decoder& d, element v, const std::string& path, std::string& out) {
  if (v.is_string()) {
    // Copied because the view points into the parsed document, which is gone once decode()
    // returns.
    out = std::string(std::string_view(v));
  } else {
    d.fail(path, v, "text");
  }
}

// Only true and false are accepted; 0, 1 or "true" in quotes is an error.
void read(Decoder& d, element v, const std::string& path, bool& out) {
  if (v.is_bool()) {
    out = bool(v);
  } else {
    d.fail(path, v, "flag");
  }
}

// Lists and optionals call read() again for their content, so they can hold scalars, records or
// each other.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::vector<T>& out);
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::optional<T>& out);

// --- Records --------------------------------------------------------------------------------

// Reads the fields of one record: `fields(r, record)` calls `r(key, member)` for each field.
class Fields {
 public:
  // The decoder and the path are held by reference, so both must outlive this object.
  Fields(Decoder& d, simdjson::dom::object object, const std::string& path)
      : d_(d), object_(object), path_(path) {}

  // After the first error the remaining fields are skipped. A missing or null key does not touch
  // the member, which keeps the value it had before; decode() starts from a value-initialized
  // record, so that is the default.
  template <typename T>
  void operator()(std::string_view key, T& member) {
    if (d_.failed()) {
      return;
    }
    if (auto v = field(object_, key)) {
      read(d_, *v, join(path_, key), member);
    }
  }

 private:
  Decoder& d_;
  simdjson::dom::object object_;
  const std::string& path_;
};

// Each overload below ties the JSON keys of one record to its members. The key must match the JSON
// exactly, including case, and the member's type selects the read() that checks the value. The
// order of the calls decides which error is reported when several fields are wrong. A member not
// listed here is not filled by decoding.
template <typename F>
void fields(F& f, Placement& v) {
  f("turn_index", v.TurnIndex);
  f("tab_index", v.TabIndex);
  f("sub_turn_index", v.SubTurnIndex);
}
template <typename F>
void fields(F& f, SearchDoc& v) {
  f("document_id", v.DocumentID);
  f("semantic_identifier", v.SemanticIdentifier);
  f("link", v.Link);
  f("source_type", v.SourceType);
}
// Key and member names differ in places: "is_listed" fills IsVisible. Error messages use the key.
template <typename F>
void fields(F& f, AgentSummary& v) {
  f("id", v.ID);
  f("name", v.Name);
  f("description", v.Description);
  f("is_default_persona", v.IsDefaultPersona);
  f("is_listed", v.IsVisible);
}
// "persona_id" in the JSON is AgentID in the record, here and in several records below.
template <typename F>
void fields(F& f, ChatSessionDetails& v) {
  f("id", v.ID);
  f("name", v.Name);
  f("persona_id", v.AgentID);
  f("time_created", v.Created);
  f("time_updated", v.Updated);
}
template <typename F>
void fields(F& f, ChatMessageDetail& v) {
  f("message_id", v.MessageID);
  f("parent_message", v.ParentMessage);
  f("latest_child_message", v.LatestChildMessage);
  f("message", v.Message);
  f("message_type", v.MessageType);
  f("time_sent", v.TimeSent);
  f("error", v.Error);
}
// This record takes its ID from "chat_session_id", whereas ChatSessionDetails takes it from "id".
template <typename F>
void fields(F& f, ChatSessionDetailResponse& v) {
  f("chat_session_id", v.ChatSessionID);
  f("description", v.Description);
  f("persona_id", v.AgentID);
  f("persona_name", v.AgentName);
  f("messages", v.Messages);
}
// Here "persona_id" goes to a member called PersonaID, not AgentID.
template <typename F>
void fields(F& f, SearchRequest& v) {
  f("query", v.Query);
  f("sources", v.Sources);
  f("document_sets", v.DocumentSets);
  f("time_cutoff", v.TimeCutoff);
  f("persona_id", v.PersonaID);
  f("skip_query_expansion", v.SkipQueryExpansion);
}
template <typename F>
void fields(F& f, SearchResult& v) {
  f("citation_id", v.CitationID);
  f("title", v.Title);
  f("content", v.Content);
  f("link", v.Link);
  f("source_type", v.SourceType);
  f("updated_at", v.UpdatedAt);
}
template <typename F>
void fields(F& f, SearchResponse& v) {
  f("results", v.Results);
}
template <typename F>
void fields(F& f, UserFileSnapshot& v) {
  f("id", v.ID);
  f("name", v.Name);
  f("file_id", v.FileID);
  f("chat_file_type", v.ChatFileType);
}
template <typename F>
void fields(F& f, CategorizedFilesSnapshot& v) {
  f("user_files", v.UserFiles);
}
template <typename F>
void fields(F& f, FileDescriptorPayload& v) {
  f("id", v.ID);
  f("type", v.Type);
  f("name", v.Name);
}
template <typename F>
void fields(F& f, ChatSessionCreationInfo& v) {
  f("persona_id", v.AgentID);
}
// The parent's key is "parent_message_id" here but "parent_message" in ChatMessageDetail, so the
// two lists cannot be copied from each other.
template <typename F>
void fields(F& f, SendMessagePayload& v) {
  f("message", v.Message);
  f("chat_session_id", v.ChatSessionID);
  f("chat_session_info", v.ChatSessionInfo);
  f("parent_message_id", v.ParentMessageID);
  f("file_descriptors", v.FileDescriptors);
  f("origin", v.Origin);
  f("include_citations", v.IncludeCitations);
  f("stream", v.Stream);
}
template <typename F>
void fields(F& f, ChatSessionsResponse& v) {
  f("sessions", v.Sessions);
}
template <typename F>
void fields(F& f, RenameChatSessionRequest& v) {
  f("chat_session_id", v.ChatSessionID);
  f("name", v.Name);
}
template <typename F>
void fields(F& f, RenameChatSessionResponse& v) {
  f("new_name", v.NewName);
}

// Name used in error messages. A record without a specialization still compiles, but its errors
// would then read "record.id" instead of naming the type, so a new record needs an entry here as
// well as a fields() overload.
template <typename T>
constexpr std::string_view recordName = "record";
template <>
constexpr std::string_view recordName<Placement> = "Placement";
template <>
constexpr std::string_view recordName<SearchDoc> = "SearchDoc";
template <>
constexpr std::string_view recordName<AgentSummary> = "AgentSummary";
template <>
constexpr std::string_view recordName<ChatSessionDetails> = "ChatSessionDetails";
template <>
constexpr std::string_view recordName<ChatMessageDetail> = "ChatMessageDetail";
template <>
constexpr std::string_view recordName<ChatSessionDetailResponse> = "ChatSessionDetailResponse";
template <>
constexpr std::string_view recordName<SearchRequest> = "SearchRequest";
template <>
constexpr std::string_view recordName<SearchResult> = "SearchResult";
template <>
constexpr std::string_view recordName<SearchResponse> = "SearchResponse";
template <>
constexpr std::string_view recordName<UserFileSnapshot> = "UserFileSnapshot";
template <>
constexpr std::string_view recordName<CategorizedFilesSnapshot> = "CategorizedFilesSnapshot";
template <>
constexpr std::string_view recordName<FileDescriptorPayload> = "FileDescriptorPayload";
template <>
constexpr std::string_view recordName<ChatSessionCreationInfo> = "ChatSessionCreationInfo";
template <>
constexpr std::string_view recordName<SendMessagePayload> = "SendMessagePayload";
template <>
constexpr std::string_view recordName<ChatSessionsResponse> = "ChatSessionsResponse";
template <>
constexpr std::string_view recordName<RenameChatSessionRequest> = "RenameChatSessionRequest";
template <>
constexpr std::string_view recordName<RenameChatSessionResponse> = "RenameChatSessionResponse";

// True for exactly those types that have a fields() overload taking a Fields object. This keeps
// the record version of read() from competing with those for numbers, text, flags, lists and
// optionals.
template <typename T>
concept Record = requires(Fields& f, T& v) {
  fields(f, v);
};

template <Record T>
void read(Decoder& d, element v, const std::string& path, T& out) {
  // Checked before the conversion to an object below, which would throw for another kind. This
  // error uses the path handed in, so it names the enclosing field, while errors inside the record
  // start from the record's own name.
  if (!v.is_object()) {
    d.fail(path, v, std::string(recordName<T>));
    return;
  }
  // A nested record's fields are named after the record type, as the server names them.
  std::string recordPath(recordName<T>);
  // recordPath has to be a named variable, because Fields keeps a reference to it while fields()
  // runs.
  Fields f(d, simdjson::dom::object(v), recordPath);
  fields(f, out);
}

// Elements are read with the path of the list itself, so an error does not say which position
// failed.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) {
    d.fail(path, v, "list");
    return;
  }
  // Replaces what the list held before instead of adding to it; an empty JSON list therefore gives
  // an empty vector.
  out.clear();
  for (auto item : simdjson::dom::array(v)) {
    // Made afresh for each element, so that fields missing from one record do not keep values from
    // the one before.
    T value{};
    if (!item.is_null()) {
      read(d, item, path, value);  // a null element gives a zero value
    }
    // Stops at the first bad element, which is not appended. The shorter list left behind does not
    // reach the caller, because decode() returns the error instead.
    if (d.failed()) {
      return;
    }
    out.push_back(std::move(value));
  }
}

// Reads into a temporary, so a failed read leaves the optional as it was. Null does not get this
// far from a record's field, since field() filters it out: "name": null leaves an optional absent,
// while "name": "" makes it present and empty.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::optional<T>& out) {
  T value{};
  read(d, v, path, value);
  if (!d.failed()) {
    out = std::move(value);
  }
}

}  // namespace

// Parses the text, then walks the document once, filling the result through the read() overloads.
// The error comes either from the parser or from the first value that did not fit.
template <typename T>
base::Result<T> decode(std::string_view text) {
  // Must stay alive until the walk is over, because simdjson elements only point into the document
  // the parser holds.
  jsondom::LenientParser parser;
  element root;
  if (auto error = parser.parse(text, root)) {
    return base::fail(base::newError(jsondom::errorText(error)));
  }
  T out{};
  // Handled here because read() treats null as a wrong kind; inside records and lists the callers
  // filter it in the same way.
  if (root.is_null()) {
    return out;  // null decodes to the zero value
  }
  Decoder d;
  read(d, root, std::string(), out);
  // A record filled up to the point of the error is dropped, so callers get a complete result or
  // none.
  if (d.failed()) {
    return base::fail(d.error());
  }
  return out;
}

// Every record, and a JSON list of each.
template base::Result<Placement> decode<Placement>(std::string_view);
// The body of decode() is in this source file, so code elsewhere can link only to the types
// instantiated here. A new record needs both lines, the single one and the list, or its callers
// fail at link time.
template base::Result<std::vector<Placement>> decode<std::vector<Placement>>(std::string_view);
template base::Result<SearchDoc> decode<SearchDoc>(std::string_view);
template base::Result<std::vector<SearchDoc>> decode<std::vector<SearchDoc>>(std::string_view);
template base::Result<AgentSummary> decode<AgentSummary>(std::string_view);
template base::Result<std::vector<AgentSummary>> decode<std::vector<AgentSummary>>(
    std::string_view);
template base::Result<ChatSessionDetails> decode<ChatSessionDetails>(std::string_view);
template base::Result<std::vector<ChatSessionDetails>> decode<std::vector<ChatSessionDetails>>(
    std::string_view);
template base::Result<ChatMessageDetail> decode<ChatMessageDetail>(std::string_view);
template base::Result<std::vector<ChatMessageDetail>> decode<std::vector<ChatMessageDetail>>(
    std::string_view);
template base::Result<ChatSessionDetailResponse> decode<ChatSessionDetailResponse>(
    std::string_view);
template base::Result<std::vector<ChatSessionDetailResponse>>
    decode<std::vector<ChatSessionDetailResponse>>(std::string_view);
template base::Result<SearchRequest> decode<SearchRequest>(std::string_view);
template base::Result<std::vector<SearchRequest>> decode<std::vector<SearchRequest>>(
    std::string_view);
template base::Result<SearchResult> decode<SearchResult>(std::string_view);
template base::Result<std::vector<SearchResult>> decode<std::vector<SearchResult>>(
    std::string_view);
template base::Result<SearchResponse> decode<SearchResponse>(std::string_view);
template base::Result<std::vector<SearchResponse>> decode<std::vector<SearchResponse>>(
    std::string_view);
template base::Result<UserFileSnapshot> decode<UserFileSnapshot>(std::string_view);
template base::Result<std::vector<UserFileSnapshot>> decode<std::vector<UserFileSnapshot>>(
    std::string_view);
template base::Result<CategorizedFilesSnapshot> decode<CategorizedFilesSnapshot>(std::string_view);
template base::Result<std::vector<CategorizedFilesSnapshot>>
    decode<std::vector<CategorizedFilesSnapshot>>(std::string_view);
template base::Result<FileDescriptorPayload> decode<FileDescriptorPayload>(std::string_view);
template base::Result<std::vector<FileDescriptorPayload>>
    decode<std::vector<FileDescriptorPayload>>(std::string_view);
// With its one key absent, as in {}, this record still decodes successfully and keeps its default.
template base::Result<ChatSessionCreationInfo> decode<ChatSessionCreationInfo>(std::string_view);
template base::Result<std::vector<ChatSessionCreationInfo>>
    decode<std::vector<ChatSessionCreationInfo>>(std::string_view);
template base::Result<SendMessagePayload> decode<SendMessagePayload>(std::string_view);
template base::Result<std::vector<SendMessagePayload>> decode<std::vector<SendMessagePayload>>(
    std::string_view);
template base::Result<ChatSessionsResponse> decode<ChatSessionsResponse>(std::string_view);
template base::Result<std::vector<ChatSessionsResponse>> decode<std::vector<ChatSessionsResponse>>(
    std::string_view);
template base::Result<RenameChatSessionRequest> decode<RenameChatSessionRequest>(std::string_view);
template base::Result<std::vector<RenameChatSessionRequest>>
    decode<std::vector<RenameChatSessionRequest>>(std::string_view);
template base::Result<RenameChatSessionResponse> decode<RenameChatSessionResponse>(
    std::string_view);
// For a list type, "null" gives an empty list and "[null]" a list with one default record, while
// "{}" is an error that asks for a "list".
template base::Result<std::vector<RenameChatSessionResponse>>
    decode<std::vector<RenameChatSessionResponse>>(std::string_view);

}  // namespace telvor::models
