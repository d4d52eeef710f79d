// Shell integration as users get it: the completion scripts and the manual page that the built
// binary generates from its command tree, loaded in the real shells and rendered by man. What the
// help lists is the reference, so a command or flag added anywhere must show up in all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace telvor::testing {
namespace {

// Compares what the binary generates for shells and for man with what its own help lists.
// listedTree parses the root help and each command's help into names and long flags once per
// process, and the script and man page tests search their output for those strings. The bash, fish
// and zsh tests then load the scripts in real shells, started through shell with a temporary home,
// and compare the candidates or the registration. The parsing relies on the help's layout: a
// "Subcommands:" heading, entries indented by two spaces, and flag names joined by commas.
RunResult cli(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  return runCli(o);
}

// getline drops the newline, so text ending in one gives no extra element, while a blank line
// inside the text stays as an empty string, which is what ends the list in listedCommands.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands the root help lists, in its order.
std::vector<std::string> listedCommands() {
  const RunResult help = cli({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  std::vector<std::string> names;
  bool inList = false;
  for (const auto& line : lines(help.out)) {
    if (line == "Subcommands:") {
      inList = true;
    } else if (inList && line.starts_with("  ")) {
      // The name runs from column 2 to the next space: in "  ask   Text" that space is at 5, so
      // three characters are taken. With no space find gives npos, and the huge count simply takes
      // the rest of the line.
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else {
      // A line without the indent closes the section, so indented text under a later heading is
      // not taken for a command.
      inList = false;
    }
  }
  // The lower bound catches a change in the help's layout; with an empty list the loops over
  // listedTree would have nothing to check and would pass.
  EXPECT_GE(names.size(), 9u) << help.out;
  return names;
}

// The long flags ("--json") a command's help lists.
std::vector<std::string> listedFlags(const std::string& command) {
  const RunResult help = cli({command, "--help"});
  EXPECT_EQ(help.exitCode, 0) << command << help.err;
  std::vector<std::string> flags;
  for (const auto& line : lines(help.out)) {
    // Flag entries start with a dash right after the indent; headings, descriptions and wrapped
    // text are skipped.
    if (!line.starts_with("  -")) continue;
    // For "  -a,--agent TEXT" the first space after the indent is at 12, so "-a,--agent" is cut
    // out and split at the comma; the short "-a" is then dropped and "--agent" kept.
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');) {
      if (name.starts_with("--")) flags.push_back(name);
    }
  }
  EXPECT_FALSE(flags.empty()) << command << "\n" << help.out;
  return flags;
}

struct ListedCommand {
  std::string name;
  std::vector<std::string> flags;  // empty for the help command, whose help lists none of note
};

// What the help shows, read once: every run of the sanitizer build costs a fraction of a second.
const std::vector<ListedCommand>& listedTree() {
  // Runs on the first call, so a failed expectation while parsing is reported in whichever test
  // asks first, and later tests reuse the same result.
  static const std::vector<ListedCommand> tree = [] {
    std::vector<ListedCommand> out;
    for (const auto& name : listedCommands()) {
      out.push_back({name, name == "help" ? std::vector<std::string>{} : listedFlags(name)});
    }
    return out;
  }();
  return tree;
}

// Wraps a string in single quotes for a shell script. A quote inside closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'. An empty string becomes '', which still
// counts as a word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunResult shell(const std::string& program, std::vector<std::string> args, const TempDir& home) {
  RunOptions o;
  o.args = std::move(args);
  // Home and the XDG directories point at the scratch directory, to keep the user's own settings
  // out of the result. CLI carries the path of the binary, so the scripts can write "$CLI" without
  // quoting the path themselves.
  o.env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", home.path()},
           {"XDG_DATA_HOME", home.path()},
           {"CLI", std::string(TELVOR_CLI_BINARY)}};
  return run(program, o);
}

// A shell under test. The name is both the argument given to the completion command and the suffix
// of the script file; the program is the path that gets run.
struct Shell {
  std::string name;
  std::string program;
  // How the script spells a long flag.
  std::string (*flag)(const std::string& longFlag);
};

// The bash and zsh scripts are searched for the flag as the help shows it, while fish declares
// long options without dashes: "--json" is looked up as "-l json". Cutting two characters relies
// on listedFlags keeping nothing but names that start with "--".
const std::vector<Shell>& shells() {
  static const std::vector<Shell> all = {
      {"bash", "/bin/bash", [](const std::string& f) { return f; }},
      {"zsh", "/usr/bin/zsh", [](const std::string& f) { return f; }},
      {"fish", "/usr/bin/fish", [](const std::string& f) { return "-l " + f.substr(2); }},
  };
  return all;
}

TEST(Completion, ScriptsLoadInTheirShellsAndCoverEveryListedCommandAndFlag) {
  TempDir home;
  for (const auto& sh : shells()) {
    SCOPED_TRACE(sh.name);
    const RunResult script = cli({"completion", sh.name});
    ASSERT_EQ(script.exitCode, 0) << script.err;
    EXPECT_EQ(script.err, "");
    const std::string file = home.file("script." + sh.name);
    writeFileOrDie(file, script.out);

    // With -n each of these shells parses the file without running it, so this step finds syntax
    // errors; the tests below run the scripts.
    const RunResult check = shell(sh.program, {"-n", file}, home);
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.err, "");

    for (const auto& command : listedTree()) {
      EXPECT_NE(script.out.find(command.name), std::string::npos) << command.name;
      for (const auto& flag : command.flags) {
        EXPECT_NE(script.out.find(sh.flag(flag)), std::string::npos) << command.name << " " << flag;
      }
    }
  }
}

