#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "cmd/command.h"
#include "cmd/skill_text.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"

namespace telvor::cmd {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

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

// Creates or truncates the file; a new file gets kFileMode, an existing one keeps its mode.
// A symbolic link at the path is replaced by the file, never written through: a project may come
// from anywhere, and a link planted there could point at any file of the user's.
base::Status writeSkillFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == ELOOP) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::errorf("remove link {}: {}", path, std::strerror(errno)));
    }
    // Exclusive: a link put back in the meantime makes this fail rather than be followed.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  }
  if (fd < 0) return base::fail(base::errorf("open {}: {}", path, std::strerror(errno)));
  auto written = base::writeAll(fd, skillText());
  const bool closed = ::close(fd) == 0;
  if (!written) return base::fail(base::errorf("write {}: {}", path, written.error().message()));
  if (!closed) return base::fail(base::errorf("close {}: {}", path, std::strerror(errno)));
  return {};
}

base::Error wrapf(base::Error cause, const std::string& context) {
  return base::wrap(std::move(cause), context);
}

base::Status installCanonical(const iostreams::IOStreams& io, const std::string& dir,
                              const std::string& file) {
  auto state = fsutil::CompareFile(file, skillText());
  if (!state) return base::fail(state.error());
  switch (*state) {
    case fsutil::FileSame:
      std::fprintf(io.Out, "Up to date %s\n", file.c_str());
      return {};
    case fsutil::FileDiffers:
      std::fprintf(io.ErrOut, "Warning: overwriting modified %s\n", file.c_str());
      break;
    case fsutil::FileMissing:
      if (auto made = base::mkdirAll(dir, kDirMode); !made) {
        return base::fail(wrapf(made.error(), "could not create directory"));
      }
      break;
  }
  if (auto written = writeSkillFile(file); !written) {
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

base::Status copyInto(const iostreams::IOStreams& io, const std::string& agent,
                      const std::string& agentDir, const char* suffix) {
  if (auto made = base::mkdirAll(agentDir, kDirMode); !made) {
    return base::fail(wrapf(made.error(), "could not create " + agent + " directory"));
  }
  const std::string file = joinPath(agentDir, "SKILL.md");
  if (auto written = writeSkillFile(file); !written) {
    return base::fail(wrapf(written.error(), "could not write " + agent + " skill file"));
  }
  std::fprintf(io.Out, "Copied  %s%s\n", file.c_str(), suffix);
  return {};
}

base::Status installForAgent(const iostreams::IOStreams& io, const std::string& agent,
                             const std::string& agentDir, const std::string& canonicalDir,
                             bool copy) {
  if (copy) {
    // A link left by an earlier install would send the copy into the canonical file.
    if (auto ready = fsutil::EnsureDirForCopy(agentDir); !ready) {
      return base::fail(wrapf(ready.error(), "could not prepare " + agent + " directory"));
    }
    return copyInto(io, agent, agentDir, "");
  }

  const std::string linkParent = parentPath(agentDir);
  const auto relative = std::filesystem::path(canonicalDir).lexically_relative(linkParent);
  if (relative.empty()) {
    return base::fail(
        wrapf(base::errorf("Rel: can't make {} relative to {}", canonicalDir, linkParent),
              "could not compute relative path for " + agent));
  }
  if (auto made = base::mkdirAll(linkParent, kDirMode); !made) {
    return base::fail(wrapf(made.error(), "could not create " + agent + " directory"));
  }
  // Clears an old link, a file or an empty directory; a directory with content stays, and the
  // link below then fails over to a copy inside it.
  std::remove(agentDir.c_str());
  if (::symlink(relative.c_str(), agentDir.c_str()) == 0) {
    std::fprintf(io.Out, "Linked  %s -> %s\n", agentDir.c_str(), relative.c_str());
    return {};
  }
  return copyInto(io, agent, agentDir, " (symlink failed)");
}

}  // namespace

void newInstallSkillCmd(CommandTree& tree, const iostreams::IOStreams& io) {
  struct Options {
    bool global = false;
    bool copy = false;
    std::vector<std::string> agents;
  };
  auto opts = std::make_shared<Options>();

  CLI::App* app = tree.add(
      "install-skill", "Install the Telvor CLI agent skill file",
      [&io, opts](const base::Context&) -> base::Status {
        auto base = installBase(opts->global);
        if (!base) return base::fail(base.error());
        const std::string canonicalDir = joinPath(*base, ".agents/skills/telvor-cli");
        const std::string canonicalFile = joinPath(canonicalDir, "SKILL.md");
        if (auto done = installCanonical(io, canonicalDir, canonicalFile); !done) return done;

        for (const auto& [agent, skillDir] : chooseTargets(io, opts->agents)) {
          const std::string agentDir = joinPath(*base, skillDir + "/telvor-cli");
          if (auto done = installForAgent(io, agent, agentDir, canonicalDir, opts->copy); !done) {
            return done;
          }
        }
        return {};
      });
  tree.describe(
      app, "Install the Telvor CLI agent skill file",
      "Install the bundled SKILL.md so that AI coding agents can discover and use\n"
      "the Telvor CLI as a tool.\n\n"
      "Files are written to the canonical .agents/skills/telvor-cli/ directory. For\n"
      "agents that use their own skill directory (e.g. Claude Code uses .claude/skills/),\n"
      "a symlink is created pointing back to the canonical copy.\n\n"
      "By default the skill is installed at the project level (current directory).\n"
      "Use --global to install under your home directory instead.\n\n"
      "Use --copy to write independent copies instead of symlinks.\n"
      "Use --agent to target specific agents (can be repeated).",
      "  telvor-cli install-skill\n"
      "  telvor-cli install-skill --global\n"
      "  telvor-cli install-skill --agent claude-code\n"
      "  telvor-cli install-skill --copy");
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
