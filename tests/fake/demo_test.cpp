// The stand-in server's demo content, read through the client's own stream parser.

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fake_server.h"
#include "models/events.h"
#include "parser/parser.h"
#include "support/env.h"

namespace telvor {
namespace {

using nlohmann::json;
using telvor::testing::ScopedEnv;

// Splits at line breaks and leaves them out. Blank lines in between are kept as empty strings, and
// a last line without a break still counts: "a\n\nb" gives "a", "" and "b", while "a\n" gives just
// "a".
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = body.find('\n'); nl != std::string::npos; nl = body.find('\n', start)) {
    out.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < body.size()) out.push_back(body.substr(start));
  return out;
}

// One answer stream after parsing. Because types is collapsed, an index into it need not match the
// same index in events.
struct Answer {
  std::vector<models::StreamEvent> events;
  std::vector<std::string> types;  // consecutive repeats collapsed
  std::string text;                // the message deltas joined
};

// Runs a response body through the client's parser line by line. Lines that yield no event are
// skipped without a failure.
Answer parse(const std::string& body) {
  Answer a;
  for (const auto& line : lines(body)) {
    auto event = parser::ParseStreamLine(line);
    if (!event) continue;
    const std::string type(models::EventType(*event));
    // The sequence delta, delta, citation, delta is stored as three entries, so tests can check
    // the order without knowing how many pieces the text came in.
    if (a.types.empty() || a.types.back() != type) a.types.push_back(type);
    // Has to come before the event is moved into the list below, since the delta points into it.
    if (auto* delta = std::get_if<models::MessageDeltaEvent>(&*event)) a.text += delta->Content;
    a.events.push_back(std::move(*event));
  }
  return a;
}

// Copies out the events of one type in stream order. The result can be empty, so check it before
// calling front().
template <typename T>
std::vector<T> all(const Answer& a) {
  std::vector<T> out;
  for (const auto& e : a.events) {
    if (auto* hit = std::get_if<T>(&e)) out.push_back(*hit);
  }
  return out;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.start(), 0);
    client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    client->set_bearer_token_auth("demo-token");
  }

  // Methods other than GET and PUT are sent as POST. A null body becomes an empty one for POST,
  // but PUT would send it as the word null.
  httplib::Result call(const std::string& method, const std::string& path,
                       const json& body = nullptr) {
    if (method == "GET") return client->Get(path);
    if (method == "PUT") return client->Put(path, body.dump(), "application/json");
    return client->Post(path, body.is_null() ? "" : body.dump(), "application/json");
  }

  // For calls that must succeed. Without a response it records a failure and returns null; with a
  // status other than 200 it records a failure and still parses the body, which throws if that is
  // not JSON.
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto res = call(method, path, body);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  // Returns only when the stream has ended, with the whole body at once. A test that has to act in
  // the middle of a stream needs its own receiver.
  std::string send(const json& body) {
    auto res = call("POST", "/api/chat/send-chat-message", body);
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

  // Members are built in the order of their declaration, so the variable is set before the server
  // exists. A pace of 0 keeps the tests fast.
  ScopedEnv pace{{"FAKE_SERVER_PACE_MS", "0"}};
  fake::FakeServer server{true};
  std::unique_ptr<httplib::Client> client;
};

// A question that opens a new session. A follow-up has to drop chat_session_info and name the
// session and the parent message in its place.
json newMessage(const std::string& text) {
  return {{"message", text},
          {"chat_session_info", {{"persona_id", 0}}},
          {"parent_message_id", nullptr},
          {"file_descriptors", json::array()},
          {"origin", "api"},
          {"include_citations", true},
          {"stream", true}};
}

