// install-skill run as a user would: the built binary in a scratch project with a scratch home.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "cmd/skill_text.h"
#include "support/process.h"

namespace telvor {
namespace {

namespace fs = std::filesystem;
using telvor::testing::readFileOrEmpty;
using telvor::testing::RunResult;
using telvor::testing::TempDir;
using telvor::testing::writeFileOrDie;

// Each test runs install-skill as a child process, then compares its exit status, its output and
// the resulting files with paths and report lines that the fixture builds itself, so rewording a
// message or moving a file in the command fails here. The skill text goes into one canonical file
// under .agents, and the agent's place under .claude gets either a relative link to that directory
// or a copy of the file. GoogleTest builds a new fixture for each test, but runs within one test
// share the project and home, so a later run meets what an earlier one left.
class InstallSkill : public ::testing::Test {
 protected:
  // The child inherits this umask. The 0644 and 0755 that the tests expect of new files and
  // directories hold only under 022, whatever the developer's shell uses.
  void SetUp() override { ::umask(022); }

  RunResult run(std::vector<std::string> args) { return runIn(project, std::move(args)); }
  // The command installs into its working directory unless told otherwise, so `dir` decides which
  // project a run changes.
  RunResult runIn(const std::string& dir, std::vector<std::string> args) {
    telvor::testing::RunOptions o;
    o.args = {"install-skill"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // Both variables point at the scratch home, so a --global run writes there, and a project run
    // that strays into the home can be noticed.
    o.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home}};
    o.workingDir = dir;
    // Far beyond a run's few milliseconds: reached only by a run that waits on what it found.
    o.timeout = std::chrono::seconds(10);
    return telvor::testing::runCli(o);
  }

  static std::string canonicalFile(const std::string& base) {
    return base + "/.agents/skills/telvor-cli/SKILL.md";
  }
  // This is a directory, not a file: the link replaces the whole directory, while a copy puts a
  // SKILL.md inside it.
  static std::string agentDir(const std::string& base) {
    return base + "/.claude/skills/telvor-cli";
  }
  // The target is relative to the directory holding the link: from <base>/.claude/skills, two
  // levels up is <base>, and .agents/skills/telvor-cli follows from there.
  static std::string linked(const std::string& base) {
    return "Linked  " + agentDir(base) + " -> ../../.agents/skills/telvor-cli\n";
  }
  // symlink_status looks at the path itself. A plain status would follow the link and report its
  // target's type, so this could not be true. A missing path gives false.
  static bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
  // stat follows links, so this is the target's mode. A path that cannot be read gives 0, which
  // matches no mode expected here.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // These must stay above `project` and `home`: members are initialised in declaration order, and
  // canonical needs the directories to exist.
  TempDir projectDir, homeDir;
  // The child's working directory is reported as the kernel resolves it.
  std::string project = fs::canonical(projectDir.path()).string();
  std::string home = fs::canonical(homeDir.path()).string();
  // The expected content comes from skillText() instead of being spelled out, so editing the skill
  // text needs no change in these tests.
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
  // read_symlink returns the stored text unresolved, so an absolute target would fail here even
  // though it led to the same directory.
  EXPECT_EQ(fs::read_symlink(agentDir(project)), "../../.agents/skills/telvor-cli");
  // Reading through the link shows that the relative target really resolves to the installed file.
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  EXPECT_FALSE(fs::exists(home + "/.agents"));

