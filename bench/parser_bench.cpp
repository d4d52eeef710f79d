// ParseStreamLine on a realistic answer: mostly small message deltas, with the reasoning,
// citation, search and bookkeeping packets an answer also carries. Target: >= 5 M lines/s on one
// core (release build). Also the `ask --json` encoding of the same events.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <random>
#include <string>
#include <vector>

#include "models/event_line.h"
#include "models/json.h"
#include "parser/packet.h"
#include "parser/parser.h"

namespace {

// Leaves the outer object open after "obj":, so the caller appends the inner object plus one more
// closing brace; that is why the packet bodies below end in "}}". placement(3) starts
// {"placement":{"turn_index":3.
std::string placement(int turn) {
  return R"({"placement":{"turn_index":)" + std::to_string(turn) +
         R"(,"tab_index":0,"sub_turn_index":null},"obj":)";
}

// Builds a JSON array of n search documents whose ids count up from 1000: docs(5) covers pages
// 1000 to 1004, and docs(0) gives "[]".
std::string docs(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out +=
        R"({"document_id":"https://wiki.example.com/pages/)" + std::to_string(1000 + i) +
        R"(","semantic_identifier":"Deployment runbook part )" + std::to_string(i) +
        R"(","link":"https://wiki.example.com/pages/)" + std::to_string(1000 + i) +
        R"(","source_type":"confluence","blurb":"How we deploy the service to production.","score":0.8})";
  }
  return out + "]";
}

// A deterministic mix of lines as a streamed answer has them, in proportion.
std::vector<std::string> answerMix() {
  // The words are spliced into JSON without escaping, so each must already be valid inside a JSON
  // string: "\\n" is a backslash and an n here, which the parser decodes to a newline. The upper
  // bound 19 of `word` must follow the length of this table.
  static const char* kWords[] = {"the",        " deployment", " runs", " on",      " Kubernetes",
                                 ",",          " and",        " each", " release", " is",
                                 " tagged",    " in",         " Git",  ".",        "\\n",
                                 " **Note**:", " see",        " [1]",  " für",     " 日本"};
  // The fixed seed gives each benchmark in a run the same lines, so their figures can be compared.
  // Another standard library may draw a different mix, because the distributions' algorithms are
  // not standardised.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> word(0, 19), count(1, 4), pick(0, 999);
  std::vector<std::string> lines;
  // The two id lines come first and have no placement envelope. With the 2000 packets and the
  // final stop, the mix holds 2003 lines.
  lines.push_back(R"({"chat_session_id":"6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"})");
  lines.push_back(R"({"user_message_id":101,"reserved_assistant_message_id":102})");
  for (int i = 0; i < 2000; ++i) {
    // p is a draw in thousandths and the bounds below are cumulative: under 820 is 82 % message
    // deltas, 820 to 899 is 8 % reasoning deltas, 955 to 959 is 0.5 % message starts. The turn
    // rises every 500 lines, from 0 to 3, and the closing stop takes turn 4.
    int p = pick(rng), turn = i / 500;
    std::string line = placement(turn);
    if (p < 820) {
      std::string content;
      // count(rng) is drawn once, as the loop starts, so a delta holds one to four words.
      for (int w = count(rng); w > 0; --w) content += kWords[word(rng)];
      line += R"({"type":"message_delta","content":")" + content + "\"}}";
    } else if (p < 900) {
      line += R"({"type":"reasoning_delta","reasoning":"Let me check the runbook first"}})";
    } else if (p < 930) {
      // p is 900 to 929 here, so p % 9 + 1 runs from 1 to 9: 900 gives 1 and 908 gives 9.
      line += R"({"type":"citation_info","citation_number":)" + std::to_string(p % 9 + 1) +
              R"(,"document_id":"https://wiki.example.com/pages/1003"}})";
    } else if (p < 945) {
      line +=
          R"({"type":"search_tool_queries_delta","queries":["deployment process","release tagging"]}})";
    } else if (p < 955) {
      line += R"({"type":"search_tool_documents_delta","documents":)" + docs(5) + "}}";
    } else if (p < 960) {
      line +=
          R"({"type":"message_start","id":"m1","content":"","final_documents":)" + docs(10) + "}}";
    } else if (p < 975) {
      line += R"({"type":"section_end"}})";  // not a known type: an UnknownEvent
    } else if (p < 985) {
      line += R"({"type":"search_tool_start","is_internet_search":false}})";
    } else if (p < 995) {
      line += (p % 2 ? R"({"type":"reasoning_start"}})" : R"({"type":"reasoning_done"}})");
    } else {
      line += R"({"type":"custom_tool_start","tool_name":"Jira"}})";
    }
    lines.push_back(std::move(line));
  }
  lines.push_back(placement(4) + R"({"type":"stop","stop_reason":"finished"}})");
  return lines;
}