TEST_F(Demo, AnswerStreamParsesIntoTheServerSequenceAndIsRemembered) {
  const Answer first = parse(send(newMessage("How many vacation days do I get?")));
  const std::vector<std::string> head = {"session_created",
                                         "message_id_info",
                                         "reasoning_start",
                                         "reasoning_delta",
                                         "reasoning_done",
                                         "search_tool_start",
                                         "search_tool_queries_delta",
                                         "search_tool_documents_delta",
                                         "message_start"};
  // The head has 9 entries, so at least 11 are needed: the head, some answer and the stop. This
  // also keeps the iterator range below within bounds.
  ASSERT_GT(first.types.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(first.types.begin(), first.types.begin() + head.size()), head);
  // Covers what lies between the head and the last entry, which is checked on its own as the stop.
  for (std::size_t i = head.size(); i + 1 < first.types.size(); ++i) {
    EXPECT_TRUE(first.types[i] == "message_delta" || first.types[i] == "citation_info")
        << first.types[i];
  }
  ASSERT_EQ(first.types.back(), "stop");
  EXPECT_EQ(std::get<models::StopEvent>(first.events.back()).StopReason, "finished");
  // Counts the single events and not the collapsed types, where a run of deltas would be one
  // entry.
  EXPECT_GT(all<models::MessageDeltaEvent>(first).size(), 10u) << "the answer arrives in pieces";
  EXPECT_NE(first.text.find("27 days of paid time off"), std::string::npos) << first.text;

  const auto citations = all<models::CitationEvent>(first);
  ASSERT_FALSE(citations.empty());
  EXPECT_EQ(citations.front().CitationNumber, 1);
  EXPECT_EQ(citations.front().DocumentID, "hr-pto-policy");
  const auto docs = all<models::SearchDocumentsEvent>(first).front().Documents;
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.front().SemanticIdentifier, "Paid Time Off Policy");
  // The two events that announce the session and the message ids carry no placement; the others
  // must have one.
  for (const auto& e : first.events) {
    if (std::holds_alternative<models::SessionCreatedEvent>(e) ||
        std::holds_alternative<models::MessageIDEvent>(e)) {
      EXPECT_FALSE(models::placementOf(e));
    } else {
      EXPECT_TRUE(models::placementOf(e)) << models::EventType(e);
    }
  }

  const std::string sessionId =
      std::get<models::SessionCreatedEvent>(first.events[0]).ChatSessionID;
  // Positions 0 and 1 are the session and id events, as the comparison with the head has shown.
  const auto ids = std::get<models::MessageIDEvent>(first.events[1]);

  // A follow-up in the same session opens no new one.
  json followUp = newMessage("And how many carry over?");
  followUp.erase("chat_session_info");
  followUp["chat_session_id"] = sessionId;
  // The follow-up hangs below the first answer, not below the first question; the stored
  // parent_message is compared with this id further down.
  followUp["parent_message_id"] = ids.ReservedAgentMessageID;
  const Answer second = parse(send(followUp));
  ASSERT_FALSE(second.types.empty());
  EXPECT_EQ(second.types.front(), "message_id_info");
  EXPECT_EQ(second.types.back(), "stop");

  const json stored = ok("GET", "/api/chat/get-chat-session/" + sessionId);
  EXPECT_EQ(stored["chat_session_id"], sessionId);
  EXPECT_EQ(stored["persona_id"], 0);
  // Two questions and two answers, stored in turn.
  ASSERT_EQ(stored["messages"].size(), 4u);
  EXPECT_EQ(stored["messages"][0]["message_id"], *ids.UserMessageID);
  EXPECT_EQ(stored["messages"][0]["message"], "How many vacation days do I get?");
  EXPECT_EQ(stored["messages"][1]["message_id"], ids.ReservedAgentMessageID);
  EXPECT_EQ(stored["messages"][1]["message_type"], "assistant");
  EXPECT_EQ(stored["messages"][1]["message"], first.text);
  EXPECT_EQ(stored["messages"][2]["parent_message"], ids.ReservedAgentMessageID);
  EXPECT_EQ(stored["messages"][3]["message"], second.text);

  // Without a name the server takes the first question as the title and drops its question mark.
  // The later call with a name gets back exactly that name.
  EXPECT_EQ(
      ok("PUT", "/api/chat/rename-chat-session", {{"chat_session_id", sessionId}})["new_name"],
      "How many vacation days do I get");
  const json sessions = ok("GET", "/api/chat/get-user-chat-sessions")["sessions"];
  ASSERT_GE(sessions.size(), 3u) << "two earlier conversations come with the demo";
  EXPECT_EQ(sessions[0]["id"], sessionId) << "most recent first";
  EXPECT_EQ(sessions[0]["name"], "How many vacation days do I get");
  EXPECT_EQ(ok("PUT", "/api/chat/rename-chat-session",
               {{"chat_session_id", sessionId}, {"name", "PTO"}})["new_name"],
            "PTO");
}

