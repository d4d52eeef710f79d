#pragma once
// The persistent settings: where they live, how file and environment combine, and the API base
// address derived from the server address.
//
// Nothing is cached: every call reads the file and the environment afresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace telvor::config {

struct Features {
  std::optional<bool> StreamMarkdown;  // absent counts as on

  bool StreamMarkdownEnabled() const { return StreamMarkdown.value_or(true); }
  bool operator==(const Features&) const = default;
};

struct TelvorCliConfig {
  std::string ServerURL;
  std::string APIKey;
  int64_t DefaultAgentID = 0;
  Features features;

  bool IsConfigured() const { return !APIKey.empty(); }
  bool operator==(const TelvorCliConfig&) const = default;
};

std::string ConfigDir();
std::string ConfigFilePath();
bool ConfigExists();

// The file alone; a missing or unreadable file gives the defaults, a malformed one a warning on
// stderr and the defaults.
TelvorCliConfig LoadFromDisk();

// The file with the environment applied.
TelvorCliConfig Load();

// Writes the record as the whole file, replacing it atomically; a file holding a token is
// owner-only afterwards.
base::Status Save(const TelvorCliConfig& config);

// A change the user made on purpose, applied to the record the file holds.
struct FileChange {
  std::function<void(TelvorCliConfig&)> apply;
  // The change sets all a usable file holds (the wizard's address and token), so a file that does
  // not decode, whose content every load already ignores, may be replaced. Any other change
  // leaves such a file alone rather than lose what is in it.
  bool replacesUndecodable = false;

  void operator()(TelvorCliConfig& record) const { apply(record); }
};

// Reads the file's own record (no file: the defaults), applies `change` and saves it. Unlike
// saving the effective settings, nothing that came only from the environment or a flag reaches
// the file. A file that cannot be read, or that does not decode and may not be replaced, is left
// as it is and the error returned.
base::Status Update(const FileChange& change);

// The base address of the HTTP API for a server address.
std::string APIURL(const std::string& serverURL);

// The file's JSON text for a record (indented, keys in declared order, no final newline).
std::string encodeConfig(const TelvorCliConfig& config);

// Decodes the file's JSON text; the error carries the decoder's message.
base::Result<TelvorCliConfig> decodeConfig(std::string_view text);

// Go-style boolean words ("1", "t", "TRUE", "false", ...).
std::optional<bool> parseBool(std::string_view text);

}  // namespace telvor::config