void BM_ParseStreamLine_AnswerMix(benchmark::State& state) {
  const auto lines = answerMix();
  std::size_t bytes = 0;
  // The stored lines carry no terminator; the extra byte counts the newline each would have in a
  // stream.
  for (const auto& l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto event = telvor::parser::ParseStreamLine(line);
      benchmark::DoNotOptimize(event);
    }
  }
  // An item is one line, so the reported items per second read directly as lines per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseStreamLine_AnswerMix);

// The same lines through the general decoder alone, without the shortcut for delta lines.
void BM_GeneralDecoder_AnswerMix(benchmark::State& state) {
  std::vector<std::string> lines;
  // Trimming happens before the timed loop, so the figure leaves it out. The strings are copies
  // because the vector from answerMix() is gone once this loop ends.
  for (auto& line : answerMix()) lines.push_back(std::string(telvor::parser::trimWhiteSpace(line)));
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto event = telvor::parser::decodeStreamLine(line);
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_GeneralDecoder_AnswerMix);

// Reference: simdjson's DOM parse alone of the same lines (the floor under ParseStreamLine).
void BM_SimdjsonParseOnly_AnswerMix(benchmark::State& state) {
  const auto lines = answerMix();
  // One parser serves all lines, so its buffers are reused rather than allocated per line. Each
  // parse invalidates the elements of the one before, so root must be used before the next line.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& line : lines) {
      simdjson::dom::element root;
      auto error = parser.parse(line.data(), line.size()).get(root);
      benchmark::DoNotOptimize(error);
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_SimdjsonParseOnly_AnswerMix);

// Times a single short delta, the commonest kind in the mix, without the larger packets that weigh
// on the mixed figure.
void BM_ParseStreamLine_MessageDelta(benchmark::State& state) {
  const std::string line = placement(0) + R"({"type":"message_delta","content":" deployment"}})";
  for (auto _ : state) {
    auto event = telvor::parser::ParseStreamLine(line);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStreamLine_MessageDelta);

void BM_ParseStreamLine_InvalidUtf8Delta(benchmark::State& state) {
  // An ordinary literal, since a raw one would keep \xFF as four characters. The byte 0xFF never
  // occurs in valid UTF-8. The space after it also ends the hex escape, which would otherwise
  // swallow a following hex digit.
  const std::string line =
      placement(0) + "{\"type\":\"message_delta\",\"content\":\" bad\xFF byte\"}}";
  for (auto _ : state) {
    auto event = telvor::parser::ParseStreamLine(line);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStreamLine_InvalidUtf8Delta);

void BM_EncodeEventLine_AnswerMix(benchmark::State& state) {
  std::vector<telvor::models::StreamEvent> events;
  // Parsing is done up front so that only encoding is timed. The dereference requires every line
  // of answerMix() to yield an event, which also binds any line added there.
  for (const auto& line : answerMix()) events.push_back(*telvor::parser::ParseStreamLine(line));
  for (auto _ : state) {
    for (const auto& event : events) {
      auto text = telvor::models::encodeEventLine(event);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_EncodeEventLine_AnswerMix);

// The same lines as `ask --json` writes them: the hot events directly, into one reused buffer.
void BM_AppendEventLine_AnswerMix(benchmark::State& state) {
  std::vector<telvor::models::StreamEvent> events;
  for (const auto& line : answerMix()) events.push_back(*telvor::parser::ParseStreamLine(line));
  std::string lines;
  for (auto _ : state) {
    for (const auto& event : events) {
      // Without the clear, the buffer would grow by every event of every iteration. Clearing
      // normally keeps the capacity, so after the longest line has been written, later events need
      // no new allocation for the buffer.
      lines.clear();
      telvor::models::appendEventLine(lines, event);
      benchmark::DoNotOptimize(lines);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_AppendEventLine_AnswerMix);

}  // namespace