  // Positional arguments are ignored.
  auto again = run({"ignored", "words"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  // Only the canonical file has an "Up to date" report; a link that is already right is reported
  // as "Linked" again.
  EXPECT_EQ(again.out, "Up to date " + canonicalFile(project) + "\n" + linked(project));
  EXPECT_EQ(again.err, "");
}

TEST_F(InstallSkill, LocallyEditedFileIsOverwrittenWithAWarningAndKeepsItsMode) {
  ASSERT_EQ(run({}).exitCode, 0);
  writeFileOrDie(canonicalFile(project), skill + "my own notes\n");
  // 0600 differs from the 0644 of a fresh install, so the last check can tell a kept mode from a
  // newly chosen one.
  ASSERT_EQ(::chmod(canonicalFile(project).c_str(), 0600), 0);

  auto r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The warning goes to stderr and the run still succeeds, with the same stdout as a first
  // install.
  EXPECT_EQ(r.err, "Warning: overwriting modified " + canonicalFile(project) + "\n");
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\n" + linked(project));
  EXPECT_EQ(readFileOrEmpty(canonicalFile(project)), skill);
  EXPECT_EQ(mode(canonicalFile(project)), 0600u);
}

// A project may come from anywhere: a link it holds where a skill file goes is replaced by the
// file, and the file it points at is neither overwritten nor created.
TEST_F(InstallSkill, ALinkAtASkillFileIsReplacedNotWrittenThrough) {
  // One target exists and the other does not: writing through the first link would change .bashrc,
  // and writing through the second would create .bash_profile.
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
  // symlink_status also notices a dangling link left at this path, which a plain exists would take
  // for nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  for (const auto& file : {canonicalFile(project), agentDir(project) + "/SKILL.md"}) {
    // The content check reads through links, so it cannot by itself tell a real file from a link
    // to one.
    EXPECT_FALSE(isLink(file)) << file;
    EXPECT_EQ(readFileOrEmpty(file), skill) << file;
    EXPECT_EQ(mode(file), 0644u) << file;
  }
}

// Three runs in a row on one project: a link, then --copy over that link, then a plain run over
// the copied directory.
TEST_F(InstallSkill, CopyReplacesALinkAndALaterLinkFallsBackToTheCopy) {
  ASSERT_EQ(run({}).exitCode, 0);
  ASSERT_TRUE(isLink(agentDir(project)));

  auto copy = run({"--copy"});
  EXPECT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(copy.out, "Up to date " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                          "/SKILL.md\n");
  EXPECT_FALSE(isLink(agentDir(project)));
  // is_directory follows links and would also hold for the link of the first run, so it proves a
  // real directory only together with the check above it.
  EXPECT_TRUE(fs::is_directory(agentDir(project)));
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  EXPECT_EQ(mode(agentDir(project) + "/SKILL.md"), 0644u);

  // A directory with content cannot make way for a link: its file is rewritten instead.
  writeFileOrDie(agentDir(project) + "/SKILL.md", "stale");
  // The "stale" text makes the fallback visible: a run that merely left the old copy alone would
  // fail the content check. The fallback counts as success and is marked in the report.
  auto link = run({});
  EXPECT_EQ(link.exitCode, 0) << link.err;
  EXPECT_EQ(link.out, "Up to date " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                          "/SKILL.md (symlink failed)\n");
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
  EXPECT_EQ(readFileOrEmpty(canonicalFile(project)), skill);
}

// A plain file at the last component, telvor-cli, makes way for the directory. A file one level
// higher, at .claude/skills, is refused instead, as the table of planted files further down
// expects.
TEST_F(InstallSkill, CopyIntoAFileAtTheAgentPath) {
  fs::create_directories(project + "/.claude/skills");
  writeFileOrDie(agentDir(project), "a file in the way");
  auto r = run({"--copy"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\nCopied  " + agentDir(project) +
                       "/SKILL.md\n");
  EXPECT_EQ(readFileOrEmpty(agentDir(project) + "/SKILL.md"), skill);
}

// An agent value may be a comma-separated list and the option may be repeated. Naming claude-code
// twice still links once, and unknown names are reported on stderr in order without failing the
// run. A tab in a name is printed as a backslash and a "t", so the message keeps to one line.
TEST_F(InstallSkill, AgentSelection) {
  const std::string unknown = " (skipped) — known agents: claude-code\n";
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
    // Without this reset, later cases would report "Up to date" instead of "Installed", and a link
    // from an earlier case would hide one that was wrongly not made.
    fs::remove_all(project + "/.agents");
    fs::remove_all(project + "/.claude");
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out,
              "Installed " + canonicalFile(project) + "\n" + (c.linkMade ? linked(project) : ""));
    EXPECT_EQ(isLink(agentDir(project)), c.linkMade);
    // With no known agent selected, not even the parent directory .claude is created.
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
    // The command still runs inside the project, so an empty project shows that the flag moved the
    // whole install and did not add a second one.
    EXPECT_TRUE(fs::is_empty(project));
  }
}

TEST_F(InstallSkill, FailureEndsTheCommandWithStatusOne) {
  // A directory where the canonical file belongs makes the first read fail, before anything is
  // reported or the agent's place is touched.
  fs::create_directories(canonicalFile(project));
  auto r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: could not read " + canonicalFile(project) + ": " +
                       canonicalFile(project) + " is a directory\n");
  EXPECT_FALSE(fs::exists(project + "/.claude"));

