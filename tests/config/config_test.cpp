/*
 * Checks how the CLI finds, reads, merges and saves its configuration, and the text that lists
 * experimental features. The fixture points the configuration directory at a temporary one, so a
 * test writes a file there, adds environment overrides and then compares the loaded struct and the
 * captured stderr. Environment values win over the file, and a malformed file is dropped as a
 * whole with a warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

  // The subdirectory has to exist before the file can be written. ConfigFilePath() follows
  // XDG_CONFIG_HOME, so the two paths agree just as long as the fixture's value is in force.
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/telvor-cli");
    telvor::testing::writeFileOrDie(ConfigFilePath(), text);
  }

  // Must stay above env_: members are built in declaration order, and env_ takes dir_.path() in
  // its initialiser.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ConfigTest, PathsFollowXdgAndHome) {
  EXPECT_EQ(ConfigFilePath(), dir_.path() + "/telvor-cli/config.json");
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config below HOME.
  ScopedEnv env{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/someone"}};
  EXPECT_EQ(ConfigDir(), "/home/someone/.config/telvor-cli");
}

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto c = Load();
  EXPECT_EQ(c, TelvorCliConfig{});
  EXPECT_FALSE(c.IsConfigured());
  EXPECT_TRUE(c.features.StreamMarkdownEnabled());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(ConfigTest, EnvironmentOverridesFileFieldByField) {
  writeConfig(R"({"server_url":"https://file","API_KEY":"file-key","default_persona_id":4,
                  "features":{"stream_markdown":true},"unknown":[1,2]})");
  ScopedEnv env{{"TELVOR_PAT", "env-key"}, {"TELVOR_PERSONA_ID", "abc"}, {"TELVOR_STREAM_MARKDOWN", "0"}};
  ::testing::internal::CaptureStderr();
  auto c = Load();
  // Neither the unknown key in the file nor the non-numeric persona id may produce a warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.ServerURL, "https://file");
  EXPECT_EQ(c.APIKey, "env-key");
  EXPECT_EQ(c.DefaultAgentID, 4);  // a non-number is ignored silently
  EXPECT_EQ(c.features.StreamMarkdown, false);

  env.set("TELVOR_PERSONA_ID", "-12");
  EXPECT_EQ(Load().DefaultAgentID, -12);
  // A leading plus sign is accepted. std::from_chars alone would reject it, so a change of parser
  // has to keep this case.
  env.set("TELVOR_PERSONA_ID", "+7");
  EXPECT_EQ(Load().DefaultAgentID, 7);
}

TEST_F(ConfigTest, BadStreamMarkdownValueWarnsAndKeepsTheFileSetting) {
  writeConfig(R"({"features":{"stream_markdown":false}})");
  ScopedEnv env{{"TELVOR_STREAM_MARKDOWN", "yes"}};
  ::testing::internal::CaptureStderr();
  auto c = Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: invalid value \"yes\" for TELVOR_STREAM_MARKDOWN (expected true/false), ignoring\n");
  // The file says false while the default is on, so this result can come from the file alone and
  // not from a fallback to the default.
  EXPECT_EQ(c.features.StreamMarkdown, false);
}

TEST_F(ConfigTest, MalformedFileWarnsAndUsesOnlyDefaults) {
  // One field of the wrong type rejects the whole file: in the first text the URL and key are well
  // formed, yet the string "7" as persona id discards them too.
  for (const char* text : {R"({"server_url":"https://x","api_key":"k","default_persona_id":"7"})",
                           "{not json", "", R"({"api_key":"k","default_persona_id":1.5})", "[1]"}) {
    writeConfig(text);
    ::testing::internal::CaptureStderr();
    auto c = LoadFromDisk();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, TelvorCliConfig{}) << text;
    EXPECT_TRUE(err.starts_with("warning: config file " + ConfigFilePath() + " is malformed: ")) << err;
    EXPECT_TRUE(err.ends_with(" (using defaults)\n")) << err;
  }
}

TEST_F(ConfigTest, MalformedFileWarningNeverQuotesTheToken) {
  // Each text breaks at the token or right after it (a raw line break, a bad escape, a missing
  // quote), where a parser message that repeats its last input would show the token.
  for (const char* text :
       {"{\"server_url\":\"https://x\",\n\"api_key\":\"tvr_secret_8f3k\n\"}",
        R"({"api_key":"tvr_secret_8f3k\q"})", R"({"api_key":tvr_secret_8f3k})"}) {
    writeConfig(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LoadFromDisk(), TelvorCliConfig{}) << text;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("warning: config file " + ConfigFilePath() + " is malformed: "))
        << err;
    EXPECT_EQ(err.find("tvr_"), std::string::npos) << err;
  }
}

TEST_F(ConfigTest, DirectoryInPlaceOfTheFileExistsButYieldsDefaults) {
  // Something at the path counts as existing, but a directory has no text to parse, so there is no
  // malformed-file warning.
  std::filesystem::create_directories(ConfigFilePath());
  EXPECT_TRUE(ConfigExists());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadFromDisk(), TelvorCliConfig{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigTest, SaveWritesIndentedOwnerOnlyFileThatLoadsBack) {
  TelvorCliConfig c{"https://t.example", "secret", 3, {}};
  ASSERT_TRUE(Save(c));
  // A stream_markdown setting that was never made is left out of the file, so "features" stays
  // empty and the default still applies after loading.
  EXPECT_EQ(telvor::testing::readFileOrEmpty(ConfigFilePath()),
            "{\n  \"server_url\": \"https://t.example\",\n  \"api_key\": \"secret\",\n"
            "  \"default_persona_id\": 3,\n  \"features\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadFromDisk(), c);

  c.features.StreamMarkdown = false;
  ASSERT_TRUE(Save(c));
  EXPECT_NE(telvor::testing::readFileOrEmpty(ConfigFilePath()).find("\"features\": {\n    \"stream_markdown\": false\n  }"),
            std::string::npos);
  EXPECT_EQ(LoadFromDisk(), c);
}

TEST_F(ConfigTest, SaveIntoAnUnwritablePlaceFails) {
  // A regular file stands where the configuration directory's parent should be. Creating a
  // directory below it fails even for root, which a permission bit would not ensure.
  telvor::testing::writeFileOrDie(dir_.file("blocker"), "");
  ScopedEnv env{{"XDG_CONFIG_HOME", dir_.file("blocker")}};
  EXPECT_FALSE(Save(TelvorCliConfig{}));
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
  const std::string on = ExperimentsText(Features{});
  EXPECT_EQ(on,
            "Experimental Features\n\n"
            "  Stream Markdown      [on]\n"
            "    Render markdown progressively as the response streams in (enabled by default)\n"
            "    flag: --no-stream-markdown  env: TELVOR_STREAM_MARKDOWN  config: features.stream_markdown\n\n"
            "Toggle via CLI flag, environment variable, or config file.\n"
            "Example: telvor-cli chat --no-stream-markdown");
  // Features{} leaves the setting unset, which reads as on; an explicit false is needed to get the
  // other state.
  EXPECT_NE(ExperimentsText(Features{false}).find("[off]"), std::string::npos);
}

}  // namespace
}  // namespace telvor::config