// Feeds all cases to one bash process, which prints one line per case, and compares the whole
// output at once.
TEST(Completion, BashCompletesCommandsFlagsAndKnownValues) {
  struct Case {
    // Bash breaks words at "=" by default, so "--agent=cl" reaches a completion function as the
    // three words "--agent", "=" and "cl"; one case covers that form.
    std::vector<std::string> words;  // the last one is the word under the cursor
    std::string expected;
  } cases[] = {
      {{"ins"}, "install-skill"},
      {{"--debug", "se"}, "search serve"},
      {{"ask", "--qu"}, "--quiet"},
      {{"search", "--days", "7", "--r"}, "--raw"},
      {{"install-skill", "--agent", ""}, "claude-code"},
      {{"install-skill", "-a", "cl"}, "claude-code"},
      {{"install-skill", "--agent", "=", "cl"}, "claude-code"},
      {{"help", "val"}, "validate-config"},
      {{"completion", ""}, "bash zsh fish"},
      {{"agents", "--x"}, ""},
  };
  // The helper t imitates what bash does on Tab. The command name takes index 0 of COMP_WORDS, so
  // the argument count is the index of the last word: t ask --qu gives COMP_CWORD 2, which is
  // "--qu". Candidates are joined by spaces, and no candidates print an empty line.
  std::string script =
      "source <(\"$CLI\" completion bash) || exit 9\n"
      "complete -p telvor-cli\n"
      "t() { COMP_WORDS=(telvor-cli \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _telvor_cli;"
      " echo \"${COMPREPLY[*]}\"; }\n";
  std::string expected = "complete -F _telvor_cli telvor-cli\n";
  for (const auto& c : cases) {
    script += "t";
    // Quoting keeps an empty last word as an argument; without it COMP_CWORD would point at the
    // word before the cursor.
    for (const auto& w : c.words) script += " " + shellQuote(w);
    script += "\n";
    expected += c.expected + "\n";
  }
  TempDir home;
  const RunResult r = shell("/bin/bash", {"-c", script}, home);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

TEST(Completion, FishCompletesCommandsFlagsAndKnownValues) {
  struct Case {
    // A trailing space in the line starts a new, empty word, so the candidates are values rather
    // than endings of the previous word.
    std::string line;
    std::string expected;  // the candidates, without their descriptions
  } cases[] = {
      {"telvor-cli ins", "install-skill"},
      {"telvor-cli ask --qu", "--quiet"},
      {"telvor-cli install-skill --agent ", "claude-code"},
      {"telvor-cli completion ", "bash fish zsh"},
  };
  std::string script = "\"$CLI\" completion fish | source\n";
  std::string expected;
  for (const auto& c : cases) {
    // complete -C prints one candidate per line, followed by a tab and its description. The
    // replace cuts from the tab on, and the command substitution turns the lines into arguments
    // that echo joins with spaces.
    script += "echo (complete -C " + shellQuote(c.line) + " | string replace -r '\\t.*' '')\n";
    expected += c.expected + "\n";
  }
  TempDir home;
  const RunResult r = shell("/usr/bin/fish", {"--no-config", "-c", script}, home);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected) << r.err;
}