  // fs::remove deletes a directory only when it is empty, which this one still is after the failed
  // run.
  fs::remove(canonicalFile(project));
  // The inner "content" directory keeps SKILL.md from being empty, so no file can be renamed over
  // it and the copy has to fail.
  fs::create_directories(agentDir(project) + "/SKILL.md/content");
  r = run({"--copy"});
  EXPECT_EQ(r.exitCode, 1);
  // The canonical file is installed before the agent step, and stays installed and reported when
  // that step fails.
  EXPECT_EQ(r.out, "Installed " + canonicalFile(project) + "\n");
  EXPECT_TRUE(r.err.starts_with("Error: could not write claude-code skill file: ")) << r.err;
  EXPECT_TRUE(fs::is_directory(agentDir(project) + "/SKILL.md/content"));
  // The single entry is the SKILL.md directory itself; `{}` is the end iterator. A temporary file
  // from the failed write would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(agentDir(project)), {}), 1)
      << "a temporary file was left behind";
}

// What a directory tree holds, looked at without following a link or opening anything but a
// regular file: every entry's type, permissions, inode, size, times, and its content or link
// target. Entries under `skip` (relative) are left out.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip = "") {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the directory
  // is read in.
  std::map<std::string, std::string> entries;
  // By default the iterator lists a link to a directory but does not enter it. The root itself
  // gets no entry, so changes to its own times go unseen.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    // The added slash limits the match to whole names: skipping ".agents" drops ".agents/skills"
    // but would keep ".agents-old".
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // The inode exposes a file replaced by an identical one, mtime a rewrite with the same bytes,
    // and ctime a change of mode or owner that was undone. Access time is left out because taking
    // a snapshot reads the files and may change it. The mode includes the type bits, so a 0644
    // regular file shows as 100644.
    std::string line = fmt::format("mode={:o} ino={} size={} mtime={}.{} ctime={}.{}", st.st_mode,
                                   st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                   st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(st.st_mode)) {
      // A hash keeps failure messages short. It is compared only within this process, where
      // std::hash gives equal results for equal strings.
      line += fmt::format(" content#{:x}", std::hash<std::string>()(readFileOrEmpty(entry.path())));
    }
    entries[rel] = line;
  }
  return entries;
}

// The content of a regular file at `path`; nothing for anything else (never opened).
std::optional<std::string> regularFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link to a perfect copy also gives nullopt. An empty regular
  // file gives an empty string, which differs from nullopt.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readFileOrEmpty(path);
}

