/*
 * Turns the JSON settings file and the TELVOR_ environment variables into one record, and writes
 * records back to the file. Reading goes from the path through decodeConfig to the file's record,
 * over which Load then lays the environment. Writing goes through Update, which starts from the
 * file's record alone, applies the change and passes the result to Save. Because Save rewrites the
 * whole file, a record from Load should not be handed to it: values that came only from the
 * environment, the token among them, would become permanent.
 */
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "config/file_writer.h"
#include "models/json_util.h"
#include "platform/platform.h"

namespace telvor::config {

namespace fs = std::filesystem;
using base::Error;
using nlohmann::ordered_json;

namespace {

// An unset variable and one set to nothing look the same to callers, so an exported but empty
// TELVOR_PAT does not clear the token from the file.
std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The decoder's message quotes the text it read last ("...; last read: '<text>'"), which may be
// the access token; the warning keeps what went wrong and where, without the text.
std::string withoutExcerpt(std::string message) {
  const auto start = message.find("; last read: '");
  if (start == std::string::npos) return message;
  // The search runs from the end because the quoted text may itself contain the same words;
  // stopping at an earlier match would leave part of it in the message. The erase takes the
  // closing quote and keeps the rest: "bad; last read: 'xyz'; expected '}'" becomes "bad; expected
  // '}'".
  const auto end = message.rfind("'; expected ");
  if (end != std::string::npos && end > start) {
    message.erase(start, end + 1 - start);
  } else {
    // With no "expected" part to mark where the excerpt stops, everything from its start is
    // dropped.
    message.erase(start);
  }
  return message;
}

bool sameKey(std::string_view a, std::string_view b) {
  return base::toLowerAscii(a) == base::toLowerAscii(b);
}

Error typeError(const ordered_json& value, std::string_view field, std::string_view type) {
  return base::errorf("cannot decode {} into field {} of type {}", models::jsonKindName(value),
                      field, type);
}

// The two layers mean different things: an error is a value of the wrong type, while a success
// holding nothing is a JSON null, which makes decodeConfig keep the value it already has.
base::Result<std::optional<std::string>> decodeString(const ordered_json& v,
                                                      std::string_view field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return base::fail(typeError(v, field, "string"));
  return v.get<std::string>();
}

base::Result<std::optional<int64_t>> decodeInt(const ordered_json& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  // The JSON library stores non-negative integers as unsigned and calls both kinds integer, so
  // this branch takes only negatives such as -3. A value such as 5 goes to the next one, where the
  // bound keeps the cast from wrapping.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  // Fractions such as 1.5 and integers above the int64 maximum, such as 9223372036854775808, end
  // up here; the message shows the number itself rather than just its kind.
  if (v.is_number()) {
    return base::fail(
        base::errorf("cannot decode number {} into field {} of type int64", v.dump(), field));
  }
  return base::fail(typeError(v, field, "int64"));
}

}  // namespace

// Words must match exactly, without trimming or case folding: "yes" and "tRUE" give nothing, which
// lets Load tell an invalid word from a real false.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// XDG_CONFIG_HOME wins over the home directory, and the relative path is used only when neither is
// available. Normalising works on the text alone, so /a/../cfg gives /cfg/telvor-cli without
// looking at the disk.
std::string ConfigDir() {
  if (std::string xdg = envOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) {
    return (fs::path(xdg) / "telvor-cli").lexically_normal().string();
  }
  if (auto home = platform::homeDir()) {
    return (fs::path(*home) / ".config" / "telvor-cli").lexically_normal().string();
  }
  return (fs::path(".config") / "telvor-cli").string();
}

std::string ConfigFilePath() {
  return (fs::path(ConfigDir()) / "config.json").string();
}

bool ConfigExists() {
  std::error_code ec;
  // The check follows links, so a link to a missing file counts as absent, and so does a path
  // whose state cannot be determined.
  return fs::exists(fs::path(ConfigFilePath()), ec) && !ec;
}

base::Result<TelvorCliConfig> decodeConfig(std::string_view text) {
  auto parsed = models::parseJson(text);
  // The excerpt is removed here, at the source, because both the warning in LoadFromDisk and the
  // error from Update print this message.
  if (!parsed) return base::fail(base::newError(withoutExcerpt(parsed.error().message())));
  const ordered_json& root = *parsed;
  TelvorCliConfig config;
  // A file holding just null is valid and means the defaults; other values that are not objects
  // are errors.
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return base::fail(
        base::errorf("cannot decode {} into a configuration object", models::jsonKindName(root)));
  }
  // Keys match regardless of letter case; a later key overrides an earlier one.
  for (const auto& [key, value] : root.items()) {
    // Unknown keys are skipped without an error, but a known key of the wrong type rejects the
    // whole record, so callers never get a half-decoded one.
    if (sameKey(key, "server_url")) {
      auto s = decodeString(value, "server_url");
      if (!s) return base::fail(s.error());
      if (*s) config.ServerURL = **s;
    } else if (sameKey(key, "api_key")) {
      auto s = decodeString(value, "api_key");
      if (!s) return base::fail(s.error());
      if (*s) config.APIKey = **s;
    } else if (sameKey(key, "default_persona_id")) {
      auto n = decodeInt(value, "default_persona_id");
      if (!n) return base::fail(n.error());
      if (*n) config.DefaultAgentID = **n;
    } else if (sameKey(key, "features")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return base::fail(typeError(value, "features", "object"));
      for (const auto& [fkey, fvalue] : value.items()) {
        if (!sameKey(fkey, "stream_markdown")) continue;
        if (fvalue.is_null()) {
          // Unlike the null strings and numbers above, a null here undoes an earlier value and
          // returns the setting to absent, which counts as on.
          config.features.StreamMarkdown.reset();
        } else if (fvalue.is_boolean()) {
          config.features.StreamMarkdown = fvalue.get<bool>();
        } else {
          return base::fail(typeError(fvalue, "features.stream_markdown", "bool"));
        }
      }
    }
  }
  return config;
}