TEST(Completion, ZshRegistersItsFunctionForTheCommand) {
  TempDir home;
  // compinit has to come first, since it defines compdef and the _comps table that a completion
  // script registers with. Its -u avoids a question about directory permissions that nobody could
  // answer here, and -D avoids writing a dump file.
  const RunResult r =
      shell("/usr/bin/zsh",
            {"-f", "-c",
             "autoload -Uz compinit && compinit -u -D && source <(\"$CLI\" completion zsh) && "
             "print -r -- $_comps[telvor-cli] && whence -w _telvor-cli"},
            home);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "_telvor-cli\n_telvor-cli: function\n") << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(Completion, RefusesAMissingOrUnknownShell) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"completion"}, {"completion", "tcsh"}}) {
    const RunResult r = cli(args);
    EXPECT_EQ(r.exitCode, 1) << args.size();
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    // Users source this output directly, so an error must leave stdout empty.
    EXPECT_EQ(r.out, "");
  }
}

// The manpage command works, as the next test shows, yet it must stay out of both the help and the
// scripts. Finding "completion" first shows that the list was really read.
TEST(Completion, HelpListsTheCommandButNotTheManualPageGenerator) {
  std::vector<std::string> names;
  for (const auto& command : listedTree()) names.push_back(command.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "completion"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "manpage"), names.end());
  for (const char* shell : {"bash", "zsh", "fish"}) {
    EXPECT_EQ(cli({"completion", shell}).out.find("manpage"), std::string::npos) << shell;
  }
}

TEST(ManPage, RendersWithoutWarningsAndDocumentsEveryListedCommandAndFlag) {
  const RunResult page = cli({"manpage"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  TempDir dir;
  const std::string file = dir.file("telvor-cli.1");
  writeFileOrDie(file, page.out);

  RunOptions o;
  // The -l option renders a local file instead of looking up an installed page, and --warnings
  // sends formatter warnings to stderr, which is why stderr must be empty below.
  o.args = {"--warnings", "-l", file};
  // A fixed width and locale keep line breaks and characters independent of the terminal and the
  // machine; a name split across lines would not be found by the searches.
  o.env = {{"MANWIDTH", "100"}, {"LC_ALL", "C.UTF-8"}, {"HOME", dir.path()}};
  const RunResult man = run("/usr/bin/man", o);
  EXPECT_EQ(man.exitCode, 0) << man.err;
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("TELVOR-CLI(1)"), std::string::npos) << man.out;
  EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);

  for (const auto& command : listedTree()) {
    EXPECT_NE(man.out.find("telvor-cli " + command.name), std::string::npos) << command.name;
    for (const auto& flag : command.flags) {
      EXPECT_NE(man.out.find(flag), std::string::npos) << command.name << " " << flag;
    }
  }
}

}  // namespace
}  // namespace telvor::testing
