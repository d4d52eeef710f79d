// install-skill run as a user would: the built binary in a scratch project with a scratch home.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/skill_text.h"
#include "support/process.h"

namespace telvor {
namespace {

namespace fs = std::filesystem;
using telvor::testing::readFileOrEmpty;
using telvor::testing::RunResult;
using telvor::testing::TempDir;
using telvor::testing::writeFileOrDie;

// Runs install-skill against real directories and checks its messages, the files and links it
// leaves, and their modes. Each test gets a new scratch project and home; run starts the binary
// inside the project, and the tests call it repeatedly to see how it treats what an earlier run or
// the user left there. The path helpers take a base directory, so the same expectations serve
// project and global installs. The skill text is written to one canonical file under .agents, and
// the agent's directory is either a relative link to that file's directory or holds a copy.
class InstallSkill : public ::testing::Test {
 protected:
  // The child process inherits this mask, so new files come out as 0644 and new directories as
  // 0755 whatever the mask of the caller; the mode checks depend on it.
  void SetUp() override { ::umask(022); }

  // Options are built anew for each call, but the disk is not reset, so a second run in the same
  // test sees the results of the first.
  RunResult run(std::vector<std::string> args) {
    telvor::testing::RunOptions o;
    o.args = {"install-skill"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home}};
    o.workingDir = project;
    return telvor::testing::runCli(o);
  }

