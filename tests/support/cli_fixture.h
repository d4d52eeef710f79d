#pragma once
// End-to-end fixture: the built binary against an in-process stand-in server, with a private
// configuration directory and home.

#include <string>
#include <vector>

#include "support/fake.h"
#include "support/process.h"

namespace telvor::testing {

// One packet line of the answer stream.
inline std::string packet(const std::string& obj, int turn = 0) {
  return R"({"placement":{"turn_index":)" + std::to_string(turn) + R"(,"tab_index":0},"obj":)" + obj + "}\n";
}
inline std::string deltaLine(const std::string& text) {
  return packet(R"({"type":"message_delta","content":)" + nlohmann::json(text).dump() + "}");
}
inline std::string stopLine() { return packet(R"({"type":"stop","stop_reason":"finished"})"); }
inline std::string sessionLine(const std::string& id) { return R"({"chat_session_id":")" + id + "\"}\n"; }

class CliTest : public ServerTest {
 protected:
  RunOptions options(std::vector<std::string> args, bool configured = true) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"XDG_CONFIG_HOME", home_.path()}, {"HOME", home_.path()}, {"TMPDIR", tmp_.path()}};
    if (configured) {
      o.env["TELVOR_PAT"] = "pat-e2e";
      o.env["TELVOR_SERVER_URL"] = server.url();
    }
    return o;
  }
  RunResult cli(std::vector<std::string> args, bool configured = true) {
    return runCli(options(std::move(args), configured));
  }
  // Answers the chat message with these lines, sent as they are in one piece.
  void answerWith(const std::string& lines, int status = 200) {
    Route r;
    r.method = "POST";
    r.path = "/api/chat/send-chat-message";
    r.status = status;
    r.headers = {{"Content-Type", status == 200 ? "application/x-ndjson" : "application/json"}};
    r.chunks = {{lines, 0}};
    server.setRoutes({r});
  }

  TempDir home_;
  TempDir tmp_;
};

}  // namespace telvor::testing