TEST_F(Demo, SearchRanksByRelevanceAndHonoursFilters) {
  // UTC times in this fixed-width form sort as text in the order of time, which the comparison
  // with updated_at relies on.
  const auto daysAgo = [](int days) {
    std::time_t t = std::time(nullptr) - days * 86400;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(buffer);
  };
  // The two PTO rows belong together: the policy is found by the abbreviation only while query
  // expansion is on. Other rows narrow the search by source, by age or by persona.
  struct Case {
    json request;
    std::string firstTitle;  // empty: no results
    std::set<std::string> sources;
  } cases[] = {
      {{{"query", "What is our deployment process?"}},
       "Deployment Process for the Skylark Cloud",
       {}},
      {{{"query", "how do I calibrate the anemometer"}}, "Skylark S3 Calibration Procedure", {}},
      {{{"query", "PTO"}}, "Paid Time Off Policy", {}},
      {{{"query", "PTO"}, {"skip_query_expansion", true}}, "", {}},
      {{{"query", "personal access tokens"}, {"sources", {"chat"}}},
       "Thread: auth migration status",
       {"chat"}},
      {{{"query", "outage incident"}, {"time_cutoff", daysAgo(10)}},
       "Postmortem: Telemetry Ingest Outage",
       {}},
      {{{"query", "auth migration tokens"}, {"persona_id", 3}},
       "Security Policy: Passwords and Personal Access Tokens",
       {"file", "wiki"}},
      {{{"query", "zebra xylophone"}}, "", {}},
  };
  for (const auto& c : cases) {
    const json results = ok("POST", "/api/search", c.request)["results"];
    ASSERT_TRUE(results.is_array()) << c.request;
    if (c.firstTitle.empty()) {
      EXPECT_TRUE(results.empty()) << c.request << results;
      continue;
    }
    ASSERT_FALSE(results.empty()) << c.request;
    EXPECT_EQ(results[0]["title"], c.firstTitle) << c.request;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Citation ids count from 1 in the order of the results, while i counts from 0.
      EXPECT_EQ(results[i]["citation_id"], i + 1);
      for (const char* key : {"title", "content", "link", "source_type", "updated_at"}) {
        EXPECT_TRUE(results[i][key].is_string()) << key;
      }
      // Results may come only from the listed sources, but not each listed source has to turn up.
      // An empty set means no check.
      if (!c.sources.empty()) {
        EXPECT_TRUE(c.sources.count(results[i]["source_type"].get<std::string>())) << results[i];
      }
      if (c.request.contains("time_cutoff")) {
        // The first 19 characters run from the year to the seconds, so whatever follows them does
        // not affect the comparison.
        EXPECT_GE(results[i]["updated_at"].get<std::string>().substr(0, 19),
                  daysAgo(10).substr(0, 19));
      }
    }
  }
}