  static std::string canonicalFile(const std::string& base) {
    return base + "/.agents/skills/telvor-cli/SKILL.md";
  }
  // Depending on the run, this path is a link to the canonical directory or a real directory with
  // its own SKILL.md.
  static std::string agentDir(const std::string& base) {
    return base + "/.claude/skills/telvor-cli";
  }
  // The link target is relative to the directory holding the link: two levels up from
  // .claude/skills is the base. That makes the text the same for a project and for the home
  // directory.
  static std::string linked(const std::string& base) {
    return "Linked  " + agentDir(base) + " -> ../../.agents/skills/telvor-cli\n";
  }
  // symlink_status looks at the path itself without following it, so a dangling link still counts
  // as a link and a missing path does not.
  static bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
  // Permission bits of the file, following links. A path that cannot be read gives 0, which no
  // expected mode equals.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // These must stay declared before project and home, whose initialisers read them, because
  // members are initialised in declaration order.
  TempDir projectDir, homeDir;
  // The child's working directory is reported as the kernel resolves it.
  std::string project = fs::canonical(projectDir.path()).string();
  std::string home = fs::canonical(homeDir.path()).string();
  const std::string skill{cmd::skillText()};
};

TEST_F(InstallSkill, FirstRunInstallsAndLinksThenReportsUpToDate) {
  auto first = run({});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Installed " + canonicalFile(project) + "\n" + linked(project));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(readFileOrEmpty(canonicalFile(project)), skill);
  EXPECT_EQ(mode(canonicalFile(project)), 0644u);
  EXPECT_EQ(mode(project + "/.agents/skills/telvor-cli"), 0755u);
  ASSERT_TRUE(isLink(agentDir(project)));
  // The stored text of the link is compared, not the resolved path, so an absolute target would
  // fail here even though it led to the same file.
  EXPECT_EQ(fs::read_symlink(agentDir(project)), "../../.agents/skills/telvor-cli");
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  // Without --global nothing may be installed under the home directory.
  EXPECT_FALSE(fs::exists(home + "/.agents"));

  // Positional arguments are ignored.
  auto again = run({"ignored", "words"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  // The second run finds identical content and says so, but still reports the link.
  EXPECT_EQ(again.out, "Up to date " + canonicalFile(project) + "\n" + linked(project));
  EXPECT_EQ(again.err, "");
}

TEST_F(InstallSkill, LocallyEditedFileIsOverwrittenWithAWarningAndKeepsItsMode) {
  ASSERT_EQ(run({}).exitCode, 0);
  writeFileOrDie(canonicalFile(project), skill + "my own notes\n");
  // A mode other than the default 0644 shows whether overwriting keeps the file's mode or resets
  // it.
  ASSERT_EQ(::chmod(canonicalFile(project).c_str(), 0600), 0);

  auto r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: overwriting modified " + canonicalFile(project) + "\n");
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\n" + linked(project));
  EXPECT_EQ(readFileOrEmpty(canonicalFile(project)), skill);
  EXPECT_EQ(mode(canonicalFile(project)), 0600u);
}

// A project may come from anywhere: a link it holds where a skill file goes is replaced by the
// file, and the file it points at is neither overwritten nor created.
TEST_F(InstallSkill, ALinkAtASkillFileIsReplacedNotWrittenThrough) {
  // Two kinds of link are covered: this target exists and could be overwritten, while the next one
  // does not and could be created by writing through the dangling link.
  const std::string victim = home + "/.bashrc";
  const std::string absent = home + "/.bash_profile";
  writeFileOrDie(victim, "alias ll='ls -l'\n");
  fs::create_directories(project + "/.agents/skills/telvor-cli");
  fs::create_directories(agentDir(project));
  fs::create_symlink(victim, canonicalFile(project));
  fs::create_symlink(absent, agentDir(project) + "/SKILL.md");

  auto r = run({"--copy"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                       "/SKILL.md\n");
  EXPECT_EQ(readFileOrEmpty(victim), "alias ll='ls -l'\n");
  // Checking the path itself also catches a dangling link left there, which a plain exists would
  // report as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  for (const auto& file : {canonicalFile(project), agentDir(project) + "/SKILL.md"}) {
    EXPECT_FALSE(isLink(file)) << file;
    EXPECT_EQ(readFileOrEmpty(file), skill) << file;
    EXPECT_EQ(mode(file), 0644u) << file;
  }
}

TEST_F(InstallSkill, CopyReplacesALinkAndALaterLinkFallsBackToTheCopy) {
  ASSERT_EQ(run({}).exitCode, 0);
  ASSERT_TRUE(isLink(agentDir(project)));

  // The agent path is a link to the canonical directory at this point. It has to become a real
  // directory first, or the copy would go through the link onto the canonical file.
  auto copy = run({"--copy"});
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(copy.out, "Up to date " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                          "/SKILL.md\n");
  EXPECT_FALSE(isLink(agentDir(project)));
  EXPECT_TRUE(fs::is_directory(agentDir(project)));
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  EXPECT_EQ(mode(agentDir(project) + "/SKILL.md"), 0644u);

  // A directory with content cannot make way for a link: its file is rewritten instead.
  writeFileOrDie(agentDir(project) + "/SKILL.md", "stale");
  auto link = run({});
  EXPECT_EQ(link.exitCode, 0) << link.err;
  // The first line speaks of the canonical file alone, which is still current although the agent's
  // copy was stale. The suffix tells the user that they got a copy where a link was asked for.
  EXPECT_EQ(link.out, "Up to date " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                          "/SKILL.md (symlink failed)\n");
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  EXPECT_EQ(readFileOrEmpty(canonicalFile(project)), skill);
}

TEST_F(InstallSkill, CopyIntoAFileAtTheAgentPath) {
  // Only the parent is created, so that a plain file can occupy the place where the agent's
  // directory belongs.
  fs::create_directories(project + "/.claude/skills");
  writeFileOrDie(agentDir(project), "a file in the way");
  auto r = run({"--copy"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                       "/SKILL.md\n");
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
}

TEST_F(InstallSkill, AgentSelection) {
  const std::string unknown = " (skipped) — known agents: claude-code\n";
  // Values are split at commas and repeated flags add up. In the second case claude-code is named
  // twice but linked once, and bogus gives one warning. The tab in "other\tone" is printed as a
  // backslash and a t, so the message stays on one line.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool linkMade;
  } cases[] = {
      {{"--agent", "claude-code"}, "", true},
      {{"-a", "claude-code,bogus", "--agent", "claude-code"},
       "Unknown agent \"bogus\"" + unknown,
       true},
      {{"--agent", "bogus", "-a", "other\tone"},
       "Unknown agent \"bogus\"" + unknown + "Unknown agent \"other\\tone\"" + unknown,
       false},
      // Each --agent takes one value; the words after it are ignored arguments, not agents.
      {{"--agent", "claude-code", "extra"}, "", true},
      {{"-a", "bogus", "claude-code"}, "Unknown agent \"bogus\"" + unknown, false},
  };
  for (const auto& c : cases) {
    // Both trees are removed before each case; otherwise the file would be reported as up to date,
    // and a link from an earlier case would still be there when none is expected.
    fs::remove_all(project + "/.agents");
    fs::remove_all(project + "/.claude");
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out,
              "Installed " + canonicalFile(project) + "\n" + (c.linkMade ? linked(project) : ""));
    EXPECT_EQ(isLink(agentDir(project)), c.linkMade);
    // With no known agent selected the canonical file is still installed and the exit code is 0,
    // but not even the .claude directory is created.
    EXPECT_EQ(fs::exists(project + "/.claude"), c.linkMade);
  }
}

TEST_F(InstallSkill, GlobalInstallsUnderHome) {
  for (const std::string flag : {"--global", "-g"}) {
    fs::remove_all(home + "/.agents");
    fs::remove_all(home + "/.claude");
    auto r = run({flag});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Installed " + canonicalFile(home) + "\n" + linked(home));
    EXPECT_EQ(readFileOrEmpty(agentDir(home) + "/SKILL.md"), skill);
    // A global install leaves the working directory untouched.
    EXPECT_TRUE(fs::is_empty(project));
  }
}

TEST_F(InstallSkill, FailureEndsTheCommandWithStatusOne) {
  // A plain file where a directory is needed makes opening anything below it fail with "Not a
  // directory", whatever the user's permissions are.
  writeFileOrDie(project + "/.agents", "not a directory");
  auto r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: could not read " + canonicalFile(project) + ": open " +
                       canonicalFile(project) + ": Not a directory\n");

  fs::remove(project + "/.agents");
  writeFileOrDie(project + "/.claude", "not a directory");
  r = run({});
  EXPECT_EQ(r.exitCode, 1);
  // The canonical file is written before the agent's directory, so a failure in the second step
  // leaves the first in place, with its line already printed.
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\n");
  EXPECT_TRUE(r.err.starts_with("Error: could not create claude-code directory: ")) << r.err;
}

TEST_F(InstallSkill, HelpShowsTheDescriptionExamplesAndFlags) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  // Adjacent literals join into one string, so these entries also check the line breaks and the
  // order of the examples.
  for (const char* text :
       {"Install the bundled SKILL.md so that AI coding agents can discover and use\nthe Telvor "
        "CLI as a tool.\n",
        "Use --agent to target specific agents (can be repeated).",
        "  telvor-cli install-skill\n  telvor-cli install-skill --global\n  telvor-cli "
        "install-skill --agent claude-code\n  telvor-cli install-skill --copy",
        "Install to home directory instead of project", "Copy files instead of symlinking",
        "Target specific agents (e.g. claude-code)", "-g,--global", "-a,--agent"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
  }
}

}  // namespace
}  // namespace telvor