// A project may come from anywhere and hold links at any level of the skill paths, or a FIFO or a
// link to an endless device where a skill file goes. Whatever it plants, nothing outside the
// project is written, overwritten or deleted, nothing blocks, and what can be installed safely
// still is.
TEST_F(InstallSkill, PlantedLinksAndSpecialFilesNeverReachOutsideTheProject) {
  enum class Outcome {
    Installed,       // everything installed (exit 0)
    AgentSkipped,    // the canonical file installed, the agent skipped (exit 1)
    NothingTouched,  // the canonical place refused: the project is left as it was (exit 1)
  };
  // `refused` and `reason` are checked for the two refusing outcomes, `expectedErr` and `copyLine`
  // for Installed. A "{}" in the last two stands for the project path, known only once the case
  // runs.
  struct Case {
    std::string name;
    // Plants into the project `p`; `o` is a directory outside it holding "empty/",
    // "other-skill/SKILL.md", "same-skill/SKILL.md" (the skill text) and "bin/telvor-cli".
    std::function<void(const std::string& p, const std::string& o)> plant;
    std::vector<std::string> args;
    Outcome outcome;
    std::string refused;  // the path named, relative to the project
    std::string reason;   // "is a symbolic link" or "is not a directory"
    std::string expectedErr = "";
    std::string copyLine = "";  // the "Copied" report instead of the "Linked" one
  };
  // Relative targets lie in the outside directory and absolute ones are used as given: link("bin",
  // ".claude/skills") makes <p>/.claude/skills point to <o>/bin. The strings are captured by copy
  // because the returned function runs long after this call has ended.
  const auto link = [](std::string target, std::string at) {
    return [=](const std::string& p, const std::string& o) {
      fs::create_directories(fs::path(p + "/" + at).parent_path());
      fs::create_symlink(target.starts_with("/") ? target : o + "/" + target, p + "/" + at);
    };
  };
  const auto file = [](std::string at) {
    return [=](const std::string& p, const std::string&) {
      fs::create_directories(fs::path(p + "/" + at).parent_path());
      writeFileOrDie(p + "/" + at, "planted\n");
    };
  };
  // Opening a FIFO for reading waits until a writer appears, and none does here, so a run that
  // opens it ends in the timeout. The assertion leaves only this lambda; the case itself goes on.
  const auto fifo = [](std::string at) {
    return [=](const std::string& p, const std::string&) {
      fs::create_directories(fs::path(p + "/" + at).parent_path());
      ASSERT_EQ(::mkfifo((p + "/" + at).c_str(), 0644), 0);
    };
  };
  const std::string skillFile = ".agents/skills/telvor-cli/SKILL.md";
  const std::string agentFile = ".claude/skills/telvor-cli/SKILL.md";
  const std::string overwriting = "Warning: overwriting modified {}/" + skillFile + "\n";
  // The position of a planted link decides the outcome. At a directory leading to a skill file it
  // is refused, but at SKILL.md itself or at the agent's own telvor-cli directory it is replaced.
  // A link to an identical SKILL.md still brings the overwriting warning, because the link and not
  // its content is what gets replaced.
  const Case cases[] = {
      {".agents links elsewhere",
       link("empty", ".agents"),
       {},
       Outcome::NothingTouched,
       ".agents",
       "is a symbolic link"},
      {".agents/skills links elsewhere",
       link("empty", ".agents/skills"),
       {},
       Outcome::NothingTouched,
       ".agents/skills",
       "is a symbolic link"},
      {"the canonical directory links to another skill",
       link("other-skill", ".agents/skills/telvor-cli"),
       {"--copy"},
       Outcome::NothingTouched,
       ".agents/skills/telvor-cli",
       "is a symbolic link"},
      {".agents is a file",
       file(".agents"),
       {},
       Outcome::NothingTouched,
       ".agents",
       "is not a directory"},
      {".claude links elsewhere",
       link("empty", ".claude"),
       {},
       Outcome::AgentSkipped,
       ".claude",
       "is a symbolic link"},
      {".claude/skills links to a bin directory",
       link("bin", ".claude/skills"),
       {},
       Outcome::AgentSkipped,
       ".claude/skills",
       "is a symbolic link"},
      {".claude/skills links to a bin directory, --copy",
       link("bin", ".claude/skills"),
       {"--copy"},
       Outcome::AgentSkipped,
       ".claude/skills",
       "is a symbolic link"},
      {".claude/skills is a file",
       file(".claude/skills"),
       {},
       Outcome::AgentSkipped,
       ".claude/skills",
       "is not a directory"},
      {"SKILL.md is a FIFO", fifo(skillFile), {}, Outcome::Installed, "", "", overwriting},
      {"SKILL.md links to /dev/zero",
       link("/dev/zero", skillFile),
       {},
       Outcome::Installed,
       "",
       "",
       overwriting},
      {"SKILL.md links to an identical file elsewhere",
       link("same-skill/SKILL.md", skillFile),
       {},
       Outcome::Installed,
       "",
       "",
       overwriting},
      {"the agent's copy is a FIFO, --copy",
       fifo(agentFile),
       {"--copy"},
       Outcome::Installed,
       "",
       "",
       "",
       "Copied  {}/" + agentFile + "\n"},
      {"the agent's copy is a FIFO in a directory the link cannot replace",
       fifo(agentFile),
       {},
       Outcome::Installed,
       "",
       "",
       "",
       "Copied  {}/" + agentFile + " (symlink failed)\n"},
      {"the agent's own path links to another skill",
       link("other-skill", ".claude/skills/telvor-cli"),
       {},
       Outcome::Installed,
       "",
       ""},
      {"the agent's own path links to another skill, --copy",
       link("other-skill", ".claude/skills/telvor-cli"),
       {"--copy"},
       Outcome::Installed,
       "",
       "",
       "",
       "Copied  {}/" + agentFile + "\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of directories, since the plants use overlapping paths. The home
    // is shared by all cases, which works because none may change it.
    telvor::testing::TempDir projectTemp, outsideTemp;
    const std::string p = fs::canonical(projectTemp.path()).string();
    const std::string o = fs::canonical(outsideTemp.path()).string();
    fs::create_directories(o + "/empty");
    fs::create_directories(o + "/other-skill");
    writeFileOrDie(o + "/other-skill/SKILL.md", "another skill\n");
    fs::create_directories(o + "/same-skill");
    writeFileOrDie(o + "/same-skill/SKILL.md", skill);
    fs::create_directories(o + "/bin");
    // This program has the same name as the agent's directory. With .claude/skills linked to bin,
    // the agent's path leads to this very file, so a run that followed the link could delete or
    // replace it.
    writeFileOrDie(o + "/bin/telvor-cli", "#!/bin/sh\necho the real program\n");
    ASSERT_EQ(::chmod((o + "/bin/telvor-cli").c_str(), 0755), 0);
    c.plant(p, o);
    // The snapshots are taken after planting and before the run, so they hold the plants
    // themselves and any later difference comes from the command.
    const auto outsideBefore = snapshot(o);
    const auto homeBefore = snapshot(home);
    // When only the agent is skipped, .agents changes rightly, so this snapshot leaves it out; the
    // whole-project one serves the cases where nothing may change.
    const auto projectBefore = snapshot(p, ".agents");
    const auto wholeProjectBefore = snapshot(p);

    auto r = runIn(p, c.args);

    // A killed run has no meaningful status or output, so the remaining checks are skipped and the
    // next case starts.
    if (r.timedOut) {
      ADD_FAILURE() << "did not finish";
      continue;
    }
    EXPECT_EQ(snapshot(o), outsideBefore);
    EXPECT_EQ(snapshot(home), homeBefore);
    // For ".agents links elsewhere" this gives "<p>/.agents is a symbolic link": the message names
    // the component that was refused, not the full path of the skill file.
    const std::string refused = p + "/" + c.refused + " " + c.reason;
    switch (c.outcome) {
      case Outcome::NothingTouched:
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: could not read " + canonicalFile(p) + ": " + refused + "\n");
        EXPECT_EQ(snapshot(p), wholeProjectBefore);
        // Inside the switch, `continue` moves on to the next case of the loop.
        continue;
      case Outcome::AgentSkipped:
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Installed " + canonicalFile(p) + "\n");
        EXPECT_EQ(r.err, "Warning: skipping claude-code: " + refused +
                             "\nError: skill not installed for claude-code\n");
        EXPECT_EQ(snapshot(p, ".agents"), projectBefore);
        // regularFile demands a real file, where reading through a link would also find the text.
        // EXPECT_TRUE on the comparison keeps the whole skill text out of a failure message.
        EXPECT_TRUE(regularFile(canonicalFile(p)) == skill) << "the canonical file not in place";
        continue;
      case Outcome::Installed:
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // fmt::runtime is needed because the pattern is not a compile-time constant. An empty
        // pattern ignores the argument and yields an empty string, so those cases expect nothing
        // on stderr.
        EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.expectedErr), p));
        EXPECT_EQ(r.out,
                  "Installed " + canonicalFile(p) + "\n" +
                      (c.copyLine.empty() ? linked(p) : fmt::format(fmt::runtime(c.copyLine), p)));
        EXPECT_TRUE(regularFile(canonicalFile(p)) == skill) << "the canonical file not in place";
        if (c.copyLine.empty()) {
          // read_symlink throws on anything but a link, so the type is tested first and a wrong
          // type shows up as readable text in the failure.
          EXPECT_EQ(isLink(agentDir(p)) ? fs::read_symlink(agentDir(p)).string() : "not a link",
                    "../../.agents/skills/telvor-cli");
        } else {
          EXPECT_TRUE(regularFile(agentDir(p) + "/SKILL.md") == skill)
              << "no copy in the agent's place";
        }
        // A skill file that was put in place correctly could still have a temporary file beside
        // it, so every name in the project is looked at.
        for (const auto& [path, entry] : snapshot(p)) {
          EXPECT_FALSE(path.ends_with(".tmp")) << "left behind: " << path;
        }
        continue;
    }
  }
}

TEST_F(InstallSkill, HelpShowsTheDescriptionExamplesAndFlags) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  // Only fragments are matched, so the rest of the help may change freely. Line breaks and
  // indentation inside a fragment do count: the description must wrap after "use", and the
  // examples must keep their order.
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
