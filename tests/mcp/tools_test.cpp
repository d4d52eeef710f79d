// The tools of `telvor-cli mcp`, driven through the built binary against the stand-in server:
// what each sends, what it returns, and how failures, progress and cancellation show.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telvor::testing::Child;
using telvor::testing::deltaLine;
using telvor::testing::jsonRoute;
using telvor::testing::packet;
using telvor::testing::Route;
using telvor::testing::sessionLine;
using telvor::testing::stopLine;

// `telvor-cli mcp` as a child process, spoken to line by line.
class McpProcess {
 public:
  // The child starts here with its environment already fixed, so a test that needs another agent
  // or server address changes the map before it constructs this object.
  explicit McpProcess(const std::map<std::string, std::optional<std::string>>& env)
      : child_(TELVOR_CLI_BINARY, {"mcp"}, env) {}

  // One message is one line: dump() without an indent escapes newlines inside strings, so the
  // appended "\n" is the sole delimiter. A short write fails the assertion, but in a void helper
  // that returns from send() alone; the caller carries on and then meets a read timeout.
  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(child_.stdinFd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  // Gives nullopt when no line comes within the timeout. A line that is not JSON makes parse
  // throw, so stray text on the child's standard output fails the test instead of being skipped.
  std::optional<json> read(std::chrono::milliseconds timeout = 10s) {
    auto line = child_.readLine(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // Sends a request and returns its response; notifications that come first are kept.
  json request(int id, const std::string& method, json params) {
    // The response is matched by this id alone, so a test must not reuse an id within one process.
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    // The ten seconds apply to each read, not to the whole wait, so a steady flow of notifications
    // can keep this loop going for longer.
    for (;;) {
      auto message = read();
      // A timeout comes back as a null value. Looking up a key in it gives null again, so the
      // caller's comparison fails there and shows what was wanted.
      if (!message) return json();
      // Anything that does not carry this id goes to the notifications, including a response to
      // another request. The cancellation test depends on that to notice a late answer to its
      // cancelled call.
      if (message->contains("id") && (*message)["id"] == id) return *message;
      notifications.push_back(*message);
    }
  }
  // Wraps a tool call in the tools/call envelope and waits for its response. Tool failures arrive
  // under "result" with isError set, while rejected arguments arrive under "error", so callers
  // pick the key they expect.
  json call(int id, const std::string& tool, json arguments, const char* progressToken = nullptr) {
    json params = {{"name", tool}, {"arguments", std::move(arguments)}};
    // The token goes beside the arguments in _meta, not among them, and the key is left out
    // entirely when no token is given, which is how a test asks for silence.
    if (progressToken) params["_meta"] = {{"progressToken", progressToken}};
    return request(id, "tools/call", std::move(params));
  }
  Child& child() { return child_; }

  // Grows in order of arrival over the life of the process. A test that checks a second call for
  // silence has to clear it first.
  std::vector<json> notifications;

 private:
  Child child_;
};

// Common ground for the tool tests: the environment for the child, a canned chat stream, search
// results of a chosen size, and a filter over what the server recorded. Tests pair setRoutes()
// with requestsTo() to check both directions of the traffic.
class McpTools : public telvor::testing::CliTest {
 protected:
  // Takes just the environment out of the command options, since McpProcess supplies its own
  // argument list.
  std::map<std::string, std::optional<std::string>> env(bool configured = true) {
    return options({}, configured).env;
  }
  // Puts the lines into the response as a single chunk, so packets that a test relies on in
  // sequence arrive together. The end parameter decides what follows them: a normal finish, or a
  // stall that leaves the call pending.
  static Route stream(const std::string& lines, Route::End end = Route::End::Normal) {
    Route r;
    r.method = "POST";
    r.path = "/api/chat/send-chat-message";
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.chunks = {{lines, 0}};
    r.end = end;
    return r;
  }
  // The content is made of one-byte characters that JSON does not escape, so contentSize is
  // exactly what it adds to the encoded text. That lets the size test reason about how many
  // results fit.
  static json searchResult(int n, std::size_t contentSize) {
    return {{"citation_id", n},
            {"title", "Doc " + std::to_string(n)},
            {"content", std::string(contentSize, 'c')},
            {"link", "https://d/" + std::to_string(n)},
            {"source_type", "file"},
            {"updated_at", nullptr}};
  }
  // Matches by prefix so that paths ending in a session id are found too. The entries are copies
  // in recorded order, which lets tests index them and keep them after the server's list is
  // cleared.
  std::vector<fake::RecordedRequest> requestsTo(const std::string& prefix) {
    std::vector<fake::RecordedRequest> found;
    for (auto& r : server.requests()) {
      if (r.path.starts_with(prefix)) found.push_back(r);
    }
    return found;
  }
};

TEST_F(McpTools, SearchSendsWhatTheSearchCommandSendsForTheSameFlags) {
  server.setRoutes(
      {jsonRoute("POST", "/api/search", 200, json{{"results", {searchResult(1, 10)}}}.dump())});
  // The same search written twice, as command flags and as tool arguments. The first case splits
  // at its commas into " slack", " " and "google_drive", so the blank entry and the leading space
  // have to be treated alike on both sides.
  struct Case {
    std::vector<std::string> flags;
    json arguments;
    // Goes into the environment that the command and the tool share, so the two must pick up a
    // default agent in the same way.
    std::optional<std::string> defaultAgent;
  } cases[] = {
      {{"--source", " slack, ,google_drive", "--days", "30", "--agent-id", "0"},
       {{"query", "q"},
        {"sources", {" slack", " ", "google_drive"}},
        {"days", 30},
        {"agent_id", 0}},
       std::nullopt},
      {{}, {{"query", "q"}}, "7"},
      {{"--source", ""}, {{"query", "q"}, {"sources", json::array()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = options({"search"});
    if (c.defaultAgent) o.env["TELVOR_PERSONA_ID"] = *c.defaultAgent;
    for (const auto& f : c.flags) o.args.push_back(f);
    // The query is the positional argument and follows the flags.
    o.args.push_back("q");
    // The list must be empty here, because the bodies are told apart by position below: the
    // command's request is first and the tool's second.
    server.clearRequests();
    // The command runs to its end before the server process starts, which fixes the order of the
    // two requests. Its output is kept for the comparison with the tool's text, less the final
    // newline.
    const auto command = telvor::testing::runCli(o);
    ASSERT_EQ(command.exitCode, 0);
    McpProcess mcp(o.env);
    auto response = mcp.call(1, "search", c.arguments);
    ASSERT_FALSE(response["result"].value("isError", false)) << response.dump();
    const auto reqs = requestsTo("/api/search");
    // An assertion and not an expectation, because the next line indexes both entries.
    ASSERT_EQ(reqs.size(), 2u);
    auto sent = json::parse(reqs[0].body), tool = json::parse(reqs[1].body);
    // Whether a cutoff is sent at all is compared before the values are removed, so a tool that
    // ignored "days" would still be caught.
    EXPECT_EQ(sent.contains("time_cutoff"), tool.contains("time_cutoff"));
    sent.erase("time_cutoff");  // the current time, a second apart at most
    tool.erase("time_cutoff");
    EXPECT_EQ(tool, sent) << c.arguments;

    // The lean form renames "link" to "url" and leaves out "citation_id", though the server sends
    // both of the old names.
    const json lean = {{"results",
                        {{{"title", "Doc 1"},
                          {"url", "https://d/1"},
                          {"source_type", "file"},
                          {"content", std::string(10, 'c')},
                          {"updated_at", nullptr}}}}};
    EXPECT_EQ(response["result"]["structuredContent"], lean);
    // The text is what the command prints.
    EXPECT_EQ(response["result"]["content"],
              (json{{{"type", "text"}, {"text", command.out.substr(0, command.out.size() - 1)}}}));
  }
}

TEST_F(McpTools, SearchDropsWholeResultsFromTheEndToFitTheText) {
  json many = json::array();
  // Thirty results hold 60000 bytes of content, well past the 25000 limit, so some have to go.
  for (int i = 1; i <= 30; ++i) many.push_back(searchResult(i, 2000));
  server.setRoutes({jsonRoute("POST", "/api/search", 200, json{{"results", many}}.dump())});
  McpProcess mcp(env());
  auto result = mcp.call(1, "search", {{"query", "q"}})["result"];
  const auto& out = result["structuredContent"];
  const std::string text = result["content"][0]["text"];
  // The text is the same document as the structured result, so dropping results must affect both
  // alike.
  EXPECT_EQ(json::parse(text), out);
  EXPECT_LE(text.size(), 25000u);
  const std::size_t kept = out["results"].size();
  // A lower bound against dropping too much: ten results carry 20000 bytes of content, which
  // leaves 5000 for their other fields and the layout.
  EXPECT_GE(kept, 10u);
  // Kept and omitted must add up to the thirty sent. With 11 kept, for example, this would be 19.
  EXPECT_EQ(out["omitted"], 30 - kept);
  // The last one kept has its own position as its number, which shows that the results were taken
  // from the front without gaps.
  EXPECT_EQ(out["results"][kept - 1]["title"], "Doc " + std::to_string(kept));
  // One more result would not have fitted.
  json more = out;
  // The first result stands in for the next one. Its number has no more digits than the real
  // one's, so the copy is never larger and the check below does not pass by padding.
  more["results"].push_back(more["results"][0]);
  // The count has to go down with the extra result, so that this is the text the tool would have
  // produced for one more.
  more["omitted"] = 30 - kept - 1;
  // Measured with the two-space indent; the compact form would be smaller and give the wrong size
  // for the comparison.
  EXPECT_GT(more.dump(2).size(), 25000u);

  // A single result of 30000 bytes cannot fit. It is dropped whole rather than cut, which leaves
  // an empty list and an omitted count of 1.
  server.setRoutes(
      {jsonRoute("POST", "/api/search", 200, json{{"results", {searchResult(1, 30000)}}}.dump())});
  auto alone = mcp.call(2, "search", {{"query", "q"}})["result"]["structuredContent"];
  EXPECT_EQ(alone, (json{{"results", json::array()}, {"omitted", 1}}));
}

TEST_F(McpTools, AskReturnsTheAnswerWithItsSessionMessageAndCitations) {
  // Document d-1 is known from the final list, and d-2 below from the search packet alone. The
  // citation to d-9 matches neither, so the three citations take three different paths to a title.
  const std::string docs =
      R"({"type":"message_start","final_documents":[{"document_id":"d-1","semantic_identifier":"Policy","link":"https://p","source_type":"file"}]})";
  const std::string searched =
      R"({"type":"search_tool_documents_delta","documents":[{"document_id":"d-2","semantic_identifier":"Notes","source_type":"slack"}]})";
  server.setRoutes({stream(
      sessionLine("s-1") +
      R"({"user_message_id":5,"reserved_assistant_message_id":6})"
      "\n" +
      packet(R"({"type":"reasoning_start"})") + packet(R"({"type":"search_tool_start"})") +
      packet(R"({"type":"search_tool_queries_delta","queries":["a","b"]})") + packet(searched) +
      packet(docs) + deltaLine("Answer [1]") +
      packet(R"({"type":"citation_info","citation_number":1,"document_id":"d-1"})") +
      deltaLine(" and [2][3].") +
      packet(R"({"type":"citation_info","citation_number":2,"document_id":"d-2"})") +
      packet(R"({"type":"citation_info","citation_number":3,"document_id":"d-9"})") +
      packet(R"({"type":"citation_info","citation_number":1,"document_id":"d-1"})") + stopLine())});
  auto o = options({});
  o.env["TELVOR_PERSONA_ID"] = "4";
  McpProcess mcp(o.env);
  auto response = mcp.call(1, "ask", {{"question", "Why?"}}, "tok");
  // Citation 1 is sent twice but listed once. Number 2 has a title but no link, so its url is
  // null, and number 3 keeps its id with both title and url null.
  const json expected = {
      {"answer", "Answer [1] and [2][3]."},
      {"chat_session_id", "s-1"},
      {"message_id", 6},
      {"citations",
       {{{"number", 1}, {"document_id", "d-1"}, {"title", "Policy"}, {"url", "https://p"}},
        {{"number", 2}, {"document_id", "d-2"}, {"title", "Notes"}, {"url", nullptr}},
        {{"number", 3}, {"document_id", "d-9"}, {"title", nullptr}, {"url", nullptr}}}},
      {"truncated", false}};
  EXPECT_EQ(response["result"]["structuredContent"], expected);
  EXPECT_EQ(response["result"]["content"],
            (json{{{"type", "text"}, {"text", "Answer [1] and [2][3]."}}}));
  std::vector<std::string> progress;
  // Starts at zero and the comparison is strict, so the first progress value must be positive and
  // later ones must rise without repeats.
  int last = 0;
  for (const auto& n : mcp.notifications) {
    EXPECT_EQ(n["method"], "notifications/progress");
    EXPECT_EQ(n["params"]["progressToken"], "tok");
    EXPECT_GT(n["params"]["progress"].get<int>(), last);
    last = n["params"]["progress"];
    progress.push_back(n["params"]["message"]);
  }
  // The two queries of one packet become two messages. The packet with the final documents adds
  // none, so the count of 1 comes from the search packet.
  EXPECT_EQ(progress,
            (std::vector<std::string>{"Thinking...", "Searching documents...", "  \xE2\x86\x92 a",
                                      "  \xE2\x86\x92 b", "Found 1 documents"}));
  const auto sent = requestsTo("/api/chat/send-chat-message");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the order of the keys counts as well. Agent 4 comes from the environment,
  // as the call named none.
  EXPECT_EQ(sent[0].body,
            R"({"message":"Why?","chat_session_info":{"persona_id":4},"parent_message_id":-1,)"
            R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");

  // Without a progress token there are no notifications.
  mcp.notifications.clear();
  // The environment still says agent 4; the argument must win over it.
  mcp.call(2, "ask", {{"question", "Again?"}, {"agent_id", 2}});
  EXPECT_TRUE(mcp.notifications.empty());
  EXPECT_EQ(json::parse(requestsTo("/api/chat/send-chat-message")[1].body)["chat_session_info"],
            (json{{"persona_id", 2}}));
}

TEST_F(McpTools, AskCutsALongAnswerAtACharacterAndSaysSo) {
  std::string answer;
  for (int i = 0; i < 15000; ++i)
    answer +=
        "\xC3\xA9"
        "a";  // 30000 characters, 45000 bytes
  server.setRoutes({stream(deltaLine(answer) + stopLine())});
  McpProcess mcp(env());
  auto result = mcp.call(1, "ask", {{"question", "q"}})["result"];
  std::string kept;
  // 12500 pairs are 25000 characters but 37500 bytes. A cut at 25000 bytes would fall after 8333
  // whole pairs and one byte more, in the middle of a two-byte character.
  for (int i = 0; i < 12500; ++i)
    kept +=
        "\xC3\xA9"
        "a";
  // The note is added after the cut, so the whole text is longer than 25000 characters.
  const std::string text = kept + "\n[answer cut at 25000 of 30000 characters]";
  EXPECT_EQ(result["content"][0]["text"], text);
  EXPECT_EQ(result["structuredContent"]["answer"], text);
  EXPECT_EQ(result["structuredContent"]["truncated"], true);
}

TEST_F(McpTools, AskFailuresCarryTheCommandsMessageCodeAndPartialAnswer) {
  struct Case {
    Route route;
    json content;
    int exitCode;
  } cases[] = {
      {stream(deltaLine("partial") + R"({"error":"boom","is_retryable":true})"
                                     "\n"),
       {{{"type", "text"}, {"text", "boom"}}, {{"type", "text"}, {"text", "partial"}}},
       1},
      {stream(deltaLine("so far")),  // ends without its end marker
       {{{"type", "text"}, {"text", "stream ended unexpectedly"}},
        {{"type", "text"}, {"text", "so far"}}},
       1},
      {jsonRoute("POST", "/api/chat/send-chat-message", 429, "slow down"),
       {{{"type", "text"}, {"text", "HTTP 429: slow down"}}},
       6},
      {jsonRoute("POST", "/api/chat/send-chat-message", 401, "bad token"),
       {{{"type", "text"}, {"text", "HTTP 401: bad token"}}},
       4},
  };
  // One process serves the whole table, so a failed ask must leave the server able to take the
  // next call.
  McpProcess mcp(env());
  int id = 0;
  for (const auto& c : cases) {
    // Replaces the previous case's route, as they share a path.
    server.setRoutes({c.route});
    auto result = mcp.call(++id, "ask", {{"question", "q"}})["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_FALSE(result.contains("structuredContent"));
    // The error message comes first, and a second block follows when some answer text had arrived.
    // The HTTP failures have no such text and give a single block.
    EXPECT_EQ(result["content"], c.content);
    EXPECT_EQ(result["_meta"], (json{{"exitCode", c.exitCode}}));
  }
}

TEST_F(McpTools, AskContinuesASessionAsAskChatSessionDoes) {
  // Session s-7 loads with two messages, and other ids meet the 404 of the wildcard route.
  server.setRoutes(
      {jsonRoute("GET", "/api/chat/get-chat-session/s-7", 200,
                 R"({"chat_session_id":"s-7","messages":[{"message_id":11},{"message_id":12}]})"),
       jsonRoute("GET", "/api/chat/get-chat-session/*", 404,
                 R"({"detail":"Chat session not found"})"),
       stream(deltaLine("more") + stopLine())});
  McpProcess mcp(env());
  auto result = mcp.call(1, "ask", {{"question", "And?"}, {"chat_session_id", "s-7"}})["result"];
  // The stream has no session packet, so this id has to come from the argument.
  EXPECT_EQ(result["structuredContent"]["chat_session_id"], "s-7");
  const auto sent = requestsTo("/api/chat/send-chat-message");
  ASSERT_EQ(sent.size(), 1u);
  // The new question hangs on message 12, the last one in the loaded session. The session id takes
  // the place of the block that would create a new session.
  EXPECT_EQ(sent[0].body,
            R"({"message":"And?","chat_session_id":"s-7","parent_message_id":12,)"
            R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");

  // The session is loaded before the question is sent, so this failure is reported from the first
  // step with the server's body in the message.
  auto unknown = mcp.call(2, "ask", {{"question", "And?"}, {"chat_session_id", "gone"}})["result"];
  EXPECT_EQ(unknown["content"][0]["text"],
            R"(failed to load chat session: HTTP 404: {"detail":"Chat session not found"})");
  EXPECT_EQ(unknown["_meta"]["exitCode"], 9);

  // A session and an agent together are refused as a protocol error, not as a tool result, and the
  // message must name the offending argument.
  auto both = mcp.call(3, "ask", {{"question", "q"}, {"chat_session_id", "s-7"}, {"agent_id", 1}});
  EXPECT_EQ(both["error"]["code"], -32602);
  EXPECT_NE(both["error"]["message"].get<std::string>().find("agent_id"), std::string::npos);
  // Still the one question from the first call: neither the unknown session nor the conflicting
  // arguments led to a post.
  EXPECT_EQ(requestsTo("/api/chat/send-chat-message").size(), 1u);
}

TEST_F(McpTools, InvalidArgumentsAreInvalidParams) {
  McpProcess mcp(env());
  // Covers missing and blank values, numbers just outside the range (0 and 36501), a fraction,
  // wrong types, unknown arguments and an unknown tool.
  const std::pair<std::string, json> cases[] = {
      {"search", json::object()},
      {"search", {{"query", "  "}}},
      {"search", {{"query", "q"}, {"days", 0}}},
      {"search", {{"query", "q"}, {"days", 36501}}},
      {"search", {{"query", "q"}, {"days", 1.5}}},
      {"search", {{"query", "q"}, {"sources", "slack"}}},
      {"search", {{"query", "q"}, {"agent_id", "3"}}},
      {"search", {{"query", "q"}, {"limit", 3}}},
      {"ask", {{"question", ""}}},
      {"ask", {{"question", "q"}, {"chat_session_id", " "}}},
      {"list_agents", {{"x", 1}}},
      {"nope", json::object()},
  };
  int id = 0;
  for (const auto& [tool, arguments] : cases) {
    auto response = mcp.call(++id, tool, arguments);
    EXPECT_EQ(response["error"]["code"], -32602) << tool << arguments;
  }
  // The limits themselves are accepted.
  server.setRoutes({jsonRoute("POST", "/api/search", 200, R"({"results":[]})")});
  // Written with a decimal point on purpose: 36500.0 is a whole number and passes, while 1.5 above
  // does not. It is also the largest number of days allowed.
  auto edge = mcp.call(++id, "search", {{"query", "q"}, {"days", 36500.0}});
  EXPECT_EQ(edge["result"]["structuredContent"], (json{{"results", json::array()}}));
  // The one request is this last search, so the rejected calls were stopped before anything went
  // to the server.
  EXPECT_TRUE(server.requests().size() == 1u);
}

TEST_F(McpTools, ListAgentsGivesIdsNamesAndDescriptions) {
  server.setRoutes({jsonRoute(
      "GET", "/api/persona", 200,
      R"([{"id":1,"name":"A","description":"first","is_listed":true,"is_default_persona":true},)"
      R"({"id":2,"name":"Hidden","description":"","is_listed":false}])")});
  McpProcess mcp(env());
  auto result = mcp.call(1, "list_agents", json::object())["result"];
  // The unlisted agent is missing, and the flags that the server sends with the first are not
  // passed on.
  const json agents = {{"agents", {{{"id", 1}, {"name", "A"}, {"description", "first"}}}}};
  EXPECT_EQ(result["structuredContent"], agents);
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), agents);
}

TEST_F(McpTools, ServerFailuresMapToTheCommandsExitCodes) {
  struct Case {
    int status;  // 0: nobody listens
    // The codes agree across the tools for HTTP statuses. When the connection is refused, search
    // and list_agents give 5 but ask gives 1.
    int searchCode, agentsCode, askCode;
  } cases[] = {{401, 4, 4, 4}, {404, 9, 9, 9}, {500, 8, 8, 8}, {0, 5, 5, 1}};
  for (const auto& c : cases) {
    auto e = env();
    if (c.status == 0) {
      e["TELVOR_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(telvor::testing::freePort());
    } else {
      const std::string body = "err " + std::to_string(c.status);
      server.setRoutes({jsonRoute("POST", "/api/search", c.status, body),
                        jsonRoute("GET", "/api/persona", c.status, body),
                        jsonRoute("POST", "/api/chat/send-chat-message", c.status, body)});
    }
    // A new process for each case, because the server address is read from an environment that
    // differs in the last one.
    McpProcess mcp(e);
    auto search = mcp.call(1, "search", {{"query", "q"}})["result"];
    auto agents = mcp.call(2, "list_agents", json::object())["result"];
    auto ask = mcp.call(3, "ask", {{"question", "q"}})["result"];
    for (const auto* r : {&search, &agents, &ask}) {
      EXPECT_EQ((*r)["isError"], true) << c.status;
      EXPECT_FALSE(r->contains("structuredContent"));
    }
    EXPECT_EQ(search["_meta"]["exitCode"], c.searchCode) << c.status;
    EXPECT_EQ(agents["_meta"]["exitCode"], c.agentsCode) << c.status;
    EXPECT_EQ(ask["_meta"]["exitCode"], c.askCode) << c.status;
    const std::string searchText = search["content"][0]["text"];
    const std::string agentsText = agents["content"][0]["text"];
    // For a refused connection the wording after the prefix is left open, and ask has no prefix to
    // check. For a status the whole text is fixed, for example "search failed: HTTP 500: err 500".
    if (c.status != 0) {
      const std::string detail =
          "HTTP " + std::to_string(c.status) + ": err " + std::to_string(c.status);
      EXPECT_EQ(searchText, "search failed: " + detail);
      EXPECT_EQ(agentsText, "failed to list agents: " + detail);
      EXPECT_EQ(ask["content"][0]["text"], detail);
    } else {
      EXPECT_TRUE(searchText.starts_with("search failed: ")) << searchText;
      EXPECT_TRUE(agentsText.starts_with("failed to list agents: ")) << agentsText;
    }
  }
}

TEST_F(McpTools, WithoutConfigurationToolsAreListedAndEveryCallSaysSo) {
  McpProcess mcp(env(/*configured=*/false));
  // Listing must work without a token, so that a client can start the server and learn from a call
  // what is missing.
  auto list = mcp.request(1, "tools/list", json::object());
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "ask", "list_agents"}));
  const std::pair<std::string, json> calls[] = {
      {"search", {{"query", "q"}}}, {"ask", {{"question", "q"}}}, {"list_agents", json::object()}};
  // Id 1 was used by the listing; the increment comes before use, so the calls begin at 2.
  int id = 1;
  for (const auto& [tool, arguments] : calls) {
    auto result = mcp.call(++id, tool, arguments)["result"];
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(
        result["content"],
        (json{{{"type", "text"},
               {"text",
                "Telvor CLI is not configured\n  Set TELVOR_PAT (and optionally "
                "TELVOR_SERVER_URL), or run: telvor-cli chat to complete first-time setup"}}}));
    EXPECT_EQ(result["_meta"], (json{{"exitCode", 3}}));
  }
  // The missing configuration is noticed before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

class McpAskCancel : public McpTools {
 protected:
  // Starts an ask whose answer stalls after its first packets, and waits for its progress.
  void startStalledAsk(McpProcess& mcp) {
    // The session packet precedes the reasoning packet, so once progress shows, the session to
    // stop is already known. The stop route is set up at the same time because a cancel may use it
    // at once.
    server.setRoutes(
        {stream(sessionLine("s-c") + packet(R"({"type":"reasoning_start"})") + deltaLine("part"),
                Route::End::Stall),
         jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}")});
    // Sent without request(), which would wait for a response that the stalled stream never
    // allows. The id 9 is the one that the cancel notification names.
    mcp.send({{"jsonrpc", "2.0"},
              {"id", 9},
              {"method", "tools/call"},
              {"params",
               {{"name", "ask"},
                {"arguments", {{"question", "q"}}},
                {"_meta", {{"progressToken", 1}}}}}});
    // The progress for the reasoning packet proves that the ask is under way. Without this wait, a
    // cancel or a signal could come before there was a session to stop.
    auto progress = mcp.read();
    ASSERT_TRUE(progress);
    ASSERT_EQ((*progress)["method"], "notifications/progress");
  }
  // Polls up to 100 times at 20 ms, about two seconds, and returns the count it finds. That may be
  // below n after a timeout, so callers compare the result.
  std::size_t waitForStops(std::size_t n) {
    for (int i = 0; i < 100 && requestsTo("/api/chat/stop-chat-session/").size() < n; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return requestsTo("/api/chat/stop-chat-session/").size();
  }
};

TEST_F(McpAskCancel, ACancelledAskStopsItsSessionOnceAndIsNotAnswered) {
  McpProcess mcp(env());
  startStalledAsk(mcp);
  mcp.send(
      {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}});
  EXPECT_EQ(waitForStops(1), 1u);
  // Shows that the server goes on serving after the cancel. A response to request 9 written before
  // the pong would be put among the notifications and fail the check below.
  auto pong = mcp.request(10, "ping", json::object());
  EXPECT_EQ(pong["result"], json::object());
  EXPECT_TRUE(mcp.notifications.empty()) << mcp.notifications.size();  // nothing for request 9
  // Leaves time for a second stop request to show up, since waitForStops() returns as soon as it
  // has seen the first.
  std::this_thread::sleep_for(200ms);
  const auto stops = requestsTo("/api/chat/stop-chat-session/");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].path, "/api/chat/stop-chat-session/s-c");
}

TEST_F(McpAskCancel, TheEndOfInputAndSignalsEndTheServerWithinTwoSeconds) {
  // Zero means closing the child's input; the other values are sent as signals.
  for (int how : {0, SIGTERM, SIGINT}) {
    // The fake server outlives each child, so without this the stop from the previous round would
    // satisfy the count.
    server.clearRequests();
    McpProcess mcp(env());
    startStalledAsk(mcp);
    // The clock starts once the ask is running, so start-up time does not eat into the two
    // seconds.
    const auto begin = std::chrono::steady_clock::now();
    if (how == 0) {
      mcp.child().closeStdin();
    } else {
      mcp.child().signal(how);
    }
    // Signals must lead to an orderly exit with code 0, the same as the end of input. The
    // five-second wait is longer than the limit so that a slow exit is reported by the next check.
    EXPECT_EQ(mcp.child().wait(5s), 0) << how;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << how;
    EXPECT_EQ(waitForStops(1), 1u) << how;
    EXPECT_FALSE(mcp.read(100ms)) << how;  // no response to the cancelled call
  }
}

TEST_F(McpAskCancel, AStopRequestThatHangsDoesNotHoldTheEnd) {
  McpProcess mcp(env());
  startStalledAsk(mcp);
  // Swapped in after the ask has started, so that the stall is the same as in the other tests and
  // just the stop request meets a silent server.
  auto hanging = jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}");
  hanging.delayBeforeHeadersMs = -1;
  server.setRoutes({hanging});
  const auto begin = std::chrono::steady_clock::now();
  mcp.child().closeStdin();
  EXPECT_EQ(mcp.child().wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // The request is still made and recorded; what must not happen is that the process waits for its
  // answer.
  EXPECT_EQ(waitForStops(1), 1u);
}

}  // namespace
}  // namespace telvor
