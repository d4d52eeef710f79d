#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/command_tree.h"
#include "cmd/skill_text.h"
#include "fsutil/dir.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"

namespace telvor::cmd {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr const char* kSkillFile = "SKILL.md";
// The entry in an agent's skill directory that holds the link or the copy.
constexpr const char* kAgentEntry = "telvor-cli";

// Agents that look for skills in a directory of their own, by name, relative to the base
// directory. Each gets a link back to the canonical copy.
const std::map<std::string, std::string>& agentSkillDirs() {
  static const std::map<std::string, std::string> dirs = {
      {"claude-code", ".claude/skills"},
  };
  return dirs;
}

// Joined and cleaned, so that a home directory given with a trailing slash or dot segments still
// yields the paths the reports show.
std::string joinPath(const std::string& base, const std::string& rest) {
  std::string joined = (std::filesystem::path(base) / rest).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string parentPath(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

base::Result<std::string> installBase(bool global) {
  if (global) {
    auto home = platform::homeDir();
    if (!home) {
      return base::fail(
          base::wrap(base::newError("$HOME is not set and the user has no home directory"),
                     "could not determine home directory"));
    }
    return *home;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return base::fail(base::wrap(base::errorf("getwd: {}", ec.message()),
                                 "could not determine working directory"));
  }
  return cwd.string();
}

base::Error wrapf(base::Error cause, const std::string& context) {
  return base::wrap(std::move(cause), context);
}

// The directory names of a relative path, for walking them one by one.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> names;
  for (const auto& part : std::filesystem::path(relative).lexically_normal()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

const std::vector<std::string>& canonicalNames() {
  static const std::vector<std::string> names = components(".agents/skills/telvor-cli");
  return names;
}

base::Status writeSkillFile(const fsutil::Dir& dir) {
  return fsutil::writeFile(dir, kSkillFile, skillText(), kFileMode);
}

// Every directory on the way is entered without following a link, so a link planted anywhere in
// the project cannot send the read or the write elsewhere; such a link fails the command.
base::Status installCanonical(const iostreams::IOStreams& io, const fsutil::Dir& base,
                              const std::string& file) {
  auto found = fsutil::walkDirs(base, canonicalNames(), fsutil::IfMissing::Stop);
  if (!found) return base::fail(wrapf(found.error(), "could not read " + file));
  auto state = fsutil::FileMissing;
  if (*found) {
    auto compared = fsutil::CompareFile(**found, kSkillFile, skillText());
    if (!compared) return base::fail(compared.error());
    state = *compared;
  }
  switch (state) {
    case fsutil::FileSame:
      std::fprintf(io.Out, "Up to date %s\n", file.c_str());
      return {};
    case fsutil::FileDiffers:
      std::fprintf(io.ErrOut, "Warning: overwriting modified %s\n", file.c_str());
      break;
    case fsutil::FileMissing:
      if (!*found) {
        auto made = fsutil::walkDirs(base, canonicalNames(), fsutil::IfMissing::Create, kDirMode);
        if (!made) return base::fail(wrapf(made.error(), "could not create directory"));
        found = std::move(*made);
      }
      break;
  }
  if (auto written = writeSkillFile(**found); !written) {
    return base::fail(wrapf(written.error(), "could not write skill file"));
  }
  std::fprintf(io.Out, "Installed %s\n", file.c_str());
  return {};
}

// The agents named by --agent that are known; unknown names are reported and skipped.
std::map<std::string, std::string> chooseTargets(const iostreams::IOStreams& io,
                                                 const std::vector<std::string>& names) {
  const auto& known = agentSkillDirs();
  if (names.empty()) return known;
  std::map<std::string, std::string> targets;
  for (const auto& name : names) {
    auto it = known.find(name);
    if (it != known.end()) {
      targets.insert(*it);
      continue;
    }
    std::string line = "Unknown agent " + base::quote(name) + " (skipped) — known agents:";
    for (const auto& entry : known) line += " " + entry.first;
    std::fprintf(io.ErrOut, "%s\n", line.c_str());
  }
  return targets;
}

// One agent's install: `skills` is its skill directory, already entered; `agentDir` the path of
// the entry inside it that gets the link or the copy.
struct AgentTarget {
  const std::string& agent;
  const fsutil::Dir& skills;
  const std::string& agentDir;
};

base::Status copyInto(const iostreams::IOStreams& io, const AgentTarget& target,
                      const char* suffix) {
  const std::string names[] = {kAgentEntry};
  auto dir = fsutil::walkDirs(target.skills, names, fsutil::IfMissing::Create, kDirMode);
  if (!dir) {
    return base::fail(wrapf(dir.error(), "could not create " + target.agent + " directory"));
  }
  if (auto written = writeSkillFile(**dir); !written) {
    return base::fail(wrapf(written.error(), "could not write " + target.agent + " skill file"));
  }
  const std::string file = joinPath(target.agentDir, kSkillFile);
  std::fprintf(io.Out, "Copied  %s%s\n", file.c_str(), suffix);
  return {};
}

base::Status installForAgent(const iostreams::IOStreams& io, const fsutil::Dir& base,
                             const std::string& agent, const std::string& skillDir,
                             const std::string& canonicalDir, bool copy) {
  const std::string agentDir = joinPath(base.path(), skillDir + "/" + kAgentEntry);
  const std::string linkParent = parentPath(agentDir);
  std::filesystem::path relative;
  if (!copy) {
    relative = std::filesystem::path(canonicalDir).lexically_relative(linkParent);
    if (relative.empty()) {
      return base::fail(
          wrapf(base::errorf("Rel: can't make {} relative to {}", canonicalDir, linkParent),
                "could not compute relative path for " + agent));
    }
  }
  auto skills = fsutil::walkDirs(base, components(skillDir), fsutil::IfMissing::Create, kDirMode);
  if (!skills) return base::fail(wrapf(skills.error(), "could not create " + agent + " directory"));
  const AgentTarget target{agent, **skills, agentDir};

  if (copy) {
    // A link left by an earlier install would send the copy into the canonical file.
    if (auto ready = fsutil::EnsureDirForCopy(**skills, kAgentEntry); !ready) {
      return base::fail(wrapf(ready.error(), "could not prepare " + agent + " directory"));
    }
    return copyInto(io, target, "");
  }
  // Clears an old link (the link itself), a file or an empty directory; a directory with content
  // stays, and the link below then fails over to a copy inside it.
  (void)fsutil::removeEntry(**skills, kAgentEntry);
  if (::symlinkat(relative.c_str(), (*skills)->fd(), kAgentEntry) == 0) {
    std::fprintf(io.Out, "Linked  %s -> %s\n", agentDir.c_str(), relative.c_str());
    return {};
  }
  return copyInto(io, target, " (symlink failed)");
}

// Installs for each target; an agent whose path holds a link or a non-directory is skipped with a
// warning naming it, and the others are still installed. Any other failure ends the run.
base::Status installForAgents(const iostreams::IOStreams& io, const fsutil::Dir& base,
                              const std::map<std::string, std::string>& targets,
                              const std::string& canonicalDir, bool copy) {
  std::string skipped;
  for (const auto& [agent, skillDir] : targets) {
    auto done = installForAgent(io, base, agent, skillDir, canonicalDir, copy);
    if (done) continue;
    const auto* unsafe = done.error().as<fsutil::UnsafePathError>();
    if (unsafe == nullptr) return done;
    std::fprintf(io.ErrOut, "Warning: skipping %s: %s\n", agent.c_str(), unsafe->message().c_str());
    skipped += (skipped.empty() ? "" : ", ") + agent;
  }
  if (!skipped.empty()) return base::fail(base::errorf("skill not installed for {}", skipped));
  return {};
}

base::Status installSkill(const iostreams::IOStreams& io, bool global, bool copy,
                          const std::vector<std::string>& agents) {
  auto base = installBase(global);
  if (!base) return base::fail(base.error());
  const std::string root = joinPath(*base, ".");
  const std::string canonicalDir = joinPath(root, ".agents/skills/telvor-cli");
  const std::string canonicalFile = joinPath(canonicalDir, kSkillFile);
  auto rootDir = fsutil::openDir(root);
  if (!rootDir) return base::fail(wrapf(rootDir.error(), "could not read " + canonicalFile));
  if (auto done = installCanonical(io, *rootDir, canonicalFile); !done) return done;
  return installForAgents(io, *rootDir, chooseTargets(io, agents), canonicalDir, copy);
}

}  // namespace

void newInstallSkillCmd(CommandTree& tree, const CommandEnv& env) {
  struct Options {
    bool global = false;
    bool copy = false;
    std::vector<std::string> agents;
  };
  auto opts = std::make_shared<Options>();

  CommandSpec spec{
      .name = "install-skill",
      .shortHelp = "Install the Telvor CLI agent skill file",
      .longHelp =
          "Install the bundled SKILL.md so that AI coding agents can discover and use\n"
          "the Telvor CLI as a tool.\n\n"
          "Files are written to the canonical .agents/skills/telvor-cli/ directory. For\n"
          "agents that use their own skill directory (e.g. Claude Code uses .claude/skills/),\n"
          "a symlink is created pointing back to the canonical copy.\n\n"
          "By default the skill is installed at the project level (current directory).\n"
          "Use --global to install under your home directory instead.\n\n"
          "Use --copy to write independent copies instead of symlinks.\n"
          "Use --agent to target specific agents (can be repeated).",
      .examples =
          "  telvor-cli install-skill\n"
          "  telvor-cli install-skill --global\n"
          "  telvor-cli install-skill --agent claude-code\n"
          "  telvor-cli install-skill --copy"};
  CLI::App* app = tree.add(std::move(spec), [&io = env.io, opts](const base::Context&) {
    return installSkill(io, opts->global, opts->copy, opts->agents);
  });
  app->add_flag("-g,--global", opts->global, "Install to home directory instead of project");
  app->add_flag("--copy", opts->copy, "Copy files instead of symlinking");
  CLI::Option* agent =
      app->add_option("-a,--agent", opts->agents, "Target specific agents (e.g. claude-code)")
          ->delimiter(',')
          ->allow_extra_args(false);  // one value per --agent; the words after it are arguments
  std::vector<std::string> agentNames;
  for (const auto& entry : agentSkillDirs()) agentNames.push_back(entry.first);
  tree.suggest(agent, std::move(agentNames));
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