std::string encodeConfig(const TelvorCliConfig& config) {
  ordered_json features = ordered_json::object();
  // An absent choice is left out rather than written as true, so the file does not pin a default
  // the user never chose. The features object itself is written even when empty.
  if (config.features.StreamMarkdown) features["stream_markdown"] = *config.features.StreamMarkdown;
  ordered_json root = ordered_json::object();
  // Save replaces the file with exactly these keys, so a new setting has to be added both here and
  // in decodeConfig to survive an update.
  root["server_url"] = config.ServerURL;
  root["api_key"] = config.APIKey;
  root["default_persona_id"] = config.DefaultAgentID;
  root["features"] = std::move(features);
  return models::dumpJson(root, 2);
}

TelvorCliConfig LoadFromDisk() {
  const std::string path = ConfigFilePath();
  auto text = base::readFile(path);
  if (!text) return {};
  auto decoded = decodeConfig(*text);
  if (!decoded) {
    std::fprintf(stderr, "warning: config file %s is malformed: %s (using defaults)\n",
                 path.c_str(), decoded.error().message().c_str());
    return {};
  }
  return *decoded;
}

TelvorCliConfig Load() {
  TelvorCliConfig config = LoadFromDisk();
  if (std::string url = envOrEmpty("TELVOR_SERVER_URL"); !url.empty()) config.ServerURL = url;
  if (std::string pat = envOrEmpty("TELVOR_PAT"); !pat.empty()) config.APIKey = pat;
  if (std::string persona = envOrEmpty("TELVOR_PERSONA_ID"); !persona.empty()) {
    std::string_view digits = persona;
    // from_chars accepts a minus sign but no plus, so one plus is removed first: "+5" gives 5.
    // Text such as "5x", a lone "+" or a number beyond int64 fails the test below, and the ID from
    // the file stays without a warning.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // "+-5" must not slip through as a double sign.
    const bool doubleSign = persona.starts_with('+') && digits.starts_with('-');
    if (ec == std::errc() && end == digits.data() + digits.size() && !doubleSign) {
      config.DefaultAgentID = id;
    }
  }
  // An unrecognised word leaves the file's choice in force; the warning shows it quoted, so stray
  // spaces can be seen.
  if (std::string stream = envOrEmpty("TELVOR_STREAM_MARKDOWN"); !stream.empty()) {
    if (auto value = parseBool(stream)) {
      config.features.StreamMarkdown = *value;
    } else {
      std::fprintf(stderr, "warning: invalid value %s for %s (expected true/false), ignoring\n",
                   base::quote(stream).c_str(), "TELVOR_STREAM_MARKDOWN");
    }
  }
  return config;
}

base::Status Save(const TelvorCliConfig& config) {
  // The directory has to exist first, because replaceFile creates its temporary file beside the
  // target. Its last argument makes the file owner-only when the record holds a token; otherwise
  // an existing file keeps its permission bits.
  if (auto made = base::mkdirAll(ConfigDir(), 0755); !made) return made;
  return replaceFile(ConfigFilePath(), encodeConfig(config), !config.APIKey.empty());
}

base::Status Update(const FileChange& change) {
  const std::string path = ConfigFilePath();
  TelvorCliConfig record;
  auto text = base::readFile(path);
  // If access succeeds, the file exists but could not be read. Only when it fails does errno say
  // why, and the order of the two tests ensures errno is looked at just in that case.
  if (!text) {
    // Only a file that is not there counts as the defaults.
    if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return base::fail(text.error());
  } else if (!base::trimSpace(*text).empty()) {  // an empty one (a cut-short write) holds nothing
    auto decoded = decodeConfig(*text);
    // When an undecodable file may be replaced, neither branch runs and the record keeps its
    // defaults for the change to fill.
    if (decoded) {
      record = *decoded;
    } else if (!change.replacesUndecodable) {
      // What the file holds beyond what the user changes now is unknown: rewriting it from the
      // defaults would lose it.
      return base::fail(base::errorf("config file {} is malformed: {} (left as it is)", path,
                                     decoded.error().message()));
    }
  }
  // Every refusal has returned by now, so a failed read or decode means the callback has not run
  // and the file is untouched.
  change(record);
  return Save(record);
}

std::string APIURL(const std::string& serverURL) {
  // The variable is read directly rather than through envOrEmpty because unset and empty differ
  // here: unset means /api, while empty means the API sits at the server address itself.
  const char* envPrefix = std::getenv("TELVOR_API_PREFIX");
  std::string prefix = envPrefix ? envPrefix : "/api";
  std::string address = serverURL;
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (prefix.empty()) return address;
  // Slashes are trimmed on both sides so that exactly one joins the parts: server "host//" with
  // prefix "/v1/" gives "host/v1". The view borrows from prefix, which must stay unchanged until
  // the result is built.
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return address + "/" + std::string(p);
}

}  // namespace telvor::config
