// The command line's texts, pinned byte for byte: the help of every command however it is asked
// for, the manual page, the completion scripts, and what the parser and the first checks say to
// a wrong command line. Scripts and agents read these texts; the packaged page and completions are
// made from the same tree. Run with TELVOR_UPDATE_GOLDEN=1 to rewrite tests/e2e/testdata/cli/
// after an intended change (and read the diff).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace telvor::testing {
namespace {

std::string golden(const std::string& name) {
  return std::string(TELVOR_SOURCE_DIR) + "/tests/e2e/testdata/cli/" + name + ".golden";
}

bool updating() {
  return std::getenv("TELVOR_UPDATE_GOLDEN") != nullptr;
}

// A fixed home that does not exist: the serve help names a path in it, and nothing that is run
// here may need one.
RunResult cli(const std::vector<std::string>& args) {
  RunOptions o;
  o.args = args;
  o.env = {{"HOME", "/nonexistent/telvor-golden/home"},
           {"XDG_CONFIG_HOME", "/nonexistent/telvor-golden/config"}};
  return runCli(o);
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line = "telvor-cli";
  for (const auto& a : args) {
    line += " ";
    line += a.empty() || a.find_first_of(" '\"$") != std::string::npos ? shellQuote(a) : a;
  }
  return line;
}

void expectGolden(const std::string& name, const std::string& got, const std::string& context) {
  if (updating()) writeFileOrDie(golden(name), got);
  const std::string want = readFileOrEmpty(golden(name));
  ASSERT_FALSE(want.empty()) << "no golden " << golden(name);
  EXPECT_EQ(got, want) << context << " differs from " << golden(name);
}

// Every spelling of a command's help prints the same text.
struct HelpCase {
  std::string golden;
  std::vector<std::vector<std::string>> spellings;
};

std::vector<HelpCase> helpCases() {
  std::vector<HelpCase> cases = {
      {"help_root", {{}, {"--help"}, {"-h"}, {"help"}, {"--debug"}, {"help", "--debug"}}}};
  for (const char* name :
       {"chat", "ask", "search", "agents", "validate-config", "serve", "install-skill",
        "experiments", "mcp", "completion", "manpage", "help"}) {
    cases.push_back({std::string("help_") + name,
                     {{name, "--help"}, {name, "-h"}, {"help", name}, {"help", "--debug", name}}});
  }
  return cases;
}

TEST(CliGolden, HelpOfEveryCommand) {
  for (const auto& c : helpCases()) {
    const RunResult first = cli(c.spellings.front());
    expectGolden(c.golden, first.out, commandLine(c.spellings.front()));
    for (const auto& args : c.spellings) {
      const RunResult r = args == c.spellings.front() ? first : cli(args);
      EXPECT_EQ(r.exitCode, 0) << commandLine(args) << "\n" << r.err;
      EXPECT_EQ(r.err, "") << commandLine(args);
      EXPECT_EQ(r.out, first.out) << commandLine(args);
    }
  }
}

TEST(CliGolden, ManualPageAndCompletionScripts) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> docs = {
      {"manpage", {"manpage"}},
      {"completion_bash", {"completion", "bash"}},
      {"completion_zsh", {"completion", "zsh"}},
      {"completion_fish", {"completion", "fish"}},
  };
  for (const auto& [name, args] : docs) {
    const RunResult r = cli(args);
    EXPECT_EQ(r.exitCode, 0) << commandLine(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << commandLine(args);
    expectGolden(name, r.out, commandLine(args));
  }
}

// One transcript of command lines that end before any server is asked: the exit code and both
// streams of each.
TEST(CliGolden, WrongCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"nosuchcommand"},
      {"-v", "agents"},
      {"--version", "help"},
      {"ask", "-v"},
      {"ask", "a", "b"},
      {"ask", "--prompt"},
      {"ask", "--max-output", "", "q"},
      {"ask", "--agent-id", " 5", "q"},
      {"ask"},
      {"ask", "--json", "--quiet", "q"},
      {"search", "a", "b"},
      {"search", "--days", "99999999999999999999", "q"},
      {"search", "--max-output", "1.5", "q"},
      {"search", "q"},
      {"agents", "--jsn"},
      {"agents"},
      {"validate-config", "-x"},
      {"validate-config"},
      {"experiments", "--bogus"},
      {"experiments", "one", "two"},
      {"chat", "--bogus"},
      {"serve", "--bogus"},
      {"serve", "--port", "abc"},
      {"serve", "--idle-timeout", "x"},
      {"serve"},
      {"install-skill", "--bogus"},
      {"install-skill", "--agent"},
      {"mcp", "--bogus"},
      {"completion"},
      {"completion", "tcsh"},
      {"completion", "bash", "extra"},
      {"manpage", "extra"},
      {"help", "nothing"},
      {"help", "ask", "extra"},
  };
  std::string transcript;
  for (const auto& args : cases) {
    const RunResult r = cli(args);
    transcript += "=== " + commandLine(args) + "\n";
    transcript += "--- exit " + std::to_string(r.exitCode) + "\n";
    for (const auto& [stream, text] : {std::pair{"stdout", r.out}, std::pair{"stderr", r.err}}) {
      transcript += std::string("--- ") + stream + "\n" + text;
      if (!text.empty() && !text.ends_with('\n')) transcript += "\n[no newline at the end]\n";
    }
  }
  expectGolden("wrong_command_lines", transcript, "the transcript");
}

}  // namespace
}  // namespace telvor::testing
