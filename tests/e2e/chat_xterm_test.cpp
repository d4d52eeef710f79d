// End-to-end: `telvor-cli chat` in a real xterm on a virtual X display (Xvfb), typed into through
// XTEST (xdotool) and read back with xterm's print-immediate. Answers hold emoji whose drawn width
// differs between terminals (👍🏽, 👨‍👩‍👧, ⚠️, ✔️), in text and in table cells; one
// streams while the window is resized. After each step the screen keeps its layout: the two
// separators once each, the input line once, the status bar on the last row, no row longer than the
// screen, and every table row aligned, since the chat measures clusters as the start-up probe found
// xterm draws them. In a dark and a light xterm (each in its own palette, read from the colours of
// the dump), and with ambiguous-width characters drawn wide (-cjk_width), where the interface falls
// back to ASCII; nothing of the probe stays visible, and what is typed right after the start
// arrives whole. Release build only: under the sanitizers it would be slow and adds nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "support/process.h"

namespace telvor::testing {
namespace {
// Real terminals run in the release build only: the sanitizer builds are too slow for xterm's
// pace, and the layout is the same.
#ifdef NDEBUG

using namespace std::chrono_literals;

// One cell of a printed row: its text (a character and the marks that join it), empty for the
// right half of a wide character.
using Row = std::vector<std::string>;

std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::uint32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Code points that join the cell before them: combining marks, variation selectors, the joiner.
bool joins(std::uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D;
}

// xterm prints each cell as its character; the right half of a wide one as U+FFFF. A joiner it
// gives a cell of its own (-cjk_width) follows such a right half, so it is not joined there.
Row cellsOf(std::string_view line) {
  Row row;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t n =
        std::min(utf8Length(static_cast<unsigned char>(line[i])), line.size() - i);
    const std::string_view ch = line.substr(i, n);
    const std::uint32_t cp = decode(ch);
    i += n;
    if (cp == 0xFFFF) {
      row.emplace_back();
    } else if (joins(cp) && !row.empty() && !row.back().empty()) {
      row.back() += ch;
    } else {
      row.emplace_back(ch);
    }
  }
  while (!row.empty() && row.back() == " ") row.pop_back();
  return row;
}

// The dump without its attributes: xterm writes SGR and line-size sequences before the cells.
std::string withoutEscapes(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r') continue;
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
    } else {
      i += (i + 1 < line.size() &&
            std::string_view("#()").find(line[i + 1]) != std::string_view::npos)
               ? 2
               : 1;
    }
  }
  return out;
}

std::string textOf(const Row& row) {
  std::string out;
  for (const auto& c : row) out += c;
  return out;
}

