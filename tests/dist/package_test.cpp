// Distribution of the build tree the tests run from: the generated manual page and completion
// scripts, the `cmake --install` layout, and the Debian package that CPack makes of it, unpacked
// and installed into a throwaway root with the real dpkg.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace telvor::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuildDir = fs::path(TELVOR_CLI_BINARY).parent_path().string();

// Installed path (below the prefix) and the command whose output it is.
struct Generated {
  std::string path;
  std::vector<std::string> args;
};

const std::vector<Generated>& generated() {
  static const std::vector<Generated> files = {
      {"share/man/man1/telvor-cli.1", {"manpage"}},
      {"share/bash-completion/completions/telvor-cli", {"completion", "bash"}},
      {"share/zsh/vendor-completions/_telvor-cli", {"completion", "zsh"}},
      {"share/fish/vendor_completions.d/telvor-cli.fish", {"completion", "fish"}},
  };
  return files;
}

RunResult tool(const std::string& program, std::vector<std::string> args,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  RunOptions o;
  o.args = std::move(args);
  o.timeout = timeout;
  return run(program, o);
}

// Every regular file and link below `root`, relative to it.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

std::set<std::string> expectedFiles(const std::string& prefix) {
  std::set<std::string> out = {prefix + "bin/telvor-cli",
                               prefix + "share/doc/telvor-cli/README.md"};
  for (const auto& g : generated()) out.insert(prefix + g.path);
  return out;
}

TEST(Distribution, BuildWritesThePageAndScriptsTheBinaryGenerates) {
  for (const auto& g : generated()) {
    RunOptions o;
    o.args = g.args;
    const RunResult r = runCli(o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFileOrEmpty(kBuildDir + "/" + g.path), r.out) << g.path;
  }
}

TEST(Distribution, InstallLaysOutTheFilesWhereManAndTheShellsLook) {
  TempDir prefix;
  const RunResult r = tool("/usr/bin/cmake", {"--install", kBuildDir, "--prefix", prefix.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesBelow(prefix.path()), expectedFiles(""));
  const RunResult version = tool(prefix.file("bin/telvor-cli"), {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("Client version: telvor-cli/0.1.1")) << version.out;
}

TEST(Distribution, DebianPackageInstallsAndRemovesCleanly) {
  TempDir out;
  // Uncompressed: the contents are what is under test, and the sanitizer build's binary is big.
  const RunResult pack = tool("/usr/bin/cpack",
                              {"-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake", "-B",
                               out.path(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none"},
                              std::chrono::seconds(100));
  ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
  const std::string deb = out.file("telvor-cli_0.1.1_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << pack.out;

  // Dependencies come from dpkg-shlibdeps, not from a hand-kept list.
  const RunResult depends = tool("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
  ASSERT_EQ(depends.exitCode, 0) << depends.err;
  for (const char* lib : {"libc6 (>= ", "libcurl4 (>= ", "libssh-4 (>= ", "libstdc++6 (>= "}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;
  }

  TempDir extracted;
  const RunResult x = tool("/usr/bin/dpkg-deb", {"-x", deb, extracted.path()});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  EXPECT_EQ(filesBelow(extracted.path()), expectedFiles("usr/"));
  for (const auto& g : generated()) {
    EXPECT_EQ(readFileOrEmpty(extracted.path() + "/usr/" + g.path),
              readFileOrEmpty(kBuildDir + "/" + g.path))
        << g.path;
  }
  const RunResult version = tool(extracted.file("usr/bin/telvor-cli"), {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("Client version: telvor-cli/0.1.1")) << version.out;

  // A throwaway root whose package database is this machine's: dpkg checks the dependencies
  // against what is really installed, without touching the system.
  TempDir root;
  const std::string admin = root.path() + "/var/lib/dpkg";
  for (const char* dir : {"info", "updates", "triggers"}) fs::create_directories(admin + "/" + dir);
  fs::copy_file("/var/lib/dpkg/status", admin + "/status");
  writeFileOrDie(admin + "/available", "");
  const std::vector<std::string> dpkg = {"--root=" + root.path(), "--force-script-chrootless",
                                         "--force-not-root"};

  auto args = dpkg;
  args.insert(args.end(), {"-i", deb});
  const RunResult install = tool("/usr/bin/dpkg", args, std::chrono::seconds(60));
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(install.err.find("dependency problems"), std::string::npos) << install.err;
  for (const auto& file : expectedFiles("usr/")) {
    EXPECT_TRUE(fs::exists(root.path() + "/" + file)) << file;
  }

  args = dpkg;
  args.insert(args.end(), {"-r", "telvor-cli"});
  const RunResult remove = tool("/usr/bin/dpkg", args, std::chrono::seconds(60));
  ASSERT_EQ(remove.exitCode, 0) << remove.out << remove.err;
  // Nothing is left outside dpkg's own database.
  std::set<std::string> left;
  for (const auto& file : filesBelow(root.path())) {
    if (!file.starts_with("var/lib/dpkg/")) left.insert(file);
  }
  EXPECT_EQ(left, std::set<std::string>{});
  EXPECT_FALSE(fs::exists(root.path() + "/usr"));
}

}  // namespace
}  // namespace telvor::testing