TEST_F(Demo, AgentsUploadsAndAuthentication) {
  const json agents = ok("GET", "/api/persona");
  ASSERT_EQ(agents.size(), 3u);
  int listed = 0, defaults = 0;
  for (const auto& a : agents) {
    // Each true adds 1, so the sums are the numbers of listed and of default agents: two of the
    // three are listed.
    listed += a["is_listed"].get<bool>();
    defaults += a["is_default_persona"].get<bool>();
    EXPECT_TRUE(a["id"].is_number_integer() && a["name"].is_string() &&
                a["description"].is_string());
  }
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(defaults, 1);

  httplib::MultipartFormDataItems form = {{"files", "Station 4417 reports 61 degrees\nline two",
                                           "field-notes.txt", "application/octet-stream"}};
  auto upload = client->Post("/api/user/projects/file/upload", form);
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->status, 200) << upload->body;
  const json file = json::parse(upload->body)["user_files"][0];
  EXPECT_EQ(file["name"], "field-notes.txt");
  // The upload declares application/octet-stream, so the server did not just repeat the declared
  // type.
  EXPECT_EQ(file["chat_file_type"], "plain_text");
  json message = newMessage("What does this station report mean?");
  message["file_descriptors"] = {{{"id", file["file_id"]}, {"type", "plain_text"}}};
  const Answer answer = parse(send(message));
  // The answer names the file and quotes its first line, which shows that the content was kept and
  // found again by its id.
  EXPECT_NE(answer.text.find("**field-notes.txt**"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("Station 4417 reports 61 degrees"), std::string::npos) << answer.text;

  // A client without a token is turned away from /api/me but may still ask for the version.
  httplib::Client anonymous("127.0.0.1", server.port());
  EXPECT_EQ(anonymous.Get("/api/me")->status, 401);
  EXPECT_EQ(anonymous.Get("/api/version")->status, 200);
  EXPECT_EQ(client->Get("/api/me")->status, 200);
}

TEST_F(Demo, StopEndsAStreamingAnswerEarly) {
  // Slows the stream down, so that the stop request can arrive while the answer is still being
  // sent.
  pace.set("FAKE_SERVER_PACE_MS", "50");
  std::string body;
  std::string sessionId;
  std::thread stopper;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/chat/send-chat-message";
  req.body = newMessage("Tell me about the deployment process and the on-call rotation").dump();
  req.set_header("Content-Type", "application/json");
  req.set_header("Authorization", "Bearer demo-token");
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    body.append(data, size);
    // Waits for the first complete line, which holds the session id. Once the id is set this
    // branch is not taken again; assigning to a thread that is still joinable would end the
    // program.
    if (sessionId.empty() && body.find('\n') != std::string::npos) {
      sessionId = json::parse(body.substr(0, body.find('\n')))["chat_session_id"];
      // A thread of its own, because waiting for the reply here would hold up the stream that is
      // being received. It uses the fixture's client, as the streaming one is busy, and its own
      // copy of the id.
      stopper = std::thread([this, sessionId] {
        EXPECT_EQ(call("POST", "/api/chat/stop-chat-session/" + sessionId)->status, 200);
      });
    }
    return true;
  };
  httplib::Client streaming("127.0.0.1", server.port());
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool sent = streaming.send(req, res, error);
  // Joined before the ASSERT, which may return: destroying a joinable thread would end the
  // program.
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(sent) << httplib::to_string(error);
  const Answer answer = parse(body);
  ASSERT_FALSE(answer.events.empty());
  // The stream still ends with a proper stop event, and its reason tells this end from "finished".
  EXPECT_EQ(std::get<models::StopEvent>(answer.events.back()).StopReason, "user_cancelled");
  EXPECT_EQ(answer.text.find("Ask a follow-up question"), std::string::npos) << answer.text;
}

// A stop that comes right after the start (a script killing the server it has just launched)
// must still end the accept loop, however the threads were scheduled.
TEST(FakeServerLifetime, StopRightAfterStartEndsTheServer) {
  // Which thread comes first is up to the scheduler, so one round proves little. If the accept
  // loop is not ended, this shows as a test that hangs, not as a failed check.
  for (int i = 0; i < 200; ++i) {
    fake::FakeServer server{false};
    ASSERT_GT(server.start(), 0);
    server.stop();
  }
}

}  // namespace
}  // namespace telvor