struct Screen {
  std::vector<Row> rows;
  std::string raw;  // as printed, colours included
  std::string text() const {
    std::string out;
    for (const auto& r : rows) out += textOf(r) + "\n";
    return out;
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// The glyphs the interface draws: box drawing, or ASCII where ambiguous-width characters are wide.
struct Glyphs {
  std::string rule, prompt;
  std::vector<std::string> box;
};
const Glyphs kUnicode{"─", "❯ ", {"│", "┌", "┐", "└", "┘", "├", "┤", "┬", "┴", "┼"}};
const Glyphs kAscii{"-", "> ", {"|", "+"}};

bool isBox(const Glyphs& g, const std::string& cell) {
  return std::find(g.box.begin(), g.box.end(), cell) != g.box.end();
}

bool onlyRule(const Glyphs& g, const Row& row) {
  if (row.empty()) return false;
  for (const auto& c : row)
    if (c != g.rule && !c.empty()) return false;
  return true;
}

const std::vector<std::string> kEmoji = {"👍🏽", "👨‍👩‍👧", "⚠️", "✔️"};

// The layout every screen of the chat keeps.
void expectLayout(const Screen& s, int cols, int rows, const Glyphs& g, const std::string& when) {
  SCOPED_TRACE(when + "\n" + s.text());
  ASSERT_EQ(s.rows.size(), static_cast<std::size_t>(rows));
  std::vector<int> rules;
  int inputs = 0;
  for (int r = 0; r < rows; ++r) {
    const Row& row = s.rows[static_cast<std::size_t>(r)];
    EXPECT_LE(row.size(), static_cast<std::size_t>(cols)) << "row " << r;
    if (onlyRule(g, row)) rules.push_back(r);
    if (textOf(row).find("Send a message") != std::string::npos) ++inputs;
  }
  EXPECT_EQ(rules, (std::vector<int>{rows - 4, rows - 2}));
  EXPECT_EQ(inputs, 1);
  EXPECT_EQ(textOf(s.rows[static_cast<std::size_t>(rows - 3)]).rfind(g.prompt, 0), 0u);
  const std::string status = textOf(s.rows.back());
  EXPECT_EQ(status.rfind("http://127.0.0.1:", 0), 0u) << status;
  EXPECT_NE(status.find("Ctrl+D to q"), std::string::npos) << status;

  // Tables in the transcript: the rows of one table stand together, and every row of it, those
  // with emoji and wide characters included, has its column borders in the same cells.
  const std::size_t transcriptRows = static_cast<std::size_t>(rows - 4);
  for (std::size_t r = 0; r < transcriptRows;) {
    auto borders = [&](std::size_t i) {
      std::vector<std::size_t> at;
      for (std::size_t c = 0; c < s.rows[i].size(); ++c)
        if (isBox(g, s.rows[i][c])) at.push_back(c);
      return at;
    };
    const std::vector<std::size_t> reference = borders(r);
    if (reference.size() < 2) {
      ++r;
      continue;
    }
    for (++r; r < transcriptRows; ++r) {
      const std::vector<std::size_t> at = borders(r);
      if (at.size() < 2) break;
      EXPECT_EQ(at, reference) << "table row " << r << ": " << ::testing::PrintToString(s.rows[r]);
    }
  }
}

// The accent colour (the prompt marker's) as xterm prints a direct colour.
const char* kDarkAccent = "38:2::108:142:191";
const char* kLightAccent = "38:2::70:104:156";

class Xterm {
 public:
  Xterm(const std::string& home, const std::vector<std::string>& look, int cols, int rows)
      : dumps_(home + "/dumps") {
    std::filesystem::create_directories(dumps_);
    display_.emplace("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                               "1600x1200x24", "-nolisten", "tcp"});
    const auto number = display_->readLine(10s);
    if (!number) return;
    env_ = "DISPLAY=:" + *number;
    std::vector<std::string> args = {
        "-u8",
        "-geometry",
        std::to_string(cols) + "x" + std::to_string(rows),
        "-xrm",
        "XTerm*printFileImmediate: " + dumps_ + "/screen",
        "-xrm",
        "XTerm*printOptsImmediate: 1",
        "-xrm",
        "XTerm*printModeImmediate: 2",
        "-xrm",
        "XTerm*VT100.translations: #override <Key>F12: print-immediate()"};
    args.insert(args.end(), look.begin(), look.end());
    const std::string script = std::string(TELVOR_CLI_BINARY) + " chat; echo exit=$?; sleep 60";
    args.insert(args.end(), {"-e", "/bin/sh", "-c", script});
    term_.emplace("/usr/bin/xterm", args,
                  std::map<std::string, std::optional<std::string>>{{"DISPLAY", ":" + *number},
                                                                    {"LANG", "C.UTF-8"},
                                                                    {"LC_ALL", "C.UTF-8"},
                                                                    {"HOME", home},
                                                                    {"XDG_CONFIG_HOME", home}});
    // Keys go through XTEST to the window with the focus: give it to xterm. Only a mapped window
    // can take it, and on a busy machine the window may exist a moment before it is mapped.
    for (int attempt = 0; attempt < 10 && !started_; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(200ms);
      focus_ = xdotool("search --sync --onlyvisible --class xterm windowfocus --sync");
      started_ = focus_.find("rror") == std::string::npos;
    }
  }

  bool started() const { return started_; }
  const std::string& focusOutput() const { return focus_; }

  std::string xdotool(const std::string& args) {
    return shellOutput("timeout 10 env " + env_ + " xdotool " + args + " 2>&1");
  }
  void type(const std::string& text) {
    xdotool("type --delay 8 -- " + shellQuote(text));
    xdotool("key Return");
  }
  void key(const std::string& name) { xdotool("key " + name); }
  void resize(int cols, int rows) {
    xdotool("search --class xterm windowsize --usehints %1 " + std::to_string(cols) + " " +
            std::to_string(rows));
  }

  // The screen as xterm prints it; empty when nothing was printed within the time.
  Screen screen() {
    for (const auto& f : std::filesystem::directory_iterator(dumps_)) std::filesystem::remove(f);
    key("F12");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& f : std::filesystem::directory_iterator(dumps_)) {
        const std::string text = readFileOrEmpty(f.path().string());
        if (text.empty() || text.back() != '\n') continue;
        Screen s;
        s.raw = text;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
          s.rows.push_back(
              cellsOf(withoutEscapes(std::string_view(text).substr(start, nl - start))));
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // The screen once `holds` is true of it, within the limit; the last one seen otherwise.
  Screen waitFor(const std::function<bool(const Screen&)>& holds,
                 std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Screen s;
    while (std::chrono::steady_clock::now() < end) {
      s = screen();
      if (holds(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the screen never got there:\n" << s.text();
    return s;
  }
  Screen waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return waitFor([&](const Screen& s) { return s.has(text); }, limit);
  }

 private:
  std::string dumps_;
  std::string env_;
  std::optional<Child> display_;
  std::optional<Child> term_;
  bool started_ = false;
  std::string focus_;
};

std::string packet(const std::string& obj) {
  return R"({"placement":{"turn_index":0,"tab_index":0},"obj":)" + obj + "}\n";
}
std::string delta(const std::string& text) {
  return packet(R"({"type":"message_delta","content":)" + nlohmann::json(text).dump() + "}");
}

// Its first paragraph wraps into lines that xterm draws wider than the screen.
std::string emojiAnswer() {
  // clang-format off
  std::string text =
      "Status 👍🏽 for the team 👨‍👩‍👧: ⚠️ two checks left, ✔️ one done. Team 👨‍👩‍👧 status 👍🏽 ";
  for (int i = 0; i < 10; ++i) text += "team 👨‍👩‍👧 status 👍🏽 ";
  return text + "team 👨‍👩‍👧 status 👍🏽.\n\n"
      "| Item | Owner | State |\n"
      "|------|-------|-------|\n"
      "| Build | ops | 👍🏽 |\n"
      "| Family | 👨‍👩‍👧 | ⚠️ |\n"
      "| Tests | qa | ✔️ |\n"
      "| Plain | dev | done |\n"
      "| 日本語 | 中文 | 한국어 |\n"
      "\n"
      "First answer ends here.\n";
  // clang-format on
}

fake::Route answer(const std::vector<std::string>& parts, int delayMs) {
  fake::Route r;
  r.method = "POST";
  r.path = "/api/chat/send-chat-message";
  r.times = 1;
  r.chunks.push_back({R"({"chat_session_id":"s-xterm"})"
                      "\n",
                      0});
  for (const auto& p : parts) r.chunks.push_back({delta(p), delayMs});
  r.chunks.push_back({packet(R"({"type":"stop","stop_reason":"finished"})"), 0});
  return r;
}

struct Look {
  const char* name;
  std::vector<std::string> args;
  bool ascii = false;  // ambiguous-width characters are wide: the interface is ASCII
  bool light = false;
};

class ChatXterm : public ::testing::TestWithParam<Look> {};

TEST_P(ChatXterm, LayoutHoldsWithEmojiAndResizes) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xterm", "/usr/bin/xdotool"}) {
    if (::access(tool, X_OK) != 0) FAIL() << tool << " is required (scripts/deps installs it)";
  }
  fake::FakeServer server(true);
  const int port = server.start();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  server.addRoute(answer({emojiAnswer()}, 0));
  std::vector<std::string> slow;
  for (int i = 0; i < 20; ++i)
    slow.push_back(
        fmt::format("Part-{:02} of a long answer 👍🏽 with ⚠️ and ✔️ words. ", i));
  slow.push_back(
      "\n\n| Key | Value |\n|-----|-------|\n| alpha | one |\n| beta | 👨‍👩‍👧 |\n"
      "| gamma | three |\n\nSecond answer ends here.\n");
  server.addRoute(answer(slow, 120));

  TempDir home;
  std::filesystem::create_directories(home.path() + "/telvor-cli");
  writeFileOrDie(home.path() + "/telvor-cli/config.json",
                 R"({"server_url":")" + url + R"(","api_key":"pat-xterm","default_persona_id":0})");
  Xterm x(home.path(), GetParam().args, 80, 24);
  const Glyphs& glyphs = GetParam().ascii ? kAscii : kUnicode;
  ASSERT_TRUE(x.started()) << "xterm did not start on the virtual display: " << x.focusOutput();

  const Screen first = x.waitFor("Fernhollow Assistant");
  expectLayout(first, 80, 24, glyphs, "at start");
  // The chat measured xterm's widths at start-up by drawing probes: none of them is left.
  for (const char* probe : {"👍", "🏽", "👨", "👩", "👧", "🇩", "🇪", "⚠"})
    EXPECT_FALSE(first.has(probe)) << probe << "\n" << first.text();
  // The palette of the background xterm reported.
  EXPECT_NE(first.raw.find(GetParam().light ? kLightAccent : kDarkAccent), std::string::npos)
      << first.raw;
  EXPECT_EQ(first.raw.find(GetParam().light ? kDarkAccent : kLightAccent), std::string::npos)
      << first.raw;
  std::this_thread::sleep_for(300ms);  // past the start's input delay

  // A question longer than the screen is wide: wrapped, not cut.
  const std::string question =
      "Which of the checks are still open and who owns each of them, with the emoji please?";
  x.type(question);
  Screen s = x.waitFor("First answer ends here.");
  expectLayout(s, 80, 24, glyphs, "after the emoji answer");
  // (Its first line may have scrolled away above the answer; a cut one never shows its end.)
  EXPECT_TRUE(s.has("  please?\n"));

  // Resized while the next answer streams.
  x.type("And the long one?");
  x.waitFor("Part-03");
  x.resize(100, 30);
  x.waitFor("Part-12");
  x.resize(70, 20);
  s = x.waitFor([](const Screen& sc) {
    return sc.has("Second answer ends here.") && sc.has("Ctrl+D to q") && sc.rows.size() == 20;
  });
  expectLayout(s, 70, 20, glyphs, "after resizes while streaming");

  // Ctrl+L draws the same screen again.
  x.key("ctrl+l");
  std::this_thread::sleep_for(300ms);
  const Screen again = x.screen();
  EXPECT_EQ(again.text(), s.text());
  expectLayout(again, 70, 20, glyphs, "after Ctrl+L");

  // Quitting leaves the shell's screen clean.
  x.key("ctrl+d");
  x.waitFor("Press Ctrl+D again to quit.");
  x.key("ctrl+d");
  s = x.waitFor("exit=0");
  EXPECT_FALSE(s.has("Ctrl+D to q")) << s.text();
  EXPECT_FALSE(s.has(glyphs.rule + glyphs.rule + glyphs.rule)) << s.text();
}

INSTANTIATE_TEST_SUITE_P(
    Looks, ChatXterm,
    ::testing::Values(Look{"Dark", {"-bg", "black", "-fg", "white"}},
                      Look{"Light", {"-bg", "white", "-fg", "black"}, false, true},
                      Look{"CjkWidth", {"-bg", "black", "-fg", "white", "-cjk_width"}, true}),
    [](const ::testing::TestParamInfo<Look>& info) { return std::string(info.param.name); });

#endif  // NDEBUG
}  // namespace
}  // namespace telvor::testing
