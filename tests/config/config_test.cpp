/*
 * Exercises how the configuration is read, merged and written back. Load() lays the TELVOR_*
 * variables over the file's record, LoadFromDisk() gives the file's record alone, and Save() and
 * Update() write it. The fixture points XDG_CONFIG_HOME at a temporary directory, and the path
 * functions follow the environment at the time of the call, so a test can redirect them with a
 * nested ScopedEnv. Results are checked on the disk as well as through the loader: text, mode,
 * inode and the names left in the directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "config/config.h"
#include "config/experiments.h"
#include "support/env.h"
#include "support/process.h"

namespace telvor::config {
namespace {

using telvor::testing::ScopedEnv;
using telvor::testing::TempDir;

// A clean configuration directory and no TELVOR_* variables.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest()
      : env_({{"XDG_CONFIG_HOME", dir_.path()},
              {"TELVOR_SERVER_URL", std::nullopt},
              {"TELVOR_PAT", std::nullopt},
              {"TELVOR_PERSONA_ID", std::nullopt},
              {"TELVOR_STREAM_MARKDOWN", std::nullopt},
              {"TELVOR_API_PREFIX", std::nullopt}}) {}

  // The directory is built from dir_ but the file's path from the environment, so the two agree
  // only while XDG_CONFIG_HOME still points at dir_.
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/telvor-cli");
    telvor::testing::writeFileOrDie(ConfigFilePath(), text);
  }

  // Must stay above env_, whose initialiser reads dir_.path().
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ConfigTest, PathsFollowXdgAndHome) {
  EXPECT_EQ(ConfigFilePath(), dir_.path() + "/telvor-cli/config.json");
  // An empty XDG_CONFIG_HOME counts as not set, so the path falls back to .config below HOME.
  ScopedEnv env{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/someone"}};
  EXPECT_EQ(ConfigDir(), "/home/someone/.config/telvor-cli");
}

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto c = Load();
  EXPECT_EQ(c, TelvorCliConfig{});
  EXPECT_FALSE(c.IsConfigured());
  // The setting itself is unset in a default record; StreamMarkdownEnabled() reads unset as on.
  EXPECT_TRUE(c.features.StreamMarkdownEnabled());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(ConfigTest, EnvironmentOverridesFileFieldByField) {
  // Each field is settled on its own: the address has no variable and comes from the file, the key
  // comes from the environment, and the agent stays 4 because "abc" is no number. The unknown key
  // causes no warning.
  writeConfig(R"({"server_url":"https://file","API_KEY":"file-key","default_persona_id":4,
                  "features":{"stream_markdown":true},"unknown":[1,2]})");
  ScopedEnv env{
      {"TELVOR_PAT", "env-key"}, {"TELVOR_PERSONA_ID", "abc"}, {"TELVOR_STREAM_MARKDOWN", "0"}};
  ::testing::internal::CaptureStderr();
  auto c = Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.ServerURL, "https://file");
  EXPECT_EQ(c.APIKey, "env-key");
  EXPECT_EQ(c.DefaultAgentID, 4);  // a non-number is ignored silently
  EXPECT_EQ(c.features.StreamMarkdown, false);

  env.set("TELVOR_PERSONA_ID", "-12");
  EXPECT_EQ(Load().DefaultAgentID, -12);
  // A leading plus has to be accepted, which std::from_chars, for one, does not do.
  env.set("TELVOR_PERSONA_ID", "+7");
  EXPECT_EQ(Load().DefaultAgentID, 7);
}

TEST_F(ConfigTest, BadStreamMarkdownValueWarnsAndKeepsTheFileSetting) {
  // The file says false while the default is on, so false at the end can only mean that the file's
  // setting was kept.
  writeConfig(R"({"features":{"stream_markdown":false}})");
  ScopedEnv env{{"TELVOR_STREAM_MARKDOWN", "yes"}};
  ::testing::internal::CaptureStderr();
  auto c = Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: invalid value \"yes\" for TELVOR_STREAM_MARKDOWN (expected true/false), "
            "ignoring\n");
  EXPECT_EQ(c.features.StreamMarkdown, false);
}

TEST_F(ConfigTest, MalformedFileWarnsAndUsesOnlyDefaults) {
  // One bad field voids the whole record: the first text has a usable address and key, but its
  // agent is a string, so the result equals the defaults. An empty file and a top-level array
  // count as malformed too.
  for (const char* text : {R"({"server_url":"https://x","api_key":"k","default_persona_id":"7"})",
                           "{not json", "", R"({"api_key":"k","default_persona_id":1.5})", "[1]"}) {
    writeConfig(text);
    ::testing::internal::CaptureStderr();
    auto c = LoadFromDisk();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, TelvorCliConfig{}) << text;
    EXPECT_TRUE(err.starts_with("warning: config file " + ConfigFilePath() + " is malformed: "))
        << err;
    EXPECT_TRUE(err.ends_with(" (using defaults)\n")) << err;
  }
}

TEST_F(ConfigTest, MalformedFileWarningNeverQuotesTheToken) {
  // Each text breaks the syntax at or inside the token: a raw line break in the string, an invalid
  // escape, and missing quotes. A parser message that quoted the text around the error would print
  // the token.
  for (const char* text :
       {"{\"server_url\":\"https://x\",\n\"api_key\":\"tvr_secret_8f3k\n\"}",
        R"({"api_key":"tvr_secret_8f3k\q"})", R"({"api_key":tvr_secret_8f3k})"}) {
    writeConfig(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LoadFromDisk(), TelvorCliConfig{}) << text;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("warning: config file " + ConfigFilePath() + " is malformed: "))
        << err;
    // Searching for the prefix alone also catches a token that is quoted only in part.
    EXPECT_EQ(err.find("tvr_"), std::string::npos) << err;
  }
}

TEST_F(ConfigTest, DirectoryInPlaceOfTheFileExistsButYieldsDefaults) {
  std::filesystem::create_directories(ConfigFilePath());
  // Existence is judged by the path alone, whatever kind of entry it is.
  EXPECT_TRUE(ConfigExists());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadFromDisk(), TelvorCliConfig{});
  // Something that cannot be read as a file is not reported as malformed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigTest, SaveWritesIndentedOwnerOnlyFileThatLoadsBack) {
  TelvorCliConfig c{"https://t.example", "secret", 3, {}};
  ASSERT_TRUE(Save(c));
  // The text is compared whole, so key order, indentation and the missing final newline are fixed.
  // An unset stream_markdown is left out, giving an empty features object, instead of being
  // written with its default.
  EXPECT_EQ(telvor::testing::readFileOrEmpty(ConfigFilePath()),
            "{\n  \"server_url\": \"https://t.example\",\n  \"api_key\": \"secret\",\n"
            "  \"default_persona_id\": 3,\n  \"features\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadFromDisk(), c);

  c.features.StreamMarkdown = false;
  ASSERT_TRUE(Save(c));
  EXPECT_NE(telvor::testing::readFileOrEmpty(ConfigFilePath())
                .find("\"features\": {\n    \"stream_markdown\": false\n  }"),
            std::string::npos);
  EXPECT_EQ(LoadFromDisk(), c);
}

TEST_F(ConfigTest, SaveIntoAnUnwritablePlaceFails) {
  // A regular file stands where a directory is needed. Unlike a read-only directory, this makes
  // the save fail for root as well.
  telvor::testing::writeFileOrDie(dir_.file("blocker"), "");
  ScopedEnv env{{"XDG_CONFIG_HOME", dir_.file("blocker")}};
  EXPECT_FALSE(Save(TelvorCliConfig{}));
}

// The names in a directory.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The mask keeps the set-id and sticky bits along with the permissions. If stat fails, the test is
// marked failed and the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, UpdateChangesTheFileRecordNeverTheEnvironmentValues) {
  // These values differ from those in the files below, so one that leaked into the written file
  // would show up.
  ScopedEnv env{{"TELVOR_SERVER_URL", "https://env.example"},
                {"TELVOR_PAT", "env-secret"},
                {"TELVOR_PERSONA_ID", "9"},
                {"TELVOR_STREAM_MARKDOWN", "false"}};
  struct Case {
    std::optional<std::string> file;
    TelvorCliConfig want;
  } cases[] = {
      {std::nullopt, {"", "", 5, {}}},
      {" \n", {"", "", 5, {}}},
      {R"({"server_url":"https://file.example","default_persona_id":1})",
       {"https://file.example", "", 5, {}}},
      {R"({"SERVER_URL":"https://file.example","api_key":"file-secret","features":{"stream_markdown":true},"x":1})",
       {"https://file.example", "file-secret", 5, {true}}},
  };
  for (const auto& c : cases) {
    // Removing the directory as well makes the first case start with nothing, so Update() has to
    // create both directory and file.
    std::filesystem::remove_all(ConfigDir());
    if (c.file) writeConfig(*c.file);
    // The callback gets the record decoded from the file, before any variable is applied. A
    // missing or blank file gives it an empty record.
    ASSERT_TRUE(Update({[](TelvorCliConfig& file) { file.DefaultAgentID = 5; }}));
    const std::string text = telvor::testing::readFileOrEmpty(ConfigFilePath());
    // Comparing with encodeConfig() shows that the file is written anew in standard form:
    // SERVER_URL becomes server_url and the unknown key "x" is gone.
    EXPECT_EQ(text, encodeConfig(c.want)) << c.file.value_or("(no file)");
    // Both text values set in the environment contain "env", so one search covers the address and
    // the token.
    EXPECT_EQ(text.find("env"), std::string::npos) << text;
    EXPECT_EQ(Load().APIKey, "env-secret");  // the environment still wins when read
  }
}

TEST_F(ConfigTest, UpdateLeavesAFileItCannotDecodeAsItIs) {
  // The agent is a string, so the record does not decode. Writing anyway would lose the token the
  // file still holds, so Update() has to return an error and leave every byte in place.
  const std::string text = R"({"api_key":"file-secret","default_persona_id":"7"})";
  writeConfig(text);
  auto updated = Update({[](TelvorCliConfig& file) { file.DefaultAgentID = 5; }});
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find("is malformed"), std::string::npos);
  EXPECT_EQ(telvor::testing::readFileOrEmpty(ConfigFilePath()), text);
}

// The wizard sets the address and the token: a file every load ignores as malformed is replaced,
// so a user with a broken file can still set the program up.
TEST_F(ConfigTest, UpdateWithAWholeRecordReplacesAFileThatDoesNotDecode) {
  writeConfig(R"({"api_key":"old","default_persona_id":"7"})");
  const FileChange entered{[](TelvorCliConfig& file) {
                             file.ServerURL = "https://typed.example";
                             file.APIKey = "typed";
                           },
                           /*replacesUndecodable=*/true};
  ASSERT_TRUE(Update(entered));
  // The callback started from a default record: nothing is salvaged from the broken file, so the
  // agent is 0 and not 7.
  EXPECT_EQ(telvor::testing::readFileOrEmpty(ConfigFilePath()),
            encodeConfig(TelvorCliConfig{"https://typed.example", "typed", 0, {}}));
  EXPECT_EQ(modeOf(ConfigFilePath()), 0600);
}

TEST_F(ConfigTest, SaveLeavesAFileWithATokenOwnerOnly) {
  struct Case {
    mode_t before;
    std::string token;
    mode_t after;
  } cases[] = {
      {0644, "secret", 0600}, {0640, "secret", 0600},
      {0604, "secret", 0600}, {0644, "", 0644},  // nothing secret in it: the user's mode stays
      {0600, "", 0600},
  };
  for (const auto& c : cases) {
    writeConfig("{}");
    // Set on each round, because the file still has the mode the previous save left.
    ASSERT_EQ(::chmod(ConfigFilePath().c_str(), c.before), 0);
    ASSERT_TRUE(Save(TelvorCliConfig{"https://t.example", c.token, 0, {}}));
    // With a token, access for group and others is taken away, so 0640 becomes 0600. Without one
    // the mode is kept in both directions: 0644 is not narrowed and 0600 is not widened.
    EXPECT_EQ(modeOf(ConfigFilePath()), c.after) << std::oct << c.before << " " << c.token;
    EXPECT_EQ(LoadFromDisk().APIKey, c.token);
  }
}

TEST_F(ConfigTest, SaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
  const std::string dotfiles = dir_.path() + "/dotfiles";
  struct Case {
    std::string name;
    std::string link;  // what config.json points to
    std::string hop;   // an intermediate link dotfiles/hop -> telvor.json, when not empty
    bool targetExists;
  } cases[] = {
      {"relative", "../dotfiles/telvor.json", "", true},
      {"absolute", dotfiles + "/telvor.json", "", true},
      {"chain", "../dotfiles/hop", "telvor.json", true},
      {"dangling", "../dotfiles/telvor.json", "", false},
  };
  const TelvorCliConfig c{"https://t.example", "secret", 2, {}};
  for (const auto& k : cases) {
    std::filesystem::remove_all(ConfigDir());
    std::filesystem::remove_all(dotfiles);
    std::filesystem::create_directories(ConfigDir());
    std::filesystem::create_directories(dotfiles);
    const std::string target = dotfiles + "/telvor.json";
    if (k.targetExists) {
      telvor::testing::writeFileOrDie(target, R"({"api_key":"old"})");
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    // A relative link is resolved from the directory that holds it. In the chain case config.json
    // leads to ../dotfiles/hop, and hop's "telvor.json" then means the file in dotfiles, not one
    // beside config.json.
    if (!k.hop.empty()) std::filesystem::create_symlink(k.hop, dotfiles + "/hop");
    std::filesystem::create_symlink(k.link, ConfigFilePath());

    ASSERT_TRUE(Save(c)) << k.name;
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFilePath())) << k.name;
    // The link's text must be unchanged too: a relative link stays relative and the chain still
    // goes through hop.
    EXPECT_EQ(std::filesystem::read_symlink(ConfigFilePath()).string(), k.link) << k.name;
    EXPECT_EQ(std::filesystem::is_symlink(dotfiles + "/hop"), !k.hop.empty()) << k.name;
    // In the dangling case the target did not exist, so the save has to create it where the link
    // points.
    EXPECT_EQ(telvor::testing::readFileOrEmpty(target), encodeConfig(c)) << k.name;
    // The target was 0644 with an old token, so the narrowing has to reach the file behind the
    // link.
    EXPECT_EQ(modeOf(target), 0600u) << k.name;
    EXPECT_EQ(LoadFromDisk(), c) << k.name;
    // A leftover temporary file could lie beside the link or beside the target, so both
    // directories are checked.
    EXPECT_EQ(entries(ConfigDir()), std::set<std::string>{"config.json"}) << k.name;
    std::set<std::string> want{"telvor.json"};
    if (!k.hop.empty()) want.insert("hop");
    EXPECT_EQ(entries(dotfiles), want) << k.name;
  }
}

TEST_F(ConfigTest, SaveReplacesTheFileInOneStep) {
  writeConfig(R"({"api_key":"old"})");
  struct stat before {};
  // A file created while the old one still exists cannot have its inode number, so comparing the
  // two tells a replacement from a rewrite in place.
  ASSERT_EQ(::stat(ConfigFilePath().c_str(), &before), 0);
  ASSERT_TRUE(Save(TelvorCliConfig{"https://t.example", "new", 1, {}}));
  struct stat after {};
  ASSERT_EQ(::stat(ConfigFilePath().c_str(), &after), 0);
  // A new file took the old one's name: a reader never sees it emptied and refilled.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(entries(ConfigDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, AFailingSaveLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::string old =
      "{\n  \"server_url\": \"https://old.example\",\n  \"api_key\": \"old\"\n}";
  writeConfig(old);
  // A child whose file-size limit stops the write part-way, as a full disk would.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write fails with EFBIG instead, and Save() gets to clean up and report.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes, less than the new record needs, so the write cannot
    // complete.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result travels as an exit code, and _exit keeps the child from running the fixture's
    // destructors and the test runner's exit handlers, which belong to the parent.
    const bool saved =
        Save(TelvorCliConfig{"https://new.example", "new-secret", 1, {}}).has_value();
    ::_exit(saved ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the failure is reported
  EXPECT_EQ(telvor::testing::readFileOrEmpty(ConfigFilePath()), old);
  EXPECT_EQ(entries(ConfigDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, APIURL) {
  struct Case {
    std::optional<std::string> prefix;
    std::string address, want;
  } cases[] = {
      {std::nullopt, "https://x.io", "https://x.io/api"},
      {std::nullopt, "https://x.io///", "https://x.io/api"},
      {"/v2/", "https://x.io/", "https://x.io/v2"},
      {"", "https://x.io//", "https://x.io"},
      {"/", "https://x.io", "https://x.io/"},
      {std::nullopt, "", "/api"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TELVOR_API_PREFIX", c.prefix}};
    EXPECT_EQ(APIURL(c.address), c.want) << c.address << " prefix " << c.prefix.value_or("(unset)");
  }
}

TEST(Experiments, TextListsTheFeatureWithItsState) {
  // Default features leave the setting unset, which is shown as on; only an explicit false gives
  // [off].
  const std::string on = ExperimentsText(Features{});
  EXPECT_EQ(on,
            "Experimental Features\n\n"
            "  Stream Markdown      [on]\n"
            "    Render markdown progressively as the response streams in (enabled by default)\n"
            "    flag: --no-stream-markdown  env: TELVOR_STREAM_MARKDOWN  config: "
            "features.stream_markdown\n\n"
            "Toggle via CLI flag, environment variable, or config file.\n"
            "Example: telvor-cli chat --no-stream-markdown");
  EXPECT_NE(ExperimentsText(Features{false}).find("[off]"), std::string::npos);
}

}  // namespace
}  // namespace telvor::config
